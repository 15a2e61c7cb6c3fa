// The reasons the trader API passes to OnFrontDisconnected, one per way a connection to
// the front ends. Constants only: safe from any thread.
#pragma once

namespace traderapi {

constexpr int kReasonReadFailed = 0x1001;        // the front closed or the read failed
constexpr int kReasonHeartbeatTimeout = 0x2001;  // nothing heard for three periods
constexpr int kReasonMalformedFrame = 0x2002;    // the front sent a malformed frame
constexpr int kReasonLoginTimeout = 0x2003;      // a login request was not answered in time

}  // namespace traderapi
