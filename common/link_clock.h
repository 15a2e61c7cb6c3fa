// LinkClock: the steady clock both links time their heartbeats, liveness, backoff,
// reconnects and login deadlines on, with a seam that lets a test own the time.
//
// In service LinkClock::now() is std::chrono::steady_clock::now(). While a ManualLinkClock
// lives, the time stands still and moves only when the test calls Advance: a test states
// "a heartbeat period passes" and the link sees exactly that, however loaded the machine.
// LinkTimer (link_timer.h) waits on this clock; with manual time its waits are cut into
// slices of at most a millisecond, so a timer whose moment was passed by Advance fires
// within about a millisecond of real time.
//
// Threads: now() and the wait traits from any thread. ManualLinkClock is made, advanced and
// destroyed by the test's thread; make it before the links it times and destroy it after
// them (time goes back to the real clock when it ends).
#pragma once

#include <chrono>
#include <cstdint>

namespace ovra {

class LinkClock {
 public:
  using duration = std::chrono::steady_clock::duration;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<LinkClock, duration>;
  static constexpr bool is_steady = true;

  static time_point now() noexcept;
  // True while a ManualLinkClock owns the time.
  static bool manual() noexcept;
};

// The wait traits of LinkTimer: the real wait for a timer due in `d`.
struct LinkClockWaitTraits {
  static LinkClock::duration to_wait_duration(const LinkClock::duration& d);
  static LinkClock::duration to_wait_duration(const LinkClock::time_point& t);
};

// Test seam: at most one at a time. Starts at the real clock's present reading.
class ManualLinkClock {
 public:
  ManualLinkClock();
  ~ManualLinkClock();
  ManualLinkClock(const ManualLinkClock&) = delete;
  ManualLinkClock& operator=(const ManualLinkClock&) = delete;

  // Moves the time forward by `d` (negative values are ignored).
  void Advance(LinkClock::duration d);
};

}  // namespace ovra
