/*
 * Drives the gateway's broker session from both ends: platform callbacks such as on_login_req_cb
 * send requests in, and the trader API's answers are played by calling the On... methods of
 * g_ltsstk directly. Results are read back from what the fake trader API recorded, what the fake
 * platform received, and the log. A login answer follows a connected front, so tests start from
 * the fixture's Connect or LoggedIn unless they check an earlier step. Account states are compared
 * as a whole sequence, so a missing, extra or reordered report fails.
 */
#include <algorithm>
#include <thread>

#include "gateway_fixture.h"
#include "order_key.h"

namespace {
constexpr int32_t kConnected = message::BrokerAccount::AS_CONNECTED;
constexpr int32_t kLoggedIn = message::BrokerAccount::AS_LOGGEDIN;
constexpr int32_t kDisconnected = message::BrokerAccount::AS_DISCONNECTED;
constexpr int32_t kError = message::BrokerAccount::AS_ERROR;
}  // namespace

TEST_F(GatewayTest, FrontAddressGetsTcpPrefixUnlessPresentInAnyCase) {
  const std::pair<const char*, const char*> cases[] = {
      {"tcp://10.0.0.1:7001", "tcp://10.0.0.1:7001"},
      {"TCP://10.0.0.1:7001", "TCP://10.0.0.1:7001"},
      {"Tcp://h:1", "Tcp://h:1"},
      {"10.0.0.1:7001", "tcp://10.0.0.1:7001"},
      {"tcp:/h:1", "tcp://tcp:/h:1"},
      {"", "tcp://"},
  };
  for (const auto& c : cases) {
    message::BrokerAccount account = Account(c.first);
    on_login_req_cb(account);
    ASSERT_NE(fake_trader::Last(), nullptr);
    EXPECT_EQ(fake_trader::Last()->front(), c.second) << c.first;
  }
}

// The full call list is compared, so the order is part of the contract: the spi is registered and
// both topics are subscribed before Init, and the login request comes only once the front has
// connected.
TEST_F(GatewayTest, StartApiSetsUpInOrderAndConnectSendsLogin) {
  FakeTraderApi& api = Connect();
  const std::vector<std::string> setup = {"RegisterSpi(set)",
                                          "SubscribePrivateTopic(2)",
                                          "SubscribePublicTopic(2)",
                                          "RegisterFront",
                                          "Init",
                                          "ReqUserLogin"};
  EXPECT_EQ(api.calls(), setup);
  EXPECT_EQ(api.spi(), g_ltsstk);
  EXPECT_EQ(api.flow_path(), g_ltsstk->flow_path());
  ASSERT_EQ(api.logins().size(), 1u);
  const auto login = api.logins()[0];
  EXPECT_EQ(login.request_id, 1);
  EXPECT_STREQ(login.record.broker_id, "2011");
  EXPECT_STREQ(login.record.user_id, "u01");
  EXPECT_STREQ(login.record.password, "secret");
  EXPECT_TRUE(g_ltsstk->connected());
  ASSERT_EQ(fake_ovra::Accounts().size(), 1u);
  EXPECT_EQ(fake_ovra::Accounts()[0].broker_id(), "2011");
  EXPECT_EQ(fake_ovra::Accounts()[0].status().state(), kConnected);
  // has_err_code tells "not set" from a code of "0", which a failed login can really report.
  EXPECT_FALSE(fake_ovra::Accounts()[0].status().has_err_code());
  // The password has to reach the login request above but must not show up in any log line.
  EXPECT_FALSE(log_->Contains("secret"));
}

// The ids from the login answer become part of every order id. Before login they are 0:0;
// afterwards front 7, session 9 and a highest used reference of "12" give the first order
// reference 12 + 2 = 14 and the order id "7:9:14".
TEST_F(GatewayTest, LoginSuccessStoresIdsAndNextOrderReferenceIsMaxPlusTwo) {
  FakeTraderApi& api = Connect();
  EXPECT_EQ(MakeOrderKey(g_ltsstk->front_id(), g_ltsstk->session_id(), "1"), "0:0:1");
  LoginOk(7, 9, "12");
  EXPECT_TRUE(log_->Has(el::Level::Info, "OnRspUserLogin: Login successful!"));
  EXPECT_TRUE(g_ltsstk->logged_in());
  EXPECT_EQ(AccountStates(), (std::vector<int32_t>{kConnected, kLoggedIn}));
  NothingUnfinished();
  message::Order order;
  order.set_cl_ord_id("c1");
  order.set_volume(100);
  on_place_order_req_cb(order);
  ASSERT_EQ(api.inserts().size(), 1u);
  EXPECT_STREQ(api.inserts()[0].record.order_ref, "14");
  EXPECT_EQ(fake_ovra::Orders().back().order_id(), "7:9:14");
}

// A login succeeds only when the answer is the last one and carries no error. In the third case
// the error id is 0 but is_last is false, so it still fails and reports code "0". Without error
// info no code is set at all. The message bytes handed in differ from those expected in the log
// and status, because the text is converted on the way.
TEST_F(GatewayTest, LoginFailures) {
  struct Case {
    bool is_last;
    bool with_info;
    int32_t error_id;
    bool with_record;
    const char* err_code;  // null: not set
    const char* err_msg;
    const char* log_line;
  };
  const Case cases[] = {
      // is-last false counts as failure even without error info.
      {false, false, kErrNone, true, nullptr, nullptr, "OnRspUserLogin: Login Fail!"},
      {true, true, kErrInvalidLogin, true, "3", "\xe4\xb8\xad",
       "OnRspUserLogin: Login Fail!\xe4\xb8\xad"},
      {false, true, kErrNone, true, "0", "\xe4\xb8\xad", "OnRspUserLogin: Login Fail!\xe4\xb8\xad"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log_line);
    // Clearing both records makes each case start from an empty list, so index 1 below is this
    // case's failure and not one left by the case before.
    fake_ovra::Reset();
    log_->Clear();
    Connect();
    CSecurityFtdcRspUserLoginField login{};
    CopyText(login.max_order_ref, "12");
    CSecurityFtdcRspInfoField info = Error(c.error_id, "\xd6\xd0");
    g_ltsstk->OnRspUserLogin(&login, c.with_info ? &info : nullptr, 1, c.is_last);
    EXPECT_FALSE(g_ltsstk->logged_in());
    EXPECT_TRUE(log_->Has(el::Level::Info, c.log_line));
    ASSERT_EQ(AccountStates(), (std::vector<int32_t>{kConnected, kError}));
    const auto status = fake_ovra::Accounts()[1].status();
    EXPECT_EQ(status.has_err_code(), c.err_code != nullptr);
    if (c.err_code != nullptr) {
      EXPECT_EQ(status.err_code(), c.err_code);
      EXPECT_EQ(status.err_msg(), c.err_msg);
    }
  }
}

// With no error info and is_last true the answer looks like a success, but without a record there
// are no front and session ids to build order ids from. The session therefore has to end in the
// error state, with a text that says why.
TEST_F(GatewayTest, SuccessfulLoginAnswerWithoutRecordIsReportedAsError) {
  Connect();
  g_ltsstk->OnRspUserLogin(nullptr, nullptr, 1, true);
  EXPECT_FALSE(g_ltsstk->logged_in());
  ASSERT_EQ(AccountStates(), (std::vector<int32_t>{kConnected, kError}));
  EXPECT_FALSE(fake_ovra::Accounts()[1].status().err_msg().empty());
  EXPECT_TRUE(log_->Contains("without login record"));
}

// The session object exists even though its API pointer is null, and kConnected is never reported
// because there is no front to connect.
TEST_F(GatewayTest, TraderApiThatCannotBeCreatedIsReportedAsError) {
  fake_trader::SetCreateFails(true);
  message::BrokerAccount account = Account();
  on_login_req_cb(account);
  ASSERT_NE(g_ltsstk, nullptr);
  EXPECT_EQ(g_ltsstk->api(), nullptr);
  ASSERT_EQ(AccountStates(), (std::vector<int32_t>{kError}));
  EXPECT_FALSE(fake_ovra::Accounts()[0].status().err_msg().empty());
  // Requests without an API are refused like a broken connection, never a crash.
  NothingUnfinished();
  message::Order order;
  order.set_volume(1);
  on_place_order_req_cb(order);
  // The order must be answered with a rejection rather than dropped, or the platform would go on
  // waiting for it.
  ASSERT_EQ(fake_ovra::Orders().size(), 1u);
  EXPECT_EQ(fake_ovra::Orders()[0].status(), message::OrderStatus_Rejected);
  // Nothing is checked after these two calls: they pass by returning without using the null API.
  on_query_cash_req_cb();
  ShutdownBrokerLink();
}

// Disconnecting clears both the connected and the logged-in flag. The same API object serves the
// whole test, and each OnFrontConnected sends a fresh login on it, which is why three logins are
// counted on one api.
TEST_F(GatewayTest, DisconnectThenReconnectLogsInAnew) {
  FakeTraderApi& api = LoggedIn();
  g_ltsstk->OnFrontDisconnected(0x1001);
  EXPECT_TRUE(log_->Has(el::Level::Error, "OnFrontDisconnected"));
  EXPECT_FALSE(g_ltsstk->connected());
  EXPECT_FALSE(g_ltsstk->logged_in());
  g_ltsstk->OnFrontConnected();
  LoginOk(8, 10, "20");
  g_ltsstk->OnFrontDisconnected(0);
  g_ltsstk->OnFrontConnected();
  CSecurityFtdcRspInfoField info = Error(kErrInvalidLogin, "bad");
  // Here the record is null as well, so the error has to be handled before anything reads the
  // login record.
  g_ltsstk->OnRspUserLogin(nullptr, &info, 4, true);
  EXPECT_EQ(AccountStates(), (std::vector<int32_t>{kConnected, kLoggedIn, kDisconnected, kConnected,
                                                   kLoggedIn, kDisconnected, kConnected, kError}));
  ASSERT_EQ(api.logins().size(), 3u);
  EXPECT_EQ(g_ltsstk->front_id(), 8);  // kept across the failed login
  EXPECT_EQ(g_ltsstk->session_id(), 10);
}

// A refused logout leaves the session logged in and reports no state. An accepted one ends the
// login but not the connection, so the state goes back to kConnected and not to kDisconnected.
TEST_F(GatewayTest, LogoutAnswerReportsConnected) {
  LoggedIn();
  CSecurityFtdcRspInfoField failed = Error(kErrNotLoggedIn, "no");
  g_ltsstk->OnRspUserLogout(nullptr, &failed, 2, true);
  EXPECT_TRUE(g_ltsstk->logged_in());
  g_ltsstk->OnRspUserLogout(nullptr, nullptr, 2, true);
  EXPECT_TRUE(log_->Has(el::Level::Info, "OnRspUserLogout"));
  EXPECT_FALSE(g_ltsstk->logged_in());
  EXPECT_EQ(AccountStates(), (std::vector<int32_t>{kConnected, kLoggedIn, kConnected}));
}

// The order query needs two things: a logged-in session and the platform's list of unfinished
// orders. Each login asks for that list anew, and the query goes out when the list arrives while
// the session is logged in.
TEST_F(GatewayTest, ReconciliationFollowsEveryLoginOnceThePlatformHasAnswered) {
  FakeTraderApi& api = LoggedIn();  // the account login asked the platform; no answer yet
  EXPECT_EQ(fake_ovra::UnfinishedOrderRequests(), 1);
  EXPECT_TRUE(api.order_queries().empty());
  AddUnfinished("7:9:3", "c3", message::OrderStatus_New, 0);
  ASSERT_EQ(api.order_queries().size(), 1u);
  EXPECT_STREQ(api.order_queries()[0].record.broker_id, "2011");
  EXPECT_STREQ(api.order_queries()[0].record.investor_id, "u01");
  // Front 7, session 9 and reference "3" form the id "7:9:3" added above, so this record answers
  // the unfinished order. Being the last record, it also ends the reconciliation.
  CSecurityFtdcOrderField same = OrderRecord(7, 9, "3", kOrderStatusWorking, 0, "S3");
  g_ltsstk->OnRspQryOrder(&same, nullptr, 2, true);
  EXPECT_FALSE(g_ltsstk->flow().reconciliation_pending());

  // A re-login asks the platform again and reconciles once the answer is there, also
  // when it comes while the front is down.
  g_ltsstk->OnFrontDisconnected(0);
  g_ltsstk->OnFrontConnected();
  LoginOk();
  EXPECT_EQ(fake_ovra::UnfinishedOrderRequests(), 2);
  EXPECT_EQ(api.order_queries().size(), 1u);
  g_ltsstk->OnFrontDisconnected(0);
  AddUnfinished("7:9:3", "c3", message::OrderStatus_New, 0);
  EXPECT_EQ(api.order_queries().size(), 1u);  // not logged in
  g_ltsstk->OnFrontConnected();
  LoginOk();
  EXPECT_EQ(fake_ovra::UnfinishedOrderRequests(), 3);
  AddUnfinished("7:9:3", "c3", message::OrderStatus_New, 0);
  // One query from the first round plus one from here: the list that arrived while the front was
  // down has not caused an additional one.
  EXPECT_EQ(api.order_queries().size(), 2u);
}

// Whichever of the two events comes second has to send the query, so the check and the marking as
// sent must be one step between the threads. Otherwise both could send it, or neither.
TEST_F(GatewayTest, UnfinishedOrdersAndLoginRacingSendOneOrderQuery) {
  FakeTraderApi& api = Connect();
  // The platform's answer and the first login race; exactly one query goes out.
  std::thread api_thread([] { LoginOk(); });
  AddUnfinished("7:9:3", "c3", message::OrderStatus_New, 0);
  api_thread.join();
  EXPECT_EQ(api.order_queries().size(), 1u);
  EXPECT_TRUE(g_ltsstk->flow().reconciliation_pending());
}

TEST_F(GatewayTest, RequestIdsAreDistinctAcrossThreads) {
  FakeTraderApi& api = LoggedIn();  // login used request id 1
  std::thread api_thread([] {
    for (int i = 0; i < 200; ++i) g_ltsstk->OnFrontConnected();
  });
  for (int i = 0; i < 200; ++i) on_query_cash_req_cb();
  api_thread.join();
  std::vector<int> ids;
  for (const auto& login : api.logins()) ids.push_back(login.request_id);
  for (const auto& query : api.account_queries()) ids.push_back(query.request_id);
  std::sort(ids.begin(), ids.end());
  // One first login, 200 reconnects and 200 cash queries make 401 requests. Once sorted, entry i
  // must be i + 1, which rules out both duplicates and gaps.
  ASSERT_EQ(ids.size(), 401u);
  for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], static_cast<int>(i) + 1);
}

// The spi must be unregistered before Release, so that the API cannot call back into an object
// that is being destroyed. The fake stays readable after its release, which lets the test inspect
// the last two calls.
TEST_F(GatewayTest, DestructorDetachesAndReleasesTheApi) {
  FakeTraderApi& api = Connect();
  delete g_ltsstk;
  // The pointer is global and used by the platform callbacks, so it must not be left pointing at
  // the deleted session.
  g_ltsstk = nullptr;
  EXPECT_TRUE(api.released());
  EXPECT_EQ(api.spi(), nullptr);
  const auto calls = api.calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[calls.size() - 2], "RegisterSpi(null)");
  EXPECT_EQ(calls.back(), "Release");
}
