// Where the gateway keeps its log and flow directories. Main thread, start-up only.
#pragma once

#include <string>

// The temporary directory + "/qx/". The temporary directory is TEMP when it is set and
// fits a 1024-byte buffer with its terminating zero, otherwise TMPDIR under the same
// rule, otherwise "/tmp".
std::string BaseDirectory();
