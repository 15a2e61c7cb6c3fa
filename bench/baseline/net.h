// Blocking TCP helpers of the baseline programs. Any thread; a socket is written by one
// thread at a time (callers lock when two threads write).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace baseline {

// "tcp://HOST:PORT[?...]" or "HOST:PORT" into host and port; IPv4 only.
inline bool ParseAddress(std::string uri, std::string* host, std::uint16_t* port) {
  if (uri.rfind("tcp://", 0) == 0) uri = uri.substr(6);
  uri = uri.substr(0, uri.find('?'));
  const std::size_t colon = uri.rfind(':');
  if (colon == std::string::npos) return false;
  *host = uri.substr(0, colon);
  const int p = std::atoi(uri.c_str() + colon + 1);
  if (p <= 0 || p > 65535) return false;
  *port = static_cast<std::uint16_t>(p);
  return true;
}

inline void NoDelay(int fd) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// A connected socket, or -1.
inline int Connect(const std::string& uri) {
  std::string host;
  std::uint16_t port = 0;
  if (!ParseAddress(uri, &host, &port)) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) return -1;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  NoDelay(fd);
  return fd;
}

inline bool WriteAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace baseline
