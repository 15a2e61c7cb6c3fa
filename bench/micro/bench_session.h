// Brings the gateway to the state its hot paths run in, over the benchmark doubles: a
// logged-in broker session (front id 7, session id 9) whose registry already holds a
// given number of orders, each with an order key, a platform cl_ord_id and an exchange
// order id. Also the realistic messages and records the benchmarks feed the gateway.
//
// Threads: one benchmark thread.
#pragma once

#include <cstdint>
#include <string>

#include "td.pb.h"
#include "trader_records.h"

namespace bench {

constexpr int32_t kFrontId = 7;
constexpr int32_t kSessionId = 9;

// Quiet logging, a private flow directory under the temporary directory; removed again by
// EndEnvironment.
void StartEnvironment();
void EndEnvironment();

// Replaces g_ltsstk with a new session brought to the logged-in state the way the
// platform and the broker front do it (CreateNewSession, ConnectLts, OnFrontConnected
// and a successful OnRspUserLogin fired through the trader API double), then registers
// orders with references 1..preloaded: order key, cl_ord_id and exchange order id. The
// broker's highest used reference is `preloaded`, so new orders get fresh keys.
// Returns false (after printing why) when the session did not reach that state.
bool StartLoggedInSession(int preloaded);

// Reuses the current session when it holds exactly `preloaded` orders and nothing else
// was added since; otherwise StartLoggedInSession.
bool EnsureSession(int preloaded);
// Marks the current session as changed by a benchmark (EnsureSession then rebuilds it).
void MarkSessionChanged();

// The identifiers of the order with reference ref (1-based).
std::string OrderRefFor(int ref);
std::string OrderKeyFor(int ref);         // "7:9:<ref>"
std::string ClOrdIdFor(int ref);          // 36-character, UUID-shaped
std::string ExchangeOrderIdFor(int ref);  // 12 digits

// A limit buy of 100 shares of SHSE 600000 at 10.45 as the platform sends it.
message::Order PlaceRequest(int ref);
// The broker's order return of order ref: accepted, partly or fully traded by `status`.
void FillOrderReturn(CSecurityFtdcOrderField& record, int ref, char status);
// The broker's trade return of 100 shares at 10.45 of order ref.
void FillTradeReturn(CSecurityFtdcTradeField& record, int ref, int trade_no);

}  // namespace bench
