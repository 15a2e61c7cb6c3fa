/*
 * Passes lines from the calling threads to one writer thread through a queue bounded in bytes.
 * Offer queues or drops a line; Run takes the lines in order and writes them with the mutex
 * released. Drops travel as a count on the next queued line, so the console is told of a gap where
 * it occurred. Flush waits for the idle signal that Run gives once the queue is empty.
 */
#include "console_writer.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace {

// Writes the whole text; false when the descriptor refuses it (reader gone, closed, ...).
// A descriptor left non-blocking by whoever opened it is waited for with poll.
bool WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      // Waits without a time limit, holding up only the writer thread; an interrupted poll leads
      // to another write attempt.
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) return false;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

ConsoleWriter::ConsoleWriter(int fd, std::size_t max_queued_bytes, Notices notices)
    : fd_(fd), max_queued_bytes_(max_queued_bytes), notices_(std::move(notices)) {
  thread_ = std::thread([this] { Run(); });
}

ConsoleWriter::~ConsoleWriter() {
  {
    MutexLock lock(mutex_);
    stop_ = true;
  }
  work_.NotifyAll();
  thread_.join();
}

bool ConsoleWriter::CountDropLocked() {
  ++pending_drops_;
  ++unreported_drops_;
  ++total_drops_;
  if (dropping_) return false;
  dropping_ = true;
  return true;
}

void ConsoleWriter::Offer(std::string line) {
  bool started_dropping = false;
  {
    MutexLock lock(mutex_);
    // With a limit of 100 and 90 bytes held, a 10-byte line is queued and an 11-byte one dropped.
    if (queued_bytes_ + line.size() > max_queued_bytes_) {
      started_dropping = CountDropLocked();
    } else {
      queued_bytes_ += line.size();
      // The line takes over the pending drops. unreported_drops_ stays equal to pending_drops_
      // plus the dropped_before of every entry queued or being written.
      queue_.push_back({std::move(line), pending_drops_});
      pending_drops_ = 0;
    }
  }
  if (started_dropping) {
    if (notices_.dropping) notices_.dropping();
  } else {
    work_.NotifyOne();
  }
}

bool ConsoleWriter::Flush(std::chrono::milliseconds limit) {
  MutexLock lock(mutex_);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // An empty queue is not enough: the last line may have been popped and still be in the writer's
  // hands.
  while (!queue_.empty() || writing_) {
    if (idle_.WaitUntil(mutex_, deadline) == std::cv_status::timeout)
      return queue_.empty() && !writing_;
  }
  return true;
}

uint64_t ConsoleWriter::unreported_drops() const {
  MutexLock lock(mutex_);
  return unreported_drops_;
}

uint64_t ConsoleWriter::total_drops() const {
  MutexLock lock(mutex_);
  return total_drops_;
}

uint64_t ConsoleWriter::unwritten_lines() const {
  MutexLock lock(mutex_);
  return unreported_drops_ + queue_.size() + (writing_ ? 1 : 0);
}

void ConsoleWriter::Run() {
  MutexLock lock(mutex_);
  for (;;) {
    while (!stop_ && queue_.empty()) work_.Wait(mutex_);
    // Reached with an empty queue only on stop, so lines queued before the stop are still written
    // first.
    if (queue_.empty()) return;
    Entry entry = std::move(queue_.front());
    queue_.pop_front();
    writing_ = true;
    const uint64_t dropped_before = entry.dropped_before;
    lock.Unlock();

    std::string resumed;
    bool written = true;
    if (dropped_before > 0 && notices_.resumed_text) {
      resumed = notices_.resumed_text(dropped_before);
      written = WriteAll(fd_, resumed);
    }
    written = written && WriteAll(fd_, entry.line);
    if (written && !resumed.empty() && notices_.resumed) notices_.resumed(resumed);

    bool started_dropping = false;
    lock.Lock();
    queued_bytes_ -= entry.line.size();
    writing_ = false;
    if (written) {
      // Only the drops just reported are subtracted. If 3 were reported and 2 more came during the
      // write, 2 remain and the spell of drops goes on.
      unreported_drops_ -= dropped_before;
      dropping_ = unreported_drops_ > 0;
    } else {
      // This line and the drops it was to report are said before the next line queued.
      const uint64_t carried = dropped_before + 1;
      // Rises by one only, since the drops this line carried are still counted: a refused line
      // carrying 3 passes on 4.
      ++unreported_drops_;
      ++total_drops_;
      if (queue_.empty()) {
        pending_drops_ += carried;
      } else {
        queue_.front().dropped_before += carried;
      }
      started_dropping = !dropping_;
      dropping_ = true;
    }
    if (queue_.empty()) idle_.NotifyAll();
    if (started_dropping && notices_.dropping) {
      // The mutex is released so that the notice may call Offer or the counters without deadlock.
      lock.Unlock();
      notices_.dropping();
      lock.Lock();
    }
  }
}
