#include "globals.h"

std::string g_uri;
std::string g_token;
int32_t g_max_reconnect = 1;
std::string g_log_dir;
std::string g_flow_dir;
OvraLtsstk* g_ltsstk = nullptr;
int32_t g_error_count = 0;
std::atomic<int> g_exit_code{0};
