/*
 * Holds the process-wide metrics: latency histograms, causes of link errors and the readiness
 * gauge. Histogram updates are relaxed atomic additions that take no lock. Readiness is derived
 * from the platform link and broker login gauges, so a caller sets its gauge first and then calls
 * UpdateReadiness.
 */
#include "gateway_metrics.h"

#include <easylogging++.h>

#include "ovra.h"
#include "thread_annotations.h"

std::atomic<std::uint32_t> LatencySample::every_{LatencySample::kEvery};

void LatencyHistogram::Observe(std::chrono::nanoseconds duration) {
  // A negative duration counts as zero; cast to unsigned, it would add a huge value to the sum.
  const std::int64_t ns = duration.count() < 0 ? 0 : duration.count();
  // Bounds are in microseconds and inclusive: exactly 1000 ns falls under a bound of 1. A duration
  // above every bound leaves i at kBoundsUs.size(), the overflow bucket.
  std::size_t i = 0;
  while (i < kBoundsUs.size() && ns > kBoundsUs[i] * 1000) ++i;
  buckets_[i].fetch_add(1, std::memory_order_relaxed);
  sum_ns_.fetch_add(static_cast<std::uint64_t>(ns), std::memory_order_relaxed);
}

std::uint64_t LatencyHistogram::Count() const {
  // The buckets are loaded one by one, so observations made meanwhile may be only partly included.
  std::uint64_t count = 0;
  for (const auto& bucket : buckets_) count += bucket.load(std::memory_order_relaxed);
  return count;
}

LinkErrorCause LinkErrorCauseOf(int code) {
  switch (code) {
    case OVRA_E_CONNECT:
      return LinkErrorCause::kConnect;
    case OVRA_E_TIMEOUT:
      return LinkErrorCause::kTimeout;
    case OVRA_E_PROTOCOL:
      return LinkErrorCause::kProtocol;
    case OVRA_E_TLS:
      return LinkErrorCause::kTls;
    case OVRA_E_LINK_LOST:
      return LinkErrorCause::kLinkLost;
    case OVRA_E_HEARTBEAT:
      return LinkErrorCause::kHeartbeat;
    default:
      // The service's own refusal codes lie above the library's (1..99).
      return code >= 100 ? LinkErrorCause::kRefused : LinkErrorCause::kOther;
  }
}

const char* LinkErrorCauseName(LinkErrorCause cause) {
  switch (cause) {
    case LinkErrorCause::kConnect:
      return "connect";
    case LinkErrorCause::kTimeout:
      return "timeout";
    case LinkErrorCause::kProtocol:
      return "protocol";
    case LinkErrorCause::kTls:
      return "tls";
    case LinkErrorCause::kLinkLost:
      return "link_lost";
    case LinkErrorCause::kHeartbeat:
      return "heartbeat";
    case LinkErrorCause::kRefused:
      return "refused";
    default:
      return "other";
  }
}

GatewayMetrics& Metrics() {
  // Built on the first call; C++ makes this initialization happen once even when threads race to
  // it.
  static GatewayMetrics metrics;
  return metrics;
}

void UpdateReadiness() {
  // One writer at a time, so that two changes cannot log their lines out of order.
  static Mutex mutex;
  MutexLock lock(mutex);
  GatewayMetrics& m = Metrics();
  const bool link = m.platform_link_up.Get() != 0;
  const bool logged_in = m.broker_logged_in.Get() != 0;
  const std::int64_t ready = link && logged_in ? 1 : 0;
  // Repeated calls without a change end here, so a line is logged only when readiness flips.
  if (m.ready.Get() == ready) return;
  m.ready.Set(ready);
  LOG(INFO) << "ready: " << (ready ? "yes" : "no") << " (platform link " << (link ? "up" : "down")
            << ", broker " << (logged_in ? "logged in" : "not logged in") << ")";
}
