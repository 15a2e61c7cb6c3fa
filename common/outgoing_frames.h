// OutgoingFrames: the frames one link has yet to write, oldest first, and the non-blocking
// gathered writes that send them. Both links (to the platform and to the broker's front)
// keep their outgoing bytes here, so a partial write, a full socket and a write error mean
// the same thing on both:
//   - frames leave whole and in order; a write the socket took part of leaves the rest of
//     that frame at the head, and the next write continues inside it;
//   - up to kMaxFrames frames / kMaxBytes bytes go out in one sendmsg;
//   - a frame pushed with `counted` set is a message: written_frames() counts the counted
//     frames written whole, ever, so a link can tell which messages went out;
//   - when a connection ends the owner chooses: Clear() forgets what waits, or
//     RestartFrame() keeps it and sends a partly written head again whole on the next.
//
// A write in three steps lets the owner release its lock while the kernel takes the bytes:
// BeginWrite (or BeginWriteAhead) under the lock marks a write in flight and gathers the
// waiting frames' bytes; Send, without the lock, is the one system call; EndWrite (or
// EndWriteAhead) under the lock accounts for what the socket took. While a write is in
// flight the frames being written stay where they are: Push appends behind them (a deque
// keeps its elements in place on push_back), and PushAtBoundary keeps its frame pending
// until EndWrite puts it at the boundary. RestartFrame, Clear and a second write wait for
// the end of the one in flight (the owner's job).
//
// Not thread-safe: the owning link guards it with its write lock (the annotations are the
// owner's); only Send runs without it. The `fd` of a write is the owner's connected,
// non-blocking-capable socket; every write uses MSG_DONTWAIT | MSG_NOSIGNAL.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace ovra {

class OutgoingFrames {
 public:
  static constexpr std::size_t kMaxFrames = 256;      // frames gathered into one write
  static constexpr std::size_t kMaxBytes = 1u << 20;  // bytes gathered into one write

  enum class WriteEnd {
    kDrained,     // everything was written; nothing waits
    kWouldBlock,  // the socket is full; the rest waits for the next write
    kFailed,      // the socket refused with an error (*error); what waits stays
  };

  // What one send system call did.
  struct Sent {
    std::size_t bytes = 0;  // bytes the socket took
    int error = 0;          // 0, EAGAIN (the socket is full) or the error it refused with
  };

  // Appends a frame behind every waiting one.
  void Push(std::string_view frame, bool counted);
  // Puts `frame` at the next frame boundary after the first `in_flight` frames (those some
  // write is sending now), ahead of the frames that wait behind them, never inside a partly
  // written one. Does nothing when the frame there is the same bytes already: one such frame
  // waiting is enough (a heartbeat). Returns whether it was put in. While a write is in
  // flight the frame is kept pending and EndWrite puts it after the frames that write left
  // partly written (the same rule then), so it never moves a frame being written.
  bool PushAtBoundary(std::string_view frame, std::size_t in_flight);

  // Owner's lock held: marks a write in flight and fills `iov` (kMaxFrames entries) with the
  // unwritten bytes of up to kMaxFrames / kMaxBytes waiting frames; returns the entries
  // used (0 when nothing waits: the write still has to be ended).
  std::size_t BeginWrite(iovec* iov);
  // Owner's lock held, nothing waiting: marks a write in flight of a frame the owner keeps
  // itself and sends ahead of whatever is pushed meanwhile (see EndWriteAhead).
  void BeginWriteAhead();
  // Without the lock: one sendmsg of `iov`.
  static Sent Send(int fd, const iovec* iov, std::size_t count);
  // Owner's lock held: the write begun by BeginWrite took `sent`. kDrained: the socket took
  // bytes (what it did not take, frames pushed meanwhile and frames beyond the bounds may
  // wait: write again while any do); kWouldBlock: it was full; kFailed: it refused with
  // sent.error (*error).
  WriteEnd EndWrite(const Sent& sent, int* error);
  // Owner's lock held: the write of `frame` begun by BeginWriteAhead took `sent`. What the
  // socket did not take (a socket that takes part of a frame is full) waits at the head,
  // ahead of the frames pushed meanwhile; on kFailed the whole frame does unless
  // `keep_on_failure` is false (the caller reports the failure and the frame is not sent).
  WriteEnd EndWriteAhead(std::string_view frame, bool counted, const Sent& sent, int* error,
                         bool keep_on_failure = true);
  // A write is between its Begin and its End.
  bool writing() const { return writing_; }

  // Tests only: called on the writing thread just before each send system call, without
  // the owner's lock, so a test can hold a writer inside its send. Null in service.
  static std::atomic<void (*)()> before_send_for_test;

  // Copies up to kMaxFrames / kMaxBytes whole waiting frames to *out (for a stream that
  // writes asynchronously, such as TLS) and returns their number. They stay waiting until
  // DropFrames. Only while no frame is partly written.
  std::size_t CopyHead(std::string* out) const;
  // The first `n` frames were written whole by someone else (see CopyHead).
  void DropFrames(std::size_t n);

  // The connection ended: a partly written head frame goes out whole on the next one.
  void RestartFrame() { head_offset_ = 0; }
  // Forgets every waiting frame.
  void Clear();

  bool empty() const { return frames_.empty(); }
  std::size_t frames() const { return frames_.size(); }
  // Bytes that wait, partly written frames counted whole.
  std::size_t bytes() const { return bytes_; }
  // Counted frames that wait.
  std::size_t counted_frames() const { return counted_waiting_; }
  bool head_partly_written() const { return head_offset_ > 0; }
  // Counted frames written whole, ever.
  std::uint64_t written_frames() const { return written_frames_; }
  // Bytes handed to a socket, ever (DropFrames adds the frames' sizes).
  std::uint64_t bytes_written() const { return bytes_written_; }

 private:
  struct Frame {
    std::string bytes;
    bool counted;
  };

  // `n` bytes of the waiting frames were written, from head_offset_ on.
  void Consume(std::size_t n);
  void PopHead();
  // Puts `frame` at the boundary after `in_flight` frames unless the same bytes wait there.
  bool InsertAtBoundary(std::string_view frame, std::size_t in_flight);
  // Ends a write in flight: a frame kept pending meanwhile goes to the boundary.
  void FinishWrite();
  // A string holding `frame`, made from a spare buffer when one is kept.
  std::string TakeBuffer(std::string_view frame);

  // The buffers of written frames are kept for the next ones (up to kMaxSpares of at most
  // kMaxSpareCapacity bytes each), so a frame pushed costs no allocation in steady flow.
  static constexpr std::size_t kMaxSpares = 64;
  static constexpr std::size_t kMaxSpareCapacity = 1024;

  std::deque<Frame> frames_;
  std::size_t head_offset_ = 0;  // bytes of frames_.front() already written
  std::size_t bytes_ = 0;
  std::size_t counted_waiting_ = 0;
  std::uint64_t written_frames_ = 0;
  std::uint64_t bytes_written_ = 0;
  bool writing_ = false;
  std::string boundary_pending_;  // PushAtBoundary's frame while a write is in flight
  std::vector<std::string> spares_;
};

}  // namespace ovra
