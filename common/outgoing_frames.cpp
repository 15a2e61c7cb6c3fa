#include "outgoing_frames.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <iterator>
#include <string>

namespace ovra {
namespace {

constexpr int kWriteFlags = MSG_DONTWAIT | MSG_NOSIGNAL;

bool WouldBlock(int e) { return e == EAGAIN || e == EWOULDBLOCK; }

}  // namespace

void OutgoingFrames::Push(std::string_view frame, bool counted) {
  frames_.push_back(Frame{TakeBuffer(frame), counted});
  bytes_ += frame.size();
  if (counted) ++counted_waiting_;
}

std::atomic<void (*)()> OutgoingFrames::before_send_for_test{nullptr};

bool OutgoingFrames::PushAtBoundary(std::string_view frame, std::size_t in_flight) {
  if (!writing_) return InsertAtBoundary(frame, in_flight);
  // A write is in flight: an insert could move the frames it is sending.
  if (!boundary_pending_.empty()) return false;
  boundary_pending_.assign(frame);
  return true;
}

bool OutgoingFrames::InsertAtBoundary(std::string_view frame, std::size_t in_flight) {
  std::size_t at = in_flight;
  if (at == 0 && head_offset_ > 0) at = 1;
  if (at > frames_.size()) at = frames_.size();
  if (at < frames_.size() && frames_[at].bytes == frame) return false;
  frames_.insert(frames_.begin() + static_cast<std::ptrdiff_t>(at),
                 Frame{TakeBuffer(frame), false});
  bytes_ += frame.size();
  return true;
}

std::size_t OutgoingFrames::BeginWrite(iovec* iov) {
  writing_ = true;
  std::size_t k = 0;
  std::size_t total = 0;
  for (auto it = frames_.begin(); it != frames_.end() && k < kMaxFrames && total < kMaxBytes;
       ++it, ++k) {
    const std::size_t skip = k == 0 ? head_offset_ : 0;
    iov[k].iov_base = const_cast<char*>(it->bytes.data() + skip);
    iov[k].iov_len = it->bytes.size() - skip;
    total += iov[k].iov_len;
  }
  return k;
}

void OutgoingFrames::BeginWriteAhead() { writing_ = true; }

OutgoingFrames::Sent OutgoingFrames::Send(int fd, const iovec* iov, std::size_t count) {
  if (auto hook = before_send_for_test.load(std::memory_order_acquire)) hook();
  msghdr message{};
  message.msg_iov = const_cast<iovec*>(iov);
  message.msg_iovlen = count;
  ssize_t n;
  do {
    n = ::sendmsg(fd, &message, kWriteFlags);
  } while (n < 0 && errno == EINTR);
  if (n >= 0) return Sent{static_cast<std::size_t>(n), 0};
  return Sent{0, WouldBlock(errno) ? EAGAIN : errno};
}

OutgoingFrames::WriteEnd OutgoingFrames::EndWrite(const Sent& sent, int* error) {
  bytes_written_ += sent.bytes;
  Consume(sent.bytes);
  FinishWrite();
  if (sent.error == EAGAIN) return WriteEnd::kWouldBlock;
  if (sent.error != 0) {
    *error = sent.error;
    return WriteEnd::kFailed;
  }
  return WriteEnd::kDrained;
}

OutgoingFrames::WriteEnd OutgoingFrames::EndWriteAhead(std::string_view frame, bool counted,
                                                       const Sent& sent, int* error,
                                                       bool keep_on_failure) {
  bytes_written_ += sent.bytes;
  WriteEnd end = WriteEnd::kDrained;
  if (sent.error == EAGAIN || (sent.error == 0 && sent.bytes < frame.size())) {
    end = WriteEnd::kWouldBlock;
  } else if (sent.error != 0) {
    *error = sent.error;
    end = WriteEnd::kFailed;
  }
  if (end == WriteEnd::kDrained) {
    if (counted) ++written_frames_;
  } else if (end == WriteEnd::kWouldBlock || keep_on_failure) {
    // A frame begun must be finished (or restarted whole on the next connection), ahead of
    // the frames pushed while it was in flight.
    frames_.push_front(Frame{std::string(frame), counted});
    bytes_ += frame.size();
    if (counted) ++counted_waiting_;
    head_offset_ = sent.bytes;
  }
  FinishWrite();
  return end;
}

void OutgoingFrames::FinishWrite() {
  writing_ = false;
  if (boundary_pending_.empty()) return;
  InsertAtBoundary(boundary_pending_, 0);
  boundary_pending_.clear();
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
  boundary_pending_.clear();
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
  Frame& head = frames_.front();
  bytes_ -= head.bytes.size();
  if (head.counted) {
    ++written_frames_;
    --counted_waiting_;
  }
  if (spares_.size() < kMaxSpares && head.bytes.capacity() <= kMaxSpareCapacity)
    spares_.push_back(std::move(head.bytes));
  frames_.pop_front();
  head_offset_ = 0;
}

std::string OutgoingFrames::TakeBuffer(std::string_view frame) {
  if (spares_.empty() || frame.size() > kMaxSpareCapacity) return std::string(frame);
  std::string buffer = std::move(spares_.back());
  spares_.pop_back();
  buffer.clear();
  buffer.append(frame);  // within its capacity: a copy, no allocation
  return buffer;
}

}  // namespace ovra
