// RetryTimer: runs one function once after a delay, on a thread of its own. Scheduling
// again replaces what was pending (the earlier deadline wins when keep_earlier is set).
// The order flow uses it to retry a reconciliation the broker refused or answered with
// an error, and to judge orders that were too recent for the last order query.
//
// Time: the delay is on LinkClock (link_clock.h), the steady clock in service; while a
// test's ManualLinkClock owns the time, the call runs once the test has advanced the time
// to its moment (noticed within about a millisecond), never before.
//
// Threads: Schedule, Cancel and the destructor may be called from any thread except the
// timer's own (the function must not destroy its timer). The function runs on the
// timer's thread with no lock of this class held. The destructor cancels what is pending
// and joins the thread.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "link_clock.h"
#include "thread_annotations.h"

class RetryTimer {
 public:
  RetryTimer() = default;
  ~RetryTimer();
  RetryTimer(const RetryTimer&) = delete;
  RetryTimer& operator=(const RetryTimer&) = delete;

  // Runs call after delay. A pending call is replaced; with keep_earlier a pending call
  // due sooner stays and this one is dropped (it would only repeat it).
  void Schedule(std::chrono::milliseconds delay, std::function<void()> call,
                bool keep_earlier = false) EXCLUDES(mutex_);
  // Drops what is pending and stops the thread; later Schedule calls do nothing.
  void Stop() EXCLUDES(mutex_);

 private:
  void Run() EXCLUDES(mutex_);

  Mutex mutex_;
  CondVar wake_;
  std::function<void()> call_ GUARDED_BY(mutex_);
  ovra::LinkClock::time_point due_ GUARDED_BY(mutex_);
  bool stopped_ GUARDED_BY(mutex_) = false;
  // Started by the first Schedule, under mutex_. Stop joins it without the lock: once
  // Stop has set stopped_, no Schedule writes it any more.
  std::thread thread_;
};
