/*
 * Appends lines to one descriptor and tracks spells of lost lines. Write holds mutex_ and hands
 * its text to Append; lost_ above zero means a spell is running, and first_error_ is set and
 * cleared along with it.
 */
#include "log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

std::unique_ptr<LogFile> LogFile::Open(const std::string& path, LostNote lost_note,
                                       std::string* error) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (error != nullptr) *error = std::strerror(errno);
    return nullptr;
  }
  return std::unique_ptr<LogFile>(new LogFile(fd, path, std::move(lost_note)));
}

LogFile::LogFile(int fd, std::string path, LostNote lost_note)
    : fd_(fd), path_(std::move(path)), lost_note_(std::move(lost_note)) {}

LogFile::~LogFile() { ::close(fd_); }

int LogFile::Append(const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A write that returns 0 sets no errno; it is reported as a full file system and ends the loop
    // instead of retrying forever.
    const int error = n < 0 ? errno : ENOSPC;
    if (done > 0) {
      // O_APPEND leaves the offset at the end of what was written: cut the piece off so
      // the next line starts on a line of its own.
      const off_t end = ::lseek(fd_, 0, SEEK_CUR);
      // With 10 bytes of a longer line written and the offset at 110, the file is cut back to 100.
      // A failed lseek gives -1 and skips the cut.
      if (end >= static_cast<off_t>(done)) {
        (void)::ftruncate(fd_, end - static_cast<off_t>(done));
      }
    }
    return error;
  }
  return 0;
}

LogFile::Outcome LogFile::Write(const std::string& line) {
  MutexLock lock(mutex_);
  if (lost_ > 0) {
    const std::string note = lost_note_ ? lost_note_(lost_, first_error_) : std::string();
    // Note and line share one Append, so the line is not written without its note. If this fails
    // after 3 losses, the count becomes 4 and the first error is kept.
    if (Append(note + line) != 0) {
      ++lost_;
      return {};
    }
    const Outcome outcome{Change::kWritingAgain, lost_, first_error_};
    lost_ = 0;
    first_error_ = 0;
    return outcome;
  }
  const int error = Append(line);
  if (error == 0) return {};
  lost_ = 1;
  first_error_ = error;
  return {Change::kLosing, 0, error};
}

uint64_t LogFile::unreported_losses() const {
  MutexLock lock(mutex_);
  return lost_;
}

int LogFile::last_error() const {
  MutexLock lock(mutex_);
  return first_error_;
}
