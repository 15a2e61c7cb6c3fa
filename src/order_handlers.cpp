/*
 * Passes the platform's place and cancel requests to the current session's order flow, each under
 * RunGuarded.
 */
#include <easylogging++.h>

#include "callback_guard.h"
#include "conversions.h"
#include "enums.pb.h"
#include "globals.h"
#include "handlers.h"
#include "ovra.h"
#include "ovraltsstk.h"

void on_place_order_req_cb(message::Order& order) {
  RunGuarded("on_place_order_req_cb", [&] {
    // With no session the request ends here, and no report is sent.
    if (g_ltsstk != nullptr) g_ltsstk->flow().Place(order);
  });
}

void on_cancel_order_req_cb(message::Order& order) {
  RunGuarded("on_cancel_order_req_cb", [&] {
    if (g_ltsstk != nullptr) g_ltsstk->flow().Cancel(order);
  });
}
