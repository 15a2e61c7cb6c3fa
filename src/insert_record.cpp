#include "insert_record.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "conversions.h"
#include "enums.pb.h"
#include "price_text.h"
#include "trader_codes.h"

namespace {

InsertRecordResult Refusal(int32_t reason, std::string text) {
  InsertRecordResult result;
  result.reject_reason = reason;
  result.reject_text = std::move(text);
  return result;
}

}  // namespace

InsertRecordResult BuildInsertRecord(const message::Order& order) {
  InsertRecordResult result;
  CSecurityFtdcInputOrderField& record = result.record;
  const int32_t order_type = order.order_type();
  const std::string exchange = ToBrokerExchange(order.exchange());

  // Values that do not fit the record are refused rather than cut or converted with
  // undefined results.
  if (order.sec_id().size() >= sizeof(record.instrument_id))
    return Refusal(message::OrderRejectReason_IllegalSymbol,
                   "OVRA:sec_id longer than " + std::to_string(sizeof(record.instrument_id) - 1) +
                       " characters");
  if (exchange.size() >= sizeof(record.exchange_id))
    return Refusal(message::OrderRejectReason_IllegalSymbol,
                   "OVRA:exchange longer than " + std::to_string(sizeof(record.exchange_id) - 1) +
                       " characters");
  const double volume = order.volume();
  if (!std::isfinite(volume) ||
      std::trunc(volume) > static_cast<double>(std::numeric_limits<int32_t>::max()) ||
      std::trunc(volume) < static_cast<double>(std::numeric_limits<int32_t>::min()))
    return Refusal(message::OrderRejectReason_IllegalVolume,
                   "OVRA:volume is not a finite 32-bit number");
  // A market order (BOC) goes out with the price 0. The "%.2f" text of the price, with
  // room for the field's terminating zero.
  const double price = order_type == message::OrderType_BOC ? 0.0 : order.price();
  char limit_price[sizeof(record.limit_price)] = {};
  if (!PriceText(price, limit_price, sizeof(limit_price) - 1))
    return Refusal(message::OrderRejectReason_IllegalPrice,
                   "OVRA:price is not finite or does not fit the limit price field");

  std::memset(&record, 0, sizeof(record));
  CopyText(record.instrument_id, order.sec_id());
  CopyText(record.exchange_id, exchange);
  if (order_type == message::OrderType_LMT)
    record.price_type = kPriceTypeLimit;
  else if (order_type == message::OrderType_BOC)
    record.price_type = kPriceTypeBestOfCounterparty;
  // side names the side of the position: opening a bid position buys, closing it sells.
  const bool open = order.position_effect() == message::PositionEffect_Open;
  const bool ask = order.side() == message::OrderSide_Ask;
  record.direction = (open == ask) ? kDirectionSell : kDirectionBuy;
  record.offset_flag[0] = open ? kOffsetOpen : kOffsetClose;
  record.hedge_flag[0] = kHedgeSpeculation;
  CopyText(record.limit_price, limit_price);
  record.volume = static_cast<int32_t>(std::trunc(volume));
  if (order_type == message::OrderType_LMT || order_type == message::OrderType_BOC)
    record.time_condition = kTimeConditionGoodForDay;
  record.volume_condition = kVolumeConditionAny;
  record.min_volume = 1;
  record.contingent_condition = kContingentImmediately;
  record.force_close_reason = kForceCloseNone;
  record.is_auto_suspend = 0;
  record.user_force_close = 0;
  result.ok = true;
  return result;
}
