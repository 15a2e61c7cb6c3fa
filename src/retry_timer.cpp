#include "retry_timer.h"

#include <easylogging++.h>

RetryTimer::~RetryTimer() { Stop(); }

void RetryTimer::Schedule(std::chrono::milliseconds delay, std::function<void()> call,
                          bool keep_earlier) {
  MutexLock lock(mutex_);
  if (stopped_) return;
  const auto due = std::chrono::steady_clock::now() + delay;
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
    if (wake_.WaitUntil(mutex_, due_) != std::cv_status::timeout) continue;
    if (std::chrono::steady_clock::now() < due_ || !call_) continue;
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
