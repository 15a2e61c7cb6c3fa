// libovra over TLS against the platform simulator's service, in-process on 127.0.0.1
// (ephemeral ports, bounded waits). The certificates are made at test time with the
// openssl command in a fresh temporary directory that is removed afterwards.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "msgtype.pb.h"
#include "order_ledger.h"
#include "ovra.h"
#include "platform_service.h"

namespace ovra::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kToken = "tls-test-token";

// A throw-away PKI: "ca" (trusted by the tests), "other-ca" (trusted by nobody), and
// leaf certificates signed by "ca": "server" for 127.0.0.1 and localhost, "elsewhere"
// for the name elsewhere.test only.
class TestPki {
 public:
  bool Make(std::string* error) {
    char tmpl[] = "/tmp/ovra-tls-test-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
      *error = "mkdtemp failed";
      return false;
    }
    dir_ = tmpl;
    const std::string script =
        "set -e; cd '" + dir_ +
        "'\n"
        "key='-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes'\n"
        "ca() { openssl req -x509 $key -days 2 -subj \"/CN=$1\" -keyout $1.key -out $1.pem"
        " -addext basicConstraints=critical,CA:TRUE"
        " -addext keyUsage=critical,keyCertSign,cRLSign; }\n"
        "leaf() { openssl req -new $key -subj \"/CN=$1\" -keyout $1.key -out $1.csr\n"
        "  printf 'subjectAltName=%s\\nbasicConstraints=CA:FALSE\\n"
        "extendedKeyUsage=serverAuth\\n' \"$2\" > $1.ext\n"
        "  openssl x509 -req -in $1.csr -CA ca.pem -CAkey ca.key -set_serial $3 -days 2"
        " -extfile $1.ext -out $1.pem; }\n"
        "ca ca; ca other-ca\n"
        "leaf server IP:127.0.0.1,DNS:localhost 1\n"
        "leaf elsewhere DNS:elsewhere.test 2\n";
    std::ofstream(Path("make.sh")) << script;
    const std::string cmd = "sh '" + Path("make.sh") + "' > '" + Path("openssl.log") + "' 2>&1";
    if (std::system(cmd.c_str()) != 0) {
      std::ifstream log(Path("openssl.log"));
      *error = "making the test certificates failed:\n" +
               std::string(std::istreambuf_iterator<char>(log), {});
      return false;
    }
    return true;
  }
  ~TestPki() {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

 private:
  std::string dir_;
};

// Handler calls as short texts ("connected", "error:14", "place:T1").
class Recorder {
 public:
  void Add(std::string e) {
    std::lock_guard<std::mutex> lk(mu_);
    events_.push_back(std::move(e));
    cv_.notify_all();
  }
  bool WaitFor(const std::string& e, int times = 1, std::chrono::milliseconds t = 10s) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, t, [&] { return CountLocked(e) >= times; });
  }
  int Count(const std::string& prefix) {
    std::lock_guard<std::mutex> lk(mu_);
    return CountLocked(prefix);
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lk(mu_);
    return events_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lk(mu_);
    events_.clear();
  }

 private:
  int CountLocked(const std::string& prefix) const {
    int n = 0;
    for (const auto& x : events_) n += x.rfind(prefix, 0) == 0;
    return n;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

Recorder g_rec;

// The simulator's service with its own ledger and output.
struct Service {
  Service(const std::string& cert, const std::string& key, std::uint16_t port = 0)
      : printer(out), svc(Options(cert, key, port), ledger, printer) {}
  static sim::PlatformService::Options Options(const std::string& cert, const std::string& key,
                                               std::uint16_t port) {
    sim::PlatformService::Options o;
    o.port = port;
    o.token = kToken;
    o.tls_cert = cert;
    o.tls_key = key;
    return o;
  }
  std::uint16_t Port() const {
    const std::string a = svc.ListenAddress();
    return static_cast<std::uint16_t>(std::stoi(a.substr(a.rfind(':') + 1)));
  }
  bool Expect(const std::string& pattern, std::string* line = nullptr) {
    std::string l;
    return svc.Expect(sim::LineMatcher(pattern), 5000, line ? line : &l);
  }

  std::ostringstream out;
  sim::OrderLedger ledger;
  sim::LinePrinter printer;
  sim::PlatformService svc;
};

message::Order OrderWithId(const std::string& id) {
  message::Order o;
  o.set_cl_ord_id(id);
  return o;
}

class TlsLink : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = std::make_unique<TestPki>();
    std::string error;
    if (!pki_->Make(&error)) {
      pki_error_ = error;
    }
  }
  static void TearDownTestSuite() { pki_.reset(); }

  void SetUp() override {
    ASSERT_TRUE(pki_error_.empty()) << pki_error_;
    g_rec.Clear();
    ASSERT_EQ(ovra_init(), OVRA_OK);
    ovra_set_on_place_order_req_cb([](message::Order& o) { g_rec.Add("place:" + o.cl_ord_id()); });
    ovra_set_on_connected_cb([] { g_rec.Add("connected"); });
    ovra_set_on_disconnected_cb([] { g_rec.Add("disconnected"); });
    ovra_set_on_error_cb([](int code) { g_rec.Add("error:" + std::to_string(code)); });
  }
  void TearDown() override {
    ovra_cleanup();
    if (runner_.joinable()) runner_.join();
  }

  std::unique_ptr<Service> Serve(const std::string& leaf, std::uint16_t port = 0) {
    auto s = leaf.empty() ? std::make_unique<Service>("", "", port)
                          : std::make_unique<Service>(Cert(leaf), Key(leaf), port);
    std::string error;
    EXPECT_TRUE(s->svc.Start(&error)) << error;
    return s;
  }
  static std::string Cert(const std::string& name) { return pki_->Path(name + ".pem"); }
  static std::string Key(const std::string& name) { return pki_->Path(name + ".key"); }
  static std::string Uri(const std::string& scheme, const std::string& host, std::uint16_t port,
                         const std::string& query) {
    return scheme + "://" + host + ":" + std::to_string(port) + "?" + query;
  }
  void Run() {
    runner_ = std::thread([] { ovra_run(); });
    ASSERT_TRUE(g_rec.WaitFor("connected"));
  }
  // A message each way on the running link.
  void ExchangeMessages(Service& s, const std::string& id) {
    message::Order place = OrderWithId(id);
    ASSERT_TRUE(s.svc.Send(message::MT_PLACE_ORDER_REQ, &place));
    EXPECT_TRUE(g_rec.WaitFor("place:" + id));
    message::Order status = OrderWithId(id);
    EXPECT_EQ(ovra_send_order_status_rsp(status), OVRA_OK);
    EXPECT_TRUE(s.Expect("MT_ORDER_STATUS*\"cl_ord_id\":\"" + id + "\""));
  }

  static std::unique_ptr<TestPki> pki_;
  static std::string pki_error_;
  std::thread runner_;
};

std::unique_ptr<TestPki> TlsLink::pki_;
std::string TlsLink::pki_error_;

// The address form decides the check: an IP address entry, or a DNS name (and SNI).
class TlsTrusted : public TlsLink, public ::testing::WithParamInterface<const char*> {};

TEST_P(TlsTrusted, CarriesMessagesBothWays) {
  const char* host = GetParam();
  {
    auto s = Serve("server");
    // heartbeat_ms=100: a TLS link whose heartbeats did not go out would be declared
    // dead (error 17) within 300 ms, since the simulator only answers heartbeats.
    const std::string uri =
        Uri("tls", host, s->Port(), "ca_file=" + Cert("ca") + "&heartbeat_ms=100");
    ASSERT_EQ(ovra_login(uri.c_str(), kToken), OVRA_OK);
    Run();
    ExchangeMessages(*s, std::string("T-") + host);

    // A burst larger than one gathered write (256 frames) arrives whole and in order.
    constexpr int kBurst = 600;
    for (int i = 0; i < kBurst; ++i) {
      message::Order o = OrderWithId("B" + std::to_string(i));
      ASSERT_EQ(ovra_send_order_status_rsp(o), OVRA_OK);
    }
    for (int i = 0; i < kBurst; ++i) {
      std::string line;
      ASSERT_TRUE(s->Expect("MT_ORDER_STATUS", &line)) << i;
      ASSERT_NE(line.find("\"cl_ord_id\":\"B" + std::to_string(i) + "\""), std::string::npos)
          << line;
    }
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(g_rec.Count("error:"), 0);
    EXPECT_EQ(g_rec.Count("disconnected"), 0);
    ovra_cleanup();  // before the service goes
  }
}

INSTANTIATE_TEST_SUITE_P(Hosts, TlsTrusted, ::testing::Values("127.0.0.1", "localhost"));

struct RefusalCase {
  const char* name;
  const char* scheme;
  const char* service_leaf;  // "" : plain TCP service
  const char* host;
  std::string query;  // "{ca}" stands for the trusted CA file
  int expected;
};

TEST_F(TlsLink, FailedHandshakesAreRefusedQuickly) {
  const std::string ca = "ca_file=" + Cert("ca") + "&";
  const std::vector<RefusalCase> cases = {
      {"CA that did not sign the service's certificate", "tls", "server", "127.0.0.1",
       "ca_file=" + Cert("other-ca") + "&", OVRA_E_TLS},
      {"system CA store does not know the test CA", "tls", "server", "127.0.0.1", "", OVRA_E_TLS},
      {"certificate for another name (address)", "tls", "elsewhere", "127.0.0.1", ca, OVRA_E_TLS},
      {"certificate for another name (DNS)", "tls", "elsewhere", "localhost", ca, OVRA_E_TLS},
      {"CA file missing", "tls", "server", "127.0.0.1", "ca_file=" + Cert("absent") + "&",
       OVRA_E_TLS},
      {"TLS client, plain service", "tls", "", "127.0.0.1", ca, OVRA_E_TLS},
      // The service drops the connection after its failed handshake: end of stream
      // before the login answer.
      {"plain client, TLS service", "tcp", "server", "127.0.0.1", "", OVRA_E_PROTOCOL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(ovra_init(), OVRA_OK);
    auto s = Serve(c.service_leaf);
    const std::string uri = Uri(c.scheme, c.host, s->Port(), c.query + "timeout_ms=4000");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ovra_login(uri.c_str(), kToken), c.expected);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_FALSE(s->svc.WaitConnected(0)) << "the token reached an unverified service";
  }
}

TEST_F(TlsLink, ReconnectAttemptsReportTlsFailuresThenRecover) {
  auto s = Serve("server");
  const std::uint16_t port = s->Port();
  const std::string uri =
      Uri("tls", "127.0.0.1", port,
          "ca_file=" + Cert("ca") + "&heartbeat_ms=5000&backoff_min_ms=20&backoff_max_ms=50");
  ASSERT_EQ(ovra_login(uri.c_str(), kToken), OVRA_OK);
  Run();

  // The service comes back with a certificate for another name: every attempt fails.
  s.reset();
  ASSERT_TRUE(g_rec.WaitFor("disconnected"));
  s = Serve("elsewhere", port);
  ASSERT_TRUE(g_rec.WaitFor("error:14", 2));
  for (const auto& e : g_rec.Events())  // connection refusals while nothing listened
    EXPECT_TRUE(e == "connected" || e == "disconnected" || e == "error:14" || e == "error:11") << e;

  // Sent while the link is down: queued, delivered after the next handshake.
  message::Order queued = OrderWithId("Q1");
  EXPECT_EQ(ovra_send_order_status_rsp(queued), OVRA_OK);
  s.reset();
  s = Serve("server", port);
  ASSERT_TRUE(g_rec.WaitFor("connected", 2));
  EXPECT_TRUE(s->Expect("MT_ORDER_STATUS*\"cl_ord_id\":\"Q1\""));
  ExchangeMessages(*s, "T2");
}

}  // namespace
}  // namespace ovra::test
