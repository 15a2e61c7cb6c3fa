// Resident heap for benchmarks: the front keeps every order, trade and return (a few KB
// per order), and on a virtual machine the page faults of that growth cost more than the
// rest of its work. Call before the io_context starts, on the thread that runs it.
#pragma once

#include <cstddef>

namespace ltsfront {

// Touches `mib` MiB of heap and hands it back to malloc, which is told to keep it, so the
// books grow into resident pages. 0 does nothing. Returns false when memory ran out (what
// was touched is still kept).
bool PrefaultHeap(std::size_t mib);

}  // namespace ltsfront
