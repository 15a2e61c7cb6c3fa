// WriteHold: for its scope, the links the calling thread sends on hold their writes, so the
// frames one piece of work produces (the reports of one read from the broker's front)
// leave in one gathered write at its end instead of in one write each.
//
// A link whose send finds a hold on its thread (Join) queues the frame as it would behind
// a busy writer and is called back (HeldWriter::WriteHeld) once, on this same thread, when
// the outermost hold ends; holds nest. The hold keeps only a weak reference to each link
// that joined: a link destroyed meanwhile (by any thread) is skipped, and one still alive
// is kept alive for its call.
//
// Threads: a hold and its calls belong to the thread that made it; Join and active() look
// at the calling thread's hold only. WriteHeld must not throw.
#pragma once

#include <memory>

namespace ovra {

// What a link gives a hold to be called back at its end.
class HeldWriter {
 public:
  // The hold ended: writes (or hands to its own I/O thread) what the thread queued.
  virtual void WriteHeld() noexcept = 0;

 protected:
  ~HeldWriter() = default;
};

class WriteHold {
 public:
  WriteHold();
  ~WriteHold();
  WriteHold(const WriteHold&) = delete;
  WriteHold& operator=(const WriteHold&) = delete;

  // Whether the calling thread is inside a hold.
  static bool active();
  // Inside a hold: `writer` is called at its end, once however often it joins; `alive`
  // tells whether it still exists then. False (nothing held) outside a hold or when
  // `alive` is empty: the caller writes as usual.
  static bool Join(HeldWriter* writer, std::weak_ptr<const void> alive);
};

}  // namespace ovra
