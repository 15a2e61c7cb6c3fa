/*
 * Requests return 0 at once and leave only a counter or a noted volume behind, so no answer
 * follows unless a benchmark fires one through the registered callback object. The factory records
 * its newest object in g_current, which lets code that did not create it reach it.
 */
#include "null_trader_api.h"

namespace {
NullTraderApi* g_current = nullptr;
}  // namespace

CSecurityFtdcTraderApi* CSecurityFtdcTraderApi::CreateFtdcTraderApi(const char* /*flow_path*/) {
  g_current = new NullTraderApi();
  return g_current;
}

NullTraderApi* null_trader::Current() { return g_current; }

void NullTraderApi::Release() {
  // Releasing an older object must not clear the pointer to a newer one, hence the comparison.
  if (g_current == this) g_current = nullptr;
  delete this;
}

int NullTraderApi::ReqUserLogin(CSecurityFtdcReqUserLoginField*, int) {
  ++logins_;
  return 0;
}

int NullTraderApi::ReqOrderInsert(CSecurityFtdcInputOrderField* order, int) {
  ++inserts_;
  last_insert_volume_ = order->volume;
  return 0;
}

int NullTraderApi::ReqOrderAction(CSecurityFtdcOrderActionField*, int) {
  ++other_requests_;
  return 0;
}

int NullTraderApi::ReqQryTradingAccount(CSecurityFtdcQryTradingAccountField*, int) {
  ++other_requests_;
  return 0;
}

int NullTraderApi::ReqQryOrder(CSecurityFtdcQryOrderField*, int) {
  ++other_requests_;
  return 0;
}

int NullTraderApi::ReqQryTrade(CSecurityFtdcQryTradeField*, int) {
  ++other_requests_;
  return 0;
}

int NullTraderApi::ReqQryInvestorPosition(CSecurityFtdcQryInvestorPositionField*, int) {
  ++other_requests_;
  return 0;
}
