// Interface of libovra, the platform client library: one link per process to the
// platform's trade-channel service, carrying the messages of package `message`.
//
// Calling order: ovra_init, the registrations, ovra_login, then ovra_run (only after a
// successful login). ovra_cleanup and the send operations only once ovra_run has begun.
//
// Threads: ovra_run runs the library's I/O loop on the calling thread and delivers every
// handler call on it. The send operations may be called from any thread (a handler, or
// the trader API's callback thread); they never wait for the network and never reorder
// what one thread sent. ovra_cleanup may be called from a handler or from any thread.
// No lock of the library is held while a handler runs. The message a handler is given is
// the library's and lives for the call only: a handler that needs it later copies it.
//
// Link events: on_connected_cb is called once at the start of ovra_run for the link that
// ovra_login set up, and once after every later successful reconnection. After a loss,
// on_disconnected_cb is called once, followed by on_error_cb(OVRA_E_HEARTBEAT or
// OVRA_E_PROTOCOL or OVRA_E_LINK_LOST) when the loss was a fault rather than an orderly
// close by the service; then every failed reconnect attempt is one on_error_cb with its
// code (OVRA_E_CONNECT, OVRA_E_TIMEOUT, OVRA_E_PROTOCOL, OVRA_E_TLS or the service's
// refusal code).
// ovra_cleanup ends the link without a disconnected event.
#pragma once

#include <cstdint>

#include "api.pb.h"
#include "td.pb.h"

// Results of ovra_login (besides the service's own refusal codes, such as 101 for a
// token it does not accept) and codes of the error event. All lie between 1 and 99, so
// they never collide with the service's RspStatusCode values and fit an exit status.
enum OvraResult {
  OVRA_OK = 0,
  OVRA_E_BAD_URI = 10,     // the address is not "tcp://host:port" or "tls://host:port"
                           // with known query keys
  OVRA_E_CONNECT = 11,     // cannot connect (nothing listens, host unreachable)
  OVRA_E_TIMEOUT = 12,     // the connection or the handshake answer took too long
  OVRA_E_PROTOCOL = 13,    // the service broke the framing or the handshake rules
  OVRA_E_TLS = 14,         // TLS handshake or certificate verification failed
  OVRA_E_STATE = 15,       // called in the wrong order (for example login twice)
  OVRA_E_LINK_LOST = 16,   // error event: an established link was lost
  OVRA_E_HEARTBEAT = 17,   // error event: the service fell silent for three heartbeat periods
  OVRA_E_QUEUE_FULL = 18,  // send result: the outgoing queue is full and the message was dropped
};

using ovra_account_cb = void (*)(message::BrokerAccount&);
using ovra_order_cb = void (*)(message::Order&);
using ovra_position_cb = void (*)(message::Position&);
using ovra_unfinished_orders_cb = void (*)(message::QueryOrderRsp&);
using ovra_void_cb = void (*)();
using ovra_error_cb = void (*)(int);

int ovra_init();
int ovra_login(const char* uri, const char* token);
int ovra_run();
void ovra_cleanup();

// Each returns 0 when the message was written or queued for the link, nonzero when it
// was dropped (queue full, library not running).
int ovra_send_order_status_rsp(message::Order& order);
int ovra_send_execrpt_rsp(message::ExecRpt& report);
int ovra_send_query_cash_rsp(message::Cash& cash);
int ovra_send_query_position_rsp(message::QueryPositionRsp& positions);
int ovra_send_broker_account_status_rsp(message::BrokerAccount& account);
int ovra_send_query_unfinished_orders_req();

// Message numbers: every message a send operation accepts gets the next number (1, 2,
// ...), and messages go into the connections in the order of their numbers.
// ovra_last_send_number: the number of the calling thread's last send, 0 when it was
// refused. ovra_written_count: how many messages have been written whole into a
// connection so far (those numbered up to it); the others wait for the next connection.
// Called in on_disconnected_cb it divides the messages that went into the lost
// connection (which may have died unread) from those the next connection carries.
std::uint64_t ovra_last_send_number();
std::uint64_t ovra_written_count();

// Figures for the gateway's metrics, any thread: the messages waiting in the outgoing
// queue now and their bytes, and the messages the send operations refused because the
// queue was full (OVRA_E_QUEUE_FULL) since ovra_login; all 0 before it.
struct OvraQueueFigures {
  std::uint64_t queued = 0;
  std::uint64_t queued_bytes = 0;
  std::uint64_t dropped = 0;
};
OvraQueueFigures ovra_queue_figures();

void ovra_set_on_login_req_cb(ovra_account_cb cb);
void ovra_set_on_logout_req_cb(ovra_void_cb cb);
void ovra_set_on_place_order_req_cb(ovra_order_cb cb);
void ovra_set_on_cancel_order_req_cb(ovra_order_cb cb);
void ovra_set_on_query_order_req_cb(ovra_order_cb cb);
void ovra_set_on_query_cash_req_cb(ovra_void_cb cb);
void ovra_set_on_query_position_req_cb(ovra_position_cb cb);
void ovra_set_on_connected_cb(ovra_void_cb cb);
void ovra_set_on_disconnected_cb(ovra_void_cb cb);
void ovra_set_on_error_cb(ovra_error_cb cb);
void ovra_set_on_query_unfinished_orders_cb(ovra_unfinished_orders_cb cb);
