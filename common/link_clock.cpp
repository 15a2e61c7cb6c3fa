/*
 * One flag, g_manual, decides whether now() reads the real steady clock or the stored tick count,
 * and whether timer waits are shortened. ManualLinkClock holds no state of its own: it switches
 * that shared flag and moves the shared ticks.
 */
#include "link_clock.h"

#include <algorithm>
#include <atomic>
#include <cassert>

namespace ovra {
namespace {

std::atomic<bool> g_manual{false};
std::atomic<LinkClock::rep> g_manual_ticks{0};

// Longest real wait while the time is manual: how soon a timer notices an Advance.
constexpr LinkClock::duration kManualSlice = std::chrono::milliseconds(1);

}  // namespace

LinkClock::time_point LinkClock::now() noexcept {
  if (g_manual.load(std::memory_order_acquire)) {
    return time_point(duration(g_manual_ticks.load(std::memory_order_acquire)));
  }
  return time_point(std::chrono::steady_clock::now().time_since_epoch());
}

bool LinkClock::manual() noexcept { return g_manual.load(std::memory_order_acquire); }

LinkClock::duration LinkClockWaitTraits::to_wait_duration(const LinkClock::duration& d) {
  if (d <= LinkClock::duration::zero()) return LinkClock::duration::zero();
  // With manual time a wait of 5 s becomes 1 ms, while one of 300 us stays as it is.
  return LinkClock::manual() ? std::min(d, kManualSlice) : d;
}

LinkClock::duration LinkClockWaitTraits::to_wait_duration(const LinkClock::time_point& t) {
  return to_wait_duration(t - LinkClock::now());
}

ManualLinkClock::ManualLinkClock() {
  assert(!g_manual.load());
  // The ticks are stored before the flag is raised, so a thread that sees manual mode also sees
  // this starting value, not zero or an earlier clock's last reading.
  g_manual_ticks.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                       std::memory_order_release);
  g_manual.store(true, std::memory_order_release);
}

ManualLinkClock::~ManualLinkClock() { g_manual.store(false, std::memory_order_release); }

void ManualLinkClock::Advance(LinkClock::duration d) {
  if (d > LinkClock::duration::zero()) {
    g_manual_ticks.fetch_add(d.count(), std::memory_order_acq_rel);
  }
}

}  // namespace ovra
