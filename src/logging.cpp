#include "logging.h"

#include <cstdio>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <easylogging++.h>

#include "globals.h"

namespace {
constexpr std::size_t kMaxNamePart = 200;
}

std::string LogNamePart(const std::string& name, const std::string& token) {
  std::string part = name;
  if (!token.empty()) {
    for (std::size_t at = part.find(token); at != std::string::npos;
         at = part.find(token, at + 8)) {
      part.replace(at, token.size(), "redacted");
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

void InitLogging(const char* name) {
  el::Configurations conf;
  conf.setToDefault();
  const std::string path = LogFilePath(g_log_dir, boost::posix_time::microsec_clock::local_time(),
                                       LogNamePart(name ? name : "", g_token));
  for (el::Level level : {el::Level::Trace, el::Level::Debug, el::Level::Fatal, el::Level::Error,
                          el::Level::Warning, el::Level::Verbose, el::Level::Info}) {
    conf.set(level, el::ConfigurationType::Format, "%datetime %level %msg");
    conf.set(level, el::ConfigurationType::Filename, path);
  }
  if (el::Logger* logger = el::Loggers::getLogger("default", false)) {
    el::Loggers::reconfigureLogger(logger, conf);
  }
}
