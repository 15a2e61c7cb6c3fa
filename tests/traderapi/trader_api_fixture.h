// The fixture of the trader API tests that drive the real front simulator (a child process
// on 127.0.0.1): a recorder of every callback, API handles that release at scope end,
// temporary flow directories, and helpers that log in, place and cancel orders.
//
// Threads: the test thread drives the API and waits on the recorder; the recorder is
// filled on the API thread.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <boost/filesystem.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "front_wire.h"
#include "sim_process.h"
#include "text_converter.h"
#include "trader_api.h"
#include "trader_errors.h"

namespace traderapi_test {

using namespace std::chrono_literals;

// The UTF-8 form of a GBK text from the front; "<not GBK>" when it cannot be converted.
inline std::string GbkToUtf8(const std::string& gbk) {
  // The marker is plain text that no expected message contains, so a failed conversion makes a
  // comparison fail instead of throwing.
  return ConvertText("UTF-8", "GBK", gbk).value_or("<not GBK>");
}

// One callback as recorded.
struct Event {
  std::string kind;
  int error_id = 0;
  std::string error_msg;
  // Kept apart from error_id because a callback without info leaves error_id at 0, just as an info
  // reporting success does.
  bool has_info = false;
  bool has_record = false;
  bool is_last = false;
  int request_id = 0;
  int reason = 0;
  // Only the record that belongs to the kind is filled; the others stay zeroed. Check has_record
  // first on answers, since a null record also leaves zeros here.
  CSecurityFtdcRspUserLoginField login{};
  CSecurityFtdcOrderField order{};
  CSecurityFtdcTradeField trade{};
  CSecurityFtdcInputOrderField input{};
  CSecurityFtdcOrderActionField action{};
  CSecurityFtdcTradingAccountField account{};
  CSecurityFtdcInvestorPositionField position{};
};

// Records every callback; tests wait on it. Flags a callback that arrives after `closed`.
class Recorder : public CSecurityFtdcTraderSpi {
 public:
  // Runs on the API thread after each recording.
  void SetHook(std::function<void(const Event&)> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    hook_ = std::move(hook);
  }
  std::atomic<bool> closed{false};
  std::atomic<int> late{0};

  // Counts from the start of the recorder, not from the last wait: a test that has seen one login
  // waits for 2 to see the next. An event that is already in returns at once; false means the
  // timeout passed. More than n events also satisfy it, so exact numbers need a separate Count.
  bool WaitCount(const std::string& kind, std::size_t n, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return CountLocked(kind) >= n; });
  }
  std::size_t Count(const std::string& kind) {
    std::lock_guard<std::mutex> lock(mutex_);
    return CountLocked(kind);
  }
  // Returns copies, so the caller can read them without the lock while the API thread goes on
  // adding events.
  std::vector<Event> Of(const std::string& kind) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Event> out;
    for (const Event& e : events_) {
      if (e.kind == kind) out.push_back(e);
    }
    return out;
  }

  void OnFrontConnected() override { Add(Ev("connected")); }
  void OnFrontDisconnected(int reason) override {
    Event e = Ev("disconnected");
    e.reason = reason;
    Add(e);
  }
  void OnRspUserLogin(CSecurityFtdcRspUserLoginField* r, CSecurityFtdcRspInfoField* info, int id,
                      bool last) override {
    Event e = Rsp("login", info, id, last, r != nullptr);
    if (r) e.login = *r;
    Add(e);
  }
  void OnRspOrderInsert(CSecurityFtdcInputOrderField* r, CSecurityFtdcRspInfoField* info, int id,
                        bool last) override {
    Event e = Rsp("rsp_insert", info, id, last, r != nullptr);
    if (r) e.input = *r;
    Add(e);
  }
  void OnRspOrderAction(CSecurityFtdcOrderActionField* r, CSecurityFtdcRspInfoField* info, int id,
                        bool last) override {
    Event e = Rsp("rsp_action", info, id, last, r != nullptr);
    if (r) e.action = *r;
    Add(e);
  }
  void OnRspQryTradingAccount(CSecurityFtdcTradingAccountField* r, CSecurityFtdcRspInfoField* info,
                              int id, bool last) override {
    Event e = Rsp("qry_account", info, id, last, r != nullptr);
    if (r) e.account = *r;
    Add(e);
  }
  void OnRspQryOrder(CSecurityFtdcOrderField* r, CSecurityFtdcRspInfoField* info, int id,
                     bool last) override {
    Event e = Rsp("qry_order", info, id, last, r != nullptr);
    if (r) e.order = *r;
    Add(e);
  }
  void OnRspQryTrade(CSecurityFtdcTradeField* r, CSecurityFtdcRspInfoField* info, int id,
                     bool last) override {
    Event e = Rsp("qry_trade", info, id, last, r != nullptr);
    if (r) e.trade = *r;
    Add(e);
  }
  void OnRspQryInvestorPosition(CSecurityFtdcInvestorPositionField* r,
                                CSecurityFtdcRspInfoField* info, int id, bool last) override {
    Event e = Rsp("qry_position", info, id, last, r != nullptr);
    if (r) e.position = *r;
    Add(e);
  }
  void OnRtnOrder(CSecurityFtdcOrderField* r) override {
    Event e = Ev("rtn_order");
    e.order = *r;
    Add(e);
  }
  void OnRtnTrade(CSecurityFtdcTradeField* r) override {
    Event e = Ev("rtn_trade");
    e.trade = *r;
    Add(e);
  }
  void OnErrRtnOrderInsert(CSecurityFtdcInputOrderField* r,
                           CSecurityFtdcRspInfoField* info) override {
    // These callbacks bring neither a request id nor an is-last mark; 0 and true are fixed
    // fillers, not values from the front.
    Event e = Rsp("err_insert", info, 0, true, r != nullptr);
    if (r) e.input = *r;
    Add(e);
  }
  void OnErrRtnOrderAction(CSecurityFtdcOrderActionField* r,
                           CSecurityFtdcRspInfoField* info) override {
    Event e = Rsp("err_action", info, 0, true, r != nullptr);
    if (r) e.action = *r;
    Add(e);
  }

 private:
  static Event Ev(const char* kind) {
    Event e;
    e.kind = kind;
    return e;
  }
  static Event Rsp(const char* kind, CSecurityFtdcRspInfoField* info, int id, bool last,
                   bool has_record) {
    Event e = Ev(kind);
    e.has_info = info != nullptr;
    if (info) {
      e.error_id = info->error_id;
      e.error_msg = ReadText(info->error_msg);
    }
    e.request_id = id;
    e.is_last = last;
    e.has_record = has_record;
    return e;
  }
  // The caller must hold mutex_. WaitCount calls it from inside its wait, where taking the lock
  // again would deadlock.
  std::size_t CountLocked(const std::string& kind) const {
    std::size_t n = 0;
    for (const Event& e : events_) n += e.kind == kind;
    return n;
  }
  // Stores the event and wakes the waiters before it runs the hook. The hook is copied under the
  // lock but called outside it, so it may use Count or Of, may block the API thread or may release
  // the API, while the test thread can still read the recorder.
  void Add(const Event& e) {
    if (closed) ++late;
    std::function<void(const Event&)> hook;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      events_.push_back(e);
      hook = hook_;
    }
    cv_.notify_all();
    if (hook) hook(e);
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Event> events_;
  std::function<void(const Event&)> hook_;
};

// Releases the API at scope end unless a test released it already.
struct ApiHandle {
  CSecurityFtdcTraderApi* api = nullptr;
  // A null pointer means the object is already released or was taken over by the test, which
  // clears the field to prevent a second Release.
  ~ApiHandle() {
    if (api) api->Release();
  }
  CSecurityFtdcTraderApi* operator->() { return api; }
  // Needs a live object: it calls through the pointer before clearing it. After that the
  // destructor does nothing.
  void Release() {
    api->Release();
    api = nullptr;
  }
};

// Chooses a random path but does not create the directory; a test that needs it to exist
// beforehand creates it itself. The path ends in a slash, so a file name can be appended directly.
class TempDir {
 public:
  TempDir() {
    path_ = (boost::filesystem::temp_directory_path() /
             boost::filesystem::unique_path("traderapi-test-%%%%-%%%%/"))
                .string();
  }
  ~TempDir() {
    // With an error code remove_all does not throw from the destructor, and a directory that was
    // never created is no problem.
    boost::system::error_code ec;
    boost::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

class TraderApiTest : public testing::Test {
 protected:
  // Starts an API object for the simulator with its own recorder and flow directory.
  struct Client {
    // The order of the members matters: they are destroyed in reverse, so the API is released
    // first, while the recorder it calls and the flow directory it was given still exist.
    Recorder spi;
    TempDir flow;
    ApiHandle api;
    int next_request = 0;
    int order_ref = 0;
  };

  void StartSim(const std::vector<std::string>& args = {}) {
    // The new process starts before the assignment destroys the old one. A test that needs the old
    // one to have exited first, as with a state file, must call sim_.reset() itself.
    sim_ = std::make_unique<SimProcess>(args);
    ASSERT_TRUE(sim_->ok());
  }

  std::unique_ptr<Client> Connect(int resume = TERT_QUICK,
                                  const std::string& query = "?reconnect_ms=100",
                                  const std::string& flow_dir = "") {
    // The client lives on the heap so that its address stays the same when it is returned: the API
    // is given a pointer to the recorder inside it.
    auto c = std::make_unique<Client>();
    c->api.api = CSecurityFtdcTraderApi::CreateFtdcTraderApi(
        (flow_dir.empty() ? c->flow.path() : flow_dir).c_str());
    // The recorder is registered before Init, so the first "connected" cannot be missed. An empty
    // flow_dir selects the client's own fresh directory.
    c->api->RegisterSpi(&c->spi);
    c->api->SubscribePrivateTopic(resume);
    c->api->SubscribePublicTopic(resume);
    c->api->RegisterFront(sim_->address(query).c_str());
    c->api->Init();
    // A function that returns a value cannot use ASSERT, so a failed connection is recorded here
    // and the client is returned anyway.
    EXPECT_TRUE(c->spi.WaitCount("connected", 1));
    return c;
  }

  // Returns only the result of sending; the verdict comes later as a "login" event. Request ids
  // count up from 1 for each client, and Insert and Cancel draw on the same counter.
  static int Login(Client& c, const char* password = "demo") {
    CSecurityFtdcReqUserLoginField login{};
    CopyText(login.broker_id, "2011");
    CopyText(login.user_id, "demo");
    CopyText(login.password, password);
    return c.api->ReqUserLogin(&login, ++c.next_request);
  }

  // Connects and logs in; returns the client with its login answer checked.
  std::unique_ptr<Client> LoggedIn(int resume = TERT_QUICK,
                                   const std::string& query = "?reconnect_ms=100",
                                   const std::string& flow_dir = "") {
    auto c = Connect(resume, query, flow_dir);
    EXPECT_EQ(Login(*c), TRADER_REQ_SENT);
    EXPECT_TRUE(c->spi.WaitCount("login", 1));
    Event login = c->spi.Of("login").back();
    EXPECT_EQ(login.error_id, kErrNone);
    EXPECT_TRUE(login.has_record);
    // Continues after the highest reference the front reports, so new orders do not reuse one: an
    // answer of "42" makes the next Insert use 43.
    c->order_ref = std::atoi(ReadText(login.login.max_order_ref).c_str());
    return c;
  }

  // Raises order_ref before filling the record, so after the call c.order_ref is the reference of
  // this order, even if it is refused. The tests rely on this to match returns and to cancel. The
  // price is passed on as text, unchanged.
  static int Insert(Client& c, const char* instrument, const char* exchange, char direction,
                    const char* price, int volume, char price_type = '2') {
    CSecurityFtdcInputOrderField order{};
    CopyText(order.broker_id, "2011");
    CopyText(order.investor_id, "demo");
    CopyText(order.instrument_id, instrument);
    CopyText(order.order_ref, std::to_string(++c.order_ref));
    CopyText(order.exchange_id, exchange);
    order.price_type = price_type;
    order.direction = direction;
    // The offset follows the direction: '0' (buy) gives '0', anything else gives '1'.
    order.offset_flag[0] = direction == '0' ? '0' : '1';
    order.hedge_flag[0] = '1';
    CopyText(order.limit_price, price);
    order.volume = volume;
    order.time_condition = '3';
    order.volume_condition = '1';
    order.min_volume = 1;
    order.contingent_condition = '1';
    order.force_close_reason = '0';
    return c.api->ReqOrderInsert(&order, ++c.next_request);
  }

  // An order is named by the front id and session id of the login that placed it together with its
  // reference. These are parameters, not taken from the client, so one client can cancel the order
  // of another.
  static int Cancel(Client& c, int front_id, int session_id, const std::string& ref) {
    CSecurityFtdcOrderActionField action{};
    CopyText(action.broker_id, "2011");
    CopyText(action.investor_id, "demo");
    CopyText(action.order_ref, ref);
    action.front_id = front_id;
    action.session_id = session_id;
    action.action_flag = '0';
    return c.api->ReqOrderAction(&action, ++c.next_request);
  }

  // Clients are local to the test bodies and so are released before the fixture stops the
  // simulator.
  std::unique_ptr<SimProcess> sim_;
};

}  // namespace traderapi_test
