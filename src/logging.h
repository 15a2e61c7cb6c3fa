// The gateway's logging: one run log file, lines also on standard output.
//
// Threads: InitLogging runs once on the main thread during start-up, before any other
// thread. Afterwards any thread logs: each line is written to the log file by the thread
// that logs it (never dropped; a line the file refuses is counted as lost) and handed to
// standard output's console writer, which never makes the logging thread wait (a line
// standard output cannot take is dropped and counted). FinishLogging runs on the main
// thread at exit.
#pragma once

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <chrono>
#include <cstdint>
#include <string>

// Switches the logger "default" to the run's log file
// g_log_dir + "YYYYMMDD.HHMMSS.<microseconds>.<name>.log" (mode 0600; missing folders are
// made with mode 0700) with lines "<date time,ms> <LEVEL> <message>". The name is made one
// safe file-name component first (LogNamePart). False, with the reason in *error, when
// the file cannot be created; the logger is then left as it was.
bool InitLogging(const char* name, std::string* error = nullptr);

// Lines the run's log file lost and has not reported yet (0 while it takes its lines).
uint64_t LogFileLosses();

// At exit: waits at most `limit` for the lines still queued for standard output, then
// records in the log file how many lines never reached standard output (dropped without
// saying so on it, or still queued), and on standard error what the log file lost
// without saying so in it.
void FinishLogging(std::chrono::milliseconds limit);

// Writes one line to standard error in the log's format, without waiting on it.
void ReportOnStandardError(const std::string& text);

// "<date time,ms> <level> <text>\n" for the local time now: the log's line format.
std::string LogLineNow(const char* level, const std::string& text);

// The name part of the log file: "/" and "\" become "_", every occurrence of the
// (non-empty) access token becomes "redacted", and the result is cut to 200 bytes.
std::string LogNamePart(const std::string& name, const std::string& token);

// The log file path for a start at local time `when`.
std::string LogFilePath(const std::string& log_dir, const boost::posix_time::ptime& when,
                        const std::string& name_part);
