/*
 * Translates the broker's status characters and error ids through two stateless switches; whatever
 * they do not list falls to a default, -1 for a state and UnknownReason for an error.
 */
#include "order_codes.h"

#include "enums.pb.h"
#include "trader_codes.h"
#include "trader_errors.h"

// An order that ended partly filled counts as Expired, just like one that ended unfilled; the
// filled quantity travels separately, in the volume OnOrderReturn sets.
int32_t ToOrderStatus(char order_status) {
  switch (order_status) {
    case kOrderStatusFilled:
      return message::OrderStatus_Filled;
    case kOrderStatusPartlyFilled:
      return message::OrderStatus_PartiallyFilled;
    case kOrderStatusPartlyFilledEnded:
      return message::OrderStatus_Expired;
    case kOrderStatusWorking:
      return message::OrderStatus_New;
    case kOrderStatusEndedUnfilled:
      return message::OrderStatus_Expired;
    case kOrderStatusCanceled:
      return message::OrderStatus_Canceled;
    default:
      return -1;
  }
}

// Serves insert and cancel refusals alike, so its results come from two enums and the return type
// is a plain integer: 17 gives an OrderRejectReason, 24 a CancelOrderRejectReason.
int32_t ToRejectReason(int32_t error_id) {
  // Ids that trader_errors.h names appear by name, the broker's other refusal ids by number.
  switch (error_id) {
    case kErrUnknownInstrument:
    case 17:
      return message::OrderRejectReason_IllegalSymbol;
    case 18:
    case 19:
    case 20:
    case 21:
      return message::CancelOrderRejectReason_BrokerOption;
    case 23:
    case kErrUnknownOrder:
      return message::CancelOrderRejectReason_UnknownOrder;
    case 24:
      return message::CancelOrderRejectReason_AlreadyInPendingCancel;
    case kErrOrderFinal:
      return message::CancelOrderRejectReason_OrderFinalized;
    case kErrNoPosition:
    case 50:
    case 51:
      return message::OrderRejectReason_NoEnoughPosition;
    case kErrNoCash:
      return message::OrderRejectReason_NoEnoughCash;
    default:
      return message::OrderRejectReason_UnknownReason;
  }
}
