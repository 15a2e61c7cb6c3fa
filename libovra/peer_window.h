// The receive window the peer of a TCP socket last advertised, read from the kernel's
// connection state. A window that grows between two reads means the peer's application
// took bytes out of its receive buffer: the peer is reading, even while everything we
// wrote is already in its buffer and nothing is left unacknowledged on our side.
// Any thread; the call only reads the socket's state.
#pragma once

#include <cstdint>
#include <optional>

namespace ovra {

// The peer's advertised receive window in bytes, or nothing when the kernel does not
// report it (an older kernel, or not a TCP socket).
std::optional<std::uint32_t> PeerReceiveWindow(int fd);

}  // namespace ovra
