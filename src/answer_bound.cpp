/*
 * Counts the callbacks of one answer against the limit and remembers cut-off request ids until
 * their last record arrives.
 */
#include "answer_bound.h"

AnswerBound::Verdict AnswerBound::Count(int request_id, bool is_last) {
  auto cut = cut_requests_.find(request_id);
  if (cut != cut_requests_.end()) {
    if (is_last) cut_requests_.erase(cut);
    return Verdict::kDrop;
  }
  if (++records_ > limit_) {
    records_ = 0;
    // A cut on the last record leaves nothing to drop, so its id is not kept.
    if (!is_last) {
      // Request ids grow: the oldest cut-off answer is forgotten first.
      if (cut_requests_.size() >= kRememberedCuts) cut_requests_.erase(cut_requests_.begin());
      cut_requests_.insert(request_id);
    }
    return Verdict::kCutNow;
  }
  if (is_last) records_ = 0;
  return Verdict::kGather;
}

void AnswerBound::Clear() {
  records_ = 0;
  cut_requests_.clear();
}
