// Benchmark double of the platform client library: defines every ovra_* function. A send
// only counts the message (and, when serialisation is switched on, frames it into a
// reused buffer as the library does before its write), so a benchmark measures the
// gateway's own work up to the send call and none of the library's system calls.
//
// Threads: one benchmark thread; nothing here is synchronised.
#pragma once

#include <cstdint>

namespace null_ovra {

struct SendCounts {
  uint64_t order_status = 0;
  uint64_t execrpt = 0;
  uint64_t broker_status = 0;
  uint64_t other = 0;
  uint64_t framed_bytes = 0;  // payload bytes serialised while serialisation is on
};

const SendCounts& Counts();
void ResetCounts();
// When on, each send also serialises the message behind an 8-byte frame header.
void SetSerialize(bool on);

}  // namespace null_ovra
