#include "peer_window.h"

// The kernel's own tcp_info carries the advertised window; the C library's copy of the
// structure is older and does not. This file includes only the kernel's header.
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

namespace ovra {

std::optional<std::uint32_t> PeerReceiveWindow(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return std::nullopt;
  // A kernel that predates the field returns a shorter structure.
  if (len < offsetof(tcp_info, tcpi_snd_wnd) + sizeof info.tcpi_snd_wnd) return std::nullopt;
  return info.tcpi_snd_wnd;
}

}  // namespace ovra
