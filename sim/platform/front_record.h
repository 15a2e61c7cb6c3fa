// The broker front simulator's own record of one user's orders and trades, read from the
// state file it writes when it ends (lts-front-sim --final-state FILE: ltsfront.FrontState
// of sim/front/front_config.proto). The soak compares its ledger with it: the front is
// what really happened at the broker.
//
// Orders are keyed as the gateway keys them in order_id: "FRONT_ID:SESSION_ID:ORDER_REF"
// of the session that inserted the order. A trade's exec_id is the broker's exchange id,
// ":" and the trade id ("SSE:0000000042"), as the gateway reports it.
//
// Threads: any thread; a FrontRecord is a plain value.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace ovra::sim {

struct FrontOrder {
  int status = -1;  // the platform's OrderStatus of the front's order status; -1 unknown
  std::int32_t volume_traded = 0;
  std::string order_sys_id;           // the exchange's order number
  std::vector<std::string> exec_ids;  // one per trade of the order, in the front's order
};

struct FrontRecord {
  std::unordered_map<std::string, FrontOrder> orders;  // by order key
  std::size_t trades = 0;                              // trades of the user
  std::size_t stray_trades = 0;  // trades of the user whose order is not among `orders`
};

// The platform's OrderStatus of a front order status character ('0' filled -> 3, '1'
// partly traded -> 2, '3' accepted -> 1, '5' canceled -> 5, '2' and '4' -> 12); -1 for
// any other character.
int PlatformStatusOfFront(char order_status);

// Reads the state file at `path` and keeps the orders and trades of `user`. False with
// *error set when the file cannot be read, does not parse or holds a record of the wrong
// size.
bool ReadFrontRecord(const std::string& path, const std::string& user, FrontRecord* out,
                     std::string* error);

}  // namespace ovra::sim
