// Publishes the gateway's figures as a Prometheus text file for the node exporter's
// textfile collector: DIR/ovraltsstk_NAME.prom, rewritten every second. Each version is
// written whole to a hidden file in the same directory (".ovraltsstk_NAME.prom.tmp",
// which the collector ignores) and renamed over the last, so a reader never sees half a
// file. DIR is OVRA_METRICS_DIR when set, else the base directory's "metrics/"; NAME is
// OVRA_METRICS_NAME when set (letters, digits and "_.@-", at most 64), else the process
// id. A failed write is logged once until a write succeeds again; trading goes on.
//
// Threads: Start and Stop on the main thread; the writing runs on a thread of its own,
// which reads only atomics and the platform library's queue figures.
#pragma once

#include <string>
#include <thread>

#include "thread_annotations.h"

// Where and under what name the figures go, from the environment. Main thread.
std::string MetricsDirectory(const std::string& base);
std::string MetricsName();

class MetricsFile {
 public:
  MetricsFile(std::string directory, std::string name);
  ~MetricsFile();  // Stop
  MetricsFile(const MetricsFile&) = delete;
  MetricsFile& operator=(const MetricsFile&) = delete;

  // Writes once, then every second until Stop.
  void Start();
  // Writes a last time and ends the writing thread. Idempotent.
  void Stop() EXCLUDES(mutex_);
  // One write; false (logged) when it failed. Also for tests.
  bool WriteNow();
  const std::string& path() const { return path_; }

 private:
  void Loop() EXCLUDES(mutex_);

  const std::string name_;
  const std::string path_;
  const std::string temp_path_;
  Mutex mutex_;
  CondVar wake_;
  bool stopping_ GUARDED_BY(mutex_) = false;
  bool failing_ = false;  // writing thread only (or the caller of WriteNow)
  std::thread thread_;
};
