/*
 * Builds the exposition text by appending to one string. RenderMetricsText walks the figures in a
 * fixed order and hands them to a TextBuilder, whose One, Count and Histogram write a metric's
 * header and samples together; metrics split by a label call Head once and then Sample for each
 * label value. The string is moved out at the end, so a builder serves for one text.
 */
#include "metrics_text.h"

#include <cstdio>

namespace {

class TextBuilder {
 public:
  // The gateway name goes between the quotes as it is; a quote, backslash or line break in it
  // would spoil every sample line, so callers must pass a name without them.
  explicit TextBuilder(const std::string& gateway) : label_("gateway=\"" + gateway + "\"") {}

  void Head(const char* name, const char* type, const char* help) {
    out_ += "# HELP ovraltsstk_";
    out_ += name;
    out_ += ' ';
    out_ += help;
    out_ += "\n# TYPE ovraltsstk_";
    out_ += name;
    out_ += ' ';
    out_ += type;
    out_ += '\n';
  }
  // labels is either empty or ready-made pairs without a leading comma: for gateway g1, how="live"
  // and value 7 give {gateway="g1",how="live"} 7 after the metric name.
  void Sample(const char* name, const std::string& labels, const std::string& value) {
    out_ += "ovraltsstk_";
    out_ += name;
    out_ += '{';
    out_ += label_;
    if (!labels.empty()) {
      out_ += ',';
      out_ += labels;
    }
    out_ += "} ";
    out_ += value;
    out_ += '\n';
  }
  void One(const char* name, const char* type, const char* help, std::int64_t value) {
    Head(name, type, help);
    Sample(name, "", std::to_string(value));
  }
  void Count(const char* name, const char* help, std::uint64_t value) {
    Head(name, "counter", help);
    Sample(name, "", std::to_string(value));
  }
  // The stored buckets count separately, while the format wants each le bucket to include all
  // lower ones: counts 2, 0 and 3 come out as 2, 2 and 5.
  void Histogram(const char* name, const char* help, const LatencyHistogram& h) {
    Head(name, "histogram", help);
    const std::string bucket = std::string(name) + "_bucket";
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i < LatencyHistogram::kBoundsUs.size(); ++i) {
      cumulative += h.BucketCount(i);
      // Bounds are in microseconds and Seconds takes nanoseconds, hence the factor 1000: a bound
      // of 250 gives 250000 ns and le="0.00025".
      Sample(bucket.c_str(), "le=\"" + Seconds(LatencyHistogram::kBoundsUs[i] * 1000) + "\"",
             std::to_string(cumulative));
    }
    cumulative += h.BucketCount(LatencyHistogram::kBoundsUs.size());
    Sample(bucket.c_str(), "le=\"+Inf\"", std::to_string(cumulative));
    Sample((std::string(name) + "_sum").c_str(), "",
           Seconds(static_cast<std::int64_t>(h.SumNanoseconds())));
    // Uses the running total, so _count equals the +Inf bucket even if samples arrive during
    // rendering; _sum is read on its own and may differ by such samples.
    Sample((std::string(name) + "_count").c_str(), "", std::to_string(cumulative));
  }
  std::string Take() { return std::move(out_); }

 private:
  static std::string Seconds(std::int64_t ns) {
    char text[32];
    // Nine significant digits: 1234567890 ns becomes 1.23456789, and 12345678901 ns is rounded to
    // 12.3456789.
    std::snprintf(text, sizeof text, "%.9g", static_cast<double>(ns) / 1e9);
    return text;
  }
  std::string label_;
  std::string out_;
};

}  // namespace

// Each figure is read by its own Get, so related values can be moments apart and are not one
// snapshot.
std::string RenderMetricsText(const GatewayMetrics& m, const OvraQueueFigures& queue,
                              const std::string& gateway) {
  TextBuilder t(gateway);
  t.One("ready", "gauge", "1 when the gateway can take orders: platform link up, broker logged in",
        m.ready.Get());
  t.One("platform_link_up", "gauge", "1 while the platform link is connected",
        m.platform_link_up.Get());
  t.Count("platform_link_losses_total", "platform link losses", m.platform_link_losses.Get());
  t.Head("platform_link_errors_total", "counter",
         "platform link error events by cause: the fault of a loss, each failed reconnect");
  // The array index is taken as the LinkErrorCause value, so array and enum must keep the same
  // order; causes with a zero count are written too.
  for (std::size_t i = 0; i < m.platform_link_errors.size(); ++i) {
    const auto cause = static_cast<LinkErrorCause>(i);
    t.Sample("platform_link_errors_total",
             std::string("cause=\"") + LinkErrorCauseName(cause) + "\"",
             std::to_string(m.platform_link_errors[i].Get()));
  }
  t.One("broker_connected", "gauge", "1 while the broker front connection is up",
        m.broker_connected.Get());
  t.One("broker_logged_in", "gauge", "1 while the broker session is logged in",
        m.broker_logged_in.Get());
  t.Count("broker_connects_total", "broker front connections made, the first and each reconnect",
          m.broker_connects.Get());
  t.Count("broker_disconnects_total", "broker front connections lost", m.broker_disconnects.Get());
  t.Count("broker_logins_total", "successful broker logins", m.broker_logins.Get());
  t.Count("broker_login_refusals_total", "broker logins refused", m.broker_login_refusals.Get());
  t.Count("orders_placed_total", "insert requests sent to the broker (PendingNew reported)",
          m.orders_placed.Get());
  t.Count("orders_refused_locally_total", "place requests refused by the gateway itself",
          m.orders_refused_locally.Get());
  t.Count("orders_rejected_total", "orders the broker refused or never received",
          m.orders_rejected.Get());
  t.Count("orders_canceled_total", "Canceled states reported", m.orders_canceled.Get());
  t.Count("orders_filled_total", "Filled states reported", m.orders_filled.Get());
  // Both samples belong to one metric, so the header is written once; a second Head would repeat
  // the TYPE line, which the format forbids.
  t.Head("fills_reported_total", "counter", "fills sent to the platform, live or by a replay");
  t.Sample("fills_reported_total", "how=\"live\"", std::to_string(m.fills_live.Get()));
  t.Sample("fills_reported_total", "how=\"replayed\"", std::to_string(m.fills_replayed.Get()));
  t.Count("reconciliation_runs_total", "reconciliations started", m.reconciliation_runs.Get());
  t.Count("reconciliation_failures_total", "reconciliations that failed",
          m.reconciliation_failures.Get());
  t.Count("reconciliation_retries_total", "failed reconciliations retried by the timer",
          m.reconciliation_retries.Get());
  t.One("platform_queue_messages", "gauge", "messages waiting in the platform link's queue",
        static_cast<std::int64_t>(queue.queued));
  t.One("platform_queue_bytes", "gauge", "bytes waiting in the platform link's queue",
        static_cast<std::int64_t>(queue.queued_bytes));
  t.Count("platform_messages_dropped_total", "messages refused because the queue was full",
          queue.dropped);
  t.One("registered_orders", "gauge", "orders the gateway knows in this process",
        m.registered_orders.Get());
  t.Histogram("place_latency_seconds", "platform place request read to broker request written",
              m.place_latency);
  t.Histogram("report_latency_seconds", "broker return read to platform report written",
              m.report_latency);
  return t.Take();
}
