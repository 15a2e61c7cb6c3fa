/*
 * Measures a gateway over one blocking link, or hands that link to the soak driver. RunBench
 * checks the options, listens, and lets AcceptGateway take and authenticate the connection;
 * RunTimedBench then does the account login, the warm-up, the measured orders and the JSON result,
 * in that order. The Bench object carries state through these steps: Run alternates between
 * sending place requests and pumping frames, and the reports found by Pump stamp the order records
 * that Run's window and the final statistics are computed from. A false return travels up to
 * RunTimedBench, which still prints a result with the error text.
 */
#include "bench_mode.h"

#include <easylogging++.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <vector>

#include "api.pb.h"
#include "bench_link.h"
#include "bench_report.pb.h"
#include "enums.pb.h"
#include "frame_codec.h"
#include "gateway_rss.h"
#include "msgtype.pb.h"
#include "process_cpu.h"
#include "soak_mode.h"
#include "td.pb.h"

namespace ovra::sim {

namespace po = boost::program_options;

// None of the values has a Boost default, so an absent option leaves the initializer of
// BenchOptions in place; the defaults in the help texts are plain text and must be kept in step by
// hand. The fields are filled when the caller runs po::notify, so `o` must live until then.
void AddBenchOptions(po::options_description& desc, BenchOptions* o) {
  desc.add_options()("bench", po::bool_switch(&o->enabled),
                     "bench mode: place orders through the gateway and print timings as JSON")(
      "orders", po::value(&o->orders), "bench: measured orders (default 20000)")(
      "warmup", po::value(&o->warmup), "bench: orders before measuring (default 1000)")(
      "window", po::value(&o->window), "bench: orders in flight (1 = latency)")(
      "bench-gather-places", po::bool_switch(&o->gather_places),
      "bench: the place requests of one refill in one write (default: one each)")(
      "bench-timeout-ms", po::value(&o->timeout_ms), "bench: bound of the run (default 120000)")(
      "bench-front", po::value(&o->front_uri), "bench: broker front URI for the account login")(
      "bench-broker", po::value(&o->broker_id), "bench: broker id (default 2011)")(
      "bench-user", po::value(&o->user), "bench: broker user (default demo)")(
      "bench-password-env", po::value(&o->password_env),
      "bench: environment variable with the broker password (default: password demo)")(
      "rss-pid-file", po::value(&o->rss_pid_file),
      "bench: file holding the gateway's pid; its VmRSS is reported before and after")(
      "cpu-pid-file", po::value(&o->cpu_pid_file),
      "bench: file holding pids, one per line; the CPU time each spends over the measured "
      "orders is reported (cpu_ns)")(
      "mix", po::value(&o->mix_seed),
      "bench: soak of --orders mixed orders drawn with seed SEED, checked for lost and "
      "duplicated reports (front: sim/front/soak-config.json)")(
      "mix-rate", po::value(&o->mix_rate),
      "soak: place at most N orders per second (default 0: as fast as the window allows)")(
      "platform-fault-every-ms", po::value(&o->platform_fault_every_ms),
      "soak: kill the gateway's link every MS milliseconds while orders remain to be placed, "
      "by close, reset and blackhole in turn, and take the gateway's reconnection "
      "(default 0: never)")(
      "soak-front-state", po::value(&o->front_state),
      "soak: at the end, print \"mark front-state\", wait for a line on standard input, then "
      "compare every order with the front's record in FILE (lts-front-sim --final-state)");
}

namespace {

// Timestamps of one order, in nanoseconds after its place request; 0 = not yet.
struct OrderTimes {
  // Base of the four offsets below; set by Place just before the request is written or batched.
  Clock::time_point sent;
  std::int64_t pending_new = 0, new_ = 0, exec = 0, filled = 0;
  // Reports may come in any order; the order is done when all four stamps are nonzero. This relies
  // on Stamp storing at least 1.
  bool Complete() const { return pending_new && new_ && exec && filled; }
};

// Pairs a name in the JSON with the OrderTimes member it reports, so Report can run the same
// statistics over each stage.
struct Stage {
  const char* name;
  std::int64_t OrderTimes::*field;
};
constexpr Stage kStages[] = {{"place->pendingnew", &OrderTimes::pending_new},
                             {"place->new", &OrderTimes::new_},
                             {"place->execrpt", &OrderTimes::exec},
                             {"place->filled", &OrderTimes::filled}};

// Drives the orders of one link and keeps their timings. Order numbers, orders_ and completed_ run
// on across calls of Run, so warm-up and measured orders share one sequence and never share an id.
class Bench {
 public:
  Bench(const BenchOptions& o, Link& link) : o_(o), link_(link) {}

  // Asks for the account login and waits for AS_LOGGEDIN; answers the unfinished-orders
  // request that follows with an empty list.
  bool LogInAccount(Clock::time_point deadline) {
    // Pump sets logged_in_ through HandleSessionFrame, and the login loop watches that same member
    // by reference.
    return LogInBenchAccount(
        o_, link_, logged_in_, [this](int ms) { return Pump(ms); }, deadline, &error_);
  }

  // Places `count` orders with at most window in flight; true when all completed.
  bool Run(int count, Clock::time_point deadline) {
    // The new orders follow those of earlier runs: after a warm-up of 1000, a run of 20000 covers
    // indices 1000 to 20999. The resize moves the records, so pointers from Find must not be kept
    // across calls.
    const std::size_t first = orders_.size();
    orders_.resize(first + static_cast<std::size_t>(count));
    std::size_t next = first;
    const std::size_t end = orders_.size();
    // A window of 0 would never let an order out and the loop would idle until the deadline.
    const std::size_t window = static_cast<std::size_t>(std::max(1, o_.window));
    while (completed_ < end) {
      batch_.clear();
      // Both counters cover the whole life of the Bench, and an earlier successful Run left them
      // equal, so their difference is the number in flight. With window 3, next 7 and completed_
      // 5, two are open: one more is placed and next becomes 8.
      while (next < end && next - completed_ < window) {
        if (!Place(next)) return false;
        ++next;
      }
      // batch_ stays empty unless places are gathered; otherwise Place has already written its
      // request.
      if (!batch_.empty() && !SendPlaces(batch_)) return false;
      if (Clock::now() > deadline) {
        error_ = "timed out with " + std::to_string(end - completed_) + " orders incomplete";
        return false;
      }
      // The short wait brings the loop back to the deadline check even when the gateway is silent.
      if (!Pump(100)) return false;
      // A rejected order never gets its fill stamps, so it would hold its window slot until the
      // deadline; the run ends at once instead.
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
      // The trade report may arrive after the Filled status, so the later of the two ends the
      // order.
      last = std::max(last, orders_[i].sent + std::chrono::nanoseconds(orders_[i].exec));
    }
    out->set_complete(static_cast<std::uint32_t>(complete));
    const double seconds = std::chrono::duration<double>(last - orders_[first].sent).count();
    out->set_elapsed_s(seconds);
    out->set_throughput_orders_per_s(seconds > 0 ? static_cast<double>(n) / seconds : 0);
    std::vector<std::int64_t> v;
    for (const Stage& s : kStages) {
      v.clear();
      // Skips only orders without this stamp, so a stage can include orders that lack another one.
      for (std::size_t i = first; i < orders_.size(); ++i)
        if (orders_[i].*s.field) v.push_back(orders_[i].*s.field);
      if (v.empty()) continue;
      std::sort(v.begin(), v.end());
      // Takes the sorted sample at the rounded-down rank, without interpolation, and turns
      // nanoseconds into microseconds. With 20000 samples, p99 is index 0.99 * 19999 = 19799.01,
      // so 19799. The empty check above keeps size() - 1 from wrapping.
      auto at = [&](double q) {
        return static_cast<double>(
                   v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))]) /
               1000.0;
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
  std::size_t place_writes() const { return place_writes_; }
  const std::string& error() const { return error_; }

 private:
  // Builds and stamps the request of order i, then writes it or adds it to the batch. Find
  // reverses the numbering used here.
  bool Place(std::size_t i) {
    // "B" + the order's number in 15 digits.
    std::string id(kBenchClOrdIdSize, '0');
    id[0] = 'B';
    // Writes digits from the right, numbering from 1: index 41 becomes "B000000000000042".
    // Stopping at position 0 protects the 'B'.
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
    // Parity counts over the whole sequence: after a warm-up of 3 orders, the first measured order
    // has index 3 and is a close.
    o.set_position_effect(i % 2 == 0 ? message::PositionEffect_Open
                                     : message::PositionEffect_Close);
    o.set_order_type(message::OrderType_LMT);
    o.set_price(10.50);
    o.set_volume(100);
    o.set_sending_time(static_cast<double>(i));
    frame_.clear();
    wire::AppendFrame(frame_, message::MT_PLACE_ORDER_REQ, o);
    // Taken after encoding, so building the frame is not measured. For gathered places it precedes
    // the shared write, so the time spent waiting for the rest of the batch counts as latency.
    orders_[i].sent = Clock::now();
    if (o_.gather_places) {
      batch_ += frame_;  // Run writes the refill's requests at once
      return true;
    }
    return SendPlaces(frame_);
  }

  bool SendPlaces(const std::string& bytes) {
    // Counts writes, not orders: a gathered refill of 64 requests adds 1.
    ++place_writes_;
    if (link_.Send(bytes)) return true;
    error_ = "the gateway's link failed";
    return false;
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
      // The read is used up; the start of a split frame stays in the decoder until the next read
      // completes it.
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
    // Ids start at 1, so 0, which strtoull also gives for text without digits, is refused along
    // with numbers beyond the orders known so far.
    return n >= 1 && n <= orders_.size() ? &orders_[n - 1] : nullptr;
  }

  // The first report of a stage wins. Because a repeat returns early, completed_ rises exactly
  // once per order, which the window arithmetic in Run depends on.
  void Stamp(OrderTimes* t, std::int64_t OrderTimes::*field, Clock::time_point at) {
    if (t->*field) return;
    // At least 1 ns, because 0 means "not yet".
    t->*field = std::max<std::int64_t>(
        1, std::chrono::duration_cast<std::chrono::nanoseconds>(at - t->sent).count());
    if (t->Complete()) ++completed_;
  }

  bool Handle(const wire::Frame& f, Clock::time_point at) {
    switch (f.type) {
      case wire::kHeartbeatType:
        return link_.SendMessage(wire::kHeartbeatType, nullptr);
      case message::MT_ORDER_STATUS: {
        // This break leaves the outer switch and ends in the parse error below; the breaks of the
        // inner switch only reach `return true`.
        if (!f.ParseInto(order_)) break;
        OrderTimes* t = Find(order_.cl_ord_id());
        // A status for an id that is not ours is ignored and does not fail the run.
        if (!t) return true;
        switch (order_.status()) {
          case message::OrderStatus_PendingNew:
            Stamp(t, &OrderTimes::pending_new, at);
            break;
          case message::OrderStatus_New:
            Stamp(t, &OrderTimes::new_, at);
            break;
          case message::OrderStatus_Filled:
            Stamp(t, &OrderTimes::filled, at);
            break;
          case message::OrderStatus_Rejected:
            ++rejected_;
            // Copied, since order_ is reused by the next status frame; with several rejections the
            // last text is reported.
            reject_text_ = order_.ord_rej_reason_detail();
            break;
          default:
            break;
        }
        return true;
      }
      case message::MT_EXECRPT: {
        if (!f.ParseInto(report_)) break;
        OrderTimes* t = Find(report_.cl_ord_id());
        // With several trades only the first one sets the stamp; other report types are ignored.
        if (t && report_.exec_type() == message::ExecType_Trade) Stamp(t, &OrderTimes::exec, at);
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
  // Orders with all four stamps, warm-up included.
  std::size_t completed_ = 0;
  std::size_t place_writes_ = 0;
  int rejected_ = 0;
  std::string reject_text_;
  bool logged_in_ = false;
  std::string error_;
  std::string frame_;
  std::string batch_;  // --bench-gather-places: the requests of one refill
  message::Order order_;
  message::ExecRpt report_;
};

// The gateway's connection on the listening socket: accepts the gateway and checks its
// login. Returns 0 with *link, else the exit status. Closes the listener unless the fault
// soak will take the gateway's reconnection on it.
int AcceptGateway(const BenchOptions& o, const std::string& token, UniqueFd& listener,
                  std::unique_ptr<Link>* link) {
  const auto start = Clock::now();
  const int fd = Accept(listener.get(), o.timeout_ms);
  // Only the fault soak takes a second connection (the gateway's reconnection).
  const bool faults = o.mix_seed >= 0 && o.platform_fault_every_ms > 0;
  // Done before the result of Accept is looked at, so the port is released on the failure path
  // too.
  if (!faults) listener.reset();
  if (fd < 0) {
    std::cerr << "bench: no gateway connected" << std::endl;
    return 1;
  }
  *link = std::make_unique<Link>(fd);
  if (!Handshake(**link, token, start + std::chrono::seconds(10))) {
    std::cerr << "bench: the gateway's login failed" << std::endl;
    return 1;
  }
  return 0;
}

// The timed bench on a logged-in link: warm-up, measured orders with the gateway's VmRSS
// sampled around them, then the JSON line of the figures. Returns the exit status.
int RunTimedBench(const BenchOptions& o, Link& link) {
  Bench bench(o, link);
  // One deadline covers login, warm-up and measured orders; the login is further limited to ten
  // seconds.
  const auto deadline = Clock::now() + std::chrono::milliseconds(o.timeout_ms);
  bool ok = bench.LogInAccount(std::min(deadline, Clock::now() + std::chrono::seconds(10))) &&
            (o.warmup == 0 || bench.Run(o.warmup, deadline));
  // Read after the warm-up, so it is the first measured index. If login or warm-up failed, no
  // orders follow it and Report is skipped below.
  const std::size_t first = bench.size();
  const std::size_t place_writes_before = bench.place_writes();
  // May block while the pid file is still empty, so it comes before the CPU samples, which are
  // taken right before the measured run.
  const long rss_before = ok && !o.rss_pid_file.empty() ? ReadVmRssKb(o.rss_pid_file) : -1;
  const std::vector<long> cpu_pids =
      ok && !o.cpu_pid_file.empty() ? ReadPids(o.cpu_pid_file) : std::vector<long>();
  std::vector<std::int64_t> cpu_before;
  for (long pid : cpu_pids) cpu_before.push_back(ProcessCpuNs(pid));
  ok = ok && bench.Run(o.orders, deadline);
  const long rss_after = ok && !o.rss_pid_file.empty() ? ReadVmRssKb(o.rss_pid_file) : -1;

  ovrasim::BenchReport result;
  result.set_window(o.window);
  result.set_warmup(o.warmup);
  result.set_ok(ok);
  if (!ok) result.set_error(bench.error());
  if (bench.size() > first) bench.Report(first, &result);
  result.set_place_writes(static_cast<std::uint32_t>(bench.place_writes() - place_writes_before));
  // Both samples or neither: one failed reading makes both fields -1, so a difference is never
  // taken from half a pair.
  const bool sampled = rss_before >= 0 && rss_after >= 0;
  result.set_gateway_vmrss_kb_before(sampled ? static_cast<std::int32_t>(rss_before) : -1);
  result.set_gateway_vmrss_kb_after(sampled ? static_cast<std::int32_t>(rss_after) : -1);
  for (std::size_t i = 0; i < cpu_pids.size(); ++i) {
    const std::int64_t after = ok ? ProcessCpuNs(cpu_pids[i]) : -1;
    // One entry per pid in the order of the file, -1 when either sample is missing, so positions
    // still match the pids.
    result.add_cpu_ns(after >= 0 && cpu_before[i] >= 0 ? after - cpu_before[i] : -1);
  }
  std::cout << ToJsonLine(result) + "\n" << std::flush;
  if (!ok) LOG(ERROR) << "bench failed: " << bench.error();

  SayGoodbye(link);
  return ok ? 0 : 1;
}

}  // namespace

int RunBench(const BenchOptions& o, const std::string& host, std::uint16_t port,
             const std::string& token) {
  // Run and Report rely on these bounds: at least one measured order and a window of at least 1.
  // The front URI is required for the soak as well.
  if (o.orders < 1 || o.warmup < 0 || o.window < 1 || o.timeout_ms < 1 || o.front_uri.empty()) {
    std::cerr << "bench: needs --bench-front URI, --orders >= 1, --window >= 1" << std::endl;
    return 2;
  }
  if (o.mix_rate < 0 || o.platform_fault_every_ms < 0) {
    std::cerr << "bench: --mix-rate and --platform-fault-every-ms must be 0 or more" << std::endl;
    return 2;
  }
  std::string bound;
  UniqueFd listener(Listen(host, port, &bound));
  if (listener.get() < 0) {
    std::cerr << "cannot listen on " << host << ":" << port << ": " << std::strerror(errno)
              << std::endl;
    return 2;
  }
  // Printed and flushed before the blocking accept, so a driver that asked for port 0 can learn
  // the port and start the gateway.
  std::cout << "listening on " << bound << std::endl;
  std::unique_ptr<Link> link;
  if (const int status = AcceptGateway(o, token, listener, &link); status != 0) return status;
  // Any seed from 0 up selects the soak, which takes over both listener and link; the timed bench
  // only borrows the link, which closes when this function returns.
  if (o.mix_seed >= 0) return RunSoak(o, token, std::move(listener), std::move(link));
  return RunTimedBench(o, *link);
}

}  // namespace ovra::sim
