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
  return QueueLoad{out_.frames(), out_.bytes()};
}

std::uint64_t PlatformLink::dropped_total() {
  MutexLock lk(mu_);
  return dropped_total_;
}

std::uint64_t PlatformLink::written_count() {
  MutexLock lk(mu_);
  return out_.written_frames();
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
    if (link_up_ && out_.empty() && !flush_owned_ && !queue_only_) {
      // Hot path: nothing ahead of this frame, write it on the caller's thread.
      if (number != nullptr) *number = accepted_ + 1;
      ++accepted_;
      int error = 0;
      if (out_.WriteNow(fd_, frame, true, &error) == OutgoingFrames::WriteEnd::kDrained) {
        last_tx_ns_.store(NowNs(), std::memory_order_relaxed);
        return OVRA_OK;
      }
      // The socket is full (or failing): the frame waits at the head of the queue, and the
      // I/O thread finishes it, or finds the error and drops the link; it then goes out
      // whole on the next link.
      flush_owned_ = true;
      asio::post(io_, [this] { Flush(); });
      return OVRA_OK;
    }
    if (out_.frames() >= options_.queue_limit ||
        out_.bytes() + frame.size() > options_.queue_limit_bytes) {
      ++dropped_;
      ++dropped_total_;
      return OVRA_E_QUEUE_FULL;
    }
    recovered = dropped_;
    dropped_ = 0;
    if (number != nullptr) *number = accepted_ + 1;
    ++accepted_;
    out_.Push(frame, true);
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
  if (queue_only_ && !out_.empty()) {
    FlushTls(lk);
    return;
  }
  const std::uint64_t before = out_.bytes_written();
  int error = 0;
  const OutgoingFrames::WriteEnd end = out_.WriteTo(fd_, &error);
  if (out_.bytes_written() != before) last_tx_ns_.store(NowNs(), std::memory_order_relaxed);
  if (end == OutgoingFrames::WriteEnd::kWouldBlock) {
    // Wait until the socket takes more; senders keep queueing behind us. (A flush of the
    // heartbeat tick may find the wait armed already.)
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
  if (end == OutgoingFrames::WriteEnd::kFailed) {
    const std::string why = std::strerror(error);
    lk.Unlock();
    LinkLost(OVRA_E_LINK_LOST, "write failed: " + why);
    return;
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

// One write of up to OutgoingFrames::kMaxFrames frames / kMaxBytes on the TLS stream; its
// completion drops those frames from the queue and calls Flush again. The frames stay queued while
// the write is in flight, so a loss sends them again whole on the next link.
void PlatformLink::FlushTls(MutexLock& lk) {
  if (tls_writing_) {
    lk.Unlock(mu_);
    return;  // the write in flight continues the drain
  }
  auto out = std::make_shared<std::string>();
  const std::size_t frames = out_.CopyHead(out.get());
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
          // Counts the frames' bytes as written: what the stream took (its records add a little).
          out_.DropFrames(frames);
        }
        Flush();
      });
}

}  // namespace ovra
