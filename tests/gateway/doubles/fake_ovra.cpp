/*
 * Stands in for the platform library by keeping a copy of each message the gateway sends, so that
 * tests can read them back by type. A send goes into the shared journal first, then into its list
 * under one mutex, and takes the next send number. The callback setters discard their argument, so
 * tests drive the gateway by calling its handlers directly, as the fixture does.
 */
#include "fake_ovra.h"

#include <mutex>

#include "journal.h"

namespace {

std::mutex g_mutex;
std::vector<message::Order> g_orders;
std::vector<message::ExecRpt> g_execrpts;
std::vector<message::Cash> g_cashes;
std::vector<message::QueryPositionRsp> g_positions;
std::vector<message::BrokerAccount> g_accounts;
int g_unfinished_requests = 0;
int g_cleanups = 0;

// Every send is numbered and counts as written at once, as on a link that never queues.
std::uint64_t g_sent = 0;
// Kept per thread, so a sender reads the number of its own last send even when another thread has
// sent since.
thread_local std::uint64_t t_last_number = 0;

// The journal has its own lock and is written before g_mutex is taken, so the two are not held
// together. Storing and numbering share one lock, which keeps list order and number order the
// same.
template <typename Message>
int Keep(std::vector<Message>& list, const Message& sent, const char* event) {
  JournalAdd(event);
  std::lock_guard<std::mutex> lock(g_mutex);
  list.push_back(sent);
  t_last_number = ++g_sent;
  return 0;
}

// Returns a copy made under the lock, so a test can walk it while other threads go on sending.
template <typename Message>
std::vector<Message> Copy(const std::vector<Message>& list) {
  std::lock_guard<std::mutex> lock(g_mutex);
  return list;
}

}  // namespace

int ovra_init() { return 0; }
int ovra_login(const char*, const char*) { return 0; }
int ovra_run() { return 0; }

void ovra_cleanup() {
  JournalAdd("ovra_cleanup");
  std::lock_guard<std::mutex> lock(g_mutex);
  ++g_cleanups;
}

int ovra_send_order_status_rsp(message::Order& order) {
  return Keep(g_orders, order, "order_status");
}
int ovra_send_execrpt_rsp(message::ExecRpt& report) { return Keep(g_execrpts, report, "execrpt"); }
int ovra_send_query_cash_rsp(message::Cash& cash) { return Keep(g_cashes, cash, "cash"); }
int ovra_send_query_position_rsp(message::QueryPositionRsp& positions) {
  return Keep(g_positions, positions, "positions");
}
int ovra_send_broker_account_status_rsp(message::BrokerAccount& account) {
  return Keep(g_accounts, account, "account_status");
}
// This request carries no message, so it is only counted, but it uses up a send number like the
// others: after one order and this request the written count is 2.
int ovra_send_query_unfinished_orders_req() {
  JournalAdd("query_unfinished_orders_req");
  std::lock_guard<std::mutex> lock(g_mutex);
  ++g_unfinished_requests;
  t_last_number = ++g_sent;
  return 0;
}

std::uint64_t ovra_last_send_number() { return t_last_number; }
// Equals the highest number given out, so a caller waiting for its own send to be written finds
// that done at once.
std::uint64_t ovra_written_count() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_sent;
}
OvraQueueFigures ovra_queue_figures() {
  OvraQueueFigures figures;  // nothing ever waits or is dropped
  return figures;
}

void ovra_set_on_login_req_cb(ovra_account_cb) {}
void ovra_set_on_logout_req_cb(ovra_void_cb) {}
void ovra_set_on_place_order_req_cb(ovra_order_cb) {}
void ovra_set_on_cancel_order_req_cb(ovra_order_cb) {}
void ovra_set_on_query_order_req_cb(ovra_order_cb) {}
void ovra_set_on_query_cash_req_cb(ovra_void_cb) {}
void ovra_set_on_query_position_req_cb(ovra_position_cb) {}
void ovra_set_on_connected_cb(ovra_void_cb) {}
void ovra_set_on_disconnected_cb(ovra_void_cb) {}
void ovra_set_on_error_cb(ovra_error_cb) {}
void ovra_set_on_query_unfinished_orders_cb(ovra_unfinished_orders_cb) {}

namespace fake_ovra {

std::vector<message::Order> Orders() { return Copy(g_orders); }
std::vector<message::ExecRpt> ExecRpts() { return Copy(g_execrpts); }
std::vector<message::Cash> Cashes() { return Copy(g_cashes); }
std::vector<message::QueryPositionRsp> Positions() { return Copy(g_positions); }
std::vector<message::BrokerAccount> Accounts() { return Copy(g_accounts); }

int UnfinishedOrderRequests() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_unfinished_requests;
}

int Cleanups() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_cleanups;
}

// Send numbers start again at 1 after this. The journal is separate and needs its own
// JournalClear.
void Reset() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_orders.clear();
  g_execrpts.clear();
  g_cashes.clear();
  g_positions.clear();
  g_accounts.clear();
  g_unfinished_requests = 0;
  g_cleanups = 0;
  g_sent = 0;
}

}  // namespace fake_ovra
