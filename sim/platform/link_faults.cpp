/*
 * Chooses a link fault from its index in the run and carries out those that end the socket.
 */
#include "link_faults.h"

#include <sys/socket.h>

namespace ovra::sim {

LinkFault NthLinkFault(std::uint64_t n) {
  static constexpr LinkFault kRotation[] = {LinkFault::kClose, LinkFault::kReset,
                                            LinkFault::kBlackhole};
  // For n = 4, 4 % 3 = 1 gives a reset.
  return kRotation[n % 3];
}

const char* LinkFaultName(LinkFault f) {
  switch (f) {
    case LinkFault::kClose:
      return "close";
    case LinkFault::kReset:
      return "reset";
    case LinkFault::kBlackhole:
      return "blackhole";
  }
  return "?";
}

void SeverLink(std::unique_ptr<Link> link, LinkFault fault) {
  if (!link) return;
  if (fault == LinkFault::kClose) {
    ::shutdown(link->fd(), SHUT_WR);
  } else if (fault == LinkFault::kReset) {
    // Lingering with a zero timeout makes the close discard unsent data and send a reset.
    const linger hard{1, 0};
    ::setsockopt(link->fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  }
  link.reset();  // closes the socket
}

}  // namespace ovra::sim
