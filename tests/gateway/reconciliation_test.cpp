// The reconciliation: the platform's unfinished orders against the broker's order and
// trade query answers, across logins and platform reconnects, failed queries and orders
// the broker never received.
#include <chrono>
#include <cmath>

#include "gateway_fixture.h"

namespace {

using namespace std::chrono_literals;
using ovra_test::HappensAfterExactly;

const char* kNotKnown = "OVRA:柜台没有收到该委托";

std::vector<std::string> ExecIds() {
  std::vector<std::string> ids;
  for (const auto& report : fake_ovra::ExecRpts()) ids.push_back(report.exec_id());
  return ids;
}

}  // namespace

class ReconcileTest : public GatewayTest {
 protected:
  // Logged in with one unfinished order 7:9:5 (platform knows `filled`), its order
  // answered by the broker with `traded` and `status`.
  void AnswerOrder(double filled, int32_t traded, char status = kOrderStatusPartlyFilled) {
    api_ = &Connect();
    AddUnfinished("7:9:5", "c5", message::OrderStatus_PartiallyFilled, filled);
    LoginOk();
    ASSERT_EQ(api_->order_queries().size(), 1u);
    CSecurityFtdcOrderField order = OrderRecord(7, 9, "5", status, traded, "S5");
    g_ltsstk->OnRspQryOrder(&order, nullptr, 2, true);
  }

  // The trade query's answer: one trade per volume, "T1", "T2", ... in time order,
  // delivered in reverse (the replay follows the times).
  void AnswerTrades(const std::vector<int32_t>& volumes) {
    for (std::size_t i = 0; i < volumes.size(); ++i) {
      const std::size_t n = volumes.size() - i;
      const std::string time = "09:3" + std::to_string(n) + ":00";
      const std::string id = "T" + std::to_string(n);
      CSecurityFtdcTradeField trade =
          TradeRecord("S5", "10.5", volumes[n - 1], time.c_str(), id.c_str());
      g_ltsstk->OnRspQryTrade(&trade, nullptr, 3, i + 1 == volumes.size());
    }
  }

  // Places c1, 300 of SHSE 600000: the login's first order, key 7:9:14.
  static void PlaceOrder14() {
    message::Order order;
    order.set_cl_ord_id("c1");
    order.set_exchange("SHSE");
    order.set_sec_id("600000");
    order.set_volume(300);
    on_place_order_req_cb(order);
    ASSERT_EQ(fake_ovra::Orders().back().order_id(), "7:9:14");
  }

  FakeTraderApi* api_ = nullptr;
};

struct KnownFillsCase {
  double known;
  int32_t traded;
  std::vector<int32_t> trades;
  std::vector<std::string> replayed;  // exec ids
};

void PrintTo(const KnownFillsCase& c, std::ostream* os) {
  *os << "known " << c.known << ", traded " << c.traded;
}

const KnownFillsCase kKnownFillsCases[] = {
    {300, 400, {100, 200, 100}, {"SSE:T3"}},
    {150, 200, {100, 100}, {}},
};

// Each case starts from fresh doubles and globals.
class KnownFillsTest : public ReconcileTest,
                       public ::testing::WithParamInterface<KnownFillsCase> {};

TEST_P(KnownFillsTest, KnownFillsAreCountedNewOnesReplayedBeforeTheState) {
  const KnownFillsCase& c = GetParam();
  AnswerOrder(c.known, c.traded);
  EXPECT_TRUE(fake_ovra::Orders().empty());  // held until the fills are replayed
  EXPECT_EQ(FillChangeCount(), 1);
  ASSERT_EQ(api_->trade_queries().size(), 1u);
  EXPECT_STREQ(api_->trade_queries()[0].record.investor_id, "u01");
  JournalClear();
  AnswerTrades(c.trades);
  EXPECT_EQ(ExecIds(), c.replayed);
  for (const auto& report : fake_ovra::ExecRpts()) {
    message::ExecRpt replay;
    replay.set_cl_ord_id("c5");
    replay.set_order_id("S5");
    replay.set_exec_type(message::ExecType_Trade);
    replay.set_price(10.5);
    replay.set_volume(100);
    replay.set_exec_id(report.exec_id());
    EXPECT_EQ(report.SerializeAsString(), replay.SerializeAsString());
  }
  ASSERT_EQ(fake_ovra::Orders().size(), 1u);
  message::Order expected;
  expected.set_cl_ord_id("c5");
  expected.set_order_id("7:9:5");
  expected.set_status(message::OrderStatus_PartiallyFilled);
  expected.set_filled_volume(c.traded);
  EXPECT_EQ(fake_ovra::Orders()[0].SerializeAsString(), expected.SerializeAsString());
  EXPECT_EQ(JournalEntries().back(), "order_status");  // after the fills
  EXPECT_EQ(g_ltsstk->flow().UnfinishedOrderCount(), 0u);
  EXPECT_FALSE(g_ltsstk->flow().reconciliation_pending());
}

INSTANTIATE_TEST_SUITE_P(Fills, KnownFillsTest, ::testing::ValuesIn(kKnownFillsCases),
                         [](const ::testing::TestParamInfo<KnownFillsCase>& info) {
                           return TestNameOf("known " +
                                             std::to_string(static_cast<int>(info.param.known)));
                         });

TEST_F(ReconcileTest, StatusOnlyChangeIsReportedAtOnceWithoutTradeQuery) {
  AnswerOrder(100, 100, kOrderStatusFilled);
  ASSERT_EQ(fake_ovra::Orders().size(), 1u);
  EXPECT_EQ(fake_ovra::Orders()[0].status(), message::OrderStatus_Filled);
  EXPECT_TRUE(api_->trade_queries().empty());
  EXPECT_EQ(g_ltsstk->flow().FindOrderKey("SSE", "S5"), "7:9:5");
  EXPECT_FALSE(g_ltsstk->flow().reconciliation_pending());
}

TEST_F(ReconcileTest, UnchangedUnknownAndOddOrdersSendNothingButRegister) {
  FakeTraderApi& api = Connect();
  AddUnfinished("7:9:5", "c5", message::OrderStatus_PartiallyFilled, 100);
  LoginOk();
  CSecurityFtdcOrderField same = OrderRecord(7, 9, "5", kOrderStatusPartlyFilled, 100, "S5");
  CSecurityFtdcOrderField other = OrderRecord(7, 9, "6", kOrderStatusFilled, 50, "S6");
  CSecurityFtdcOrderField odd = OrderRecord(7, 9, "5", 'x', 300, "S7");
  g_ltsstk->OnRspQryOrder(&same, nullptr, 2, false);
  g_ltsstk->OnRspQryOrder(&other, nullptr, 2, false);
  g_ltsstk->OnRspQryOrder(&odd, nullptr, 2, true);
  EXPECT_TRUE(fake_ovra::Orders().empty());
  EXPECT_TRUE(api.trade_queries().empty());
  EXPECT_EQ(g_ltsstk->flow().FindOrderKey("SSE", "S6"), "7:9:6");
}

TEST_F(ReconcileTest, UnfinishedOrdersArrivingAfterLoginAreReconciled) {
  FakeTraderApi& api = LoggedIn();
  EXPECT_TRUE(api.order_queries().empty());
  message::QueryOrderRsp answer;
  for (const char* id : {"7:9:5", "7:9:5"}) {  // listed twice: the later values win
    message::Order* order = answer.add_data();
    order->set_order_id(id);
    order->set_cl_ord_id("c5");
    order->set_status(message::OrderStatus_New);
    order->set_filled_volume(answer.data_size() == 1 ? 10 : 250.75);
  }
  on_query_unfinished_orders_cb(answer);
  ASSERT_EQ(api.order_queries().size(), 1u);
  auto entry = g_ltsstk->flow().FindUnfinishedOrder("7:9:5");
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->filled_volume, 250);
  EXPECT_EQ(g_ltsstk->flow().FindClOrdId("7:9:5"), "c5");
  CSecurityFtdcOrderField order = OrderRecord(7, 9, "5", kOrderStatusPartlyFilled, 350, "S5");
  g_ltsstk->OnRspQryOrder(&order, nullptr, 2, true);
  EXPECT_EQ(api.trade_queries().size(), 1u);
}

TEST_F(ReconcileTest, UnfinishedFilledVolumeIsClamped) {
  AddUnfinished("7:9:5", "c5", message::OrderStatus_New, 1e15);
  EXPECT_EQ(fake_trader::Last(), nullptr);  // no session yet: nothing stored
  Connect();
  AddUnfinished("7:9:5", "c5", message::OrderStatus_New, 1e15);
  EXPECT_EQ(g_ltsstk->flow().FindUnfinishedOrder("7:9:5")->filled_volume, INT32_MAX);
  AddUnfinished("7:9:6", "c6", message::OrderStatus_New, std::nan(""));
  EXPECT_EQ(g_ltsstk->flow().FindUnfinishedOrder("7:9:6")->filled_volume, 0);
}

TEST_F(ReconcileTest, FillsSentLiveOnThisConnectionAreNotReplayed) {
  // The platform's answer comes after the login and still lists the order unfilled,
  // though its first fill went out live after the platform was asked.
  FakeTraderApi& api = LoggedIn();
  PlaceOrder14();
  CSecurityFtdcOrderField booked = OrderRecord(7, 9, "14", kOrderStatusWorking, 0, "S5");
  g_ltsstk->OnRtnOrder(&booked);
  CSecurityFtdcTradeField first = TradeRecord("S5", "10.5", 100, "09:31:00", "T1");
  g_ltsstk->OnRtnTrade(&first);
  AddUnfinished("7:9:14", "c1", message::OrderStatus_New, 0);
  ASSERT_EQ(api.order_queries().size(), 1u);
  CSecurityFtdcOrderField answered = OrderRecord(7, 9, "14", kOrderStatusFilled, 300, "S5");
  g_ltsstk->OnRspQryOrder(&answered, nullptr, 2, true);
  CSecurityFtdcTradeField second = TradeRecord("S5", "10.5", 200, "09:32:00", "T2");
  g_ltsstk->OnRspQryTrade(&second, nullptr, 3, false);
  g_ltsstk->OnRspQryTrade(&first, nullptr, 3, true);
  EXPECT_EQ(ExecIds(), (std::vector<std::string>{"SSE:T1", "SSE:T2"}));
  EXPECT_EQ(fake_ovra::Orders().back().status(), message::OrderStatus_Filled);
}

TEST_F(ReconcileTest, FillsOfALostPlatformConnectionAreSentAgainOnTheNext) {
  FakeTraderApi& api = LoggedIn();
  AddUnfinished("7:9:5", "c5", message::OrderStatus_New, 0);
  CSecurityFtdcOrderField same = OrderRecord(7, 9, "5", kOrderStatusWorking, 0, "S5");
  g_ltsstk->OnRspQryOrder(&same, nullptr, 2, true);  // nothing to do yet
  CSecurityFtdcTradeField lost = TradeRecord("S5", "10.5", 100, "09:31:00", "T1");
  g_ltsstk->OnRtnTrade(&lost);  // went into the link that then died
  on_disconnected_cb();
  on_connected_cb();
  EXPECT_EQ(fake_ovra::UnfinishedOrderRequests(), 2);
  CSecurityFtdcTradeField kept = TradeRecord("S5", "10.5", 100, "09:32:00", "T2");
  g_ltsstk->OnRtnTrade(&kept);  // on the new connection
  AddUnfinished("7:9:5", "c5", message::OrderStatus_New, 0);
  ASSERT_EQ(api.order_queries().size(), 2u);
  CSecurityFtdcOrderField answered = OrderRecord(7, 9, "5", kOrderStatusFilled, 200, "S5");
  g_ltsstk->OnRspQryOrder(&answered, nullptr, 3, true);
  ASSERT_EQ(api.trade_queries().size(), 1u);
  g_ltsstk->OnRspQryTrade(&lost, nullptr, 4, false);
  g_ltsstk->OnRspQryTrade(&kept, nullptr, 4, true);
  // T1 again, once; T2 was sent on this connection already.
  EXPECT_EQ(ExecIds(), (std::vector<std::string>{"SSE:T1", "SSE:T2", "SSE:T1"}));
}

TEST_F(ReconcileTest, FillsInDoubtAreSentAgainAlsoWhenThePlatformNoLongerListsTheirOrder) {
  // Fills the platform has proved to have (an unfinished-orders answer came after them on
  // the same connection) are never sent again. Fills sent after the last such answer on a
  // connection that is then lost are in doubt: sent again once per lost connection, even
  // when the order's final state reached the platform on the next connection and the
  // platform lists nothing.
  FakeTraderApi& api = LoggedIn();
  PlaceOrder14();
  CSecurityFtdcOrderField part = OrderRecord(7, 9, "14", kOrderStatusPartlyFilled, 100, "S5");
  g_ltsstk->OnRtnOrder(&part);
  CSecurityFtdcTradeField first = TradeRecord("S5", "10.5", 100, "09:31:00", "T1");
  g_ltsstk->OnRtnTrade(&first);
  // A re-login asks again; the answer proves T1 arrived.
  g_ltsstk->OnFrontDisconnected(0);
  g_ltsstk->OnFrontConnected();
  LoginOk(7, 10, "20");
  AddUnfinished("7:9:14", "c1", message::OrderStatus_PartiallyFilled, 100);
  ASSERT_EQ(api.order_queries().size(), 1u);
  g_ltsstk->OnRspQryOrder(&part, nullptr, 2, true);
  EXPECT_TRUE(api.trade_queries().empty()) << "nothing changed and nothing is in doubt";

  CSecurityFtdcTradeField second = TradeRecord("S5", "10.5", 200, "09:32:00", "T2");
  g_ltsstk->OnRtnTrade(&second);  // went into the link that then died
  on_disconnected_cb();
  CSecurityFtdcOrderField filled = OrderRecord(7, 9, "14", kOrderStatusFilled, 300, "S5");
  g_ltsstk->OnRtnOrder(&filled);  // queued: reaches the platform on the next connection
  for (int loss = 1; loss <= 2; ++loss) {
    SCOPED_TRACE(loss);
    if (loss == 2) on_disconnected_cb();  // the connection that carried T2 again is lost
    on_connected_cb();
    NothingUnfinished();
    ASSERT_EQ(api.order_queries().size(), 1u + loss) << "fills in doubt need the broker's trades";
    g_ltsstk->OnRspQryOrder(&filled, nullptr, 3, true);
    ASSERT_EQ(api.trade_queries().size(), static_cast<std::size_t>(loss));
    g_ltsstk->OnRspQryTrade(&first, nullptr, 4, false);
    g_ltsstk->OnRspQryTrade(&second, nullptr, 4, true);
    EXPECT_EQ(ExecIds().size(), 2u + loss);
    EXPECT_EQ(ExecIds().back(), "SSE:T2");
    EXPECT_EQ(fake_ovra::ExecRpts().back().cl_ord_id(), "c1");
  }
  // An answer on this connection proves the last copy of T2 arrived: the next loss
  // leaves nothing in doubt and, with nothing listed, asks the broker nothing.
  g_ltsstk->OnFrontDisconnected(0);
  g_ltsstk->OnFrontConnected();
  LoginOk(7, 11, "30");
  NothingUnfinished();
  on_disconnected_cb();
  on_connected_cb();
  NothingUnfinished();
  EXPECT_EQ(api.order_queries().size(), 3u);
  EXPECT_EQ(ExecIds().size(), 4u);
}

struct FailedQueryCase {
  const char* name;
  // Makes the first reconciliation fail; true when a timer retries it, false when
  // the next login does.
  bool (*fail)(FakeTraderApi& api);
  const char* logged;
};
void PrintTo(const FailedQueryCase& c, std::ostream* os) { *os << c.name; }

// Each case starts from fresh doubles and globals. The cases are built inside the fixture,
// whose helpers they call.
class FailedQueryTest : public ReconcileTest,
                        public ::testing::WithParamInterface<FailedQueryCase> {
 public:
  static std::vector<FailedQueryCase> Cases() {
    return {
        {"order query rate limited",
         [](FakeTraderApi& api) {
           api.set_query_result(TRADER_REQ_RATE_LIMITED);
           AddUnfinished("7:9:5", "c5", message::OrderStatus_New, 0);
           api.set_query_result(TRADER_REQ_SENT);
           return true;
         },
         "order query refused by the trader API: -3"},
        {"order query answered with an error",
         [](FakeTraderApi&) {
           AddUnfinished("7:9:5", "c5", message::OrderStatus_New, 0);
           CSecurityFtdcRspInfoField info = Error(kErrQueryFailed, "busy");
           g_ltsstk->OnRspQryOrder(nullptr, &info, 2, true);
           return true;
         },
         "order query answered with error 90(busy)"},
        {"trade query answered with an error",
         [](FakeTraderApi&) {
           AddUnfinished("7:9:5", "c5", message::OrderStatus_New, 0);
           CSecurityFtdcOrderField filled = OrderRecord(7, 9, "5", kOrderStatusFilled, 100, "S5");
           g_ltsstk->OnRspQryOrder(&filled, nullptr, 2, true);
           CSecurityFtdcTradeField trade = TradeRecord("S5", "10.5", 100, "09:31:00", "T1");
           g_ltsstk->OnRspQryTrade(&trade, nullptr, 3, false);
           CSecurityFtdcRspInfoField info = Error(91, "later");
           g_ltsstk->OnRspQryTrade(nullptr, &info, 3, true);
           return true;
         },
         "trade query answered with error 91(later)"},
        {"trade answer passing the bound without its last record",
         [](FakeTraderApi&) {
           OrderFlow::SetAnswerLimitsForTest(OrderFlow::kMaxOrderRecords, 3);
           AddUnfinished("7:9:5", "c5", message::OrderStatus_New, 0);
           CSecurityFtdcOrderField filled = OrderRecord(7, 9, "5", kOrderStatusFilled, 100, "S5");
           g_ltsstk->OnRspQryOrder(&filled, nullptr, 2, true);
           // Four trades of the order: the fourth passes the bound, nothing is replayed.
           for (int i = 1; i <= 8; ++i) {
             const std::string id = "T" + std::to_string(i);
             CSecurityFtdcTradeField trade = TradeRecord("S5", "10.5", 25, "09:31:00", id.c_str());
             g_ltsstk->OnRspQryTrade(&trade, nullptr, 3, i == 8);  // the rest is dropped
           }
           return true;
         },
         "trade query answer passed 3 records without its last one; cut off"},
        {"trade answer cut by a disconnection",
         [](FakeTraderApi&) {
           AddUnfinished("7:9:5", "c5", message::OrderStatus_New, 0);
           CSecurityFtdcOrderField filled = OrderRecord(7, 9, "5", kOrderStatusFilled, 100, "S5");
           g_ltsstk->OnRspQryOrder(&filled, nullptr, 2, true);
           CSecurityFtdcTradeField trade = TradeRecord("S5", "10.5", 100, "09:31:00", "T1");
           g_ltsstk->OnRspQryTrade(&trade, nullptr, 3, false);
           g_ltsstk->OnFrontDisconnected(0);
           return false;
         },
         "the front connection was lost during the trade query"},
    };
  }
};

TEST_P(FailedQueryTest, FailedQueriesAreLoggedAndRetriedUntilOneCompletes) {
  const FailedQueryCase& c = GetParam();
  ovra::ManualLinkClock& clock = ManualTime();
  FakeTraderApi& api = LoggedIn();
  const bool timer = c.fail(api);
  EXPECT_EQ(ErrorLines(c.logged), 1u);
  EXPECT_TRUE(fake_ovra::ExecRpts().empty());  // nothing from an incomplete picture
  EXPECT_TRUE(g_ltsstk->flow().reconciliation_pending());
  const std::size_t queries = api.order_queries().size();
  if (timer) {
    // The first retry: exactly kFirstRetry after the failure.
    EXPECT_TRUE(HappensAfterExactly(clock, OrderFlow::kFirstRetry,
                                    [&] { return api.order_queries().size() > queries; }));
  } else {
    g_ltsstk->OnFrontConnected();
    LoginOk();
    AddUnfinished("7:9:5", "c5", message::OrderStatus_New, 0);  // asked again
    EXPECT_EQ(api.order_queries().size(), queries + 1);
  }
  CSecurityFtdcOrderField filled = OrderRecord(7, 9, "5", kOrderStatusFilled, 100, "S5");
  g_ltsstk->OnRspQryOrder(&filled, nullptr, 5, true);
  CSecurityFtdcTradeField trade = TradeRecord("S5", "10.5", 100, "09:31:00", "T1");
  g_ltsstk->OnRspQryTrade(&trade, nullptr, 6, true);
  EXPECT_EQ(ExecIds(), (std::vector<std::string>{"SSE:T1"}));
  ASSERT_EQ(fake_ovra::Orders().size(), 1u);
  EXPECT_EQ(fake_ovra::Orders()[0].status(), message::OrderStatus_Filled);
  EXPECT_FALSE(g_ltsstk->flow().reconciliation_pending());
}

INSTANTIATE_TEST_SUITE_P(Queries, FailedQueryTest, ::testing::ValuesIn(FailedQueryTest::Cases()),
                         [](const ::testing::TestParamInfo<FailedQueryCase>& info) {
                           return TestNameOf(info.param.name);
                         });

// ---- Orders the broker never received ----------------------------------------------

class SettleTest : public ReconcileTest {
 protected:
  FakeTraderApi& Ready() { return LoggedIn(); }

  // An order placed through the logged-in session: its order key.
  std::string Place(const std::string& cl_ord_id) {
    message::Order order;
    order.set_cl_ord_id(cl_ord_id);
    order.set_exchange("SHSE");
    order.set_sec_id("600000");
    order.set_price(10);
    order.set_volume(100);
    on_place_order_req_cb(order);
    return fake_ovra::Orders().back().order_id();
  }

  // The front drops and the session logs in again; the platform answers with `listed`.
  void Relogin(const std::vector<std::pair<std::string, std::string>>& listed) {
    g_ltsstk->OnFrontDisconnected(0);
    g_ltsstk->OnFrontConnected();
    LoginOk(7, 10, "20");
    message::QueryOrderRsp answer;
    for (const auto& item : listed) {
      message::Order* order = answer.add_data();
      order->set_order_id(item.first);
      order->set_cl_ord_id(item.second);
      order->set_status(message::OrderStatus_PendingNew);
    }
    on_query_unfinished_orders_cb(answer);
  }

  std::vector<message::Order> Settled() {
    std::vector<message::Order> out;
    for (const auto& order : fake_ovra::Orders())
      if (order.status() == message::OrderStatus_Rejected) out.push_back(order);
    return out;
  }
};

TEST_F(SettleTest, AnOrderMissingFromACompleteAnswerIsRejectedOnce) {
  ovra::ManualLinkClock& clock = ManualTime();
  FakeTraderApi& api = Ready();
  const std::string lost = Place("lost");
  const std::string booked = Place("booked");
  clock.Advance(OrderFlow::kSettleTime);  // the next query starts a settle time after them
  Relogin({{lost, "lost"}, {booked, "booked"}, {"3:4:5", "earlier"}});
  ASSERT_EQ(api.order_queries().size(), 1u);
  // The broker lists only the booked order.
  CSecurityFtdcOrderField record = OrderRecord(7, 9, "15", kOrderStatusWorking, 0, "S1");
  g_ltsstk->OnRspQryOrder(&record, nullptr, 3, true);
  const auto settled = Settled();
  ASSERT_EQ(settled.size(), 2u);
  std::set<std::string> ids;
  for (const auto& order : settled) {
    ids.insert(order.cl_ord_id());
    EXPECT_EQ(order.ord_rej_reason(), message::OrderRejectReason_TradingChannelNotConnected);
    EXPECT_EQ(order.ord_rej_reason_detail(), kNotKnown);
  }
  EXPECT_EQ(ids, (std::set<std::string>{"lost", "earlier"}));
  EXPECT_EQ(fake_ovra::Orders()[fake_ovra::Orders().size() - 3].cl_ord_id(), "booked");
  EXPECT_EQ(fake_ovra::Orders()[fake_ovra::Orders().size() - 3].status(), message::OrderStatus_New);
  // A later complete answer judges it no more.
  Relogin({});
  g_ltsstk->OnRspQryOrder(nullptr, nullptr, 4, true);
  EXPECT_EQ(Settled().size(), 2u);
}

// A return tells the gateway the broker has the order, with or without an exchange order
// number, and however many returns follow: a later complete order answer without the
// order does not settle it. Only the order nothing came back for is.
TEST_F(SettleTest, AnOrderTheBrokerReturnedIsNotSettled) {
  ovra::ManualLinkClock& clock = ManualTime();
  FakeTraderApi& api = Ready();
  struct Case {
    const char* cl_ord_id;
    std::vector<CSecurityFtdcOrderField> returns;  // order references filled in below
  };
  std::vector<Case> cases = {
      {"numbered", {OrderRecord(7, 9, "", kOrderStatusWorking, 0, "S1")}},
      {"unnumbered", {OrderRecord(7, 9, "", kOrderStatusWorking, 0)}},
      {"returned twice",
       {OrderRecord(7, 9, "", kOrderStatusWorking, 0, "S3"),
        OrderRecord(7, 9, "", kOrderStatusFilled, 100, "S3")}},
      {"numbered later",
       {OrderRecord(7, 9, "", kOrderStatusWorking, 0),
        OrderRecord(7, 9, "", kOrderStatusWorking, 0, "S4"),
        OrderRecord(7, 9, "", kOrderStatusFilled, 100, "S4")}},
      {"lost", {}},
  };
  for (Case& c : cases) {
    const std::string key = Place(c.cl_ord_id);
    for (CSecurityFtdcOrderField& record : c.returns) {
      CopyText(record.order_ref, key.substr(key.rfind(':') + 1));
      g_ltsstk->OnRtnOrder(&record);
    }
  }
  clock.Advance(OrderFlow::kSettleTime);
  Relogin({});
  ASSERT_EQ(api.order_queries().size(), 1u);
  g_ltsstk->OnRspQryOrder(nullptr, nullptr, api.order_queries()[0].request_id, true);
  const auto settled = Settled();
  ASSERT_EQ(settled.size(), 1u);
  EXPECT_EQ(settled[0].cl_ord_id(), "lost");
}

// An insert's answer that the broker's flow delivers after a re-login (which gave a new
// session id) still confirms the order sent under the earlier login: a complete order
// query answer without it does not settle it, while an order nothing confirmed is.
TEST_F(SettleTest, AnInsertAnswerAfterAReloginConfirmsTheEarlierLoginsOrder) {
  ovra::ManualLinkClock& clock = ManualTime();
  FakeTraderApi& api = Ready();
  const std::string confirmed = Place("confirmed");
  Place("lost");
  clock.Advance(OrderFlow::kSettleTime);
  Relogin({});
  ASSERT_EQ(api.order_queries().size(), 1u);
  CSecurityFtdcInputOrderField record;
  std::memset(&record, 0, sizeof(record));
  CopyText(record.order_ref, confirmed.substr(confirmed.rfind(':') + 1));
  g_ltsstk->OnRspOrderInsert(&record, nullptr, 2, true);
  g_ltsstk->OnRspQryOrder(nullptr, nullptr, api.order_queries()[0].request_id, true);
  const auto settled = Settled();
  ASSERT_EQ(settled.size(), 1u);
  EXPECT_EQ(settled[0].cl_ord_id(), "lost");
}

TEST_F(SettleTest, IncompleteAnswersAndRecentOrdersAreNotJudged) {
  ovra::ManualLinkClock& clock = ManualTime();
  FakeTraderApi& api = Ready();
  const std::string recent = Place("recent");
  Relogin({{recent, "recent"}});
  ASSERT_EQ(api.order_queries().size(), 1u);
  // Cut off: judges nothing.
  CSecurityFtdcOrderField other = OrderRecord(7, 9, "99", kOrderStatusWorking, 0, "S9");
  g_ltsstk->OnRspQryOrder(&other, nullptr, 3, false);
  g_ltsstk->OnFrontDisconnected(0);
  // Answered with an error: judges nothing either (and is retried).
  g_ltsstk->OnFrontConnected();
  LoginOk(7, 11, "20");
  AddUnfinished(recent, "recent", message::OrderStatus_PendingNew, 0);
  ASSERT_EQ(api.order_queries().size(), 2u);
  CSecurityFtdcRspInfoField info = Error(kErrQueryFailed, "busy");
  g_ltsstk->OnRspQryOrder(nullptr, &info, 4, true);
  EXPECT_TRUE(Settled().empty());
  // The retry's query starts kFirstRetry after the order was sent. Its answer is
  // complete, but the order is not a settle time old: it is not judged.
  ASSERT_TRUE(HappensAfterExactly(clock, OrderFlow::kFirstRetry,
                                  [&] { return api.order_queries().size() == 3u; }));
  g_ltsstk->OnRspQryOrder(nullptr, nullptr, 5, true);
  EXPECT_TRUE(Settled().empty());
  // Another query follows 50 ms after the order is a settle time old, and judges it.
  ASSERT_TRUE(HappensAfterExactly(clock, OrderFlow::kSettleTime - OrderFlow::kFirstRetry + 50ms,
                                  [&] { return api.order_queries().size() == 4u; }));
  EXPECT_TRUE(Settled().empty());
  g_ltsstk->OnRspQryOrder(nullptr, nullptr, 6, true);
  ASSERT_EQ(Settled().size(), 1u);
  EXPECT_EQ(Settled()[0].cl_ord_id(), "recent");
}

// The settle window's edge: an order sent exactly a settle time before the query started
// is judged; one sent a tick later is not, and waits for a later query.
struct SettleEdgeCase {
  const char* name;
  ovra::LinkClock::duration age;  // of the order when the query starts
  bool judged;
};

class SettleEdgeTest : public SettleTest, public ::testing::WithParamInterface<SettleEdgeCase> {};

TEST_P(SettleEdgeTest, AQueryJudgesOrdersSentAtLeastASettleTimeBeforeIt) {
  const SettleEdgeCase& t = GetParam();
  ovra::ManualLinkClock& clock = ManualTime();
  FakeTraderApi& api = Ready();
  const std::string order = Place("order");
  clock.Advance(t.age);
  Relogin({{order, "order"}});
  ASSERT_EQ(api.order_queries().size(), 1u);
  g_ltsstk->OnRspQryOrder(nullptr, nullptr, 3, true);
  EXPECT_EQ(Settled().size(), t.judged ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Ages, SettleEdgeTest,
    ::testing::Values(SettleEdgeCase{"a settle time old", OrderFlow::kSettleTime, true},
                      SettleEdgeCase{"a tick younger",
                                     OrderFlow::kSettleTime - ovra::LinkClock::duration(1), false}),
    [](const ::testing::TestParamInfo<SettleEdgeCase>& info) {
      return TestNameOf(info.param.name);
    });

TEST_F(SettleTest, AnOrderAnswerPassingTheBoundJudgesNothingAndIsRetried) {
  ovra::ManualLinkClock& clock = ManualTime();
  OrderFlow::SetAnswerLimitsForTest(5, OrderFlow::kMaxTradeRecords);
  FakeTraderApi& api = Ready();
  const std::string lost = Place("lost");
  clock.Advance(OrderFlow::kSettleTime);  // old enough to be judged
  Relogin({{lost, "lost"}});
  ASSERT_EQ(api.order_queries().size(), 1u);
  // Six records of other orders and no last one: the sixth passes the bound.
  const auto feed = [](int first, int count, int request_id) {
    for (int i = first; i < first + count; ++i) {
      const std::string ref = std::to_string(100 + i), sys_id = "S" + std::to_string(i);
      CSecurityFtdcOrderField other = OrderRecord(7, 9, ref.c_str(), '3', 0, sys_id.c_str());
      g_ltsstk->OnRspQryOrder(&other, nullptr, request_id, false);
    }
  };
  feed(1, 6, 3);
  EXPECT_EQ(ErrorLines("order query answer passed 5 records without its last one; cut off"), 1u);
  EXPECT_TRUE(Settled().empty());  // the order is not judged on a cut-off picture
  EXPECT_TRUE(g_ltsstk->flow().reconciliation_pending());
  EXPECT_EQ(g_ltsstk->flow().FindOrderKey("SSE", "S5"), "7:9:105");
  EXPECT_EQ(g_ltsstk->flow().FindOrderKey("SSE", "S6"), "");  // the record past the bound
  // The rest of that answer is dropped, its last record too: it neither registers nor
  // completes anything.
  feed(7, 20, 3);
  g_ltsstk->OnRspQryOrder(nullptr, nullptr, 3, true);
  EXPECT_EQ(g_ltsstk->flow().FindOrderKey("SSE", "S7"), "");
  EXPECT_TRUE(Settled().empty());
  EXPECT_EQ(ErrorLines("cut off"), 1u);
  // The retry's complete answer judges the order.
  ASSERT_TRUE(HappensAfterExactly(clock, OrderFlow::kFirstRetry,
                                  [&] { return api.order_queries().size() == 2u; }));
  g_ltsstk->OnRspQryOrder(nullptr, nullptr, 4, true);
  ASSERT_EQ(Settled().size(), 1u);
  EXPECT_EQ(Settled()[0].cl_ord_id(), "lost");
  EXPECT_FALSE(g_ltsstk->flow().reconciliation_pending());
}
