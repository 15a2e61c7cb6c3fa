// OrderLedger: the platform simulator's book of the orders it placed through the gateway.
// It names each new order (cl_ord_id), matches every status report and execution report
// to its order by cl_ord_id, keeps each order's latest state and the sum of its fills,
// answers the unfinished-orders request, and records violations of the ledger rules:
//   - an order that reached two different final states (Filled 3, Canceled 5,
//     Rejected 8, Expired 12);
//   - an execution report of a trade (exec_type 15) received twice for the same fill
//     (same exec_id; without exec_id, same order_id, price, volume and time).
// A duplicate fill is not added to the order's filled volume.
//
// With a state file the ledger is saved after every change (written to FILE.tmp, then
// renamed) and loaded at start, so it survives restarts of the simulator.
// Threads: every method may be called from any thread (one internal mutex).
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "api.pb.h"
#include "td.pb.h"

namespace ovra::sim {

bool IsFinalStatus(int status);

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
  void OnExecRpt(const message::ExecRpt& report);

  // Orders acknowledged by the gateway (order_id known) that are not final: cl_ord_id,
  // order_id, status, filled_volume = sum of received fills, plus the placed fields.
  message::QueryOrderRsp Unfinished() const;
  bool Find(const std::string& cl_ord_id, message::Order* order) const;
  std::vector<std::string> Violations() const;

 private:
  struct Entry {
    message::Order order;  // placed fields overlaid with the latest reported state
    double filled = 0;     // sum of distinct fills
    std::set<std::string> fills;
    int final_status = 0;  // first final status reported, 0 while not final
  };
  void SaveLocked();

  const std::string state_file_;
  mutable std::mutex mu_;
  // State below is protected by mu_.
  std::string id_prefix_;
  long long next_id_ = 0;
  std::map<std::string, Entry> orders_;
  std::vector<std::string> violations_;
};

}  // namespace ovra::sim
