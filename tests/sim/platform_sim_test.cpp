// The platform simulator: its order ledger in-process, and the whole program run as a
// process against libovra on 127.0.0.1 (ephemeral ports, bounded waits).
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "order_ledger.h"
#include "ovra.h"
#include "platform_service.h"

namespace ovra::sim {
namespace {

using namespace std::chrono_literals;

// ---- ledger -------------------------------------------------------------------------

message::Order Status(const std::string& id, int status, const std::string& order_id = "1:2:3") {
  message::Order o;
  o.set_cl_ord_id(id);
  o.set_order_id(order_id);
  o.set_status(status);
  return o;
}

// The defaults describe a trade: type 15 counts towards the filled volume, while the table uses
// type 19 for a refused cancel, which does not.
message::ExecRpt Fill(const std::string& id, const std::string& exec_id, double volume,
                      const std::string& order_id = "1:2:3", int exec_type = 15) {
  message::ExecRpt r;
  r.set_cl_ord_id(id);
  r.set_order_id(order_id);
  r.set_exec_id(exec_id);
  r.set_exec_type(exec_type);
  r.set_volume(volume);
  r.set_price(10);
  return r;
}

// One row of the table. The events run on a fresh ledger that holds one placed order of volume
// 300, whose id they receive; the numbers are what the ledger must report afterwards. With
// unfinished at 0 there is no order to look at, so status and filled are not compared.
struct LedgerCase {
  const char* name;
  std::function<void(OrderLedger&, const std::string& id)> events;
  int unfinished;  // orders in the unfinished answer
  int status;      // status of the first one
  double filled;   // its filled_volume
  std::size_t violations;
  std::size_t resent = 0;
};

// ---- console lines ---------------------------------------------------------------

// Records every piece the stream hands down. Standard error flushes standard output
// before each of its writes, so a line handed down in two pieces can be split by another
// thread's log line; a driver then reads a cl_ord_id with the log line glued to it.
class PieceRecorder : public std::streambuf {
 public:
  std::vector<std::string> pieces;

 protected:
  // Returning n tells the stream that the whole piece was taken; a smaller count would put it into
  // an error state.
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    pieces.emplace_back(s, static_cast<std::size_t>(n));
    return n;
  }
  // The buffer has no put area, so a character written singly arrives here. A newline sent apart
  // from its line would therefore show up as a piece of its own and fail the test.
  int_type overflow(int_type c) override {
    if (c != traits_type::eof()) pieces.emplace_back(1, traits_type::to_char_type(c));
    return c;
  }
};

TEST(LinePrinter, HandsEachLineDownWithItsNewlineInOneWrite) {
  PieceRecorder recorder;
  std::ostream out(&recorder);
  LinePrinter printer(out);
  printer.Print("ok order cl_ord_id=S1-1");
  printer.Print("");
  EXPECT_EQ(recorder.pieces, (std::vector<std::string>{"ok order cl_ord_id=S1-1\n", "\n"}));
}

TEST(OrderLedger, TracksStatesFillsAndViolations) {
  const std::vector<LedgerCase> cases = {
      {"not yet acknowledged: left out", [](OrderLedger&, const std::string&) {}, 0, 0, 0, 0},
      {"acknowledged",
       [](OrderLedger& l, const std::string& id) { l.OnOrderStatus(Status(id, 10)); }, 1, 10, 0, 0},
      {"partly filled, replayed fill carries the exchange order id",
       [](OrderLedger& l, const std::string& id) {
         // 100 + 50 gives 150, and the refused cancel adds nothing. The second fill names another
         // order id, so it has to be matched by its cl_ord_id.
         l.OnOrderStatus(Status(id, 1));
         l.OnExecRpt(Fill(id, "e1", 100), 1);
         l.OnExecRpt(Fill(id, "e2", 50, "EXCH-998877"), 1);
         l.OnExecRpt(Fill(id, "c1", 0, "1:2:3", 19), 1);  // cancel-rejected: not a fill
         l.OnOrderStatus(Status(id, 2));
       },
       1, 2, 150, 0},
      {"fill received twice on one connection",
       [](OrderLedger& l, const std::string& id) {
         // The last argument is the number of the connection. A repeated exec_id on the same
         // connection is a violation, and its volume is not added again.
         l.OnOrderStatus(Status(id, 2));
         l.OnExecRpt(Fill(id, "e1", 100), 1);
         l.OnExecRpt(Fill(id, "e1", 100), 1);
       },
       1, 2, 100, 1},
      {"fill resent on later connections: applied once, counted",
       [](OrderLedger& l, const std::string& id) {
         // The same fill on connections 2 and 4 is a legitimate resend: two are counted, with no
         // violation, and the volume stays 100.
         l.OnOrderStatus(Status(id, 2));
         l.OnExecRpt(Fill(id, "e1", 100), 1);
         l.OnExecRpt(Fill(id, "e1", 100), 2);
         l.OnExecRpt(Fill(id, "e1", 100), 4);
       },
       1, 2, 100, 0, 2},
      {"resent, then twice on the later connection",
       [](OrderLedger& l, const std::string& id) {
         // The first copy on connection 2 is a resend and the second a violation, so the ledger
         // must remember on which connection it last saw a fill.
         l.OnOrderStatus(Status(id, 2));
         l.OnExecRpt(Fill(id, "e1", 100), 1);
         l.OnExecRpt(Fill(id, "e1", 100), 2);
         l.OnExecRpt(Fill(id, "e1", 100), 2);
       },
       1, 2, 100, 1, 1},
      {"trade report without exec_id: a violation, still applied",
       [](OrderLedger& l, const std::string& id) {
         l.OnOrderStatus(Status(id, 2));
         l.OnExecRpt(Fill(id, "", 100), 1);
       },
       1, 2, 100, 1},
      {"reports without cl_ord_id",
       [](OrderLedger& l, const std::string& id) {
         // Three reports without an id make three violations, and the known order keeps status 1
         // with nothing filled.
         l.OnOrderStatus(Status(id, 1));
         l.OnOrderStatus(Status("", 2));
         l.OnExecRpt(Fill("", "e1", 100), 1);
         l.OnExecRpt(Fill("", "", 0, "", 19), 1);  // a cancel refusal names its order too
       },
       1, 1, 0, 3},
      {"fills over the order's volume",
       [](OrderLedger& l, const std::string& id) {
         // 200 + 200 exceeds the order's 300. The excess is one violation, and the sum is still
         // reported in full as 400.
         l.OnOrderStatus(Status(id, 2));
         l.OnExecRpt(Fill(id, "e1", 200), 1);
         l.OnExecRpt(Fill(id, "e2", 200), 1);
       },
       1, 2, 400, 1},
      {"one exec_id for two orders",
       [](OrderLedger& l, const std::string& id) {
         // An exec_id must be unique across orders, not just within one. The second order is not
         // acknowledged, so the unfinished answer still has one entry.
         message::Order other;
         other.set_volume(300);
         const std::string second = l.Place(other);
         l.OnOrderStatus(Status(id, 2));
         l.OnExecRpt(Fill(id, "SSE:0000000001", 100), 1);
         l.OnExecRpt(Fill(second, "SSE:0000000001", 100), 1);
       },
       1, 2, 100, 1},
      {"two different final states",
       [](OrderLedger& l, const std::string& id) {
         // Status 3 has already ended the order, so the different end state 5 contradicts it and
         // is a violation.
         l.OnOrderStatus(Status(id, 3));
         l.OnOrderStatus(Status(id, 5));
       },
       0, 0, 0, 1},
      {"same final state twice is fine, and a late status does not reopen it",
       [](OrderLedger& l, const std::string& id) {
         l.OnOrderStatus(Status(id, 8));
         l.OnOrderStatus(Status(id, 8));
         l.OnOrderStatus(Status(id, 1));
       },
       0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OrderLedger ledger;
    message::Order o;
    o.set_sec_id("600000");
    o.set_volume(300);
    const std::string id = ledger.Place(o);
    // Place writes the new id into the caller's message as well as returning it.
    EXPECT_EQ(o.cl_ord_id(), id);
    c.events(ledger, id);
    const auto rsp = ledger.Unfinished();
    EXPECT_EQ(rsp.status().code(), 0);
    ASSERT_EQ(rsp.data_size(), c.unfinished);
    if (c.unfinished > 0) {
      EXPECT_EQ(rsp.data(0).cl_ord_id(), id);
      EXPECT_EQ(rsp.data(0).order_id(), "1:2:3");
      EXPECT_EQ(rsp.data(0).status(), c.status);
      EXPECT_DOUBLE_EQ(rsp.data(0).filled_volume(), c.filled);
      EXPECT_EQ(rsp.data(0).sec_id(), "600000");
    }
    EXPECT_EQ(ledger.Violations().size(), c.violations);
    EXPECT_EQ(ledger.Totals().resent, c.resent);
  }
}

TEST(OrderLedger, PlacedFieldsComeBackWithoutTheReportedState) {
  OrderLedger ledger;
  message::Order o;
  o.set_exchange("SHSE");
  o.set_sec_id("600000");
  o.set_price(10.5);
  o.set_volume(300);
  o.set_sending_time(1234.5);
  const std::string id = ledger.Place(o);
  message::Order filled = Status(id, 3, "1:2:3");
  filled.set_ex_ord_id("000000000001");
  filled.set_filled_volume(300);
  ledger.OnOrderStatus(filled);
  message::Order placed;
  ASSERT_TRUE(ledger.FindPlaced(id, &placed));
  // The status, exchange id and filled volume reported above must not leak into the stored copy.
  // It equals o including the cl_ord_id, which Place has set there.
  EXPECT_EQ(placed.SerializeAsString(), o.SerializeAsString());
  EXPECT_FALSE(ledger.FindPlaced("S-none", &placed));
}

TEST(OrderLedger, StateFileSurvivesARestart) {
  const std::string file = ::testing::TempDir() + "ledger_state_" + std::to_string(::getpid());
  // Removes a leftover from an earlier process with the same id. The first Load below then finds
  // no file, which must count as success.
  std::remove(file.c_str());
  std::string first;
  {
    // The block ends this ledger before the second one reads the file, so what the second one
    // knows can come only from there.
    OrderLedger ledger(file);
    std::string error;
    ASSERT_TRUE(ledger.Load(&error)) << error;
    message::Order o;
    first = ledger.Place(o);
    ledger.OnOrderStatus(Status(first, 2));
    // The four reports give 40 + 10 = 50 filled, one violation for e1 repeated on connection 1,
    // and one resend for e2 on connection 2.
    ledger.OnExecRpt(Fill(first, "e1", 40), 1);
    ledger.OnExecRpt(Fill(first, "e1", 40), 1);
    ledger.OnExecRpt(Fill(first, "e2", 10), 1);
    ledger.OnExecRpt(Fill(first, "e2", 10), 2);
  }
  OrderLedger again(file);
  std::string error;
  ASSERT_TRUE(again.Load(&error)) << error;
  const auto rsp = again.Unfinished();
  ASSERT_EQ(rsp.data_size(), 1);
  EXPECT_EQ(rsp.data(0).cl_ord_id(), first);
  EXPECT_DOUBLE_EQ(rsp.data(0).filled_volume(), 50);
  EXPECT_EQ(again.Violations().size(), 1u);
  EXPECT_EQ(again.Totals().resent, 1u);
  // The fill set was kept too: a fill sent again to the restarted simulator is resent.
  again.OnExecRpt(Fill(first, "e1", 40), 1);
  EXPECT_EQ(again.Violations().size(), 1u);
  EXPECT_EQ(again.Totals().resent, 2u);
  EXPECT_DOUBLE_EQ(again.Unfinished().data(0).filled_volume(), 50);
  // After the restart the connection numbers begin again, so the e1 sent just before on connection
  // 1 was a resend although it was first seen under that number. This further copy on the same new
  // connection is a violation.
  again.OnExecRpt(Fill(first, "e1", 40), 1);
  EXPECT_EQ(again.Violations().size(), 2u);
  message::Order o;
  EXPECT_NE(again.Place(o), first);  // the id counter was kept
  std::remove(file.c_str());

  // A record without its fields must make Load fail instead of being skipped.
  std::ofstream(file) << "order\tbroken\n";
  OrderLedger broken(file);
  EXPECT_FALSE(broken.Load(&error));
  std::remove(file.c_str());
}

// ---- the program ---------------------------------------------------------------------

// Runs ovra-platform-sim with a script; stdout comes back through a pipe, stderr goes to
// a file. Killed if it outlives the test's bound.
class SimProcess {
 public:
  // Writes the token and script files first, since the child reads them by relative name from its
  // working directory. If the pipe or the fork fails, pid_ is not positive and the destructor has
  // no process to kill.
  SimProcess(const std::string& script_text, const std::string& token) {
    dir_ = ::testing::TempDir() + "ovra_sim_" + std::to_string(::getpid()) + "_" +
           std::to_string(++counter_);
    std::system(("mkdir -p " + dir_).c_str());
    std::ofstream(dir_ + "/token") << token << "\n";
    std::ofstream(dir_ + "/script") << script_text;
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      const std::string err = dir_ + "/stderr";
      // Done before chdir, so that a relative dir_ still resolves from the starting directory.
      std::freopen(err.c_str(), "w", stderr);
      ::close(out[0]);
      ::close(out[1]);
      if (::chdir(dir_.c_str()) != 0) _exit(127);
      ::execl(OVRA_PLATFORM_SIM, OVRA_PLATFORM_SIM, "--listen", "127.0.0.1:0", "--token-file",
              "token", "--script", "script", static_cast<char*>(nullptr));
      // Reached only when execl fails. _exit skips the exit handlers and stream buffers that the
      // child inherited from the test process.
      _exit(127);
    }
    ::close(out[1]);
    // The parent has closed its copy of the write end, so reading reports the end of output once
    // the child is gone.
    out_fd_ = out[0];
  }
  ~SimProcess() {
    // A process that Wait has already collected must not be signalled, because the system may have
    // given its number to another one.
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_fd_ >= 0) ::close(out_fd_);
    std::system(("rm -rf " + dir_).c_str());
  }

  // Reads stdout until a whole line is available or the time is up.
  bool ReadLine(std::string* line, std::chrono::milliseconds within = 5000ms) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    for (;;) {
      // One read can bring several lines or part of one. What follows the first newline stays in
      // buf_ for the next call, so poll is asked only when no whole line is waiting.
      const std::size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        *line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{out_fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
      char tmp[4096];
      const ssize_t n = ::read(out_fd_, tmp, sizeof tmp);
      // End of output or an error; an unfinished last line stays in buf_ and is not returned.
      if (n <= 0) return false;
      buf_.append(tmp, static_cast<std::size_t>(n));
    }
  }
  // The port from the first line, "listening on 127.0.0.1:PORT".
  std::string Uri() {
    std::string line;
    if (!ReadLine(&line) || line.rfind("listening on 127.0.0.1:", 0) != 0) return "";
    // The first 13 characters are "listening on ", so the address with its port remains.
    return "tcp://" + line.substr(13) + "?heartbeat_ms=200&backoff_min_ms=20";
  }
  // Exit status, or -1 when it did not end in time.
  int Wait(std::chrono::milliseconds within = 15000ms) {
    // Alternates between a check that does not block and a short read of the output, because a
    // full pipe would stop the child from ever finishing. The lines read here are discarded, so
    // call ReadLine beforehand for those that matter.
    const auto deadline = std::chrono::steady_clock::now() + within;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        // 128 stands for a child that did not exit by itself, such as one ended by a signal.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
      }
      std::string line;
      ReadLine(&line, 20ms);  // keep the pipe drained
    }
    return -1;
  }
  std::string Stderr() const {
    std::ifstream f(dir_ + "/stderr");
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }

 private:
  static inline int counter_ = 0;
  std::string dir_, buf_;
  pid_t pid_ = -1;
  int out_fd_ = -1;
  bool reaped_ = false;
};

// A minimal gateway: acknowledges each order, fills it in two parts and reports it filled;
// a logout ends ovra_run.
void GatewayPlace(message::Order& o) {
  o.set_order_id("1:7:" + o.cl_ord_id());
  o.set_status(10);
  ovra_send_order_status_rsp(o);
  for (int i = 1; i <= 2; ++i) {
    message::ExecRpt r;
    r.set_cl_ord_id(o.cl_ord_id());
    // Differs on purpose from the order id in the status reports, so the simulator has to match
    // fills by cl_ord_id.
    r.set_order_id("EX" + o.cl_ord_id());
    r.set_exec_id(o.cl_ord_id() + "-" + std::to_string(i));
    r.set_exec_type(15);
    // An order of 200 gives two fills of 100, the two volumes that the script waits for.
    r.set_volume(o.volume() / 2);
    r.set_price(o.price());
    ovra_send_execrpt_rsp(r);
  }
  o.set_status(3);
  o.set_filled_volume(o.volume());
  ovra_send_order_status_rsp(o);
}

// Acknowledges an order and fills 50 of it, leaving it unfinished.
void GatewayPlacePartly(message::Order& o) {
  o.set_order_id("1:7:" + o.cl_ord_id());
  o.set_status(1);
  ovra_send_order_status_rsp(o);
  message::ExecRpt r;
  r.set_cl_ord_id(o.cl_ord_id());
  r.set_exec_id("f1");
  r.set_exec_type(15);
  r.set_volume(50);
  ovra_send_execrpt_rsp(r);
}

// Set in the gateway's callbacks and read by the test thread. A second login overwrites both, so
// the last request and answer are the ones compared.
std::atomic<long long> g_unfinished_req_ms{0}, g_unfinished_rsp_ms{0};

long long NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Blocks until a logout request makes the callback call ovra_cleanup, which ends ovra_run. A
// refused login returns its own code at once. The callbacks are registered before the login so
// that they are in place when the first request arrives.
int RunGateway(const std::string& uri, const std::string& token,
               ovra_order_cb place = GatewayPlace) {
  ovra_init();
  ovra_set_on_place_order_req_cb(place);
  // Reports what the unfinished-orders answer held, as an account status the script can expect.
  ovra_set_on_query_unfinished_orders_cb([](message::QueryOrderRsp& rsp) {
    g_unfinished_rsp_ms = NowMs();
    message::BrokerAccount s;
    std::string text = "unfinished";
    // Without orders the text is just "unfinished". An order with id 1:7:S1-1, status 1 and 50
    // filled appends "|1:7:S1-1,1,50".
    for (const auto& o : rsp.data())
      text += "|" + o.order_id() + "," + std::to_string(o.status()) + "," +
              std::to_string(static_cast<int>(o.filled_volume()));
    s.set_account_id(text);
    ovra_send_broker_account_status_rsp(s);
  });
  ovra_set_on_logout_req_cb([] { ovra_cleanup(); });
  ovra_set_on_login_req_cb([](message::BrokerAccount& a) {
    message::BrokerAccount s;
    s.set_account_id(a.account_id());
    s.mutable_status()->set_state(2);
    ovra_send_broker_account_status_rsp(s);
    // Taken before the request is sent, so the measured span covers the whole wait for the answer.
    g_unfinished_req_ms = NowMs();
    ovra_send_query_unfinished_orders_req();
  });
  const int rc = ovra_login(uri.c_str(), token.c_str());
  if (rc != OVRA_OK) return rc;
  return ovra_run();
}

TEST(PlatformSimProgram, ScriptDrivesAGatewayAndChecksTheLedger) {
  SimProcess sim(R"(# a whole order's life
wait-connected 5000
login tcp://127.0.0.1:1 2011 user1 pw1 acct1
expect "type":"MT_BROKER_STATUS"
expect MT_QUERY_UNFINISHED_ORDERS_REQ
order SHSE 600000 bid open lmt 10.50 200
expect "type":"MT_EXECRPT"*"volume":100
expect "type":"MT_EXECRPT"*"volume":100
expect "type":"MT_ORDER_STATUS"*"status":3
check-ledger
logout
)",
                 "tok-1");
  const std::string uri = sim.Uri();
  ASSERT_FALSE(uri.empty());
  int gateway_rc = -1;
  std::thread gw([&] { gateway_rc = RunGateway(uri, "tok-1"); });
  const int rc = sim.Wait();
  // The logout at the end of the script lets the gateway thread return. The join must come before
  // gateway_rc is read, since that thread writes it.
  gw.join();
  EXPECT_EQ(rc, 0) << sim.Stderr();
  EXPECT_EQ(gateway_rc, OVRA_OK);
}

TEST(PlatformSimProgram, HeldUnfinishedAnswerCarriesOrderKeyAndSummedFills) {
  // The brace after the first "unfinished" lets only an answer without orders match. The second
  // login asks again while answers are held; by then the order is partly filled, so the released
  // answer must show status 1 and a volume of 50.
  SimProcess sim(R"(wait-connected 5000
login tcp://127.0.0.1:1 2011 user1 pw1
expect MT_QUERY_UNFINISHED_ORDERS_REQ
expect "account_id":"unfinished"}
order SZSE 000001 ask close lmt 9.9 200
expect "type":"MT_EXECRPT"
hold-unfinished
login tcp://127.0.0.1:1 2011 user1 pw1
expect MT_QUERY_UNFINISHED_ORDERS_REQ
sleep 300
release-unfinished
expect "account_id":"unfinished|1:7:S*,1,50"
check-ledger
logout
)",
                 "tok-3");
  const std::string uri = sim.Uri();
  ASSERT_FALSE(uri.empty());
  int gateway_rc = -1;
  std::thread gw([&] { gateway_rc = RunGateway(uri, "tok-3", GatewayPlacePartly); });
  const int rc = sim.Wait();
  gw.join();
  EXPECT_EQ(rc, 0) << sim.Stderr();
  EXPECT_EQ(gateway_rc, OVRA_OK);
  // The script sleeps 300 ms between seeing the request and releasing the answer; 250 leaves room
  // for timing differences.
  EXPECT_GE(g_unfinished_rsp_ms - g_unfinished_req_ms, 250);  // held until release
}

TEST(PlatformSimProgram, UnmetExpectationNamesItsLineAndFails) {
  // The blank second line counts in the numbering, so the failing expectation is reported as
  // script:3.
  SimProcess sim("wait-connected 5000\n\nexpect MT_CASH_NEVER 200\nsleep 1\n", "tok-2");
  const std::string uri = sim.Uri();
  ASSERT_FALSE(uri.empty());
  std::atomic<bool> stop{false};
  std::thread gw([&] {
    ovra_init();
    if (ovra_login(uri.c_str(), "tok-2") == OVRA_OK) {
      // This script has no logout, so nothing in it would end ovra_run. The extra thread does so
      // once stop is set, which happens after the simulator has exited; the gateway stays
      // connected until then.
      std::thread stopper([&] {
        while (!stop) std::this_thread::sleep_for(10ms);
        ovra_cleanup();
      });
      ovra_run();
      stopper.join();
    }
  });
  EXPECT_EQ(sim.Wait(), 1);
  stop = true;
  gw.join();
  EXPECT_NE(sim.Stderr().find("script:3: expect MT_CASH_NEVER 200"), std::string::npos)
      << sim.Stderr();
}

TEST(PlatformSimProgram, WrongTokenIsRefusedWith101AndNotLogged) {
  // The sleep keeps the simulator up long enough for one login attempt, and a refused login does
  // not count as a script failure, so it exits with 0.
  SimProcess sim("sleep 300\n", "right-token");
  const std::string uri = sim.Uri();
  ASSERT_FALSE(uri.empty());
  ovra_init();
  EXPECT_EQ(ovra_login(uri.c_str(), "wrong-token-xyz"), 101);
  EXPECT_EQ(sim.Wait(), 0);
  EXPECT_NE(sim.Stderr().find("101"), std::string::npos);
  // The log names the refusal by its code, but neither the token offered nor the expected one may
  // appear in it.
  EXPECT_EQ(sim.Stderr().find("wrong-token-xyz"), std::string::npos);
  EXPECT_EQ(sim.Stderr().find("right-token"), std::string::npos);
}

}  // namespace
}  // namespace ovra::sim
