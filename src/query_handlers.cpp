#include <easylogging++.h>

#include <cstring>

#include "callback_guard.h"
#include "conversions.h"
#include "globals.h"
#include "handlers.h"
#include "ovra.h"
#include "ovraltsstk.h"

void on_query_order_req_cb(message::Order& /*order*/) {
  // A single-order query gets no answer.
}

void on_query_cash_req_cb() {
  RunGuarded("on_query_cash_req_cb", [&] {
    OvraLtsstk* session = g_ltsstk;
    if (session == nullptr) return;
    CSecurityFtdcQryTradingAccountField query;
    std::memset(&query, 0, sizeof(query));
    session->CopyAccountIds(query);
    const int32_t request_id = session->NextRequestId();
    CSecurityFtdcTraderApi* api = session->api();
    if (api != nullptr) api->ReqQryTradingAccount(&query, request_id);
  });
}

void on_query_position_req_cb(message::Position& position) {
  RunGuarded("on_query_position_req_cb", [&] {
    OvraLtsstk* session = g_ltsstk;
    if (session == nullptr) return;
    CSecurityFtdcQryInvestorPositionField query;
    std::memset(&query, 0, sizeof(query));
    session->CopyAccountIds(query);
    CopyText(query.instrument_id, position.sec_id());
    const int32_t request_id = session->NextRequestId();
    CSecurityFtdcTraderApi* api = session->api();
    if (api != nullptr) api->ReqQryInvestorPosition(&query, request_id);
  });
}

void on_query_unfinished_orders_cb(message::QueryOrderRsp& answer) {
  RunGuarded("on_query_unfinished_orders_cb", [&] {
    OvraLtsstk* session = g_ltsstk;
    if (session == nullptr) return;
    // The answer is filled in place; without a session it stays as the caller passed it.
    session->flow().AddUnfinishedOrders(answer);
  });
}
