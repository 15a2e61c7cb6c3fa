// Time-based (version 1) identifiers that name each broker session's flow directory.
//
// Not thread-safe: the last timestamp is a plain process-wide value, so calls must not
// overlap. The only caller, CreateNewSession, runs on the platform link's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct UniqueId {
  uint64_t upper;
  uint64_t lower;
};

std::string MakeUniqueId();
UniqueId NewUniqueId();
std::string ToText(const UniqueId& id);
uint64_t NextTimeValue();
uint64_t HardwareNodeValue();

// One network interface as the adapter table lists it.
struct NetworkAdapter {
  bool is_ethernet;              // hardware type Ethernet
  std::vector<uint8_t> address;  // hardware address, possibly empty
};

// Seams for tests: the system clock in 100-nanosecond units since 1601-01-01 UTC, and the
// adapter table in ascending interface index. An empty function restores the system's own
// source. ResetUniqueIdStateForTest sets the last timestamp back to zero.
void SetUniqueIdClockForTest(std::function<uint64_t()> clock);
void SetUniqueIdAdaptersForTest(std::function<std::vector<NetworkAdapter>()> adapters);
void ResetUniqueIdStateForTest();
