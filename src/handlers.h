// The platform's requests and link events, as registered with libovra by main, and the
// gateway's session management and shutdown.
//
// Threads: every function here runs on the platform link's thread (libovra's delivery),
// except ShutdownBrokerLink, which main calls on the main thread after ovra_run has
// returned. None takes a lock of its own; the session guards what it shares with the
// trader API's thread.
#pragma once

#include <string>

#include "api.pb.h"
#include "order_refusals.h"
#include "td.pb.h"

// ---- Broker-account login, logout, sessions ----

// Replaces the session, asks the platform for its unfinished orders and connects the new
// session to the broker front. A request without user name or password is ignored.
void on_login_req_cb(message::BrokerAccount& account);
// Releases a logged-in session's trader API and ends the platform link (the process then
// exits with code 0).
void on_logout_req_cb();
// Destroys the current session (its trader API released first: no callback runs on it
// afterwards), creates g_flow_dir + a new unique id + "/" and a session using it.
void CreateNewSession();
// Logs "exit app", releases a connected and logged-in session's trader API and cleans up
// the platform library (ovra_cleanup: the platform link ends and ovra_run returns). The
// session object stays. The link event handlers call it when the gateway must end.
void ReleaseBrokerLinkAndCleanupPlatform();
// Detaches and releases the current session's trader API, whatever the session's state.
// main calls it after ovra_run returns, so no trader API callback runs during exit.
void ShutdownBrokerLink();

// ---- Orders ----

// Sends the order to the broker; answers at once with the order pending (order_id = its
// order key, status 10), or rejected when the trader API or a local check refuses it.
void on_place_order_req_cb(message::Order& order);
// Sends a cancel for the order named by order_id ("front:session:reference").
void on_cancel_order_req_cb(message::Order& order);

// ---- Queries ----

void on_query_order_req_cb(message::Order& order);
void on_query_cash_req_cb();
void on_query_position_req_cb(message::Position& position);
// The platform's unfinished orders for the session's order flow: registered, and
// reconciled with the broker once the session is logged in (held place requests go out).
void on_query_unfinished_orders_cb(message::QueryOrderRsp& answer);

// ---- Platform link events ----

// Resets the error count; with a session, a reconnection: the order flow asks the
// platform for its unfinished orders again and reconciles.
void on_connected_cb();
// The order flow notes that reports sent from now on go to the next connection. Ends the
// gateway (exit code kExitLinkErrors) when g_max_reconnect is 0 or less.
void on_disconnected_cb();
// Counts link errors; ends the gateway (exit code kExitLinkErrors) at g_max_reconnect.
void on_error_cb(int code);
