// A budget for log lines that a misbehaving peer could repeat without end (returns the
// API drops, for one). At most lines_per_second lines are written in each one-second
// window; the others are counted, and the count is written as one line when a later window
// opens, by Flush, or when the object ends. Not thread-safe: one thread uses an object
// (the API thread, then the one that destroys it).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace traderapi {

class LimitedLog {
 public:
  using Clock = std::chrono::steady_clock;

  // what names the lines in the count line ("... N more <what> not logged ...").
  LimitedLog(std::string what, int lines_per_second);
  ~LimitedLog();
  LimitedLog(const LimitedLog&) = delete;
  LimitedLog& operator=(const LimitedLog&) = delete;

  // Writes line at ERROR (error) or WARNING level, or counts it when the window's budget
  // is spent.
  void Write(bool error, const std::string& line, Clock::time_point now = Clock::now());

  // Writes the count of the lines held back once their window has ended.
  void Flush(Clock::time_point now = Clock::now());

 private:
  void WriteHeldBack();

  const std::string what_;
  const int lines_per_second_;
  Clock::time_point window_start_{};
  int written_in_window_ = 0;
  uint64_t held_back_ = 0;
  bool held_back_error_ = false;  // an ERROR line is among those held back
};

}  // namespace traderapi
