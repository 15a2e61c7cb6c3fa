// SendGate: holds the first send system call of OutgoingFrames made after Arm, inside the
// send (the link's write lock released), until Release; it also counts the send calls
// made while it is installed. The window in which another thread finds the writer busy is
// then open for as long as the test wants, on any machine.
//
// Threads: Arm, WaitHolding, Release and sends() on the test thread; the hook runs on the
// writing thread. One gate at a time (it installs the process-wide test hook).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "outgoing_frames.h"

namespace ovra::test {

class SendGate {
 public:
  SendGate() {
    instance_.store(this);
    OutgoingFrames::before_send_for_test.store(&Hook);
  }
  ~SendGate() {
    Release();
    OutgoingFrames::before_send_for_test.store(nullptr);
    instance_.store(nullptr);
  }
  SendGate(const SendGate&) = delete;
  SendGate& operator=(const SendGate&) = delete;

  // The next send is held.
  void Arm() {
    std::lock_guard<std::mutex> lock(mutex_);
    armed_ = true;
    released_ = false;
  }
  // Waits until a send is held; false after `timeout` without one.
  bool WaitHolding(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [this] { return holding_; });
  }
  // The held send goes on.
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }
  // Send calls since the gate was made.
  int sends() const { return sends_.load(); }

 private:
  static void Hook() {
    SendGate* const held = instance_.load();
    if (held == nullptr) return;
    SendGate& gate = *held;
    gate.sends_.fetch_add(1);
    std::unique_lock<std::mutex> lock(gate.mutex_);
    if (!gate.armed_) return;
    gate.armed_ = false;
    gate.holding_ = true;
    gate.cv_.notify_all();
    gate.cv_.wait(lock, [&gate] { return gate.released_; });
    gate.holding_ = false;
  }

  static inline std::atomic<SendGate*> instance_{nullptr};
  std::mutex mutex_;
  std::condition_variable cv_;
  bool armed_ = false;
  bool holding_ = false;
  bool released_ = false;
  std::atomic<int> sends_{0};
};

}  // namespace ovra::test
