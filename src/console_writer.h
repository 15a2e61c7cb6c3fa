// A console (standard output or standard error) that can never hold up the thread that
// logs: lines are handed to a writer thread through a bounded queue, and a line that finds
// the queue full, or that the console refuses (its reader is gone), is dropped and counted.
//
// Threads: Offer, Flush and the counters are called from any thread; they hold the
// object's mutex only for queue operations, never during a write. Only the writer thread
// writes to the descriptor. The notices are called with no lock of this object held.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <thread>

#include "thread_annotations.h"

class ConsoleWriter {
 public:
  struct Notices {
    // Lines start being dropped after the console took its lines: called once per spell
    // of drops, by the thread whose line was dropped or by the writer thread.
    std::function<void()> dropping;
    // The text written to the console before the first line it takes after `dropped`
    // lines were dropped (with its newline).
    std::function<std::string(uint64_t dropped)> resumed_text;
    // Called on the writer thread once that text reached the console.
    std::function<void(const std::string& text)> resumed;
  };

  // fd stays open and owned by the caller. max_queued_bytes bounds the lines waiting,
  // the one being written included.
  ConsoleWriter(int fd, std::size_t max_queued_bytes, Notices notices);
  // Stops and joins the writer thread: only when it is not stuck in a write (the gateway
  // keeps its consoles for the life of the process and never destroys them).
  ~ConsoleWriter();
  ConsoleWriter(const ConsoleWriter&) = delete;
  ConsoleWriter& operator=(const ConsoleWriter&) = delete;

  // Queues one whole line (with its newline), or drops it when the queue is full.
  // Never waits for the console.
  void Offer(std::string line) EXCLUDES(mutex_);

  // Waits at most `limit` until every queued line has been written (or refused). True
  // when the queue is empty.
  bool Flush(std::chrono::milliseconds limit) EXCLUDES(mutex_);

  // Lines dropped since the console last took a line after drops (not reported yet).
  uint64_t unreported_drops() const EXCLUDES(mutex_);
  // Every line dropped since start.
  uint64_t total_drops() const EXCLUDES(mutex_);
  // Lines that have not reached the console: dropped and not reported, queued, or in the
  // writer's hands.
  uint64_t unwritten_lines() const EXCLUDES(mutex_);

 private:
  struct Entry {
    std::string line;
    uint64_t dropped_before = 0;  // lines dropped just before this one: said first
  };
  void Run() EXCLUDES(mutex_);
  // Counts one dropped line; true when it starts a spell of drops. Under mutex_.
  bool CountDropLocked() REQUIRES(mutex_);

  const int fd_;
  const std::size_t max_queued_bytes_;
  const Notices notices_;

  mutable Mutex mutex_;
  CondVar work_;
  CondVar idle_;
  std::deque<Entry> queue_ GUARDED_BY(mutex_);
  std::size_t queued_bytes_ GUARDED_BY(mutex_) = 0;  // the line in the writer's hands included
  bool writing_ GUARDED_BY(mutex_) = false;
  uint64_t pending_drops_ GUARDED_BY(mutex_) = 0;  // dropped since the last line queued
  uint64_t unreported_drops_ GUARDED_BY(mutex_) = 0;
  uint64_t total_drops_ GUARDED_BY(mutex_) = 0;
  bool dropping_ GUARDED_BY(mutex_) = false;
  bool stop_ GUARDED_BY(mutex_) = false;
  std::thread thread_;
};
