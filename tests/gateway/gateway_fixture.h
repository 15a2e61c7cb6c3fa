// The one fixture of the gateway tests: fresh doubles and globals for each test, a flow
// directory of its own, manual time on request, and helpers that bring a session to a
// given state.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <cctype>
#include <cstring>
#include <optional>
#include <string>

#include "doubles/fake_ovra.h"
#include "doubles/fake_trader_api.h"
#include "doubles/journal.h"
#include "doubles/log_capture.h"
#include "enums.pb.h"
#include "globals.h"
#include "handlers.h"
#include "link_clock.h"
#include "manual_time_steps.h"
#include "ovraltsstk.h"
#include "trader_codes.h"
#include "trader_errors.h"

// A gtest name made of text: every character but letters and digits becomes '_', and a
// minus sign "minus".
inline std::string TestNameOf(const std::string& text) {
  std::string name;
  for (char c : text) {
    if (c == '-')
      name += "minus";
    else
      name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  }
  return name;
}

class GatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = &LogCapture::Install();
    log_->Clear();
    fake_ovra::Reset();
    fake_trader::Reset();
    JournalClear();
    ResetGlobalsForTest();
    OrderFlow::ResetProcessWideStateForTest();
    flow_root_ = ::testing::TempDir() + "gateway_flow_" + std::to_string(getpid()) + "/";
    g_flow_dir = flow_root_;
  }

  void TearDown() override {
    delete g_ltsstk;
    g_ltsstk = nullptr;
    fake_trader::Reset();
    boost::system::error_code ignored;
    boost::filesystem::remove_all(flow_root_, ignored);
    manual_time_.reset();  // after the session: its timers wait on it
  }

  // Manual time for this test (link_clock.h): the retry timers and the settle window of
  // the session's order flow move only when the test advances it. Call it before the
  // session is made.
  ovra::ManualLinkClock& ManualTime() {
    if (!manual_time_) manual_time_.emplace();
    return *manual_time_;
  }

  static message::BrokerAccount Account(const std::string& uri = "127.0.0.1:7001") {
    message::BrokerAccount account;
    account.set_broker_uri(uri);
    account.set_broker_id("2011");
    account.set_broker_username("u01");
    account.set_broker_password("secret");
    return account;
  }

  // A session created through the login handler, its front connected.
  FakeTraderApi& Connect() {
    message::BrokerAccount account = Account();
    on_login_req_cb(account);
    FakeTraderApi* api = fake_trader::Last();
    EXPECT_NE(api, nullptr);
    g_ltsstk->OnFrontConnected();
    return *api;
  }

  static void LoginOk(int32_t front_id = 7, int32_t session_id = 9,
                      const char* max_order_ref = "12") {
    CSecurityFtdcRspUserLoginField login;
    std::memset(&login, 0, sizeof(login));
    login.front_id = front_id;
    login.session_id = session_id;
    CopyText(login.max_order_ref, max_order_ref);
    g_ltsstk->OnRspUserLogin(&login, nullptr, 1, true);
  }

  // Connected and logged in with front id 7, session id 9, max order reference 12; the
  // platform has answered the account login's unfinished-orders request: nothing open.
  FakeTraderApi& LoggedIn() {
    FakeTraderApi& api = Connect();
    NothingUnfinished();
    LoginOk();
    return api;
  }

  // The platform answers the unfinished-orders request: nothing open. Place requests
  // wait for the first answer.
  static void NothingUnfinished() {
    message::QueryOrderRsp nothing;
    on_query_unfinished_orders_cb(nothing);
  }

  static CSecurityFtdcRspInfoField Error(int32_t id, const char* gbk_text) {
    CSecurityFtdcRspInfoField info;
    std::memset(&info, 0, sizeof(info));
    info.error_id = id;
    CopyText(info.error_msg, gbk_text);
    return info;
  }

  static void AddUnfinished(const std::string& order_id, const std::string& cl_ord_id,
                            int32_t status, double filled) {
    message::QueryOrderRsp answer;
    message::Order* order = answer.add_data();
    order->set_order_id(order_id);
    order->set_cl_ord_id(cl_ord_id);
    order->set_status(status);
    order->set_filled_volume(filled);
    on_query_unfinished_orders_cb(answer);
  }

  static CSecurityFtdcOrderField OrderRecord(int32_t front_id, int32_t session_id,
                                             const char* order_ref, char status, int32_t traded,
                                             const char* sys_id = "",
                                             const char* exchange = "SSE") {
    CSecurityFtdcOrderField order;
    std::memset(&order, 0, sizeof(order));
    CopyText(order.exchange_id, exchange);
    order.front_id = front_id;
    order.session_id = session_id;
    CopyText(order.order_ref, order_ref);
    order.order_status = status;
    order.volume_traded = traded;
    CopyText(order.order_sys_id, sys_id);
    return order;
  }

  // A trade of the SSE order sys_id. Without a trade id each record gets a new one, so
  // each is a fill of its own; a test names the id to repeat one fill.
  static CSecurityFtdcTradeField TradeRecord(const char* sys_id, const char* price, int32_t volume,
                                             const char* time = "09:30:00",
                                             const char* trade_id = nullptr,
                                             const char* exchange = "SSE") {
    static int next_trade_id = 1;
    CSecurityFtdcTradeField trade;
    std::memset(&trade, 0, sizeof(trade));
    CopyText(trade.exchange_id, exchange);
    CopyText(trade.trade_id,
             trade_id != nullptr ? std::string(trade_id) : "T" + std::to_string(next_trade_id++));
    CopyText(trade.order_sys_id, sys_id);
    CopyText(trade.price, price);
    trade.volume = volume;
    CopyText(trade.trade_time, time);
    return trade;
  }

  std::vector<int32_t> AccountStates() const {
    std::vector<int32_t> states;
    for (const auto& account : fake_ovra::Accounts()) states.push_back(account.status().state());
    return states;
  }

  // ERROR lines logged that contain fragment.
  std::size_t ErrorLines(const std::string& fragment) const {
    std::size_t count = 0;
    for (const LoggedLine& line : log_->Lines())
      if (line.level == el::Level::Error && line.text.find(fragment) != std::string::npos) ++count;
    return count;
  }

  LogCapture* log_ = nullptr;
  std::string flow_root_;
  std::optional<ovra::ManualLinkClock> manual_time_;
};
