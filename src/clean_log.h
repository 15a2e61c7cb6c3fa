// Start-up housekeeping of the log and flow directories. Main thread, before logging is
// configured and before any other thread exists.
#pragma once

#include <boost/filesystem/path.hpp>
#include <cstdint>
#include <functional>

// Removes every entry directly inside dir (a file, or a directory with all its contents)
// whose own last write time is more than 604,800 seconds (seven days) in the past.
// Failures are logged as ERROR "clean: <description>" and never reach the caller. A
// missing directory is silent. Symbolic links are never followed: a link entry is judged
// and removed as a link, and a dir that is itself a link or belongs to another user is
// skipped with an ERROR line.
void clean_log(const char* dir);

// Seams for tests: the current time in seconds since 1970, and the recursive removal of
// one entry (which reports failure by throwing boost::filesystem::filesystem_error).
// An empty function restores the real one.
void SetCleanLogClockForTest(std::function<int64_t()> now);
void SetCleanLogRemoverForTest(std::function<void(const boost::filesystem::path&)> remove);
