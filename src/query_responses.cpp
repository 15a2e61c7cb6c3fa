// Answers to the platform's own queries: the position query (one QueryPositionRsp) and
// the trading-account query (one Cash per answer record, at most kMaxCashRecords).
// Trader API's thread. The order and
// trade query answers belong to the order flow's reconciliation.
#include <easylogging++.h>

#include <cstring>
#include <limits>

#include "callback_guard.h"
#include "conversions.h"
#include "enums.pb.h"
#include "ovra.h"
#include "ovraltsstk.h"
#include "trader_codes.h"

namespace {

int32_t ClampedSum(int32_t a, int32_t b) {
  int64_t sum = static_cast<int64_t>(a) + b;
  if (sum > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (sum < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(sum);
}

// One position per exchange, code and kind: the two exchanges number their codes apart,
// so one code may be held on both. The exchange is read as the platform names it, so
// letter case does not split a position.
std::string PositionKey(const CSecurityFtdcInvestorPositionField& position) {
  return ToPlatformExchange(ReadText(position.exchange_id)) + ":" +
         ReadText(position.instrument_id) + "-" + position.posi_direction;
}

}  // namespace

void OvraLtsstk::ClearGatherings() {
  positions_.clear();
  day_volumes_.clear();
  position_bound_.Clear();
  cash_bound_.Clear();
}

void OvraLtsstk::OnRspQryInvestorPosition(CSecurityFtdcInvestorPositionField* position,
                                          CSecurityFtdcRspInfoField* info, int request_id,
                                          bool is_last) {
  RunGuarded("OnRspQryInvestorPosition",
             [&] { HandlePositionAnswer(position, info, request_id, is_last); });
}

void OvraLtsstk::HandlePositionAnswer(const CSecurityFtdcInvestorPositionField* position,
                                      const CSecurityFtdcRspInfoField* info, int request_id,
                                      bool is_last) {
  switch (position_bound_.Count(request_id, is_last)) {
    case AnswerBound::Verdict::kDrop:
      return;
    case AnswerBound::Verdict::kCutNow:
      // Answered as an error answer is: what was gathered is not the account's picture.
      LOG(ERROR) << "OnRspQryInvestorPosition: the answer passed " << position_bound_.limit()
                 << " records without its last one; cut off and answered empty";
      positions_.clear();
      day_volumes_.clear();
      SendPositions();
      return;
    case AnswerBound::Verdict::kGather:
      break;
  }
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
    if (position->position_date == kPositionToday) day_volumes_[key] = position->position;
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
                                        CSecurityFtdcRspInfoField* info, int request_id,
                                        bool is_last) {
  RunGuarded("OnRspQryTradingAccount", [&] {
    switch (cash_bound_.Count(request_id, is_last)) {
      case AnswerBound::Verdict::kDrop:
        return;
      case AnswerBound::Verdict::kCutNow:
        // Answered as an error answer is: nothing more is sent.
        LOG(ERROR) << "OnRspQryTradingAccount: the answer passed " << cash_bound_.limit()
                   << " records without its last one; the rest is dropped";
        return;
      case AnswerBound::Verdict::kGather:
        break;
    }
    if (!AnswerSucceeded(info) || account == nullptr) return;
    message::Cash cash;
    cash.set_available(account->available);
    ovra_send_query_cash_rsp(cash);
  });
}
