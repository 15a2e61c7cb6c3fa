// kCacheLineBytes: the cache line of the x86-64 machines the gateway runs on.
//
// The platform link's thread and the trader API's thread each work on every order at
// once. A field one of them writes on every order shares its cache line with nothing the
// other touches on every order: otherwise each write takes the line from the other core
// and each read takes it back, a cache miss on both sides for data neither shares
// (false sharing). Such fields, and the locks each thread takes on every order, start a
// line of their own with alignas(kCacheLineBytes).
//
// Threads: a constant.
#pragma once

#include <cstddef>

// Not std::hardware_destructive_interference_size: its value may change with compiler
// flags, which g++ warns of in every header that uses it.
inline constexpr std::size_t kCacheLineBytes = 64;
