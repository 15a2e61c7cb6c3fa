/*
 * Judges a soak run by comparing what arrived about its orders with what each order's kind should
 * do. Placed registers an order; OnStatus and OnReport then record states and trades in the entry
 * its cl_ord_id leads to, and flag broken rules on arrival. After the run, CheckOutcomes judges
 * the end states and CompareWithFront matches the orders with the front's own record. Both add to
 * the shared counters, so they should run once, before Report copies the totals out. With faults_
 * set, some repeats and refusals are counted apart instead of as violations.
 */
#include "soak_ledger.h"

#include <cmath>
#include <cstdlib>
#include <unordered_set>

namespace ovra::sim {
namespace {

// The letter B and 15 digits; IdOf and Find both depend on this layout.
constexpr std::size_t kClOrdIdSize = 16;
// Limits on the example texts only; the counters go on counting past them.
constexpr std::size_t kMaxExamples = 20;
constexpr std::size_t kExamplesPerReason = 2;

// Text for messages; 0 stands for an order that has had no status yet.
std::string StatusText(int status) {
  switch (status) {
    case 0:
      return "none";
    case message::OrderStatus_New:
      return "New";
    case message::OrderStatus_PartiallyFilled:
      return "PartiallyFilled";
    case message::OrderStatus_Filled:
      return "Filled";
    case message::OrderStatus_Canceled:
      return "Canceled";
    case message::OrderStatus_Rejected:
      return "Rejected";
    case message::OrderStatus_PendingNew:
      return "PendingNew";
    case message::OrderStatus_Expired:
      return "Expired";
    default:
      return std::to_string(status);
  }
}

}  // namespace

// The number of orders is fixed here, and Find rejects ids beyond it.
SoakLedger::SoakLedger(std::size_t orders, bool faults) : faults_(faults), orders_(orders) {}

// Digits are written from the right over a field of zeros, and position 0 keeps the B. Numbering
// starts at 1, so index 41 gives B000000000000042.
std::string SoakLedger::IdOf(std::size_t i) {
  std::string id(kClOrdIdSize, '0');
  id[0] = 'B';
  for (std::size_t n = i + 1, at = kClOrdIdSize - 1; n > 0 && at > 0; n /= 10, --at)
    id[at] = static_cast<char>('0' + n % 10);
  return id;
}

// The inverse of IdOf: B000000000000042 gives 41. Zero and numbers above the order count give -1,
// which callers must test before using the result as an index.
long SoakLedger::Find(const std::string& id) const {
  if (id.size() != kClOrdIdSize || id[0] != 'B') return -1;
  const std::size_t n = std::strtoull(id.c_str() + 1, nullptr, 10);
  return n >= 1 && n <= orders_.size() ? static_cast<long>(n - 1) : -1;
}

// Must run before the order's first status is handled: a final state erases the index from open_,
// and a later insert would leave a finished order there.
void SoakLedger::Placed(std::size_t i, SoakKind kind) {
  orders_[i].placed = true;
  orders_[i].kind = kind;
  open_.insert(i);
}

// Keeps at most two texts per reason and 20 in all, so one frequent fault cannot crowd out the
// others. Once the list is full the reason's counter is no longer advanced.
void SoakLedger::Example(const std::string& reason, const std::string& text) {
  if (examples_.size() >= kMaxExamples || ++examples_by_reason_[reason] > kExamplesPerReason)
    return;
  examples_.push_back(text);
}

// reasons_ counts every occurrence, violations_ each order once. An order that breaks two rules
// adds 2 to the reasons and 1 to violations_.
void SoakLedger::Violation(std::size_t i, const std::string& what, const std::string& detail) {
  ++reasons_[what];
  if (!orders_[i].flagged) {
    orders_[i].flagged = true;
    ++violations_;
  }
  Example(what, IdOf(i) + ": " + what + detail);
}

// An order counts as lost once, however many losses are found for it.
void SoakLedger::Lost(std::size_t i, const std::string& what, const std::string& detail) {
  if (!orders_[i].counted_lost) {
    orders_[i].counted_lost = true;
    ++lost_;
  }
  Example(what, IdOf(i) + ": " + what + detail);
}

void SoakLedger::Duplicate(std::size_t i, const std::string& what, const std::string& detail) {
  ++duplicated_;
  // Stops at 255 because a wrap to 0 would make CompareWithFront believe that no duplicate had
  // been counted.
  if (orders_[i].duplicates < 255) ++orders_[i].duplicates;
  Example(what, IdOf(i) + ": " + what + detail);
}

// Returns true only for a New state of a buy_rest_cancel order whose cancel_sent is not set. The
// flag is not set here, so a further New gives true again until it is.
bool SoakLedger::OnStatus(const message::Order& m) {
  const long at = Find(m.cl_ord_id());
  if (at < 0) {
    ++unknown_reports_;
    return false;
  }
  const std::size_t i = static_cast<std::size_t>(at);
  SoakOrder& s = orders_[i];
  const int status = m.status();
  if (s.statuses < UINT32_MAX) ++s.statuses;
  // The first order_id received is kept as the key for CompareWithFront. It is taken before the
  // check for a final state, so even a repeated final can still supply it.
  if (s.order_key.empty() && !m.order_id().empty()) s.order_key = m.order_id();
  // Zero means no final state yet; no soak final has that value. The first final state stands, and
  // later reports are only counted: a repeated Rejected is always tolerated, a repeated Filled or
  // Canceled only with faults_.
  if (s.final_status != 0) {
    if (status != s.final_status)
      Violation(i, "a report after a different final state");
    else if (status == message::OrderStatus_Rejected)
      ++repeated_rejects_;
    else if (faults_)
      ++repeated_finals_;
    else
      Violation(i, "a final state arrived twice");
    return false;
  }
  s.last_status = static_cast<std::uint8_t>(status);
  // Expired is not among the soak's finals, so an order that ends there stays open and
  // CheckOutcomes counts it as lost.
  if (IsSoakFinal(status)) {
    s.final_status = static_cast<std::uint8_t>(status);
    s.final_filled = static_cast<std::int32_t>(std::llround(m.filled_volume()));
    s.reject_reason = m.ord_rej_reason();
    // The indexes 0, 1 and 2 are Filled, Canceled and Rejected, in the order Report reads them.
    ++final_counts_[status == message::OrderStatus_Filled     ? 0
                    : status == message::OrderStatus_Canceled ? 1
                                                              : 2];
    ++finals_;
    open_.erase(i);
    return false;
  }
  return status == message::OrderStatus_New && s.kind == kBuyRestCancel && !s.cancel_sent;
}

// Handles trades and refused cancels and ignores other report types. Returns true only when a
// cancel was refused in a run with faults_ and the order has no final state yet.
bool SoakLedger::OnReport(const message::ExecRpt& r, std::uint32_t connection) {
  if (r.exec_type() != message::ExecType_Trade && r.exec_type() != message::ExecType_CancelRejected)
    return false;
  if (r.cl_ord_id().empty() && r.exec_type() == message::ExecType_Trade) {
    // Without an id there is no order to flag, so the counters are raised directly instead of
    // through Violation.
    ++violations_;
    ++reasons_["a trade report without cl_ord_id"];
    Example("a trade report without cl_ord_id", "a trade report without cl_ord_id (order_id " +
                                                    r.order_id() + ", exec_id " + r.exec_id() +
                                                    ")");
    return false;
  }
  const long at = Find(r.cl_ord_id());
  if (at < 0) {
    ++unknown_reports_;
    return false;
  }
  const std::size_t i = static_cast<std::size_t>(at);
  SoakOrder& s = orders_[i];
  if (r.exec_type() == message::ExecType_CancelRejected) {
    if (!faults_) {
      Violation(i, "a cancel was refused");
      return false;
    }
    ++cancels_refused_;
    return s.final_status == 0;
  }
  if (r.exec_id().empty()) {
    if (faults_) Violation(i, "a trade report without exec_id");
  } else {
    // An exec_id already seen is never applied again. If it first came on connection 1 and returns
    // on 2, it counts as resent and the stored connection becomes 2; a third arrival, again on 2,
    // is a duplicate.
    for (SoakFill& f : s.fills) {
      if (f.exec_id != r.exec_id()) continue;
      if (f.connection == connection) {
        Duplicate(i, "an exec_id twice on one connection", " (" + r.exec_id() + ")");
      } else {
        ++fills_resent_;
        f.connection = connection;
      }
      return false;
    }
    s.fills.push_back(SoakFill{r.exec_id(), connection});
  }
  Apply(i, r);
  return false;
}

// A trade is added up even when it breaks a rule, so the later checks see all that arrived. A
// trade after Filled is no violation, since the state may arrive before its trades.
void SoakLedger::Apply(std::size_t i, const message::ExecRpt& r) {
  SoakOrder& s = orders_[i];
  if (s.final_status == message::OrderStatus_Canceled ||
      s.final_status == message::OrderStatus_Rejected)
    Violation(i, "a trade after a Canceled or Rejected state");
  const std::int32_t volume = static_cast<std::int32_t>(std::llround(r.volume()));
  s.traded += volume;
  s.traded_amount += volume * r.price();
  if (s.trades < UINT16_MAX) ++s.trades;
  // Compared with the running total: for a volume of 100, trades of 100 and 100 make the second
  // one a duplicate.
  if (s.traded > kSoakKindTable[s.kind].volume) Duplicate(i, "trades beyond the order's volume");
}

// Orders never placed or without a final state are lost and skip the remaining checks, which need
// an end state to judge.
void SoakLedger::CheckOutcomes() {
  for (std::size_t i = 0; i < orders_.size(); ++i) {
    const SoakOrder& s = orders_[i];
    const SoakKind kind = static_cast<SoakKind>(s.kind);
    const SoakKindInfo& k = kSoakKindTable[kind];
    if (!s.placed) {
      Lost(i, "never placed (the run ended first)");
      continue;
    }
    if (s.final_status == 0) {
      Lost(i, "no final state",
           " (last status " + StatusText(s.last_status) + ", order_id " +
               (s.order_key.empty() ? "none" : s.order_key) + ")");
      continue;
    }
    // Both sums must agree whatever the kind: a state reporting 200 filled with only 100 traded is
    // a violation.
    if (s.traded != s.final_filled) Violation(i, "trade volumes differ from filled_volume");
    const bool not_connected =
        s.final_status == message::OrderStatus_Rejected &&
        s.reject_reason == message::OrderRejectReason_TradingChannelNotConnected;
    if (not_connected) ++rejected_not_connected_;
    // The order of the branches matters: refusal kinds are judged first, so the exemption for a
    // disconnected channel applies only to kinds that should have been accepted.
    if (IsRefusal(kind)) {
      if (s.final_status != message::OrderStatus_Rejected)
        Violation(i, "a refusal ended other than Rejected");
    } else if (faults_ && not_connected && s.traded == 0) {
      // Placed while the broker session was logged out, or lost in a front drop.
    } else if (kind == kBuyRestCancel) {
      if (s.final_status != message::OrderStatus_Canceled || s.traded != 0)
        Violation(i, "a resting order did not end Canceled without trades");
    } else if (s.final_status != message::OrderStatus_Filled || s.traded != k.volume ||
               s.trades != TradesOf(kind)) {
      Violation(i, "a filling order did not end Filled with its trades");
    } else if (std::abs(s.traded_amount - k.price * k.volume) > 1e-6) {
      Violation(i, "trade prices differ from the limit price");
    }
  }
}

// Matches by order key, first from the run's orders to the front's and then back, so that orders
// missing on either side are found.
void SoakLedger::CompareWithFront(const FrontRecord& front) {
  front_checked_ = true;
  front_.set_front_orders(static_cast<std::uint32_t>(front.orders.size()));
  front_.set_front_trades(static_cast<std::uint32_t>(front.trades));
  std::unordered_set<std::string> matched;
  std::uint32_t never_received = 0, fills_missing = 0;
  for (std::size_t i = 0; i < orders_.size(); ++i) {
    const SoakOrder& s = orders_[i];
    if (!s.placed) continue;
    // An order that never got an order_id cannot be looked up and is treated as not received.
    const auto it = s.order_key.empty() ? front.orders.end() : front.orders.find(s.order_key);
    if (it == front.orders.end()) {
      ++never_received;
      // An order without a final state is passed over here because CheckOutcomes reports it as
      // lost.
      if (s.final_status != 0 && s.final_status != message::OrderStatus_Rejected)
        Violation(i, "an order the front never received did not end Rejected");
      continue;
    }
    // A front order may answer for one order of the run only; the second order with its key is a
    // violation and is compared no further.
    if (!matched.insert(s.order_key).second) {
      Violation(i, "two orders under one order key");
      continue;
    }
    const FrontOrder& f = it->second;
    if (s.final_status != 0 && f.status != s.final_status)
      Violation(i, "the final state differs from the front's",
                " (" + StatusText(s.final_status) + ", the front's " + StatusText(f.status) + ")");
    // Every trade of the front once, by exec_id; a fill applied without exec_id may be
    // any of them (its absence is a violation of its own).
    std::size_t applied = 0;
    for (const SoakFill& fill : s.fills) {
      bool known = false;
      for (const std::string& id : f.exec_ids) known = known || fill.exec_id == id;
      if (known)
        ++applied;
      else
        Violation(i, "a fill under an exec_id the front does not have", " (" + fill.exec_id + ")");
    }
    // Adds the trades applied without an exec_id: with 2 trades and 1 recorded fill that the front
    // knows, applied becomes 1 + 1 = 2.
    applied += s.trades - std::min<std::size_t>(s.trades, s.fills.size());
    std::uint32_t missing =
        f.exec_ids.size() > applied ? static_cast<std::uint32_t>(f.exec_ids.size() - applied) : 0;
    // The number of trades can agree while the volume falls short; that counts as one missing
    // fill.
    if (missing == 0 && s.traded < f.volume_traded) missing = 1;
    fills_missing += missing;
    // Without a final state the missing fills are only added to the sum, as CheckOutcomes already
    // counts that order as lost.
    if (missing > 0 && s.final_status != 0)
      Lost(i, "fills the front made never reached the platform",
           " (" + std::to_string(missing) + " of " + std::to_string(f.exec_ids.size()) + ")");
    // Skipped when a duplicate was already counted for the order, so the same excess is not
    // counted twice.
    if (s.traded > f.volume_traded && s.duplicates == 0)
      Duplicate(i, "fills beyond the front's trades",
                " (" + std::to_string(s.traded) + " > " + std::to_string(f.volume_traded) + ")");
  }
  std::uint32_t unknown = 0;
  // What is left in the front's record has no entry in orders_ to flag, so the counters are raised
  // directly.
  for (const auto& [key, f] : front.orders) {
    if (matched.count(key)) continue;
    ++unknown;
    ++violations_;
    ++reasons_["the front has an order no order of the run is keyed to"];
    Example("unknown front order", "front order " + key + " (" + StatusText(f.status) +
                                       ", traded " + std::to_string(f.volume_traded) +
                                       "): no order of the run is keyed to it");
  }
  front_.set_checked(true);
  front_.set_matched(static_cast<std::uint32_t>(matched.size()));
  front_.set_never_received(never_received);
  front_.set_unknown_at_platform(unknown);
  front_.set_fills_missing(fills_missing);
}

// Reasons and examples are appended, so out should be a fresh message; reusing one would repeat
// them.
void SoakLedger::Report(ovrasim::SoakReport* out) const {
  std::size_t counts[kSoakKinds] = {};
  for (const SoakOrder& s : orders_) ++counts[s.kind];
  out->set_orders(static_cast<std::uint32_t>(orders_.size()));
  ovrasim::SoakKinds* kinds = out->mutable_kinds();
  for (int k = 0; k < kSoakKinds; ++k) {
    // The kinds message names its fields after the kinds.
    const auto* field = kinds->GetDescriptor()->FindFieldByName(kSoakKindTable[k].name);
    // A kind whose name has no matching field is skipped. A matching field must be a single
    // uint32, as SetUInt32 requires.
    if (field)
      kinds->GetReflection()->SetUInt32(kinds, field, static_cast<std::uint32_t>(counts[k]));
  }
  ovrasim::SoakFinalStates* finals = out->mutable_final_states();
  finals->set_filled(static_cast<std::uint32_t>(final_counts_[0]));
  finals->set_canceled(static_cast<std::uint32_t>(final_counts_[1]));
  finals->set_rejected(static_cast<std::uint32_t>(final_counts_[2]));
  out->set_lost(static_cast<std::uint32_t>(lost_));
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
  out->set_faults(faults_);
  out->set_fills_resent(static_cast<std::uint32_t>(fills_resent_));
  out->set_cancels_refused(static_cast<std::uint32_t>(cancels_refused_));
  out->set_repeated_finals(static_cast<std::uint32_t>(repeated_finals_));
  out->set_rejected_not_connected(static_cast<std::uint32_t>(rejected_not_connected_));
  // The front part is filled in only if CompareWithFront has run.
  if (front_checked_) *out->mutable_front() = front_;
}

}  // namespace ovra::sim
