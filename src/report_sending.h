// The order-state reports of the order flow go out through here, so the final states
// that reach the platform are counted in one place (gateway_metrics.h). Rejected states
// are counted by their senders, who know whether the gateway or the broker refused.
//
// Threads: any thread; as ovra_send_order_status_rsp.
#pragma once

#include "ovra.h"

// Sends order; counts a Filled or Canceled state once the library took it. Returns the
// library's result.
int SendOrderStatus(message::Order& order);
