// Sequence numbers of the private flow, as both ends of the front link read them.
//
// The header's 4-byte sequence_no (and SubscribeRecord's start_after) is an unsigned
// 32-bit number: a flow numbers its returns 1, 2, ..., 4294967295, then goes on with 0,
// 1, ... Two numbers are compared by serial-number arithmetic on their distance d =
// (later - earlier) modulo 2^32: 1 to 2^31 - 1 means "after", 2^31 + 1 to 2^32 - 1 and 0
// mean "at or before", and the one number exactly 2^31 away is neither. So the returns on
// both sides of 2^31 - 1 (the largest signed 32-bit number) and of 4294967295 are in order.
//
// Stateless functions: safe from any thread.
#pragma once

#include <cstdint>

namespace frontwire {

// Where a return's sequence number falls against the last one received (the position).
enum class FlowPlace {
  kNext,        // position + 1: the return that was due
  kAhead,       // further after the position: the returns between did not arrive
  kDelivered,   // the position itself or before it: a return already received
  kOutOfRange,  // exactly 2^31 away: neither after nor before
};

FlowPlace PlaceInFlow(uint32_t position, uint32_t sequence_no);

// Signed distance from `from` to `to` (positive: `to` is after `from`). The number exactly
// 2^31 away gives INT32_MIN, which callers treat as before.
int32_t FlowDistance(uint32_t from, uint32_t to);

// Readable name of a place, for log lines.
const char* FlowPlaceName(FlowPlace place);

}  // namespace frontwire
