// The bound on one gathered query answer: the broker's answers come as one callback per
// record until the one marked last, and a front that never marks one would make a
// gathering grow without end. AnswerBound counts the records of the answer in progress;
// the record that passes the limit cuts the answer off, and the rest of that answer
// (same request id, up to its last record) is dropped while answers to other requests
// are counted afresh. The request ids of the last kRememberedCuts cut-off answers are
// kept, so a retried query is not mixed with the answer it replaces.
//
// Threads: no lock of its own; each owner uses it on one thread or under its own lock
// (the session's on the trader API's thread, the order flow's under its reconcile lock).
#pragma once

#include <cstddef>
#include <set>

class AnswerBound {
 public:
  enum class Verdict {
    kGather,  // a record to gather
    kCutNow,  // this record passes the limit: discard the gathering and answer it failed
    kDrop,    // a record of an answer cut off earlier
  };

  static constexpr std::size_t kRememberedCuts = 16;

  explicit AnswerBound(std::size_t limit) : limit_(limit) {}

  // One callback (a record, an error or an empty last record) of the answer to
  // request_id. Counting restarts after every last record.
  Verdict Count(int request_id, bool is_last);
  // A new answer is expected: the count restarts; a cut-off answer stays dropped.
  void StartAnswer() { records_ = 0; }
  // The connection is gone, and with it every answer in progress.
  void Clear();

  std::size_t limit() const { return limit_; }
  void set_limit(std::size_t limit) { limit_ = limit; }

 private:
  std::size_t limit_;
  std::size_t records_ = 0;
  std::set<int> cut_requests_;  // request ids of cut-off answers not yet ended
};
