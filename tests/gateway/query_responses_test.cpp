#include <cmath>
#include <iterator>

#include "gateway_fixture.h"

namespace {

CSecurityFtdcInvestorPositionField PositionRecord(const char* instrument, char kind, char day,
                                                  int32_t volume, int32_t frozen, double cost,
                                                  const char* exchange = "SSE") {
  CSecurityFtdcInvestorPositionField record;
  std::memset(&record, 0, sizeof(record));
  CopyText(record.instrument_id, instrument);
  record.posi_direction = kind;
  record.position_date = day;
  record.position = volume;
  record.frozen_volume = frozen;
  record.position_cost = cost;
  CopyText(record.exchange_id, exchange);
  return record;
}

}  // namespace

class ReconcileTest : public GatewayTest {
 protected:
  // Logged in with one unfinished order 7:9:5 (platform knows `filled`), its order
  // answered by the broker with `traded` and status '1'.
  void AnswerOrder(double filled, int32_t traded, char status = '1') {
    api_ = &Connect();
    AddUnfinished("7:9:5", "c5", message::OrderStatus_PartiallyFilled, filled);
    LoginOk();
    EXPECT_EQ(api_->order_queries().size(), 1u);
    CSecurityFtdcOrderField order = OrderRecord(7, 9, "5", status, traded, "S5");
    g_ltsstk->OnRspQryOrder(&order, nullptr, 2, true);
  }

  void AnswerTrades(const std::vector<int32_t>& volumes) {
    for (std::size_t i = 0; i < volumes.size(); ++i) {
      // Arrival order reversed against time order: the replay follows the times.
      const std::string time = "09:3" + std::to_string(volumes.size() - i) + ":00";
      CSecurityFtdcTradeField trade = TradeRecord("S5", "10.5", volumes[volumes.size() - 1 - i],
                                                  time.c_str());
      g_ltsstk->OnRspQryTrade(&trade, nullptr, 3, i + 1 == volumes.size());
    }
  }

  FakeTraderApi* api_ = nullptr;
};

TEST_F(ReconcileTest, KnownFillsAreCountedAndOnlyNewOnesReplayed) {
  struct Case {
    double known;
    int32_t traded;
    std::vector<int32_t> trades;
    std::vector<int32_t> replayed;
  };
  const Case cases[] = {
      {300, 400, {100, 200, 100}, {100}},
      {150, 200, {100, 100}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.known);
    TearDown();
    SetUp();
    AnswerOrder(c.known, c.traded);
    ASSERT_EQ(fake_ovra::Orders().size(), 1u);
    message::Order expected;
    expected.set_cl_ord_id("c5");
    expected.set_order_id("7:9:5");
    expected.set_status(message::OrderStatus_PartiallyFilled);
    expected.set_filled_volume(c.traded);
    EXPECT_EQ(fake_ovra::Orders()[0].SerializeAsString(), expected.SerializeAsString());
    EXPECT_EQ(FillChangeCount(), 1);
    ASSERT_EQ(api_->trade_queries().size(), 1u);
    EXPECT_STREQ(api_->trade_queries()[0].record.investor_id, "u01");
    AnswerTrades(c.trades);
    const auto reports = fake_ovra::ExecRpts();
    ASSERT_EQ(reports.size(), c.replayed.size());
    for (std::size_t i = 0; i < reports.size(); ++i) {
      message::ExecRpt replay;
      replay.set_cl_ord_id("c5");
      replay.set_order_id("S5");
      replay.set_exec_type(message::ExecType_Trade);
      replay.set_price(10.5);
      replay.set_volume(c.replayed[i]);
      EXPECT_EQ(reports[i].SerializeAsString(), replay.SerializeAsString());
    }
    EXPECT_EQ(g_ltsstk->flow().UnfinishedOrderCount(), 0u);
  }
}

TEST_F(ReconcileTest, StatusOnlyChangeIsReportedWithoutTradeQuery) {
  AnswerOrder(100, 100, '0');
  ASSERT_EQ(fake_ovra::Orders().size(), 1u);
  EXPECT_EQ(fake_ovra::Orders()[0].status(), message::OrderStatus_Filled);
  EXPECT_TRUE(api_->trade_queries().empty());
  EXPECT_EQ(g_ltsstk->flow().UnfinishedOrderCount(), 1u);  // kept when no fill changed
  EXPECT_EQ(g_ltsstk->flow().FindOrderKey("S5"), "7:9:5");
}

TEST_F(ReconcileTest, UnchangedUnknownAndOddOrdersSendNothingButRegister) {
  FakeTraderApi& api = Connect();
  AddUnfinished("7:9:5", "c5", message::OrderStatus_PartiallyFilled, 100);
  LoginOk();
  CSecurityFtdcOrderField same = OrderRecord(7, 9, "5", '1', 100, "S5");
  CSecurityFtdcOrderField other = OrderRecord(7, 9, "6", '0', 50, "S6");
  CSecurityFtdcOrderField odd = OrderRecord(7, 9, "5", 'x', 300, "S7");
  g_ltsstk->OnRspQryOrder(&same, nullptr, 2, false);
  g_ltsstk->OnRspQryOrder(&other, nullptr, 2, false);
  g_ltsstk->OnRspQryOrder(&odd, nullptr, 2, true);
  EXPECT_TRUE(fake_ovra::Orders().empty());
  EXPECT_TRUE(api.trade_queries().empty());
  EXPECT_EQ(g_ltsstk->flow().FindOrderKey("S6"), "7:9:6");
}

TEST_F(ReconcileTest, UnfinishedOrdersArrivingAfterLoginAreReconciled) {
  FakeTraderApi& api = LoggedIn();
  EXPECT_TRUE(api.order_queries().empty());
  message::QueryOrderRsp answer;
  for (const char* id : {"7:9:5", "7:9:5"}) {  // listed twice: the later values win
    message::Order* order = answer.add_data();
    order->set_order_id(id);
    order->set_cl_ord_id("c5");
    order->set_status(1);
    order->set_filled_volume(answer.data_size() == 1 ? 10 : 250.75);
  }
  on_query_unfinished_orders_cb(answer);
  ASSERT_EQ(api.order_queries().size(), 1u);
  auto entry = g_ltsstk->flow().FindUnfinishedOrder("7:9:5");
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->filled_volume, 250);
  EXPECT_EQ(g_ltsstk->flow().FindClOrdId("7:9:5"), "c5");
  CSecurityFtdcOrderField order = OrderRecord(7, 9, "5", '1', 350, "S5");
  g_ltsstk->OnRspQryOrder(&order, nullptr, 2, true);
  ASSERT_EQ(fake_ovra::Orders().size(), 1u);
  EXPECT_EQ(api.trade_queries().size(), 1u);
}

TEST_F(ReconcileTest, UnfinishedFilledVolumeIsClamped) {
  AddUnfinished("7:9:5", "c5", 1, 1e15);
  EXPECT_EQ(fake_trader::Last(), nullptr);  // no session yet: nothing stored
  LoggedIn();
  AddUnfinished("7:9:5", "c5", 1, 1e15);
  EXPECT_EQ(g_ltsstk->flow().FindUnfinishedOrder("7:9:5")->filled_volume, INT32_MAX);
  AddUnfinished("7:9:6", "c6", 1, std::nan(""));
  EXPECT_EQ(g_ltsstk->flow().FindUnfinishedOrder("7:9:6")->filled_volume, 0);
}

TEST_F(ReconcileTest, LiveFillBetweenLoginAndReplayIsReportedOnce) {
  // The platform knows 100; the broker's order answer already shows 200 (a new fill of
  // 100), whose live trade return arrives before the trade answers.
  AnswerOrder(100, 200);
  ASSERT_EQ(api_->trade_queries().size(), 1u);
  CSecurityFtdcTradeField live = TradeRecord("S5", "10.5", 100, "09:32:00");
  g_ltsstk->OnRtnTrade(&live);
  ASSERT_EQ(fake_ovra::ExecRpts().size(), 1u);
  EXPECT_EQ(fake_ovra::ExecRpts()[0].order_id(), "7:9:5");
  AnswerTrades({100, 100});
  EXPECT_EQ(fake_ovra::ExecRpts().size(), 1u);  // the replay does not repeat the fill
}

TEST_F(ReconcileTest, ErrorAnswersStillCloseTheirSequences) {
  AnswerOrder(300, 400);
  CSecurityFtdcTradeField trade = TradeRecord("S5", "10.5", 300, "09:31:00");
  g_ltsstk->OnRspQryTrade(&trade, nullptr, 3, false);
  CSecurityFtdcTradeField trade2 = TradeRecord("S5", "10.5", 100, "09:32:00");
  g_ltsstk->OnRspQryTrade(&trade2, nullptr, 3, false);
  CSecurityFtdcRspInfoField info = Error(9, "\xd6\xd0");
  g_ltsstk->OnRspQryTrade(nullptr, &info, 3, true);
  EXPECT_TRUE(log_->Has(el::Level::Error, "OnRspQryTrade Error: 中"));
  ASSERT_EQ(fake_ovra::ExecRpts().size(), 1u);
  EXPECT_EQ(fake_ovra::ExecRpts()[0].volume(), 100);
  EXPECT_EQ(g_ltsstk->flow().UnfinishedOrderCount(), 0u);

  g_ltsstk->OnRspQryOrder(nullptr, &info, 2, false);
  EXPECT_TRUE(log_->Has(el::Level::Error, "OnRspQryOrder Error: 中"));
  g_ltsstk->OnRspQryInvestorPosition(nullptr, &info, 4, true);
  EXPECT_TRUE(log_->Has(el::Level::Error, "OnRspQryInvestorPosition error, code:9 msg:中"));
  ASSERT_EQ(fake_ovra::Positions().size(), 1u);
  EXPECT_EQ(fake_ovra::Positions()[0].data_size(), 0);
}

TEST_F(GatewayTest, PositionAnswerAggregates) {
  FakeTraderApi& api = LoggedIn();
  message::Position request;
  request.set_sec_id("600000");
  request.set_exchange("ignored");
  on_query_position_req_cb(request);
  ASSERT_EQ(api.position_queries().size(), 1u);
  EXPECT_STREQ(api.position_queries()[0].record.instrument_id, "600000");
  EXPECT_STREQ(api.position_queries()[0].record.broker_id, "2011");

  const CSecurityFtdcInvestorPositionField records[] = {
      PositionRecord("600000", '2', '1', 300, 20, 3000.0),  // today's part
      PositionRecord("600000", '2', '2', 500, 30, 5000.0, "sse"),
      PositionRecord("600000", '3', '2', 100, 0, 900.0),  // another kind
      PositionRecord("000001", '2', '2', 0, 0, 0.0, "SZE"),  // nothing held: left out
  };
  for (std::size_t i = 0; i < std::size(records); ++i) {
    CSecurityFtdcInvestorPositionField record = records[i];
    g_ltsstk->OnRspQryInvestorPosition(&record, nullptr, 4, i + 1 == std::size(records));
  }
  ASSERT_EQ(fake_ovra::Positions().size(), 1u);
  const auto answer = fake_ovra::Positions()[0];
  EXPECT_FALSE(answer.has_status());
  EXPECT_FALSE(answer.has_account_id());
  ASSERT_EQ(answer.data_size(), 2);
  message::Position first;
  first.set_sec_id("600000");
  first.set_exchange("SHSE");
  first.set_side(1);
  first.set_volume(800);
  first.set_vwap(10);
  first.set_amount(8000);
  first.set_cost(8000);
  first.set_order_frozen(50);
  first.set_volume_today(300);
  first.set_available(450);  // 800 - 50 - 300
  EXPECT_EQ(answer.data(0).SerializeAsString(), first.SerializeAsString());
  EXPECT_EQ(answer.data(1).sec_id(), "600000");
  EXPECT_EQ(answer.data(1).side(), 1);
  EXPECT_EQ(answer.data(1).volume(), 100);
  EXPECT_FALSE(answer.data(1).has_volume_today());
  EXPECT_EQ(answer.data(1).available(), 100);

  // The next answer starts from nothing.
  CSecurityFtdcInvestorPositionField again = records[2];
  g_ltsstk->OnRspQryInvestorPosition(&again, nullptr, 5, true);
  ASSERT_EQ(fake_ovra::Positions().size(), 2u);
  ASSERT_EQ(fake_ovra::Positions()[1].data_size(), 1);
  EXPECT_EQ(fake_ovra::Positions()[1].data(0).volume(), 100);
}

TEST_F(GatewayTest, DisconnectInTheMiddleOfAnAnswerDoesNotDoubleTheNext) {
  LoggedIn();
  CSecurityFtdcInvestorPositionField record = PositionRecord("600000", '2', '1', 300, 0, 3.0);
  g_ltsstk->OnRspQryInvestorPosition(&record, nullptr, 4, false);
  g_ltsstk->OnFrontDisconnected(0);
  g_ltsstk->OnFrontConnected();
  LoginOk();
  g_ltsstk->OnRspQryInvestorPosition(&record, nullptr, 6, true);
  ASSERT_EQ(fake_ovra::Positions().size(), 1u);
  ASSERT_EQ(fake_ovra::Positions()[0].data_size(), 1);
  EXPECT_EQ(fake_ovra::Positions()[0].data(0).volume(), 300);
}

TEST_F(GatewayTest, EachAccountAnswerSendsOneCash) {
  FakeTraderApi& api = LoggedIn();
  on_query_cash_req_cb();
  ASSERT_EQ(api.account_queries().size(), 1u);
  EXPECT_STREQ(api.account_queries()[0].record.investor_id, "u01");
  CSecurityFtdcTradingAccountField account;
  std::memset(&account, 0, sizeof(account));
  account.available = 1234.5;
  g_ltsstk->OnRspQryTradingAccount(&account, nullptr, 3, false);
  account.available = 99;
  g_ltsstk->OnRspQryTradingAccount(&account, nullptr, 3, true);
  CSecurityFtdcRspInfoField info = Error(1, "x");
  g_ltsstk->OnRspQryTradingAccount(&account, &info, 3, true);
  g_ltsstk->OnRspQryTradingAccount(nullptr, nullptr, 3, true);
  const auto cashes = fake_ovra::Cashes();
  ASSERT_EQ(cashes.size(), 2u);
  message::Cash expected;
  expected.set_available(1234.5);
  EXPECT_EQ(cashes[0].SerializeAsString(), expected.SerializeAsString());
  EXPECT_EQ(cashes[1].available(), 99);
}
