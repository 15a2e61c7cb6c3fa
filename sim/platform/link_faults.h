// The ways the fault soak kills the platform link (bench mode --mix with
// --platform-fault-every-ms), taken in rotation:
//   close      the simulator shuts its side down and closes the socket (the gateway reads
//              what was sent, then the end of the stream; reports it had written and the
//              simulator had not read yet are lost);
//   reset      SO_LINGER 0, then close: the gateway's socket is reset at once, what was in
//              flight either way is lost;
//   blackhole  the simulator stops reading and writing without closing the socket; only
//              the gateway's heartbeat timeout ends the link. The socket stays open until
//              the gateway's reconnection arrives.
//
// Threads: the soak driver's thread.
#pragma once

#include <cstdint>
#include <memory>

#include "bench_link.h"

namespace ovra::sim {

enum class LinkFault : std::uint8_t { kClose, kReset, kBlackhole };

// The n-th fault of a run (0, 1, 2, ...): close, reset, blackhole, close, ...
LinkFault NthLinkFault(std::uint64_t n);
const char* LinkFaultName(LinkFault f);

// Ends `link` by close or reset. A blackhole is not done here: the caller keeps the link
// and stops using it.
void SeverLink(std::unique_ptr<Link> link, LinkFault fault);

}  // namespace ovra::sim
