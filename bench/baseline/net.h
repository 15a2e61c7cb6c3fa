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
#include <string>

#include "link_address.h"

namespace baseline {

// "tcp://HOST:PORT[?...]" or "HOST:PORT" into host and port, by the links' own address
// rules (the options are ignored); the caller connects over IPv4 only.
inline bool ParseAddress(const std::string& uri, std::string* host, std::uint16_t* port) {
  LinkAddress address;
  std::string error;
  const std::string text = uri.find("://") == std::string::npos ? "tcp://" + uri : uri;
  if (!ParseLinkAddress(text, {"tcp"}, &address, &error)) return false;
  *host = address.host;
  *port = address.port;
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
