/*
 * Turns a request that failed before the broker could judge it into an answer for the platform. A
 * refusal code is mapped to a reject reason and a UTF-8 text; the text then travels in the order
 * itself or, for a cancel, in a new execution report. Nothing is kept between calls.
 */
#include "order_refusals.h"

#include "conversions.h"
#include "enums.pb.h"
#include "ovra.h"
#include "trader_api.h"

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
    // A code without a text gives an empty string, so a cancel refused with it goes out with
    // reason -1 and an empty detail.
    default:
      return std::string();
  }
}

void SendLocalReject(message::Order& order, int32_t reason, const std::string& detail) {
  // These fields are written into the caller's own order, which stays marked rejected after the
  // send.
  order.set_status(message::OrderStatus_Rejected);
  order.set_ord_rej_reason(reason);
  order.set_ord_rej_reason_detail(detail);
  ovra_send_order_status_rsp(order);
}

int32_t RequestFailureReason(int result) {
  // Not connected is the same refusal whether the session noticed the drop first or the
  // trader API did.
  return result == TRADER_REQ_NOT_CONNECTED ? message::OrderRejectReason_TradingChannelNotConnected
                                            : message::OrderRejectReason_UnknownReason;
}

// Only the cl_ord_id is read from the order; its status is left unchanged.
void SendCancelReject(int result, const message::Order& order) {
  SendLocalCancelReject(order.cl_ord_id(), RequestFailureText(result));
}

void SendLocalCancelReject(const std::string& cl_ord_id, const std::string& detail) {
  message::ExecRpt report;
  report.set_cl_ord_id(cl_ord_id);
  report.set_order_id("");
  report.set_exec_type(message::ExecType_CancelRejected);
  report.set_ord_rej_reason(-1);
  report.set_ord_rej_reason_detail(detail);
  ovra_send_execrpt_rsp(report);
}
