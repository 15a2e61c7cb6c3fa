#include "retry_timer.h"

#include <easylogging++.h>

RetryTimer::~RetryTimer() { Stop(); }

void RetryTimer::Schedule(std::chrono::milliseconds delay, std::function<void()> call,
                          bool keep_earlier) {
  MutexLock lock(mutex_);
  if (stopped_) return;
  const auto due = ovra::LinkClock::now() + delay;
  if (keep_earlier && call_ && due_ <= due) return;
  call_ = std::move(call);
  due_ = due;
  if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
  wake_.NotifyAll();
}

void RetryTimer::Stop() {
  {
    MutexLock lock(mutex_);
    stopped_ = true;
    call_ = nullptr;
    wake_.NotifyAll();
  }
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void RetryTimer::Run() {
  MutexLock lock(mutex_);
  while (!stopped_) {
    if (!call_) {
      wake_.Wait(mutex_);
      continue;
    }
    // The whole delay in service; slices of it under manual time, so that an Advance is
    // noticed. Woken early (a new call, Stop) or not due yet: look again.
    const auto wait = ovra::LinkClockWaitTraits::to_wait_duration(due_);
    if (wait > ovra::LinkClock::duration::zero()) {
      wake_.WaitUntil(mutex_, std::chrono::steady_clock::now() + wait);
      continue;
    }
    std::function<void()> call = std::move(call_);
    call_ = nullptr;
    lock.Unlock();
    try {
      call();
    } catch (const std::exception& e) {
      LOG(ERROR) << "retry timer: " << e.what();
    } catch (...) {
      LOG(ERROR) << "retry timer: unknown exception";
    }
    lock.Lock();
  }
}
