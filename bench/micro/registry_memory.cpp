// Heap bytes the gateway keeps per order in its registries: the difference of malloc's
// in-use bytes (mallinfo2(): uordblks, chunk overhead included, plus hblkhd, the large
// blocks malloc maps on their own) before and after 1,000,000
// orders went through the real paths on a logged-in session over the benchmark doubles:
// on_place_order_req_cb (order key -> cl_ord_id) and then an accepted order return per
// order (exchange order id -> order key).
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench_session.h"
#include "globals.h"
#include "handlers.h"
#include "null_ovra.h"
#include "ovraltsstk.h"

namespace {

constexpr int kOrders = 1000000;

size_t InUse() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

double PerOrder(size_t before, size_t after) {
  return (static_cast<double>(after) - static_cast<double>(before)) / kOrders;
}

}  // namespace

int main() {
  bench::StartEnvironment();
  if (!bench::StartLoggedInSession(0)) return 1;
  null_ovra::ResetCounts();

  // The session numbers the orders itself: the n-th order goes out with reference
  // first_ref + n - 1, read back from the first and checked on the last answer.
  int first_ref = 0;
  bool sequential = true;
  const size_t start = InUse();
  for (int n = 1; n <= kOrders; ++n) {
    message::Order order = bench::PlaceRequest(n);
    on_place_order_req_cb(order);
    if (n == 1) first_ref = std::atoi(order.order_id().c_str() + order.order_id().rfind(':') + 1);
    if (n == kOrders) sequential = order.order_id() == bench::OrderKeyFor(first_ref + n - 1);
  }
  const size_t placed = InUse();
  const int last_ref = first_ref + kOrders - 1;

  CSecurityFtdcOrderField record;
  for (int ref = first_ref; ref <= last_ref; ++ref) {
    bench::FillOrderReturn(record, ref, '3');
    g_ltsstk->OnRtnOrder(&record);
  }
  const size_t accepted = InUse();

  // Every order must have been registered under both identifiers and answered twice.
  const bool complete =
      sequential && first_ref > 0 && null_ovra::Counts().order_status == 2u * kOrders &&
      g_ltsstk->flow().FindClOrdId(bench::OrderKeyFor(last_ref)) == bench::ClOrdIdFor(kOrders) &&
      g_ltsstk->flow().FindOrderKey("SSE", bench::ExchangeOrderIdFor(last_ref)) ==
          bench::OrderKeyFor(last_ref);
  if (!complete) {
    std::fprintf(stderr, "registry_memory: not every order went through both paths\n");
    bench::EndEnvironment();
    return 1;
  }

  std::printf("orders: %d\n", kOrders);
  std::printf("order key -> cl_ord_id bytes per order: %.1f\n", PerOrder(start, placed));
  std::printf("exchange order id -> order key bytes per order: %.1f\n", PerOrder(placed, accepted));
  std::printf("registry bytes per order: %.1f\n", PerOrder(start, accepted));
  std::printf("of which the registry's maps: %.1f\n",
              static_cast<double>(g_ltsstk->flow().registry().heap_bytes()) / kOrders);
  bench::EndEnvironment();
  return 0;
}
