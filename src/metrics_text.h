// The gateway's figures in the Prometheus text exposition format (version 0.0.4). Every
// name starts with "ovraltsstk_" and every sample carries the label gateway="NAME", so
// the files of many gateways can share one textfile-collector directory.
//
// Threads: pure function over atomics; any thread.
#pragma once

#include <string>

#include "gateway_metrics.h"
#include "ovra.h"

std::string RenderMetricsText(const GatewayMetrics& metrics, const OvraQueueFigures& queue,
                              const std::string& gateway);
