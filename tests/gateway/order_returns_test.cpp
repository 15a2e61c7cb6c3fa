#include "gateway_fixture.h"

TEST_F(GatewayTest, OrderReturnMapsStatusAndRegistersTheExchangeOrderId) {
  const std::pair<char, int32_t> cases[] = {
      {'0', message::OrderStatus_Filled},  {'1', message::OrderStatus_PartiallyFilled},
      {'2', message::OrderStatus_Expired}, {'3', message::OrderStatus_New},
      {'4', message::OrderStatus_Expired}, {'5', message::OrderStatus_Canceled}};
  LoggedIn();
  RegisterOrderKey("7:9:14", "c1");
  for (const auto& c : cases) {
    fake_ovra::Reset();
    CSecurityFtdcOrderField record = OrderRecord(7, 9, "14", c.first, 40, "S100");
    g_ltsstk->OnRtnOrder(&record);
    ASSERT_EQ(fake_ovra::Orders().size(), 1u) << c.first;
    message::Order expected;
    expected.set_order_id("7:9:14");
    expected.set_cl_ord_id("c1");
    expected.set_ex_ord_id("S100");
    expected.set_status(c.second);
    if (c.second == message::OrderStatus_Canceled) expected.set_ord_rej_reason_detail("");
    expected.set_filled_volume(40);
    EXPECT_EQ(fake_ovra::Orders()[0].SerializeAsString(), expected.SerializeAsString()) << c.first;
  }
  EXPECT_EQ(g_ltsstk->flow().FindOrderKey("SSE", "S100"), "7:9:14");
}

TEST_F(GatewayTest, OrderReturnsThatCannotBeReportedAreDropped) {
  LoggedIn();
  RegisterOrderKey("7:9:14", "c1");
  RegisterOrderKey("7:9:15", "");  // registered without cl_ord_id
  log_->Clear();
  CSecurityFtdcOrderField unknown = OrderRecord(7, 9, "99", kOrderStatusWorking, 0, "S1");
  CSecurityFtdcOrderField empty_cl = OrderRecord(7, 9, "15", kOrderStatusWorking, 0, "S2");
  CSecurityFtdcOrderField odd_status = OrderRecord(7, 9, "14", '6', 0, "S3");
  g_ltsstk->OnRtnOrder(&unknown);
  g_ltsstk->OnRtnOrder(&empty_cl);
  g_ltsstk->OnRtnOrder(&odd_status);
  g_ltsstk->OnRtnOrder(nullptr);
  EXPECT_TRUE(fake_ovra::Orders().empty());
  EXPECT_EQ(g_ltsstk->flow().FindOrderKey("SSE", "S1"), "");
  EXPECT_EQ(g_ltsstk->flow().FindOrderKey("SSE", "S2"), "");
  EXPECT_EQ(g_ltsstk->flow().FindOrderKey("SSE", "S3"),
            "7:9:14");                 // registered before the status check
  EXPECT_TRUE(log_->Lines().empty());  // no line for a dropped return
}

TEST_F(GatewayTest, OrderReturnDetails) {
  LoggedIn();
  RegisterOrderKey("7:9:14", "c1");
  RegisterOrderKey("3:4:8", "c2");  // entered through another front

  CSecurityFtdcOrderField no_sys_id = OrderRecord(7, 9, "14", kOrderStatusWorking, 0, "");
  g_ltsstk->OnRtnOrder(&no_sys_id);
  CSecurityFtdcOrderField canceled = OrderRecord(7, 9, "14", kOrderStatusCanceled, 10, "S1");
  CopyText(canceled.status_msg, "\xd2\xd1\xb3\xb7\xb5\xa5");  // GBK text
  g_ltsstk->OnRtnOrder(&canceled);
  CSecurityFtdcOrderField other_front = OrderRecord(3, 4, "8", kOrderStatusPartlyFilled, 5, "S2");
  g_ltsstk->OnRtnOrder(&other_front);

  const auto orders = fake_ovra::Orders();
  ASSERT_EQ(orders.size(), 3u);
  EXPECT_FALSE(orders[0].has_ex_ord_id());
  EXPECT_EQ(orders[1].ord_rej_reason_detail(), "已撤单");
  EXPECT_EQ(orders[2].order_id(), "3:4:8");
  EXPECT_EQ(orders[2].cl_ord_id(), "c2");
}

TEST_F(GatewayTest, TradeReturn) {
  LoggedIn();
  RegisterOrderKey("7:9:14", "c1");
  g_ltsstk->flow().registry().RegisterExchangeOrderId("SSE", "S1", "7:9:14");
  CSecurityFtdcTradeField known = TradeRecord("S1", "10.5", 300, "09:30:00", " 0000000042");
  g_ltsstk->OnRtnTrade(&known);
  CSecurityFtdcTradeField unknown = TradeRecord("S9", " 2.25x", 4, "09:30:00", "43");
  g_ltsstk->OnRtnTrade(&unknown);
  g_ltsstk->OnRtnTrade(nullptr);
  g_ltsstk->OnRtnTrade(&known);  // the same fill again: already sent on this connection
  const auto reports = fake_ovra::ExecRpts();
  ASSERT_EQ(reports.size(), 2u);
  message::ExecRpt expected;
  expected.set_order_id("7:9:14");
  expected.set_cl_ord_id("c1");
  expected.set_exec_type(message::ExecType_Trade);
  expected.set_price(10.5);
  expected.set_volume(300);
  expected.set_amount(3150);
  expected.set_exec_id("SSE:0000000042");  // exchange and trade id, without blanks
  EXPECT_EQ(reports[0].SerializeAsString(), expected.SerializeAsString());
  expected.set_exec_id("SSE:43");
  expected.set_order_id("");
  expected.set_cl_ord_id("");
  expected.set_price(2.25);
  expected.set_volume(4);
  expected.set_amount(9);
  EXPECT_EQ(reports[1].SerializeAsString(), expected.SerializeAsString());
}

TEST_F(GatewayTest, InsertRefusals) {
  const std::pair<int32_t, int32_t> cases[] = {
      {kErrUnknownInstrument, message::OrderRejectReason_IllegalSymbol},
      {kErrBadVolume, message::OrderRejectReason_UnknownReason},
      {kErrBadPrice, message::OrderRejectReason_UnknownReason},
      {kErrNoCash, message::OrderRejectReason_NoEnoughCash},
      {50, message::OrderRejectReason_NoEnoughPosition}};
  LoggedIn();
  CSecurityFtdcInputOrderField record;
  std::memset(&record, 0, sizeof(record));
  for (const auto& c : cases) {
    fake_ovra::Reset();
    const std::string ref = std::to_string(14 + (&c - cases));
    RegisterOrderKey(("7:9:" + ref).c_str(), ("c" + ref).c_str());
    CopyText(record.order_ref, ref);
    CSecurityFtdcRspInfoField info = Error(c.first, "\xd6\xd0");
    // The broker tells a refusal twice, in the insert's answer and as an error return:
    // the platform hears it once.
    g_ltsstk->OnRspOrderInsert(&record, &info, 3, true);
    g_ltsstk->OnErrRtnOrderInsert(&record, &info);
    ASSERT_EQ(fake_ovra::Orders().size(), 1u) << c.first;
    message::Order expected;
    expected.set_cl_ord_id("c" + ref);
    expected.set_order_id("7:9:" + ref);
    expected.set_status(message::OrderStatus_Rejected);
    expected.set_ord_rej_reason(c.second);
    expected.set_ord_rej_reason_detail(std::to_string(c.first) + "(中)");
    for (const auto& sent : fake_ovra::Orders())
      EXPECT_EQ(sent.SerializeAsString(), expected.SerializeAsString()) << c.first;
  }
  // No error, or a record or error info missing: nothing.
  fake_ovra::Reset();
  CSecurityFtdcRspInfoField ok = Error(kErrNone, "");
  g_ltsstk->OnRspOrderInsert(&record, &ok, 3, true);
  g_ltsstk->OnRspOrderInsert(&record, nullptr, 3, true);
  g_ltsstk->OnErrRtnOrderInsert(nullptr, &ok);
  g_ltsstk->OnErrRtnOrderInsert(&record, nullptr);
  EXPECT_TRUE(fake_ovra::Orders().empty());
  // Unknown key: cl_ord_id set, empty.
  CopyText(record.order_ref, "77");
  CSecurityFtdcRspInfoField info = Error(kErrUnknownInstrument, "x");
  g_ltsstk->OnErrRtnOrderInsert(&record, &info);
  ASSERT_EQ(fake_ovra::Orders().size(), 1u);
  EXPECT_TRUE(fake_ovra::Orders()[0].has_cl_ord_id());
  EXPECT_EQ(fake_ovra::Orders()[0].cl_ord_id(), "");
}

TEST_F(GatewayTest, ActionRefusals) {
  const std::pair<int32_t, int32_t> cases[] = {
      {18, message::CancelOrderRejectReason_BrokerOption},
      {23, message::CancelOrderRejectReason_UnknownOrder},
      {24, message::CancelOrderRejectReason_AlreadyInPendingCancel},
      {kErrUnknownOrder, message::CancelOrderRejectReason_UnknownOrder},
      {kErrOrderFinal, message::CancelOrderRejectReason_OrderFinalized},
      {99, message::OrderRejectReason_UnknownReason}};
  LoggedIn();
  RegisterOrderKey("3:4:8", "c2");
  CSecurityFtdcOrderActionField record;
  std::memset(&record, 0, sizeof(record));
  record.front_id = 3;
  record.session_id = 4;
  CopyText(record.order_ref, "8");
  for (const auto& c : cases) {
    fake_ovra::Reset();
    CSecurityFtdcRspInfoField info = Error(c.first, "y");
    g_ltsstk->OnRspOrderAction(&record, &info, 5, true);
    g_ltsstk->OnErrRtnOrderAction(&record, &info);
    ASSERT_EQ(fake_ovra::ExecRpts().size(), 2u) << c.first;
    message::ExecRpt expected;
    expected.set_order_id("3:4:8");
    expected.set_cl_ord_id("c2");
    expected.set_exec_type(message::ExecType_CancelRejected);
    expected.set_ord_rej_reason(c.second);
    expected.set_ord_rej_reason_detail(std::to_string(c.first) + "(y)");
    for (const auto& sent : fake_ovra::ExecRpts())
      EXPECT_EQ(sent.SerializeAsString(), expected.SerializeAsString()) << c.first;
  }
  fake_ovra::Reset();
  g_ltsstk->OnRspOrderAction(&record, nullptr, 5, true);
  g_ltsstk->OnErrRtnOrderAction(&record, nullptr);
  EXPECT_TRUE(fake_ovra::ExecRpts().empty());
}

TEST_F(GatewayTest, RegistryRules) {
  LoggedIn();
  RegisterOrderKey("1:2:3", "first");
  RegisterOrderKey("1:2:3", "second");  // the later one wins
  RegisterOrderKey("", "none");         // an empty key changes nothing
  EXPECT_EQ(g_ltsstk->flow().FindClOrdId("1:2:3"), "second");
  EXPECT_EQ(g_ltsstk->flow().FindClOrdId(""), "");
  g_ltsstk->flow().registry().RegisterExchangeOrderId("SSE", "", "1:2:3");
  EXPECT_EQ(g_ltsstk->flow().FindOrderKey("SSE", ""), "");
}
