/*
 * Polls a file for process ids and sums per-thread CPU time from /proc, keeping no state between
 * calls.
 */
#include "process_cpu.h"

#include <dirent.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <thread>

namespace ovra::sim {

std::vector<long> ReadPids(const std::string& pid_file) {
  std::vector<long> pids;
  // Reopens the file on each pass, and the first pass that yields a pid ends the wait, so later
  // additions are not picked up.
  for (int i = 0; i < 50 && pids.empty(); ++i) {
    std::ifstream f(pid_file);
    for (long pid = 0; f >> pid;)
      if (pid > 0) pids.push_back(pid);
    if (pids.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return pids;
}

std::int64_t ProcessCpuNs(long pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(tasks.c_str()), ::closedir);
  if (!dir) return -1;
  // Ended threads drop out of the sum, so a later sample can be lower.
  std::int64_t total = 0;
  bool any = false;
  while (const dirent* entry = ::readdir(dir.get())) {
    if (entry->d_name[0] == '.') continue;
    // The first field of schedstat: time on a CPU in nanoseconds. A thread that ended
    // meanwhile is skipped.
    std::ifstream stat(tasks + "/" + entry->d_name + "/schedstat");
    std::int64_t ns = 0;
    if (stat >> ns) {
      total += ns;
      any = true;
    }
  }
  // Tells a genuine total of 0 from no readable thread.
  return any ? total : -1;
}

}  // namespace ovra::sim
