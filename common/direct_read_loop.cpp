#include "direct_read_loop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>

namespace ovra {
namespace {

int MakeWakeFd() {
  const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  return fd;
}

}  // namespace

DirectReadLoop::DirectReadLoop(boost::asio::io_context& io, std::chrono::nanoseconds max_wait)
    : io_(io), max_wait_(max_wait), wake_fd_(MakeWakeFd()) {}

DirectReadLoop::~DirectReadLoop() { ::close(wake_fd_); }

void DirectReadLoop::Run() {
  while (!io_.stopped()) {
    if (fd_ < 0) {
      io_.run_one();
    } else {
      RunArmedOnce();
    }
  }
}

void DirectReadLoop::Arm(int fd, Reader* reader) {
  fd_ = fd;
  reader_ = reader;
}

void DirectReadLoop::Disarm() {
  fd_ = -1;
  reader_ = nullptr;
}

void DirectReadLoop::Wake() {
  const std::uint64_t one = 1;
  // Fails only when the counter would overflow: the loop is then woken already.
  [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

void DirectReadLoop::RunArmedOnce() {
  using std::chrono::nanoseconds;
  const nanoseconds wait = std::clamp<nanoseconds>(reader_->NextTimer(), due_wait_, max_wait_);
  pollfd fds[2] = {
      {fd_, static_cast<short>(POLLIN | (reader_->WaitsToWrite() ? POLLOUT : 0)), 0},
      {wake_fd_, POLLIN, 0},
  };
  const timespec timeout{static_cast<time_t>(wait.count() / 1000000000),
                         static_cast<long>(wait.count() % 1000000000)};
  const int ready = ::ppoll(fds, 2, &timeout, nullptr);
  if (ready < 0) {
    if (errno == EINTR) return;
    // Cannot wait here: let the io_context run (and find the socket's trouble) instead.
    due_wait_ = std::chrono::milliseconds(1);
    io_.poll();
    return;
  }
  bool run_io = ready == 0;  // timed out: a timer is due, or kMaxWait passed
  if (fds[1].revents != 0) {
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = ::read(wake_fd_, &count, sizeof count);
    run_io = true;
  }
  if ((fds[0].revents & POLLOUT) != 0) run_io = true;  // the io_context's write wait
  if ((fds[0].revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL)) != 0) reader_->OnReadable();
  if (!run_io) return;
  // A timer reported due that the io_context did not run (its own clock fires a little
  // later) is waited for a millisecond at a time, not spun on.
  const std::size_t ran = io_.poll();
  due_wait_ = ready == 0 && ran == 0 ? nanoseconds(std::chrono::milliseconds(1)) : nanoseconds(0);
}

}  // namespace ovra
