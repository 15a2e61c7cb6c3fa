// PlatformLink's heartbeats and liveness (I/O thread): the heartbeat tick, where a
// heartbeat enters a backlog, and how the service is seen reading what waits for it.
#include <easylogging++.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <string>

#include "peer_window.h"
#include "platform_link.h"
#include "platform_link_internal.h"

namespace ovra {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using namespace platform_link_detail;

}  // namespace

void PlatformLink::StartHeartbeat(Clock::time_point from) {
  heartbeat_timer_.expires_at(from + std::chrono::milliseconds(options_.heartbeat_ms));
  const std::uint64_t gen = link_gen_;
  heartbeat_timer_.async_wait([this, gen](const boost::system::error_code& e) {
    if (e || gen != link_gen_ || stopping_) return;
    OnHeartbeatTick();
  });
}

void PlatformLink::OnHeartbeatTick() {
  const auto now = Clock::now();
  // Bytes waiting unread mean the service spoke while a long handler held this thread.
  boost::system::error_code ec;
  if (Sock().available(ec) > 0 && !ec) last_rx_ = now;
  NoteServiceReading(now);
  if (now - std::max(last_rx_, last_peer_read_) >=
      std::chrono::milliseconds(3 * options_.heartbeat_ms)) {
    LOG(ERROR) << "libovra: the platform service has sent nothing and read nothing for three "
                  "heartbeat periods ("
               << 3 * options_.heartbeat_ms << " ms)";
    LinkLost(OVRA_E_HEARTBEAT, "heartbeat timeout");
    return;
  }
  const std::int64_t idle_ns = Ns(now) - last_tx_ns_.load(std::memory_order_relaxed);
  const bool idle = idle_ns >= std::int64_t{options_.heartbeat_ms} * 500000;  // half a period
  // A service that sent nothing for a period gets a heartbeat to answer, however busy
  // the link is with messages it does not answer.
  const bool unanswered = now - last_rx_ >= std::chrono::milliseconds(options_.heartbeat_ms);
  bool flush_now = false;
  {
    MutexLock lk(mu_);
    const bool backlog = !out_.empty() || flush_owned_ || out_.writing();
    const bool due = backlog || idle || unanswered;
    if (link_up_ && due && (backlog || queue_only_)) {
      // Every period while messages wait, whatever their number: a slow service must
      // still get a heartbeat to answer before the backlog is through.
      QueueHeartbeatLocked();
      // A plain socket takes bytes again well before it reports itself writable (a third
      // of its buffer free): write now, so the heartbeat enters the stream this period.
      flush_now = !queue_only_;
    } else if (link_up_ && due) {
      // The writer is free and nothing waits: written here, without mu_ during the send.
      out_.BeginWriteAhead();
      const iovec iov{const_cast<char*>(HeartbeatFrame().data()), HeartbeatFrame().size()};
      const OutgoingFrames::Sent sent = SendReleased(&iov, 1);
      int error = 0;
      const auto end = out_.EndWriteAhead(HeartbeatFrame(), false, sent, &error, false);
      if (end == OutgoingFrames::WriteEnd::kDrained) {
        // The tick's own time: whoever sees the heartbeat arrive knows when it was sent.
        last_tx_ns_.store(Ns(now), std::memory_order_relaxed);
      }
      if (!out_.empty()) {
        // The socket took part of it, or none (full with what a slow service has yet to
        // read), or senders queued behind it: the flush sends the rest when the socket takes
        // bytes again. (A failing socket keeps nothing; the read finds the error and drops
        // the link.)
        HandToFlushLocked();
      }
    }
  }
  StartHeartbeat(now);
  if (flush_now) Flush();  // last: a write failure drops the link and stops the heartbeat
}

void PlatformLink::QueueHeartbeatLocked() {
  // Behind the frames of a TLS write in flight (OutgoingFrames keeps a partly written
  // frame of the plain socket ahead of it by itself).
  const std::size_t in_flight = queue_only_ && tls_writing_ ? tls_write_frames_ : 0;
  if (!out_.PushAtBoundary(HeartbeatFrame(), in_flight)) return;  // the last one still waits
  // The flush under way, or the sender writing now, sends it (a sender's write in flight
  // keeps it pending and puts it at the boundary when it ends).
  if (flush_owned_ || out_.writing()) return;
  HandToFlushLocked();
}

void PlatformLink::NoteServiceReading(Clock::time_point now) {
  int unacked = 0;
  if (::ioctl(Sock().native_handle(), SIOCOUTQ, &unacked) != 0 || unacked < 0) return;
  std::uint64_t written = 0;
  {
    MutexLock lk(mu_);
    written = out_.bytes_written();
  }
  // Bytes the service's side acknowledged since the last tick. With bytes unacknowledged
  // at both ticks the socket held a standing backlog, so acknowledgements mean the
  // service made room by reading. (A service that stopped reading still acknowledges
  // until its receive buffer is full; a few messages now and then never count: they
  // are acknowledged before the next tick.)
  const std::uint64_t before = last_unacked_ + (written - last_written_);
  if (last_unacked_ > 0 && unacked > 0 && before > static_cast<std::uint64_t>(unacked))
    last_peer_read_ = now;
  last_unacked_ = static_cast<std::size_t>(unacked);
  last_written_ = written;
  // At the end of a drain everything we wrote sits in the service's receive buffer and
  // nothing is unacknowledged here, while the service may take seconds to read it (and
  // to reach the heartbeat queued behind it). Its advertised window then grows as it
  // reads. A service that stopped reading never grows it: the window only shrinks as
  // our bytes fill its buffer.
  if (const auto window = PeerReceiveWindow(Sock().native_handle())) {
    if (last_window_ && *window > *last_window_) last_peer_read_ = now;
    last_window_ = window;
  }
}

}  // namespace ovra
