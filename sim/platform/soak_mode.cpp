// The soak driver of the platform simulator's bench mode (--mix SEED); see soak_mode.h.
#include "soak_mode.h"

#include <easylogging++.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "api.pb.h"
#include "bench_report.pb.h"
#include "enums.pb.h"
#include "frame_codec.h"
#include "msgtype.pb.h"
#include "td.pb.h"

namespace ovra::sim {
namespace {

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
  bool flagged = false;  // counted among the orders with a violation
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
    return LogInBenchAccount(
        o_, link_, logged_in_, [this](int ms) { return Pump(ms); }, deadline, &error_);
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
      if (field)
        kinds->GetReflection()->SetUInt32(kinds, field, static_cast<std::uint32_t>(counts[k]));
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

}  // namespace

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

}  // namespace ovra::sim
