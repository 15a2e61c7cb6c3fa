#include "link_clock.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>

#include "link_timer.h"

namespace ovra {
namespace {

using namespace std::chrono_literals;

TEST(LinkClockTest, ManualTimeMovesOnlyWhenAdvanced) {
  const auto before = LinkClock::now();
  {
    ManualLinkClock clock;
    EXPECT_TRUE(LinkClock::manual());
    const auto start = LinkClock::now();
    EXPECT_GE(start, before);
    EXPECT_EQ(LinkClock::now(), start);  // stands still
    clock.Advance(1500ms);
    clock.Advance(-1s);  // ignored: time never goes back
    EXPECT_EQ(LinkClock::now() - start, 1500ms);
  }
  EXPECT_FALSE(LinkClock::manual());
  EXPECT_GE(LinkClock::now(), before);
}

// A timer fires when manual time reaches its moment, not a tick before, and without the
// test sleeping through the timer's real length.
TEST(LinkClockTest, TimerFiresWhenManualTimeReachesItsMoment) {
  ManualLinkClock clock;
  boost::asio::io_context io;
  LinkTimer timer(io);
  bool fired = false;
  timer.expires_after(10s);
  timer.async_wait([&](const boost::system::error_code& ec) { fired = !ec; });

  clock.Advance(10s - 1ns);
  for (int i = 0; i < 5; ++i) io.poll();
  EXPECT_FALSE(fired) << "fired before its moment";

  clock.Advance(1ns);
  const auto real_start = std::chrono::steady_clock::now();
  while (!fired && std::chrono::steady_clock::now() - real_start < 5s) io.run_one_for(100ms);
  EXPECT_TRUE(fired);
  EXPECT_LT(std::chrono::steady_clock::now() - real_start, 1s) << "waited out real time";
}

// In service the wait is the timer's whole length: no polling.
TEST(LinkClockTest, RealTimeWaitsAreNotSliced) {
  EXPECT_EQ(LinkClockWaitTraits::to_wait_duration(LinkClock::duration(5s)), 5s);
  EXPECT_EQ(LinkClockWaitTraits::to_wait_duration(LinkClock::duration(-5s)), 0s);
  ManualLinkClock clock;
  EXPECT_EQ(LinkClockWaitTraits::to_wait_duration(LinkClock::duration(5s)), 1ms);
}

}  // namespace
}  // namespace ovra
