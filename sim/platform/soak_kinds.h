// The soak's mix of orders (bench mode --mix SEED): each kind's instrument, limit price,
// volume, side and weight in the draw. The front must run sim/front/soak-config.json:
// SHSE 600000 fills at once, 600036 fills in two parts, 601398 rests until canceled;
// 609999 is not an instrument of the front and 99.00 is above 600000's upper limit, so
// the broker refuses those two kinds.
//
// Threads: constants only.
#pragma once

#include <cstdint>

#include "enums.pb.h"

namespace ovra::sim {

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

struct SoakKindInfo {
  const char* name;  // also the field of ovrasim.SoakKinds that counts the kind
  const char* sec_id;
  double price;
  int volume;
  bool sell;
  int weight;  // out of 100
};

constexpr SoakKindInfo kSoakKindTable[kSoakKinds] = {
    {"buy_fill", "600000", 10.50, 100, false, 25},
    {"buy_partial", "600036", 35.00, 200, false, 15},
    {"buy_rest_cancel", "601398", 5.00, 100, false, 15},
    {"reject_unknown_instrument", "609999", 10.00, 100, false, 7},
    {"reject_price_outside_limits", "600000", 99.00, 100, false, 8},
    {"sell_fill", "600000", 10.50, 100, true, 20},
    {"sell_partial", "600036", 35.00, 200, true, 10},
};

// A kind the broker refuses.
constexpr bool IsRefusal(SoakKind k) { return k == kRejectUnknown || k == kRejectPrice; }

// Trades of a kind that fills: 2 for the two-part fills, else 1.
constexpr int TradesOf(SoakKind k) { return k == kBuyPartial || k == kSellPartial ? 2 : 1; }

// The final states of an order in the soak: Filled, Canceled, Rejected.
constexpr bool IsSoakFinal(int status) {
  return status == message::OrderStatus_Filled || status == message::OrderStatus_Canceled ||
         status == message::OrderStatus_Rejected;
}

}  // namespace ovra::sim
