// The run's log file: each line is appended with one write of the whole line, and a line
// that cannot be written (full file system, I/O error, file size limit) is counted as
// lost, never kept for later. The first line written after losses is preceded by a note
// saying how many were lost and why.
//
// Threads: Write and the counters are called from any thread; one mutex serialises them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "thread_annotations.h"

class LogFile {
 public:
  // The note written before the first line after `lost` lines were lost (with its
  // newline); error is the errno of the first failure.
  using LostNote = std::function<std::string(uint64_t lost, int error)>;

  // What a Write changed.
  enum class Change {
    kNone,
    kLosing,        // this line was lost after lines were written: the first of a spell
    kWritingAgain,  // lines were lost before this one; the note and this line are written
  };

  // Creates (mode 0600, never through a symbolic link) or appends to the file at path.
  // Null with *error set when it cannot be opened.
  static std::unique_ptr<LogFile> Open(const std::string& path, LostNote lost_note,
                                       std::string* error);
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  struct Outcome {
    Change change = Change::kNone;
    uint64_t lost = 0;  // kWritingAgain: the lines lost before this one
    int error = 0;      // kLosing, kWritingAgain: the errno that started the losses
  };
  Outcome Write(const std::string& line) EXCLUDES(mutex_);

  const std::string& path() const { return path_; }
  // Lines lost since the file last took a line (0 while it takes them).
  uint64_t unreported_losses() const EXCLUDES(mutex_);
  // The errno of the failure that started the current spell of losses.
  int last_error() const EXCLUDES(mutex_);

 private:
  LogFile(int fd, std::string path, LostNote lost_note);
  // Appends text whole, or leaves the file as it was (a partial line is cut off again).
  // 0, or the errno of the failure.
  int Append(const std::string& text) REQUIRES(mutex_);

  const int fd_;
  const std::string path_;
  const LostNote lost_note_;
  mutable Mutex mutex_;
  uint64_t lost_ GUARDED_BY(mutex_) = 0;
  int first_error_ GUARDED_BY(mutex_) = 0;
};
