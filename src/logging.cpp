#include "logging.h"

#include <easylogging++.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>

#include "console_writer.h"
#include "globals.h"
#include "log_file.h"

namespace {
constexpr std::size_t kMaxNamePart = 200;
// What stands for the access token in a log file name; the search goes on after it.
constexpr std::string_view kRedacted = "redacted";
// Lines waiting for standard output (a pipe holds 64 KiB): a console that stalls for a
// while loses nothing, one that stopped reading costs a bounded amount of memory.
constexpr std::size_t kStandardOutputQueueBytes = 1 << 20;
constexpr std::size_t kStandardErrorQueueBytes = 64 << 10;

// Created once by InitLogging on the main thread and kept for the life of the process:
// a console writer's thread may still be stuck in a write when the process ends.
std::atomic<LogFile*> g_log_file{nullptr};
std::atomic<ConsoleWriter*> g_standard_output{nullptr};

void WriteToLogFile(const std::string& line);

ConsoleWriter* StandardError() {
  static ConsoleWriter* const console = new ConsoleWriter(
      STDERR_FILENO, kStandardErrorQueueBytes,
      {nullptr,
       [](uint64_t dropped) {
         return LogLineNow("WARNING", "console: " + std::to_string(dropped) +
                                          " lines were dropped: standard error did not take them");
       },
       nullptr});
  return console;
}

ConsoleWriter* MakeStandardOutput() {
  return new ConsoleWriter(
      STDOUT_FILENO, kStandardOutputQueueBytes,
      {[] {
         WriteToLogFile(LogLineNow("WARNING",
                                   "console: standard output does not take lines; they are "
                                   "dropped and counted until it does"));
       },
       [](uint64_t dropped) {
         return LogLineNow("WARNING", "console: " + std::to_string(dropped) +
                                          " lines were dropped: standard output did not take them");
       },
       [](const std::string& text) { WriteToLogFile(text); }});
}

std::string LostNote(uint64_t lost, int error) {
  return LogLineNow("ERROR", "log file: " + std::to_string(lost) +
                                 " lines could not be written and are missing here (" +
                                 std::strerror(error) + ")");
}

// Writes a line to the log file and says on standard error when the file starts losing
// lines and when it takes them again. Any thread.
void WriteToLogFile(const std::string& line) {
  LogFile* file = g_log_file.load();
  if (file == nullptr) return;
  const LogFile::Outcome outcome = file->Write(line);
  if (outcome.change == LogFile::Change::kLosing) {
    ReportOnStandardError("log file " + file->path() + ": cannot write (" +
                          std::strerror(outcome.error) +
                          "); its lines are lost until it takes them again");
  } else if (outcome.change == LogFile::Change::kWritingAgain) {
    ReportOnStandardError("log file " + file->path() + ": writing again; " +
                          std::to_string(outcome.lost) + " lines were lost (" +
                          std::strerror(outcome.error) + ")");
  }
}

// Every line of the logger "default" once the run's log file is set up: to the file
// (never dropped) and to standard output (never waited for). Called by the library on the
// logging thread, under the library's lock.
class GatewayLogSinks : public el::LogDispatchCallback {
 protected:
  void handle(const el::LogDispatchData* data) override {
    if (data->dispatchAction() != el::base::DispatchAction::NormalLog) return;
    const el::LogMessage* message = data->logMessage();
    if (message->logger()->id() != el::base::consts::kDefaultLoggerId) return;
    if (g_log_file.load() == nullptr) return;
    std::string line = message->logger()->logBuilder()->build(message, true);
    WriteToLogFile(line);
    if (ConsoleWriter* console = g_standard_output.load()) console->Offer(std::move(line));
  }
};

// Makes every missing folder of path with mode 0700.
void MakeFolders(const std::string& path) {
  for (std::size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
    ::mkdir(path.substr(0, at).c_str(), 0700);
  }
  ::mkdir(path.c_str(), 0700);
}

}  // namespace

std::string LogNamePart(const std::string& name, const std::string& token) {
  std::string part = name;
  if (!token.empty()) {
    for (std::size_t at = part.find(token); at != std::string::npos;
         at = part.find(token, at + kRedacted.size())) {
      part.replace(at, token.size(), kRedacted);
    }
  }
  for (char& c : part) {
    if (c == '/' || c == '\\') c = '_';
  }
  if (part.size() > kMaxNamePart) part.resize(kMaxNamePart);
  return part;
}

std::string LogFilePath(const std::string& log_dir, const boost::posix_time::ptime& when,
                        const std::string& name_part) {
  const auto date = when.date();
  const auto time = when.time_of_day();
  const long micros = static_cast<long>(time.fractional_seconds() * 1000000 /
                                        boost::posix_time::time_duration::ticks_per_second());
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%d%02d%02d.%02d%02d%02d.%ld.",
                static_cast<int>(date.year()), static_cast<int>(date.month()),
                static_cast<int>(date.day()), static_cast<int>(time.hours()),
                static_cast<int>(time.minutes()), static_cast<int>(time.seconds()), micros);
  return log_dir + buffer + name_part + ".log";
}

bool InitLogging(const char* name, std::string* error) {
  const std::string path = LogFilePath(g_log_dir, boost::posix_time::microsec_clock::local_time(),
                                       LogNamePart(name ? name : "", g_token));
  MakeFolders(g_log_dir);
  std::string why;
  std::unique_ptr<LogFile> file = LogFile::Open(path, LostNote, &why);
  if (file == nullptr) {
    if (error != nullptr) *error = "cannot create the log file " + path + ": " + why;
    return false;
  }
  StandardError();  // its writer thread starts now, while start-up is single-threaded
  if (g_standard_output.load() == nullptr) g_standard_output = MakeStandardOutput();
  delete g_log_file.exchange(file.release());  // a second call (tests) replaces the file
  el::Helpers::installLogDispatchCallback<GatewayLogSinks>("GatewayLogSinks");

  // The library keeps the format; its own file and console output are off, the sinks
  // above write both.
  el::Configurations conf;
  conf.setToDefault();
  for (el::Level level : {el::Level::Trace, el::Level::Debug, el::Level::Fatal, el::Level::Error,
                          el::Level::Warning, el::Level::Verbose, el::Level::Info}) {
    conf.set(level, el::ConfigurationType::Format, "%datetime %level %msg");
    conf.set(level, el::ConfigurationType::ToFile, "false");
    conf.set(level, el::ConfigurationType::ToStandardOutput, "false");
  }
  if (el::Logger* logger = el::Loggers::getLogger("default", false)) {
    el::Loggers::reconfigureLogger(logger, conf);
  }
  return true;
}

uint64_t LogFileLosses() {
  LogFile* file = g_log_file.load();
  return file == nullptr ? 0 : file->unreported_losses();
}

void FinishLogging(std::chrono::milliseconds limit) {
  if (ConsoleWriter* console = g_standard_output.load()) {
    console->Flush(limit);
    const uint64_t unwritten = console->unwritten_lines();
    if (unwritten > 0) {
      WriteToLogFile(LogLineNow("WARNING", "console: " + std::to_string(unwritten) +
                                               " lines were not written to standard output"));
    }
  }
  if (LogFile* file = g_log_file.load()) {
    const uint64_t lost = file->unreported_losses();
    if (lost > 0) {
      ReportOnStandardError("log file " + file->path() + ": " + std::to_string(lost) +
                            " lines were lost (" + std::strerror(file->last_error()) + ")");
    }
  }
  StandardError()->Flush(limit);
}

void ReportOnStandardError(const std::string& text) {
  StandardError()->Offer(LogLineNow("ERROR", text));
}

std::string LogLineNow(const char* level, const std::string& text) {
  timeval now{};
  ::gettimeofday(&now, nullptr);
  std::tm local{};
  ::localtime_r(&now.tv_sec, &local);
  char stamp[40];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d,%03d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<int>(now.tv_usec / 1000));
  return std::string(stamp) + " " + level + " " + text + "\n";
}
