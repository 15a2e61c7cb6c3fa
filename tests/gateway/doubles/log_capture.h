// Collects the lines the gateway logs (level and message text), thread-safe.
#pragma once

#include <easylogging++.h>

#include <mutex>
#include <string>
#include <vector>

struct LoggedLine {
  el::Level level;
  std::string text;
};

class LogCapture : public el::LogDispatchCallback {
 public:
  // Installs the process's one capture (idempotent) and returns it.
  static LogCapture& Install();
  std::vector<LoggedLine> Lines() const;
  bool Has(el::Level level, const std::string& text) const;
  // A line of the level that contains fragment.
  bool Includes(el::Level level, const std::string& fragment) const;
  bool Contains(const std::string& fragment) const;
  void Clear();

 protected:
  void handle(const el::LogDispatchData* data) override;

 private:
  mutable std::mutex mutex_;
  std::vector<LoggedLine> lines_;
};
