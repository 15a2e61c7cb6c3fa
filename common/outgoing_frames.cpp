/*
 * Keeps unsent frames in a deque and passes them to a socket without blocking. WriteNow tries a
 * new frame directly and queues what has to be finished later; WriteTo gathers queued frames into
 * sendmsg calls and gives the accepted count to Consume, which retires finished frames through
 * PopHead. They share head_offset_, the part of the front frame already sent, so removing the
 * front frame must also reset it.
 */
#include "outgoing_frames.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <iterator>

namespace ovra {
namespace {

constexpr int kWriteFlags = MSG_DONTWAIT | MSG_NOSIGNAL;

bool WouldBlock(int e) { return e == EAGAIN || e == EWOULDBLOCK; }

}  // namespace

void OutgoingFrames::Push(std::string_view frame, bool counted) {
  frames_.push_back(Frame{std::string(frame), counted});
  bytes_ += frame.size();
  if (counted) ++counted_waiting_;
}

bool OutgoingFrames::PushAtBoundary(std::string_view frame, std::size_t in_flight) {
  std::size_t at = in_flight;
  // With no write in flight, a partly sent head still owns the stream: inserting at 0 would split
  // it, so the new frame goes to index 1.
  if (at == 0 && head_offset_ > 0) at = 1;
  if (at > frames_.size()) at = frames_.size();
  if (at < frames_.size() && frames_[at].bytes == frame) return false;
  frames_.insert(frames_.begin() + static_cast<std::ptrdiff_t>(at),
                 Frame{std::string(frame), false});
  bytes_ += frame.size();
  return true;
}

OutgoingFrames::WriteEnd OutgoingFrames::WriteNow(int fd, std::string_view frame, bool counted,
                                                  int* error, bool keep_on_failure) {
  // One write: a socket that takes part of a frame is full, and the rest is for the drain
  // (the caller's thread does not spin on it).
  std::size_t written = 0;
  WriteEnd end = WriteEnd::kDrained;
  ssize_t n;
  do {
    n = ::send(fd, frame.data(), frame.size(), kWriteFlags);
  } while (n < 0 && errno == EINTR);
  if (n >= 0) {
    written = static_cast<std::size_t>(n);
    bytes_written_ += written;
    if (written < frame.size()) end = WriteEnd::kWouldBlock;
  } else if (WouldBlock(errno)) {
    end = WriteEnd::kWouldBlock;
  } else {
    *error = errno;
    end = WriteEnd::kFailed;
  }
  if (end == WriteEnd::kDrained) {
    if (counted) ++written_frames_;
    return end;
  }
  if (end == WriteEnd::kFailed && !keep_on_failure) return end;
  // A frame begun must be finished (or restarted whole on the next connection).
  Push(frame, counted);
  // Correct only because the queue was empty, which makes the pushed frame the front one. If 60 of
  // 100 bytes were taken, WriteTo resumes at byte 60; after a failure written is 0.
  head_offset_ = written;
  return end;
}

OutgoingFrames::WriteEnd OutgoingFrames::WriteTo(int fd, int* error) {
  while (!frames_.empty()) {
    iovec iov[kMaxFrames];
    std::size_t k = 0;
    std::size_t total = 0;
    // The total is tested before a frame is added, so the last one may carry it past kMaxBytes,
    // and a single larger frame still goes out.
    for (auto it = frames_.begin(); it != frames_.end() && k < kMaxFrames && total < kMaxBytes;
         ++it, ++k) {
      const std::size_t skip = k == 0 ? head_offset_ : 0;
      iov[k].iov_base = const_cast<char*>(it->bytes.data() + skip);
      iov[k].iov_len = it->bytes.size() - skip;
      total += iov[k].iov_len;
    }
    msghdr message{};
    message.msg_iov = iov;
    message.msg_iovlen = k;
    const ssize_t n = ::sendmsg(fd, &message, kWriteFlags);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (WouldBlock(errno)) return WriteEnd::kWouldBlock;
      *error = errno;
      return WriteEnd::kFailed;
    }
    bytes_written_ += static_cast<std::uint64_t>(n);
    Consume(static_cast<std::size_t>(n));
  }
  return WriteEnd::kDrained;
}

std::size_t OutgoingFrames::CopyHead(std::string* out) const {
  std::size_t n = 0;
  for (auto it = frames_.begin(); it != frames_.end() && n < kMaxFrames && out->size() < kMaxBytes;
       ++it, ++n)
    out->append(it->bytes);
  return n;
}

void OutgoingFrames::DropFrames(std::size_t n) {
  for (std::size_t i = 0; i < n && !frames_.empty(); ++i) {
    bytes_written_ += frames_.front().bytes.size() - head_offset_;
    PopHead();
  }
}

void OutgoingFrames::Clear() {
  frames_.clear();
  head_offset_ = 0;
  bytes_ = 0;
  counted_waiting_ = 0;
}

void OutgoingFrames::Consume(std::size_t n) {
  // With frames of 10 and 20 bytes, offset 4 and n = 16: 6 bytes finish the first, the other 10
  // become the second's offset.
  while (n > 0) {
    const std::size_t rest = frames_.front().bytes.size() - head_offset_;
    if (n < rest) {
      head_offset_ += n;
      return;
    }
    n -= rest;
    PopHead();
  }
}

void OutgoingFrames::PopHead() {
  const Frame& head = frames_.front();
  // Push added the full size, so the full size comes off. head refers into the deque and must be
  // read before pop_front.
  bytes_ -= head.bytes.size();
  if (head.counted) {
    ++written_frames_;
    --counted_waiting_;
  }
  frames_.pop_front();
  head_offset_ = 0;
}

}  // namespace ovra
