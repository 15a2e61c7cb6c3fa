/*
 * Orders sequence numbers by one unsigned subtraction, which stays right across the wrap: from
 * 4294967295 to 1 is 2 ahead.
 */
#include "flow_sequence.h"

#include <limits>

namespace frontwire {

// Going from 5 to 3, ahead is 4294967294; less 2^31 it is 2147483646, and adding INT32_MIN gives
// -2.
int32_t FlowDistance(uint32_t from, uint32_t to) {
  const uint32_t ahead = to - from;  // modulo 2^32
  if (ahead <= static_cast<uint32_t>(std::numeric_limits<int32_t>::max()))
    return static_cast<int32_t>(ahead);
  // Two's complement without relying on the conversion of an out-of-range value.
  return static_cast<int32_t>(ahead - 0x80000000u) + std::numeric_limits<int32_t>::min();
}

FlowPlace PlaceInFlow(uint32_t position, uint32_t sequence_no) {
  const uint32_t ahead = sequence_no - position;  // modulo 2^32
  if (ahead == 1) return FlowPlace::kNext;
  // Must be tested by itself: the comparison below excludes this value, so it would otherwise fall
  // through to kAhead.
  if (ahead == 0x80000000u) return FlowPlace::kOutOfRange;
  if (ahead == 0 || ahead > 0x80000000u) return FlowPlace::kDelivered;
  return FlowPlace::kAhead;
}

const char* FlowPlaceName(FlowPlace place) {
  switch (place) {
    case FlowPlace::kNext:
      return "next";
    case FlowPlace::kAhead:
      return "ahead of the position";
    case FlowPlace::kDelivered:
      return "already delivered";
    case FlowPlace::kOutOfRange:
      return "out of range";
  }
  return "?";
}

}  // namespace frontwire
