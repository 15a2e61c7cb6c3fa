// The broker's order and trade returns and the refusals of order inserts and cancels,
// turned into the platform's Order and ExecRpt messages. Trader API's thread.
#include <easylogging++.h>

#include <cstdint>
#include <limits>

#include "callback_guard.h"
#include "conversions.h"
#include "enums.pb.h"
#include "order_codes.h"
#include "ovra.h"
#include "ovraltsstk.h"

// Maps the broker's one-character status to the platform's, so '1' gives PartiallyFilled; '2' and
// '4' both end as Expired. Any other character gives -1, which HandleOrderReturn takes as a sign
// to send nothing.
int32_t ToOrderStatus(char order_status) {
  switch (order_status) {
    case '0': return message::OrderStatus_Filled;
    case '1': return message::OrderStatus_PartiallyFilled;
    case '2': return message::OrderStatus_Expired;
    case '3': return message::OrderStatus_New;
    case '4': return message::OrderStatus_Expired;
    case '5': return message::OrderStatus_Canceled;
    default: return -1;
  }
}

// One table serves refused inserts and refused cancels, so the result may come from either of two
// enums and is returned as a plain int32_t. For example, 31 gives NoEnoughCash and 26 gives
// OrderFinalized. An id without a case gives UnknownReason, for cancels too.
int32_t ToRejectReason(int32_t error_id) {
  switch (error_id) {
    case 16:
    case 17: return message::OrderRejectReason_IllegalSymbol;
    case 18:
    case 19:
    case 20:
    case 21: return message::CancelOrderRejectReason_BrokerOption;
    case 23:
    case 25: return message::CancelOrderRejectReason_UnknownOrder;
    case 24: return message::CancelOrderRejectReason_AlreadyInPendingCancel;
    case 26: return message::CancelOrderRejectReason_OrderFinalized;
    case 30:
    case 50:
    case 51: return message::OrderRejectReason_NoEnoughPosition;
    case 31: return message::OrderRejectReason_NoEnoughCash;
    default: return message::OrderRejectReason_UnknownReason;
  }
}

void OvraLtsstk::OnRtnOrder(CSecurityFtdcOrderField* order) {
  RunGuarded("OnRtnOrder", [&] {
    if (order != nullptr) HandleOrderReturn(*order);
  });
}

// Builds the order key from the record, looks up the platform's own id by it, and sends one status
// message. The report lock is held from the lookup to the send, so order and trade returns go out
// one at a time.
void OvraLtsstk::HandleOrderReturn(const CSecurityFtdcOrderField& record) {
  std::lock_guard<std::mutex> reporting(report_order_mutex_);
  // The order's own front id: orders entered through another front keep their key.
  const std::string key =
      MakeOrderKey(record.front_id, record.session_id, ReadText(record.order_ref));
  // One message per thread, cleared for each return: Clear() keeps the strings' storage,
  // so a return costs no allocation for its texts. Only the fields set below go out.
  thread_local message::Order order;
  // The returns further down can leave the message half filled; clearing it here keeps those
  // fields out of the next order's report.
  order.Clear();
  order.set_order_id(key);
  const std::string cl_ord_id = FindClOrdId(key);
  if (cl_ord_id.empty()) return;  // not an order of ours: dropped
  order.set_cl_ord_id(cl_ord_id);
  const std::string exchange_order_id = ReadText(record.order_sys_id);
  if (!exchange_order_id.empty()) {
    order.set_ex_ord_id(exchange_order_id);
    // This link lets HandleTradeReturn get from a fill, which carries the exchange's id, back to
    // the order key. It is made before the status is checked, so an order with an unmapped status
    // is still linked. An empty id is skipped, since orders without one would otherwise share a
    // single entry.
    RegisterExchangeOrderId(exchange_order_id, key);
  }
  const int32_t status = ToOrderStatus(record.order_status);
  if (status == -1) return;
  order.set_status(status);
  // The broker's text is GBK and protobuf strings must hold UTF-8, hence the conversion.
  if (status == message::OrderStatus_Canceled)
    order.set_ord_rej_reason_detail(GbkToUtf8(ReadText(record.status_msg)));
  order.set_filled_volume(record.volume_traded);
  ovra_send_order_status_rsp(order);
}

void OvraLtsstk::OnRtnTrade(CSecurityFtdcTradeField* trade) {
  RunGuarded("OnRtnTrade", [&] {
    if (trade != nullptr) HandleTradeReturn(*trade);
  });
}

// Reports one fill as an ExecRpt. The fill is traced to its order by the exchange's order id, and
// an order still listed as unfinished has its filled volume raised first.
void OvraLtsstk::HandleTradeReturn(const CSecurityFtdcTradeField& trade) {
  // Held while unfinished_mutex_ is taken below; code that needs both locks must take them in this
  // order or risk a deadlock.
  std::lock_guard<std::mutex> reporting(report_order_mutex_);
  const std::string key = FindOrderKey(ReadText(trade.order_sys_id));
  const std::string cl_ord_id = FindClOrdId(key);
  if (!key.empty()) {
    // A fill reported live is one the platform now knows: the trade replay after the
    // order query must count it instead of reporting it again.
    std::lock_guard<std::mutex> lock(unfinished_mutex_);
    auto it = unfinished_.find(key);
    if (it != unfinished_.end()) {
      // Added in 64 bits and then limited to the int32_t range: 2147483600 plus 100 is 2147483700,
      // which is stored as 2147483647 instead of overflowing.
      int64_t filled = static_cast<int64_t>(it->second.filled_volume) + trade.volume;
      if (filled > std::numeric_limits<int32_t>::max())
        filled = std::numeric_limits<int32_t>::max();
      if (filled < std::numeric_limits<int32_t>::min())
        filled = std::numeric_limits<int32_t>::min();
      it->second.filled_volume = static_cast<int32_t>(filled);
    }
  }
  const double price = ToDouble(ReadText(trade.price));
  thread_local message::ExecRpt report;  // reused per thread, as for order returns
  report.Clear();
  report.set_order_id(key);
  report.set_cl_ord_id(cl_ord_id);
  report.set_exec_type(message::ExecType_Trade);
  report.set_price(price);
  report.set_volume(trade.volume);
  // The amount covers this fill alone: 200 at 10.5 gives 2100.
  report.set_amount(trade.volume * price);
  ovra_send_execrpt_rsp(report);
}

void OvraLtsstk::OnRspOrderInsert(CSecurityFtdcInputOrderField* order,
                                  CSecurityFtdcRspInfoField* info, int /*request_id*/,
                                  bool /*is_last*/) {
  RunGuarded("OnRspOrderInsert", [&] {
    // The answer to an insert request matters here just when it carries an error; with a null info
    // or error id 0 nothing is sent.
    if (info != nullptr && info->error_id != 0) RefuseInsert(order, info);
  });
}

void OvraLtsstk::OnErrRtnOrderInsert(CSecurityFtdcInputOrderField* order,
                                     CSecurityFtdcRspInfoField* info) {
  // The error id is not tested on this path: being called at all means refusal, so even id 0 is
  // reported as Rejected.
  RunGuarded("OnErrRtnOrderInsert", [&] { RefuseInsert(order, info); });
}

// Turns a refused insert into an Order with status Rejected. Either pointer may be null, as the
// callbacks pass them on unchecked, and then nothing is sent.
void OvraLtsstk::RefuseInsert(const CSecurityFtdcInputOrderField* record,
                              const CSecurityFtdcRspInfoField* info) {
  if (record == nullptr || info == nullptr) return;
  std::lock_guard<std::mutex> reporting(report_order_mutex_);
  // The key takes its front and session ids from the current login and just the reference from the
  // record. It must come out equal to the key the order was registered under, or the platform's id
  // is not found.
  const std::string key = MakeOrderKey(front_id(), session_id(), ReadText(record->order_ref));
  message::Order order;
  order.set_cl_ord_id(FindClOrdId(key));
  order.set_order_id(key);
  order.set_status(message::OrderStatus_Rejected);
  order.set_ord_rej_reason(ToRejectReason(info->error_id));
  order.set_ord_rej_reason_detail(GbkToUtf8(ErrorText(info)));
  ovra_send_order_status_rsp(order);
}

void OvraLtsstk::OnRspOrderAction(CSecurityFtdcOrderActionField* action,
                                  CSecurityFtdcRspInfoField* info, int /*request_id*/,
                                  bool /*is_last*/) {
  RunGuarded("OnRspOrderAction", [&] {
    if (info != nullptr && info->error_id != 0) RefuseAction(action, info);
  });
}

void OvraLtsstk::OnErrRtnOrderAction(CSecurityFtdcOrderActionField* action,
                                     CSecurityFtdcRspInfoField* info) {
  RunGuarded("OnErrRtnOrderAction", [&] { RefuseAction(action, info); });
}

// A refused cancel goes out as an ExecRpt of type CancelRejected, not as an order status, because
// the order itself has not changed state.
void OvraLtsstk::RefuseAction(const CSecurityFtdcOrderActionField* action,
                              const CSecurityFtdcRspInfoField* info) {
  if (action == nullptr || info == nullptr) return;
  // The front and session ids come from the action record, not from the current login as in
  // RefuseInsert.
  const std::string key =
      MakeOrderKey(action->front_id, action->session_id, ReadText(action->order_ref));
  message::ExecRpt report;
  report.set_order_id(key);
  report.set_cl_ord_id(FindClOrdId(key));
  report.set_exec_type(message::ExecType_CancelRejected);
  report.set_ord_rej_reason(ToRejectReason(info->error_id));
  report.set_ord_rej_reason_detail(GbkToUtf8(ErrorText(info)));
  ovra_send_execrpt_rsp(report);
}
