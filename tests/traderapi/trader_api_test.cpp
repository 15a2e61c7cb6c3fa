// The trader API against the real front simulator (a child process on 127.0.0.1).
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/filesystem.hpp>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "front_config.pb.h"
#include "link_clock.h"
#include "manual_time_steps.h"
#include "send_gate.h"
#include "trader_api_fixture.h"
#include "trader_api_impl.h"
#include "write_hold.h"

namespace {

using namespace std::chrono_literals;
using namespace traderapi_test;
using ovra_test::HappensAfterExactly;

// ---- Connection and login ------------------------------------------------------------

TEST_F(TraderApiTest, LoginSucceedsOrIsRefusedWithAGbkText) {
  StartSim();
  auto c = Connect();
  ASSERT_EQ(Login(*c, "wrong"), TRADER_REQ_SENT);
  ASSERT_TRUE(c->spi.WaitCount("login", 1));
  Event refused = c->spi.Of("login")[0];
  EXPECT_EQ(refused.error_id, kErrInvalidLogin);
  EXPECT_FALSE(refused.has_record);
  EXPECT_TRUE(refused.is_last);
  EXPECT_NE(GbkToUtf8(refused.error_msg).find("密码错误"), std::string::npos);

  // The second attempt uses the same connection, so a refused login must leave the connection
  // usable. Both answers stay in the recorder, which is why the wait is for a count of 2 and the
  // accepted answer is read at index 1.
  ASSERT_EQ(Login(*c), TRADER_REQ_SENT);
  ASSERT_TRUE(c->spi.WaitCount("login", 2));
  Event ok = c->spi.Of("login")[1];
  EXPECT_EQ(ok.error_id, kErrNone);
  ASSERT_TRUE(ok.has_record);
  EXPECT_EQ(ok.login.front_id, 1);
  EXPECT_GT(ok.login.session_id, 0);
  EXPECT_EQ(ok.request_id, 2);
  EXPECT_EQ(ReadText(ok.login.max_order_ref), "0");
}

TEST_F(TraderApiTest, NewSessionGetsNewSessionIdAndHighestOrderRefAndLaterFrontId) {
  StartSim();
  auto first = LoggedIn();
  // Insert moves order_ref on by one before it uses it, so 41 here places the order under
  // reference 42. That is the value the second login must report as max_order_ref.
  first->order_ref = 41;
  ASSERT_EQ(Insert(*first, "600000", "SSE", '0', "10.50", 100), TRADER_REQ_SENT);
  // The answer shows that the front has taken the order. Without this wait the second login could
  // be handled first and report an older highest reference.
  ASSERT_TRUE(first->spi.WaitCount("rsp_insert", 1));
  ASSERT_EQ(sim_->Command("front-id 7"), "ok front-id 7");
  auto second = LoggedIn();
  Event a = first->spi.Of("login")[0], b = second->spi.Of("login")[0];
  EXPECT_NE(a.login.session_id, b.login.session_id);
  EXPECT_EQ(ReadText(b.login.max_order_ref), "42");
  EXPECT_EQ(b.login.front_id, 7);
}

TEST_F(TraderApiTest, RequestsBeforeConnectingReturnNotConnected) {
  StartSim();
  Recorder spi;
  ApiHandle api{CSecurityFtdcTraderApi::CreateFtdcTraderApi("")};
  api->RegisterSpi(&spi);
  // Init is not called in this test, so the API knows its front but has no connection. Each
  // request must then be refused by its return value, with no callback involved.
  api->RegisterFront(sim_->address().c_str());
  CSecurityFtdcReqUserLoginField login{};
  EXPECT_EQ(api->ReqUserLogin(&login, 1), TRADER_REQ_NOT_CONNECTED);
  CSecurityFtdcQryTradingAccountField query{};
  EXPECT_EQ(api->ReqQryTradingAccount(&query, 2), TRADER_REQ_NOT_CONNECTED);
}

TEST_F(TraderApiTest, RequestsOverTheAnnouncedRateReturnRateLimited) {
  StartSim({"--rate", "5"});
  auto c = LoggedIn();
  std::vector<int> results;
  CSecurityFtdcQryTradingAccountField query{};
  // The requests go out back to back without waiting for answers, and the results are judged after
  // the loop so that nothing slows the burst.
  for (int i = 0; i < 12; ++i) results.push_back(c->api->ReqQryTradingAccount(&query, 100 + i));
  int sent = 0, limited = 0;
  for (int r : results) {
    sent += r == TRADER_REQ_SENT;
    limited += r == TRADER_REQ_RATE_LIMITED;
  }
  // Five per second; the burst may straddle one second boundary.
  EXPECT_GE(sent, 5);
  // If all 12 calls fall into one second, 5 are sent and 7 refused. If the burst crosses a
  // boundary, at most 5 + 5 = 10 are sent and at least 2 refused. The sum of 12 below also rules
  // out a third kind of result.
  EXPECT_LE(sent, 10);
  EXPECT_EQ(sent + limited, 12);
  EXPECT_EQ(results[0], TRADER_REQ_SENT);
}

TEST_F(TraderApiTest, TooManyUnansweredRequestsReturnTooManyPending) {
  // The delayed answers keep the first three queries unanswered while the fourth is made. With
  // quick answers a place could come free in between, and the fourth would be accepted.
  StartSim({"--delay", "500"});
  auto c = LoggedIn(TERT_QUICK, "?reconnect_ms=100&max_pending=3");
  CSecurityFtdcQryTradingAccountField query{};
  EXPECT_EQ(c->api->ReqQryTradingAccount(&query, 10), TRADER_REQ_SENT);
  EXPECT_EQ(c->api->ReqQryTradingAccount(&query, 11), TRADER_REQ_SENT);
  EXPECT_EQ(c->api->ReqQryTradingAccount(&query, 12), TRADER_REQ_SENT);
  EXPECT_EQ(c->api->ReqQryTradingAccount(&query, 13), TRADER_REQ_TOO_MANY_PENDING);
  // Request 13 was refused and gets no answer, so three answers are all there is to wait for. They
  // free the places that request 14 then needs.
  ASSERT_TRUE(c->spi.WaitCount("qry_account", 3));
  EXPECT_EQ(c->api->ReqQryTradingAccount(&query, 14), TRADER_REQ_SENT);
}

TEST_F(TraderApiTest, DroppedConnectionIsReportedOnceThenReconnectsAndLogsInAgain) {
  ovra::ManualLinkClock clock;  // the API's reconnect timer; the simulator needs none
  StartSim();
  auto c = LoggedIn();  // reconnect_ms=100
  ASSERT_EQ(sim_->Command("drop"), "ok drop");
  // The loss is awaited before the manual clock moves, because the 100 ms run from the loss. Time
  // advanced earlier would not count towards the reconnect pause.
  ASSERT_TRUE(c->spi.WaitCount("disconnected", 1));
  ASSERT_TRUE(HappensAfterExactly(clock, 100ms, [&] { return c->spi.Count("connected") == 2; }))
      << "the new connection did not come reconnect_ms after the loss";
  EXPECT_EQ(c->spi.Count("disconnected"), 1u);
  EXPECT_EQ(c->spi.Of("disconnected")[0].reason, traderapi::kReasonReadFailed);
  // A new connection does not carry the old login over. The test logs in again itself, and the
  // recorder then holds two login answers, the new one at index 1.
  ASSERT_EQ(Login(*c), TRADER_REQ_SENT);
  ASSERT_TRUE(c->spi.WaitCount("login", 2));
  EXPECT_EQ(c->spi.Of("login")[1].error_id, kErrNone);
}

TEST_F(TraderApiTest, RefusedLoginsFromTheFront) {
  StartSim({"--refuse-logins"});
  auto c = Connect();
  ASSERT_EQ(Login(*c), TRADER_REQ_SENT);
  ASSERT_TRUE(c->spi.WaitCount("login", 1));
  EXPECT_EQ(c->spi.Of("login")[0].error_id, kErrLoginRefused);
  // The switch is made while the client stays connected, so the second login shows that the
  // refusal depends on the front's present setting and leaves nothing behind in the connection.
  ASSERT_EQ(sim_->Command("refuse-logins off"), "ok refuse-logins off");
  ASSERT_EQ(Login(*c), TRADER_REQ_SENT);
  ASSERT_TRUE(c->spi.WaitCount("login", 2));
  EXPECT_EQ(c->spi.Of("login")[1].error_id, kErrNone);
}

// A front that answers with garbage: the API logs, closes, reports and reconnects
// reconnect_ms after the loss.
TEST(TraderApiMalformed, MalformedFrameClosesAndReconnects) {
  namespace asio = boost::asio;
  ovra::ManualLinkClock clock;
  asio::io_context io;
  // Port 0 lets the system choose a free port, which is read back below for the front address.
  // Acceptor and address exist before the API starts, so its first connection attempt finds a
  // listener.
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  int port = acceptor.local_endpoint().port();
  std::atomic<int> accepted{0};
  std::thread front([&] {
    // Two rounds serve exactly the first connection and the one reconnect. The thread ends when
    // the API has closed the second socket, which is what the join below waits for.
    for (int i = 0; i < 2; ++i) {
      asio::ip::tcp::socket socket(io);
      acceptor.accept(socket);
      ++accepted;
      std::string garbage(200, '\xff');
      boost::system::error_code ec;
      asio::write(socket, asio::buffer(garbage), ec);
      // Open until the API closes it, so the API reads the garbage, not a reset.
      char sink[4096];
      while (!ec) socket.read_some(asio::buffer(sink), ec);
    }
  });
  // The recorder is declared outside the block that holds the API handle, so it outlives the API
  // that calls it.
  Recorder spi;
  {
    ApiHandle api{CSecurityFtdcTraderApi::CreateFtdcTraderApi("")};
    api->RegisterSpi(&spi);
    api->RegisterFront(("tcp://127.0.0.1:" + std::to_string(port) + "?reconnect_ms=50").c_str());
    api->Init();
    // These checks use EXPECT because an ASSERT would return from the test with the front thread
    // still joinable, and destroying a joinable std::thread ends the whole program.
    EXPECT_TRUE(spi.WaitCount("disconnected", 1));
    EXPECT_TRUE(HappensAfterExactly(clock, 50ms, [&] { return spi.Count("connected") == 2; }));
    EXPECT_TRUE(spi.WaitCount("disconnected", 2));
    EXPECT_EQ(spi.Of("disconnected")[0].reason, traderapi::kReasonMalformedFrame);
    front.join();
  }
  EXPECT_EQ(accepted.load(), 2);
}

// A front that reads nothing until the API is being released: the requests back up in
// the API's queue, and Release must write them (within its bound) rather than drop them
// with the object.
TEST(TraderApiRelease, QueuedRequestsGoOutBeforeTheObjectIsGone) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  const int port = acceptor.local_endpoint().port();
  std::atomic<bool> read_now{false};
  std::atomic<int> inserts{0};
  // This front decodes and counts but sends nothing back. The test therefore needs no login, and
  // each insert stays unanswered for the life of the connection.
  std::thread front([&] {
    asio::ip::tcp::socket socket(io);
    acceptor.accept(socket);
    while (!read_now) std::this_thread::sleep_for(1ms);  // held until the release began
    std::string buffer;
    char chunk[65536];
    for (;;) {
      boost::system::error_code ec;
      const std::size_t n = socket.read_some(asio::buffer(chunk), ec);
      if (ec) break;
      buffer.append(chunk, n);
      std::size_t offset = 0;
      // One read can end in the middle of a frame or bring many frames. The inner loop takes whole
      // frames from offset on and stops at the first incomplete one, whose bytes stay in the
      // buffer for the next read.
      for (;;) {
        frontwire::Frame frame;
        std::size_t consumed = 0;
        std::string error;
        const auto status = frontwire::DecodeFrame(buffer.data() + offset, buffer.size() - offset,
                                                   &frame, &consumed, &error);
        if (status != frontwire::DecodeStatus::kFrame) break;
        // Only order inserts are counted, so other frames the API may send, such as heartbeats, do
        // not disturb the total.
        if (frame.header.function == frontwire::kReqOrderInsert) ++inserts;
        offset += consumed;
      }
      // The decoded bytes are removed once per read and not once per frame, so the remaining tail
      // is moved only once however many frames the read held.
      buffer.erase(0, offset);
    }
  });
  Recorder spi;
  CSecurityFtdcTraderApi* api = CSecurityFtdcTraderApi::CreateFtdcTraderApi("");
  api->RegisterSpi(&spi);
  // All 40000 inserts stay unanswered, so max_pending has to lie above that number, or the later
  // ones would be refused instead of queued.
  api->RegisterFront(("tcp://127.0.0.1:" + std::to_string(port) + "?max_pending=1000000").c_str());
  api->Init();
  ASSERT_TRUE(spi.WaitCount("connected", 1));
  // About 12 MB of requests: far more than the socket buffers hold.
  constexpr int kInserts = 40000;
  CSecurityFtdcInputOrderField record;
  std::memset(&record, 0, sizeof(record));
  CopyText(record.instrument_id, "600000");
  for (int i = 0; i < kInserts; ++i)
    ASSERT_EQ(api->ReqOrderInsert(&record, i + 1), TRADER_REQ_SENT);
  // Release has to write the queue out, and the front reads only after read_now is set. A thread
  // of its own lets this one set the flag while Release is still at work.
  std::thread releaser([api] { api->Release(); });
  read_now = true;
  releaser.join();
  // The front leaves its loop when its read fails at the end of the connection. After the join the
  // count is final, and every insert that was accepted must be in it.
  front.join();
  EXPECT_EQ(inserts.load(), kInserts);
}

// ---- Orders --------------------------------------------------------------------------

TEST_F(TraderApiTest, InsertFillsByMode) {
  // One row gives an order and the returns it must bring. There is one more order status than
  // there are trades: the accepted state comes first, then one state after each trade.
  struct Case {
    const char* mode;
    char price_type;
    const char* price;
    int volume;
    std::vector<int> trades;
    const char* trade_price;
    std::vector<char> statuses;
  };
  // In fill mode a priced order trades at its own price. In market mode a buy at 11.00 trades at
  // 10.50, and so does the order of price type '1', which carries the price 0.00.
  const Case cases[] = {
      {"fill", '2', "10.40", 300, {300}, "10.40", {'3', '0'}},
      {"partial", '2', "10.40", 300, {100, 200}, "10.40", {'3', '1', '0'}},
      {"market", '2', "11.00", 100, {100}, "10.50", {'3', '0'}},
      {"fill", '1', "0.00", 200, {200}, "10.50", {'3', '0'}},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(std::string(t.mode) + " " + t.price_type);
    StartSim({"--mode", t.mode});
    auto c = LoggedIn();
    ASSERT_EQ(Insert(*c, "600000", "SSE", '0', t.price, t.volume, t.price_type), TRADER_REQ_SENT);
    ASSERT_TRUE(c->spi.WaitCount("rtn_order", t.statuses.size()));
    ASSERT_TRUE(c->spi.WaitCount("rtn_trade", t.trades.size()));
    auto orders = c->spi.Of("rtn_order");
    auto trades = c->spi.Of("rtn_trade");
    // The waits above only need enough returns, so the exact sizes are checked as well. They also
    // guard the indexing into the row's vectors below.
    ASSERT_EQ(orders.size(), t.statuses.size());
    ASSERT_EQ(trades.size(), t.trades.size());
    std::string sys_id = ReadText(orders[0].order.order_sys_id);
    EXPECT_FALSE(sys_id.empty());
    int traded = 0;
    for (std::size_t i = 0; i < trades.size(); ++i) {
      EXPECT_EQ(trades[i].trade.volume, t.trades[i]);
      EXPECT_EQ(ReadText(trades[i].trade.price), t.trade_price);
      EXPECT_EQ(ReadText(trades[i].trade.order_sys_id), sys_id);
      EXPECT_EQ(ReadText(trades[i].trade.trade_time).size(), 8u);
      EXPECT_EQ(trades[i].trade.direction, '0');
    }
    for (std::size_t i = 0; i < orders.size(); ++i) {
      EXPECT_EQ(orders[i].order.order_status, t.statuses[i]);
      // Order return i comes after the first i trades. For the partial row, with trades of 100 and
      // 200, volume_traded must read 0, then 100, then 300.
      if (i > 0) traded += t.trades[i - 1];
      EXPECT_EQ(orders[i].order.volume_traded, traded);
      EXPECT_EQ(orders[i].order.session_id, c->spi.Of("login")[0].login.session_id);
      EXPECT_EQ(ReadText(orders[i].order.order_ref), std::to_string(c->order_ref));
    }
    // The API is released while its front still runs, so stopping the simulator is not seen as a
    // lost connection. The next row then starts a simulator with another mode.
    c->api.Release();
    sim_.reset();
  }
}

// Requests made inside a WriteHold (as the platform link's handlers of one read make
// them) wait for the hold's end and leave in one write then, so no lock of the caller is
// held across the send. A release inside the hold sends what waits before the object is
// gone, and the hold's end then leaves the object alone.
TEST_F(TraderApiTest, RequestsInsideAWriteHoldLeaveInOneWriteAtItsEnd) {
  StartSim({"--mode", "fill"});
  auto c = LoggedIn(TERT_QUICK, "?reconnect_ms=100&heartbeat_ms=60000");  // no heartbeat
  {
    // The gate is not armed here, so it counts sends without holding them. It lives in the outer
    // block so that it is still there when the end of the hold causes the write.
    ovra::test::SendGate gate;  // counts the send system calls
    {
      ovra::WriteHold hold;
      for (int i = 0; i < 3; ++i)
        ASSERT_EQ(Insert(*c, "600000", "SSE", '0', "10.40", 100), TRADER_REQ_SENT);
      EXPECT_EQ(gate.sends(), 0);
    }
    // Leaving the inner block ended the hold. Three requests with one send between them show that
    // they were joined, not written one after another.
    EXPECT_EQ(gate.sends(), 1);
  }
  ASSERT_TRUE(c->spi.WaitCount("rtn_trade", 3));
  {
    ovra::WriteHold hold;
    ASSERT_EQ(Insert(*c, "600000", "SSE", '0', "10.40", 100), TRADER_REQ_SENT);
    // The order is still waiting when Release is called, and the hold ends only after the object
    // is gone. The fourth order must reach the front through Release itself.
    c->api.Release();
  }
  // The released connection can no longer report anything, so a second one asks the front what it
  // received: three orders from the first hold and one from the second.
  auto other = LoggedIn();
  CSecurityFtdcQryOrderField query{};
  ASSERT_EQ(other->api->ReqQryOrder(&query, 70), TRADER_REQ_SENT);
  ASSERT_TRUE(other->spi.WaitCount("qry_order", 4));
  std::size_t orders = 0;
  // A query without results is answered by a single event that has no record, so events are
  // counted by has_record and not by their number alone.
  for (const Event& e : other->spi.Of("qry_order")) orders += e.has_record;
  EXPECT_EQ(orders, 4u);
}

TEST_F(TraderApiTest, RestingOrderIsCanceledThenCancelsOfFinalAndUnknownAreRefused) {
  StartSim({"--mode", "rest"});
  auto c = LoggedIn();
  Event login = c->spi.Of("login")[0];
  ASSERT_EQ(Insert(*c, "000001", "SZE", '1', "12.00", 300), TRADER_REQ_SENT);
  ASSERT_TRUE(c->spi.WaitCount("rtn_order", 1));
  EXPECT_EQ(c->spi.Of("rtn_order")[0].order.order_status, '3');
  std::string ref = std::to_string(c->order_ref);
  // An order is named by front id, session id and order reference together. The cases below change
  // one part at a time: reference 999 or a session id 100 higher must both come back as unknown.
  ASSERT_EQ(Cancel(*c, login.login.front_id, login.login.session_id, ref), TRADER_REQ_SENT);
  ASSERT_TRUE(c->spi.WaitCount("rtn_order", 2));
  Event canceled = c->spi.Of("rtn_order")[1];
  EXPECT_EQ(canceled.order.order_status, '5');
  EXPECT_EQ(GbkToUtf8(ReadText(canceled.order.status_msg)), "已撤单");
  EXPECT_EQ(c->spi.Count("rtn_trade"), 0u);

  struct Case {
    const char* name;
    int session_id;
    std::string ref;
    int error_id;
  };
  const Case cases[] = {
      {"already canceled", login.login.session_id, ref, kErrOrderFinal},
      {"unknown reference", login.login.session_id, "999", kErrUnknownOrder},
      {"other session", login.login.session_id + 100, ref, kErrUnknownOrder},
  };
  std::size_t n = 0;
  for (const Case& t : cases) {
    ++n;
    ASSERT_EQ(Cancel(*c, login.login.front_id, t.session_id, t.ref), TRADER_REQ_SENT) << t.name;
    // Answers pile up in the recorder over the cases, so case n waits for the nth err_action. The
    // matching rsp_action is read without a wait of its own, which relies on it arriving before
    // err_action.
    ASSERT_TRUE(c->spi.WaitCount("err_action", n)) << t.name;
    Event rsp = c->spi.Of("rsp_action").back();
    Event err = c->spi.Of("err_action").back();
    EXPECT_EQ(rsp.error_id, t.error_id) << t.name;
    EXPECT_EQ(err.error_id, t.error_id) << t.name;
    EXPECT_EQ(ReadText(err.action.order_ref), t.ref) << t.name;
    EXPECT_FALSE(GbkToUtf8(err.error_msg).empty()) << t.name;
    EXPECT_NE(GbkToUtf8(err.error_msg), "<not GBK>") << t.name;
  }
  // The cancel of a filled order is refused as final too.
  ASSERT_EQ(sim_->Command("mode fill"), "ok mode fill");
  ASSERT_EQ(Insert(*c, "000001", "SZE", '1', "12.00", 100), TRADER_REQ_SENT);
  // The trade shows that the order was filled before the cancel is sent. Without the wait the
  // cancel would not be certain to meet a finished order.
  ASSERT_TRUE(c->spi.WaitCount("rtn_trade", 1));
  ASSERT_EQ(Cancel(*c, login.login.front_id, login.login.session_id, std::to_string(c->order_ref)),
            TRADER_REQ_SENT);
  ASSERT_TRUE(c->spi.WaitCount("err_action", n + 1));
  EXPECT_EQ(c->spi.Of("err_action").back().error_id, kErrOrderFinal);
}

TEST_F(TraderApiTest, InsertRefusals) {
  StartSim();
  auto c = LoggedIn();
  struct Case {
    const char* name;
    const char* instrument;
    const char* exchange;
    char direction;
    const char* price;
    int volume;
    int error_id;
  };
  // The amounts lie close to the limits. 30000 at 35.00 cost 1050000, more than the account's
  // 1000000. 6100 exceeds the 5000 + 1000 held of 000001. 11.56 and 9.44 lie just outside ten
  // percent either side of 10.50.
  const Case cases[] = {
      {"unknown instrument", "999999", "SSE", '0', "10.00", 100, kErrUnknownInstrument},
      {"instrument on the other exchange", "600000", "SZE", '0', "10.50", 100,
       kErrUnknownInstrument},
      {"not enough cash", "600036", "SSE", '0', "35.00", 30000, kErrNoCash},
      {"not enough position", "600036", "SSE", '1', "35.00", 100, kErrNoPosition},
      {"sell more than held", "000001", "SZE", '1', "12.00", 6100, kErrNoPosition},
      {"price above the limit", "600000", "SSE", '0', "11.56", 100, kErrBadPrice},
      {"price below the limit", "600000", "SSE", '1', "9.44", 100, kErrBadPrice},
      {"zero volume", "600000", "SSE", '0', "10.50", 0, kErrBadVolume},
      {"buy not in lots of 100", "600000", "SSE", '0', "10.50", 150, kErrBadVolume},
  };
  std::size_t n = 0;
  for (const Case& t : cases) {
    ++n;
    ASSERT_EQ(Insert(*c, t.instrument, t.exchange, t.direction, t.price, t.volume), TRADER_REQ_SENT)
        << t.name;
    // Each row adds one err_insert, so row n waits for the nth and then takes the newest.
    // rsp_insert has no wait of its own and must have come by then.
    ASSERT_TRUE(c->spi.WaitCount("err_insert", n)) << t.name;
    Event rsp = c->spi.Of("rsp_insert").back();
    Event err = c->spi.Of("err_insert").back();
    EXPECT_EQ(rsp.error_id, t.error_id) << t.name;
    EXPECT_EQ(err.error_id, t.error_id) << t.name;
    EXPECT_EQ(ReadText(err.input.order_ref), std::to_string(c->order_ref)) << t.name;
    EXPECT_NE(GbkToUtf8(err.error_msg), "<not GBK>") << t.name;
    EXPECT_FALSE(err.error_msg.empty()) << t.name;
  }
  // This covers all rows at once: a refused insert must not appear as an order, not even with a
  // refused status.
  EXPECT_EQ(c->spi.Count("rtn_order"), 0u);
}

// ---- Queries -------------------------------------------------------------------------

TEST_F(TraderApiTest, QueriesAnswerSequencesEndingWithIsLast) {
  StartSim();
  auto c = LoggedIn();
  CSecurityFtdcQryTradeField trade_query{};
  // Nothing has been traded yet. An empty result still has to bring one event, without a record
  // but marked as last, or a caller could not tell when the query is over.
  ASSERT_EQ(c->api->ReqQryTrade(&trade_query, 50), TRADER_REQ_SENT);
  ASSERT_TRUE(c->spi.WaitCount("qry_trade", 1));
  Event none = c->spi.Of("qry_trade")[0];
  EXPECT_FALSE(none.has_record);
  EXPECT_TRUE(none.is_last);
  EXPECT_EQ(none.request_id, 50);

  ASSERT_EQ(Insert(*c, "600000", "SSE", '0', "10.00", 500), TRADER_REQ_SENT);
  ASSERT_EQ(Insert(*c, "000001", "SZE", '1', "12.00", 5500), TRADER_REQ_SENT);
  // Each filled order brings two order returns, accepted and filled, so four mean that the front
  // has finished both before it is queried.
  ASSERT_TRUE(c->spi.WaitCount("rtn_order", 4));

  CSecurityFtdcQryOrderField order_query{};
  CSecurityFtdcQryInvestorPositionField position_query{};
  CSecurityFtdcQryTradingAccountField account_query{};
  ASSERT_EQ(c->api->ReqQryOrder(&order_query, 51), TRADER_REQ_SENT);
  ASSERT_EQ(c->api->ReqQryTrade(&trade_query, 52), TRADER_REQ_SENT);
  ASSERT_EQ(c->api->ReqQryInvestorPosition(&position_query, 53), TRADER_REQ_SENT);
  ASSERT_EQ(c->api->ReqQryTradingAccount(&account_query, 54), TRADER_REQ_SENT);
  // Only the last of the four queries is awaited. The checks below rely on the front answering in
  // request order, so that the other three sequences are complete by then.
  ASSERT_TRUE(c->spi.WaitCount("qry_account", 1));

  struct Sequence {
    const char* kind;
    int request_id;
    std::size_t records;
  };
  // Positions: 600000 earlier 10000 + today 2000+500; 000001 earlier 5000 sold first,
  // then 500 of today's 1000.
  for (const Sequence& s : {Sequence{"qry_order", 51, 2}, Sequence{"qry_trade", 52, 2},
                            Sequence{"qry_position", 53, 3}, Sequence{"qry_account", 54, 1}}) {
    std::vector<Event> answers;
    for (const Event& e : c->spi.Of(s.kind)) {
      // The recorder also holds the empty trade answer of request 50. Selecting by request id
      // keeps it out of the sequence for request 52.
      if (e.request_id == s.request_id) answers.push_back(e);
    }
    ASSERT_EQ(answers.size(), s.records) << s.kind;
    for (std::size_t i = 0; i < answers.size(); ++i) {
      EXPECT_TRUE(answers[i].has_record) << s.kind;
      EXPECT_EQ(answers[i].is_last, i + 1 == answers.size()) << s.kind;
    }
  }
  std::map<std::string, int> volumes;
  for (const Event& e : c->spi.Of("qry_position")) {
    EXPECT_EQ(e.position.posi_direction, '2');
    // position_date is a character, so the key reads like "600000/2" for earlier holdings and
    // "600000/1" for today's. The earlier part of 000001 was sold completely and must have no
    // record, which leaves three.
    volumes[ReadText(e.position.instrument_id) + "/" + e.position.position_date] +=
        e.position.position;
  }
  std::map<std::string, int> expected = {
      {"600000/2", 10000}, {"600000/1", 2500}, {"000001/1", 500}};
  EXPECT_EQ(volumes, expected);
  Event account = c->spi.Of("qry_account")[0];
  // The buy costs 500 * 10.00 = 5000 and the sale brings 5500 * 12.00 = 66000, so 1061000 must be
  // available. No fee is taken off.
  EXPECT_DOUBLE_EQ(account.account.available, 1000000.00 - 5000.00 + 66000.00);
}

// ---- Flows ---------------------------------------------------------------------------

TEST_F(TraderApiTest, SubscriptionRestartReplaysResumeAndQuickDoNot) {
  StartSim();
  // The directory outlives the first client and is given to just one case below. The other cases
  // run without its stored position.
  TempDir shared_flow;
  {
    auto first = LoggedIn(TERT_QUICK, "?reconnect_ms=100", shared_flow.path());
    ASSERT_EQ(Insert(*first, "600000", "SSE", '0', "10.50", 100), TRADER_REQ_SENT);
    ASSERT_TRUE(first->spi.WaitCount("rtn_order", 2));
    ASSERT_TRUE(first->spi.WaitCount("rtn_trade", 1));
  }  // released: the flow position is kept in shared_flow
  struct Case {
    const char* name;
    int resume;
    bool shared_dir;
    std::size_t orders, trades;
  };
  // The first client left three returns in the flow, two for the order and one for the trade. A
  // restart, or a resume with no stored position, gets all three. A resume from the stored
  // position has already seen them and gets none.
  const Case cases[] = {
      {"restart", TERT_RESTART, false, 2, 1},
      {"quick", TERT_QUICK, false, 0, 0},
      {"resume from the flow file", TERT_RESUME, true, 0, 0},
      {"resume without a flow file", TERT_RESUME, false, 2, 1},
  };
  for (const Case& t : cases) {
    auto c = LoggedIn(t.resume, "?reconnect_ms=100", t.shared_dir ? shared_flow.path() : "");
    // Replays follow the login answer at once; a query answer after them proves they are in.
    CSecurityFtdcQryTradingAccountField query{};
    ASSERT_EQ(c->api->ReqQryTradingAccount(&query, 9), TRADER_REQ_SENT);
    ASSERT_TRUE(c->spi.WaitCount("qry_account", 1));
    EXPECT_EQ(c->spi.Count("rtn_order"), t.orders) << t.name;
    EXPECT_EQ(c->spi.Count("rtn_trade"), t.trades) << t.name;
  }
}

TEST_F(TraderApiTest, ReturnsSentDuringAnOutageArriveOnceAfterTheReconnect) {
  // Manual time holds the gateway's API in its reconnect pause for as long as the test
  // needs; the simulator, a process of its own, needs no timer of the API.
  ovra::ManualLinkClock clock;
  StartSim({"--mode", "rest"});
  auto gateway = LoggedIn(TERT_QUICK, "?reconnect_ms=1500");
  Event login = gateway->spi.Of("login")[0];
  ASSERT_EQ(Insert(*gateway, "600000", "SSE", '0', "10.00", 100), TRADER_REQ_SENT);
  ASSERT_TRUE(gateway->spi.WaitCount("rtn_order", 1));
  ASSERT_EQ(sim_->Command("drop"), "ok drop");
  ASSERT_TRUE(gateway->spi.WaitCount("disconnected", 1));

  // While the gateway's API waits to reconnect, another connection cancels its order.
  auto other = LoggedIn();
  // The cancel names the front and session of the gateway's login, because the order belongs to
  // that session and not to the one that sends the cancel.
  ASSERT_EQ(Cancel(*other, login.login.front_id, login.login.session_id,
                   std::to_string(gateway->order_ref)),
            0);
  // This return proves that the cancel was carried out while the gateway's API was still
  // disconnected, which makes the later return a missed one.
  ASSERT_TRUE(other->spi.WaitCount("rtn_order", 1));

  ASSERT_TRUE(
      HappensAfterExactly(clock, 1500ms, [&] { return gateway->spi.Count("connected") == 2; }));
  ASSERT_EQ(Login(*gateway), TRADER_REQ_SENT);
  ASSERT_TRUE(gateway->spi.WaitCount("rtn_order", 2));
  CSecurityFtdcQryTradingAccountField query{};
  // The query works as a marker: once its answer is in, a return delivered twice after the login
  // would have been recorded too, so the size check below can demand exactly two.
  ASSERT_EQ(gateway->api->ReqQryTradingAccount(&query, 77), TRADER_REQ_SENT);
  ASSERT_TRUE(gateway->spi.WaitCount("qry_account", 1));
  auto orders = gateway->spi.Of("rtn_order");
  ASSERT_EQ(orders.size(), 2u);
  EXPECT_EQ(orders[0].order.order_status, '3');
  EXPECT_EQ(orders[1].order.order_status, '5');
}

// ---- Release -------------------------------------------------------------------------

TEST_F(TraderApiTest, ReleaseWhileCallbacksFlowStopsThemAtOnce) {
  StartSim();
  // The spammer does not wait for answers, so a high max_pending keeps its queries from being
  // refused once a few are outstanding.
  auto c = LoggedIn(TERT_QUICK, "?reconnect_ms=100&max_pending=100000");
  std::atomic<bool> stop{false};
  CSecurityFtdcTraderApi* api = c->api.api;
  std::thread spammer([&] {
    CSecurityFtdcQryInvestorPositionField query{};
    // Requests from another thread while the API is being released must not crash: the
    // test stops them before Release, since the object is gone afterwards.
    while (!stop) api->ReqQryInvestorPosition(&query, 1);
  });
  // After 200 position events callbacks are known to be flowing, so the release falls into a busy
  // stream and not an idle connection.
  ASSERT_TRUE(c->spi.WaitCount("qry_position", 200));
  stop = true;
  spammer.join();
  c->api.Release();
  // The flag is set once Release has returned. From here each callback counts as late, and the
  // pause below gives a stray one time to show up.
  c->spi.closed = true;
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(c->spi.late.load(), 0);
}

TEST_F(TraderApiTest, ReleaseFromInsideACallbackDoesNotDeadlock) {
  StartSim();
  auto c = LoggedIn();
  CSecurityFtdcTraderApi* api = c->api.api;
  // The handle gives up the pointer. Otherwise it would release the object a second time at the
  // end of the test.
  c->api.api = nullptr;  // released by the callback below
  constexpr int kReleasingRequest = 99;
  std::atomic<int> releases{0};
  std::atomic<bool> returned{false};
  std::atomic<bool> requests_done{false};
  c->spi.SetHook([&](const Event& e) {
    // Release on the answer to the last request, and only once this test's thread has
    // made its last call: the object is gone after Release.
    if (e.kind == "qry_position" && e.request_id == kReleasingRequest && releases++ == 0) {
      while (!requests_done) std::this_thread::yield();
      c->spi.closed = true;  // every callback after this one is late
      api->Release();
      returned = true;
    }
  });
  CSecurityFtdcQryInvestorPositionField query{};
  for (int i = 0; i < 20; ++i) ASSERT_EQ(api->ReqQryInvestorPosition(&query, i), TRADER_REQ_SENT);
  // The result is kept and checked only after requests_done is set. An ASSERT on the call itself
  // could leave the test early while the callback still waits for the flag.
  const int last = api->ReqQryInvestorPosition(&query, kReleasingRequest);
  requests_done = true;
  ASSERT_EQ(last, TRADER_REQ_SENT);
  // The poll gives up after 500 * 10 ms, about five seconds, so a deadlock in Release shows as a
  // failed check and does not hang the test here.
  for (int i = 0; i < 500 && !returned; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(returned.load()) << "Release inside the callback did not return";
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(releases.load(), 1);
  EXPECT_EQ(c->spi.late.load(), 0);
}

TEST_F(TraderApiTest, RegisterSpiNullStopsDeliveries) {
  StartSim();
  auto c = LoggedIn();
  c->api->RegisterSpi(nullptr);
  c->spi.closed = true;
  ASSERT_EQ(Insert(*c, "600000", "SSE", '0', "10.50", 100), TRADER_REQ_SENT);
  // With deliveries stopped there is no event to wait for. A fixed pause gives the order's answer
  // and returns time to arrive and be counted as late.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(c->spi.late.load(), 0);
}

TEST_F(TraderApiTest, FlowDirectoryHoldsNoSecret) {
  StartSim();
  TempDir dir;
  {
    auto c = LoggedIn(TERT_QUICK, "?reconnect_ms=100", dir.path());
    ASSERT_EQ(Insert(*c, "600000", "SSE", '0', "10.50", 100), TRADER_REQ_SENT);
    ASSERT_TRUE(c->spi.WaitCount("rtn_order", 2));
  }
  int files = 0;
  for (const auto& entry : boost::filesystem::directory_iterator(dir.path())) {
    ++files;
    std::ifstream in(entry.path().string());
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content.find("demo"), std::string::npos) << entry.path();
    // The number is the count of returns received: the accepted order, its trade and the filled
    // order make 3. An exact match also excludes any other content.
    EXPECT_EQ(content, "3\n") << entry.path();  // order, trade, order
  }
  EXPECT_EQ(files, 1);
}

}  // namespace

namespace {

TEST_F(TraderApiTest, StateFileKeepsOrdersTradesAndFlowAcrossSimulatorRestarts) {
  TempDir dir;
  boost::filesystem::create_directories(dir.path());
  std::string state = dir.path() + "front.state";
  StartSim({"--state", state});
  {
    auto c = LoggedIn();
    // The order is placed under reference 21, one above the value set here. The login after the
    // restart must report it, so a simulator that began afresh would be noticed.
    c->order_ref = 20;
    ASSERT_EQ(Insert(*c, "600036", "SSE", '0', "35.00", 100), TRADER_REQ_SENT);
    ASSERT_TRUE(c->spi.WaitCount("rtn_order", 2));
  }
  sim_.reset();  // SIGTERM: the state is written at exit
  StartSim({"--state", state});
  auto c = LoggedIn(TERT_RESTART);
  EXPECT_EQ(ReadText(c->spi.Of("login")[0].login.max_order_ref), "21");
  // The saved state is checked in two ways. The query asks for the stored trade, and the login
  // with TERT_RESTART replays the stored flow. Once the query is answered the replay is complete,
  // so its counts need no wait.
  CSecurityFtdcQryTradeField query{};
  ASSERT_EQ(c->api->ReqQryTrade(&query, 5), TRADER_REQ_SENT);
  ASSERT_TRUE(c->spi.WaitCount("qry_trade", 1));
  Event trade = c->spi.Of("qry_trade")[0];
  ASSERT_TRUE(trade.has_record);
  EXPECT_EQ(ReadText(trade.trade.instrument_id), "600036");
  EXPECT_EQ(c->spi.Count("rtn_order"), 2u);  // the replayed flow
  EXPECT_EQ(c->spi.Count("rtn_trade"), 1u);
}

// --final-state: nothing is written while the front runs; at SIGTERM the file holds the
// orders and trades as records and no flow.
TEST_F(TraderApiTest, FinalStateFileIsWrittenAtExitWithOrdersAndTradesWithoutFlow) {
  TempDir dir;
  boost::filesystem::create_directories(dir.path());
  const std::string path = dir.path() + "front.final";
  StartSim({"--final-state", path});
  {
    auto c = LoggedIn();
    ASSERT_EQ(Insert(*c, "600000", "SSE", '0', "10.50", 100), TRADER_REQ_SENT);
    ASSERT_TRUE(c->spi.WaitCount("rtn_order", 2));
    ASSERT_TRUE(c->spi.WaitCount("rtn_trade", 1));
  }
  // The order and its trade have already been reported, so the front has something to save. A file
  // at this point would mean that it was written before the exit.
  EXPECT_FALSE(boost::filesystem::exists(path));
  // The destructor also reaps the child, so the process has ended and the file is complete before
  // it is opened.
  sim_.reset();  // SIGTERM
  std::ifstream in(path, std::ios::binary);
  ltsfront::FrontState state;
  ASSERT_TRUE(state.ParseFromIstream(&in));
  ASSERT_EQ(state.orders_size(), 1);
  // The record holds the raw bytes of the structure. The size is asserted first because memcpy
  // reads sizeof order bytes whatever the length of the string.
  ASSERT_EQ(state.orders(0).record().size(), sizeof(CSecurityFtdcOrderField));
  CSecurityFtdcOrderField order;
  std::memcpy(&order, state.orders(0).record().data(), sizeof order);
  EXPECT_EQ(order.order_status, '0');
  EXPECT_EQ(order.volume_traded, 100);
  ASSERT_EQ(state.trades_size(), 1);
  EXPECT_EQ(state.trade_users(0), "demo");
  EXPECT_EQ(state.flow_size(), 0);
}

// The API stops reading while thousands of orders fill, so the front's writes back up far
// beyond the socket buffers; once it reads again every return arrives whole, once, in order.
TEST_F(TraderApiTest, ReturnsBackedUpBehindASlowReaderArriveWholeAndInOrder) {
  StartSim({"--rate", "0"});
  auto c = LoggedIn(TERT_QUICK, "?reconnect_ms=100&max_pending=100000");
  constexpr int kOrders = 8000;  // about 17 MB of returns
  // Insert uses the next reference, so this is the one of the first order. Subtracting it turns a
  // reference into an index: with a first reference of 1, reference 3 belongs to seen[2].
  const int first_ref = c->order_ref + 1;
  std::mutex mutex;
  std::condition_variable gate_cv;
  bool open = false;
  std::vector<std::string> seen(kOrders);  // per order: its returns as they came
  std::vector<int> order_arrivals;         // the order of each order return
  int strays = 0;
  std::atomic<int> returns{0};
  c->spi.SetHook([&](const Event& e) {
    const bool trade = e.kind == "rtn_trade";
    if (!trade && e.kind != "rtn_order") return;
    const int ref =
        std::atoi(ReadText(trade ? e.trade.order_ref : e.order.order_ref).c_str()) - first_ref;
    std::unique_lock<std::mutex> lock(mutex);
    if (ref < 0 || ref >= kOrders) {
      ++strays;
    } else {
      seen[ref] += trade ? 'T' : e.order.order_status;
      if (!trade) order_arrivals.push_back(ref);
    }
    // Only the first return waits here, which holds up the thread that delivers callbacks and so
    // stops the API reading. The wait gives up the mutex, so the test thread can take it and set
    // open.
    if (returns++ == 0) gate_cv.wait(lock, [&] { return open; });  // stop reading
  });
  for (int i = 0; i < kOrders; ++i) {
    // Buys and sells in turn keep cash and position level.
    ASSERT_EQ(Insert(*c, "600000", "SSE", i % 2 == 0 ? '0' : '1', "10.50", 100), TRADER_REQ_SENT)
        << i;
  }
  std::this_thread::sleep_for(500ms);  // the front handles them all while nobody reads
  {
    std::lock_guard<std::mutex> lock(mutex);
    open = true;
  }
  gate_cv.notify_all();
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // Each order brings two order returns and one trade, 24000 in all. The deadline turns a lost
  // return into a failed count and not an endless wait.
  while (returns < 3 * kOrders && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  std::this_thread::sleep_for(100ms);  // anything extra would show now

  EXPECT_EQ(c->spi.Count("disconnected"), 0u);
  EXPECT_EQ(c->spi.Count("err_insert"), 0u);
  // The hook changes these containers under the same mutex on another thread, so they are read
  // under it as well.
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(returns.load(), 3 * kOrders);
  EXPECT_EQ(strays, 0);
  // Accepted ('3'), its one trade, filled ('0'); orders in the order they were placed.
  for (int i = 0; i < kOrders; ++i) ASSERT_EQ(seen[i], "3T0") << "order " << i;
  ASSERT_EQ(order_arrivals.size(), 2u * kOrders);
  // Both returns of an order must come before those of the next, so the arrivals read 0, 0, 1, 1
  // and so on. Entry 5, for example, belongs to order 2.
  for (std::size_t i = 0; i < order_arrivals.size(); ++i)
    ASSERT_EQ(order_arrivals[i], static_cast<int>(i / 2)) << "order return " << i;
}

// A request made while another thread is inside its send returns at once, queued behind it
// (the write lock is not held across a send); the writing thread sends it before it lets the
// writer go, and the front answers both in order. The gate holds the first request inside
// its send system call.
TEST_F(TraderApiTest, ARequestMadeDuringAnotherThreadsSendQueuesBehindItWithoutWaiting) {
  StartSim({"--mode", "fill"});
  auto c = LoggedIn();
  ovra::test::SendGate gate;
  gate.Arm();
  std::thread first(
      [&] { EXPECT_EQ(Insert(*c, "600000", "SSE", '0', "10.40", 100), TRADER_REQ_SENT); });
  // The second request may start only when the first is known to be inside its send. Started
  // sooner, it could become the writer itself and be the one the gate holds.
  ASSERT_TRUE(gate.WaitHolding());
  auto second = std::async(std::launch::async, [&] {
    EXPECT_EQ(Insert(*c, "600000", "SSE", '0', "10.40", 200), TRADER_REQ_SENT);
  });
  // The launch policy above forces a real thread, as a deferred call would not run during this
  // wait. EXPECT lets the test go on to open the gate after a failure, so both threads can finish.
  EXPECT_EQ(second.wait_for(5s), std::future_status::ready)
      << "the second request waited for the first one's send";
  EXPECT_EQ(c->spi.Count("rtn_order"), 0u) << "nothing reached the front before the release";
  gate.Release();
  first.join();
  second.get();
  ASSERT_TRUE(c->spi.WaitCount("rtn_trade", 2));
  const auto trades = c->spi.Of("rtn_trade");
  // The different volumes tell the two orders apart: 100 first and 200 second means that the
  // queued request was sent behind the one that was held.
  EXPECT_EQ(trades[0].trade.volume, 100);
  EXPECT_EQ(trades[1].trade.volume, 200);
  EXPECT_EQ(c->spi.Count("disconnected"), 0u);
}

}  // namespace
