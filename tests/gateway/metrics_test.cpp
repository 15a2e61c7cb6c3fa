// The operators' figures: what the gateway's events count, the readiness signal and its
// log lines, the text format the collector reads, and the file written whole.
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "gateway_fixture.h"
#include "gateway_metrics.h"
#include "metrics_file.h"
#include "metrics_text.h"

namespace {

// The figures are process-wide: each test compares what its own steps added.
struct Snapshot {
  std::uint64_t placed, refused, rejected, canceled, filled, live, place_count, report_count,
      losses, heartbeat_errors, logins, refusals;
  static Snapshot Take() {
    const GatewayMetrics& m = Metrics();
    return {m.orders_placed.Get(),
            m.orders_refused_locally.Get(),
            m.orders_rejected.Get(),
            m.orders_canceled.Get(),
            m.orders_filled.Get(),
            m.fills_live.Get(),
            m.place_latency.Count(),
            m.report_latency.Count(),
            m.platform_link_losses.Get(),
            m.platform_link_errors[static_cast<std::size_t>(LinkErrorCause::kHeartbeat)].Get(),
            m.broker_logins.Get(),
            m.broker_login_refusals.Get()};
  }
};

message::Order Place(const std::string& cl_ord_id) {
  message::Order order;
  order.set_cl_ord_id(cl_ord_id);
  order.set_exchange("SHSE");
  order.set_sec_id("600000");
  order.set_volume(100);
  order.set_price(10.5);
  order.set_position_effect(message::PositionEffect_Open);
  order.set_side(message::OrderSide_Bid);
  order.set_order_type(message::OrderType_LMT);
  return order;
}

std::string ReadFile(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace

TEST_F(GatewayTest, OrderEventsAreCountedOnceEachWithTheirLatencies) {
  LatencySample::SetEveryForTest(1);  // every event timed
  FakeTraderApi& api = LoggedIn();
  const Snapshot before = Snapshot::Take();

  message::Order placed = Place("m1");
  on_place_order_req_cb(placed);  // key 7:9:14
  message::Order repeated = Place("m1");
  on_place_order_req_cb(repeated);  // a known cl_ord_id: ignored, not counted
  api.set_insert_result(TRADER_REQ_RATE_LIMITED);
  message::Order limited = Place("m2");
  on_place_order_req_cb(limited);  // refused by the trader API: refused locally
  api.set_insert_result(TRADER_REQ_SENT);
  message::Order canceled = Place("m3");
  on_place_order_req_cb(canceled);  // key 7:9:16

  CSecurityFtdcTradeField trade = TradeRecord("S1", "10.5", 100, "09:30:00", "T1");
  CSecurityFtdcOrderField working = OrderRecord(7, 9, "14", kOrderStatusWorking, 0, "S1");
  g_ltsstk->OnRtnOrder(&working);
  g_ltsstk->OnRtnTrade(&trade);
  g_ltsstk->OnRtnTrade(&trade);  // the same fill again: not reported, not counted
  CSecurityFtdcOrderField filled = OrderRecord(7, 9, "14", kOrderStatusFilled, 100, "S1");
  g_ltsstk->OnRtnOrder(&filled);
  CSecurityFtdcOrderField gone = OrderRecord(7, 9, "16", kOrderStatusCanceled, 0, "S2");
  g_ltsstk->OnRtnOrder(&gone);
  CSecurityFtdcInputOrderField refused_record{};
  CopyText(refused_record.order_ref, "17");
  message::Order broker_refused = Place("m4");
  on_place_order_req_cb(broker_refused);  // key 7:9:17
  CSecurityFtdcRspInfoField no_cash = Error(kErrNoCash, "no cash");
  g_ltsstk->OnRspOrderInsert(&refused_record, &no_cash, 5, true);

  const Snapshot after = Snapshot::Take();
  EXPECT_EQ(after.placed - before.placed, 3u);
  EXPECT_EQ(after.refused - before.refused, 1u);
  EXPECT_EQ(after.rejected - before.rejected, 1u);
  EXPECT_EQ(after.filled - before.filled, 1u);
  EXPECT_EQ(after.canceled - before.canceled, 1u);
  EXPECT_EQ(after.live - before.live, 1u);
  EXPECT_EQ(after.place_count - before.place_count, 3u);    // each request that went out
  EXPECT_EQ(after.report_count - before.report_count, 4u);  // 3 order returns, 1 fill
  EXPECT_GE(Metrics().registered_orders.Get(), 3);
  LatencySample::SetEveryForTest(LatencySample::kEvery);
}

TEST(LatencySample, TimesOneEventInEveryNOfEachThread) {
  LatencySample::SetEveryForTest(4);
  int timed = 0;
  for (int i = 0; i < 40; ++i)
    timed += LatencySample::Start() != LatencySample::Clock::time_point{};
  EXPECT_EQ(timed, 10);
  LatencyHistogram histogram;
  LatencySample::Finish(LatencySample::Clock::time_point{}, histogram);  // untimed: nothing
  LatencySample::Finish(LatencySample::Clock::now(), histogram);
  EXPECT_EQ(histogram.Count(), 1u);
  LatencySample::SetEveryForTest(LatencySample::kEvery);
}

TEST_F(GatewayTest, ReadinessFollowsThePlatformLinkAndTheBrokerLoginAndLogsEachChange) {
  const Snapshot before = Snapshot::Take();
  on_connected_cb();
  FakeTraderApi& api = Connect();
  (void)api;
  EXPECT_EQ(Metrics().ready.Get(), 0);  // link up, broker not logged in
  NothingUnfinished();
  LoginOk();
  EXPECT_EQ(Metrics().ready.Get(), 1);
  EXPECT_TRUE(log_->Has(el::Level::Info, "ready: yes (platform link up, broker logged in)"));
  g_max_reconnect = 5;
  on_disconnected_cb();
  on_error_cb(OVRA_E_HEARTBEAT);
  EXPECT_EQ(Metrics().ready.Get(), 0);
  EXPECT_TRUE(log_->Has(el::Level::Info, "ready: no (platform link down, broker logged in)"));
  on_connected_cb();
  EXPECT_EQ(Metrics().ready.Get(), 1);
  g_ltsstk->OnFrontDisconnected(0);
  EXPECT_EQ(Metrics().ready.Get(), 0);
  EXPECT_EQ(Metrics().broker_connected.Get(), 0);
  g_ltsstk->OnFrontConnected();
  CSecurityFtdcRspInfoField refused = Error(3, "bad password");
  g_ltsstk->OnRspUserLogin(nullptr, &refused, 2, true);
  EXPECT_EQ(Metrics().ready.Get(), 0);
  const Snapshot after = Snapshot::Take();
  EXPECT_EQ(after.losses - before.losses, 1u);
  EXPECT_EQ(after.heartbeat_errors - before.heartbeat_errors, 1u);
  EXPECT_EQ(after.logins - before.logins, 1u);
  EXPECT_EQ(after.refusals - before.refusals, 1u);
  // A new account login replaces a logged-in session: not ready until the new one is.
  g_ltsstk->OnFrontConnected();
  LoginOk();
  EXPECT_EQ(Metrics().ready.Get(), 1);
  message::BrokerAccount again = Account();
  on_login_req_cb(again);
  EXPECT_EQ(Metrics().ready.Get(), 0);
  EXPECT_EQ(Metrics().broker_logged_in.Get(), 0);
  on_disconnected_cb();  // leaves the process-wide link gauge down for the next test
}

// Every line is a comment or NAME{gateway="NAME",...} VALUE; every family has its HELP
// and TYPE; histogram buckets are cumulative and end with +Inf equal to the count.
TEST(MetricsText, ExpositionFormatWithTheGatewayLabelOnEverySample) {
  GatewayMetrics m;
  m.orders_placed.Add(7);
  m.place_latency.Observe(std::chrono::microseconds(3));
  m.place_latency.Observe(std::chrono::microseconds(30));
  m.place_latency.Observe(std::chrono::milliseconds(900));  // above the last bound
  OvraQueueFigures queue;
  queue.queued = 4;
  queue.dropped = 2;
  const std::string text = RenderMetricsText(m, queue, "acct-1");
  const std::regex sample(R"(ovraltsstk_[a-z_]+\{gateway="acct-1"(,[a-z]+="[^"]*")?\} [0-9.e+-]+)");
  const std::regex comment(R"(# (HELP|TYPE) ovraltsstk_[a-z_]+ .+)");
  std::istringstream lines(text);
  std::string line;
  int samples = 0;
  while (std::getline(lines, line)) {
    if (line.rfind("#", 0) == 0) {
      EXPECT_TRUE(std::regex_match(line, comment)) << line;
    } else {
      EXPECT_TRUE(std::regex_match(line, sample)) << line;
      ++samples;
    }
  }
  EXPECT_GT(samples, 30);
  for (const char* expected :
       {"ovraltsstk_orders_placed_total{gateway=\"acct-1\"} 7\n",
        "ovraltsstk_platform_queue_messages{gateway=\"acct-1\"} 4\n",
        "ovraltsstk_platform_messages_dropped_total{gateway=\"acct-1\"} 2\n",
        "ovraltsstk_place_latency_seconds_bucket{gateway=\"acct-1\",le=\"5e-06\"} 1\n",
        "ovraltsstk_place_latency_seconds_bucket{gateway=\"acct-1\",le=\"5e-05\"} 2\n",
        "ovraltsstk_place_latency_seconds_bucket{gateway=\"acct-1\",le=\"0.1\"} 2\n",
        "ovraltsstk_place_latency_seconds_bucket{gateway=\"acct-1\",le=\"+Inf\"} 3\n",
        "ovraltsstk_place_latency_seconds_count{gateway=\"acct-1\"} 3\n",
        "# TYPE ovraltsstk_place_latency_seconds histogram\n"})
    EXPECT_NE(text.find(expected), std::string::npos) << expected;
}

// Written whole under its name and renamed into place; a directory that cannot take it
// is logged once, and the next good write says so.
TEST_F(GatewayTest, MetricsFileIsReplacedWholeAndAFailureIsLoggedOnce) {
  const std::string dir = ::testing::TempDir() + "metrics_" + std::to_string(getpid()) + "/";
  ::mkdir(dir.c_str(), 0700);
  MetricsFile file(dir, "t1");
  EXPECT_EQ(file.path(), dir + "ovraltsstk_t1.prom");
  ASSERT_TRUE(file.WriteNow());
  EXPECT_NE(ReadFile(file.path()).find("ovraltsstk_ready{gateway=\"t1\"}"), std::string::npos);
  struct stat info {};
  EXPECT_NE(::stat((dir + ".ovraltsstk_t1.prom.tmp").c_str(), &info), 0);  // nothing left over

  MetricsFile nowhere(dir + "missing/", "t2");
  log_->Clear();
  EXPECT_FALSE(nowhere.WriteNow());
  EXPECT_FALSE(nowhere.WriteNow());
  std::size_t errors = 0;
  for (const auto& line : log_->Lines())
    if (line.level == el::Level::Error && line.text.find("metrics: cannot write") == 0) ++errors;
  EXPECT_EQ(errors, 1u);
  ::mkdir((dir + "missing/").c_str(), 0700);
  EXPECT_TRUE(nowhere.WriteNow());
  EXPECT_TRUE(log_->Includes(el::Level::Info, "written again"));
  boost::filesystem::remove_all(dir);
}
