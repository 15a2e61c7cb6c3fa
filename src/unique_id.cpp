/*
 * Builds identifiers from the time and a network adapter's hardware address. NewUniqueId takes a
 * timestamp from NextTimeValue and a node from HardwareNodeValue, packs both into two 64-bit
 * halves, and ToText prints them as hex groups. The clock and adapter list come from the system
 * unless a replacement function is set, and the last timestamp is kept between calls.
 */
#include "unique_id.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netpacket/packet.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <utility>

namespace {

// 100-nanosecond units between 1601-01-01 and 1970-01-01.
constexpr uint64_t kUnitsFrom1601To1970 = 116444736000000000ULL;

uint64_t SystemClock100ns() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return kUnitsFrom1601To1970 + static_cast<uint64_t>(ts.tv_sec) * 10000000ULL +
         static_cast<uint64_t>(ts.tv_nsec) / 100;
}

// Interfaces with a link-layer address, in ascending interface index.
std::vector<NetworkAdapter> SystemAdapters() {
  std::vector<std::pair<unsigned, NetworkAdapter>> found;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // An interface is listed once per address family, and its AF_PACKET entry carries the hardware
    // address. An entry may have no address at all.
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(it->ifa_addr);
    NetworkAdapter adapter;
    adapter.is_ethernet = ll->sll_hatype == ARPHRD_ETHER;
    // The reported length is capped at the array's size, so the copy cannot read past it.
    std::size_t len = std::min<std::size_t>(ll->sll_halen, sizeof(ll->sll_addr));
    adapter.address.assign(ll->sll_addr, ll->sll_addr + len);
    found.emplace_back(static_cast<unsigned>(ll->sll_ifindex), std::move(adapter));
  }
  freeifaddrs(list);
  // HardwareNodeValue takes the first match, so this order makes the lowest-indexed Ethernet
  // interface supply the node.
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<NetworkAdapter> adapters;
  for (auto& entry : found) adapters.push_back(std::move(entry.second));
  return adapters;
}

std::function<uint64_t()> g_clock_source;
std::function<std::vector<NetworkAdapter>()> g_adapter_source;
uint64_t g_last_timestamp = 0;

}  // namespace

void SetUniqueIdClockForTest(std::function<uint64_t()> clock) { g_clock_source = std::move(clock); }

void SetUniqueIdAdaptersForTest(std::function<std::vector<NetworkAdapter>()> adapters) {
  g_adapter_source = std::move(adapters);
}

void ResetUniqueIdStateForTest() { g_last_timestamp = 0; }

uint64_t NextTimeValue() {
  uint64_t now = g_clock_source ? g_clock_source() : SystemClock100ns();
  // Rebases the reading from 1601 to 1970, then below to the version 1 epoch in 1582. A reading at
  // 1970-01-01 gives 0 microseconds here and 122192928000000000 units in the first value of t.
  // Digits below a microsecond are dropped.
  uint64_t micros = now / 10 - 11644473600000000ULL;
  uint64_t seconds = micros / 1000000;
  uint64_t nanos = (micros % 1000000) * 1000;
  uint64_t t = (seconds + 12219292800ULL) * 10000000ULL + nanos / 100;
  // Each timestamp differs from the one handed out just before: a clock reading that
  // has not moved past the stored value is used as it is, otherwise it is bumped by one.
  if (!(g_last_timestamp > t)) t += 1;
  g_last_timestamp = t;
  return t;
}

uint64_t HardwareNodeValue() {
  std::vector<NetworkAdapter> adapters = g_adapter_source ? g_adapter_source() : SystemAdapters();
  for (const NetworkAdapter& adapter : adapters) {
    if (!adapter.is_ethernet || adapter.address.empty()) continue;
    uint8_t bytes[6] = {0, 0, 0, 0, 0, 0};
    // A shorter address is padded with zeros at its end: AB CD becomes the node ABCD00000000.
    std::copy_n(adapter.address.begin(), std::min<std::size_t>(6, adapter.address.size()), bytes);
    uint64_t node = 0;
    for (uint8_t b : bytes) node = (node << 8) | b;
    return node;
  }
  // Without a usable Ethernet address the node is zero, and an identifier is still made.
  return 0;
}

UniqueId NewUniqueId() {
  uint64_t t = NextTimeValue();
  // The sequence is the timestamp's own low 14 bits, not a separate counter.
  uint64_t clock_seq = t & 0x3FFF;
  uint64_t node = HardwareNodeValue();
  UniqueId id;
  // The time goes in low part first: 0x0123456789ABCDEF gives 89abcdef-4567-1123, where the
  // leading 1 of the last group is the version set below.
  id.upper = ((t & 0xFFFFFFFFULL) << 32) | (((t >> 32) & 0xFFFF) << 16) | ((t >> 48) & 0x0FFF);
  id.upper = (id.upper & ~0xF000ULL) | 0x1000ULL;
  id.lower = (clock_seq << 48) | node;
  // Sets the top two bits to binary 10, the variant; the sequence CDEF & 3FFF = 0DEF then prints
  // as 8def.
  id.lower = (id.lower & ~(0xC000ULL << 48)) | (0x8000ULL << 48);
  return id;
}

std::string ToText(const UniqueId& id) {
  // 32 hex digits, four hyphens and the ending zero byte.
  char text[37];
  std::snprintf(text, sizeof text, "%08llx-%04llx-%04llx-%04llx-%04llx%08llx",
                static_cast<unsigned long long>(id.upper >> 32),
                static_cast<unsigned long long>((id.upper >> 16) & 0xFFFF),
                static_cast<unsigned long long>(id.upper & 0xFFFF),
                static_cast<unsigned long long>(id.lower >> 48),
                static_cast<unsigned long long>((id.lower >> 32) & 0xFFFF),
                static_cast<unsigned long long>(id.lower & 0xFFFFFFFFULL));
  return text;
}

std::string MakeUniqueId() { return ToText(NewUniqueId()); }
