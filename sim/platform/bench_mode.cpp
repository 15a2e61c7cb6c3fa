#include "bench_mode.h"

#include <arpa/inet.h>
#include <easylogging++.h>
#include <fcntl.h>
#include <google/protobuf/util/json_util.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "api.pb.h"
#include "bench_report.pb.h"
#include "enums.pb.h"
#include "frame_codec.h"
#include "msgtype.pb.h"
#include "td.pb.h"

namespace ovra::sim {

namespace po = boost::program_options;
using Clock = std::chrono::steady_clock;

void AddBenchOptions(po::options_description& desc, BenchOptions* o) {
  desc.add_options()("bench", po::bool_switch(&o->enabled),
                     "bench mode: place orders through the gateway and print timings as JSON")(
      "orders", po::value(&o->orders), "bench: measured orders (default 20000)")(
      "warmup", po::value(&o->warmup), "bench: orders before measuring (default 1000)")(
      "window", po::value(&o->window), "bench: orders in flight (1 = latency)")(
      "bench-timeout-ms", po::value(&o->timeout_ms), "bench: bound of the run (default 120000)")(
      "bench-front", po::value(&o->front_uri), "bench: broker front URI for the account login")(
      "bench-broker", po::value(&o->broker_id), "bench: broker id (default 2011)")(
      "bench-user", po::value(&o->user), "bench: broker user (default demo)")(
      "bench-password-env", po::value(&o->password_env),
      "bench: environment variable with the broker password (default: password demo)")(
      "rss-pid-file", po::value(&o->rss_pid_file),
      "bench: file holding the gateway's pid; its VmRSS is reported before and after")(
      "mix", po::value(&o->mix_seed),
      "bench: soak of --orders mixed orders drawn with seed SEED, checked for lost and "
      "duplicated reports (front: sim/front/soak-config.json)");
}

namespace {

// The one gateway connection: blocking writes, reads through poll with a deadline.
class Link {
 public:
  explicit Link(int fd) : fd_(fd) {}
  ~Link() {
    if (fd_ >= 0) ::close(fd_);
  }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  bool Send(const std::string& bytes) {
    std::size_t off = 0;
    while (off < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      off += static_cast<std::size_t>(n);
    }
    return true;
  }

  bool SendMessage(std::uint32_t type, const google::protobuf::MessageLite* msg) {
    std::string frame;
    if (msg)
      wire::AppendFrame(frame, type, *msg);
    else
      wire::AppendEmptyFrame(frame, type);
    return Send(frame);
  }

  // Waits up to timeout_ms for bytes and reads what is there. Returns false when the link
  // closed or failed; *got tells whether bytes arrived. *at is the arrival time.
  bool Read(int timeout_ms, bool* got, Clock::time_point* at) {
    *got = false;
    pollfd p{fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, timeout_ms);
    if (r < 0) return errno == EINTR;
    if (r == 0) return true;
    const ssize_t n = ::recv(fd_, decoder_.Prepare(65536), 65536, 0);
    *at = Clock::now();
    if (n < 0) return errno == EINTR || errno == EAGAIN;
    if (n == 0) return false;
    decoder_.Commit(static_cast<std::size_t>(n));
    *got = true;
    return true;
  }

  wire::FrameDecoder& decoder() { return decoder_; }

 private:
  int fd_;
  wire::FrameDecoder decoder_;
};

// Frames both drivers answer alike: heartbeats, the account's status (sets *logged_in
// at AS_LOGGEDIN), the gateway's unfinished-orders request (answered empty: nothing of
// an earlier run is open) and anything else, which is ignored. Returns false, with
// *error set, when a payload does not parse or the answer cannot be written.
bool HandleSessionFrame(const wire::Frame& f, Link& link, bool* logged_in, std::string* error) {
  switch (f.type) {
    case message::MT_BROKER_STATUS: {
      message::BrokerAccount account;
      if (!f.ParseInto(account)) break;
      if (account.status().state() == message::BrokerAccount::AS_LOGGEDIN) *logged_in = true;
      return true;
    }
    case message::MT_QUERY_UNFINISHED_ORDERS_REQ: {
      message::QueryOrderRsp rsp;
      rsp.mutable_status()->set_code(0);
      return link.SendMessage(message::MT_QUERY_UNFINISHED_ORDERS_RSP, &rsp);
    }
    default:
      return true;
  }
  *error = "a payload of type " + std::to_string(f.type) + " does not parse";
  return false;
}

int Listen(const std::string& host, std::uint16_t port, std::string* bound) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) return -1;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  *bound = host + ":" + std::to_string(ntohs(a.sin_port));
  return fd;
}

int Accept(int listener, int timeout_ms) {
  pollfd p{listener, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) <= 0) return -1;
  const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return -1;
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

long ReadVmRssKb(const std::string& pid_file) {
  std::string pid;
  for (int i = 0; i < 50 && pid.empty(); ++i) {
    std::ifstream f(pid_file);
    if (f) std::getline(f, pid);
    if (pid.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (pid.empty()) return -1;
  std::ifstream status("/proc/" + pid + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// Timestamps of one order, in nanoseconds after its place request; 0 = not yet.
struct OrderTimes {
  Clock::time_point sent;
  std::int64_t pending_new = 0, new_ = 0, exec = 0, filled = 0;
  bool Complete() const { return pending_new && new_ && exec && filled; }
};

struct Stage {
  const char* name;
  std::int64_t OrderTimes::*field;
};
constexpr Stage kStages[] = {{"place->pendingnew", &OrderTimes::pending_new},
                             {"place->new", &OrderTimes::new_},
                             {"place->execrpt", &OrderTimes::exec},
                             {"place->filled", &OrderTimes::filled}};

// The account login of both drivers: sends the bench account on the --bench-front address
// (password from the --bench-password-env variable, "demo" when unset), pumps frames with
// `pump(timeout_ms)` until `logged_in` turns true, then lets the gateway's reconciliation
// after the login (the unfinished-orders request) settle.
template <typename PumpFn>
bool LogInBenchAccount(const BenchOptions& o, Link& link, const bool& logged_in, PumpFn pump,
                       Clock::time_point deadline, std::string* error) {
  message::BrokerAccount a;
  a.set_account_id(o.user);
  a.set_broker_uri(o.front_uri);
  a.set_broker_id(o.broker_id);
  a.set_broker_username(o.user);
  const char* password = o.password_env.empty() ? nullptr : std::getenv(o.password_env.c_str());
  a.set_broker_password(password ? password : "demo");
  if (!link.SendMessage(message::MT_LOGIN_REQ, &a)) return false;
  while (!logged_in) {
    if (Clock::now() > deadline) {
      *error = "the broker account did not log in in time";
      return false;
    }
    if (!pump(100)) return false;
  }
  const auto settle = Clock::now() + std::chrono::milliseconds(300);
  while (Clock::now() < settle)
    if (!pump(50)) return false;
  return true;
}

class Bench {
 public:
  Bench(const BenchOptions& o, Link& link) : o_(o), link_(link) {}

  // Asks for the account login and waits for AS_LOGGEDIN; answers the unfinished-orders
  // request that follows with an empty list.
  bool LogInAccount(Clock::time_point deadline) {
    return LogInBenchAccount(o_, link_, logged_in_, [this](int ms) { return Pump(ms); },
                             deadline, &error_);
  }

  // Places `count` orders with at most window in flight; true when all completed.
  bool Run(int count, Clock::time_point deadline) {
    const std::size_t first = orders_.size();
    orders_.resize(first + static_cast<std::size_t>(count));
    std::size_t next = first;
    const std::size_t end = orders_.size();
    const std::size_t window = static_cast<std::size_t>(std::max(1, o_.window));
    while (completed_ < end) {
      while (next < end && next - completed_ < window) {
        if (!Place(next)) return false;
        ++next;
      }
      if (Clock::now() > deadline) {
        error_ = "timed out with " + std::to_string(end - completed_) + " orders incomplete";
        return false;
      }
      if (!Pump(100)) return false;
      if (rejected_ > 0) {
        error_ = std::to_string(rejected_) + " orders rejected: " + reject_text_;
        return false;
      }
    }
    return true;
  }

  // Statistics over the orders from `first` on.
  void Report(std::size_t first, ovrasim::BenchReport* out) const {
    const std::size_t n = orders_.size() - first;
    out->set_orders(static_cast<std::uint32_t>(n));
    std::size_t complete = 0;
    Clock::time_point last = orders_[first].sent;
    for (std::size_t i = first; i < orders_.size(); ++i) {
      if (!orders_[i].Complete()) continue;
      ++complete;
      last = std::max(last, orders_[i].sent + std::chrono::nanoseconds(orders_[i].filled));
      last = std::max(last, orders_[i].sent + std::chrono::nanoseconds(orders_[i].exec));
    }
    out->set_complete(static_cast<std::uint32_t>(complete));
    const double seconds = std::chrono::duration<double>(last - orders_[first].sent).count();
    out->set_elapsed_s(seconds);
    out->set_throughput_orders_per_s(seconds > 0 ? static_cast<double>(n) / seconds : 0);
    std::vector<std::int64_t> v;
    for (const Stage& s : kStages) {
      v.clear();
      for (std::size_t i = first; i < orders_.size(); ++i)
        if (orders_[i].*s.field) v.push_back(orders_[i].*s.field);
      if (v.empty()) continue;
      std::sort(v.begin(), v.end());
      auto at = [&](double q) {
        return static_cast<double>(v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))]) / 1000.0;
      };
      double sum = 0;
      for (auto x : v) sum += static_cast<double>(x);
      ovrasim::StageLatency* st = out->add_stages_us();
      st->set_stage(s.name);
      st->set_p50(at(0.50));
      st->set_p99(at(0.99));
      st->set_p99_9(at(0.999));
      st->set_max(static_cast<double>(v.back()) / 1000.0);
      st->set_mean(sum / static_cast<double>(v.size()) / 1000.0);
    }
  }

  std::size_t size() const { return orders_.size(); }
  const std::string& error() const { return error_; }

 private:
  bool Place(std::size_t i) {
    // "B" + the order's number in 15 digits.
    std::string id(kBenchClOrdIdSize, '0');
    id[0] = 'B';
    for (std::size_t n = i + 1, at = kBenchClOrdIdSize - 1; n > 0 && at > 0; n /= 10, --at)
      id[at] = static_cast<char>('0' + n % 10);
    message::Order o;
    o.set_strategy_id("bench");
    o.set_account_id(o_.user);
    o.set_cl_ord_id(id);
    o.set_exchange("SHSE");
    o.set_sec_id("600000");
    o.set_symbol("SHSE.600000");
    o.set_side(message::OrderSide_Bid);
    o.set_position_effect(i % 2 == 0 ? message::PositionEffect_Open
                                     : message::PositionEffect_Close);
    o.set_order_type(message::OrderType_LMT);
    o.set_price(10.50);
    o.set_volume(100);
    o.set_sending_time(static_cast<double>(i));
    frame_.clear();
    wire::AppendFrame(frame_, message::MT_PLACE_ORDER_REQ, o);
    orders_[i].sent = Clock::now();
    if (!link_.Send(frame_)) {
      error_ = "the gateway's link failed";
      return false;
    }
    return true;
  }

  // Reads once (waiting up to timeout_ms) and handles every complete frame.
  bool Pump(int timeout_ms) {
    bool got = false;
    Clock::time_point at;
    if (!link_.Read(timeout_ms, &got, &at)) {
      error_ = "the gateway closed the link";
      return false;
    }
    if (!got) return true;
    wire::Frame f;
    for (;;) {
      const wire::DecodeResult r = link_.decoder().Next(&f);
      if (r == wire::DecodeResult::kNeedMore) return true;
      if (r == wire::DecodeResult::kBadLength) {
        error_ = "protocol error from the gateway";
        return false;
      }
      if (!Handle(f, at)) return false;
    }
  }

  // The order of a cl_ord_id "B<15 digits>", or nullptr.
  OrderTimes* Find(const std::string& id) {
    if (id.size() != kBenchClOrdIdSize || id[0] != 'B') return nullptr;
    const std::size_t n = std::strtoull(id.c_str() + 1, nullptr, 10);
    return n >= 1 && n <= orders_.size() ? &orders_[n - 1] : nullptr;
  }

  void Stamp(OrderTimes* t, std::int64_t OrderTimes::*field, Clock::time_point at) {
    if (t->*field) return;
    t->*field = std::max<std::int64_t>(
        1, std::chrono::duration_cast<std::chrono::nanoseconds>(at - t->sent).count());
    if (t->Complete()) ++completed_;
  }

  bool Handle(const wire::Frame& f, Clock::time_point at) {
    switch (f.type) {
      case wire::kHeartbeatType:
        return link_.SendMessage(wire::kHeartbeatType, nullptr);
      case message::MT_ORDER_STATUS: {
        if (!f.ParseInto(order_)) break;
        OrderTimes* t = Find(order_.cl_ord_id());
        if (!t) return true;
        switch (order_.status()) {
          case message::OrderStatus_PendingNew: Stamp(t, &OrderTimes::pending_new, at); break;
          case message::OrderStatus_New: Stamp(t, &OrderTimes::new_, at); break;
          case message::OrderStatus_Filled: Stamp(t, &OrderTimes::filled, at); break;
          case message::OrderStatus_Rejected:
            ++rejected_;
            reject_text_ = order_.ord_rej_reason_detail();
            break;
          default: break;
        }
        return true;
      }
      case message::MT_EXECRPT: {
        if (!f.ParseInto(report_)) break;
        OrderTimes* t = Find(report_.cl_ord_id());
        if (t && report_.exec_type() == message::ExecType_Trade)
          Stamp(t, &OrderTimes::exec, at);
        return true;
      }
      default:
        return HandleSessionFrame(f, link_, &logged_in_, &error_);
    }
    error_ = "a payload of type " + std::to_string(f.type) + " does not parse";
    return false;
  }

  const BenchOptions& o_;
  Link& link_;
  std::vector<OrderTimes> orders_;
  std::size_t completed_ = 0;
  int rejected_ = 0;
  std::string reject_text_;
  bool logged_in_ = false;
  std::string error_;
  std::string frame_;
  message::Order order_;
  message::ExecRpt report_;
};

bool Handshake(Link& link, const std::string& token, Clock::time_point deadline) {
  for (;;) {
    const int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    if (left <= 0) return false;
    wire::Frame f;
    wire::DecodeResult r;
    while ((r = link.decoder().Next(&f)) == wire::DecodeResult::kFrame &&
           f.type == wire::kHeartbeatType) {
    }
    if (r == wire::DecodeResult::kBadLength) return false;
    if (r == wire::DecodeResult::kNeedMore) {
      bool got = false;
      Clock::time_point at;
      if (!link.Read(left, &got, &at)) return false;
      continue;
    }
    message::User user;
    if (f.type != message::MT_LOGIN_REQ || !f.ParseInto(user)) return false;
    const bool ok = user.token().size() == token.size() &&
                    CRYPTO_memcmp(user.token().data(), token.data(), token.size()) == 0;
    message::NoRtnDataRsp rsp;
    rsp.mutable_status()->set_code(ok ? 0 : message::RspStatusCode_NotAuthorized);
    if (!ok) rsp.mutable_status()->set_msg("access token not accepted");
    link.SendMessage(message::MT_LOGIN_RSP, &rsp);
    if (!ok) LOG(ERROR) << "gateway login refused (101): access token not accepted";
    return ok;
  }
}


// ---- Mixed soak (--mix SEED) ----

enum SoakKind : std::uint8_t {
  kBuyFill,
  kBuyPartial,
  kBuyRestCancel,
  kRejectUnknown,
  kRejectPrice,
  kSellFill,
  kSellPartial,
  kSoakKinds
};

struct SoakKindSpec {
  const char* name;
  const char* sec_id;
  double price;
  int volume;
  bool sell;
  int weight;  // out of 100
};

// SHSE 600000 fills at once, 600036 fills in two parts, 601398 rests (soak-config.json);
// 609999 is not an instrument of the front; 99.00 is above 600000's upper limit.
constexpr SoakKindSpec kSoakKindSpecs[kSoakKinds] = {
    {"buy_fill", "600000", 10.50, 100, false, 25},
    {"buy_partial", "600036", 35.00, 200, false, 15},
    {"buy_rest_cancel", "601398", 5.00, 100, false, 15},
    {"reject_unknown_instrument", "609999", 10.00, 100, false, 7},
    {"reject_price_outside_limits", "600000", 99.00, 100, false, 8},
    {"sell_fill", "600000", 10.50, 100, true, 20},
    {"sell_partial", "600036", 35.00, 200, true, 10},
};

bool IsFinal(int status) {
  return status == message::OrderStatus_Filled || status == message::OrderStatus_Canceled ||
         status == message::OrderStatus_Rejected;
}

// What the ledger keeps of one order (compact: a million of them stay small).
struct SoakOrder {
  static constexpr std::size_t kKeptStatuses = 8;
  std::uint8_t kind = 0;
  std::uint8_t final_status = 0;  // 0 = none yet
  std::uint8_t statuses = 0;      // statuses received (may exceed kKeptStatuses)
  bool cancel_sent = false;
  bool flagged = false;           // counted among the orders with a violation
  std::uint8_t status_seq[kKeptStatuses] = {};
  std::uint16_t trades = 0;
  std::int32_t traded = 0;        // sum of the trade reports' volumes
  std::int32_t final_filled = 0;  // filled_volume of the final Order
  double traded_amount = 0;       // sum of volume x price of the trade reports
};

class Soak {
 public:
  Soak(const BenchOptions& o, Link& link)
      : o_(o), link_(link), rng_(static_cast<std::uint64_t>(o.mix_seed)) {}

  bool LogInAccount(Clock::time_point deadline) {
    return LogInBenchAccount(o_, link_, logged_in_, [this](int ms) { return Pump(ms); },
                             deadline, &error_);
  }

  // Places every order with at most window in flight; true when each reached a final
  // state. Then listens a little longer for late or repeated reports.
  bool Run(Clock::time_point deadline) {
    const std::size_t end = static_cast<std::size_t>(o_.orders);
    orders_.resize(end);
    const std::size_t window = static_cast<std::size_t>(std::max(1, o_.window));
    const std::size_t middle = end / 2;
    bool middle_marked = false;
    std::size_t next = 0;
    started_ = Clock::now();
    bool ok = true;
    while (finals_ < end) {
      while (next < end && next - finals_ < window) {
        if (!Place(next)) return false;
        ++next;
      }
      if (!middle_marked && finals_ >= middle) {
        std::cout << "mark middle" << std::endl;
        middle_marked = true;
      }
      if (Clock::now() > deadline) {
        error_ = "time bound hit with " + std::to_string(end - finals_) + " orders not final";
        ok = false;
        break;
      }
      if (!Pump(100)) return false;
    }
    finished_ = Clock::now();
    if (!middle_marked) std::cout << "mark middle" << std::endl;
    const auto grace = Clock::now() + std::chrono::milliseconds(1000);
    while (Clock::now() < grace)
      if (!Pump(50)) return false;
    return ok;
  }

  // Checks the ledger and writes the summary.
  void Report(ovrasim::SoakReport* out) {
    std::size_t lost = 0;
    std::size_t counts[kSoakKinds] = {};
    for (std::size_t i = 0; i < orders_.size(); ++i) {
      SoakOrder& s = orders_[i];
      const SoakKindSpec& k = kSoakKindSpecs[s.kind];
      ++counts[s.kind];
      if (s.final_status == 0) {
        ++lost;
        Example(i, "no final state");
        continue;
      }
      if (s.traded != s.final_filled) Violation(i, "trade volumes differ from filled_volume");
      const bool refusal = s.kind == kRejectUnknown || s.kind == kRejectPrice;
      if (refusal) {
        if (s.final_status != message::OrderStatus_Rejected)
          Violation(i, "a refusal ended other than Rejected");
      } else if (s.kind == kBuyRestCancel) {
        if (s.final_status != message::OrderStatus_Canceled || s.traded != 0)
          Violation(i, "a resting order did not end Canceled without trades");
      } else {
        const int parts = (s.kind == kBuyPartial || s.kind == kSellPartial) ? 2 : 1;
        if (s.final_status != message::OrderStatus_Filled || s.traded != k.volume ||
            s.trades != parts)
          Violation(i, "a filling order did not end Filled with its trades");
        else if (std::abs(s.traded_amount - k.price * k.volume) > 1e-6)
          Violation(i, "trade prices differ from the limit price");
      }
    }
    out->set_orders(static_cast<std::uint32_t>(orders_.size()));
    out->set_seed(o_.mix_seed);
    out->set_window(o_.window);
    ovrasim::SoakKinds* kinds = out->mutable_kinds();
    for (int k = 0; k < kSoakKinds; ++k) {
      // The kinds message names its fields after the kinds.
      const auto* field = kinds->GetDescriptor()->FindFieldByName(kSoakKindSpecs[k].name);
      if (field) kinds->GetReflection()->SetUInt32(kinds, field, static_cast<std::uint32_t>(counts[k]));
    }
    ovrasim::SoakFinalStates* finals = out->mutable_final_states();
    finals->set_filled(static_cast<std::uint32_t>(final_counts_[0]));
    finals->set_canceled(static_cast<std::uint32_t>(final_counts_[1]));
    finals->set_rejected(static_cast<std::uint32_t>(final_counts_[2]));
    out->set_lost(static_cast<std::uint32_t>(lost));
    out->set_duplicated(static_cast<std::uint32_t>(duplicated_));
    out->set_violations(static_cast<std::uint32_t>(violations_));
    out->set_repeated_rejects(static_cast<std::uint32_t>(repeated_rejects_));
    out->set_unknown_reports(static_cast<std::uint32_t>(unknown_reports_));
    for (const auto& r : reasons_) {
      ovrasim::ViolationCount* c = out->add_violation_reasons();
      c->set_reason(r.first);
      c->set_count(static_cast<std::uint32_t>(r.second));
    }
    for (const auto& e : examples_) out->add_examples(e);
    const double seconds = std::chrono::duration<double>(finished_ - started_).count();
    out->set_elapsed_s(seconds);
    out->set_orders_per_s(seconds > 0 ? static_cast<double>(finals_) / seconds : 0);
  }

  bool Clean() const { return duplicated_ == 0 && violations_ == 0 && unknown_reports_ == 0; }
  const std::string& error() const { return error_; }

 private:
  static std::string IdOf(std::size_t i) {
    std::string id(kBenchClOrdIdSize, '0');
    id[0] = 'B';
    for (std::size_t n = i + 1, at = kBenchClOrdIdSize - 1; n > 0 && at > 0; n /= 10, --at)
      id[at] = static_cast<char>('0' + n % 10);
    return id;
  }

  // The next kind: a draw by weight; a sell with nothing bought to sell becomes the buy.
  SoakKind Draw() {
    int x = static_cast<int>(rng_() % 100);
    int k = 0;
    while (x >= kSoakKindSpecs[k].weight) x -= kSoakKindSpecs[k++].weight;
    if (k == kSellFill && held_fill_ < kSoakKindSpecs[k].volume) k = kBuyFill;
    if (k == kSellPartial && held_partial_ < kSoakKindSpecs[k].volume) k = kBuyPartial;
    if (k == kBuyFill) held_fill_ += kSoakKindSpecs[k].volume;
    if (k == kBuyPartial) held_partial_ += kSoakKindSpecs[k].volume;
    if (k == kSellFill) held_fill_ -= kSoakKindSpecs[k].volume;
    if (k == kSellPartial) held_partial_ -= kSoakKindSpecs[k].volume;
    return static_cast<SoakKind>(k);
  }

  bool Place(std::size_t i) {
    const SoakKind kind = Draw();
    const SoakKindSpec& k = kSoakKindSpecs[kind];
    orders_[i].kind = kind;
    message::Order o;
    o.set_strategy_id("soak");
    o.set_account_id(o_.user);
    o.set_cl_ord_id(IdOf(i));
    o.set_exchange("SHSE");
    o.set_sec_id(k.sec_id);
    o.set_symbol(std::string("SHSE.") + k.sec_id);
    o.set_side(message::OrderSide_Bid);
    o.set_position_effect(k.sell ? message::PositionEffect_Close : message::PositionEffect_Open);
    o.set_order_type(message::OrderType_LMT);
    o.set_price(k.price);
    o.set_volume(k.volume);
    o.set_sending_time(static_cast<double>(i));
    frame_.clear();
    wire::AppendFrame(frame_, message::MT_PLACE_ORDER_REQ, o);
    if (!link_.Send(frame_)) {
      error_ = "the gateway's link failed";
      return false;
    }
    return true;
  }

  bool Cancel(std::size_t i, const message::Order& status) {
    const SoakKindSpec& k = kSoakKindSpecs[orders_[i].kind];
    message::Order o;
    o.set_strategy_id("soak");
    o.set_account_id(o_.user);
    o.set_cl_ord_id(status.cl_ord_id());
    o.set_order_id(status.order_id());
    o.set_exchange("SHSE");
    o.set_sec_id(k.sec_id);
    o.set_symbol(std::string("SHSE.") + k.sec_id);
    o.set_side(message::OrderSide_Bid);
    o.set_position_effect(message::PositionEffect_Open);
    orders_[i].cancel_sent = true;
    if (!link_.SendMessage(message::MT_CANCEL_ORDER_REQ, &o)) {
      error_ = "the gateway's link failed";
      return false;
    }
    return true;
  }

  // Index of a cl_ord_id "B<15 digits>" among the placed orders, or -1.
  long Find(const std::string& id) const {
    if (id.size() != kBenchClOrdIdSize || id[0] != 'B') return -1;
    const std::size_t n = std::strtoull(id.c_str() + 1, nullptr, 10);
    return n >= 1 && n <= orders_.size() ? static_cast<long>(n - 1) : -1;
  }

  void Example(std::size_t i, const std::string& what) {
    if (examples_.size() < 20) examples_.push_back(IdOf(i) + ": " + what);
  }

  void Violation(std::size_t i, const char* what) {
    ++reasons_[what];
    if (!orders_[i].flagged) {
      orders_[i].flagged = true;
      ++violations_;
    }
    Example(i, what);
  }

  bool Pump(int timeout_ms) {
    bool got = false;
    Clock::time_point at;
    if (!link_.Read(timeout_ms, &got, &at)) {
      error_ = "the gateway closed the link";
      return false;
    }
    if (!got) return true;
    wire::Frame f;
    for (;;) {
      const wire::DecodeResult r = link_.decoder().Next(&f);
      if (r == wire::DecodeResult::kNeedMore) return true;
      if (r == wire::DecodeResult::kBadLength) {
        error_ = "protocol error from the gateway";
        return false;
      }
      if (!Handle(f)) return false;
    }
  }

  bool OnStatus(const message::Order& m) {
    const long at = Find(m.cl_ord_id());
    if (at < 0) {
      ++unknown_reports_;
      return true;
    }
    const std::size_t i = static_cast<std::size_t>(at);
    SoakOrder& s = orders_[i];
    const int status = m.status();
    if (s.statuses < SoakOrder::kKeptStatuses)
      s.status_seq[s.statuses] = static_cast<std::uint8_t>(status);
    if (s.statuses < 255) ++s.statuses;
    if (s.final_status != 0) {
      if (status == s.final_status && status == message::OrderStatus_Rejected)
        ++repeated_rejects_;
      else if (status == s.final_status)
        Violation(i, "a final state arrived twice");
      else
        Violation(i, "a report after a different final state");
      return true;
    }
    if (IsFinal(status)) {
      s.final_status = static_cast<std::uint8_t>(status);
      s.final_filled = static_cast<std::int32_t>(std::llround(m.filled_volume()));
      ++final_counts_[status == message::OrderStatus_Filled     ? 0
                      : status == message::OrderStatus_Canceled ? 1
                                                                : 2];
      ++finals_;
      return true;
    }
    if (status == message::OrderStatus_New && s.kind == kBuyRestCancel && !s.cancel_sent)
      return Cancel(i, m);
    return true;
  }

  void OnReport(const message::ExecRpt& r) {
    const long at = Find(r.cl_ord_id());
    if (at < 0) {
      ++unknown_reports_;
      return;
    }
    const std::size_t i = static_cast<std::size_t>(at);
    SoakOrder& s = orders_[i];
    if (r.exec_type() == message::ExecType_CancelRejected) {
      Violation(i, "a cancel was refused");
      return;
    }
    if (r.exec_type() != message::ExecType_Trade) return;
    if (s.final_status == message::OrderStatus_Canceled ||
        s.final_status == message::OrderStatus_Rejected)
      Violation(i, "a trade after a Canceled or Rejected state");
    const std::int32_t volume = static_cast<std::int32_t>(std::llround(r.volume()));
    s.traded += volume;
    s.traded_amount += volume * r.price();
    if (s.trades < 65535) ++s.trades;
    if (s.traded > kSoakKindSpecs[s.kind].volume) {
      ++duplicated_;
      Example(i, "trades beyond the order's volume");
    }
  }

  bool Handle(const wire::Frame& f) {
    switch (f.type) {
      case wire::kHeartbeatType:
        return link_.SendMessage(wire::kHeartbeatType, nullptr);
      case message::MT_ORDER_STATUS:
        if (!f.ParseInto(order_)) break;
        return OnStatus(order_);
      case message::MT_EXECRPT:
        if (!f.ParseInto(report_)) break;
        OnReport(report_);
        return true;
      default:
        return HandleSessionFrame(f, link_, &logged_in_, &error_);
    }
    error_ = "a payload of type " + std::to_string(f.type) + " does not parse";
    return false;
  }

  const BenchOptions& o_;
  Link& link_;
  std::mt19937_64 rng_;
  std::vector<SoakOrder> orders_;
  std::size_t finals_ = 0;
  std::size_t final_counts_[3] = {};
  std::size_t duplicated_ = 0, violations_ = 0, repeated_rejects_ = 0, unknown_reports_ = 0;
  std::map<std::string, std::size_t> reasons_;
  std::vector<std::string> examples_;
  long held_fill_ = 0, held_partial_ = 0;
  Clock::time_point started_, finished_;
  bool logged_in_ = false;
  std::string error_;
  std::string frame_;
  message::Order order_;
  message::ExecRpt report_;
};

// One line of protobuf's JSON mapping with the proto field names and every field present.
std::string ToJsonLine(const google::protobuf::Message& m) {
  google::protobuf::util::JsonPrintOptions options;
  options.preserve_proto_field_names = true;
  options.always_print_primitive_fields = true;
  std::string json;
  if (!google::protobuf::util::MessageToJsonString(m, &json, options).ok())
    return "{\"ok\":false,\"error\":\"report not printable\"}";
  return json;
}

// Asks the gateway to end; gives it a moment to read the request before closing.
void SayGoodbye(Link& link) {
  link.SendMessage(message::MT_LOGOUT_REQ, nullptr);
  const auto bye = Clock::now() + std::chrono::seconds(2);
  for (bool got = true; Clock::now() < bye;) {
    Clock::time_point at;
    if (!link.Read(100, &got, &at)) break;
    wire::Frame fr;
    while (link.decoder().Next(&fr) == wire::DecodeResult::kFrame) {
    }
  }
}

// Runs the soak on an established gateway link; writes the summary to standard output.
int RunSoak(const BenchOptions& o, Link& link) {
  Soak soak(o, link);
  const auto deadline = Clock::now() + std::chrono::milliseconds(o.timeout_ms);
  const bool logged_in =
      soak.LogInAccount(std::min(deadline, Clock::now() + std::chrono::seconds(10)));
  bool ok = logged_in;
  if (ok) {
    std::cout << "mark start" << std::endl;
    ok = soak.Run(deadline);
    std::cout << "mark end" << std::endl;
  }
  ovrasim::SoakReport result;
  if (logged_in) soak.Report(&result);
  ok = ok && soak.Clean() && result.lost() == 0;
  result.set_ok(ok);
  result.set_error(soak.error());
  std::cout << ToJsonLine(result) << std::endl;
  if (!ok) LOG(ERROR) << "soak failed" << (soak.error().empty() ? "" : ": " + soak.error());
  return ok ? 0 : 1;
}

}  // namespace

int RunBench(const BenchOptions& o, const std::string& host, std::uint16_t port,
             const std::string& token) {
  if (o.orders < 1 || o.warmup < 0 || o.window < 1 || o.timeout_ms < 1 || o.front_uri.empty()) {
    std::cerr << "bench: needs --bench-front URI, --orders >= 1, --window >= 1" << std::endl;
    return 2;
  }
  std::string bound;
  const int listener = Listen(host, port, &bound);
  if (listener < 0) {
    std::cerr << "cannot listen on " << host << ":" << port << ": " << std::strerror(errno)
              << std::endl;
    return 2;
  }
  std::cout << "listening on " << bound << std::endl;

  const auto start = Clock::now();
  const int fd = Accept(listener, o.timeout_ms);
  ::close(listener);
  if (fd < 0) {
    std::cerr << "bench: no gateway connected" << std::endl;
    return 1;
  }
  Link link(fd);
  if (!Handshake(link, token, start + std::chrono::seconds(10))) {
    std::cerr << "bench: the gateway's login failed" << std::endl;
    return 1;
  }
  if (o.mix_seed >= 0) {
    const int status = RunSoak(o, link);
    SayGoodbye(link);
    return status;
  }
  Bench bench(o, link);
  const auto deadline = Clock::now() + std::chrono::milliseconds(o.timeout_ms);
  bool ok = bench.LogInAccount(std::min(deadline, Clock::now() + std::chrono::seconds(10))) &&
            (o.warmup == 0 || bench.Run(o.warmup, deadline));
  const std::size_t first = bench.size();
  const long rss_before = ok && !o.rss_pid_file.empty() ? ReadVmRssKb(o.rss_pid_file) : -1;
  ok = ok && bench.Run(o.orders, deadline);
  const long rss_after = ok && !o.rss_pid_file.empty() ? ReadVmRssKb(o.rss_pid_file) : -1;

  ovrasim::BenchReport result;
  result.set_window(o.window);
  result.set_warmup(o.warmup);
  result.set_ok(ok);
  if (!ok) result.set_error(bench.error());
  if (bench.size() > first) bench.Report(first, &result);
  const bool sampled = rss_before >= 0 && rss_after >= 0;
  result.set_gateway_vmrss_kb_before(sampled ? static_cast<std::int32_t>(rss_before) : -1);
  result.set_gateway_vmrss_kb_after(sampled ? static_cast<std::int32_t>(rss_after) : -1);
  std::cout << ToJsonLine(result) << std::endl;
  if (!ok) LOG(ERROR) << "bench failed: " << bench.error();

  SayGoodbye(link);
  return ok ? 0 : 1;
}

}  // namespace ovra::sim
