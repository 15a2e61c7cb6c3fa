// The C functions of ovra.h: a process-wide PlatformLink, replaced by each ovra_init.
// The link is held by shared_ptr so a sender on another thread that races with
// ovra_init/ovra_cleanup keeps a valid (closed) object and gets OVRA_E_STATE. Each sending
// thread keeps its own copy, read again only after ovra_init replaced the link (the
// generation tells), so a send takes no lock to find its link; a replaced link then lives
// on, closed, until each thread that sent on it sends again or ends.
#include <atomic>
#include <memory>

#include "link_handlers.h"
#include "msgtype.pb.h"
#include "ovra.h"
#include "platform_link.h"

namespace {

// One table for the whole process. Each PlatformLink keeps a reference to it, not a copy, so a
// handler registered after ovra_init still reaches the current link.
ovra::LinkHandlers g_handlers;
std::shared_ptr<ovra::PlatformLink> g_link;  // accessed with std::atomic_load/store

std::atomic<std::uint64_t> g_generation{0};  // counts the links ovra_init made

std::shared_ptr<ovra::PlatformLink> CurrentLink() { return std::atomic_load(&g_link); }

// The link the calling thread sends on and the generation it was read at.
struct ThreadLink {
  std::uint64_t generation = 0;
  std::shared_ptr<ovra::PlatformLink> link;
};
thread_local ThreadLink t_link;

ovra::PlatformLink* SendingLink() {
  const std::uint64_t generation = g_generation.load(std::memory_order_acquire);
  if (t_link.generation != generation) {
    t_link.link = CurrentLink();
    t_link.generation = generation;
  }
  return t_link.link.get();
}

// The number the calling thread's last send got (0: refused).
thread_local std::uint64_t t_last_number = 0;

int SendOn(std::uint32_t type, const google::protobuf::MessageLite* msg) {
  ovra::PlatformLink* link = SendingLink();
  t_last_number = 0;
  return link ? link->Send(type, msg, &t_last_number) : OVRA_E_STATE;
}

}  // namespace

int ovra_init() {
  auto old = CurrentLink();
  if (old && old->running()) return OVRA_E_STATE;
  if (old) old->Cleanup();
  g_handlers.Clear();
  t_link = ThreadLink{};  // the caller's own copy of the old link goes now
  std::atomic_store(&g_link, std::make_shared<ovra::PlatformLink>(g_handlers));
  g_generation.fetch_add(1, std::memory_order_release);  // after the store: readers see it
  return OVRA_OK;
}

int ovra_login(const char* uri, const char* token) {
  auto link = CurrentLink();
  return link ? link->Login(uri, token) : OVRA_E_STATE;
}

int ovra_run() {
  auto link = CurrentLink();
  return link ? link->Run() : OVRA_E_STATE;
}

// Leaves g_link in place: later sends reach the closed link and are refused, and its counts can
// still be read.
void ovra_cleanup() {
  if (auto link = CurrentLink()) link->Cleanup();
}

int ovra_send_order_status_rsp(message::Order& order) {
  return SendOn(message::MT_ORDER_STATUS, &order);
}
int ovra_send_execrpt_rsp(message::ExecRpt& report) { return SendOn(message::MT_EXECRPT, &report); }
int ovra_send_query_cash_rsp(message::Cash& cash) {
  return SendOn(message::MT_QUERY_CASH_RSP, &cash);
}
int ovra_send_query_position_rsp(message::QueryPositionRsp& positions) {
  return SendOn(message::MT_QUERY_POSITION_RSP, &positions);
}
int ovra_send_broker_account_status_rsp(message::BrokerAccount& account) {
  return SendOn(message::MT_BROKER_STATUS, &account);
}
int ovra_send_query_unfinished_orders_req() {
  // A null message gives a frame with an empty payload.
  return SendOn(message::MT_QUERY_UNFINISHED_ORDERS_REQ, nullptr);
}

// The number is kept per thread, so ask on the thread that sent, before it sends again.
std::uint64_t ovra_last_send_number() { return t_last_number; }

std::uint64_t ovra_written_count() {
  auto link = CurrentLink();
  return link ? link->written_count() : 0;
}

OvraQueueFigures ovra_queue_figures() {
  OvraQueueFigures figures;
  auto link = CurrentLink();
  if (!link) return figures;
  // The load and the refused total come from separate calls, so a send in between may show in one
  // and not in the other.
  const ovra::PlatformLink::QueueLoad load = link->queue_load();
  figures.queued = load.messages;
  figures.queued_bytes = load.bytes;
  figures.dropped = link->dropped_total();
  return figures;
}

void ovra_set_on_login_req_cb(ovra_account_cb cb) { g_handlers.login_req = cb; }
void ovra_set_on_logout_req_cb(ovra_void_cb cb) { g_handlers.logout_req = cb; }
void ovra_set_on_place_order_req_cb(ovra_order_cb cb) { g_handlers.place_order_req = cb; }
void ovra_set_on_cancel_order_req_cb(ovra_order_cb cb) { g_handlers.cancel_order_req = cb; }
void ovra_set_on_query_order_req_cb(ovra_order_cb cb) { g_handlers.query_order_req = cb; }
void ovra_set_on_query_cash_req_cb(ovra_void_cb cb) { g_handlers.query_cash_req = cb; }
void ovra_set_on_query_position_req_cb(ovra_position_cb cb) { g_handlers.query_position_req = cb; }
// The link tests this pointer for null at each call, as it does the disconnected and error ones,
// so registering null turns the event off.
void ovra_set_on_connected_cb(ovra_void_cb cb) { g_handlers.connected = cb; }
void ovra_set_on_disconnected_cb(ovra_void_cb cb) { g_handlers.disconnected = cb; }
void ovra_set_on_error_cb(ovra_error_cb cb) { g_handlers.error = cb; }
void ovra_set_on_query_unfinished_orders_cb(ovra_unfinished_orders_cb cb) {
  g_handlers.unfinished_orders = cb;
}
