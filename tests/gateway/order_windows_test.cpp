// Orders in the windows around link events: before the broker login, a resent place
// request, cancels of keys the broker does not know, equal exchange order numbers on two
// exchanges, a second account login, and a front address that cannot be used.
#include <chrono>
#include <thread>

#include "gateway_fixture.h"
#include "order_key.h"

namespace {

const char* kNotConnected = "OVRA:与柜台的连接已经断开";

message::Order Buy(const std::string& cl_ord_id, const char* exchange = "SHSE") {
  message::Order order;
  order.set_cl_ord_id(cl_ord_id);
  order.set_exchange(exchange);
  order.set_sec_id("600000");
  order.set_order_type(0);
  order.set_price(10);
  order.set_volume(100);
  return order;
}

message::Order CancelOf(const std::string& order_id, const std::string& cl_ord_id) {
  message::Order order;
  order.set_order_id(order_id);
  order.set_cl_ord_id(cl_ord_id);
  order.set_sec_id("600000");
  return order;
}

}  // namespace

TEST_F(GatewayTest, OrdersAreRefusedUntilTheCurrentConnectionIsLoggedIn) {
  struct Window {
    const char* name;
    void (*enter)();
  };
  const Window windows[] = {
      {"connected, first login pending", [] {}},
      {"front dropped", [] { g_ltsstk->OnFrontDisconnected(0); }},
      {"reconnected, re-login pending", [] { g_ltsstk->OnFrontConnected(); }},
      {"logged out",
       [] {
         LoginOk();
         g_ltsstk->OnRspUserLogout(nullptr, nullptr, 3, true);
       }},
  };
  FakeTraderApi& api = Connect();
  NothingUnfinished();
  int n = 0;
  for (const Window& w : windows) {
    SCOPED_TRACE(w.name);
    w.enter();
    fake_ovra::Reset();
    message::Order order = Buy("w" + std::to_string(++n));
    on_place_order_req_cb(order);
    message::Order cancel = CancelOf("7:9:14", "w0");
    on_cancel_order_req_cb(cancel);
    ASSERT_EQ(fake_ovra::Orders().size(), 1u);
    message::Order refused = Buy("w" + std::to_string(n));
    refused.set_status(message::OrderStatus_Rejected);
    refused.set_ord_rej_reason(message::OrderRejectReason_TradingChannelNotConnected);
    refused.set_ord_rej_reason_detail(kNotConnected);
    EXPECT_EQ(fake_ovra::Orders()[0].SerializeAsString(), refused.SerializeAsString());
    ASSERT_EQ(fake_ovra::ExecRpts().size(), 1u);
    message::ExecRpt cancel_refused;
    cancel_refused.set_cl_ord_id("w0");
    cancel_refused.set_order_id("");
    cancel_refused.set_exec_type(message::ExecType_CancelRejected);
    cancel_refused.set_ord_rej_reason(-1);
    cancel_refused.set_ord_rej_reason_detail(kNotConnected);
    EXPECT_EQ(fake_ovra::ExecRpts()[0].SerializeAsString(), cancel_refused.SerializeAsString());
  }
  EXPECT_TRUE(api.inserts().empty());
  EXPECT_TRUE(api.actions().empty());
  // Logged in again: the order goes out under the new login's ids.
  g_ltsstk->OnFrontConnected();
  LoginOk(8, 21, "40");
  message::Order order = Buy("after");
  on_place_order_req_cb(order);
  ASSERT_EQ(api.inserts().size(), 1u);
  EXPECT_EQ(fake_ovra::Orders().back().order_id(), "8:21:42");
}

TEST_F(GatewayTest, AKnownClOrdIdNeverBecomesASecondBrokerOrder) {
  FakeTraderApi& api = LoggedIn();
  AddUnfinished("7:9:3", "listed", message::OrderStatus_New, 0);
  message::Order first = Buy("c1");
  on_place_order_req_cb(first);
  ASSERT_EQ(api.inserts().size(), 1u);
  const std::size_t reports = fake_ovra::Orders().size();
  for (const char* cl_ord_id : {"c1", "listed"}) {
    message::Order again = Buy(cl_ord_id);
    on_place_order_req_cb(again);
    EXPECT_TRUE(log_->Includes(el::Level::Error,
                               std::string("cl_ord_id ") + cl_ord_id + " is known already"));
  }
  EXPECT_EQ(api.inserts().size(), 1u);
  EXPECT_EQ(fake_ovra::Orders().size(), reports);  // no report under the known ids
  EXPECT_EQ(g_ltsstk->flow().FindClOrdId("7:9:14"), "c1");
}

TEST_F(GatewayTest, RefusedCancelOfAnUnknownKeyNamesTheRequest) {
  LoggedIn();
  message::Order cancel = CancelOf("7:9:77", "c77");
  on_cancel_order_req_cb(cancel);
  CSecurityFtdcOrderActionField record;
  std::memset(&record, 0, sizeof(record));
  record.front_id = 7;
  record.session_id = 9;
  CopyText(record.order_ref, "77");
  CSecurityFtdcRspInfoField info = Error(kErrUnknownOrder, "unknown");
  g_ltsstk->OnRspOrderAction(&record, &info, 3, true);
  g_ltsstk->OnErrRtnOrderAction(&record, &info);
  ASSERT_EQ(fake_ovra::ExecRpts().size(), 2u);
  for (const auto& report : fake_ovra::ExecRpts()) {
    EXPECT_EQ(report.cl_ord_id(), "c77");
    EXPECT_EQ(report.order_id(), "7:9:77");
    EXPECT_EQ(report.ord_rej_reason(), message::CancelOrderRejectReason_UnknownOrder);
  }
  // Forgotten after the broker's last answer.
  g_ltsstk->OnErrRtnOrderAction(&record, &info);
  EXPECT_EQ(fake_ovra::ExecRpts().back().cl_ord_id(), "");
}

TEST_F(GatewayTest, FillsFindTheirOrderByExchangeAndExchangeOrderNumber) {
  LoggedIn();
  message::Order sse = Buy("sse", "SHSE");
  on_place_order_req_cb(sse);
  message::Order sze = Buy("sze", "SZSE");
  on_place_order_req_cb(sze);
  // Both exchanges number their first order 000000000001.
  CSecurityFtdcOrderField sse_booked =
      OrderRecord(7, 9, "14", kOrderStatusWorking, 0, "000000000001", "SSE");
  CSecurityFtdcOrderField sze_booked =
      OrderRecord(7, 9, "15", kOrderStatusWorking, 0, "000000000001", "SZE");
  g_ltsstk->OnRtnOrder(&sse_booked);
  g_ltsstk->OnRtnOrder(&sze_booked);
  CSecurityFtdcTradeField sse_fill =
      TradeRecord("000000000001", "10", 100, "09:31:00", "0000000001", "SSE");
  g_ltsstk->OnRtnTrade(&sse_fill);
  CSecurityFtdcTradeField sze_fill =
      TradeRecord("000000000001", "10", 100, "09:31:00", "0000000001", "SZE");
  g_ltsstk->OnRtnTrade(&sze_fill);
  const auto reports = fake_ovra::ExecRpts();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].cl_ord_id(), "sse");
  EXPECT_EQ(reports[0].exec_id(), "SSE:0000000001");
  EXPECT_EQ(reports[1].cl_ord_id(), "sze");
  EXPECT_EQ(reports[1].exec_id(), "SZE:0000000001");
}

TEST_F(GatewayTest, ASecondAccountLoginKeepsTheOrdersOfTheFirst) {
  ovra::ManualLinkClock& clock = ManualTime();
  LoggedIn();
  message::Order booked = Buy("booked");
  on_place_order_req_cb(booked);
  message::Order unsent = Buy("unsent");  // never confirmed by the broker
  on_place_order_req_cb(unsent);
  CSecurityFtdcOrderField booked_record = OrderRecord(7, 9, "14", kOrderStatusWorking, 0, "S1");
  g_ltsstk->OnRtnOrder(&booked_record);
  clock.Advance(OrderFlow::kSettleTime);  // the unsent order is old enough to be judged

  message::BrokerAccount account = Account();
  on_login_req_cb(account);  // replaces the session
  EXPECT_TRUE(fake_trader::All().front()->released());
  FakeTraderApi& api = *fake_trader::Last();
  g_ltsstk->OnFrontConnected();
  LoginOk(7, 30, "20");
  // The first session's orders are still known: a resend is refused, a later fill
  // reported.
  message::Order resent = Buy("booked");
  on_place_order_req_cb(resent);
  EXPECT_TRUE(api.inserts().empty());
  CSecurityFtdcTradeField fill = TradeRecord("S1", "10", 100, "09:31:00", "T1");
  g_ltsstk->OnRtnTrade(&fill);
  EXPECT_EQ(fake_ovra::ExecRpts().back().cl_ord_id(), "booked");
  // The unsent order is settled by the new session's reconciliation.
  AddUnfinished("7:9:14", "booked", message::OrderStatus_New, 0);
  ASSERT_EQ(api.order_queries().size(), 1u);
  CSecurityFtdcOrderField listed = OrderRecord(7, 9, "14", kOrderStatusFilled, 100, "S1");
  g_ltsstk->OnRspQryOrder(&listed, nullptr, 3, true);
  g_ltsstk->OnRspQryTrade(&fill, nullptr, 4, true);  // sent on this connection already
  EXPECT_EQ(fake_ovra::ExecRpts().size(), 1u);
  std::vector<std::pair<std::string, int32_t>> finals;
  for (const auto& order : fake_ovra::Orders())
    if (order.status() == message::OrderStatus_Rejected ||
        order.status() == message::OrderStatus_Filled)
      finals.emplace_back(order.cl_ord_id(), order.ord_rej_reason());
  EXPECT_EQ(finals,
            (std::vector<std::pair<std::string, int32_t>>{
                {"unsent", message::OrderRejectReason_TradingChannelNotConnected}, {"booked", 0}}));
}

TEST_F(GatewayTest, AFrontAddressThatCannotBeUsedIsReportedAsAnError) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "no host and port"},
      {"127.0.0.1", "no host and port"},
      {"127.0.0.1:http", "the port is not a number"},
      {"127.0.0.1:70000", "the port is out of range"},
      {"127.0.0.1:7001?reconnect_ms=100&reconnect_ms=200", "repeated key reconnect_ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    fake_ovra::Reset();
    message::BrokerAccount account = Account(c.first);
    on_login_req_cb(account);
    ASSERT_EQ(fake_ovra::Accounts().size(), 1u);
    const auto status = fake_ovra::Accounts()[0].status();
    EXPECT_EQ(status.state(), message::BrokerAccount::AS_ERROR);
    EXPECT_EQ(status.err_msg(), std::string("OVRA:front address cannot be used: ") + c.second);
  }
  fake_ovra::Reset();
  message::BrokerAccount good = Account("127.0.0.1:7001?reconnect_ms=100");
  on_login_req_cb(good);
  EXPECT_TRUE(fake_ovra::Accounts().empty());
}

TEST_F(GatewayTest, ARefusalLostWithThePlatformLinkIsToldAgain) {
  Connect();  // not logged in yet: the order is refused
  NothingUnfinished();
  message::Order order = Buy("early");
  on_place_order_req_cb(order);
  ASSERT_EQ(fake_ovra::Orders().size(), 1u);
  const message::Order refused = fake_ovra::Orders()[0];
  EXPECT_EQ(refused.ord_rej_reason(), message::OrderRejectReason_TradingChannelNotConnected);
  // That report died with the link: the platform resends, then lists it without
  // order_id. The resend makes no order; the listing gets the same Rejected again.
  fake_ovra::Reset();
  message::Order resent = Buy("early");
  on_place_order_req_cb(resent);
  EXPECT_TRUE(fake_ovra::Orders().empty());
  message::QueryOrderRsp answer;
  *answer.add_data() = Buy("early");
  on_query_unfinished_orders_cb(answer);
  ASSERT_EQ(fake_ovra::Orders().size(), 1u);
  EXPECT_EQ(fake_ovra::Orders()[0].SerializeAsString(), refused.SerializeAsString());
  EXPECT_TRUE(fake_trader::Last()->inserts().empty());
}

TEST_F(GatewayTest, AnInsertRefusalDeliveredAfterAReloginFindsItsOrder) {
  LoggedIn();
  message::Order order = Buy("before");
  on_place_order_req_cb(order);
  ASSERT_EQ(fake_ovra::Orders().back().order_id(), "7:9:14");
  // The front drops; the refusal comes from the resumed flow after the re-login, which
  // gave a new session id.
  g_ltsstk->OnFrontDisconnected(0);
  g_ltsstk->OnFrontConnected();
  LoginOk(7, 10, "30");
  CSecurityFtdcInputOrderField record;
  std::memset(&record, 0, sizeof(record));
  CopyText(record.order_ref, "14");
  CSecurityFtdcRspInfoField info = Error(kErrNoCash, "cash");
  g_ltsstk->OnErrRtnOrderInsert(&record, &info);
  const auto refused = fake_ovra::Orders().back();
  EXPECT_EQ(refused.cl_ord_id(), "before");
  EXPECT_EQ(refused.order_id(), "7:9:14");
  EXPECT_EQ(refused.ord_rej_reason(), message::OrderRejectReason_NoEnoughCash);
}

// A login whose maximum order reference is below references already used (the last orders
// before a drop never reached the broker) does not hand them out again, neither after a
// re-login nor in a session that replaced this one: an insert answer names its order by
// reference only.
TEST_F(GatewayTest, OrderReferencesAreNotUsedTwiceWhenALoginReportsALowerMaximum) {
  LoggedIn();  // maximum 12: the first reference is 14
  for (const char* id : {"a", "b", "c"}) {
    message::Order order = Buy(id);
    on_place_order_req_cb(order);
  }
  ASSERT_EQ(fake_ovra::Orders().back().order_id(), "7:9:16");
  g_ltsstk->OnFrontDisconnected(0);
  g_ltsstk->OnFrontConnected();
  LoginOk(7, 10, "14");  // the broker got only the first
  message::Order next = Buy("d");
  on_place_order_req_cb(next);
  EXPECT_EQ(fake_ovra::Orders().back().order_id(), "7:10:17");
  // A second account login replaces the session; its broker login reports 14 again.
  message::BrokerAccount account = Account();
  on_login_req_cb(account);
  g_ltsstk->OnFrontConnected();
  LoginOk(7, 11, "14");
  NothingUnfinished();
  message::Order after = Buy("e");
  on_place_order_req_cb(after);
  EXPECT_EQ(fake_ovra::Orders().back().order_id(), "7:11:18");
  // A broker maximum above them still counts from the broker's.
  g_ltsstk->OnFrontDisconnected(0);
  g_ltsstk->OnFrontConnected();
  LoginOk(7, 12, "40");
  message::Order later = Buy("f");
  on_place_order_req_cb(later);
  EXPECT_EQ(fake_ovra::Orders().back().order_id(), "7:12:42");
}

TEST_F(GatewayTest, PlaceRequestsWaitForThePlatformsUnfinishedOrders) {
  // A restarted gateway: the platform's list is not there yet when a resend of one of
  // its orders comes. It is held, and once the list names it, it is not placed again.
  FakeTraderApi& api = Connect();
  LoginOk();
  message::Order resent = Buy("open-at-platform");
  on_place_order_req_cb(resent);
  message::Order fresh = Buy("new");
  on_place_order_req_cb(fresh);
  EXPECT_TRUE(api.inserts().empty());
  EXPECT_TRUE(fake_ovra::Orders().empty());
  AddUnfinished("1:1:2", "open-at-platform", message::OrderStatus_New, 0);
  ASSERT_EQ(api.inserts().size(), 1u);  // only the new order
  EXPECT_EQ(fake_ovra::Orders().back().cl_ord_id(), "new");
  EXPECT_TRUE(log_->Includes(el::Level::Error, "cl_ord_id open-at-platform is known already"));
}

TEST_F(GatewayTest, HeldPlaceRequestsGoOutWhenThePlatformDoesNotAnswer) {
  ovra::ManualLinkClock& clock = ManualTime();
  FakeTraderApi& api = Connect();  // the account login asks for the unfinished orders
  LoginOk();
  message::Order order = Buy("waiting");
  on_place_order_req_cb(order);
  EXPECT_TRUE(api.inserts().empty());
  // Held exactly kHoldPlacesFor from the request for the unfinished orders.
  ASSERT_TRUE(ovra_test::HappensAfterExactly(clock, OrderFlow::kHoldPlacesFor,
                                             [&] { return !api.inserts().empty(); }));
  ASSERT_EQ(api.inserts().size(), 1u);
  EXPECT_TRUE(log_->Includes(el::Level::Error, "did not arrive within 2000 ms; 1 place requests"));
}
