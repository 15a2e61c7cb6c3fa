/*
 * Keeps one metrics file fresh from a background thread and takes its place and name from the
 * environment. Start writes on the caller's thread and then launches Loop; Stop raises the flag
 * under the mutex, wakes and joins the thread, and only then writes the last figures, so these
 * writes never overlap. The mutex covers the stop flag alone, while failing_ relies on that
 * hand-over between threads.
 */
#include "metrics_file.h"

#include <easylogging++.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "metrics_text.h"
#include "ovra.h"

namespace {

// The name lands unescaped in a file name and in a quoted label, so slashes, quotes, backslashes
// and control characters must fail here; 64 bytes pass, 65 do not.
bool IsSafeName(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '.' || c == '@' || c == '-';
    if (!ok) return false;
  }
  return name != "." && name != "..";
}

// Writes all of text to fd; false with errno set on failure.
bool WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::string MetricsDirectory(const std::string& base) {
  const char* dir = std::getenv("OVRA_METRICS_DIR");
  if (dir != nullptr && dir[0] != '\0') {
    std::string path = dir;
    if (path.back() != '/') path += '/';
    return path;
  }
  return base + "metrics/";
}

std::string MetricsName() {
  const char* name = std::getenv("OVRA_METRICS_NAME");
  if (name != nullptr && IsSafeName(name)) return name;
  if (name != nullptr && name[0] != '\0')
    LOG(ERROR) << "metrics: OVRA_METRICS_NAME is not a plain name (letters, digits, _.@-, at "
                  "most 64); the process id names the file";
  return std::to_string(::getpid());
}

MetricsFile::MetricsFile(std::string directory, std::string name)
    : name_(std::move(name)),
      path_(directory + "ovraltsstk_" + name_ + ".prom"),
      temp_path_(directory + ".ovraltsstk_" + name_ + ".prom.tmp") {}

MetricsFile::~MetricsFile() { Stop(); }

void MetricsFile::Start() {
  if (thread_.joinable()) return;
  WriteNow();
  LOG(INFO) << "metrics: " << path_ << ", every second";
  thread_ = std::thread([this] { Loop(); });
}

void MetricsFile::Stop() {
  {
    MutexLock lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
  }
  wake_.NotifyAll();
  if (thread_.joinable()) {
    thread_.join();
    WriteNow();  // the last figures of the run
  }
}

void MetricsFile::Loop() {
  MutexLock lock(mutex_);
  auto next = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (!stopping_) {
    // A wake-up that is not a timeout only rechecks stopping_; next stays put, so a spurious one
    // does not postpone the write.
    if (wake_.WaitUntil(mutex_, next) != std::cv_status::timeout) continue;
    // Released during the disk work so that Stop can set its flag without waiting for a slow
    // write.
    lock.Unlock();
    WriteNow();
    lock.Lock();
    // Counted from the end of the write, so a slow one is followed by a full second's pause and
    // not by catch-up writes.
    next = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  }
}

bool MetricsFile::WriteNow() {
  const std::string text = RenderMetricsText(Metrics(), ovra_queue_figures(), name_);
  int error = 0;  // errno of the first step that failed
  const int fd =
      ::open(temp_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    error = errno;
  } else {
    if (!WriteAll(fd, text)) error = errno != 0 ? errno : EIO;
    // close can report a late write error, so it is checked before the rename; otherwise an
    // incomplete version could replace the last good file.
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error == 0 && ::rename(temp_path_.c_str(), path_.c_str()) != 0) error = errno;
    if (error != 0) ::unlink(temp_path_.c_str());
  }
  if (error != 0) {
    if (!failing_)
      LOG(ERROR) << "metrics: cannot write " << path_ << ": " << std::strerror(error)
                 << "; tried again every second";
    failing_ = true;
    return false;
  }
  if (failing_) LOG(INFO) << "metrics: " << path_ << " written again";
  failing_ = false;
  return true;
}
