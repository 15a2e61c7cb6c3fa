// CPU sampling of the bench: the time the processes on the path spent on a CPU while the
// measured orders ran, read from /proc (each thread's schedstat, in nanoseconds).
//
// Threads: any; ReadPids blocks for up to five seconds while the pid file is not written
// yet.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ovra::sim {

// The pids listed one per line in pid_file; waits up to five seconds for the file to hold
// one. Empty when it never does.
std::vector<long> ReadPids(const std::string& pid_file);

// Nanoseconds every live thread of process `pid` has spent on a CPU so far; -1 when the
// process is gone or its threads cannot be read.
std::int64_t ProcessCpuNs(long pid);

}  // namespace ovra::sim
