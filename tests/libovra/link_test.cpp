// libovra against an in-test platform service on 127.0.0.1 (ephemeral ports).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_service.h"
#include "frame_codec.h"
#include "link_clock.h"
#include "link_handlers.h"
#include "msgtype.pb.h"
#include "ovra.h"
#include "platform_link.h"
#include "send_gate.h"
#include "write_hold.h"

namespace ovra::test {
namespace {

using namespace std::chrono_literals;

// What the handlers saw, in order, as short texts ("connected", "error:17",
// "place:A1", ...). Handlers run on the ovra_run thread; the test thread waits here.
class Recorder {
 public:
  void Add(std::string e) {
    std::lock_guard<std::mutex> lk(mu_);
    events_.push_back(std::move(e));
    cv_.notify_all();
  }
  bool WaitFor(const std::string& e, std::chrono::milliseconds t = 5000ms) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, t, [&] {
      for (const auto& x : events_)
        if (x == e) return true;
      return false;
    });
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lk(mu_);
    return events_;
  }
  // Waits until `n` events start with `prefix`.
  bool WaitForCount(const std::string& prefix, int n, std::chrono::milliseconds t = 5000ms) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, t, [&] { return CountLocked(prefix) >= n; });
  }
  int Count(const std::string& prefix) {
    std::lock_guard<std::mutex> lk(mu_);
    return CountLocked(prefix);
  }
  void Clear() {
    std::lock_guard<std::mutex> lk(mu_);
    events_.clear();
  }

 private:
  int CountLocked(const std::string& prefix) {
    int n = 0;
    for (const auto& x : events_) n += x.rfind(prefix, 0) == 0;
    return n;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

Recorder g_rec;
std::function<void()> g_on_place;  // extra action of the place-order handler

void RegisterRecorders() {
  ovra_set_on_login_req_cb([](message::BrokerAccount& a) {
    g_rec.Add("login:" + a.broker_uri() + "," + a.broker_id() + "," + a.broker_username() + "," +
              a.broker_password());
  });
  ovra_set_on_logout_req_cb([] { g_rec.Add("logout"); });
  ovra_set_on_place_order_req_cb([](message::Order& o) {
    g_rec.Add("place:" + o.cl_ord_id() + "," + o.sec_id() + "," + std::to_string(o.side()) + "," +
              std::to_string(o.volume()));
    if (g_on_place) g_on_place();
  });
  ovra_set_on_cancel_order_req_cb(
      [](message::Order& o) { g_rec.Add("cancel:" + o.cl_ord_id() + "," + o.order_id()); });
  ovra_set_on_query_order_req_cb(
      [](message::Order& o) { g_rec.Add("query_order:" + o.cl_ord_id()); });
  ovra_set_on_query_cash_req_cb([] { g_rec.Add("cash"); });
  ovra_set_on_query_position_req_cb(
      [](message::Position& p) { g_rec.Add("positions:" + p.sec_id()); });
  ovra_set_on_query_unfinished_orders_cb([](message::QueryOrderRsp& r) {
    g_rec.Add("unfinished:" + std::to_string(r.data_size()) + "," +
              (r.data_size() ? r.data(0).cl_ord_id() : ""));
  });
  ovra_set_on_connected_cb([] { g_rec.Add("connected"); });
  ovra_set_on_disconnected_cb([] { g_rec.Add("disconnected"); });
  ovra_set_on_error_cb([](int code) { g_rec.Add("error:" + std::to_string(code)); });
}

std::atomic<bool> g_login_returned{false};  // LoginWith's ovra_login has returned

// Logs in against `svc`, whose side of the handshake runs on a helper thread.
int LoginWith(FakeService& svc, const std::string& query,
              const std::function<void(FakeService&)>& answer) {
  g_login_returned = false;
  std::thread t([&] { answer(svc); });
  const int rc = ovra_login(svc.Uri(query).c_str(), "secret-token");
  g_login_returned = true;
  t.join();
  return rc;
}

class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_rec.Clear();
    g_on_place = nullptr;
    ASSERT_EQ(ovra_init(), OVRA_OK);
    RegisterRecorders();
  }
  void TearDown() override {
    ovra_cleanup();
    if (runner_.joinable()) runner_.join();
    g_on_place = nullptr;
  }
  // Logs in (the service accepts) and starts ovra_run on its own thread.
  void Start(const std::string& query = "heartbeat_ms=5000") {
    ASSERT_EQ(LoginWith(svc_, query, [](FakeService& s) { ASSERT_TRUE(s.AcceptAndLogin(5000)); }),
              OVRA_OK);
    runner_ = std::thread([this] { run_result_ = ovra_run(); });
    ASSERT_TRUE(g_rec.WaitFor("connected"));
  }
  // Reads `n` frames of `type`, decoded as orders, and returns their cl_ord_ids.
  std::vector<message::Order> ReadOrders(std::size_t n, int timeout_ms = 10000) {
    std::vector<message::Order> out;
    RawFrame f;
    while (out.size() < n && svc_.ReadFrame(&f, timeout_ms)) {
      if (f.type != message::MT_ORDER_STATUS) continue;
      message::Order o;
      EXPECT_TRUE(o.ParseFromString(f.payload));
      out.push_back(o);
    }
    return out;
  }

  FakeService svc_;
  std::thread runner_;
  std::atomic<int> run_result_{-1};
};

// The link's heartbeats, liveness, backoff and attempt deadlines on a time the test owns
// (link_clock.h): it moves only by Advance, so the tests state exact moments however loaded
// the machine is. The clock is made before the link (SetUp's ovra_init) and goes after it
// (TearDown replaces the link first).
class ManualTimeLinkTest : public LinkTest {
 protected:
  void TearDown() override {
    LinkTest::TearDown();
    ASSERT_EQ(ovra_init(), OVRA_OK);
  }
  // Moves the link's time to `at` after start_.
  void AdvanceTo(LinkClock::duration at) { clock_.Advance(start_ + at - LinkClock::now()); }
  // The service speaks (a cash request) and the test waits for its handler: the link has
  // received something at the present time, and every read before it is done.
  void ServiceSpeaks() {
    const int n = g_rec.Count("cash");
    svc_.SendEmpty(message::MT_QUERY_CASH_REQ);
    ASSERT_TRUE(g_rec.WaitForCount("cash", n + 1));
  }
  // Start, then the service speaks: its handler runs after Run armed the first heartbeat,
  // so the first tick is due a period after the present time.
  void StartHere(const std::string& query) {
    Start(query);
    ServiceSpeaks();
  }
  // The service's next frame, heartbeats included.
  void ExpectHeartbeat() {
    RawFrame f;
    ASSERT_TRUE(svc_.ReadAnyFrame(&f, 5000)) << "no heartbeat";
    EXPECT_EQ(f.type, wire::kHeartbeatType);
  }
  void ExpectOrder(const std::string& cl_ord_id) {
    RawFrame f;
    ASSERT_TRUE(svc_.ReadAnyFrame(&f, 5000)) << "no order " << cl_ord_id;
    ASSERT_EQ(f.type, message::MT_ORDER_STATUS) << "instead of order " << cl_ord_id;
    message::Order o;
    ASSERT_TRUE(o.ParseFromString(f.payload));
    EXPECT_EQ(o.cl_ord_id(), cl_ord_id);
  }
  static void SendOrder(const std::string& cl_ord_id) {
    message::Order o;
    o.set_cl_ord_id(cl_ord_id);
    ASSERT_EQ(ovra_send_order_status_rsp(o), OVRA_OK);
  }

  ManualLinkClock clock_;
  const LinkClock::time_point start_ = LinkClock::now();
};

// A tick of manual time: the smallest step LinkClock takes.
constexpr LinkClock::duration kTick{1};

struct LoginCase {
  const char* name;
  std::string query;
  std::function<void(FakeService&)> service;
  int expected;
};

TEST_F(ManualTimeLinkTest, LoginResults) {
  const std::vector<LoginCase> cases = {
      {"accepted", "",
       [](FakeService& s) {
         std::string token;
         ASSERT_TRUE(s.Accept(5000));
         ASSERT_TRUE(s.ReadLogin(&token, 5000));
         EXPECT_EQ(token, "secret-token");
         s.AnswerLogin(0);
       },
       OVRA_OK},
      {"bad token", "",
       [](FakeService& s) {
         std::string token;
         ASSERT_TRUE(s.Accept(5000) && s.ReadLogin(&token, 5000));
         s.AnswerLogin(101);
       },
       101},
      {"answer without status", "",
       [](FakeService& s) {
         std::string token;
         ASSERT_TRUE(s.Accept(5000) && s.ReadLogin(&token, 5000));
         s.SendFrame(message::MT_LOGIN_RSP, message::NoRtnDataRsp());
       },
       OVRA_E_PROTOCOL},
      {"request before the answer", "",
       [](FakeService& s) {
         std::string token;
         ASSERT_TRUE(s.Accept(5000) && s.ReadLogin(&token, 5000));
         s.SendEmpty(message::MT_QUERY_CASH_REQ);
       },
       OVRA_E_PROTOCOL},
      {"closed without answer", "",
       [](FakeService& s) {
         std::string token;
         ASSERT_TRUE(s.Accept(5000) && s.ReadLogin(&token, 5000));
         s.CloseConnection();
       },
       OVRA_E_PROTOCOL},
      {"no answer: the attempt ends at timeout_ms, not a tick before", "timeout_ms=200",
       [this](FakeService& s) {
         // The attempt's deadline was set when the login began: the time has not moved.
         std::string token;
         ASSERT_TRUE(s.Accept(5000) && s.ReadLogin(&token, 5000));
         clock_.Advance(200ms - kTick);
         // Only the deadline can end this attempt (the service stays silent) and it cannot
         // pass before the time reaches it: a bounded wait shows the login still waiting.
         std::this_thread::sleep_for(50ms);
         EXPECT_FALSE(g_login_returned) << "the attempt ended before timeout_ms";
         clock_.Advance(kTick);
       },
       OVRA_E_TIMEOUT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(ovra_init(), OVRA_OK);
    FakeService svc;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(LoginWith(svc, c.query,
                        [&](FakeService& s) {
                          c.service(s);
                          // A case that failed leaves the login waiting on a time that
                          // stands still: end it with its deadline.
                          for (int i = 0; i < 500 && !g_login_returned; ++i)
                            std::this_thread::sleep_for(10ms);
                          if (!g_login_returned) clock_.Advance(24h);
                        }),
              c.expected);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  }
}

TEST_F(LinkTest, LoginTransportAndOrderErrors) {
  std::uint16_t dead_port;
  {
    FakeService gone;
    dead_port = gone.port();
  }
  const std::string dead = "tcp://127.0.0.1:" + std::to_string(dead_port);
  EXPECT_EQ(ovra_login(dead.c_str(), "t"), OVRA_E_CONNECT);
  EXPECT_EQ(ovra_login("tcp://127.0.0.1:7001?nope=1", "t"), OVRA_E_BAD_URI);
  EXPECT_EQ(ovra_run(), OVRA_E_STATE);  // not logged in
}

TEST_F(LinkTest, EveryRequestReachesItsHandler) {
  Start();
  message::BrokerAccount acct;
  acct.set_broker_uri("tcp://127.0.0.1:9");
  acct.set_broker_id("2011");
  acct.set_broker_username("u1");
  acct.set_broker_password("pw");
  svc_.SendFrame(message::MT_LOGIN_REQ, acct);
  message::Order o;
  o.set_cl_ord_id("C1");
  o.set_sec_id("600000");
  o.set_side(2);
  o.set_volume(300);
  svc_.SendFrame(message::MT_PLACE_ORDER_REQ, o);
  o.set_order_id("1:2:3");
  svc_.SendFrame(message::MT_CANCEL_ORDER_REQ, o);
  svc_.SendFrame(message::MT_QUERY_ORDER_REQ, o);
  svc_.SendEmpty(message::MT_QUERY_CASH_REQ);
  message::Position p;
  p.set_sec_id("000001");
  svc_.SendFrame(message::MT_QUERY_POSITION_REQ, p);
  message::QueryOrderRsp rsp;
  rsp.mutable_status()->set_code(0);
  rsp.add_data()->set_cl_ord_id("U1");
  svc_.SendFrame(message::MT_QUERY_UNFINISHED_ORDERS_RSP, rsp);
  svc_.SendEmpty(message::MT_TICK);  // a well-formed frame of an unhandled type: skipped
  svc_.SendEmpty(message::MT_LOGOUT_REQ);
  ASSERT_TRUE(g_rec.WaitFor("logout"));
  const std::vector<std::string> want = {"connected",
                                         "login:tcp://127.0.0.1:9,2011,u1,pw",
                                         "place:C1,600000,2,300.000000",
                                         "cancel:C1,1:2:3",
                                         "query_order:C1",
                                         "cash",
                                         "positions:000001",
                                         "unfinished:1,U1",
                                         "logout"};
  EXPECT_EQ(g_rec.Events(), want);
}

struct FaultCase {
  const char* name;
  std::string bytes;
  bool close_after;
};

TEST_F(ManualTimeLinkTest, ProtocolFaultsDropTheLinkAndReconnect) {
  std::string oversize, garbage, truncated;
  wire::AppendHeader(oversize, wire::kMaxFrameLength + 1, message::MT_PLACE_ORDER_REQ);
  wire::AppendHeader(garbage, 7, message::MT_PLACE_ORDER_REQ);
  garbage += std::string("\x1a\x09\x41", 3);  // string field longer than the payload
  wire::AppendHeader(truncated, 100, message::MT_PLACE_ORDER_REQ);
  truncated += "abc";
  const std::vector<FaultCase> cases = {
      {"length over bound", oversize, false},
      {"unparsable payload", garbage, false},
      {"truncated at close", truncated, true},
  };
  Start("heartbeat_ms=5000&backoff_min_ms=20&backoff_max_ms=50");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_rec.Clear();
    svc_.SendRaw(c.bytes);
    if (c.close_after) svc_.CloseConnection();
    ASSERT_TRUE(g_rec.WaitFor("error:" + std::to_string(OVRA_E_PROTOCOL)));
    clock_.Advance(20ms);  // the first reconnect waits backoff_min_ms from the loss
    ASSERT_TRUE(svc_.AcceptAndLogin(5000));
    ASSERT_TRUE(g_rec.WaitFor("connected"));
    const std::vector<std::string> want = {"disconnected",
                                           "error:" + std::to_string(OVRA_E_PROTOCOL), "connected"};
    EXPECT_EQ(g_rec.Events(), want);
  }
  // The link works after the faults.
  message::Order o;
  o.set_cl_ord_id("after");
  svc_.SendFrame(message::MT_PLACE_ORDER_REQ, o);
  EXPECT_TRUE(g_rec.WaitFor("place:after,,0,0.000000"));
}

TEST_F(LinkTest, SendsFromTwoThreadsArriveWholeAndInPerThreadOrder) {
  Start();
  constexpr int kPerThread = 20000;
  auto sender = [](const std::string& who) {
    for (int i = 0; i < kPerThread; ++i) {
      message::Order o;
      o.set_strategy_id(who);
      o.set_cl_ord_id(std::to_string(i));
      o.set_ord_rej_reason_detail(std::string(static_cast<std::size_t>(i % 300), 'x'));
      ASSERT_EQ(ovra_send_order_status_rsp(o), OVRA_OK);
    }
  };
  std::thread a(sender, "a"), b(sender, "b");
  const auto got = ReadOrders(2 * kPerThread);
  a.join();
  b.join();
  ASSERT_EQ(got.size(), 2u * kPerThread);
  std::map<std::string, int> next;
  for (const auto& o : got) {
    ASSERT_EQ(std::stoi(o.cl_ord_id()), next[o.strategy_id()]++) << o.strategy_id();
    ASSERT_EQ(o.ord_rej_reason_detail().size(),
              static_cast<std::size_t>(std::stoi(o.cl_ord_id()) % 300));
  }
  EXPECT_EQ(next["a"], kPerThread);
  EXPECT_EQ(next["b"], kPerThread);
}

// A thread keeps the link it sends on; once ovra_init has replaced the link, that thread's
// next send goes to the new one (a stale copy would answer OVRA_E_STATE from the old).
TEST_F(LinkTest, AThreadThatSentOnAReplacedLinkSendsOnTheNewOne) {
  Start();
  std::mutex mu;
  std::condition_variable cv;
  int asked = 0, done = 0;
  std::vector<int> results;
  std::thread sender([&] {
    for (int i = 1; i <= 2; ++i) {
      std::unique_lock<std::mutex> lock(mu);
      cv.wait(lock, [&] { return asked >= i; });
      message::Order o;
      o.set_cl_ord_id("from the sender " + std::to_string(i));
      results.push_back(ovra_send_order_status_rsp(o));
      done = i;
      cv.notify_all();
    }
  });
  auto send_and_wait = [&](int i) {
    std::unique_lock<std::mutex> lock(mu);
    asked = i;
    cv.notify_all();
    cv.wait(lock, [&] { return done >= i; });
  };
  send_and_wait(1);
  ASSERT_EQ(ReadOrders(1).size(), 1u);
  ovra_cleanup();
  runner_.join();
  ASSERT_EQ(ovra_init(), OVRA_OK);
  RegisterRecorders();
  FakeService second;
  ASSERT_EQ(LoginWith(second, "heartbeat_ms=5000",
                      [](FakeService& s) { ASSERT_TRUE(s.AcceptAndLogin(5000)); }),
            OVRA_OK);
  runner_ = std::thread([this] { run_result_ = ovra_run(); });
  ASSERT_TRUE(g_rec.WaitFor("connected"));
  send_and_wait(2);
  sender.join();
  EXPECT_EQ(results, (std::vector<int>{OVRA_OK, OVRA_OK}));
  RawFrame f;
  bool arrived = false;
  while (!arrived && second.ReadFrame(&f, 10000)) {
    message::Order o;
    arrived = f.type == message::MT_ORDER_STATUS && o.ParseFromString(f.payload) &&
              o.cl_ord_id() == "from the sender 2";
  }
  EXPECT_TRUE(arrived);
}

TEST_F(LinkTest, StalledServiceFillsTheQueueWithoutBlockingTheSender) {
  Start("heartbeat_ms=60000&queue_limit=2000");
  // The service reads nothing: the socket buffers fill, then the queue, then sends fail.
  message::Order o;
  o.set_ord_rej_reason_detail(std::string(4000, 'y'));
  int accepted = 0, refused = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 20000 && refused < 10; ++i) {
    o.set_cl_ord_id(std::to_string(accepted));
    const int rc = ovra_send_order_status_rsp(o);
    if (rc == OVRA_OK) {
      ASSERT_EQ(refused, 0) << "a send was accepted after the queue overflowed";
      ++accepted;
    } else {
      EXPECT_EQ(rc, OVRA_E_QUEUE_FULL);
      ++refused;
    }
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);  // never waited for the network
  EXPECT_EQ(refused, 10);
  EXPECT_GT(accepted, 2000);
  // The service reads again: every accepted message, in order.
  const auto got = ReadOrders(static_cast<std::size_t>(accepted));
  ASSERT_EQ(got.size(), static_cast<std::size_t>(accepted));
  for (int i = 0; i < accepted; ++i)
    ASSERT_EQ(got[static_cast<std::size_t>(i)].cl_ord_id(), std::to_string(i));
  // The queue takes messages again once drained.
  o.set_cl_ord_id("again");
  EXPECT_EQ(ovra_send_order_status_rsp(o), OVRA_OK);
  const auto again = ReadOrders(1);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].cl_ord_id(), "again");
}

// The waits between reconnect attempts are exactly backoff_min_ms, twice that, ... capped at
// backoff_max_ms, each counted from the loss or the failed attempt.
TEST_F(ManualTimeLinkTest, ServiceCloseReconnectsWithBackoffAndDeliversWhatWasQueued) {
  Start("heartbeat_ms=600000&backoff_min_ms=100&backoff_max_ms=300");
  g_rec.Clear();
  svc_.CloseListener();  // reconnect attempts now fail
  svc_.CloseConnection();
  ASSERT_TRUE(g_rec.WaitFor("disconnected"));
  for (int i = 0; i < 50; ++i) {
    message::Order o;
    o.set_cl_ord_id("q" + std::to_string(i));
    ASSERT_EQ(ovra_send_order_status_rsp(o), OVRA_OK);
  }
  const std::string refused = "error:" + std::to_string(OVRA_E_CONNECT);
  int attempts = 0;
  for (const auto wait : {100ms, 200ms, 300ms, 300ms}) {
    SCOPED_TRACE("attempt after " + std::to_string(wait.count()) + " ms");
    clock_.Advance(wait - kTick);
    // Only the reconnect timer starts an attempt while the link is down, and it cannot fire
    // before its moment: a bounded wait shows no attempt yet.
    EXPECT_FALSE(g_rec.WaitForCount(refused, attempts + 1, 50ms)) << "attempt came early";
    clock_.Advance(kTick);
    ASSERT_TRUE(g_rec.WaitForCount(refused, ++attempts));
  }
  ASSERT_TRUE(svc_.Listen());
  clock_.Advance(300ms);
  ASSERT_TRUE(svc_.AcceptAndLogin(5000));
  ASSERT_TRUE(g_rec.WaitFor("connected"));
  std::vector<std::string> want = {"disconnected"};  // once, and without an error: orderly
  want.insert(want.end(), 4, refused);
  want.push_back("connected");
  EXPECT_EQ(g_rec.Events(), want);
  const auto got = ReadOrders(50);
  ASSERT_EQ(got.size(), 50u);
  for (int i = 0; i < 50; ++i)
    EXPECT_EQ(got[static_cast<std::size_t>(i)].cl_ord_id(), "q" + std::to_string(i));
}

std::atomic<std::uint64_t> g_written_at_loss{0};

TEST_F(ManualTimeLinkTest, MessageNumbersTellWhatWentIntoALostConnectionFromWhatTheNextCarries) {
  // A small fixed receive window: the system's own grows up to tens of megabytes, and the
  // socket must fill within the loop's bound (at most the sender's 4 MB buffer more).
  svc_.set_receive_buffer(64 * 1024);
  Start("heartbeat_ms=60000&backoff_min_ms=20&backoff_max_ms=80");
  ovra_set_on_disconnected_cb([] {
    g_written_at_loss = ovra_written_count();
    g_rec.Add("disconnected");
  });
  // The service reads nothing: some messages go into the socket, the rest wait.
  message::Order o;
  o.set_ord_rej_reason_detail(std::string(4000, 'n'));
  std::uint64_t sent = 0;
  while (sent < 4000 && ovra_written_count() + 20 > sent) {
    o.set_cl_ord_id(std::to_string(sent + 1));
    ASSERT_EQ(ovra_send_order_status_rsp(o), OVRA_OK);
    ASSERT_EQ(ovra_last_send_number(), ++sent);
  }
  ASSERT_GT(sent, ovra_written_count()) << "the socket never filled";
  svc_.CloseConnection();  // unread: a reset, what went into the socket is gone
  ASSERT_TRUE(g_rec.WaitFor("disconnected"));
  const std::uint64_t written = g_written_at_loss.load();
  EXPECT_EQ(ovra_written_count(), written) << "nothing is written while the link is down";
  clock_.Advance(20ms);  // backoff_min_ms: the reconnect attempt
  ASSERT_TRUE(svc_.AcceptAndLogin(5000));
  ASSERT_TRUE(g_rec.WaitFor("connected"));
  // The next connection carries exactly the messages numbered above the count, whole and
  // in order.
  const auto got = ReadOrders(static_cast<std::size_t>(sent - written));
  ASSERT_EQ(got.size(), sent - written);
  for (std::size_t i = 0; i < got.size(); ++i)
    ASSERT_EQ(got[i].cl_ord_id(), std::to_string(written + 1 + i));
  EXPECT_EQ(ovra_written_count(), sent);
}

// With nothing waiting to be sent, a tick sends a heartbeat when the link wrote nothing for
// half a period or the service said nothing for a period. Ticks are a period apart; each row
// sets up one tick. A row whose tick sends nothing is followed by a tick a period later that
// must send one (whether or not the quiet tick ran before it, it sees the same time).
struct HeartbeatRuleCase {
  const char* name;
  LinkClock::duration idle;    // since the link's last write, at the tick
  LinkClock::duration silent;  // since the service last spoke, at the tick
  bool heartbeat;
};

TEST_F(ManualTimeLinkTest, HeartbeatRulesHoldToTheTick) {
  constexpr LinkClock::duration kPeriod = 1000ms;
  const std::vector<HeartbeatRuleCase> cases = {
      {"idle for half a period", kPeriod / 2, kPeriod / 4, true},
      {"idle for half a period less a tick", kPeriod / 2 - kTick, kPeriod / 4, false},
      {"service silent for a period", kPeriod / 4, kPeriod, true},
      {"service silent for a period less a tick", kPeriod / 4, kPeriod - kTick, false},
  };
  StartHere("heartbeat_ms=1000&backoff_min_ms=600000&backoff_max_ms=600000");
  svc_.set_echo_heartbeats(false);
  LinkClock::duration tick = kPeriod;  // the next tick, after start_
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The order goes out on the caller's thread, the cash request is read before its
    // handler runs: both happen at the time set here.
    const bool order_first = c.idle > c.silent;
    for (int step = 0; step < 2; ++step) {
      if ((step == 0) == order_first) {
        AdvanceTo(tick - c.idle);
        SendOrder(c.name);
      } else {
        AdvanceTo(tick - c.silent);
        ServiceSpeaks();
      }
    }
    ExpectOrder(c.name);
    AdvanceTo(tick);
    if (c.heartbeat) {
      ExpectHeartbeat();
    } else {
      // A tick runs within about a millisecond of the Advance; the heartbeat it must not
      // send would be here well within the wait.
      RawFrame f;
      EXPECT_FALSE(svc_.ReadAnyFrame(&f, 100)) << "a frame at the tick, type " << f.type;
      tick += kPeriod;
      AdvanceTo(tick);
      ExpectHeartbeat();
    }
    tick += kPeriod;
  }
  ovra_cleanup();
  runner_.join();
  RawFrame f;
  EXPECT_FALSE(svc_.ReadAnyFrame(&f, 1000)) << "a frame beyond the rules, type " << f.type;
  EXPECT_EQ(g_rec.Count("disconnected"), 0);
}

// Three heartbeat periods of silence end the link, at the tick that completes them and not
// one tick earlier: each tick before it sends a heartbeat (the service is silent for a
// period), which goes out after the liveness check. The service reads nothing here, so it
// is never seen reading a backlog either.
struct SilenceCase {
  const char* name;
  LinkClock::duration spoke;  // after the link came up (the ticks are periods after it)
  int fatal_tick;             // the tick that ends the link
};

TEST_F(ManualTimeLinkTest, SilentServiceIsDeclaredDeadAfterExactlyThreePeriods) {
  constexpr LinkClock::duration kPeriod = 1000ms;
  const std::size_t heartbeat = wire::kHeaderSize;  // an empty frame
  for (const auto& c : {SilenceCase{"silent from the start", 0ms, 3},
                        SilenceCase{"spoke a tick after the start", kTick, 4}}) {
    SCOPED_TRACE(c.name);
    const LinkClock::time_point up = LinkClock::now();
    StartHere("heartbeat_ms=1000&backoff_min_ms=600000&backoff_max_ms=600000");
    if (c.spoke > 0ms) {
      clock_.Advance(c.spoke);
      ServiceSpeaks();
    }
    for (int k = 1; k < c.fatal_tick; ++k) {
      clock_.Advance(up + k * kPeriod - LinkClock::now());
      ASSERT_TRUE(svc_.WaitUnread(static_cast<std::size_t>(k) * heartbeat, 5000))
          << "no heartbeat at tick " << k;
      EXPECT_EQ(g_rec.Count("disconnected"), 0) << "dead at tick " << k;
    }
    clock_.Advance(up + c.fatal_tick * kPeriod - LinkClock::now());
    ASSERT_TRUE(g_rec.WaitFor("error:" + std::to_string(OVRA_E_HEARTBEAT)));
    EXPECT_EQ(g_rec.Count("disconnected"), 1);
    EXPECT_EQ(svc_.UnreadBytes(), static_cast<std::size_t>(c.fatal_tick - 1) * heartbeat)
        << "a heartbeat at the end";
    ovra_cleanup();
    runner_.join();
    g_rec.Clear();
    ASSERT_EQ(ovra_init(), OVRA_OK);
    RegisterRecorders();
  }
}

TEST_F(ManualTimeLinkTest, EchoedHeartbeatsKeepAnIdleLinkUp) {
  StartHere("heartbeat_ms=1000");
  // Ten periods, each with one heartbeat (the link is idle) that the service answers: the
  // link outlives three periods many times over.
  for (int k = 1; k <= 10; ++k) {
    SCOPED_TRACE(k);
    AdvanceTo(k * 1000ms);
    ExpectHeartbeat();
  }
  EXPECT_EQ(svc_.heartbeats(), 10);
  EXPECT_EQ(g_rec.Count("disconnected"), 0);
}

// A backlog far larger than the socket buffers, drained by a service that reads only between
// heartbeat ticks, on the test's clock. Before each tick the connection is brought to rest
// (FakeService::WaitAtRest): every acknowledgement and window the service's reading caused has
// reached the link, so each tick sees exactly what the service did in its period, however
// slow the machine.
struct BacklogCase {
  const char* name;
  // Reads between ticks: with a small receive buffer, everything up to the heartbeat of the
  // tick just passed (a socketful: the heartbeat entered the stream at that tick); with a
  // large one, kLargeChunk bytes. Else it reads nothing.
  bool reads;
  bool answers;        // answers heartbeats
  int receive_buffer;  // the service's receive buffer
  int messages;        // the backlog, in frames of about 4 KiB
};

TEST_F(ManualTimeLinkTest, HeartbeatsAndLivenessDoNotDependOnTheBacklog) {
  constexpr LinkClock::duration kPeriod = 1000ms;
  constexpr std::size_t kLargeChunk = 512 << 10;
  constexpr int kSmall = 64 << 10, kLarge = 4 << 20;
  const std::size_t heartbeat = wire::kHeaderSize;  // an empty frame
  for (const BacklogCase& c : {
           BacklogCase{"reads a socketful a period, answers heartbeats", true, true, kSmall, 10000},
           BacklogCase{"reads a socketful a period, never answers", true, false, kSmall, 10000},
           BacklogCase{"neither reads nor answers", false, false, kSmall, 1500},
           // The whole backlog sits in the service's receive buffer at once: nothing is
           // unacknowledged on the link's side, and the heartbeats go out behind the backlog.
           // The service is seen reading by the window it advertises, which grows as it reads.
           // (The buffer stays on the listener, so these rows come last.)
           BacklogCase{"reads slowly from a large receive buffer", true, true, kLarge, 1500},
           BacklogCase{"a large receive buffer, never read", false, false, kLarge, 1500},
       }) {
    SCOPED_TRACE(c.name);
    const bool large = c.receive_buffer == kLarge;
    svc_.set_receive_buffer(c.receive_buffer);
    const LinkClock::time_point up = LinkClock::now();  // the first tick is a period after it
    Start("heartbeat_ms=1000&backoff_min_ms=600000&backoff_max_ms=600000");
    svc_.set_echo_heartbeats(c.answers);
    message::Order o;
    o.set_ord_rej_reason_detail(std::string(4000, 'z'));
    o.set_cl_ord_id("00000");  // every cl_ord_id has five digits: every frame has this size
    const std::size_t frame = wire::kHeaderSize + o.ByteSizeLong();
    auto id = [](int i) {
      std::string s = std::to_string(i);
      return std::string(5 - s.size(), '0') + s;
    };
    for (int i = 0; i < c.messages; ++i) {
      o.set_cl_ord_id(id(i));
      ASSERT_EQ(ovra_send_order_status_rsp(o), OVRA_OK);
    }
    if (large) {
      for (int i = 0; i < 5000 && ovra_queue_figures().queued > 0; ++i)
        std::this_thread::sleep_for(1ms);
      ASSERT_EQ(ovra_queue_figures().queued, 0u) << "the backlog does not fit the buffer";
    }
    // The connection at rest and the link done writing what its socket takes: until the
    // clock moves or the service reads, neither the link nor the kernel moves a byte.
    auto settle = [&] {
      for (int i = 0; i < 5000; ++i) {
        ASSERT_TRUE(svc_.WaitAtRest(5000));
        if (ovra_queue_figures().queued == 0 || !svc_.LinkWritable()) {
          ASSERT_TRUE(svc_.WaitAtRest(5000));
          return;
        }
        std::this_thread::sleep_for(1ms);
      }
      FAIL() << "the link never stopped writing";
    };
    // Moves the time to tick k and waits for the tick: once settled, only the tick writes
    // into the socket or puts a heartbeat in the queue. (A tick that finds its predecessor's
    // heartbeat still waiting in the queue of a full socket does neither: not for this.)
    auto tick = [&](int k) {
      const std::uint64_t written = svc_.LinkBytesWritten();
      const std::uint64_t queued = ovra_queue_figures().queued_bytes;
      clock_.Advance(up + k * kPeriod - LinkClock::now());
      for (int i = 0; i < 5000; ++i) {
        if (svc_.LinkBytesWritten() != written || ovra_queue_figures().queued_bytes != queued)
          return;
        std::this_thread::sleep_for(1ms);
      }
      FAIL() << "tick " << k << " sent no heartbeat";
    };
    ASSERT_NO_FATAL_FAILURE(settle());
    int ticks = 0, read = 0;
    auto expect_order = [&](const RawFrame& f) {
      ASSERT_EQ(f.type, message::MT_ORDER_STATUS);
      message::Order got;
      ASSERT_TRUE(got.ParseFromString(f.payload));
      ASSERT_EQ(got.cl_ord_id(), id(read));
      ++read;
    };
    if (!c.reads) {
      // Three periods with neither a word nor a byte read end the link, at the third tick.
      const std::size_t unread = svc_.UnreadBytes();
      ASSERT_NO_FATAL_FAILURE(tick(1));
      if (large) {
        // Nothing waits in the queue: each tick writes its heartbeat, after its check.
        ASSERT_TRUE(svc_.WaitUnread(unread + heartbeat, 5000));
        ASSERT_NO_FATAL_FAILURE(settle());
        ASSERT_NO_FATAL_FAILURE(tick(2));
        ASSERT_TRUE(svc_.WaitUnread(unread + 2 * heartbeat, 5000));
        ASSERT_NO_FATAL_FAILURE(settle());
      } else {
        // The first heartbeat still waits at the head of the queue: the second tick adds
        // none. It runs within about a millisecond of the Advance; the error it must not
        // raise would be here well within the wait.
        ASSERT_NO_FATAL_FAILURE(settle());
        clock_.Advance(up + 2 * kPeriod - LinkClock::now());
        EXPECT_FALSE(g_rec.WaitFor("disconnected", 100ms)) << "dead at tick 2";
      }
      EXPECT_EQ(g_rec.Count("disconnected"), 0) << "dead before the third tick";
      ticks = 3;
      clock_.Advance(up + 3 * kPeriod - LinkClock::now());
      ASSERT_TRUE(g_rec.WaitFor("error:" + std::to_string(OVRA_E_HEARTBEAT)));
      EXPECT_EQ(g_rec.Count("disconnected"), 1);
      if (large) {
        EXPECT_EQ(svc_.UnreadBytes(), c.messages * frame + 2 * heartbeat) << "a heartbeat at 3";
      }
    } else if (!large) {
      // Every tick puts one heartbeat at the queue's next frame boundary, ahead of the
      // waiting messages: the service finds it behind at most a socketful of them.
      int during_backlog = 0;
      while (read < c.messages) {
        SCOPED_TRACE("tick " + std::to_string(ticks + 1));
        ASSERT_NO_FATAL_FAILURE(tick(++ticks));
        RawFrame f;
        while (svc_.heartbeats() < ticks) {
          ASSERT_TRUE(svc_.ReadAnyFrame(&f, 5000)) << "no heartbeat after " << read << " messages";
          if (f.type != wire::kHeartbeatType) {
            ASSERT_NO_FATAL_FAILURE(expect_order(f));
          }
        }
        during_backlog += read < c.messages;
        // What the last read brought beyond the heartbeat is this period's reading too.
        while (read < c.messages && svc_.ReadAnyFrame(&f, 0)) {
          if (f.type != wire::kHeartbeatType) {
            ASSERT_NO_FATAL_FAILURE(expect_order(f));
          }
        }
        ASSERT_EQ(g_rec.Count("disconnected"), 0);
        ASSERT_NO_FATAL_FAILURE(settle());
      }
      // More than three periods: the link lived on the service's reading alone.
      EXPECT_GT(ticks, 3) << "the backlog did not span the periods";
      EXPECT_EQ(svc_.heartbeats(), ticks);
      EXPECT_GE(during_backlog, ticks - 1) << "heartbeats came only at the backlog's end";
    } else {
      const std::size_t backlog = c.messages * frame;
      std::size_t taken = 0;
      while (taken < backlog) {
        SCOPED_TRACE("tick " + std::to_string(ticks + 1));
        const std::size_t unread = svc_.UnreadBytes();
        ASSERT_NO_FATAL_FAILURE(tick(++ticks));
        ASSERT_TRUE(svc_.WaitUnread(unread + heartbeat, 5000)) << "no heartbeat";
        const std::size_t n = std::min(kLargeChunk, backlog - taken);
        ASSERT_TRUE(svc_.ReadBytes(n, 5000));
        taken += n;
        RawFrame f;
        while (svc_.ReadAnyFrame(&f, 0)) ASSERT_NO_FATAL_FAILURE(expect_order(f));
        ASSERT_EQ(svc_.heartbeats(), 0) << "a heartbeat ahead of the backlog";
        ASSERT_EQ(g_rec.Count("disconnected"), 0);
        ASSERT_NO_FATAL_FAILURE(settle());
      }
      EXPECT_EQ(read, c.messages);
      EXPECT_GT(ticks, 6) << "the backlog did not span the periods";
      // The heartbeats of every tick follow the backlog.
      RawFrame f;
      for (int k = 0; k < ticks; ++k) {
        ASSERT_TRUE(svc_.ReadAnyFrame(&f, 5000)) << "heartbeat " << k;
        EXPECT_EQ(f.type, wire::kHeartbeatType);
      }
      EXPECT_EQ(svc_.heartbeats(), ticks);
    }
    EXPECT_EQ(g_rec.Count("error:"), c.reads ? 0 : 1);
    ovra_cleanup();
    runner_.join();
    g_rec.Clear();
    ASSERT_EQ(ovra_init(), OVRA_OK);
    RegisterRecorders();
  }
}

TEST(LinkQueueBytes, LargeMessagesToAStalledServiceStopAtTheByteLimit) {
  constexpr std::size_t kLimit = 32u << 20;  // the smallest byte limit
  FakeService svc;
  LinkHandlers handlers;
  PlatformLink link(handlers);
  std::thread login([&] { ASSERT_TRUE(svc.AcceptAndLogin(5000)); });
  ASSERT_EQ(
      link.Login(svc.Uri("heartbeat_ms=60000&queue_limit_bytes=" + std::to_string(kLimit)).c_str(),
                 "secret-token"),
      OVRA_OK);
  login.join();
  std::thread runner([&] { link.Run(); });
  // The service reads nothing: the socket buffers fill, then the queue up to its bytes.
  message::Order o;
  o.set_ord_rej_reason_detail(std::string(1u << 20, 'm'));
  o.set_cl_ord_id("1000");  // every cl_ord_id has four digits: every frame has this size
  const std::size_t frame_size = wire::kHeaderSize + o.ByteSizeLong();
  int accepted = 0, refused = 0;
  for (int i = 0; i < 200 && refused < 3; ++i) {
    o.set_cl_ord_id(std::to_string(1000 + accepted));
    // The kernel may still take bytes after a refusal (the stalled peer's buffers grow as
    // acknowledgements come), and the I/O thread then writes more: the queue only shrinks
    // between this reading and the send, so a refusal is judged against it, and a send
    // accepted again after a refusal found room.
    const std::size_t before = link.queue_load().bytes;
    const int rc = link.Send(message::MT_ORDER_STATUS, &o);
    const PlatformLink::QueueLoad load = link.queue_load();
    ASSERT_LE(load.bytes, kLimit);
    if (rc == OVRA_OK) {
      ++accepted;
    } else {
      ASSERT_EQ(rc, OVRA_E_QUEUE_FULL);
      // Refused for its bytes: a few messages, far below the count limit.
      EXPECT_GT(before + frame_size, kLimit);
      EXPECT_LT(load.messages, 100u);
      ++refused;
    }
  }
  ASSERT_EQ(refused, 3) << "never refused: the queue is not bounded in bytes";
  EXPECT_GE(static_cast<std::size_t>(accepted) * frame_size, kLimit - frame_size);
  // The service reads again: every accepted message arrives, in order, and the queue
  // takes messages again.
  RawFrame f;
  for (int i = 0; i < accepted; ++i) {
    ASSERT_TRUE(svc.ReadFrame(&f, 10000)) << i;
    message::Order got;
    ASSERT_TRUE(got.ParseFromString(f.payload));
    ASSERT_EQ(got.cl_ord_id(), std::to_string(1000 + i));
  }
  EXPECT_EQ(link.queue_load().bytes, 0u);
  o.set_cl_ord_id("9999");
  EXPECT_EQ(link.Send(message::MT_ORDER_STATUS, &o), OVRA_OK);
  link.Cleanup();
  runner.join();
}

TEST_F(ManualTimeLinkTest, SteadyTrafficStillGetsHeartbeatsToAnswer) {
  // A message every quarter period: the link is never idle for half a period, and the
  // service, which only answers heartbeats, would have nothing to answer. Every tick still
  // sends one, since the service's last word is a period old.
  constexpr LinkClock::duration kPeriod = 1000ms;
  StartHere("heartbeat_ms=1000&backoff_min_ms=600000&backoff_max_ms=600000");
  constexpr int kPeriods = 6;
  for (int k = 0; k < kPeriods; ++k) {
    SCOPED_TRACE(k);
    for (int j = 0; j < 4; ++j) {
      AdvanceTo(k * kPeriod + kPeriod / 8 + j * kPeriod / 4);
      SendOrder(std::to_string(k) + "." + std::to_string(j));
    }
    for (int j = 0; j < 4; ++j) ExpectOrder(std::to_string(k) + "." + std::to_string(j));
    AdvanceTo((k + 1) * kPeriod);
    ExpectHeartbeat();  // answered
    ServiceSpeaks();    // and the answer is read at this time, before the test moves on
  }
  EXPECT_EQ(svc_.heartbeats(), kPeriods);
  EXPECT_EQ(g_rec.Count("disconnected"), 0);
}

// A sender that finds another thread inside its send queues behind it and returns at once
// (nobody holds the write lock across a send); the writing thread sends what was queued
// before it lets the writer go. The gate holds the first sender inside its send system call.
TEST_F(ManualTimeLinkTest, ASenderArrivingDuringAnotherSendQueuesBehindItWithoutWaiting) {
  Start("heartbeat_ms=60000");
  const std::uint64_t written = ovra_written_count();
  SendGate gate;
  gate.Arm();
  std::thread first([] { SendOrder("first"); });
  ASSERT_TRUE(gate.WaitHolding());
  auto second = std::async(std::launch::async, [] { SendOrder("second"); });
  EXPECT_EQ(second.wait_for(5s), std::future_status::ready)
      << "the second sender waited for the first one's send";
  // (The figures would wait here: they are read between writes.)
  gate.Release();
  first.join();
  second.get();
  ExpectOrder("first");
  ExpectOrder("second");
  EXPECT_EQ(ovra_written_count(), written + 2);
  EXPECT_EQ(ovra_queue_figures().queued, 0u);
  EXPECT_EQ(gate.sends(), 2) << "the first send, then the one the first sender made for the second";
}

// Sends inside a WriteHold are numbered as usual and wait; the hold's end writes them in one
// gathered write on the holding thread.
TEST_F(ManualTimeLinkTest, SendsInsideAHoldLeaveInOneWriteAtItsEnd) {
  Start("heartbeat_ms=60000");
  const std::uint64_t written = ovra_written_count();
  SendGate gate;  // counts the send calls
  {
    WriteHold hold;
    std::uint64_t number = written;  // nothing was sent before: numbered from 1
    for (const char* id : {"h1", "h2", "h3"}) {
      SendOrder(id);
      EXPECT_EQ(ovra_last_send_number(), ++number);
    }
    EXPECT_EQ(gate.sends(), 0);
    EXPECT_EQ(ovra_queue_figures().queued, 3u);
    EXPECT_EQ(ovra_written_count(), written);
  }
  EXPECT_EQ(gate.sends(), 1);
  EXPECT_EQ(ovra_written_count(), written + 3);
  for (const char* id : {"h1", "h2", "h3"}) ExpectOrder(id);
}

// The handlers of one read run inside the I/O thread's hold: nothing is written while they
// run (a lock a handler holds while it sends is not held across the system call), and what
// they sent leaves in one write after them.
TEST_F(ManualTimeLinkTest, WhatTheHandlersOfOneReadSendLeavesInOneWriteAfterThem) {
  Start("heartbeat_ms=60000");
  SendGate gate;  // counts the send calls
  std::atomic<int> sends_during_handler{-1};
  g_on_place = [&] {
    SendOrder("r1");
    SendOrder("r2");
    sends_during_handler = gate.sends();
  };
  message::Order o;
  o.set_cl_ord_id("request");
  svc_.SendFrame(message::MT_PLACE_ORDER_REQ, o);
  ExpectOrder("r1");
  ExpectOrder("r2");
  EXPECT_EQ(sends_during_handler.load(), 0);
  EXPECT_EQ(gate.sends(), 1);
}

// A hold that outlives its link (cleaned up and replaced meanwhile) touches nothing at its
// end; the frame it held is reported as not sent at cleanup, like any queued one. (The
// sanitizer builds see a touch of the destroyed link.)
TEST_F(LinkTest, AHoldEndingAfterItsLinkWasReplacedTouchesNothing) {
  Start();
  {
    WriteHold hold;
    message::Order o;
    o.set_cl_ord_id("held");
    ASSERT_EQ(ovra_send_order_status_rsp(o), OVRA_OK);
    ovra_cleanup();
    runner_.join();
    ASSERT_EQ(ovra_init(), OVRA_OK);  // the old link is destroyed here
    RegisterRecorders();
  }
  EXPECT_EQ(run_result_, OVRA_OK);
}

TEST_F(LinkTest, CleanupFromAHandlerEndsRun) {
  g_on_place = [] { ovra_cleanup(); };
  Start();
  message::Order o;
  o.set_cl_ord_id("last");
  svc_.SendFrame(message::MT_PLACE_ORDER_REQ, o);
  svc_.SendFrame(message::MT_PLACE_ORDER_REQ, o);  // not delivered: the link has ended
  runner_.join();
  EXPECT_EQ(run_result_, OVRA_OK);
  EXPECT_EQ(g_rec.Count("place:"), 1);
  EXPECT_EQ(ovra_send_order_status_rsp(o), OVRA_E_STATE);
}

}  // namespace
}  // namespace ovra::test
