/*
 * Calls the gateway's link, login and logout callbacks directly and checks what they leave behind:
 * cleanups counted by fake_ovra, the exit code, log lines and the state of the trader doubles. The
 * callbacks work on process-wide state such as g_max_reconnect, g_error_count and g_ltsstk, so
 * order matters inside a test: the limit is set before the event it governs. Login tests follow an
 * account from the request to silence, an error status or a new trader API. The last test adds a
 * second thread that delivers broker callbacks while the first sends requests.
 */
#include <cstring>
#include <ostream>
#include <thread>
#include <vector>

#include "gateway_fixture.h"

namespace {

// cleanups_after_each is a running total with one entry per character of events. The test indexes
// it by event and reads its last entry, so the two lengths must match and neither may be empty.
struct ReconnectCase {
  int32_t max_reconnect;
  const char* events;  // c connected, d disconnected, e error
  std::vector<int> cleanups_after_each;
};

// gtest finds this overload by argument type and prints it for a failing parameter; without it the
// report would show the struct's raw bytes.
void PrintTo(const ReconnectCase& c, std::ostream* os) {
  *os << "max_reconnect " << c.max_reconnect << ", events " << c.events;
}

// The rows pin this rule: an error adds one to the count, a connect sets it to 0, a disconnect
// only compares, and the gateway ends once the count is at or above the limit. With limit 1, d
// compares 0 and goes on, then e makes 1 and ends. With limit 3, eeceee counts 1, 2, 0, 1, 2, 3
// and ends on the last event. A limit of 0 or below ends on a disconnect even straight after a
// connect.
const ReconnectCase kReconnectCases[] = {
    {1, "de", {0, 1}},
    {3, "eecee", {0, 0, 0, 0, 0}},
    {3, "eeceee", {0, 0, 0, 0, 0, 1}},
    {0, "d", {1}},
    {0, "e", {1}},
    {-2, "cd", {0, 1}},
};

// Each sequence starts from fresh doubles and globals.
class ReconnectLimitTest : public GatewayTest,
                           public ::testing::WithParamInterface<ReconnectCase> {};

}  // namespace

TEST_P(ReconnectLimitTest, EndsTheGatewayWhenTheLimitIsReached) {
  const ReconnectCase& c = GetParam();
  g_max_reconnect = c.max_reconnect;
  for (std::size_t i = 0; c.events[i] != '\0'; ++i) {
    switch (c.events[i]) {
      case 'c':
        on_connected_cb();
        break;
      case 'd':
        on_disconnected_cb();
        break;
      case 'e':
        on_error_cb(OVRA_E_LINK_LOST);
        break;
    }
    // Checked after each event, so ending one event too early fails as well as not ending.
    EXPECT_EQ(fake_ovra::Cleanups(), c.cleanups_after_each[i]) << i;
  }
  const bool ended = c.cleanups_after_each.back() > 0;
  EXPECT_EQ(g_exit_code.load(), ended ? kExitLinkErrors : 0);
  EXPECT_EQ(log_->Has(el::Level::Info, "exit app"), ended);
  EXPECT_EQ(log_->Has(el::Level::Error, "on_disconnected_cb"),
            std::strchr(c.events, 'd') != nullptr);
}

INSTANTIATE_TEST_SUITE_P(Sequences, ReconnectLimitTest, ::testing::ValuesIn(kReconnectCases),
                         [](const ::testing::TestParamInfo<ReconnectCase>& info) {
                           return TestNameOf("max " + std::to_string(info.param.max_reconnect) +
                                             " " + info.param.events);
                         });

TEST_F(GatewayTest, LinkEventsLogAndCount) {
  // The limit stays above the two errors below, so both are counted without ending the gateway.
  // Different error codes feed the same counter.
  g_max_reconnect = 3;
  on_error_cb(OVRA_E_LINK_LOST);
  on_error_cb(OVRA_E_HEARTBEAT);
  EXPECT_EQ(g_error_count, 2);
  EXPECT_TRUE(log_->Has(el::Level::Error, "on_error_cb: 17"));
  on_connected_cb();
  EXPECT_EQ(g_error_count, 0);
  EXPECT_TRUE(log_->Has(el::Level::Info, "on_connected_cb"));
}

TEST_F(GatewayTest, ExitReleasesOnlyALoggedInSessionAndShutdownReleasesAny) {
  FakeTraderApi& connected_only = Connect();
  g_max_reconnect = 0;
  // With limit 0 the disconnect ends the gateway at once. The session is connected but not logged
  // in, so this path leaves its API for ShutdownBrokerLink to release.
  on_disconnected_cb();
  EXPECT_FALSE(connected_only.released());
  EXPECT_EQ(fake_ovra::Cleanups(), 1);
  ShutdownBrokerLink();  // main, after ovra_run returned
  EXPECT_TRUE(connected_only.released());
  EXPECT_EQ(g_ltsstk->api(), nullptr);

  // The limit is still 0, so the single error below ends the gateway, this time with a logged-in
  // session to release.
  FakeTraderApi& logged_in = LoggedIn();
  on_error_cb(OVRA_E_LINK_LOST);
  EXPECT_TRUE(logged_in.released());
  EXPECT_EQ(logged_in.spi(), nullptr);
  EXPECT_FALSE(g_ltsstk->connected());
  EXPECT_FALSE(g_ltsstk->logged_in());
  ShutdownBrokerLink();  // nothing left to release; no second Release
  // The released() flag looks the same after one release or two, so the recorded calls are counted
  // instead.
  int releases = 0;
  for (const auto& call : logged_in.calls()) releases += call == "Release";
  EXPECT_EQ(releases, 1);
}

TEST_F(GatewayTest, LogoutEndsTheProcessWithCodeZero) {
  on_logout_req_cb();  // before any login
  EXPECT_TRUE(log_->Has(el::Level::Info, "on_logout_req_cb"));
  EXPECT_EQ(fake_ovra::Cleanups(), 1);
  EXPECT_EQ(g_exit_code.load(), 0);

  FakeTraderApi& api = LoggedIn();
  on_logout_req_cb();
  EXPECT_TRUE(api.released());
  // The cleanup count runs on through the test: one from the logout without a session, one from
  // this logout.
  EXPECT_EQ(fake_ovra::Cleanups(), 2);
  EXPECT_EQ(g_exit_code.load(), 0);
  EXPECT_NE(g_ltsstk, nullptr);  // the session object stays
}

TEST_F(GatewayTest, LoginWithoutUserOrPasswordDoesNothing) {
  const std::pair<const char*, void (*)(message::BrokerAccount&)> cases[] = {
      {"empty password", [](message::BrokerAccount& a) { a.set_broker_password(""); }},
      {"no password", [](message::BrokerAccount& a) { a.clear_broker_password(); }},
      {"empty user", [](message::BrokerAccount& a) { a.set_broker_username(""); }},
      {"no user", [](message::BrokerAccount& a) { a.clear_broker_username(); }},
  };
  // A fresh account per case leaves exactly one field missing or empty. Such a login is dropped in
  // silence: no session, no query to the platform, no log line.
  for (const auto& c : cases) {
    message::BrokerAccount account = Account();
    c.second(account);
    on_login_req_cb(account);
    EXPECT_EQ(g_ltsstk, nullptr) << c.first;
  }
  EXPECT_TRUE(fake_trader::All().empty());
  EXPECT_EQ(fake_ovra::UnfinishedOrderRequests(), 0);
  EXPECT_TRUE(log_->Lines().empty());
}

TEST_F(GatewayTest, LoginFieldsTheBrokerCannotCarryAreRefused) {
  const std::pair<void (*)(message::BrokerAccount&), const char*> cases[] = {
      {[](message::BrokerAccount& a) {
         // The explicit length keeps the zero byte and what follows it; built from the literal
         // alone, the string would end at "u01".
         a.set_broker_username(
             std::string("u01\0"
                         "x",
                         5));
       },
       "OVRA:broker_username contains a zero byte"},
      {[](message::BrokerAccount& a) { a.set_broker_username(std::string(15, 'u')); },
       "OVRA:broker_username longer than 14 characters"},
      {[](message::BrokerAccount& a) {
         a.set_broker_password(
             std::string("pw\0"
                         "rest",
                         7));
       },
       "OVRA:broker_password contains a zero byte"},
      {[](message::BrokerAccount& a) { a.set_broker_password(std::string(41, 'p')); },
       "OVRA:broker_password longer than 40 characters"},
      {[](message::BrokerAccount& a) { a.set_broker_id("20112011201"); },
       "OVRA:broker_id longer than 10 characters"},
      {[](message::BrokerAccount& a) {
         a.set_broker_uri(
             std::string("127.0.0.1:7001\0"
                         "9",
                         16));
       },
       "OVRA:broker_uri contains a zero byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.second);
    // Clears the account replies of the previous case, so exactly one is expected. The log is not
    // cleared here, but each text occurs in one case only, so its count is still 1.
    fake_ovra::Reset();
    message::BrokerAccount account = Account();
    c.first(account);
    on_login_req_cb(account);
    EXPECT_EQ(g_ltsstk, nullptr);
    ASSERT_EQ(fake_ovra::Accounts().size(), 1u);
    EXPECT_EQ(fake_ovra::Accounts()[0].status().state(), message::BrokerAccount::AS_ERROR);
    EXPECT_EQ(fake_ovra::Accounts()[0].status().err_msg(), c.second);
    EXPECT_EQ(ErrorLines(c.second), 1u);
  }
  EXPECT_TRUE(fake_trader::All().empty());
  EXPECT_EQ(fake_ovra::UnfinishedOrderRequests(), 0);
  // At the widths the login goes out whole.
  message::BrokerAccount account = Account();
  account.set_broker_id(std::string(10, '2'));
  account.set_broker_username(std::string(14, 'u'));
  account.set_broker_password(std::string(40, 'p'));
  on_login_req_cb(account);
  ASSERT_NE(g_ltsstk, nullptr);
  EXPECT_EQ(g_ltsstk->user_id(), std::string(14, 'u'));
}

TEST_F(GatewayTest, SecondLoginReplacesTheSession) {
  message::BrokerAccount account = Account();
  on_login_req_cb(account);
  const std::vector<std::string> first_steps = {"query_unfinished_orders_req",
                                                "CreateFtdcTraderApi"};
  std::vector<std::string> journal = JournalEntries();
  ASSERT_GE(journal.size(), 2u);
  // The platform is asked for its unfinished orders before the trader API is created.
  EXPECT_EQ(std::vector<std::string>(journal.begin(), journal.begin() + 2), first_steps);
  FakeTraderApi* first = fake_trader::Last();
  const std::string first_dir = first->flow_path();
  EXPECT_TRUE(boost::filesystem::is_directory(first_dir));
  // A prefix test: rfind from position 0 can match only at the start.
  EXPECT_EQ(first_dir.rfind(g_flow_dir, 0), 0u);
  EXPECT_EQ(first_dir.back(), '/');
  EXPECT_FALSE(log_->Has(el::Level::Info, "clean lts"));

  on_login_req_cb(account);
  EXPECT_TRUE(log_->Has(el::Level::Info, "clean lts"));
  EXPECT_TRUE(first->released());
  EXPECT_EQ(first->spi(), nullptr);
  FakeTraderApi* second = fake_trader::Last();
  ASSERT_NE(second, first);
  // Each login gets its own flow directory, so the new API does not share files with the one just
  // released.
  EXPECT_NE(second->flow_path(), first_dir);
  EXPECT_TRUE(boost::filesystem::is_directory(second->flow_path()));
  EXPECT_TRUE(boost::filesystem::is_directory(first_dir));  // left in place
  EXPECT_EQ(second->spi(), g_ltsstk);
  EXPECT_EQ(fake_ovra::UnfinishedOrderRequests(), 2);
}

TEST_F(GatewayTest, CallbacksFromTheApiThreadWhileThePlatformThreadWorks) {
  FakeTraderApi& api = LoggedIn();
  std::thread api_thread([] {
    for (int i = 0; i < 100; ++i) {
      CSecurityFtdcOrderField order = OrderRecord(7, 9, "14", kOrderStatusWorking, 0, "S1");
      g_ltsstk->OnRtnOrder(&order);
      CSecurityFtdcTradeField trade = TradeRecord("S1", "1.0", 1);
      g_ltsstk->OnRtnTrade(&trade);
      g_ltsstk->OnFrontConnected();
    }
  });
  for (int i = 0; i < 100; ++i) {
    message::Order order;
    order.set_cl_ord_id("c" + std::to_string(i));
    order.set_volume(1);
    on_place_order_req_cb(order);
    AddUnfinished("7:9:" + std::to_string(i), "u", message::OrderStatus_New, 0);
    on_query_cash_req_cb();
  }
  // Joined before the logout, because the thread's callbacks go through g_ltsstk and the logout
  // releases the session's API.
  api_thread.join();
  on_logout_req_cb();
  EXPECT_TRUE(api.released());
  EXPECT_EQ(api.inserts().size(), 100u);
}
