#include <easylogging++.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <sstream>
#include <vector>

#include "callback_guard.h"
#include "conversions.h"
#include "enums.pb.h"
#include "globals.h"
#include "handlers.h"
#include "ovra.h"
#include "ovraltsstk.h"

namespace {

// A request the gateway refuses itself, before anything goes to the broker: the order
// goes back rejected with the reason and a text saying what was wrong.
void SendLocalReject(message::Order& order, int32_t reason, const std::string& detail) {
  order.set_status(message::OrderStatus_Rejected);
  order.set_ord_rej_reason(reason);
  order.set_ord_rej_reason_detail(detail);
  ovra_send_order_status_rsp(order);
}

// The fields an input-order record can carry; a value that does not fit is refused
// rather than cut or converted with undefined results. Gives false after sending the
// rejection.
bool CheckOrderFits(message::Order& order, const std::string& broker_exchange,
                    const char* limit_price, std::size_t limit_price_size) {
  CSecurityFtdcInputOrderField record;
  if (order.sec_id().size() >= sizeof(record.instrument_id)) {
    SendLocalReject(order, message::OrderRejectReason_IllegalSymbol,
                    "OVRA:sec_id longer than " +
                        std::to_string(sizeof(record.instrument_id) - 1) + " characters");
    return false;
  }
  if (broker_exchange.size() >= sizeof(record.exchange_id)) {
    SendLocalReject(order, message::OrderRejectReason_IllegalSymbol,
                    "OVRA:exchange longer than " +
                        std::to_string(sizeof(record.exchange_id) - 1) + " characters");
    return false;
  }
  const double volume = order.volume();
  if (!std::isfinite(volume) ||
      std::trunc(volume) > static_cast<double>(std::numeric_limits<int32_t>::max()) ||
      std::trunc(volume) < static_cast<double>(std::numeric_limits<int32_t>::min())) {
    SendLocalReject(order, message::OrderRejectReason_IllegalVolume,
                    "OVRA:volume is not a finite 32-bit number");
    return false;
  }
  if (limit_price == nullptr || limit_price_size >= sizeof(record.limit_price)) {
    SendLocalReject(order, message::OrderRejectReason_IllegalPrice,
                    "OVRA:price is not finite or does not fit the limit price field");
    return false;
  }
  return true;
}

// Pieces of an order_id split at each ':'; nothing after a final ':' is a piece.
std::vector<std::string> SplitOrderId(const std::string& order_id) {
  std::vector<std::string> pieces;
  std::istringstream stream(order_id);
  std::string piece;
  while (std::getline(stream, piece, ':')) pieces.push_back(piece);
  return pieces;
}

}  // namespace

std::string RequestFailureText(int result) {
  // The texts in the broker's GBK encoding, converted like every broker text.
  switch (result) {
    case TRADER_REQ_NOT_CONNECTED:  // OVRA:与柜台的连接已经断开
      return GbkToUtf8(
          "OVRA:\xd3\xeb\xb9\xf1\xcc\xa8\xb5\xc4\xc1\xac\xbd\xd3\xd2\xd1\xbe\xad\xb6\xcf"
          "\xbf\xaa");
    case TRADER_REQ_TOO_MANY_PENDING:  // OVRA:未处理请求超过许可数
      return GbkToUtf8(
          "OVRA:\xce\xb4\xb4\xa6\xc0\xed\xc7\xeb\xc7\xf3\xb3\xac\xb9\xfd\xd0\xed\xbf\xc9"
          "\xca\xfd");
    case TRADER_REQ_RATE_LIMITED:  // OVRA:每秒发送请求数超过许可数
      return GbkToUtf8(
          "OVRA:\xc3\xbf\xc3\xeb\xb7\xa2\xcb\xcd\xc7\xeb\xc7\xf3\xca\xfd\xb3\xac\xb9\xfd"
          "\xd0\xed\xbf\xc9\xca\xfd");
    default:
      return std::string();
  }
}

void SendOrderReject(int result, message::Order& order) {
  order.set_status(message::OrderStatus_Rejected);
  order.set_ord_rej_reason(message::OrderRejectReason_UnknownReason);
  order.set_ord_rej_reason_detail(RequestFailureText(result));
  ovra_send_order_status_rsp(order);
}

void SendCancelReject(int result, const message::Order& order) {
  message::ExecRpt report;
  report.set_cl_ord_id(order.cl_ord_id());
  report.set_order_id("");
  report.set_exec_type(message::ExecType_CancelRejected);
  report.set_ord_rej_reason(-1);
  report.set_ord_rej_reason_detail(RequestFailureText(result));
  ovra_send_execrpt_rsp(report);
}

void on_place_order_req_cb(message::Order& order) {
  RunGuarded("on_place_order_req_cb", [&] {
    OvraLtsstk* session = g_ltsstk;
    if (session == nullptr) return;

    const int32_t order_type = order.order_type();
    const std::string exchange = ToBrokerExchange(order.exchange());
    // A market order (BOC) goes out with the price 0.
    const double price = order_type == message::OrderType_BOC ? 0.0 : order.price();
    // The "%.2f" text of the price (to_chars rounds exactly as printf does, at a fraction
    // of its cost); a price whose text does not fit is refused below.
    char limit_price[64] = {};
    int price_size = -1;
    if (std::isfinite(price)) {
      const auto converted = std::to_chars(limit_price, limit_price + sizeof(limit_price) - 1,
                                           price, std::chars_format::fixed, 2);
      price_size = converted.ec == std::errc() ? static_cast<int>(converted.ptr - limit_price)
                                               : static_cast<int>(sizeof(limit_price));
    }
    if (!CheckOrderFits(order, exchange, price_size < 0 ? nullptr : limit_price,
                        price_size < 0 ? sizeof(limit_price) : static_cast<std::size_t>(price_size)))
      return;

    CSecurityFtdcInputOrderField record;
    std::memset(&record, 0, sizeof(record));
    CopyText(record.broker_id, session->broker_id());
    CopyText(record.investor_id, session->user_id());
    CopyText(record.instrument_id, order.sec_id());
    const std::string order_ref = std::to_string(session->NextOrderRef());
    CopyText(record.order_ref, order_ref);
    CopyText(record.exchange_id, exchange);
    if (order_type == message::OrderType_LMT)
      record.price_type = '2';
    else if (order_type == message::OrderType_BOC)
      record.price_type = '1';
    const bool open = order.position_effect() == message::PositionEffect_Open;
    const bool ask = order.side() == message::OrderSide_Ask;
    record.direction = (open == ask) ? '1' : '0';
    record.offset_flag[0] = open ? '0' : '1';
    record.hedge_flag[0] = '1';
    CopyText(record.limit_price, limit_price);
    record.volume = static_cast<int32_t>(std::trunc(order.volume()));
    if (order_type == message::OrderType_LMT || order_type == message::OrderType_BOC)
      record.time_condition = '3';
    record.volume_condition = '1';
    record.min_volume = 1;
    record.contingent_condition = '1';
    record.force_close_reason = '0';
    record.is_auto_suspend = 0;
    record.user_force_close = 0;

    // Registered before the request: the API may deliver the order's first return on its
    // own thread before the request call comes back.
    const std::string key =
        OvraLtsstk::MakeOrderKey(session->front_id(), session->session_id(), order_ref);
    std::lock_guard<std::mutex> reporting(session->report_order_mutex());
    const auto previous = session->registry().ReserveOrderKey(key, order.cl_ord_id());

    const int32_t request_id = session->NextRequestId();
    CSecurityFtdcTraderApi* api = session->api();
    const int result =
        api != nullptr ? api->ReqOrderInsert(&record, request_id) : TRADER_REQ_NOT_CONNECTED;
    if (result != 0) {
      session->registry().UndoReservation(key, previous);
      SendOrderReject(result, order);
      return;
    }
    order.set_order_id(key);
    order.set_status(message::OrderStatus_PendingNew);
    ovra_send_order_status_rsp(order);
  });
}

void on_cancel_order_req_cb(message::Order& order) {
  RunGuarded("on_cancel_order_req_cb", [&] {
    OvraLtsstk* session = g_ltsstk;
    if (session == nullptr) return;

    const std::vector<std::string> pieces = SplitOrderId(order.order_id());
    if (pieces.size() != 3) {
      message::ExecRpt report;
      report.set_cl_ord_id(order.cl_ord_id());
      report.set_exec_type(message::ExecType_CancelRejected);
      report.set_ord_rej_reason(message::CancelOrderRejectReason_UnknownOrder);
      report.set_ord_rej_reason_detail("unknow order");
      ovra_send_execrpt_rsp(report);
      return;
    }

    CSecurityFtdcOrderActionField record;
    std::memset(&record, 0, sizeof(record));
    CopyText(record.broker_id, session->broker_id());
    CopyText(record.investor_id, session->user_id());
    CopyText(record.order_ref, pieces[2]);
    record.front_id = ToInt32Clamped(pieces[0]);
    record.session_id = ToInt32Clamped(pieces[1]);
    record.action_flag = '0';
    CopyText(record.instrument_id, order.sec_id());

    const int32_t request_id = session->NextRequestId();
    CSecurityFtdcTraderApi* api = session->api();
    const int result =
        api != nullptr ? api->ReqOrderAction(&record, request_id) : TRADER_REQ_NOT_CONNECTED;
    if (result != 0) SendCancelReject(result, order);
  });
}
