// Process-wide settings and state of the gateway. The settings are written once during
// start-up on the main thread, before any other thread exists, and only read afterwards.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

class OvraLtsstk;

extern std::string g_uri;        // option "uri": the platform service's address
extern std::string g_token;      // option "token": the platform access token (never logged)
extern int32_t g_max_reconnect;  // option "reconnect": link errors at which the gateway ends
extern std::string g_log_dir;    // <base>/log/, base = $TEMP/qx/
extern std::string g_flow_dir;   // <base>/flow/

// The one broker session; null until the first valid broker-account login request.
// Written only by CreateNewSession on the platform link's thread.
extern OvraLtsstk* g_ltsstk;

// Platform link errors since the link last connected (platform link's thread only).
extern int32_t g_error_count;

// Tests: puts every setting and state above back to its start-up value (g_ltsstk to null:
// the caller deletes a session it made). One place knows them all.
void ResetGlobalsForTest();

// Exit status of the process once ovra_run has returned: 0 after a logout request or
// SIGTERM, kExitLinkErrors when the link handlers ended the gateway.
extern std::atomic<int> g_exit_code;
constexpr int kExitLinkErrors = 3;
// Exit status for a bad command line or a missing "uri" or "token".
constexpr int kExitBadCommandLine = 2;
// Exit status when the base, log or flow directory is a symbolic link or belongs to
// another user: the gateway does not start.
constexpr int kExitDirectoryNotOurs = 4;
// Exit status when the log file cannot be created or written at start.
constexpr int kExitNoLogFile = 5;
