// Steps of manual link time for tests (link_clock.h): advance the time to a moment and show
// that an event waits for exactly that moment. The event is read by polling, so any
// thread may make it happen; the helpers run on the test's thread, the one that owns the
// ManualLinkClock.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "link_clock.h"

namespace ovra_test {

// Real time allowed for an event the manual time has made due: generous, since a timer
// notices an Advance within about a millisecond of real time.
inline constexpr std::chrono::milliseconds kDueWithin{5000};
// Real time watched to show that an event has not happened before its moment. A short
// watch is enough: nothing on the manual clock can fire until the time is advanced, and
// a timer set for an earlier moment fires within about a millisecond of the Advance.
inline constexpr std::chrono::milliseconds kNotYetFor{20};

// True once happened() holds, polled every millisecond for at most `bound` of real time.
template <typename Happened>
bool WithinRealTime(std::chrono::milliseconds bound, Happened happened) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!happened()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Advances the time by `delay` less one tick and shows that happened() is still false,
// then by the last tick and waits for happened().
template <typename Happened>
::testing::AssertionResult HappensAfterExactly(ovra::ManualLinkClock& clock,
                                               ovra::LinkClock::duration delay, Happened happened) {
  if (happened()) return ::testing::AssertionFailure() << "happened before the time moved";
  const ovra::LinkClock::duration tick(1);
  clock.Advance(delay - tick);
  if (WithinRealTime(kNotYetFor, happened))
    return ::testing::AssertionFailure() << "happened one tick before its moment";
  clock.Advance(tick);
  if (!WithinRealTime(kDueWithin, happened))
    return ::testing::AssertionFailure() << "did not happen at its moment";
  return ::testing::AssertionSuccess();
}

}  // namespace ovra_test
