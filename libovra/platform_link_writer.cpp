// PlatformLink's writer: Send (any thread) writes on the caller's thread or queues, Flush
// and FlushTls drain the queue on the I/O thread; the queue's figures for any thread.
#include <easylogging++.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "frame_dispatch.h"
#include "platform_link.h"
#include "platform_link_internal.h"

namespace ovra {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using namespace platform_link_detail;

}  // namespace

PlatformLink::QueueLoad PlatformLink::queue_load() {
  MutexLock lk(mu_);
  return QueueLoad{queue_.size(), queued_bytes_};
}

std::uint64_t PlatformLink::dropped_total() {
  MutexLock lk(mu_);
  return dropped_total_;
}

void PlatformLink::PushFrameLocked(const std::string& frame) {
  queue_.push_back(frame);
  queued_bytes_ += frame.size();
}

void PlatformLink::PopFrontLocked() {
  // Messages leave the queue in the order of their numbers; heartbeats have none.
  if (!IsHeartbeatFrame(queue_.front())) ++written_;
  queued_bytes_ -= queue_.front().size();
  queue_.pop_front();
}

std::uint64_t PlatformLink::written_count() {
  MutexLock lk(mu_);
  return written_;
}

// ---- sending --------------------------------------------------------------------------

int PlatformLink::Send(std::uint32_t type, const google::protobuf::MessageLite* msg,
                       std::uint64_t* number) {
  if (number != nullptr) *number = 0;
  thread_local std::string frame;
  frame.clear();
  if (msg != nullptr) {
    if (!wire::AppendFrame(frame, type, *msg)) {
      LOG(ERROR) << "libovra: " << FrameTypeName(type) << " not sent: larger than the frame bound";
      return OVRA_E_PROTOCOL;
    }
  } else {
    wire::AppendEmptyFrame(frame, type);
  }
  std::size_t recovered = 0;
  {
    MutexLock lk(mu_);
    if (closed_) return OVRA_E_STATE;
    if (link_up_ && queue_.empty() && !flush_owned_ && !queue_only_) {
      // Hot path: nothing ahead of this frame, write it on the caller's thread.
      const ssize_t n = ::send(fd_, frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) bytes_written_ += static_cast<std::uint64_t>(n);
      if (number != nullptr) *number = accepted_ + 1;
      ++accepted_;
      if (n == static_cast<ssize_t>(frame.size())) {
        ++written_;
        last_tx_ns_.store(NowNs(), std::memory_order_relaxed);
        return OVRA_OK;
      }
      // The socket is full (or failing): the I/O thread finishes this frame, or finds the
      // error and drops the link; the frame then goes out whole on the next link.
      PushFrameLocked(frame);
      front_offset_ = n > 0 ? static_cast<std::size_t>(n) : 0;
      flush_owned_ = true;
      asio::post(io_, [this] { Flush(); });
      return OVRA_OK;
    }
    if (queue_.size() >= options_.queue_limit ||
        queued_bytes_ + frame.size() > options_.queue_limit_bytes) {
      ++dropped_;
      ++dropped_total_;
      return OVRA_E_QUEUE_FULL;
    }
    recovered = dropped_;
    dropped_ = 0;
    if (number != nullptr) *number = accepted_ + 1;
    ++accepted_;
    PushFrameLocked(frame);
    if (link_up_ && !flush_owned_ && running_) {
      flush_owned_ = true;
      asio::post(io_, [this] { Flush(); });
    }
  }
  if (recovered > 0) LogDropped(recovered);
  return OVRA_OK;
}

void PlatformLink::Flush() {
  MutexLock lk(mu_);
  if (!link_up_ || !flush_owned_) return;  // the link dropped meanwhile: LinkUp resumes
  if (queue_only_ && !queue_.empty()) {
    FlushTls(lk);
    return;
  }
  while (!queue_.empty()) {
    iovec iov[kMaxIov];
    int k = 0;
    std::size_t total = 0;
    for (auto it = queue_.begin(); it != queue_.end() && k < kMaxIov && total < kMaxWriteBytes;
         ++it, ++k) {
      const std::size_t skip = k == 0 ? front_offset_ : 0;
      iov[k].iov_base = const_cast<char*>(it->data() + skip);
      iov[k].iov_len = it->size() - skip;
      total += iov[k].iov_len;
    }
    msghdr mh{};
    mh.msg_iov = iov;
    mh.msg_iovlen = static_cast<std::size_t>(k);
    const ssize_t n = ::sendmsg(fd_, &mh, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        // Wait until the socket takes more; senders keep queueing behind us. (A flush
        // of the heartbeat tick may find the wait armed already.)
        if (write_wait_) return;
        write_wait_ = true;
        socket_.async_wait(asio::socket_base::wait_write,
                           [this, gen = link_gen_](const boost::system::error_code& e) {
                             if (gen != link_gen_) return;
                             write_wait_ = false;
                             if (!e) Flush();
                           });
        return;
      }
      const std::string why = std::strerror(errno);
      lk.Unlock();
      LinkLost(OVRA_E_LINK_LOST, "write failed: " + why);
      return;
    }
    last_tx_ns_.store(NowNs(), std::memory_order_relaxed);
    bytes_written_ += static_cast<std::uint64_t>(n);
    std::size_t left = static_cast<std::size_t>(n);
    while (left > 0) {
      const std::size_t rest = queue_.front().size() - front_offset_;
      if (left >= rest) {
        left -= rest;
        PopFrontLocked();
        front_offset_ = 0;
      } else {
        front_offset_ += left;
        left = 0;
      }
    }
  }
  flush_owned_ = false;
  const std::size_t recovered = dropped_;
  dropped_ = 0;
  lk.Unlock();
  if (recovered > 0) LogDropped(recovered);
}

void PlatformLink::LogDropped(std::size_t count) const {
  LOG(ERROR) << "libovra: " << count
             << " messages dropped because the outgoing queue was full (limits "
             << options_.queue_limit << " messages, " << options_.queue_limit_bytes << " bytes)";
}

// One write of up to kMaxIov frames / kMaxWriteBytes on the TLS stream; its completion
// drops those frames from the queue and calls Flush again. The frames stay queued while
// the write is in flight, so a loss sends them again whole on the next link.
void PlatformLink::FlushTls(MutexLock& lk) {
  if (tls_writing_) {
    lk.Unlock(mu_);
    return;  // the write in flight continues the drain
  }
  auto out = std::make_shared<std::string>();
  std::size_t frames = 0;
  for (auto it = queue_.begin();
       it != queue_.end() && frames < kMaxIov && out->size() < kMaxWriteBytes; ++it, ++frames)
    out->append(*it);
  lk.Unlock(mu_);
  tls_writing_ = true;
  tls_write_frames_ = frames;
  asio::async_write(
      *tls_, asio::buffer(*out),
      [this, gen = link_gen_, frames, out, keep = tls_](const error_code& e, std::size_t) {
        if (gen != link_gen_) return;
        tls_writing_ = false;
        tls_write_frames_ = 0;
        if (e) {
          LinkLost(OVRA_E_LINK_LOST, "write failed: " + e.message());
          return;
        }
        last_tx_ns_.store(NowNs(), std::memory_order_relaxed);
        {
          MutexLock g(mu_);
          bytes_written_ += out->size();  // what the stream took; the records add a little
          for (std::size_t i = 0; i < frames && !queue_.empty(); ++i) PopFrontLocked();
        }
        Flush();
      });
}

}  // namespace ovra
