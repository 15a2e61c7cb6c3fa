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
// Not thread-safe: the owning link guards it with its write lock (the annotations are the
// owner's). The `fd` of a write is the owner's connected, non-blocking-capable socket;
// every write uses MSG_DONTWAIT | MSG_NOSIGNAL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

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

  // Appends a frame behind every waiting one.
  void Push(std::string_view frame, bool counted);
  // Puts `frame` at the next frame boundary after the first `in_flight` frames (those some
  // write is sending now), ahead of the frames that wait behind them, never inside a partly
  // written one. Does nothing when the frame there is the same bytes already: one such frame
  // waiting is enough (a heartbeat). Returns whether it was put in.
  bool PushAtBoundary(std::string_view frame, std::size_t in_flight);

  // With nothing waiting: writes `frame` at once, in one send (a socket that takes part of
  // it is full: the rest is for WriteTo). What the socket does not take waits here
  // as the head frame; on kFailed the whole frame waits, or nothing when `keep_on_failure`
  // is false (the caller reports the failure and the frame is not sent).
  WriteEnd WriteNow(int fd, std::string_view frame, bool counted, int* error,
                    bool keep_on_failure = true);
  // Writes what waits, in gathered writes, until done, the socket is full or it fails.
  WriteEnd WriteTo(int fd, int* error);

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

  std::deque<Frame> frames_;
  std::size_t head_offset_ = 0;  // bytes of frames_.front() already written
  std::size_t bytes_ = 0;
  std::size_t counted_waiting_ = 0;
  std::uint64_t written_frames_ = 0;
  std::uint64_t bytes_written_ = 0;
};

}  // namespace ovra
