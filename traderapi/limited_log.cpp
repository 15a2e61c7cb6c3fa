/*
 * Write spends the budget of a one-second window and counts what exceeds it; WriteHeldBack turns
 * that count into one line and resets it, called from Write, Flush and the destructor.
 */
#include "limited_log.h"

#include <easylogging++.h>

namespace traderapi {

LimitedLog::LimitedLog(std::string what, int lines_per_second)
    : what_(std::move(what)), lines_per_second_(lines_per_second) {}

LimitedLog::~LimitedLog() { WriteHeldBack(); }

void LimitedLog::Write(bool error, const std::string& line, Clock::time_point now) {
  if (now - window_start_ >= std::chrono::seconds(1)) {
    WriteHeldBack();
    window_start_ = now;
    written_in_window_ = 0;
  }
  // With a budget of 10, 25 lines in one window give 10 written and 15 counted.
  if (written_in_window_ >= lines_per_second_) {
    ++held_back_;
    held_back_error_ = held_back_error_ || error;
    return;
  }
  ++written_in_window_;
  if (error)
    LOG(ERROR) << line;
  else
    LOG(WARNING) << line;
}

void LimitedLog::Flush(Clock::time_point now) {
  // The window stays as it is: the next Write finds it over and opens a new one.
  if (now - window_start_ >= std::chrono::seconds(1)) WriteHeldBack();
}

void LimitedLog::WriteHeldBack() {
  if (held_back_ == 0) return;
  const std::string line = "trader api: " + std::to_string(held_back_) + " more " + what_ +
                           " not logged (at most " + std::to_string(lines_per_second_) +
                           " lines a second)";
  if (held_back_error_)
    LOG(ERROR) << line;
  else
    LOG(WARNING) << line;
  held_back_ = 0;
  held_back_error_ = false;
}

}  // namespace traderapi
