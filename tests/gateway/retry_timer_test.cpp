// RetryTimer on manual time: a call runs at its moment and not a tick before; a later
// Schedule replaces the pending call unless that one is due sooner and keep_earlier is
// set; Stop drops what is pending.
#include "retry_timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "link_clock.h"
#include "manual_time_steps.h"

namespace {

using namespace std::chrono_literals;
using ovra_test::HappensAfterExactly;
using ovra_test::kNotYetFor;
using ovra_test::WithinRealTime;

TEST(RetryTimerTest, RunsTheCallAtItsMomentOnce) {
  ovra::ManualLinkClock clock;
  RetryTimer timer;
  std::atomic<int> runs{0};
  timer.Schedule(200ms, [&] { ++runs; });
  EXPECT_TRUE(HappensAfterExactly(clock, 200ms, [&] { return runs == 1; }));
  clock.Advance(1h);
  EXPECT_FALSE(WithinRealTime(kNotYetFor, [&] { return runs > 1; }));
}

// Two calls scheduled one after the other, the first for 100 ms, the second for 300 ms
// later with or without keep_earlier: which one runs, and when.
TEST(RetryTimerTest, ASecondScheduleReplacesOrYieldsToTheFirst) {
  struct Case {
    const char* name;
    bool keep_earlier;
    std::string runs;                // the call that runs
    ovra::LinkClock::duration when;  // from the Schedule calls
  };
  const Case cases[] = {
      {"replaced", false, "second", 300ms},
      {"earlier kept", true, "first", 100ms},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    ovra::ManualLinkClock clock;
    RetryTimer timer;
    std::atomic<int> first{0}, second{0};
    timer.Schedule(100ms, [&] { ++first; });
    timer.Schedule(
        300ms, [&] { ++second; }, t.keep_earlier);
    std::atomic<int>& ran = t.runs == "first" ? first : second;
    std::atomic<int>& dropped = t.runs == "first" ? second : first;
    EXPECT_TRUE(HappensAfterExactly(clock, t.when, [&] { return ran == 1; }));
    clock.Advance(1h);
    EXPECT_FALSE(WithinRealTime(kNotYetFor, [&] { return dropped > 0 || ran > 1; }));
  }
}

TEST(RetryTimerTest, StopDropsThePendingCallAndLaterSchedules) {
  ovra::ManualLinkClock clock;
  RetryTimer timer;
  std::atomic<int> runs{0};
  timer.Schedule(100ms, [&] { ++runs; });
  timer.Stop();
  timer.Schedule(100ms, [&] { ++runs; });
  clock.Advance(1h);
  EXPECT_FALSE(WithinRealTime(kNotYetFor, [&] { return runs > 0; }));
}

}  // namespace
