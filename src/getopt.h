// The gateway's command line. Main thread, during start-up only.
#pragma once

// Parses the command line into g_uri, g_token and g_max_reconnect. Returns true when the
// gateway may start, false when the process is to end at once; then *exit_code (when
// given) is 0 after "help" and kExitBadCommandLine for a bad command line or a missing
// "uri" or "token".
bool GetOpt(int argc, char* argv[], int* exit_code = nullptr);

// Overwrites every occurrence of the access token in the argument vector (as a word of
// its own or after "--token="), so the process list does not show it.
void ScrubTokenFromArgs(int argc, char* argv[], const char* token);
