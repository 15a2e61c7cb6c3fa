/*
 * Builds and tears down the logged-in session the benchmarks run against, and makes matching test
 * data for it. The environment is started first, since it sets the flow directory, and ended last.
 * In between, a session start drives connect and login through the API double, then fills the
 * order registry. Identifiers, requests and returns are all computed from the integer reference,
 * so a return built for a preloaded reference names an order the registry already knows. The
 * preloaded count decides whether the next benchmark can reuse the session.
 */
#include "bench_session.h"

#include <easylogging++.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "enums.pb.h"
#include "globals.h"
#include "handlers.h"
#include "null_trader_api.h"
#include "order_key.h"
#include "ovraltsstk.h"

namespace bench {
namespace {

std::string g_flow_root;
int g_preloaded = -1;  // orders of the current session; -1: none or changed

// A fixed scramble of the reference, so identifiers differ in their leading characters as
// real ones do (ordered maps compare from the first character).
uint64_t Scramble(uint64_t x) {
  // Unsigned arithmetic wraps by design. Each step is reversible modulo 2^64, so different inputs
  // give different results.
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

}  // namespace

void StartEnvironment() {
  el::Configurations config;
  config.setToDefault();
  config.setGlobally(el::ConfigurationType::ToFile, "false");
  config.setGlobally(el::ConfigurationType::ToStandardOutput, "false");
  el::Loggers::reconfigureAllLoggers(config);

  // The process id keeps benchmark processes running at the same time out of each other's
  // directory.
  g_flow_root = boost::filesystem::temp_directory_path().string() + "/ovra_micro_bench_" +
                std::to_string(getpid()) + "/";
  g_flow_dir = g_flow_root;
}

void EndEnvironment() {
  delete g_ltsstk;  // releases the trader API double
  g_ltsstk = nullptr;
  g_preloaded = -1;
  // The error_code overload keeps a failed removal from throwing during shutdown.
  boost::system::error_code ignored;
  if (!g_flow_root.empty()) boost::filesystem::remove_all(g_flow_root, ignored);
}

bool StartLoggedInSession(int preloaded) {
  // Cleared before any step can fail, so after a false return EnsureSession rebuilds instead of
  // reusing a half-built session.
  g_preloaded = -1;
  // A fresh session: CreateNewSession would hand the previous run's orders to the new
  // one, and their cl_ord_ids would count as resends.
  delete g_ltsstk;
  g_ltsstk = nullptr;
  CreateNewSession();
  ConnectLts("127.0.0.1:7001", "2011", "u01", "secret");
  NullTraderApi* api = null_trader::Current();
  // Comparing the spi with g_ltsstk proves the callbacks fired below reach this new session and
  // not an earlier one.
  if (g_ltsstk == nullptr || api == nullptr || api->spi() != g_ltsstk) {
    std::fprintf(stderr, "micro_bench: the session did not create its trader API\n");
    return false;
  }
  api->spi()->OnFrontConnected();
  if (api->logins() != 1) {
    std::fprintf(stderr, "micro_bench: no login request after the front connected\n");
    return false;
  }
  CSecurityFtdcRspUserLoginField login;
  std::memset(&login, 0, sizeof(login));
  login.front_id = kFrontId;
  login.session_id = kSessionId;
  CopyText(login.max_order_ref, std::to_string(preloaded));
  api->spi()->OnRspUserLogin(&login, nullptr, 1, true);
  if (!g_ltsstk->logged_in() || g_ltsstk->front_id() != kFrontId) {
    std::fprintf(stderr, "micro_bench: the session did not log in\n");
    return false;
  }

  OrderRegistry& registry = g_ltsstk->flow().registry();
  for (int ref = 1; ref <= preloaded; ++ref) {
    const std::string key = OrderKeyFor(ref);
    registry.RegisterOrderKey(key, ClOrdIdFor(ref));
    registry.RegisterExchangeOrderId("SSE", ExchangeOrderIdFor(ref), key);
  }
  // Looks up only the last order as a spot check; with preloaded 0 there is nothing to find.
  if (preloaded > 0 &&
      g_ltsstk->flow().FindClOrdId(OrderKeyFor(preloaded)) != ClOrdIdFor(preloaded)) {
    std::fprintf(stderr, "micro_bench: the preloaded orders are not found\n");
    return false;
  }
  g_preloaded = preloaded;
  return true;
}

bool EnsureSession(int preloaded) {
  if (g_ltsstk != nullptr && g_preloaded == preloaded && g_ltsstk->logged_in()) return true;
  return StartLoggedInSession(preloaded);
}

void MarkSessionChanged() { g_preloaded = -1; }

std::string OrderRefFor(int ref) { return std::to_string(ref); }

// Uses the same front and session ids as the login answer and the order returns, so the keys
// agree.
std::string OrderKeyFor(int ref) { return MakeOrderKey(kFrontId, kSessionId, OrderRefFor(ref)); }

std::string ClOrdIdFor(int ref) {
  const uint64_t a = Scramble(static_cast<uint64_t>(ref));
  const uint64_t b = Scramble(a);
  char text[40];
  // Groups of 8-4-4-4-12 characters with four dashes make 36, which fits the 40-byte buffer. The
  // literal 4 and 8 are the UUID version and variant digits; the rest comes from a and b.
  std::snprintf(text, sizeof(text),
                "%08" PRIx64 "-%04" PRIx64 "-4%03" PRIx64 "-8%03" PRIx64 "-%012" PRIx64, a >> 32,
                (a >> 16) & 0xffff, a & 0xfff, b >> 52, b & uint64_t{0xffffffffffff});
  return text;
}

std::string ExchangeOrderIdFor(int ref) {
  char text[16];
  // Zero-padded to 12 digits: ref 1 gives "000100000001".
  std::snprintf(text, sizeof(text), "%012d", 100000000 + ref);
  return text;
}

message::Order PlaceRequest(int ref) {
  message::Order order;
  order.set_strategy_id("3b5f7c1e-0d2a-11ef-9a51-00163e0a1b2c");
  order.set_account_id("8e1d4a90-0d2a-11ef-9a51-00163e0a1b2c");
  order.set_cl_ord_id(ClOrdIdFor(ref));
  order.set_symbol("SHSE.600000");
  order.set_exchange("SHSE");
  order.set_sec_id("600000");
  order.set_position_effect(message::PositionEffect_Open);
  order.set_side(message::OrderSide_Bid);
  order.set_order_type(message::OrderType_LMT);
  order.set_order_src(1);
  order.set_price(10.45);
  order.set_volume(100);
  order.set_sending_time(45432.3958);
  return order;
}

void FillOrderReturn(CSecurityFtdcOrderField& record, int ref, char status) {
  // Zeroing first leaves every text field not set below as an empty string.
  std::memset(&record, 0, sizeof(record));
  CopyText(record.broker_id, "2011");
  CopyText(record.investor_id, "u01");
  CopyText(record.instrument_id, "600000");
  CopyText(record.order_ref, OrderRefFor(ref));
  CopyText(record.exchange_id, "SSE");
  CopyText(record.limit_price, "10.45");
  record.front_id = kFrontId;
  record.session_id = kSessionId;
  record.order_status = status;
  // Status '0' reports 100 traded, '1' reports 40, and others such as '3' or '5' report 0.
  record.volume_traded = status == '0' ? 100 : status == '1' ? 40 : 0;
  CopyText(record.order_sys_id, ExchangeOrderIdFor(ref));
}

void FillTradeReturn(CSecurityFtdcTradeField& record, int ref, int trade_no) {
  std::memset(&record, 0, sizeof(record));
  CopyText(record.broker_id, "2011");
  CopyText(record.investor_id, "u01");
  CopyText(record.instrument_id, "600000");
  CopyText(record.order_ref, OrderRefFor(ref));
  CopyText(record.exchange_id, "SSE");
  CopyText(record.trade_id, std::to_string(50000000 + trade_no));
  // Must equal the id registered at preload, because the trade path finds the order key through
  // it.
  CopyText(record.order_sys_id, ExchangeOrderIdFor(ref));
  CopyText(record.price, "10.45");
  record.volume = 100;
  CopyText(record.trade_time, "09:30:01");
}

}  // namespace bench
