// Memory sampling of the bench: the gateway's resident set size, read from /proc.
//
// Threads: any; it blocks for up to five seconds while the pid file is not written yet.
#pragma once

#include <string>

namespace ovra::sim {

// The VmRSS (KiB) of the process whose pid is the first line of pid_file; waits up to
// five seconds for the file to hold a pid. -1 when there is none or the process is gone.
long ReadVmRssKb(const std::string& pid_file);

}  // namespace ovra::sim
