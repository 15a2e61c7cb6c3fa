// The reconciliation after a broker login or a platform reconnect: the platform's
// unfinished orders against the broker's order query answer (changed states reported,
// orders the broker does not know settled), then the trade query whose trades replay
// the fills the platform has not seen.
#include <easylogging++.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>

#include "conversions.h"
#include "enums.pb.h"
#include "gateway_metrics.h"
#include "order_codes.h"
#include "order_flow.h"
#include "order_key.h"
#include "order_refusals.h"
#include "ovra.h"
#include "ovraltsstk.h"
#include "report_sending.h"
#include "trade_identity.h"

namespace {

// Queried orders whose filled volume differed from the platform's, over the process's
// life: once above 0, the last answer of every later order query also asks for trades.
std::atomic<int32_t> g_fill_change_count{0};

std::atomic<std::size_t> g_order_answer_limit{OrderFlow::kMaxOrderRecords};
std::atomic<std::size_t> g_trade_answer_limit{OrderFlow::kMaxTradeRecords};

// The text of an order that a complete order query answer did not list.
const char* const kNotKnownText = "OVRA:柜台没有收到该委托";

int32_t ClampedSum(int64_t a, int64_t b) {
  const int64_t sum = a + b;
  if (sum > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (sum < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(sum);
}

}  // namespace

std::size_t OrderFlow::OrderAnswerLimit() { return g_order_answer_limit.load(); }
std::size_t OrderFlow::TradeAnswerLimit() { return g_trade_answer_limit.load(); }

void OrderFlow::SetAnswerLimitsForTest(std::size_t orders, std::size_t trades) {
  g_order_answer_limit.store(orders);
  g_trade_answer_limit.store(trades);
}

void OrderFlow::ResetProcessWideStateForTest() {
  SetAnswerLimitsForTest(kMaxOrderRecords, kMaxTradeRecords);
  g_fill_change_count.store(0);
}

int32_t FillChangeCount() { return g_fill_change_count.load(); }

// ---- The platform's side ------------------------------------------------------------

void OrderFlow::RequestUnfinishedOrders() {
  MutexLock reporting(report_mutex_);
  {
    MutexLock lock(reconcile_mutex_);
    ++unanswered_requests_;
    ++wanted_;
    if (!answered_once_ && !holding_places_.load()) {
      // The first request of this flow (the account login's): place requests wait for
      // its answer, at most kHoldPlacesFor.
      holding_places_.store(true);
      hold_timer_.Schedule(kHoldPlacesFor, [this] { ReleaseHeldPlaces(false); });
    }
  }
  // Fills sent before this request are in the answer's filled volumes; later ones not.
  ovra_send_query_unfinished_orders_req();
  const uint64_t number = ovra_last_send_number();
  request_sequence_ = number != 0 ? number : last_fill_number_ + 1;
  if (number != 0) open_requests_.push_back(number);
}

void OrderFlow::AddUnfinishedOrders(const message::QueryOrderRsp& answer) {
  Table table;
  for (const message::Order& order : answer.data()) {
    std::string key = order.order_id();
    // An order whose PendingNew never reached the platform: known here by cl_ord_id.
    if (key.empty() && !order.cl_ord_id().empty()) {
      key = registry_.FindOrderKeyOfClOrdId(order.cl_ord_id());
      if (key.empty()) {
        std::optional<std::pair<int32_t, std::string>> refusal;
        {
          MutexLock lock(reconcile_mutex_);
          auto it = refused_.find(order.cl_ord_id());
          if (it != refused_.end()) refusal = it->second;
        }
        if (refusal) {
          // Refused before it reached the broker; the platform never heard of it.
          message::Order again = order;
          SendLocalReject(again, refusal->first, refusal->second);
          continue;
        }
      }
    }
    registry_.RegisterOrderKey(key, order.cl_ord_id());
    UnfinishedOrder& entry = table[key];
    entry.cl_ord_id = order.cl_ord_id();
    entry.status = order.status();
    entry.filled_volume = TruncToInt32Clamped(order.filled_volume());
    entry.counted_volume = 0;
  }
  {
    MutexLock reporting(report_mutex_);
    if (!open_requests_.empty()) {
      // Answers come in the order of the requests. An entry left by a request that went
      // out just before a loss was never answered: it makes this one look older than it
      // is, which proves less, never more.
      confirmed_before_ = std::max(confirmed_before_, open_requests_.front());
      open_requests_.pop_front();
    }
    MutexLock lock(reconcile_mutex_);
    if (unanswered_requests_ > 0) {
      // The answer to the latest request replaces earlier ones.
      --unanswered_requests_;
      answer_ = std::move(table);
      answer_sequence_ = request_sequence_;
    } else {
      // An answer nobody asked for: its orders are added and reconciled too.
      if (!answer_) answer_.emplace();
      for (auto& item : table) (*answer_)[item.first] = std::move(item.second);
      answer_sequence_ = request_sequence_;
      ++wanted_;
    }
    answered_once_ = true;
  }
  ReleaseHeldPlaces(true);
  StartReconciliation();
}

void OrderFlow::OnPlatformDisconnected() {
  MutexLock reporting(report_mutex_);
  // Fills handed to the link before this point may have died with it, unless an answer
  // proved they arrived; later ones are queued for the next connection. Doubt left from
  // an earlier loss stays and now spans this connection too.
  if (in_doubt_from_ == connection_start_)
    in_doubt_from_ = std::max(confirmed_before_, connection_start_);
  connection_start_ = ovra_written_count() + 1;
  confirmed_before_ = connection_start_;
  if (last_fill_number_ < in_doubt_from_) in_doubt_from_ = connection_start_;  // no fill there
  // Requests of the lost connection are never answered. One made at this very point may
  // still be queued for the next connection: kept (its entry is not newer than any
  // request that follows it, so it proves no more than the answer it gets).
  while (!open_requests_.empty() && open_requests_.front() < connection_start_)
    open_requests_.pop_front();
  fills_in_doubt_.store(in_doubt_from_ < connection_start_);
}

void OrderFlow::OnPlatformReconnected() {
  {
    MutexLock lock(reconcile_mutex_);
    unanswered_requests_ = 0;  // requests of the lost connection are never answered
  }
  RequestUnfinishedOrders();
}

void OrderFlow::OnBrokerLoggedIn() {
  bool relogin;
  {
    MutexLock lock(reconcile_mutex_);
    relogin = logged_in_before_;
    logged_in_before_ = true;
  }
  // The account login asked for the unfinished orders already; after a re-login the
  // platform's view may have moved on, so it is asked again.
  if (relogin)
    RequestUnfinishedOrders();
  else
    StartReconciliation();
}

std::optional<UnfinishedOrder> OrderFlow::FindUnfinishedOrder(const std::string& order_key) const {
  MutexLock lock(reconcile_mutex_);
  auto it = table_.find(order_key);
  if (it != table_.end()) return it->second;
  if (answer_) {
    it = answer_->find(order_key);
    if (it != answer_->end()) return it->second;
  }
  return std::nullopt;
}

std::size_t OrderFlow::UnfinishedOrderCount() const {
  MutexLock lock(reconcile_mutex_);
  return table_.size() + (answer_ ? answer_->size() : 0);
}

bool OrderFlow::reconciliation_pending() const {
  MutexLock lock(reconcile_mutex_);
  return done_ < wanted_;
}

// ---- Running a reconciliation ---------------------------------------------------------

void OrderFlow::StartReconciliation() {
  {
    MutexLock lock(reconcile_mutex_);
    if (phase_ != Phase::kIdle || done_ >= wanted_ || unanswered_requests_ > 0) return;
    if (!session_.logged_in()) return;  // the next login starts it
    if (answer_) {
      table_ = std::move(*answer_);
      answer_.reset();
      table_sequence_ = answer_sequence_;
    }
    running_ = wanted_;
    // Orders the broker's answer must list: those sent and not confirmed yet, and those
    // the platform still has as PendingNew with an order key.
    candidates_.clear();
    for (const auto& [key, sent] : awaiting_.Entries()) {
      std::string text = AwaitingOrders::Text(key);
      std::string cl_ord_id = registry_.FindClOrdId(text);
      candidates_.emplace(std::move(text), Candidate{std::move(cl_ord_id), sent, false});
    }
    for (const auto& item : table_) {
      if (!item.first.empty() && item.second.status == message::OrderStatus_PendingNew)
        candidates_.emplace(item.first, Candidate{item.second.cl_ord_id, {}, true});
    }
    // Fills in doubt are looked up in the broker's trades even when the platform lists
    // nothing: their orders may be final at the platform.
    if (table_.empty() && candidates_.empty() && !fills_in_doubt_.load()) {
      done_ = running_;  // nothing to compare
      return;
    }
    phase_ = Phase::kOrderQuery;
    order_bound_.set_limit(OrderAnswerLimit());
    order_bound_.StartAnswer();
    reconciling_.store(true);
    query_started_ = SettleClock::now();
    answer_failed_ = false;
    failure_.clear();
    held_statuses_.clear();
    live_since_query_.clear();
    trades_.clear();
    settle_.clear();
    settled_ = statuses_sent_ = fills_replayed_ = 0;
  }
  Metrics().reconciliation_runs.Add();
  SendQuery(Phase::kOrderQuery);
}

void OrderFlow::SendQuery(Phase phase) {
  int result = TRADER_REQ_NOT_CONNECTED;
  CSecurityFtdcTraderApi* api = session_.api();
  if (phase == Phase::kOrderQuery) {
    CSecurityFtdcQryOrderField query;
    std::memset(&query, 0, sizeof(query));
    session_.CopyAccountIds(query);
    if (api != nullptr) result = api->ReqQryOrder(&query, session_.NextRequestId());
  } else {
    {
      // Every fill sent before this point is in the answer: the replay settles them.
      MutexLock reporting(report_mutex_);
      trade_query_sequence_ = last_fill_number_ + 1;
      first_fill_after_query_ = 0;
    }
    CSecurityFtdcQryTradeField query;
    std::memset(&query, 0, sizeof(query));
    session_.CopyAccountIds(query);
    if (api != nullptr) result = api->ReqQryTrade(&query, session_.NextRequestId());
  }
  if (result == TRADER_REQ_SENT) return;
  MutexLock lock(reconcile_mutex_);
  if (phase_ != phase) return;  // a disconnection ended it meanwhile
  // -1: not connected, the next login retries; -2, -3: too many requests, retry soon.
  FailReconciliationLocked(std::string(phase == Phase::kOrderQuery ? "order" : "trade") +
                               " query refused by the trader API: " + std::to_string(result) + " " +
                               RequestFailureText(result),
                           result != TRADER_REQ_NOT_CONNECTED);
}

void OrderFlow::FailReconciliationLocked(const std::string& why, bool retry_later) {
  Metrics().reconciliation_failures.Add();
  phase_ = Phase::kIdle;
  reconciling_.store(false);
  trades_.clear();
  candidates_.clear();
  settle_.clear();
  held_statuses_.clear();
  if (!retry_later) {
    LOG(ERROR) << "reconciliation: " << why << "; retried after the next broker login";
    return;
  }
  const std::chrono::milliseconds delay = retry_delay_;
  retry_delay_ = std::min(retry_delay_ * 2, kLastRetry);
  LOG(ERROR) << "reconciliation: " << why << "; retried in " << delay.count() << " ms";
  Metrics().reconciliation_retries.Add();
  retry_.Schedule(delay, [this] { StartReconciliation(); });
}

void OrderFlow::OnFrontDisconnected() {
  MutexLock lock(reconcile_mutex_);
  if (phase_ != Phase::kIdle)
    FailReconciliationLocked(std::string("the front connection was lost during the ") +
                                 (phase_ == Phase::kOrderQuery ? "order" : "trade") +
                                 " query; its answers so far are discarded",
                             false);
  trades_.clear();
  order_bound_.Clear();
  trade_bound_.Clear();
}

// ---- The broker's answers ---------------------------------------------------------------

bool OrderFlow::WithinBound(AnswerBound& bound, Phase gathering, int request_id, bool is_last) {
  switch (bound.Count(request_id, is_last)) {
    case AnswerBound::Verdict::kGather:
      return true;
    case AnswerBound::Verdict::kDrop:
      return false;
    case AnswerBound::Verdict::kCutNow:
      break;
  }
  const std::string why = std::string(gathering == Phase::kOrderQuery ? "order" : "trade") +
                          " query answer passed " + std::to_string(bound.limit()) +
                          " records without its last one; cut off, it decides nothing";
  // Handled as an error answer: nothing is judged or replayed, and the query is retried.
  if (phase_ == gathering)
    FailReconciliationLocked(why, true);
  else
    LOG(ERROR) << "reconciliation: " << why;
  return false;
}

bool OrderFlow::ReconcileOrder(const CSecurityFtdcOrderField& record, const std::string& key) {
  auto it = table_.find(key);
  if (it == table_.end()) return false;
  UnfinishedOrder& entry = it->second;
  const int32_t status = ToOrderStatus(record.order_status);
  if (status == -1) return false;
  if (status == entry.status && record.volume_traded == entry.filled_volume) return false;
  message::Order order;
  order.set_cl_ord_id(entry.cl_ord_id);
  order.set_order_id(key);
  order.set_status(status);
  order.set_filled_volume(record.volume_traded);
  if (record.volume_traded != entry.filled_volume) {
    // Sent after the trade replay, so the platform gets the fills before the state
    // that sums them up.
    held_statuses_.push_back(std::move(order));
    return true;
  }
  SendOrderStatus(order);
  entry.status = status;  // a retried reconciliation does not report it again
  ++statuses_sent_;
  return false;
}

void OrderFlow::OnOrderAnswer(const CSecurityFtdcOrderField* order,
                              const CSecurityFtdcRspInfoField* info, int request_id, bool is_last) {
  MutexLock lock(reconcile_mutex_);
  if (!WithinBound(order_bound_, Phase::kOrderQuery, request_id, is_last)) return;
  if (AnswerSucceeded(info) && order != nullptr) {
    const std::string key =
        MakeOrderKey(order->front_id, order->session_id, ReadText(order->order_ref));
    registry_.RegisterExchangeOrderId(ReadText(order->exchange_id), ReadText(order->order_sys_id),
                                      key);
    // The broker has it: no later query needs to show it again.
    EraseAwaitingLocked(
        AwaitingOrders::KeyOf(order->front_id, order->session_id, ReadText(order->order_ref)));
    if (phase_ != Phase::kOrderQuery) return;
    candidates_.erase(key);
    if (ReconcileOrder(*order, key)) ++g_fill_change_count;
  } else if (info != nullptr) {
    LOG(ERROR) << "OnRspQryOrder Error: " << GbkToUtf8(ReadText(info->error_msg));
    answer_failed_ = true;
    failure_ = GbkToUtf8(ErrorText(info));
  }
  if (!is_last || phase_ != Phase::kOrderQuery) return;
  if (answer_failed_) {
    FailReconciliationLocked("order query answered with error " + failure_, true);
    return;
  }
  FinishOrderQueryLocked(lock);
}

void OrderFlow::FinishOrderQueryLocked(MutexLock& lock) {
  // The answer was complete: an order it did not list is not known to the broker,
  // unless it was sent so shortly before the query that the front may still be booking
  // it. Those wait for a later query.
  const std::chrono::milliseconds settle_time = kSettleTime;
  const SettleClock::time_point settled_before = query_started_ - settle_time;
  std::optional<SettleClock::time_point> next_check;
  for (auto& item : candidates_) {
    const Candidate& order = item.second;
    if (!order.from_platform) {
      const auto key = AwaitingOrders::KeyOfText(item.first);
      if (!key || !awaiting_.Contains(*key)) continue;  // its return came meanwhile
      if (order.sent > settled_before) {
        const SettleClock::time_point due = order.sent + settle_time;
        if (!next_check || due < *next_check) next_check = due;
        continue;
      }
    }
    settle_.emplace(item.first, order.cl_ord_id);
  }
  candidates_.clear();
  if (next_check) {
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
        *next_check - SettleClock::now() + std::chrono::milliseconds(50));
    LOG(INFO) << "reconciliation: orders sent within " << settle_time.count()
              << " ms of the order query are judged by another query in "
              << std::max<int64_t>(wait.count(), 0) << " ms";
    retry_.Schedule(
        std::max(wait, std::chrono::milliseconds(0)),
        [this] {
          {
            MutexLock relock(reconcile_mutex_);
            ++wanted_;
          }
          StartReconciliation();
        },
        true);
  }
  // The trades are needed when a listed order filled further, or when fills are in doubt
  // (their orders may be final at the platform).
  if (g_fill_change_count.load() > 0 || fills_in_doubt_.load()) {
    phase_ = Phase::kTradeQuery;
    trade_bound_.set_limit(TradeAnswerLimit());
    trade_bound_.StartAnswer();
    answer_failed_ = false;
    trades_.clear();
    lock.Unlock(reconcile_mutex_);
    SendQuery(Phase::kTradeQuery);
    return;
  }
  CompleteReconciliationLocked(lock);
}

void OrderFlow::OnTradeAnswer(const CSecurityFtdcTradeField* trade,
                              const CSecurityFtdcRspInfoField* info, int request_id, bool is_last) {
  // The report lock comes first: the record of the fills sent picks the trades to keep.
  MutexLock reporting(report_mutex_);
  MutexLock lock(reconcile_mutex_);
  if (!WithinBound(trade_bound_, Phase::kTradeQuery, request_id, is_last)) return;
  if (phase_ != Phase::kTradeQuery) return;
  if (AnswerSucceeded(info) && trade != nullptr) {
    // Kept (the answer holds the whole day's trades): those of the table's orders, and
    // fills sent that no answer has proved arrived (in doubt now, or on this connection,
    // which may be lost before the replay). Ordered by trade time; equal times keep
    // their arrival order.
    const std::string key =
        registry_.FindOrderKey(ReadText(trade->exchange_id), ReadText(trade->order_sys_id));
    if (!key.empty() && (table_.count(key) > 0 || UnconfirmedLocked(MakeExecId(*trade))))
      trades_.emplace(ReadText(trade->trade_time), *trade);
  } else if (info != nullptr) {
    LOG(ERROR) << "OnRspQryTrade Error: " << GbkToUtf8(ReadText(info->error_msg));
    answer_failed_ = true;
    failure_ = GbkToUtf8(ErrorText(info));
  }
  if (!is_last) return;
  if (answer_failed_) {
    FailReconciliationLocked("trade query answered with error " + failure_, true);
    return;
  }
  ReplayTradesLocked();
  reporting.Unlock();  // the replay is out; the states that sum it up follow
  CompleteReconciliationLocked(lock);
}

bool OrderFlow::UnconfirmedLocked(const std::string& exec_id) const {
  const std::optional<uint64_t> sent = reported_.Find(exec_id);
  if (!sent) return false;
  return (*sent >= in_doubt_from_ && *sent < connection_start_) || *sent >= confirmed_before_;
}

void OrderFlow::ReplayTradesLocked() {
  // The gathered trades of this process's orders, in trade time order.
  struct Fill {
    const CSecurityFtdcTradeField* trade;
    std::string key;
    std::string exec_id;
  };
  std::vector<Fill> fills;
  for (const auto& item : trades_) {
    const CSecurityFtdcTradeField& trade = item.second;
    std::string key =
        registry_.FindOrderKey(ReadText(trade.exchange_id), ReadText(trade.order_sys_id));
    if (key.empty()) continue;
    fills.push_back(Fill{&trade, std::move(key), MakeExecId(trade)});
  }
  // The platform's filled volume counts the fills it got. Those this process sent
  // before the platform's answer was asked for are in it: what is left of the volume
  // covers the earliest fills this process never sent (sent by an earlier process).
  std::map<std::string, int64_t> sent_before_answer;
  for (const Fill& fill : fills) {
    const std::optional<uint64_t> sent = reported_.Find(fill.exec_id);
    if (sent && *sent < table_sequence_) sent_before_answer[fill.key] += fill.trade->volume;
  }
  for (const Fill& fill : fills) {
    auto entry_it = table_.find(fill.key);
    UnfinishedOrder* entry = entry_it != table_.end() ? &entry_it->second : nullptr;
    const std::optional<uint64_t> sent = reported_.Find(fill.exec_id);
    if (sent) {
      // Sent on this connection, or proved to have arrived: the platform has it. Else it
      // went out on a lost connection after the last proof and may have died with it,
      // whether the platform still lists its order or not.
      if (*sent >= connection_start_ || *sent < in_doubt_from_) continue;
    } else {
      if (entry == nullptr) continue;  // an earlier process's fill of a settled order
      const int32_t covered = ClampedSum(entry->filled_volume, -sent_before_answer[fill.key]);
      if (entry->counted_volume < covered) {
        // A fill the platform already knows.
        entry->counted_volume = ClampedSum(entry->counted_volume, fill.trade->volume);
        continue;
      }
    }
    message::ExecRpt report;
    report.set_cl_ord_id(entry != nullptr ? entry->cl_ord_id : registry_.FindClOrdId(fill.key));
    report.set_order_id(ReadText(fill.trade->order_sys_id));
    report.set_exec_type(message::ExecType_Trade);
    report.set_price(ToDouble(ReadText(fill.trade->price)));
    report.set_volume(fill.trade->volume);
    SendFillLocked(report, fill.exec_id, true);
    ++fills_replayed_;
  }
  // Every fill in doubt that was sent before the trade query is in its answer and went
  // out again just now. Fills sent after the query into a connection lost since stay in
  // doubt for the next replay.
  if (first_fill_after_query_ != 0 && first_fill_after_query_ < connection_start_)
    in_doubt_from_ = std::max(in_doubt_from_, trade_query_sequence_);
  else
    in_doubt_from_ = connection_start_;
  fills_in_doubt_.store(in_doubt_from_ < connection_start_);
}

void OrderFlow::CompleteReconciliationLocked(MutexLock& lock) {
  for (const auto& item : settle_) {
    message::Order order;
    order.set_cl_ord_id(item.second);
    order.set_order_id(item.first);
    order.set_status(message::OrderStatus_Rejected);
    order.set_ord_rej_reason(message::OrderRejectReason_TradingChannelNotConnected);
    order.set_ord_rej_reason_detail(kNotKnownText);
    Metrics().orders_rejected.Add();
    SendOrderStatus(order);
    LOG(ERROR) << "reconciliation: order " << item.first << " (cl_ord_id " << item.second
               << ") is not known to the broker: reported Rejected";
    if (const auto key = AwaitingOrders::KeyOfText(item.first)) awaiting_.Erase(*key);
    table_.erase(item.first);
    ++settled_;
  }
  if (awaiting_.empty()) awaiting_empty_.store(true);
  for (message::Order& order : held_statuses_) {
    // A live return reported a newer state of the order meanwhile.
    if (live_since_query_.count(order.order_id()) > 0) continue;
    SendOrderStatus(order);
    ++statuses_sent_;
  }
  LOG(INFO) << "reconciliation complete: " << statuses_sent_ << " order states, " << fills_replayed_
            << " fills replayed, " << settled_ << " orders not known to the broker";
  done_ = running_;
  phase_ = Phase::kIdle;
  reconciling_.store(false);
  retry_delay_ = kFirstRetry;
  table_.clear();
  trades_.clear();
  settle_.clear();
  held_statuses_.clear();
  live_since_query_.clear();
  const bool again = done_ < wanted_;
  lock.Unlock(reconcile_mutex_);
  if (again) StartReconciliation();
}

// ---- Handing over to the next session ---------------------------------------------------

void OrderFlow::InheritFrom(OrderFlow& previous) {
  previous.Stop();
  registry_.TakeFrom(previous.registry_);
  {
    MutexPairLock reporting(report_mutex_, previous.report_mutex_);
    reported_ = std::move(previous.reported_);
    last_fill_number_ = previous.last_fill_number_;
    connection_start_ = previous.connection_start_;
    request_sequence_ = previous.request_sequence_;
    open_requests_ = std::move(previous.open_requests_);
    confirmed_before_ = previous.confirmed_before_;
    in_doubt_from_ = previous.in_doubt_from_;
    trade_query_sequence_ = previous.trade_query_sequence_;
    first_fill_after_query_ = previous.first_fill_after_query_;
    fills_in_doubt_.store(in_doubt_from_ < connection_start_);
  }
  highest_order_ref_.store(previous.highest_order_ref_.load());
  std::size_t awaiting = 0;
  {
    MutexPairLock lock(reconcile_mutex_, previous.reconcile_mutex_);
    awaiting_ = std::move(previous.awaiting_);
    awaiting_empty_.store(awaiting_.empty());
    unanswered_cancels_ = std::move(previous.unanswered_cancels_);
    refused_ = std::move(previous.refused_);
    awaiting = awaiting_.size();
  }
  if (awaiting > 0)
    LOG(INFO) << "clean lts: " << awaiting
              << " orders of the replaced session await the broker's answer; the next "
                 "reconciliation settles them";
}
