/*
 * Polls the pid file, then scans that process's status text under /proc.
 */
#include "gateway_rss.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace ovra::sim {

long ReadVmRssKb(const std::string& pid_file) {
  std::string pid;
  // 50 tries with 100 ms pauses make the five seconds; an empty first line counts as not written
  // yet.
  for (int i = 0; i < 50 && pid.empty(); ++i) {
    std::ifstream f(pid_file);
    if (f) std::getline(f, pid);
    if (pid.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (pid.empty()) return -1;
  std::ifstream status("/proc/" + pid + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

}  // namespace ovra::sim
