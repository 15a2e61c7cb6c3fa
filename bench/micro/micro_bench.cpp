// Micro benchmarks of the gateway's hot paths. Each runs the real gateway code over the
// benchmark doubles (bench_session.h): platform sends and trader API requests end in a
// counter, so the figures are the gateway's own work up to the send call, without the
// system call that the real libraries make there.
//
// Every benchmark runs five repetitions and reports their mean, median, stddev, cv, min
// and max. Besides the time per operation of each repetition, every 16th operation is
// timed on its own (the clock's own cost subtracted), giving the per-operation p50_ns and
// p99_ns counters, and the heap allocations per operation (allocs_per_op: every operator
// new of the process is counted). After its loop each benchmark checks that the path it measured
// did its work (the order was found, the message was sent), and fails otherwise.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "bench_session.h"
#include "conversions.h"
#include "enums.pb.h"
#include "gateway_metrics.h"
#include "globals.h"
#include "handlers.h"
#include "null_ovra.h"
#include "null_trader_api.h"
#include "order_key.h"
#include "ovraltsstk.h"

namespace {

std::atomic<uint64_t> g_allocations{0};  // operator new calls so far

void* CountedAllocation(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return CountedAllocation(size); }
void* operator new[](std::size_t size) { return CountedAllocation(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kTenThousand = 10000;
constexpr int kOneMillion = 1000000;
constexpr std::size_t kPoolSize = 1 << 16;  // distinct inputs cycled through by a benchmark
constexpr int kRepetitions = 5;

int64_t g_clock_cost_ns = 0;  // median cost of one pair of clock readings

int64_t Nanoseconds(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
}

void MeasureClockCost() {
  std::vector<int64_t> costs(20001);
  for (auto& cost : costs) {
    const auto t0 = Clock::now();
    const auto t1 = Clock::now();
    cost = Nanoseconds(t1 - t0);
  }
  std::nth_element(costs.begin(), costs.begin() + costs.size() / 2, costs.end());
  g_clock_cost_ns = costs[costs.size() / 2];
}

// Times every 16th operation of a benchmark loop and reports the median and 99th
// percentile of those single-operation times as counters.
class OpSampler {
 public:
  OpSampler() { samples_.reserve(kPoolSize); }

  template <typename Op>
  void Run(benchmark::State& state, Op&& op) {
    const uint64_t allocations_before = g_allocations.load(std::memory_order_relaxed);
    std::size_t i = 0;
    for (auto _ : state) {
      if ((i & 15) == 0 && samples_.size() < kPoolSize) {
        const auto t0 = Clock::now();
        op(i);
        const auto t1 = Clock::now();
        samples_.push_back(Nanoseconds(t1 - t0));
      } else {
        op(i);
      }
      ++i;
    }
    allocations_ = g_allocations.load(std::memory_order_relaxed) - allocations_before;
  }

  void Report(benchmark::State& state) {
    if (samples_.empty()) return;
    std::sort(samples_.begin(), samples_.end());
    auto at = [&](double q) {
      const auto index = static_cast<std::size_t>(q * static_cast<double>(samples_.size() - 1));
      return static_cast<double>(std::max<int64_t>(0, samples_[index] - g_clock_cost_ns));
    };
    state.counters["p50_ns"] = at(0.50);
    state.counters["p99_ns"] = at(0.99);
    state.counters["allocs_per_op"] =
        static_cast<double>(allocations_) / static_cast<double>(state.iterations());
  }

 private:
  std::vector<int64_t> samples_;
  uint64_t allocations_ = 0;
};

double MinOf(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
double MaxOf(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

// Five repetitions, aggregates only (mean, median, stddev, cv, min, max).
benchmark::internal::Benchmark* Aggregated(benchmark::internal::Benchmark* b) {
  return b->Repetitions(kRepetitions)
      ->ReportAggregatesOnly(true)
      ->ComputeStatistics("min", MinOf)
      ->ComputeStatistics("max", MaxOf)
      ->Unit(benchmark::kNanosecond);
}

// Random references among the first `orders` orders, the same on every run.
std::vector<int> RandomRefs(int orders, std::size_t count) {
  std::mt19937 random(20240611);
  std::uniform_int_distribution<int> pick(1, orders);
  std::vector<int> refs(count);
  for (auto& ref : refs) ref = pick(random);
  return refs;
}

// ---- 1. Place request to order-insert record --------------------------------------

// on_place_order_req_cb with a limit order on a logged-in session: record fill, key
// reservation in the registry, ReqOrderInsert on the API double and the PendingNew
// answer to the platform double. Every order gets a fresh key, so the registry grows by
// the iteration count from range(0) preloaded orders: the session is rebuilt for each
// run and the iteration count is fixed.
void PlaceOrder(benchmark::State& state, bool serialize) {
  const int preloaded = static_cast<int>(state.range(0));
  if (!bench::StartLoggedInSession(preloaded)) {
    state.SkipWithError("no logged-in session");
    return;
  }
  bench::MarkSessionChanged();
  // One request per iteration: a cl_ord_id placed before would be refused as a resend.
  const auto count = static_cast<std::size_t>(state.max_iterations);
  std::vector<message::Order> requests;
  requests.reserve(count);
  for (std::size_t i = 0; i < count; ++i)
    requests.push_back(bench::PlaceRequest(preloaded + 1 + static_cast<int>(i)));

  NullTraderApi* api = null_trader::Current();
  const uint64_t inserts_before = api->inserts();
  null_ovra::ResetCounts();
  null_ovra::SetSerialize(serialize);
  OpSampler sampler;
  sampler.Run(state, [&](std::size_t i) { on_place_order_req_cb(requests[i]); });
  null_ovra::SetSerialize(false);

  // The last answer names the key the order went out under; the registry must map it to
  // that order's cl_ord_id.
  const uint64_t n = state.iterations();
  const message::Order& last = requests[n - 1];
  if (api->inserts() - inserts_before != n || null_ovra::Counts().order_status != n ||
      api->last_insert_volume() != 100 || last.status() != message::OrderStatus_PendingNew ||
      last.order_id().empty() ||
      g_ltsstk->flow().FindClOrdId(last.order_id()) != last.cl_ord_id()) {
    state.SkipWithError("an order was not sent, registered or answered PendingNew");
    return;
  }
  sampler.Report(state);
}

void BM_PlaceOrder(benchmark::State& state) { PlaceOrder(state, false); }
void BM_PlaceOrderSerialized(benchmark::State& state) { PlaceOrder(state, true); }

// ---- 2. Order return to Order ------------------------------------------------------

// OnRtnOrder of accepted, partly and fully traded orders chosen at random among
// range(0) registered ones: key text, cl_ord_id lookup, exchange order id registration
// (an overwrite: the order's exchange id is already known), the Order to the platform.
void OrderReturn(benchmark::State& state, char fixed_status, bool serialize) {
  const int orders = static_cast<int>(state.range(0));
  if (!bench::EnsureSession(orders)) {
    state.SkipWithError("no logged-in session");
    return;
  }
  std::vector<CSecurityFtdcOrderField> returns(kPoolSize);
  const std::vector<int> refs = RandomRefs(orders, kPoolSize);
  static const char kStatuses[] = {'3', '1', '0'};
  for (std::size_t i = 0; i < kPoolSize; ++i) {
    const char status = fixed_status != 0 ? fixed_status : kStatuses[i % 3];
    bench::FillOrderReturn(returns[i], refs[i], status);
    if (status == '5')  // 已撤单 (canceled), as the broker words it in GBK
      CopyText(returns[i].status_msg, "\xd2\xd1\xb3\xb7\xb5\xa5");
  }

  CSecurityFtdcTraderSpi* spi = null_trader::Current()->spi();
  null_ovra::ResetCounts();
  null_ovra::SetSerialize(serialize);
  OpSampler sampler;
  sampler.Run(state, [&](std::size_t i) { spi->OnRtnOrder(&returns[i & (kPoolSize - 1)]); });
  null_ovra::SetSerialize(false);

  if (null_ovra::Counts().order_status != static_cast<uint64_t>(state.iterations())) {
    state.SkipWithError("an order return did not find its order");
    return;
  }
  sampler.Report(state);
}

void BM_OrderReturn(benchmark::State& state) { OrderReturn(state, 0, false); }
void BM_OrderReturnSerialized(benchmark::State& state) { OrderReturn(state, 0, true); }
void BM_OrderReturnCanceled(benchmark::State& state) { OrderReturn(state, '5', false); }

// ---- 3. Trade return to ExecRpt ----------------------------------------------------

// OnRtnTrade of an order chosen at random among range(0) registered ones: order key by
// exchange order id, cl_ord_id by order key, the unfinished-order table, the ExecRpt.
void BM_TradeReturn(benchmark::State& state) {
  const int orders = static_cast<int>(state.range(0));
  if (!bench::EnsureSession(orders)) {
    state.SkipWithError("no logged-in session");
    return;
  }
  std::vector<CSecurityFtdcTradeField> trades(kPoolSize);
  const std::vector<int> refs = RandomRefs(orders, kPoolSize);
  for (std::size_t i = 0; i < kPoolSize; ++i)
    bench::FillTradeReturn(trades[i], refs[i], static_cast<int>(i));

  CSecurityFtdcTraderSpi* spi = null_trader::Current()->spi();
  null_ovra::ResetCounts();
  OpSampler sampler;
  // Every return is a new fill, as on a live link (a trade id seen before is not sent
  // again): the op includes writing the trade id's digits.
  static uint64_t next_trade_id = 1;
  sampler.Run(state, [&](std::size_t i) {
    CSecurityFtdcTradeField& trade = trades[i & (kPoolSize - 1)];
    const auto end =
        std::to_chars(trade.trade_id, trade.trade_id + sizeof(trade.trade_id) - 1, next_trade_id++)
            .ptr;
    *end = '\0';
    spi->OnRtnTrade(&trade);
  });

  if (null_ovra::Counts().execrpt != static_cast<uint64_t>(state.iterations())) {
    state.SkipWithError("a trade return was not reported");
    return;
  }
  sampler.Report(state);
}

// ---- 4. Order-key registration and lookup ----------------------------------------

// RegisterOrderKey (the platform's unfinished orders take this path) of new keys into a
// registry of range(0) orders. The fixed iteration count bounds the growth; the keys are
// taken back after the timed loop, so the registry keeps its size between runs.
void BM_RegisterOrderKey(benchmark::State& state) {
  const int orders = static_cast<int>(state.range(0));
  if (!bench::EnsureSession(orders)) {
    state.SkipWithError("no logged-in session");
    return;
  }
  const auto count = static_cast<std::size_t>(state.max_iterations);
  std::vector<std::string> keys(count);
  std::vector<std::string> cl_ord_ids(count);
  for (std::size_t i = 0; i < count; ++i) {
    // Another session's orders (session id 10), so every key is new.
    keys[i] = MakeOrderKey(bench::kFrontId, bench::kSessionId + 1, std::to_string(i + 1));
    cl_ord_ids[i] = bench::ClOrdIdFor(orders + 1 + static_cast<int>(i));
  }

  OpSampler sampler;
  sampler.Run(state,
              [&](std::size_t i) { RegisterOrderKey(keys[i].c_str(), cl_ord_ids[i].c_str()); });

  const auto n = static_cast<std::size_t>(state.iterations());
  bool all_found = true;
  for (std::size_t i = 0; i < n; ++i) {
    all_found = all_found && g_ltsstk->flow().FindClOrdId(keys[i]) == cl_ord_ids[i];
    g_ltsstk->flow().registry().UndoReservation(keys[i], std::nullopt);
  }
  if (!all_found) {
    state.SkipWithError("a registered key was not found");
    return;
  }
  sampler.Report(state);
}

// FindClOrdId of keys chosen at random among range(0) registered orders.
void BM_FindClOrdId(benchmark::State& state) {
  const int orders = static_cast<int>(state.range(0));
  if (!bench::EnsureSession(orders)) {
    state.SkipWithError("no logged-in session");
    return;
  }
  std::vector<std::string> keys;
  keys.reserve(kPoolSize);
  for (int ref : RandomRefs(orders, kPoolSize)) keys.push_back(bench::OrderKeyFor(ref));

  uint64_t misses = 0;
  OpSampler sampler;
  sampler.Run(state, [&](std::size_t i) {
    const std::string cl_ord_id = g_ltsstk->flow().FindClOrdId(keys[i & (kPoolSize - 1)]);
    misses += cl_ord_id.empty();
  });
  if (misses != 0) {
    state.SkipWithError("a registered key was not found");
    return;
  }
  sampler.Report(state);
}

// FindOrderKey (the trade return's first lookup) of exchange order ids chosen at random.
void BM_FindOrderKey(benchmark::State& state) {
  const int orders = static_cast<int>(state.range(0));
  if (!bench::EnsureSession(orders)) {
    state.SkipWithError("no logged-in session");
    return;
  }
  std::vector<std::string> ids;
  ids.reserve(kPoolSize);
  for (int ref : RandomRefs(orders, kPoolSize)) ids.push_back(bench::ExchangeOrderIdFor(ref));

  uint64_t misses = 0;
  OpSampler sampler;
  sampler.Run(state, [&](std::size_t i) {
    const std::string key = g_ltsstk->flow().FindOrderKey("SSE", ids[i & (kPoolSize - 1)]);
    misses += key.empty();
  });
  if (misses != 0) {
    state.SkipWithError("a registered exchange order id was not found");
    return;
  }
  sampler.Report(state);
}

// ---- 5. GBK to UTF-8 -----------------------------------------------------------

// 31(可用资金不足) SHSE.600000 买入 1000股 in GBK: 40 bytes, ASCII and Chinese.
const char kGbkText[] =
    "31(\xbf\xc9\xd3\xc3\xd7\xca\xbd\xf0\xb2\xbb\xd7\xe3) SHSE.600000 \xc2\xf2\xc8\xeb"
    " 1000\xb9\xc9";
static_assert(sizeof(kGbkText) - 1 == 40, "the benchmark text is 40 bytes");
const char kUtf8Text[] = "31(可用资金不足) SHSE.600000 买入 1000股";

void BM_GbkToUtf8(benchmark::State& state) {
  const std::string gbk(kGbkText, sizeof(kGbkText) - 1);
  uint64_t empties = 0;
  OpSampler sampler;
  sampler.Run(state, [&](std::size_t) {
    const std::string utf8 = GbkToUtf8(gbk);
    empties += utf8.empty();
    benchmark::DoNotOptimize(utf8.data());
  });
  if (empties != 0 || GbkToUtf8(gbk) != kUtf8Text) {
    state.SkipWithError("the conversion failed");
    return;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 40);
  sampler.Report(state);
}

// Registration order is run order: the runs over 1,000,000 orders share one session.
// What the gateway adds to each place request and each broker return to time it: two
// clock reads and one histogram observation.
void BM_LatencyObservation(benchmark::State& state) {
  LatencyHistogram histogram;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::ClobberMemory();
    histogram.Observe(std::chrono::steady_clock::now() - start);
  }
  if (histogram.Count() != static_cast<std::uint64_t>(state.iterations()))
    state.SkipWithError("observations were lost");
}

void Register() {
  Aggregated(benchmark::RegisterBenchmark("BM_LatencyObservation", BM_LatencyObservation));
  Aggregated(benchmark::RegisterBenchmark("BM_GbkToUtf8", BM_GbkToUtf8));
  Aggregated(benchmark::RegisterBenchmark("BM_PlaceOrder", BM_PlaceOrder))
      ->Arg(kTenThousand)
      ->Iterations(200000);
  Aggregated(benchmark::RegisterBenchmark("BM_PlaceOrderSerialized", BM_PlaceOrderSerialized))
      ->Arg(kTenThousand)
      ->Iterations(200000);
  Aggregated(benchmark::RegisterBenchmark("BM_OrderReturn", BM_OrderReturn))->Arg(kTenThousand);
  Aggregated(benchmark::RegisterBenchmark("BM_OrderReturnSerialized", BM_OrderReturnSerialized))
      ->Arg(kTenThousand);
  Aggregated(benchmark::RegisterBenchmark("BM_OrderReturnCanceled", BM_OrderReturnCanceled))
      ->Arg(kTenThousand);
  Aggregated(benchmark::RegisterBenchmark("BM_TradeReturn", BM_TradeReturn))->Arg(kTenThousand);
  Aggregated(benchmark::RegisterBenchmark("BM_OrderReturn", BM_OrderReturn))->Arg(kOneMillion);
  Aggregated(benchmark::RegisterBenchmark("BM_TradeReturn", BM_TradeReturn))->Arg(kOneMillion);
  Aggregated(benchmark::RegisterBenchmark("BM_RegisterOrderKey", BM_RegisterOrderKey))
      ->Arg(kOneMillion)
      ->Iterations(200000);
  Aggregated(benchmark::RegisterBenchmark("BM_FindClOrdId", BM_FindClOrdId))->Arg(kOneMillion);
  Aggregated(benchmark::RegisterBenchmark("BM_FindOrderKey", BM_FindOrderKey))->Arg(kOneMillion);
  Aggregated(benchmark::RegisterBenchmark("BM_PlaceOrder", BM_PlaceOrder))
      ->Arg(kOneMillion)
      ->Iterations(200000);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  MeasureClockCost();
  benchmark::AddCustomContext("gateway_build_type", OVRA_BENCH_BUILD_TYPE);
  benchmark::AddCustomContext("clock_pair_cost_ns", std::to_string(g_clock_cost_ns));
  bench::StartEnvironment();
  Register();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  bench::EndEnvironment();
  return 0;
}
