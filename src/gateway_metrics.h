// The figures the gateway publishes for its operators (metrics_file.h writes them as
// Prometheus text): link and session states, counts of orders, fills, reconciliations
// and link events, and two latency histograms of the order path.
//
// Threads: every member may be updated and read from any thread. Counters and gauges are
// relaxed atomics: a reader may see one figure a moment older than its neighbour, never
// a torn one. Updating costs one atomic add; nothing here locks or allocates.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>

class Counter {
 public:
  void Add(std::uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t Get() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

class Gauge {
 public:
  void Set(std::int64_t v) { value_.store(v, std::memory_order_relaxed); }
  std::int64_t Get() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> value_{0};
};

// Durations in fixed buckets (upper bounds in microseconds, kBoundsUs; the last bucket
// is everything above). Observe costs a short scan and two atomic adds.
class LatencyHistogram {
 public:
  static constexpr std::array<std::int64_t, 12> kBoundsUs = {5,   10,   20,   50,   100,   200,
                                                             500, 1000, 2000, 5000, 10000, 100000};
  void Observe(std::chrono::nanoseconds duration);
  // Count of the bucket i (not cumulative); i == kBoundsUs.size() is the overflow bucket.
  std::uint64_t BucketCount(std::size_t i) const {
    return buckets_[i].load(std::memory_order_relaxed);
  }
  std::uint64_t Count() const;
  std::uint64_t SumNanoseconds() const { return sum_ns_.load(std::memory_order_relaxed); }

 private:
  std::array<std::atomic<std::uint64_t>, kBoundsUs.size() + 1> buckets_{};
  std::atomic<std::uint64_t> sum_ns_{0};
};

// Which hot-path events are timed: one in every N per thread (N = 16 unless a test sets
// it), so the two clock reads and the observation stay off most orders and returns. The
// histograms are a uniform sample of the events; their counts are the timed events.
class LatencySample {
 public:
  using Clock = std::chrono::steady_clock;
  // The start of a timed event, or the zero time point when this event is not timed.
  static Clock::time_point Start() {
    thread_local std::uint32_t turn = 0;
    if (turn++ % every_.load(std::memory_order_relaxed) != 0) return Clock::time_point{};
    return Clock::now();
  }
  // Observes the time since start into histogram when the event was timed.
  static void Finish(Clock::time_point start, LatencyHistogram& histogram) {
    if (start != Clock::time_point{}) histogram.Observe(Clock::now() - start);
  }
  static void SetEveryForTest(std::uint32_t every) { every_.store(every == 0 ? 1 : every); }
  static constexpr std::uint32_t kEvery = 16;

 private:
  static std::atomic<std::uint32_t> every_;
};

// Platform link error event causes, for the errors-by-cause counter.
enum class LinkErrorCause {
  kConnect,
  kTimeout,
  kProtocol,
  kTls,
  kLinkLost,
  kHeartbeat,
  kRefused,
  kOther,
  kCount
};
LinkErrorCause LinkErrorCauseOf(int code);
const char* LinkErrorCauseName(LinkErrorCause cause);

struct GatewayMetrics {
  // Platform link.
  Gauge platform_link_up;
  Counter platform_link_losses;
  std::array<Counter, static_cast<std::size_t>(LinkErrorCause::kCount)> platform_link_errors;
  // Broker session.
  Gauge broker_connected;
  Gauge broker_logged_in;
  Counter broker_connects;  // connections made, the first and every automatic reconnect
  Counter broker_disconnects;
  Counter broker_logins;
  Counter broker_login_refusals;
  // Orders (reports sent to the platform).
  Counter orders_placed;           // PendingNew: the insert request went to the broker
  Counter orders_refused_locally;  // Rejected by the gateway before any request
  Counter orders_rejected;         // Rejected: the broker refused or never received it
  Counter orders_canceled;
  Counter orders_filled;
  Counter fills_live;
  Counter fills_replayed;  // sent by a reconciliation (again or for the first time)
  // Reconciliation.
  Counter reconciliation_runs;
  Counter reconciliation_failures;
  Counter reconciliation_retries;  // failures retried by the timer
  // Orders the gateway knows (order keys registered in this process).
  Gauge registered_orders;
  // Platform request read -> broker request written; broker return read -> platform
  // report written.
  LatencyHistogram place_latency;
  LatencyHistogram report_latency;
  // Whether the gateway can take orders now: platform link up and broker logged in.
  Gauge ready;
};

// The process's one set of figures.
GatewayMetrics& Metrics();

// Recomputes readiness from the link and session gauges; logs one line when it changed.
// Called after each change of either.
void UpdateReadiness();
