/*
 * Defines the process-wide settings and state; ResetGlobalsForTest repeats the initial values, so
 * change both together.
 */
#include "globals.h"

std::string g_uri;
std::string g_token;
int32_t g_max_reconnect = 1;
std::string g_log_dir;
std::string g_flow_dir;
OvraLtsstk* g_ltsstk = nullptr;
int32_t g_error_count = 0;
std::atomic<int> g_exit_code{0};

void ResetGlobalsForTest() {
  g_uri.clear();
  g_token.clear();
  g_max_reconnect = 1;
  g_log_dir.clear();
  g_flow_dir.clear();
  g_ltsstk = nullptr;
  g_error_count = 0;
  g_exit_code = 0;
}
