// Heap bytes the gateway keeps per order in its registries: the difference of malloc's
// in-use bytes (mallinfo2(): uordblks, chunk overhead included, plus hblkhd, the large
// blocks malloc maps on their own) before and after 1,000,000
// orders went through the real paths on a logged-in session over the benchmark doubles:
// on_place_order_req_cb (order key -> cl_ord_id) and then an accepted order return per
// order (exchange order id -> order key); then one trade return per order (the fills
// sent, by exec_id). Also the slowest single call of each path and which one it was: a
// table that grows all at once holds that call, and the order path with it.
#include <malloc.h>

#include <chrono>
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

// The slowest of a series of timed calls.
class Slowest {
 public:
  using Clock = std::chrono::steady_clock;
  void Add(Clock::time_point start, int n) {
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    if (us > us_) {
      us_ = us;
      n_ = n;
    }
  }
  void Print(const char* what) const {
    std::printf("slowest %s: %.1f us (the %d-th)\n", what, us_, n_);
  }

 private:
  double us_ = 0;
  int n_ = 0;
};

// A day's flow on a new session: each order placed, accepted and filled in turn, as a
// broker answers them, so only the tables that keep every order grow. Prints the slowest
// call of each path.
bool TimeADay() {
  if (!bench::StartLoggedInSession(0)) return false;
  null_ovra::ResetCounts();
  Slowest place, order_return, trade_return;
  CSecurityFtdcOrderField record;
  CSecurityFtdcTradeField trade;
  for (int n = 1; n <= kOrders; ++n) {
    message::Order order = bench::PlaceRequest(n);
    Slowest::Clock::time_point called = Slowest::Clock::now();
    on_place_order_req_cb(order);
    place.Add(called, n);
    const int ref = std::atoi(order.order_id().c_str() + order.order_id().rfind(':') + 1);
    bench::FillOrderReturn(record, ref, '3');
    called = Slowest::Clock::now();
    g_ltsstk->OnRtnOrder(&record);
    order_return.Add(called, n);
    bench::FillTradeReturn(trade, ref, n);
    called = Slowest::Clock::now();
    g_ltsstk->OnRtnTrade(&trade);
    trade_return.Add(called, n);
  }
  if (null_ovra::Counts().order_status != 2u * kOrders ||
      null_ovra::Counts().execrpt != static_cast<uint64_t>(kOrders)) {
    std::fprintf(stderr, "registry_memory: not every order of the day was answered\n");
    return false;
  }
  place.Print("place request");
  order_return.Print("order return");
  trade_return.Print("trade return");
  return true;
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

  CSecurityFtdcTradeField trade;
  for (int ref = first_ref; ref <= last_ref; ++ref) {
    bench::FillTradeReturn(trade, ref, ref);
    g_ltsstk->OnRtnTrade(&trade);
  }
  const size_t filled = InUse();

  // Every order must have been registered under both identifiers and answered twice.
  const bool complete =
      sequential && first_ref > 0 && null_ovra::Counts().order_status == 2u * kOrders &&
      null_ovra::Counts().execrpt == static_cast<uint64_t>(kOrders) &&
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
  std::printf("fills sent (by exec_id) bytes per order: %.1f\n", PerOrder(accepted, filled));
  const bool timed = TimeADay();
  bench::EndEnvironment();
  return timed ? 0 : 1;
}
