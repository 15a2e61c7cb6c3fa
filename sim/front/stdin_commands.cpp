/*
 * Cuts the byte stream of descriptor 0 into lines and posts each one that is not blank to the
 * io_context, so the reading thread only waits and reads.
 */
#include "stdin_commands.h"

#include <poll.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <cerrno>

namespace ltsfront {

void ReadCommands(boost::asio::io_context& io, std::atomic<bool>& stop,
                  std::function<void(std::string)> on_line) {
  std::string pending;
  char buffer[4096];
  while (!stop) {
    pollfd fd{0, POLLIN, 0};
    // The 100 ms limit is how long a set stop flag can go unseen while no input arrives.
    int ready = ::poll(&fd, 1, 100);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (ready == 0) continue;
    if (fd.revents & POLLNVAL) return;
    ssize_t n = ::read(0, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t newline;
    while ((newline = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, newline);
      pending.erase(0, newline + 1);
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      // The handler holds copies because it may run after this loop has moved on or returned.
      boost::asio::post(io, [on_line, line] { on_line(line); });
    }
    if (pending.size() > 65536) pending.clear();  // no line is that long
  }
}

}  // namespace ltsfront
