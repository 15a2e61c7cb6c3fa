/*
 * Stands in for the trader API in memory. The factory keeps each object it makes in a process-wide
 * list and hands out plain pointers, which stay valid until fake_trader::Reset. A request is noted
 * by name, its record is copied into the object's own list, and a result is returned; callbacks
 * are fired by the test through spi(), or by the insert hook. That hook runs either inside
 * ReqOrderInsert or, under a WriteHold, later in WriteHeld.
 */
#include "fake_trader_api.h"

#include <memory>

#include "journal.h"

namespace {

// Guards the list and the failure switch below; what an object has recorded is guarded by that
// object's own mutex_.
std::mutex g_mutex;
// Held by pointer, so an object's address stays the same when the list grows.
std::vector<std::unique_ptr<FakeTraderApi>> g_apis;
bool g_create_fails = false;

}  // namespace

CSecurityFtdcTraderApi* CSecurityFtdcTraderApi::CreateFtdcTraderApi(const char* flow_path) {
  // Noted before the failure check, so a refused creation shows in the journal too although it
  // adds no object.
  JournalAdd("CreateFtdcTraderApi");
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_create_fails) return nullptr;
  g_apis.push_back(std::make_unique<FakeTraderApi>(flow_path != nullptr ? flow_path : ""));
  return g_apis.back().get();
}

namespace fake_trader {

// The list is a snapshot; its pointers dangle once Reset has run.
std::vector<FakeTraderApi*> All() {
  std::lock_guard<std::mutex> lock(g_mutex);
  std::vector<FakeTraderApi*> all;
  for (auto& api : g_apis) all.push_back(api.get());
  return all;
}

FakeTraderApi* Last() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_apis.empty() ? nullptr : g_apis.back().get();
}

void SetCreateFails(bool fails) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_create_fails = fails;
}

// Whatever still uses an API object must be gone first: FuzzGatewayReset deletes the session
// before it calls this.
void Reset() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_apis.clear();
  g_create_fails = false;
}

}  // namespace fake_trader

// Takes mutex_ itself, so a method must call it before locking; the mutex is not recursive, and
// calling it under the lock would hang.
void FakeTraderApi::Record(const std::string& call) {
  JournalAdd(call);
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back(call);
}

// The registered callback pointer and the records are left as they are, so both can still be read
// afterwards.
void FakeTraderApi::Release() {
  Record("Release");
  std::lock_guard<std::mutex> lock(mutex_);
  released_ = true;
}

void FakeTraderApi::Init() { Record("Init"); }

void FakeTraderApi::RegisterFront(const char* front_address) {
  Record("RegisterFront");
  std::lock_guard<std::mutex> lock(mutex_);
  front_ = front_address != nullptr ? front_address : "";
}

void FakeTraderApi::RegisterSpi(CSecurityFtdcTraderSpi* spi) {
  // Setting and clearing are noted differently, so a test can check that the callback object was
  // removed before Release.
  Record(spi != nullptr ? "RegisterSpi(set)" : "RegisterSpi(null)");
  std::lock_guard<std::mutex> lock(mutex_);
  spi_ = spi;
}

void FakeTraderApi::SubscribePrivateTopic(int resume_type) {
  // The resume type is kept only in this text: 2 is noted as "SubscribePrivateTopic(2)".
  Record("SubscribePrivateTopic(" + std::to_string(resume_type) + ")");
}

void FakeTraderApi::SubscribePublicTopic(int resume_type) {
  Record("SubscribePublicTopic(" + std::to_string(resume_type) + ")");
}

int FakeTraderApi::ReqUserLogin(CSecurityFtdcReqUserLoginField* login, int request_id) {
  Record("ReqUserLogin");
  std::lock_guard<std::mutex> lock(mutex_);
  // The record is copied, so the caller may reuse or drop its own once the call returns.
  logins_.push_back({*login, request_id});
  return 0;
}

int FakeTraderApi::ReqOrderInsert(CSecurityFtdcInputOrderField* order, int request_id) {
  Record("ReqOrderInsert");
  std::function<void(const CSecurityFtdcInputOrderField&)> hook;
  int result;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    inserts_.push_back({*order, request_id});
    // Hook and result are copied under the lock and the hook is called after it is released, so a
    // hook may itself use this object, for example read inserts().
    hook = on_insert_;
    result = insert_result_;
    // Only an accepted insert can be held. One with a non-zero result goes on to run the hook at
    // once, even inside a hold. Joining and queueing share one lock, so WriteHeld cannot empty the
    // list in between.
    if (result == 0 && ovra::WriteHold::Join(this, alive_)) {
      held_inserts_.push_back(*order);
      return result;
    }
  }
  if (hook) hook(*order);
  return result;
}

// An exception leaving a hook here ends the process, because the function is noexcept.
void FakeTraderApi::WriteHeld() noexcept {
  std::vector<CSecurityFtdcInputOrderField> written;
  std::function<void(const CSecurityFtdcInputOrderField&)> hook;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The swap empties the list, so an order is handed to the hook at most once. The hook is the
    // one set now, not the one set when the insert was requested.
    written.swap(held_inserts_);
    hook = on_insert_;
  }
  if (hook)
    for (const CSecurityFtdcInputOrderField& order : written) hook(order);
}

int FakeTraderApi::ReqOrderAction(CSecurityFtdcOrderActionField* action, int request_id) {
  Record("ReqOrderAction");
  std::lock_guard<std::mutex> lock(mutex_);
  actions_.push_back({*action, request_id});
  // The action has been recorded even when the configured result reports a failure.
  return action_result_;
}

int FakeTraderApi::ReqQryTradingAccount(CSecurityFtdcQryTradingAccountField* query,
                                        int request_id) {
  Record("ReqQryTradingAccount");
  std::lock_guard<std::mutex> lock(mutex_);
  account_queries_.push_back({*query, request_id});
  // Account queries, like position queries, return 0 whatever set_query_result was given.
  return 0;
}

int FakeTraderApi::ReqQryOrder(CSecurityFtdcQryOrderField* query, int request_id) {
  Record("ReqQryOrder");
  std::lock_guard<std::mutex> lock(mutex_);
  order_queries_.push_back({*query, request_id});
  return query_result_;
}

int FakeTraderApi::ReqQryTrade(CSecurityFtdcQryTradeField* query, int request_id) {
  Record("ReqQryTrade");
  std::lock_guard<std::mutex> lock(mutex_);
  trade_queries_.push_back({*query, request_id});
  return query_result_;
}

int FakeTraderApi::ReqQryInvestorPosition(CSecurityFtdcQryInvestorPositionField* query,
                                          int request_id) {
  Record("ReqQryInvestorPosition");
  std::lock_guard<std::mutex> lock(mutex_);
  position_queries_.push_back({*query, request_id});
  return 0;
}

void FakeTraderApi::set_insert_result(int result) {
  std::lock_guard<std::mutex> lock(mutex_);
  insert_result_ = result;
}

void FakeTraderApi::set_action_result(int result) {
  std::lock_guard<std::mutex> lock(mutex_);
  action_result_ = result;
}

void FakeTraderApi::set_query_result(int result) {
  std::lock_guard<std::mutex> lock(mutex_);
  query_result_ = result;
}

// An empty function removes the hook; inserts are then only recorded.
void FakeTraderApi::set_on_insert(std::function<void(const CSecurityFtdcInputOrderField&)> hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  on_insert_ = std::move(hook);
}

// Each getter returns a copy made under the lock, so a test can walk it while other threads go on
// recording. The field must be named like the getter plus an underscore, and the type may not
// contain a comma outside parentheses, which would split the macro's arguments.
#define FAKE_GETTER(type, name)               \
  type FakeTraderApi::name() const {          \
    std::lock_guard<std::mutex> lock(mutex_); \
    return name##_;                           \
  }
FAKE_GETTER(CSecurityFtdcTraderSpi*, spi)
FAKE_GETTER(std::string, front)
FAKE_GETTER(bool, released)
FAKE_GETTER(std::vector<std::string>, calls)
FAKE_GETTER(std::vector<Sent<CSecurityFtdcReqUserLoginField>>, logins)
FAKE_GETTER(std::vector<Sent<CSecurityFtdcInputOrderField>>, inserts)
FAKE_GETTER(std::vector<Sent<CSecurityFtdcOrderActionField>>, actions)
FAKE_GETTER(std::vector<Sent<CSecurityFtdcQryTradingAccountField>>, account_queries)
FAKE_GETTER(std::vector<Sent<CSecurityFtdcQryOrderField>>, order_queries)
FAKE_GETTER(std::vector<Sent<CSecurityFtdcQryTradeField>>, trade_queries)
FAKE_GETTER(std::vector<Sent<CSecurityFtdcQryInvestorPositionField>>, position_queries)
#undef FAKE_GETTER
