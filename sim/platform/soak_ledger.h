// SoakLedger: the soak's book of the orders it placed and of every report the gateway
// sent about them, the rules each report must keep, and the checks at the end of a run.
// Reports are matched to orders by cl_ord_id ("B" + 15 digits, IdOf).
//
// Rules while reports arrive:
//   - One final state per order (Filled 3, Canceled 5, Rejected 8). The same Rejected
//     again counts as a repeated reject. With faults the same final state again is
//     counted as a repeated final (the gateway's reconciliation after every reconnect and
//     re-login may report an order's state again); without faults it is a violation.
//     Any other status after a final state is a violation.
//   - A trade report (exec_type 15) without cl_ord_id is a violation; with faults, one
//     without exec_id is too (replays cannot be told from new fills without it).
//   - A fill is applied once per exec_id. The same exec_id on a later platform connection
//     is a replay of a fill the gateway had sent on a lost connection: not applied again,
//     counted as resent. The same exec_id twice on one connection is a duplicate, and so
//     is every trade that takes an order beyond its volume (the same trade under two
//     exec_ids, or reports without exec_id sent twice).
//   - A refused cancel (exec_type 19) is a violation without faults; with faults the
//     driver retries it (the broker session may have been logged out).
// At the end of a run (CheckOutcomes): an order without a final state is lost; trade
// volumes must add up to the final filled_volume; each kind must have its outcome
// (fills Filled with their trades at the limit price, resting orders Canceled without
// trades, refusals Rejected). With faults, Rejected with reason 11 (the broker session was
// not logged in) and no trade is also a legitimate end for every kind.
// CompareWithFront then holds every order against the broker front's own record (see
// front_record.h): an order the front has must end in the front's final state with
// exactly the front's trades (missing ones make the order lost, extra ones are
// duplicates); an order the front never received must end Rejected; a front order that no
// platform order is keyed to is a violation.
//
// Threads: one thread (the soak driver's); no locking.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "bench_report.pb.h"
#include "front_record.h"
#include "soak_kinds.h"
#include "td.pb.h"

namespace ovra::sim {

// A fill applied to an order, by exec_id.
struct SoakFill {
  std::string exec_id;
  std::uint32_t connection = 0;  // the platform connection it last arrived on
};

// What the ledger keeps of one order.
struct SoakOrder {
  bool placed = false;
  std::uint8_t kind = 0;
  std::uint8_t final_status = 0;  // 0 = none yet
  std::uint8_t last_status = 0;   // latest status reported, 0 = none yet
  bool cancel_sent = false;
  bool flagged = false;  // counted among the orders with a violation
  bool counted_lost = false;
  std::uint8_t duplicates = 0;     // fills counted as duplicates while reports arrived
  std::int32_t reject_reason = 0;  // ord_rej_reason of the final Rejected
  std::uint32_t statuses = 0;      // status reports received
  std::uint16_t trades = 0;        // trade reports applied
  std::int32_t traded = 0;         // sum of the applied trade reports' volumes
  std::int32_t final_filled = 0;   // filled_volume of the final Order
  double traded_amount = 0;        // sum of volume x price of the applied trade reports
  std::string order_key;           // the gateway's order_id, from the first status with one
  std::vector<SoakFill> fills;     // applied trade reports that carried an exec_id
};

class SoakLedger {
 public:
  // `orders` orders will be placed; `faults`: the run kills links (see the rules above).
  SoakLedger(std::size_t orders, bool faults);

  // cl_ord_id of order i: "B" + i+1 in 15 digits. Find gives i back, or -1.
  static std::string IdOf(std::size_t i);
  long Find(const std::string& cl_ord_id) const;

  void Placed(std::size_t i, SoakKind kind);
  void CancelSent(std::size_t i) { orders_[i].cancel_sent = true; }
  const SoakOrder& order(std::size_t i) const { return orders_[i]; }
  std::size_t size() const { return orders_.size(); }
  // Orders placed and not final, in placing order.
  const std::set<std::size_t>& open() const { return open_; }
  std::size_t finals() const { return finals_; }

  // Applies a status report. True when it is the New of a resting order whose cancel has
  // not been sent: the driver cancels it now.
  bool OnStatus(const message::Order& m);
  // Applies an execution report that arrived on platform connection `connection` (1 for
  // the first). True when it refuses the cancel of an order that is not final and the
  // driver should send the cancel again later (faults only).
  bool OnReport(const message::ExecRpt& r, std::uint32_t connection);

  // End of the run: lost orders and each kind's outcome. Call once, before Report.
  void CheckOutcomes();
  // Holds every order against the front's record; after CheckOutcomes.
  void CompareWithFront(const FrontRecord& front);

  // Writes the counts, reasons and examples (everything but the link figures, the
  // time and the run's options) into *out.
  void Report(ovrasim::SoakReport* out) const;

  std::size_t lost() const { return lost_; }
  std::size_t duplicated() const { return duplicated_; }
  std::size_t violations() const { return violations_; }
  std::size_t fills_resent() const { return fills_resent_; }
  std::size_t repeated_finals() const { return repeated_finals_; }
  std::size_t unknown_reports() const { return unknown_reports_; }

 private:
  void Apply(std::size_t i, const message::ExecRpt& r);
  // Keeps `text` among the examples: at most a few per reason, so they show every kind
  // of fault.
  void Example(const std::string& reason, const std::string& text);
  // Counts order i among the orders with a violation; `what` is the reason counted,
  // `detail` is added to the example only.
  void Violation(std::size_t i, const std::string& what, const std::string& detail = "");
  void Lost(std::size_t i, const std::string& what, const std::string& detail = "");
  void Duplicate(std::size_t i, const std::string& what, const std::string& detail = "");

  const bool faults_;
  std::vector<SoakOrder> orders_;
  std::set<std::size_t> open_;
  std::size_t finals_ = 0;
  std::size_t final_counts_[3] = {};  // Filled, Canceled, Rejected
  std::size_t lost_ = 0, duplicated_ = 0, violations_ = 0;
  std::size_t repeated_rejects_ = 0, repeated_finals_ = 0, unknown_reports_ = 0;
  std::size_t fills_resent_ = 0, cancels_refused_ = 0, rejected_not_connected_ = 0;
  bool front_checked_ = false;
  ovrasim::FrontComparison front_;
  std::map<std::string, std::size_t> reasons_;
  std::vector<std::string> examples_;
  std::map<std::string, std::size_t> examples_by_reason_;
};

}  // namespace ovra::sim
