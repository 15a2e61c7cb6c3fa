// The gateway's logging: one run log file, lines also on standard output.
// InitLogging runs once on the main thread during start-up, before any other thread.
#pragma once

#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>

// Switches the logger "default" to the run's log file
// g_log_dir + "YYYYMMDD.HHMMSS.<microseconds>.<name>.log" with lines
// "<date time,ms> <LEVEL> <message>". The name is made one safe file-name component
// first (LogNamePart).
void InitLogging(const char* name);

// The name part of the log file: "/" and "\" become "_", every occurrence of the
// (non-empty) access token becomes "redacted", and the result is cut to 200 bytes.
std::string LogNamePart(const std::string& name, const std::string& token);

// The log file path for a start at local time `when`.
std::string LogFilePath(const std::string& log_dir, const boost::posix_time::ptime& when,
                        const std::string& name_part);
