#include "soak_mode.h"

#include <easylogging++.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "api.pb.h"
#include "bench_report.pb.h"
#include "enums.pb.h"
#include "frame_codec.h"
#include "front_record.h"
#include "link_faults.h"
#include "msgtype.pb.h"
#include "soak_kinds.h"
#include "soak_ledger.h"
#include "td.pb.h"

namespace ovra::sim {
namespace {

using std::chrono::milliseconds;

// A refused cancel is sent again after kCancelRetryDelay; with faults, a cancel that got
// no result at all (neither the final state nor a refusal) is sent again after
// kCancelPatience: it may have been lost with the front's connection, and only the
// platform can tell that it still wants the order canceled.
constexpr milliseconds kCancelRetryDelay{300};
constexpr milliseconds kCancelPatience{2000};
constexpr milliseconds kReconnectionLoginBound{5000};
constexpr milliseconds kDriverWait{60000};
// The driver's own heartbeat after this much silence: while its window is full it writes
// nothing, and a gateway busy writing reports sends no heartbeat to be answered, so
// without its own the driver would look dead to a gateway with a short heartbeat period.
constexpr milliseconds kOwnHeartbeat{100};

class Soak {
 public:
  Soak(const BenchOptions& o, const std::string& token, UniqueFd listener,
       std::unique_ptr<Link> link)
      : o_(o),
        token_(token),
        faults_(o.platform_fault_every_ms > 0),
        listener_(std::move(listener)),
        link_(std::move(link)),
        ledger_(static_cast<std::size_t>(o.orders), faults_),
        rng_(static_cast<std::uint64_t>(o.mix_seed)) {}

  bool LogInAccount(Clock::time_point deadline) {
    return LogInBenchAccount(
        o_, *link_, logged_in_, [this](int ms) { return Pump(ms); }, deadline, &error_);
  }

  // Places every order with at most window not final; true when each reached a final
  // state. Then listens a little longer for late or repeated reports.
  bool Run(Clock::time_point deadline) {
    const std::size_t end = ledger_.size();
    const std::size_t window = static_cast<std::size_t>(std::max(1, o_.window));
    bool middle_marked = false, placed_marked = false;
    std::size_t next = 0;
    started_ = Clock::now();
    next_fault_ = started_ + milliseconds(o_.platform_fault_every_ms);
    bool ok = true;
    while (ledger_.finals() < end) {
      if (!link_) {
        AwaitReconnection(100);
      } else {
        while (link_ && next < end && next - ledger_.finals() < window && PaceAllows(next)) {
          Place(next);
          ++next;
        }
        if (faults_ && link_ && next < end && Clock::now() >= next_fault_) InjectFault();
        RetryCancels();
        KeepAlive();
      }
      if (!placed_marked && next == end) {
        std::cout << "mark placed\n" << std::flush;
        placed_marked = true;
      }
      if (!middle_marked && ledger_.finals() >= end / 2) {
        std::cout << "mark middle\n" << std::flush;
        middle_marked = true;
      }
      if (Clock::now() > deadline) {
        error_ =
            "time bound hit with " + std::to_string(end - ledger_.finals()) + " orders not final";
        ok = false;
        break;
      }
      if (!Pump(link_ ? 100 : 0)) return false;
    }
    finished_ = Clock::now();
    if (!placed_marked) std::cout << "mark placed\n" << std::flush;
    if (!middle_marked) std::cout << "mark middle\n" << std::flush;
    const auto grace = Clock::now() + milliseconds(1000);
    while (Clock::now() < grace) {
      if (!link_) AwaitReconnection(50);
      if (!Pump(50)) return false;
      KeepAlive();
    }
    return ok;
  }

  // Prints `mark` and serves the link until a line (or the end of input) arrives on
  // standard input: the driver takes its reading of the gateway (its resident size, the
  // front's record) while the gateway is still connected, before it is told to log out.
  // False with the error set when the wait times out or the link fails.
  bool AwaitDriver(const char* mark) {
    std::cout << mark << "\n" << std::flush;
    const auto until = Clock::now() + kDriverWait;
    for (;;) {
      if (Clock::now() > until) {
        error_ = std::string("no word on standard input after \"") + mark + "\"";
        return false;
      }
      if (!link_) AwaitReconnection(50);
      if (!Pump(50)) return false;
      KeepAlive();
      pollfd in{0, POLLIN, 0};
      if (::poll(&in, 1, 0) <= 0) continue;
      char c = 0;
      const ssize_t n = ::read(0, &c, 1);
      if (n <= 0 || c == '\n') return true;
    }
  }

  // Announces "mark front-state", waits for the driver's word that the front's record is
  // written, then reads it. False with the error set when that fails.
  bool AwaitFrontState(FrontRecord* front) {
    return AwaitDriver("mark front-state") &&
           ReadFrontRecord(o_.front_state, o_.user, front, &error_);
  }

  // The ledger's checks at the end of the run (with the front's record when given), and
  // the summary.
  void Finish(const FrontRecord* front, ovrasim::SoakReport* out) {
    ledger_.CheckOutcomes();
    if (front) ledger_.CompareWithFront(*front);
    ledger_.Report(out);
    out->set_seed(o_.mix_seed);
    out->set_window(o_.window);
    const double seconds = std::chrono::duration<double>(finished_ - started_).count();
    out->set_elapsed_s(seconds);
    out->set_orders_per_s(seconds > 0 ? static_cast<double>(ledger_.finals()) / seconds : 0);
    ovrasim::PlatformOutages* outages = out->mutable_outages();
    outages->set_close(outages_[0]);
    outages->set_reset(outages_[1]);
    outages->set_blackhole(outages_[2]);
    outages->set_gateway(outages_[3]);
    out->set_platform_outages(outages_[0] + outages_[1] + outages_[2] + outages_[3]);
    out->set_places_resent(places_resent_);
    out->set_cancels_resent(cancels_resent_);
    out->set_unfinished_requests(unfinished_requests_);
  }

  bool Clean() const {
    return ledger_.duplicated() == 0 && ledger_.violations() == 0 &&
           ledger_.unknown_reports() == 0 && ledger_.lost() == 0;
  }
  const std::string& error() const { return error_; }
  Link* link() { return link_.get(); }

 private:
  // Index into outages_: the three faults of link_faults.h, then the gateway's own close.
  static constexpr int kGatewayClosed = 3;

  // The next kind: a draw by weight; a sell with nothing bought to sell becomes the buy.
  SoakKind Draw() {
    int x = static_cast<int>(rng_() % 100);
    int k = 0;
    while (x >= kSoakKindTable[k].weight) x -= kSoakKindTable[k++].weight;
    if (k == kSellFill && held_fill_ < kSoakKindTable[k].volume) k = kBuyFill;
    if (k == kSellPartial && held_partial_ < kSoakKindTable[k].volume) k = kBuyPartial;
    if (k == kBuyFill) held_fill_ += kSoakKindTable[k].volume;
    if (k == kBuyPartial) held_partial_ += kSoakKindTable[k].volume;
    if (k == kSellFill) held_fill_ -= kSoakKindTable[k].volume;
    if (k == kSellPartial) held_partial_ -= kSoakKindTable[k].volume;
    return static_cast<SoakKind>(k);
  }

  // With --mix-rate, order `next` may go out once next / rate seconds have passed.
  bool PaceAllows(std::size_t next) const {
    if (o_.mix_rate <= 0) return true;
    const double elapsed = std::chrono::duration<double>(Clock::now() - started_).count();
    return static_cast<double>(next) < elapsed * o_.mix_rate + 1;
  }

  // The fields order i was placed with.
  void FillPlaced(std::size_t i, message::Order* o) const {
    const SoakKindInfo& k = kSoakKindTable[ledger_.order(i).kind];
    o->set_strategy_id("soak");
    o->set_account_id(o_.user);
    o->set_cl_ord_id(SoakLedger::IdOf(i));
    o->set_exchange("SHSE");
    o->set_sec_id(k.sec_id);
    o->set_symbol(std::string("SHSE.") + k.sec_id);
    o->set_side(message::OrderSide_Bid);
    o->set_position_effect(k.sell ? message::PositionEffect_Close : message::PositionEffect_Open);
    o->set_order_type(message::OrderType_LMT);
    o->set_price(k.price);
    o->set_volume(k.volume);
    o->set_sending_time(static_cast<double>(i));
  }

  void Place(std::size_t i) {
    ledger_.Placed(i, Draw());
    SendPlace(i);
  }

  void SendPlace(std::size_t i) {
    message::Order o;
    FillPlaced(i, &o);
    frame_.clear();
    wire::AppendFrame(frame_, message::MT_PLACE_ORDER_REQ, o);
    Send(frame_);
  }

  void SendCancel(std::size_t i) {
    const SoakKindInfo& k = kSoakKindTable[ledger_.order(i).kind];
    message::Order o;
    o.set_strategy_id("soak");
    o.set_account_id(o_.user);
    o.set_cl_ord_id(SoakLedger::IdOf(i));
    o.set_order_id(ledger_.order(i).order_key);
    o.set_exchange("SHSE");
    o.set_sec_id(k.sec_id);
    o.set_symbol(std::string("SHSE.") + k.sec_id);
    o.set_side(message::OrderSide_Bid);
    o.set_position_effect(message::PositionEffect_Open);
    ledger_.CancelSent(i);
    if (faults_) cancel_retries_[i] = Clock::now() + kCancelPatience;
    frame_.clear();
    wire::AppendFrame(frame_, message::MT_CANCEL_ORDER_REQ, o);
    Send(frame_);
  }

  // Writes to the link. A failed write ends the link (the fault soak then waits for the
  // reconnection; what was not written is sent again after it as the header says) or,
  // without faults, the run. While the link is down nothing is written.
  void Send(const std::string& frame) {
    if (!link_) return;
    last_write_ = Clock::now();
    if (link_->Send(frame)) return;
    LinkLost("the gateway's link failed");
  }

  void SendHeartbeat() {
    frame_.clear();
    wire::AppendEmptyFrame(frame_, wire::kHeartbeatType);
    Send(frame_);
  }

  void KeepAlive() {
    if (link_ && Clock::now() - last_write_ >= kOwnHeartbeat) SendHeartbeat();
  }

  void LinkLost(const char* why) {
    if (!faults_) {
      if (error_.empty()) error_ = why;
      failed_ = true;
    }
    LOG(INFO) << "soak: " << why;
    link_.reset();
    ++outages_[kGatewayClosed];
  }

  void InjectFault() {
    const LinkFault fault = NthLinkFault(faults_done_++);
    ++outages_[static_cast<int>(fault)];
    LOG(INFO) << "soak: platform link fault " << LinkFaultName(fault) << " on connection "
              << connection_;
    if (fault == LinkFault::kBlackhole)
      blackholed_ = std::move(link_);  // silent until the gateway gives it up
    else
      SeverLink(std::move(link_), fault);
  }

  // Waits up to timeout_ms for the gateway's reconnection; on one, checks its login, then
  // sends again what the lost link may have swallowed.
  void AwaitReconnection(int timeout_ms) {
    if (listener_.get() < 0) return;
    const int fd = Accept(listener_.get(), timeout_ms);
    if (fd < 0) return;
    blackholed_.reset();  // the gateway has given that link up
    auto link = std::make_unique<Link>(fd);
    if (!Handshake(*link, token_, Clock::now() + kReconnectionLoginBound)) {
      LOG(ERROR) << "soak: the gateway's reconnection did not log in";
      return;
    }
    link_ = std::move(link);
    ++connection_;
    LOG(INFO) << "soak: the gateway reconnected (connection " << connection_ << ")";
    for (std::size_t i : ledger_.open()) {
      const SoakOrder& s = ledger_.order(i);
      if (s.statuses == 0) {
        SendPlace(i);
        ++places_resent_;
      } else if (s.cancel_sent) {
        SendCancel(i);
        ++cancels_resent_;
      }
    }
    next_fault_ = Clock::now() + milliseconds(o_.platform_fault_every_ms);
  }

  // Sends the cancels that are due again (SendCancel schedules the next check); forgets
  // those of orders that became final.
  void RetryCancels() {
    const auto now = Clock::now();
    std::vector<std::size_t> due;
    for (auto it = cancel_retries_.begin(); it != cancel_retries_.end();) {
      if (it->second > now) {
        ++it;
        continue;
      }
      if (ledger_.order(it->first).final_status == 0) due.push_back(it->first);
      it = cancel_retries_.erase(it);
    }
    for (std::size_t i : due) {
      SendCancel(i);
      ++cancels_resent_;
    }
  }

  // The unfinished-orders answer: every order placed and not final.
  void AnswerUnfinished() {
    ++unfinished_requests_;
    message::QueryOrderRsp rsp;
    rsp.mutable_status()->set_code(0);
    for (std::size_t i : ledger_.open()) {
      const SoakOrder& s = ledger_.order(i);
      message::Order* o = rsp.add_data();
      FillPlaced(i, o);
      o->set_order_id(s.order_key);
      o->set_status(s.last_status != 0 ? static_cast<int>(s.last_status)
                                       : static_cast<int>(message::OrderStatus_PendingNew));
      o->set_filled_volume(s.traded);
    }
    std::string frame;
    wire::AppendFrame(frame, message::MT_QUERY_UNFINISHED_ORDERS_RSP, rsp);
    Send(frame);
  }

  // Reads once (waiting up to timeout_ms) and handles every complete frame. False when
  // the run must end (error_ says why).
  bool Pump(int timeout_ms) {
    if (!link_) return !failed_;
    bool got = false;
    Clock::time_point at;
    if (!link_->Read(timeout_ms, &got, &at)) {
      LinkLost("the gateway closed the link");
      return !failed_;
    }
    if (!got) return true;
    wire::Frame f;
    while (link_) {
      const wire::DecodeResult r = link_->decoder().Next(&f);
      if (r == wire::DecodeResult::kNeedMore) break;
      if (r == wire::DecodeResult::kBadLength) {
        error_ = "protocol error from the gateway";
        return false;
      }
      if (!Handle(f)) return false;
    }
    return !failed_;
  }

  bool Handle(const wire::Frame& f) {
    switch (f.type) {
      case wire::kHeartbeatType:
        SendHeartbeat();
        return true;
      case message::MT_ORDER_STATUS:
        if (!f.ParseInto(order_)) break;
        if (ledger_.OnStatus(order_)) {
          const long i = ledger_.Find(order_.cl_ord_id());
          SendCancel(static_cast<std::size_t>(i));
        }
        return true;
      case message::MT_EXECRPT:
        if (!f.ParseInto(report_)) break;
        if (ledger_.OnReport(report_, connection_)) {
          const long i = ledger_.Find(report_.cl_ord_id());
          cancel_retries_[static_cast<std::size_t>(i)] = Clock::now() + kCancelRetryDelay;
        }
        return true;
      case message::MT_QUERY_UNFINISHED_ORDERS_REQ:
        AnswerUnfinished();
        return true;
      default:
        return HandleSessionFrame(f, *link_, &logged_in_, &error_);
    }
    error_ = "a payload of type " + std::to_string(f.type) + " does not parse";
    return false;
  }

  const BenchOptions& o_;
  const std::string token_;
  const bool faults_;
  UniqueFd listener_;
  std::unique_ptr<Link> link_;        // null while the link is down
  std::unique_ptr<Link> blackholed_;  // kept open, unused, until the gateway reconnects
  std::uint32_t connection_ = 1;      // number of the current (or last) platform connection
  std::uint64_t faults_done_ = 0;
  std::uint32_t outages_[4] = {};  // close, reset, blackhole, closed by the gateway
  std::uint32_t places_resent_ = 0, cancels_resent_ = 0, unfinished_requests_ = 0;
  Clock::time_point next_fault_;
  Clock::time_point last_write_;
  std::map<std::size_t, Clock::time_point> cancel_retries_;  // order -> when to send again
  SoakLedger ledger_;
  std::mt19937_64 rng_;
  long held_fill_ = 0, held_partial_ = 0;
  Clock::time_point started_, finished_;
  bool logged_in_ = false;
  bool failed_ = false;  // without faults: the link failed, the run ends
  std::string error_;
  std::string frame_;
  message::Order order_;
  message::ExecRpt report_;
};

}  // namespace

int RunSoak(const BenchOptions& o, const std::string& token, UniqueFd listener,
            std::unique_ptr<Link> link) {
  Soak soak(o, token, std::move(listener), std::move(link));
  const auto deadline = Clock::now() + milliseconds(o.timeout_ms);
  const bool logged_in =
      soak.LogInAccount(std::min(deadline, Clock::now() + std::chrono::seconds(10)));
  bool ok = logged_in;
  FrontRecord front;
  bool front_read = false;
  if (ok) {
    std::cout << "mark start\n" << std::flush;
    ok = soak.Run(deadline);
    ok = soak.AwaitDriver("mark end") && ok;
    if (!o.front_state.empty()) {
      front_read = soak.AwaitFrontState(&front);
      ok = ok && front_read;
    }
  }
  ovrasim::SoakReport result;
  if (logged_in) soak.Finish(front_read ? &front : nullptr, &result);
  ok = ok && soak.Clean();
  result.set_ok(ok);
  result.set_error(soak.error());
  std::cout << ToJsonLine(result) + "\n" << std::flush;
  if (!ok) LOG(ERROR) << "soak failed" << (soak.error().empty() ? "" : ": " + soak.error());
  if (soak.link()) SayGoodbye(*soak.link());
  return ok ? 0 : 1;
}

}  // namespace ovra::sim
