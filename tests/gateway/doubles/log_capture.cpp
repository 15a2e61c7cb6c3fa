/*
 * Hooks into easylogging++ as a dispatch callback and stores each dispatched line under a mutex,
 * for tests to search. Install comes first; the capture then lives on, so each test clears it.
 */
#include "log_capture.h"

LogCapture& LogCapture::Install() {
  // The static initializer runs once, even with several threads calling. File and console output
  // are turned off, so test runs leave no log behind.
  static bool installed = [] {
    el::Configurations config;
    config.setToDefault();
    config.setGlobally(el::ConfigurationType::ToFile, "false");
    config.setGlobally(el::ConfigurationType::ToStandardOutput, "false");
    el::Loggers::reconfigureAllLoggers(config);
    el::Helpers::installLogDispatchCallback<LogCapture>("gateway_test_capture");
    return true;
  }();
  (void)installed;
  // The id must equal the one used at installation, since the callback is looked up by it.
  return *el::Helpers::logDispatchCallback<LogCapture>("gateway_test_capture");
}

void LogCapture::handle(const el::LogDispatchData* data) {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.push_back({data->logMessage()->level(), data->logMessage()->message()});
}

std::vector<LoggedLine> LogCapture::Lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

// Compares the whole text; Includes and Contains accept a part of it.
bool LogCapture::Has(el::Level level, const std::string& text) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& line : lines_)
    if (line.level == level && line.text == text) return true;
  return false;
}

bool LogCapture::Includes(el::Level level, const std::string& fragment) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& line : lines_)
    if (line.level == level && line.text.find(fragment) != std::string::npos) return true;
  return false;
}

bool LogCapture::Contains(const std::string& fragment) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& line : lines_)
    if (line.text.find(fragment) != std::string::npos) return true;
  return false;
}

void LogCapture::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.clear();
}
