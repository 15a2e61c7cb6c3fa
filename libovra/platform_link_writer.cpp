// PlatformLink's writer: Send (any thread) writes on the caller's thread or queues, WriteHeld
// writes what a hold queued, Flush and FlushTls drain the queue on the I/O thread; the
// queue's figures for any thread.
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
  WaitForWriterLocked();
  return QueueLoad{out_.frames(), out_.bytes()};
}

std::uint64_t PlatformLink::dropped_total() {
  MutexLock lk(mu_);
  WaitForWriterLocked();
  return dropped_total_;
}

std::uint64_t PlatformLink::written_count() {
  MutexLock lk(mu_);
  WaitForWriterLocked();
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
    // Nothing ahead of this frame and nobody writing: it goes out now (or at the end of the
    // hold), whatever the queue's limits.
    const bool first = WriterFreeLocked() && out_.empty();
    if (!first) {
      if (out_.frames() >= options_.queue_limit ||
          out_.bytes() + frame.size() > options_.queue_limit_bytes) {
        ++dropped_;
        ++dropped_total_;
        return OVRA_E_QUEUE_FULL;
      }
      recovered = dropped_;
      dropped_ = 0;
    }
    if (number != nullptr) *number = accepted_ + 1;
    ++accepted_;
    const bool held = WriteHold::active() && WriteHold::Join(this, weak_from_this());
    if (first && !held) {
      // Hot path: written on the caller's thread straight from the frame, without mu_.
      out_.BeginWriteAhead();
      const iovec iov{frame.data(), frame.size()};
      const OutgoingFrames::Sent sent = SendReleased(&iov, 1);
      int error = 0;
      if (out_.EndWriteAhead(frame, true, sent, &error) == OutgoingFrames::WriteEnd::kDrained) {
        DrainAsSender();  // what other senders queued meanwhile
      } else {
        // The socket is full (or failing): the frame waits at the head of the queue, and the
        // I/O thread finishes it, or finds the error and drops the link; it then goes out
        // whole on the next link.
        HandToFlushLocked();
      }
      return OVRA_OK;
    }
    out_.Push(frame, true);
    if (held) {
      // The hold's end writes it (WriteHeld).
    } else if (WriterFreeLocked()) {
      DrainAsSender();  // frames a hold left waiting, this one behind them
    } else if (link_up_ && !flush_owned_ && !out_.writing() && running_) {
      HandToFlushLocked();  // TLS: the I/O thread writes
    }
  }
  if (recovered > 0) LogDropped(recovered);
  return OVRA_OK;
}

void PlatformLink::WriteHeld() noexcept {
  MutexLock lk(mu_);
  if (out_.empty()) return;
  if (WriterFreeLocked()) {
    DrainAsSender();
  } else if (link_up_ && !flush_owned_ && !out_.writing() && running_) {
    HandToFlushLocked();  // TLS: the I/O thread writes
  }
  // Else the writer's owner, or the next link, writes them.
}

OutgoingFrames::Sent PlatformLink::SendReleased(const iovec* iov, std::size_t count) {
  const int fd = fd_;
  mu_.Unlock();
  const OutgoingFrames::Sent sent = OutgoingFrames::Send(fd, iov, count);
  mu_.Lock();
  write_ended_.NotifyAll();
  if (sent.bytes > 0) last_tx_ns_.store(NowNs(), std::memory_order_relaxed);
  return sent;
}

void PlatformLink::DrainAsSender() {
  // A loss met meanwhile stops the drain: LinkUp resumes it on the next link.
  while (link_up_ && !out_.empty()) {
    iovec iov[OutgoingFrames::kMaxFrames];
    const std::size_t count = out_.BeginWrite(iov);
    const OutgoingFrames::Sent sent = SendReleased(iov, count);
    int error = 0;
    if (out_.EndWrite(sent, &error) != OutgoingFrames::WriteEnd::kDrained) {
      HandToFlushLocked();  // full: the I/O thread waits for room; failing: it drops the link
      return;
    }
  }
}

void PlatformLink::HandToFlushLocked() {
  if (!link_up_) return;  // dropped during the send: LinkUp resumes the drain
  flush_owned_ = true;
  loop_.Post([this] { Flush(); });
}

void PlatformLink::WaitForWriterLocked() {
  while (out_.writing()) write_ended_.Wait(mu_);
}

void PlatformLink::Flush() {
  MutexLock lk(mu_);
  if (!link_up_ || !flush_owned_) return;  // the link dropped meanwhile: LinkUp resumes
  if (queue_only_ && !out_.empty()) {
    FlushTls(lk);
    return;
  }
  // Senders queue behind this flush while its sends run without mu_; it writes what they
  // queued too. (The link cannot drop meanwhile: only this thread drops it.)
  int error = 0;
  OutgoingFrames::WriteEnd end = OutgoingFrames::WriteEnd::kDrained;
  while (end == OutgoingFrames::WriteEnd::kDrained && !out_.empty()) {
    iovec iov[OutgoingFrames::kMaxFrames];
    const std::size_t count = out_.BeginWrite(iov);
    end = out_.EndWrite(SendReleased(iov, count), &error);
  }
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
