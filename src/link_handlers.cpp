// The platform link's events as libovra delivers them: connected, disconnected and link
// errors. They count link errors against g_max_reconnect, tell the session's order flow
// which connection its reports go to, and end the gateway (exit code kExitLinkErrors)
// through ReleaseBrokerLinkAndCleanupPlatform when the link cannot be kept.
//
// Threads: the platform link's thread (libovra's delivery), like every handler in
// handlers.h.
#include <easylogging++.h>

#include <cstdint>
#include <limits>

#include "callback_guard.h"
#include "gateway_metrics.h"
#include "globals.h"
#include "handlers.h"
#include "ovraltsstk.h"

void on_connected_cb() {
  RunGuarded("on_connected_cb", [&] {
    LOG(INFO) << "on_connected_cb";
    g_error_count = 0;
    Metrics().platform_link_up.Set(1);
    UpdateReadiness();
    // A session exists only after a request came over the link, so this is a
    // reconnection: what was reported on the lost connection may have died with it.
    if (g_ltsstk != nullptr) g_ltsstk->flow().OnPlatformReconnected();
  });
}

void on_disconnected_cb() {
  RunGuarded("on_disconnected_cb", [&] {
    LOG(ERROR) << "on_disconnected_cb";
    Metrics().platform_link_up.Set(0);
    Metrics().platform_link_losses.Add();
    UpdateReadiness();
    if (g_ltsstk != nullptr) g_ltsstk->flow().OnPlatformDisconnected();
    if (g_max_reconnect <= 0) {
      g_exit_code = kExitLinkErrors;
      ReleaseBrokerLinkAndCleanupPlatform();
    }
  });
}

void on_error_cb(int code) {
  RunGuarded("on_error_cb", [&] {
    LOG(ERROR) << "on_error_cb: " << code;
    Metrics().platform_link_errors[static_cast<std::size_t>(LinkErrorCauseOf(code))].Add();
    if (g_error_count < std::numeric_limits<int32_t>::max()) ++g_error_count;
    if (g_error_count >= g_max_reconnect) {
      g_exit_code = kExitLinkErrors;
      ReleaseBrokerLinkAndCleanupPlatform();
    }
  });
}
