// Placement, cancellation, the broker's order and trade returns and the refusals of
// inserts and cancels.
#include "order_flow.h"

#include <easylogging++.h>

#include <charconv>
#include <cstring>
#include <limits>
#include <sstream>
#include <vector>

#include "conversions.h"
#include "enums.pb.h"
#include "field_text.h"
#include "gateway_metrics.h"
#include "insert_record.h"
#include "order_codes.h"
#include "order_key.h"
#include "order_refusals.h"
#include "ovra.h"
#include "ovraltsstk.h"
#include "report_sending.h"
#include "trade_identity.h"
#include "trader_codes.h"
#include "write_hold.h"

namespace {

// Pieces of an order_id split at each ':'; nothing after a final ':' is a piece.
std::vector<std::string> SplitOrderId(const std::string& order_id) {
  std::vector<std::string> pieces;
  std::istringstream stream(order_id);
  std::string piece;
  while (std::getline(stream, piece, ':')) pieces.push_back(piece);
  return pieces;
}

}  // namespace

OrderFlow::~OrderFlow() { Stop(); }

void OrderFlow::Stop() {
  retry_.Stop();
  hold_timer_.Stop();
}

void OrderFlow::ReleaseHeldPlaces(bool answered) {
  std::vector<HeldPlace> held;
  {
    MutexLock lock(reconcile_mutex_);
    if (!holding_places_.load()) return;
    holding_places_.store(false);
    held.swap(held_places_);
  }
  if (!answered)
    LOG(ERROR) << "the platform's unfinished orders did not arrive within "
               << kHoldPlacesFor.count() << " ms; " << held.size()
               << " place requests held meanwhile go out now";
  for (HeldPlace& place : held)
    PlaceChecked(place.order, std::move(place.refusal), Clock::time_point{});
}

void OrderFlow::Place(message::Order& order) {
  // Nothing oversized is held, remembered or echoed back: the refusal goes back without it.
  // Order has no message fields, so unknown fields can only sit at its top level; the
  // usual request has none, and the reflection walk is skipped then.
  if (!order.unknown_fields().empty()) order.DiscardUnknownFields();
  std::optional<TextRefusal> refusal = CheckPlaceTexts(order);
  if (refusal) DropOversizedTexts(order);
  PlaceChecked(order, std::move(refusal), LatencySample::Start());
}

void OrderFlow::PlaceChecked(message::Order& order, std::optional<TextRefusal> refusal,
                             Clock::time_point read_at) {
  if (holding_places_.load()) {
    // Until the platform's unfinished orders have arrived, a resend of one of them cannot
    // be told from a new order: held, and placed once they are known.
    MutexLock lock(reconcile_mutex_);
    if (holding_places_.load()) {
      held_places_.push_back(HeldPlace{order, std::move(refusal)});
      return;
    }
  }
  // A resent request must not become a second broker order: any report under this
  // cl_ord_id would corrupt the original order's state at the platform.
  if (!registry_.RememberClOrdId(order.cl_ord_id())) {
    LOG(ERROR) << "on_place_order_req_cb: cl_ord_id " << order.cl_ord_id()
               << " is known already (placed before or unfinished); request ignored";
    return;
  }
  if (refusal) {
    Refuse(order, refusal->reason, refusal->text);
    return;
  }
  InsertRecordResult built = BuildInsertRecord(order);
  if (!built.ok) {
    Refuse(order, built.reject_reason, built.reject_text);
    return;
  }
  session_.CopyAccountIds(built.record);
  // The insert is written when this hold (or the read's, around it) ends, after the
  // order's PendingNew is queued on the platform link: every report the broker's answers
  // make for this order queues behind it. So the report lock is not needed here, and the
  // trader API's thread reports other orders meanwhile.
  ovra::WriteHold hold;
  MutexLock requesting(request_mutex_);
  // Under the request lock the login state cannot change: the key built below carries the
  // front and session ids of the connection the request goes out on.
  if (!session_.logged_in()) {
    Refuse(order, message::OrderRejectReason_TradingChannelNotConnected,
           RequestFailureText(TRADER_REQ_NOT_CONNECTED));
    return;
  }
  const std::optional<int32_t> order_ref_number = session_.NextOrderRef();
  if (!order_ref_number) {
    // The next reference would pass INT32_MAX: refused rather than wrapped.
    if (session_.FirstOrderRefShortage())
      LOG(ERROR) << "on_place_order_req_cb: the order references of this login are used up "
                    "(the last is "
                 << std::numeric_limits<int32_t>::max()
                 << "); place requests are refused until the next login";
    Refuse(order, message::OrderRejectReason_UnknownReason, kOrderRefsUsedUpText);
    return;
  }
  if (*order_ref_number > highest_order_ref_.load()) highest_order_ref_.store(*order_ref_number);
  char order_ref[16];
  *std::to_chars(order_ref, order_ref + sizeof(order_ref) - 1, *order_ref_number).ptr = '\0';
  CopyText(built.record.order_ref, order_ref);
  // Registered before the request: the API may deliver the order's first return on its
  // own thread before the request call comes back.
  const OrderKeyText key(session_.front_id(), session_.session_id(), order_ref);
  const auto previous = registry_.ReserveOrderKey(key.view(), order.cl_ord_id());

  const int32_t request_id = session_.NextRequestId();
  CSecurityFtdcTraderApi* api = session_.api();
  const int result =
      api != nullptr ? api->ReqOrderInsert(&built.record, request_id) : TRADER_REQ_NOT_CONNECTED;
  if (result != TRADER_REQ_SENT) {
    registry_.UndoReservation(key.view(), previous);
    Refuse(order, RequestFailureReason(result), RequestFailureText(result));
    return;
  }
  LatencySample::Finish(read_at, Metrics().place_latency);
  {
    // Before the insert is written (at the hold's end): its first answer finds it here.
    MutexLock lock(reconcile_mutex_);
    awaiting_.Insert(
        AwaitingOrders::Key{session_.front_id(), session_.session_id(), *order_ref_number},
        SettleClock::now());
    awaiting_empty_.store(false);
  }
  order.mutable_order_id()->assign(key.view());
  order.set_status(message::OrderStatus_PendingNew);
  Metrics().orders_placed.Add();
  SendOrderStatus(order);
}

void OrderFlow::Refuse(message::Order& order, int32_t reason, const std::string& detail) {
  if (!order.cl_ord_id().empty()) {
    MutexLock lock(reconcile_mutex_);
    refused_[order.cl_ord_id()] = {reason, detail};
  }
  Metrics().orders_refused_locally.Add();
  SendLocalReject(order, reason, detail);
}

void OrderFlow::Cancel(const message::Order& order) {
  if (const std::optional<TextRefusal> refusal = CheckCancelTexts(order)) {
    // Not echoed: an oversized cl_ord_id goes back empty.
    SendLocalCancelReject(order.cl_ord_id().size() <= kMaxPlatformText ? order.cl_ord_id() : "",
                          refusal->text);
    return;
  }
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
  if (pieces[2].size() >= sizeof(record.order_ref)) {
    // Cut to the field, it would name another order.
    SendLocalCancelReject(order.cl_ord_id(), "OVRA:order reference of order_id longer than " +
                                                 std::to_string(sizeof(record.order_ref) - 1) +
                                                 " characters");
    return;
  }
  std::memset(&record, 0, sizeof(record));
  session_.CopyAccountIds(record);
  CopyText(record.order_ref, pieces[2]);
  record.front_id = ToInt32Clamped(pieces[0]);
  record.session_id = ToInt32Clamped(pieces[1]);
  record.action_flag = kActionCancel;
  CopyText(record.instrument_id, order.sec_id());

  MutexLock requesting(request_mutex_);
  if (!session_.logged_in()) {
    SendCancelReject(TRADER_REQ_NOT_CONNECTED, order);
    return;
  }
  // A refusal of a cancel for a key the registry does not know must still name the
  // request's cl_ord_id: remember it until the broker's last answer.
  const std::string key =
      MakeOrderKey(record.front_id, record.session_id, ReadText(record.order_ref));
  const bool unknown = registry_.FindClOrdId(key).empty();
  if (unknown) {
    MutexLock lock(reconcile_mutex_);
    unanswered_cancels_[key] = order.cl_ord_id();
  }
  const int32_t request_id = session_.NextRequestId();
  CSecurityFtdcTraderApi* api = session_.api();
  const int result =
      api != nullptr ? api->ReqOrderAction(&record, request_id) : TRADER_REQ_NOT_CONNECTED;
  if (result != TRADER_REQ_SENT) {
    if (unknown) {
      MutexLock lock(reconcile_mutex_);
      unanswered_cancels_.erase(key);
    }
    SendCancelReject(result, order);
  }
}

void OrderFlow::OnOrderReturn(const CSecurityFtdcOrderField& record) {
  const Clock::time_point read_at = LatencySample::Start();
  MutexLock reporting(report_mutex_);
  // The order's own front id: orders entered through another front keep their key.
  const OrderKeyText key(record.front_id, record.session_id, FieldText(record.order_ref));
  const bool reconciling = reconciling_.load();
  if (reconciling) {
    MutexLock lock(reconcile_mutex_);
    EraseAwaitingLocked(
        AwaitingOrders::KeyOf(record.front_id, record.session_id, FieldText(record.order_ref)));
    if (phase_ != Phase::kIdle) live_since_query_.insert(key.str());
  }
  // One message per thread, cleared for each return: Clear() keeps the strings' storage,
  // and the texts are assigned into it, so a return costs no allocation for its texts.
  // Only the fields set below go out.
  thread_local message::Order order;
  order.Clear();
  order.mutable_order_id()->assign(key.view());
  const std::string_view exchange_order_id = FieldText(record.order_sys_id);
  const OrderRegistry::ReturnMatch match = registry_.CopyClOrdIdAndRegisterExchangeOrderId(
      key.view(), FieldText(record.exchange_id), exchange_order_id, *order.mutable_cl_ord_id());
  // Not an order of ours: dropped (its exchange order id is not registered).
  if (match == OrderRegistry::ReturnMatch::kNotOurs) return;
  // The broker has the order. Once its exchange order id is registered it awaits nothing:
  // the return or order answer that registered it took it out of the awaited orders (on
  // this thread, before this return), so the order's later returns skip the lock.
  if (!reconciling && match != OrderRegistry::ReturnMatch::kKnownExchangeOrderId &&
      !awaiting_empty_.load(std::memory_order_relaxed)) {
    MutexLock lock(reconcile_mutex_);
    EraseAwaitingLocked(
        AwaitingOrders::KeyOf(record.front_id, record.session_id, FieldText(record.order_ref)));
  }
  if (!exchange_order_id.empty()) order.mutable_ex_ord_id()->assign(exchange_order_id);
  const int32_t status = ToOrderStatus(record.order_status);
  if (status == -1) return;
  order.set_status(status);
  if (status == message::OrderStatus_Canceled)
    order.set_ord_rej_reason_detail(GbkToUtf8(ReadText(record.status_msg)));
  order.set_filled_volume(record.volume_traded);
  SendOrderStatus(order);
  LatencySample::Finish(read_at, Metrics().report_latency);
}

void OrderFlow::SendFillLocked(message::ExecRpt& report, const std::string& exec_id,
                               bool replayed) {
  report.set_exec_id(exec_id);
  if (ovra_send_execrpt_rsp(report) != 0) {
    // Dropped by the platform library (its queue is full; it logs how many): not sent.
    reported_.Erase(exec_id);
    return;
  }
  (replayed ? Metrics().fills_replayed : Metrics().fills_live).Add();
  const uint64_t number = ovra_last_send_number();
  reported_.Set(exec_id, number);
  last_fill_number_ = number;
  if (first_fill_after_query_ == 0) first_fill_after_query_ = number;
}

void OrderFlow::OnTradeReturn(const CSecurityFtdcTradeField& trade) {
  const Clock::time_point read_at = LatencySample::Start();
  MutexLock reporting(report_mutex_);
  const std::string exec_id = MakeExecId(trade);
  const std::optional<uint64_t> sent = reported_.Find(exec_id);
  if (sent && *sent >= connection_start_) {
    // The same fill again (a flow resumed from an older position): the platform has it.
    LOG(INFO) << "OnRtnTrade: fill " << exec_id << " was sent on this connection already";
    return;
  }
  const double price = ToDouble(FieldText(trade.price));
  thread_local message::ExecRpt report;  // reused per thread, as for order returns
  report.Clear();
  registry_.CopyOrderKeyAndClOrdId(FieldText(trade.exchange_id), FieldText(trade.order_sys_id),
                                   *report.mutable_order_id(), *report.mutable_cl_ord_id());
  report.set_exec_type(message::ExecType_Trade);
  report.set_price(price);
  report.set_volume(trade.volume);
  report.set_amount(trade.volume * price);
  SendFillLocked(report, exec_id, false);
  LatencySample::Finish(read_at, Metrics().report_latency);
}

std::string OrderFlow::KeyOfInsertLocked(const std::string& order_ref) const {
  const int32_t front_id = session_.front_id();
  const int32_t session_id = session_.session_id();
  std::string key = MakeOrderKey(front_id, session_id, order_ref);
  const std::optional<AwaitingOrders::Key> awaited =
      AwaitingOrders::KeyOf(front_id, session_id, order_ref);
  if ((awaited && awaiting_.Contains(*awaited)) || !registry_.FindClOrdId(key).empty()) return key;
  // An answer that the broker's flow delivers after a re-login belongs to an order sent
  // under the earlier login's ids. Order references are unique for the user within the
  // trading day, so the reference finds it among the orders awaiting an answer.
  if (awaited)
    if (const auto earlier = awaiting_.FindByReference(awaited->order_ref))
      return AwaitingOrders::Text(*earlier);
  return key;
}

void OrderFlow::EraseAwaitingLocked(std::optional<AwaitingOrders::Key> key) {
  if (key && awaiting_.Erase(*key) && awaiting_.empty()) awaiting_empty_.store(true);
}

void OrderFlow::OnInsertAccepted(const CSecurityFtdcInputOrderField* record) {
  if (record == nullptr || awaiting_empty_.load()) return;
  const std::string order_ref = ReadText(record->order_ref);
  const std::optional<AwaitingOrders::Key> current =
      AwaitingOrders::KeyOf(session_.front_id(), session_.session_id(), order_ref);
  if (!current) return;  // not a reference this process wrote: never awaited
  MutexLock lock(reconcile_mutex_);
  // The current login's order, the usual case, without building its key text.
  if (awaiting_.Erase(*current)) {
    if (awaiting_.empty()) awaiting_empty_.store(true);
    return;
  }
  EraseAwaitingLocked(AwaitingOrders::KeyOfText(KeyOfInsertLocked(order_ref)));
}

void OrderFlow::OnInsertRefused(const CSecurityFtdcInputOrderField* record,
                                const CSecurityFtdcRspInfoField* info) {
  if (record == nullptr || info == nullptr) return;
  MutexLock reporting(report_mutex_);
  std::string key;
  {
    MutexLock lock(reconcile_mutex_);
    key = KeyOfInsertLocked(ReadText(record->order_ref));
    EraseAwaitingLocked(AwaitingOrders::KeyOfText(key));
    if (!refused_keys_.insert(key).second) {
      LOG(INFO) << "insert refusal of order " << key << " told again by the broker: reported "
                << "once already";
      return;
    }
  }
  message::Order order;
  order.set_cl_ord_id(registry_.FindClOrdId(key));
  order.set_order_id(key);
  order.set_status(message::OrderStatus_Rejected);
  order.set_ord_rej_reason(ToRejectReason(info->error_id));
  order.set_ord_rej_reason_detail(GbkToUtf8(ErrorText(info)));
  Metrics().orders_rejected.Add();
  SendOrderStatus(order);
}

void OrderFlow::OnActionRefused(const CSecurityFtdcOrderActionField* action,
                                const CSecurityFtdcRspInfoField* info, bool final_answer) {
  if (action == nullptr || info == nullptr) return;
  const std::string key =
      MakeOrderKey(action->front_id, action->session_id, ReadText(action->order_ref));
  std::string cl_ord_id = registry_.FindClOrdId(key);
  {
    MutexLock lock(reconcile_mutex_);
    auto it = unanswered_cancels_.find(key);
    if (it != unanswered_cancels_.end()) {
      if (cl_ord_id.empty()) cl_ord_id = it->second;
      if (final_answer) unanswered_cancels_.erase(it);
    }
  }
  message::ExecRpt report;
  report.set_order_id(key);
  report.set_cl_ord_id(cl_ord_id);
  report.set_exec_type(message::ExecType_CancelRejected);
  report.set_ord_rej_reason(ToRejectReason(info->error_id));
  report.set_ord_rej_reason_detail(GbkToUtf8(ErrorText(info)));
  ovra_send_execrpt_rsp(report);
}
