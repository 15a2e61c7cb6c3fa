#include "null_ovra.h"

#include <google/protobuf/message_lite.h>

#include <string>

#include "ovra.h"

namespace {

null_ovra::SendCounts g_counts;
bool g_serialize = false;
std::string g_frame;  // reused like a connection's write buffer

// What the library does with a message before writing it: length and type header, then
// the serialised payload, appended to a buffer whose capacity is kept between sends.
// Messages "written" so far: every send, numbered like the library numbers them.
std::uint64_t g_sent = 0;

void Frame(const google::protobuf::MessageLite& message) {
  ++g_sent;
  if (!g_serialize) return;
  const std::size_t size = message.ByteSizeLong();
  g_frame.clear();
  g_frame.resize(8 + size);
  const uint32_t length = static_cast<uint32_t>(size + 4);
  for (int i = 0; i < 4; ++i) g_frame[i] = static_cast<char>(length >> (24 - 8 * i));
  if (size > 0) message.SerializeToArray(&g_frame[8], static_cast<int>(size));
  g_counts.framed_bytes += size;
}

}  // namespace

namespace null_ovra {

const SendCounts& Counts() { return g_counts; }
void ResetCounts() { g_counts = SendCounts(); }
void SetSerialize(bool on) { g_serialize = on; }

}  // namespace null_ovra

int ovra_init() { return 0; }
int ovra_login(const char*, const char*) { return 0; }
int ovra_run() { return 0; }
void ovra_cleanup() {}

int ovra_send_order_status_rsp(message::Order& order) {
  ++g_counts.order_status;
  Frame(order);
  return 0;
}
int ovra_send_execrpt_rsp(message::ExecRpt& report) {
  ++g_counts.execrpt;
  Frame(report);
  return 0;
}
int ovra_send_query_cash_rsp(message::Cash& cash) {
  ++g_counts.other;
  Frame(cash);
  return 0;
}
int ovra_send_query_position_rsp(message::QueryPositionRsp& positions) {
  ++g_counts.other;
  Frame(positions);
  return 0;
}
int ovra_send_broker_account_status_rsp(message::BrokerAccount& account) {
  ++g_counts.broker_status;
  Frame(account);
  return 0;
}
int ovra_send_query_unfinished_orders_req() {
  ++g_counts.other;
  ++g_sent;
  return 0;
}

std::uint64_t ovra_last_send_number() { return g_sent; }
std::uint64_t ovra_written_count() { return g_sent; }
OvraQueueFigures ovra_queue_figures() { return {}; }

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
