// OrderLedger: the platform simulator's book of the orders it placed through the gateway.
// It names each new order (cl_ord_id), matches every status report and execution report
// to its order by cl_ord_id, keeps each order's latest state and the sum of its fills,
// answers the unfinished-orders request, and records violations of the ledger rules:
//   - a status report or an execution report without cl_ord_id;
//   - an order that reached two different final states (Filled 3, Canceled 5,
//     Rejected 8, Expired 12);
//   - a trade report (exec_type 15) without exec_id (it is still applied, identified by
//     order_id, price, volume and time);
//   - a trade report received twice on one gateway connection (same exec_id), or one
//     exec_id reported for two different orders;
//   - fills of an order adding up to more than its volume.
// A gateway resends fills that it reported on a connection that was lost since: the same
// exec_id received again on a later connection is applied once (not added to the filled
// volume again) and counted as resent.
//
// With a state file the ledger is saved after every change (written to FILE.tmp, then
// renamed) and loaded at start, so it survives restarts of the simulator.
// Threads: every method may be called from any thread (one internal mutex).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "api.pb.h"
#include "td.pb.h"

namespace ovra::sim {

bool IsFinalStatus(int status);

// What the ledger holds of one order, for the console's `ledger` listing.
struct LedgerOrder {
  std::string cl_ord_id;
  int status = 0;        // latest reported status (0: none yet)
  int final_status = 0;  // first final status, 0 while not final
  double volume = 0;     // placed volume
  double filled = 0;     // sum of its distinct fills
  std::size_t fills = 0;
};

struct LedgerTotals {
  std::size_t orders = 0;
  std::size_t fills = 0;   // distinct fills applied
  std::size_t resent = 0;  // fills received again on a later connection (applied once)
};

class OrderLedger {
 public:
  // state_file may be empty (memory only). Load errors are reported by Load.
  explicit OrderLedger(std::string state_file = "");

  bool Load(std::string* error);

  // Assigns a new unique cl_ord_id to `order`, records it and returns the id.
  std::string Place(message::Order& order);
  // Removes an order that could not be sent.
  void Forget(const std::string& cl_ord_id);
  void OnOrderStatus(const message::Order& order);
  // `connection` numbers the gateway connection the report arrived on (from 1, a new
  // number for every connection); fills loaded from the state file count as received on
  // connection 0.
  void OnExecRpt(const message::ExecRpt& report, std::uint64_t connection);

  // Orders acknowledged by the gateway (order_id known) that are not final: cl_ord_id,
  // order_id, status, filled_volume = sum of received fills, plus the placed fields. With
  // `account` only the orders of that account_id.
  message::QueryOrderRsp Unfinished(const std::string* account = nullptr) const;
  bool Find(const std::string& cl_ord_id, message::Order* order) const;
  // The fields the order was placed with (cl_ord_id included), without its reported state.
  bool FindPlaced(const std::string& cl_ord_id, message::Order* order) const;
  std::vector<std::string> Violations() const;
  std::vector<LedgerOrder> Orders() const;
  LedgerTotals Totals() const;

 private:
  struct Entry {
    message::Order order;  // placed fields overlaid with the latest reported state
    double filled = 0;     // sum of distinct fills
    // Fill key -> number of the connection it was last received on.
    std::map<std::string, std::uint64_t> fills;
    int final_status = 0;  // first final status reported, 0 while not final
  };
  void ViolationLocked(std::string text);
  void SaveLocked();

  const std::string state_file_;
  mutable std::mutex mu_;
  // State below is protected by mu_.
  std::string id_prefix_;
  long long next_id_ = 0;
  std::map<std::string, Entry> orders_;
  std::map<std::string, std::string> exec_owner_;  // exec_id -> cl_ord_id it was reported for
  std::size_t resent_ = 0;
  std::vector<std::string> violations_;
};

}  // namespace ovra::sim
