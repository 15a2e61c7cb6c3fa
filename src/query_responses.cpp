// Answers to the session's queries: the order query after login (reconciled with the
// platform's unfinished orders), the trade query that replays missing fills, the position
// query (one QueryPositionRsp) and the trading-account query (one Cash per answer).
// Trader API's thread.
#include <easylogging++.h>

#include <atomic>
#include <cstring>
#include <limits>

#include "callback_guard.h"
#include "conversions.h"
#include "enums.pb.h"
#include "order_codes.h"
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

std::string PositionKey(const CSecurityFtdcInvestorPositionField& position) {
  return ReadText(position.instrument_id) + "-" + position.posi_direction;
}

}  // namespace

int32_t FillChangeCount() { return g_fill_change_count.load(); }
void ResetFillChangeCountForTest() { g_fill_change_count.store(0); }

void OvraLtsstk::ClearGatherings() {
  trades_.clear();
  positions_.clear();
  day_volumes_.clear();
}

bool OvraLtsstk::ReconcileOrder(const CSecurityFtdcOrderField& record) {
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

void OvraLtsstk::OnRspQryOrder(CSecurityFtdcOrderField* order, CSecurityFtdcRspInfoField* info,
                               int /*request_id*/, bool is_last) {
  RunGuarded("OnRspQryOrder", [&] { HandleOrderAnswer(order, info, is_last); });
}

void OvraLtsstk::HandleOrderAnswer(const CSecurityFtdcOrderField* order,
                                   const CSecurityFtdcRspInfoField* info, bool is_last) {
  if (AnswerSucceeded(info) && order != nullptr) {
    if (ReconcileOrder(*order)) ++g_fill_change_count;
    const std::string key =
        MakeOrderKey(order->front_id, order->session_id, ReadText(order->order_ref));
    RegisterExchangeOrderId(ReadText(order->order_sys_id), key);
  } else if (info != nullptr) {
    LOG(ERROR) << "OnRspQryOrder Error: " << GbkToUtf8(ReadText(info->error_msg));
  }
  if (is_last && g_fill_change_count.load() > 0) {
    CSecurityFtdcQryTradeField query;
    std::memset(&query, 0, sizeof(query));
    CopyText(query.broker_id, broker_id());
    CopyText(query.investor_id, user_id());
    CSecurityFtdcTraderApi* api = this->api();
    if (api != nullptr) api->ReqQryTrade(&query, NextRequestId());
  }
}

void OvraLtsstk::OnRspQryTrade(CSecurityFtdcTradeField* trade, CSecurityFtdcRspInfoField* info,
                               int /*request_id*/, bool is_last) {
  RunGuarded("OnRspQryTrade", [&] { HandleTradeAnswer(trade, info, is_last); });
}

void OvraLtsstk::HandleTradeAnswer(const CSecurityFtdcTradeField* trade,
                                   const CSecurityFtdcRspInfoField* info, bool is_last) {
  if (AnswerSucceeded(info) && trade != nullptr) {
    // Ordered by trade time; equal times keep their arrival order.
    trades_.emplace(ReadText(trade->trade_time), *trade);
  } else if (info != nullptr) {
    LOG(ERROR) << "OnRspQryTrade Error: " << GbkToUtf8(ReadText(info->error_msg));
  }
  if (is_last) ReplayTrades();
}

void OvraLtsstk::ReplayTrades() {
  for (const auto& item : trades_) {
    const CSecurityFtdcTradeField& trade = item.second;
    const std::string exchange_order_id = ReadText(trade.order_sys_id);
    const std::string key = FindOrderKey(exchange_order_id);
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

void OvraLtsstk::OnRspQryInvestorPosition(CSecurityFtdcInvestorPositionField* position,
                                          CSecurityFtdcRspInfoField* info, int /*request_id*/,
                                          bool is_last) {
  RunGuarded("OnRspQryInvestorPosition",
             [&] { HandlePositionAnswer(position, info, is_last); });
}

void OvraLtsstk::HandlePositionAnswer(const CSecurityFtdcInvestorPositionField* position,
                                      const CSecurityFtdcRspInfoField* info, bool is_last) {
  if (AnswerSucceeded(info) && position != nullptr) {
    const std::string key = PositionKey(*position);
    auto it = positions_.find(key);
    if (it == positions_.end()) {
      positions_.emplace(key, *position);
    } else {
      CSecurityFtdcInvestorPositionField& sum = it->second;
      sum.position = ClampedSum(sum.position, position->position);
      sum.frozen_volume = ClampedSum(sum.frozen_volume, position->frozen_volume);
      sum.position_cost += position->position_cost;
    }
    if (position->position_date == '1') day_volumes_[key] = position->position;
  } else if (info != nullptr) {
    LOG(ERROR) << "OnRspQryInvestorPosition error, code:" << info->error_id
               << " msg:" << GbkToUtf8(ReadText(info->error_msg));
  }
  if (is_last) SendPositions();
}

void OvraLtsstk::SendPositions() {
  message::QueryPositionRsp answer;
  for (const auto& item : positions_) {
    const CSecurityFtdcInvestorPositionField& sum = item.second;
    if (sum.position <= 0) continue;
    message::Position* position = answer.add_data();
    position->set_sec_id(ReadText(sum.instrument_id));
    position->set_exchange(ToPlatformExchange(ReadText(sum.exchange_id)));
    position->set_side(message::OrderSide_Bid);
    const double volume = sum.position;
    position->set_volume(volume);
    position->set_amount(sum.position_cost);
    position->set_cost(sum.position_cost);
    position->set_vwap(sum.position_cost / volume);
    position->set_order_frozen(sum.frozen_volume);
    double day_volume = 0;
    auto day = day_volumes_.find(item.first);
    if (day != day_volumes_.end()) {
      day_volume = day->second;
      position->set_volume_today(day_volume);
    }
    position->set_available(volume - static_cast<double>(sum.frozen_volume) - day_volume);
  }
  ovra_send_query_position_rsp(answer);
  positions_.clear();
  day_volumes_.clear();
}

void OvraLtsstk::OnRspQryTradingAccount(CSecurityFtdcTradingAccountField* account,
                                        CSecurityFtdcRspInfoField* info, int /*request_id*/,
                                        bool /*is_last*/) {
  RunGuarded("OnRspQryTradingAccount", [&] {
    if (!AnswerSucceeded(info) || account == nullptr) return;
    message::Cash cash;
    cash.set_available(account->available);
    ovra_send_query_cash_rsp(cash);
  });
}
