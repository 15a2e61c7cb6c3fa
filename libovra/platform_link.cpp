// PlatformLink's life: Login and Run on the owner's thread, Cleanup from any thread, and
// on the I/O thread the start of Run, the read loop, a link coming up and a link lost.
#include "platform_link.h"

#include <easylogging++.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>

#include "frame_dispatch.h"
#include "platform_link_internal.h"

namespace ovra {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using namespace platform_link_detail;

}  // namespace

PlatformLink::PlatformLink(const LinkHandlers& handlers) : handlers_(handlers) {}

PlatformLink::~PlatformLink() {
  error_code ec;
  Sock().close(ec);
  // Run clears the queue when it ends; frames left here were queued by a link that never ran.
  const std::size_t pending = out_.counted_frames();
  if (pending > 0)
    LOG(ERROR) << "libovra: " << pending << " queued messages not sent: the link never ran";
}

// ---- owner's thread -------------------------------------------------------------------

int PlatformLink::Login(const char* uri, const char* token) {
  if (logged_in_ || running_) return OVRA_E_STATE;
  std::string why;
  if (uri == nullptr || !ParseLinkUri(uri, &options_, &why)) {
    LOG(ERROR) << "libovra: bad platform address: " << why;
    return OVRA_E_BAD_URI;
  }
  if (options_.tls && !SetUpTls()) return OVRA_E_TLS;
  token_ = token != nullptr ? token : "";
  LOG(INFO) << "libovra: logging in to " << options_.host << ":" << options_.port
            << (options_.tls ? " over TLS" : "");
  int result = -1;
  io_.restart();
  StartAttempt([&result](int code) { result = code; });
  while (result == -1 && io_.run_one() > 0) {
  }
  if (result == -1)
    result = OVRA_E_CONNECT;  // the loop ran dry: cannot happen with the timer armed
  if (result == OVRA_OK) {
    logged_in_ = true;
    LinkUp();
    LOG(INFO) << "libovra: logged in to " << options_.host << ":" << options_.port;
  }
  return result;
}

int PlatformLink::Run() {
  if (!logged_in_ || running_.exchange(true)) return OVRA_E_STATE;
  io_.restart();
  if (!stopping_) {
    auto guard = asio::make_work_guard(io_);
    asio::post(io_, [this] { OnRunStart(); });
    loop_.Run();
  }
  Shutdown();
  running_ = false;
  return OVRA_OK;
}

void PlatformLink::Cleanup() {
  stopping_ = true;
  {
    MutexLock lk(mu_);
    closed_ = true;
  }
  io_.stop();
  loop_.Wake();  // a run waiting on the socket sees the stop
}

void PlatformLink::Shutdown() {
  std::size_t dropped = 0, pending = 0;
  {
    MutexLock lk(mu_);
    closed_ = true;
    link_up_ = false;
    WaitForWriterLocked();  // a sender's write in flight ends before the socket closes
    fd_ = -1;
    dropped = dropped_;
    pending = out_.counted_frames();
    out_.Clear();
  }
  loop_.Disarm();
  error_code ec;
  Sock().close(ec);
  attempt_timer_.cancel();
  reconnect_timer_.cancel();
  heartbeat_timer_.cancel();
  if (dropped > 0) LogDropped(dropped);
  if (pending > 0) LOG(ERROR) << "libovra: " << pending << " queued messages not sent at cleanup";
  LOG(INFO) << "libovra: link closed";
}

// ---- I/O thread -----------------------------------------------------------------------

void PlatformLink::LinkUp() {
  ++link_gen_;
  last_rx_ = Clock::now();
  last_peer_read_ = last_rx_;
  last_unacked_ = 0;
  last_window_.reset();
  write_wait_ = false;
  backoff_ms_ = options_.backoff_min_ms;
  tls_writing_ = false;
  tls_write_frames_ = 0;
  bool flush = false;
  {
    MutexLock lk(mu_);
    link_up_ = true;
    queue_only_ = tls_ != nullptr;
    fd_ = queue_only_ ? -1 : socket_.native_handle();
    out_.RestartFrame();
    last_written_ = out_.bytes_written();
    flush = !out_.empty() && running_;
    flush_owned_ = flush;
  }
  if (flush)
    loop_.Post([this, gen = link_gen_] {
      if (gen == link_gen_) Flush();
    });
}

void PlatformLink::OnRunStart() {
  // The initial link, set up by Login, is announced here like every later one.
  CallHandler("on_connected_cb", [this] {
    if (auto cb = handlers_.connected.load()) cb();
  });
  if (stopping_) return;
  bool flush = false;
  {
    MutexLock lk(mu_);
    flush = link_up_ && !out_.empty() && !flush_owned_ && !out_.writing();
    if (flush) flush_owned_ = true;
  }
  if (flush) Flush();
  StartHeartbeat(Clock::now());
  if (!ProcessFrames()) return;
  StartRead();
}

void PlatformLink::StartRead() {
  if (!tls_) {
    loop_.Arm(socket_.native_handle(), this);
    return;
  }
  const std::uint64_t gen = link_gen_;
  ReadSome([this, gen](const error_code& e, std::size_t n) {
    if (gen != link_gen_ || stopping_) return;
    if (OnBytesRead(e, n)) StartRead();
  });
}

void PlatformLink::OnReadable() {
  if (stopping_) {
    loop_.Disarm();
    return;
  }
  const ssize_t n =
      ::recv(socket_.native_handle(), decoder_.Prepare(kReadChunk), kReadChunk, MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  const error_code e = n < 0    ? error_code(errno, boost::system::system_category())
                       : n == 0 ? error_code(asio::error::eof)
                                : error_code();
  // Disarmed by a loss, or read on.
  OnBytesRead(e, n > 0 ? static_cast<std::size_t>(n) : 0);
}

std::chrono::nanoseconds PlatformLink::NextTimer() const noexcept {
  return LinkClockWaitTraits::to_wait_duration(heartbeat_timer_.expiry());
}

bool PlatformLink::OnBytesRead(const error_code& e, std::size_t n) {
  if (e) {
    // On TLS, eof is the service's close_notify; a close without
    // it (stream_truncated) is a fault, reported as a loss.
    if (e == asio::error::eof) {
      if (decoder_.buffered() > 0) {
        LOG(ERROR) << "libovra: protocol error: frame truncated by the close ("
                   << decoder_.buffered() << " bytes)";
        LinkLost(OVRA_E_PROTOCOL, "truncated frame");
      } else {
        LinkLost(0, "closed by the service");
      }
    } else {
      LinkLost(OVRA_E_LINK_LOST, e.message());
    }
    return false;
  }
  decoder_.Commit(n);
  last_rx_ = Clock::now();
  return ProcessFrames();
}

bool PlatformLink::ProcessFrames() {
  const std::uint64_t gen = link_gen_;
  DispatchEnd end;
  {
    // What the handlers of this read send on this link leaves in one write at the end,
    // after they have let go of their own locks: a lock a handler holds while it sends is
    // not held across the system call.
    WriteHold hold;
    end =
        DispatchFrames(decoder_, handlers_, [this, gen] { return !stopping_ && gen == link_gen_; });
  }
  switch (end) {
    case DispatchEnd::kNeedMore:
      return true;
    case DispatchEnd::kBadLength:
      LOG(ERROR) << "libovra: protocol error: "
                 << wire::DecodeResultName(wire::DecodeResult::kBadLength);
      LinkLost(OVRA_E_PROTOCOL, "bad frame length");
      return false;
    case DispatchEnd::kUnparsable:
      LinkLost(OVRA_E_PROTOCOL, "unparsable payload");
      return false;
    case DispatchEnd::kStopped:
      break;
  }
  return false;
}

void PlatformLink::LinkLost(int code, const std::string& why) {
  const Clock::time_point lost_at = Clock::now();
  ++link_gen_;
  {
    MutexLock lk(mu_);
    link_up_ = false;
    // A sender's write in flight ends first: what it wrote belongs to this connection
    // (written_count() is then stable until the next), and the socket is not closed under it.
    WaitForWriterLocked();
    fd_ = -1;
    out_.RestartFrame();  // a frame cut by the loss is sent again whole on the next link
    flush_owned_ = false;
  }
  loop_.Disarm();  // before the socket closes: the loop polls it no more
  {
    error_code ec;
    Sock().close(ec);
  }
  tls_writing_ = false;  // the write in flight, if any, completes as stale
  tls_write_frames_ = 0;
  write_wait_ = false;  // the wait, if any, completes as stale
  heartbeat_timer_.cancel();
  decoder_.Reset();
  LOG(ERROR) << "libovra: platform link lost: " << why;
  CallHandler("on_disconnected_cb", [this] {
    if (auto cb = handlers_.disconnected.load()) cb();
  });
  if (code != 0 && !stopping_) {
    CallHandler("on_error_cb", [this, code] {
      if (auto cb = handlers_.error.load()) cb(code);
    });
  }
  if (stopping_) return;
  backoff_ms_ = options_.backoff_min_ms;
  ScheduleReconnect(lost_at);
}

}  // namespace ovra
