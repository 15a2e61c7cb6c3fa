/*
 * Sends first and counts afterwards, so a failed send changes no counter and its error code
 * reaches the caller.
 */
#include "report_sending.h"

#include "enums.pb.h"
#include "gateway_metrics.h"

int SendOrderStatus(message::Order& order) {
  const int result = ovra_send_order_status_rsp(order);
  if (result != 0) return result;
  if (order.status() == message::OrderStatus_Filled)
    Metrics().orders_filled.Add();
  else if (order.status() == message::OrderStatus_Canceled)
    Metrics().orders_canceled.Add();
  return result;
}
