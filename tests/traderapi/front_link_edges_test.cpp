// The front link at its edges: a front that never answers a login, and private-flow
// returns numbered across 2147483647 and 4294967295, against the real front simulator; a
// scripted front for repeated and far-off sequence numbers, which no honest front sends.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/filesystem.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "flow_position.h"
#include "front_wire.h"
#include "link_clock.h"
#include "log_capture.h"
#include "manual_time_steps.h"
#include "trader_api_fixture.h"
#include "trader_api_impl.h"
#include "trader_codes.h"

namespace {

using namespace std::chrono_literals;
using namespace traderapi_test;
using ovra_test::HappensAfterExactly;

// ---- Login deadline ------------------------------------------------------------------

// The front answers heartbeats but swallows logins: without a deadline the link stays
// connected and never logged in. The API's timers run on manual time; the simulator, a
// process of its own, needs none of them.
TEST_F(TraderApiTest, UnansweredLoginClosesAtTheDeadlineThenReconnectsAndLogsIn) {
  constexpr auto kDeadline = 300ms;
  constexpr auto kReconnect = 100ms;
  ovra::ManualLinkClock clock;
  StartSim();
  ASSERT_EQ(sim_->Command("silent-logins on"), "ok silent-logins on");
  auto c = Connect(TERT_QUICK, "?reconnect_ms=100&login_timeout_ms=300");
  ASSERT_EQ(Login(*c), TRADER_REQ_SENT);
  ASSERT_TRUE(HappensAfterExactly(clock, kDeadline, [&] {
    return c->spi.Count("disconnected") == 1;
  })) << "the unanswered login was not closed at its deadline";
  EXPECT_EQ(c->spi.Of("disconnected")[0].reason, traderapi::kReasonLoginTimeout);
  EXPECT_EQ(c->spi.Count("login"), 0u);

  // A new connection reconnect_ms after the loss; its login is answered and holds.
  ASSERT_EQ(sim_->Command("silent-logins off"), "ok silent-logins off");
  ASSERT_TRUE(
      HappensAfterExactly(clock, kReconnect, [&] { return c->spi.Count("connected") == 2; }));
  ASSERT_EQ(Login(*c), TRADER_REQ_SENT);
  ASSERT_TRUE(c->spi.WaitCount("login", 1));
  EXPECT_EQ(c->spi.Of("login")[0].error_id, kErrNone);
  // No deadline is left running: one would fire within about a millisecond of this
  // Advance, well inside the watch.
  clock.Advance(3 * kDeadline);
  EXPECT_FALSE(c->spi.WaitCount("disconnected", 2, 200ms));
}

// ---- Sequence numbers at the edges, through the simulator -----------------------------

// A filled buy makes three returns: the order accepted, the trade, the order filled. With
// the flow started just before an edge, the trade and the filled status are the returns
// past it. Then a dropped connection resumes from a position past the edge, and a new API
// object resumes from the flow file it left.
TEST_F(TraderApiTest, ReturnsAcrossTheEdgesOfTheSequenceNumbersArriveOnceEach) {
  struct Case {
    const char* name;
    uint32_t start_after;
  };
  const Case cases[] = {
      {"past 2147483647", 2147483645u},  // the filled status is 2147483648 (negative as int32)
      {"past 4294967295", 4294967294u},  // the trade is 0, the filled status 1
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    StartSim({"--flow-start-after", std::to_string(t.start_after)});
    TempDir flow;
    {
      auto c = LoggedIn(TERT_QUICK, "?reconnect_ms=100", flow.path());
      ASSERT_EQ(Insert(*c, "600000", "SSE", '0', "10.50", 100), TRADER_REQ_SENT);
      ASSERT_TRUE(c->spi.WaitCount("rtn_order", 2));
      ASSERT_TRUE(c->spi.WaitCount("rtn_trade", 1));
      EXPECT_EQ(c->spi.Of("rtn_order")[1].order.order_status, '0');

      ASSERT_EQ(sim_->Command("drop"), "ok drop");
      ASSERT_TRUE(c->spi.WaitCount("connected", 2));
      ASSERT_EQ(Login(*c), TRADER_REQ_SENT);
      ASSERT_TRUE(c->spi.WaitCount("login", 2));
      ASSERT_EQ(Insert(*c, "600000", "SSE", '0', "10.50", 100), TRADER_REQ_SENT);
      ASSERT_TRUE(c->spi.WaitCount("rtn_order", 4));
      // An answer queued after the returns proves that nothing else is on its way.
      CSecurityFtdcQryTradingAccountField query{};
      ASSERT_EQ(c->api->ReqQryTradingAccount(&query, 90), TRADER_REQ_SENT);
      ASSERT_TRUE(c->spi.WaitCount("qry_account", 1));
      EXPECT_EQ(c->spi.Count("rtn_order"), 4u);
      EXPECT_EQ(c->spi.Count("rtn_trade"), 2u);
    }  // released: the position is in the flow file
    const std::optional<uint32_t> kept = traderapi::LoadFlowPosition(flow.path());
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(*kept, static_cast<uint32_t>(t.start_after + 6u));

    auto resumed = LoggedIn(TERT_RESUME, "?reconnect_ms=100", flow.path());
    CSecurityFtdcQryTradingAccountField query{};
    ASSERT_EQ(resumed->api->ReqQryTradingAccount(&query, 91), TRADER_REQ_SENT);
    ASSERT_TRUE(resumed->spi.WaitCount("qry_account", 1));
    EXPECT_EQ(resumed->spi.Count("rtn_order"), 0u);
    EXPECT_EQ(resumed->spi.Count("rtn_trade"), 0u);
  }
}

// The flow's numbering lives in the state file with the flow: a restarted simulator goes
// on past the edge, so an API resuming from its flow file gets the new returns, not drops.
TEST_F(TraderApiTest, FlowNumberingNearTheEdgeIsKeptAcrossSimulatorRestarts) {
  TempDir dir;
  boost::filesystem::create_directories(dir.path());
  const std::string state = dir.path() + "front.state";
  TempDir flow;
  StartSim({"--state", state, "--flow-start-after", "2147483645"});
  {
    auto c = LoggedIn(TERT_QUICK, "?reconnect_ms=100", flow.path());
    ASSERT_EQ(Insert(*c, "600000", "SSE", '0', "10.50", 100), TRADER_REQ_SENT);
    ASSERT_TRUE(c->spi.WaitCount("rtn_order", 2));
  }
  sim_.reset();  // SIGTERM: the state is written at exit
  StartSim({"--state", state});
  auto c = LoggedIn(TERT_RESUME, "?reconnect_ms=100", flow.path());
  ASSERT_EQ(Insert(*c, "600000", "SSE", '0', "10.50", 100), TRADER_REQ_SENT);
  ASSERT_TRUE(c->spi.WaitCount("rtn_order", 2));
  ASSERT_TRUE(c->spi.WaitCount("rtn_trade", 1));
  CSecurityFtdcQryTradingAccountField query{};
  ASSERT_EQ(c->api->ReqQryTradingAccount(&query, 92), TRADER_REQ_SENT);
  ASSERT_TRUE(c->spi.WaitCount("qry_account", 1));
  EXPECT_EQ(c->spi.Count("rtn_order"), 2u);  // the new order's, none replayed
  for (const Event& e : c->spi.Of("rtn_order")) {
    EXPECT_EQ(ReadText(e.order.order_ref), std::to_string(c->order_ref));
  }
  c.reset();
  const std::optional<uint32_t> kept = traderapi::LoadFlowPosition(flow.path());
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(*kept, 2147483651u);
}

// ---- Sequence numbers a front should never send ---------------------------------------

// Accepts one connection and sends, at once: the private flow's subscription answer at
// start_after, an order return for each number (its order reference is the number), and
// an account answer that marks the end. Then holds the connection until the API closes it.
class ScriptedFront {
 public:
  ScriptedFront(uint32_t start_after, const std::vector<uint32_t>& numbers)
      : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    using namespace frontwire;
    SubscribeRecord ack{};
    ack.flow = kPrivateFlow;
    ack.resume_type = TERT_QUICK;
    ack.start_after = start_after;
    EncodeRecord(kSubscribeAck, 0, true, 0, nullptr, ack, &stream_);
    for (uint32_t number : numbers) {
      CSecurityFtdcOrderField order{};
      CopyText(order.order_ref, std::to_string(number));
      order.order_status = kOrderStatusWorking;
      EncodeRecord(kRtnOrder, 0, true, number, nullptr, order, &stream_);
    }
    EncodeFrame(kRspQryTradingAccount, 1, true, 0, nullptr, nullptr, 0, &stream_);
    thread_ = std::thread([this] {
      boost::asio::ip::tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec) return;
      boost::asio::write(socket, boost::asio::buffer(stream_), ec);
      char sink[4096];
      while (!ec) socket.read_some(boost::asio::buffer(sink), ec);
    });
  }
  ~ScriptedFront() {
    // Ends a wait for a connection that never came (the accept fails).
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
  }

  std::string address() const {
    return "tcp://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) +
           "?reconnect_ms=60000";
  }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::string stream_;
  std::thread thread_;
};

// The order returns delivered, by their numbers; the API released afterwards.
std::vector<std::string> DeliveredNumbers(ScriptedFront& front, Recorder& spi) {
  std::vector<std::string> numbers;
  TempDir flow;
  {
    ApiHandle api{CSecurityFtdcTraderApi::CreateFtdcTraderApi(flow.path().c_str())};
    api->RegisterSpi(&spi);
    api->SubscribePrivateTopic(TERT_QUICK);
    api->RegisterFront(front.address().c_str());
    api->Init();
    EXPECT_TRUE(spi.WaitCount("qry_account", 1, 10s));
  }
  for (const Event& e : spi.Of("rtn_order")) numbers.push_back(ReadText(e.order.order_ref));
  return numbers;
}

TEST(TraderApiFlowNumbers, RepeatedAndFarOffNumbersAreDroppedWithALogLine) {
  LogCapture& capture = LogCapture::Install();
  struct Line {
    el::Level level;
    const char* text;
  };
  struct Case {
    const char* name;
    uint32_t start_after;
    std::vector<uint32_t> sent;
    std::vector<std::string> delivered;
    std::vector<Line> lines;
  };
  const Case cases[] = {
      {"repeats around 2147483647",
       2147483645u,
       {2147483646u, 2147483647u, 2147483648u, 2147483648u, 2147483647u, 2147483649u},
       {"2147483646", "2147483647", "2147483648", "2147483649"},
       {{el::Level::Warning,
         "trader api: RtnOrder numbered 2147483648 dropped: already delivered (last received "
         "2147483648)"},
        {el::Level::Warning,
         "trader api: RtnOrder numbered 2147483647 dropped: already delivered (last received "
         "2147483648)"}}},
      {"a repeat after the wrap to 0",
       4294967294u,
       {4294967295u, 0, 1, 0, 2},
       {"4294967295", "0", "1", "2"},
       {{el::Level::Warning,
         "trader api: RtnOrder numbered 0 dropped: already delivered (last received 1)"}}},
      {"2^31 away",
       5,
       {6, 6u + 2147483648u, 7},
       {"6", "7"},
       {{el::Level::Error,
         "trader api: RtnOrder numbered 2147483654 dropped: out of range (last received 6)"}}},
      {"a gap",
       10,
       {11, 14, 15},
       {"11", "14", "15"},
       {{el::Level::Warning,
         "trader api: RtnOrder numbered 14 delivered after a gap: the returns after 11 before it "
         "did not arrive"}}},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    capture.Clear();
    ScriptedFront front(t.start_after, t.sent);
    Recorder spi;
    EXPECT_EQ(DeliveredNumbers(front, spi), t.delivered);
    for (const Line& line : t.lines) EXPECT_TRUE(capture.Has(line.level, line.text)) << line.text;
  }
}

// A front that repeats one return thousands of times: every drop is either logged or
// counted in a later line, and the lines stay few.
TEST(TraderApiFlowNumbers, AFloodOfRepeatsIsLoggedWithinTheBudget) {
  LogCapture& capture = LogCapture::Install();
  constexpr int kRepeats = 3000;
  std::vector<uint32_t> sent = {101};
  sent.insert(sent.end(), kRepeats, 101);
  sent.push_back(102);
  ScriptedFront front(100, sent);
  Recorder spi;
  const std::vector<std::string> expected = {"101", "102"};
  EXPECT_EQ(DeliveredNumbers(front, spi), expected);

  // Counted drops are told once their second has ended, or at the latest at release.
  const std::string single = "trader api: RtnOrder numbered 101 dropped: already delivered";
  const std::string counted = "more lines about private-flow returns not logged";
  int logged = 0, told = 0, lines = 0;
  for (const LoggedLine& line : capture.Lines()) {
    if (line.text.rfind(single, 0) == 0) {
      ++logged;
      ++lines;
    } else if (line.text.find(counted) != std::string::npos) {
      told += std::stoi(line.text.substr(std::string("trader api: ").size()));
      ++lines;
    }
  }
  EXPECT_EQ(logged + told, kRepeats);
  EXPECT_LE(lines, 3 * 11);  // at most three one-second windows of ten lines and a count
}

}  // namespace
