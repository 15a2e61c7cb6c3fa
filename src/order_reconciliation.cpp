// The reconciliation after a broker login: the platform's unfinished orders against the
// broker's order query answer, then the trade query whose trades replay the fills the
// platform has not seen.
#include <easylogging++.h>

#include <atomic>
#include <cstring>
#include <limits>

#include "conversions.h"
#include "enums.pb.h"
#include "order_codes.h"
#include "order_flow.h"
#include "order_key.h"
#include "ovra.h"
#include "ovraltsstk.h"

namespace {

// Queried orders whose filled volume differed from the platform's, over the process's
// life: once above 0, the last answer of every later order query also asks for trades.
std::atomic<int32_t> g_fill_change_count{0};

bool AnswerSucceeded(const CSecurityFtdcRspInfoField* info) {
  return info == nullptr || info->error_id == 0;
}

int32_t ClampedSum(int32_t a, int32_t b) {
  int64_t sum = static_cast<int64_t>(a) + b;
  if (sum > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (sum < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(sum);
}

}  // namespace

int32_t FillChangeCount() { return g_fill_change_count.load(); }
void ResetFillChangeCountForTest() { g_fill_change_count.store(0); }

void OrderFlow::AddUnfinishedOrders(const message::QueryOrderRsp& answer) {
  for (const message::Order& order : answer.data()) {
    registry_.RegisterOrderKey(order.order_id(), order.cl_ord_id());
    UnfinishedOrder entry;
    entry.cl_ord_id = order.cl_ord_id();
    entry.status = order.status();
    entry.filled_volume = TruncToInt32Clamped(order.filled_volume());
    entry.counted_volume = 0;
    SetUnfinishedOrder(order.order_id(), entry);
  }
  QueryOrdersOnce();
}

void OrderFlow::SetUnfinishedOrder(const std::string& order_key, const UnfinishedOrder& entry) {
  std::lock_guard<std::mutex> lock(unfinished_mutex_);
  unfinished_[order_key] = entry;
}

std::optional<UnfinishedOrder> OrderFlow::FindUnfinishedOrder(const std::string& order_key) const {
  std::lock_guard<std::mutex> lock(unfinished_mutex_);
  auto it = unfinished_.find(order_key);
  if (it == unfinished_.end()) return std::nullopt;
  return it->second;
}

std::size_t OrderFlow::UnfinishedOrderCount() const {
  std::lock_guard<std::mutex> lock(unfinished_mutex_);
  return unfinished_.size();
}

bool OrderFlow::order_query_made() const {
  std::lock_guard<std::mutex> lock(unfinished_mutex_);
  return order_query_made_;
}

void OrderFlow::QueryOrdersOnce() {
  {
    std::lock_guard<std::mutex> lock(unfinished_mutex_);
    if (!session_.logged_in() || order_query_made_ || unfinished_.empty()) return;
    order_query_made_ = true;
  }
  CSecurityFtdcQryOrderField query;
  std::memset(&query, 0, sizeof(query));
  CopyText(query.broker_id, session_.broker_id());
  CopyText(query.investor_id, session_.user_id());
  CSecurityFtdcTraderApi* api = session_.api();
  if (api != nullptr) api->ReqQryOrder(&query, session_.NextRequestId());
}

void OrderFlow::OnFrontDisconnected() { trades_.clear(); }

bool OrderFlow::ReconcileOrder(const CSecurityFtdcOrderField& record) {
  const std::string key =
      MakeOrderKey(record.front_id, record.session_id, ReadText(record.order_ref));
  UnfinishedOrder entry;
  {
    std::lock_guard<std::mutex> lock(unfinished_mutex_);
    auto it = unfinished_.find(key);
    if (it == unfinished_.end()) return false;
    entry = it->second;
  }
  const int32_t status = ToOrderStatus(record.order_status);
  if (status == -1) return false;
  if (status == entry.status && record.volume_traded == entry.filled_volume) return false;
  message::Order order;
  order.set_cl_ord_id(entry.cl_ord_id);
  order.set_order_id(key);
  order.set_status(status);
  order.set_filled_volume(record.volume_traded);
  ovra_send_order_status_rsp(order);
  return record.volume_traded != entry.filled_volume;
}

void OrderFlow::OnOrderAnswer(const CSecurityFtdcOrderField* order,
                              const CSecurityFtdcRspInfoField* info, bool is_last) {
  if (AnswerSucceeded(info) && order != nullptr) {
    if (ReconcileOrder(*order)) ++g_fill_change_count;
    const std::string key =
        MakeOrderKey(order->front_id, order->session_id, ReadText(order->order_ref));
    registry_.RegisterExchangeOrderId(ReadText(order->order_sys_id), key);
  } else if (info != nullptr) {
    LOG(ERROR) << "OnRspQryOrder Error: " << GbkToUtf8(ReadText(info->error_msg));
  }
  if (is_last && g_fill_change_count.load() > 0) {
    CSecurityFtdcQryTradeField query;
    std::memset(&query, 0, sizeof(query));
    CopyText(query.broker_id, session_.broker_id());
    CopyText(query.investor_id, session_.user_id());
    CSecurityFtdcTraderApi* api = session_.api();
    if (api != nullptr) api->ReqQryTrade(&query, session_.NextRequestId());
  }
}

void OrderFlow::OnTradeAnswer(const CSecurityFtdcTradeField* trade,
                              const CSecurityFtdcRspInfoField* info, bool is_last) {
  if (AnswerSucceeded(info) && trade != nullptr) {
    // Ordered by trade time; equal times keep their arrival order.
    trades_.emplace(ReadText(trade->trade_time), *trade);
  } else if (info != nullptr) {
    LOG(ERROR) << "OnRspQryTrade Error: " << GbkToUtf8(ReadText(info->error_msg));
  }
  if (is_last) ReplayTrades();
}

void OrderFlow::ReplayTrades() {
  for (const auto& item : trades_) {
    const CSecurityFtdcTradeField& trade = item.second;
    const std::string exchange_order_id = ReadText(trade.order_sys_id);
    const std::string key = registry_.FindOrderKey(exchange_order_id);
    if (key.empty()) continue;
    std::string cl_ord_id;
    {
      std::lock_guard<std::mutex> lock(unfinished_mutex_);
      auto it = unfinished_.find(key);
      if (it == unfinished_.end()) continue;
      UnfinishedOrder& entry = it->second;
      if (entry.counted_volume < entry.filled_volume) {
        // A fill the platform already knows.
        entry.counted_volume = ClampedSum(entry.counted_volume, trade.volume);
        continue;
      }
      cl_ord_id = entry.cl_ord_id;
    }
    message::ExecRpt report;
    report.set_cl_ord_id(cl_ord_id);
    report.set_order_id(exchange_order_id);
    report.set_exec_type(message::ExecType_Trade);
    report.set_price(ToDouble(ReadText(trade.price)));
    report.set_volume(trade.volume);
    ovra_send_execrpt_rsp(report);
  }
  trades_.clear();
  std::lock_guard<std::mutex> lock(unfinished_mutex_);
  unfinished_.clear();
}
