#include "platform_link.h"

#include <easylogging++.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>

#include "api.pb.h"
#include "frame_dispatch.h"
#include "msgtype.pb.h"
#include "peer_window.h"
#include "td.pb.h"

namespace ovra {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

constexpr std::size_t kReadChunk = 64 * 1024;
constexpr int kMaxIov = 256;                      // frames gathered into one write
constexpr std::size_t kMaxWriteBytes = 1u << 20;  // bytes gathered into one write

// LinkClock's present reading in nanoseconds: the time of last_tx_ns_.
std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(LinkClock::now().time_since_epoch())
      .count();
}

const std::string& HeartbeatFrame() {
  static const std::string frame = [] {
    std::string f;
    wire::AppendEmptyFrame(f, wire::kHeartbeatType);
    return f;
  }();
  return frame;
}

bool IsHeartbeatFrame(const std::string& frame) { return frame == HeartbeatFrame(); }

// Frames in `queue` that carry a message (heartbeats aside).
std::size_t CountMessages(const std::deque<std::string>& queue) {
  return static_cast<std::size_t>(std::count_if(
      queue.begin(), queue.end(), [](const std::string& f) { return !IsHeartbeatFrame(f); }));
}

}  // namespace

PlatformLink::PlatformLink(const LinkHandlers& handlers) : handlers_(handlers) {}

PlatformLink::~PlatformLink() {
  error_code ec;
  Sock().close(ec);
  // Run clears the queue when it ends; frames left here were queued by a link that never ran.
  const std::size_t pending = CountMessages(queue_);
  if (pending > 0)
    LOG(ERROR) << "libovra: " << pending << " queued messages not sent: the link never ran";
}

PlatformLink::QueueLoad PlatformLink::queue_load() {
  MutexLock lk(mu_);
  return QueueLoad{queue_.size(), queued_bytes_};
}

std::uint64_t PlatformLink::dropped_total() {
  MutexLock lk(mu_);
  return dropped_total_;
}

// ---- connection attempt ---------------------------------------------------------------

void PlatformLink::StartAttempt(std::function<void(int)> done) {
  attempt_done_ = std::move(done);
  const std::uint64_t gen = ++attempt_gen_;
  error_code ec;
  Sock().close(ec);
  tls_.reset();  // a stale handler still holding the old stream keeps it alive
  decoder_.Reset();
  if (options_.tls) {
    try {
      tls_ = std::make_shared<TlsStream>(io_, *tls_ctx_);
    } catch (const std::exception& e) {
      LOG(ERROR) << "libovra: cannot set up a TLS connection: " << e.what();
      FinishAttempt(OVRA_E_TLS);
      return;
    }
  }

  attempt_timer_.expires_after(std::chrono::milliseconds(options_.timeout_ms));
  attempt_timer_.async_wait([this, gen](const error_code& e) {
    if (e || gen != attempt_gen_) return;
    FinishAttempt(OVRA_E_TIMEOUT);
  });

  resolver_.async_resolve(
      options_.host, std::to_string(options_.port),
      [this, gen](const error_code& e, asio::ip::tcp::resolver::results_type results) {
        if (gen != attempt_gen_) return;
        if (e) {
          LOG(ERROR) << "libovra: cannot resolve " << options_.host << ": " << e.message();
          FinishAttempt(OVRA_E_CONNECT);
          return;
        }
        asio::async_connect(
            Sock(), results,
            [this, gen, keep = tls_](const error_code& ce, const asio::ip::tcp::endpoint&) {
              if (gen != attempt_gen_) return;
              if (ce) {
                LOG(ERROR) << "libovra: cannot connect to " << options_.host << ":" << options_.port
                           << ": " << ce.message();
                FinishAttempt(OVRA_E_CONNECT);
                return;
              }
              error_code oe;
              Sock().set_option(asio::ip::tcp::no_delay(true), oe);
              if (tls_) {
                StartTlsHandshake(gen);
              } else {
                socket_.non_blocking(true, oe);  // for Send's direct writes
                SendLoginRequest(gen);
              }
            });
      });
}

bool PlatformLink::SetUpTls() {
  try {
    auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
    ctx->set_verify_mode(asio::ssl::verify_peer);
    error_code ec;
    if (options_.ca_file.empty())
      ctx->set_default_verify_paths(ec);
    else
      ctx->load_verify_file(options_.ca_file, ec);
    if (ec) {
      LOG(ERROR) << "libovra: cannot load the CA certificates from "
                 << (options_.ca_file.empty() ? "the system's default paths" : options_.ca_file)
                 << " (missing, unreadable or not PEM): " << ec.message();
      return false;
    }
    tls_ctx_ = std::move(ctx);
    return true;
  } catch (const std::exception& e) {
    LOG(ERROR) << "libovra: cannot set up TLS: " << e.what();
    return false;
  }
}

void PlatformLink::StartTlsHandshake(std::uint64_t gen) {
  TlsStream& s = *tls_;
  error_code ec;
  asio::ip::make_address(options_.host, ec);
  // Server name indication carries names only, never an address literal.
  if (ec && SSL_set_tlsext_host_name(s.native_handle(), options_.host.c_str()) != 1) {
    LOG(ERROR) << "libovra: cannot set the TLS server name " << options_.host;
    FinishAttempt(OVRA_E_TLS);
    return;
  }
  // The chain must lead to a trusted CA (OpenSSL's pre-verification) and the service's
  // own certificate must name options_.host (a DNS name, or an IP address entry when
  // the host is an address).
  tls_verify_error_.clear();
  s.set_verify_mode(asio::ssl::verify_peer, ec);
  if (!ec)
    s.set_verify_callback(
        [this, check = asio::ssl::host_name_verification(options_.host)](
            bool preverified, asio::ssl::verify_context& ctx) {
          X509_STORE_CTX* h = ctx.native_handle();
          if (!preverified) {
            if (tls_verify_error_.empty())
              tls_verify_error_ =
                  std::string(X509_verify_cert_error_string(X509_STORE_CTX_get_error(h))) +
                  " (chain depth " + std::to_string(X509_STORE_CTX_get_error_depth(h)) + ")";
            return false;
          }
          if (check(true, ctx)) return true;
          X509_STORE_CTX_set_error(h, X509_V_ERR_HOSTNAME_MISMATCH);
          tls_verify_error_ = "the certificate is not issued for " + options_.host;
          return false;
        },
        ec);
  if (ec) {
    LOG(ERROR) << "libovra: cannot set up certificate verification: " << ec.message();
    FinishAttempt(OVRA_E_TLS);
    return;
  }
  s.async_handshake(asio::ssl::stream_base::client, [this, gen, keep = tls_](const error_code& e) {
    if (gen != attempt_gen_) return;
    if (e) {
      LOG(ERROR) << "libovra: TLS handshake with " << options_.host << ":" << options_.port
                 << " failed: " << e.message()
                 << (tls_verify_error_.empty() ? std::string()
                                               : "; certificate refused: " + tls_verify_error_);
      FinishAttempt(OVRA_E_TLS);
      return;
    }
    SendLoginRequest(gen);
  });
}

void PlatformLink::SendLoginRequest(std::uint64_t gen) {
  message::User user;
  user.set_token(token_);
  handshake_frame_.clear();
  wire::AppendFrame(handshake_frame_, message::MT_LOGIN_REQ, user);
  auto written = [this, gen](const error_code& we, std::size_t) {
    if (gen != attempt_gen_) return;
    if (we) {
      LOG(ERROR) << "libovra: cannot send the login request: " << we.message();
      FinishAttempt(OVRA_E_CONNECT);
      return;
    }
    ReadHandshake(gen);
  };
  if (tls_)
    asio::async_write(
        *tls_, asio::buffer(handshake_frame_),
        [written, keep = tls_](const error_code& e, std::size_t n) { written(e, n); });
  else
    asio::async_write(socket_, asio::buffer(handshake_frame_), written);
}

template <typename Handler>
void PlatformLink::ReadSome(Handler&& handler) {
  const auto buf = asio::buffer(decoder_.Prepare(kReadChunk), kReadChunk);
  if (tls_) {
    tls_->async_read_some(buf, [h = std::forward<Handler>(handler), keep = tls_](
                                   const error_code& e, std::size_t n) mutable { h(e, n); });
  } else {
    socket_.async_read_some(buf, std::forward<Handler>(handler));
  }
}

void PlatformLink::ReadHandshake(std::uint64_t gen) {
  wire::Frame f;
  for (;;) {
    const wire::DecodeResult r = decoder_.Next(&f);
    if (r == wire::DecodeResult::kBadLength) {
      LOG(ERROR) << "libovra: protocol error in the login answer: " << wire::DecodeResultName(r);
      FinishAttempt(OVRA_E_PROTOCOL);
      return;
    }
    if (r == wire::DecodeResult::kNeedMore) break;
    if (f.type == wire::kHeartbeatType && f.payload_size == 0) continue;
    if (f.type != message::MT_LOGIN_RSP) {
      LOG(ERROR) << "libovra: protocol error: " << FrameTypeName(f.type) << " (" << f.type
                 << ") received before the login answer";
      FinishAttempt(OVRA_E_PROTOCOL);
      return;
    }
    message::NoRtnDataRsp rsp;
    if (!f.ParseInto(rsp) || !rsp.has_status()) {
      LOG(ERROR) << "libovra: protocol error: the login answer does not parse or has no status";
      FinishAttempt(OVRA_E_PROTOCOL);
      return;
    }
    const int code = rsp.status().code();
    if (code != 0) {
      LOG(ERROR) << "libovra: the platform refused the login: code " << code << " ("
                 << rsp.status().msg() << ")";
    }
    FinishAttempt(code == 0 ? OVRA_OK : code);
    return;
  }
  ReadSome([this, gen](const error_code& e, std::size_t n) {
    if (gen != attempt_gen_) return;
    if (e) {
      LOG(ERROR) << "libovra: link closed before the login answer: " << e.message();
      // End of stream, or on TLS a close without close_notify: the service hung up.
      const bool hung_up = e == asio::error::eof || e == asio::ssl::error::stream_truncated;
      FinishAttempt(hung_up ? OVRA_E_PROTOCOL : OVRA_E_CONNECT);
      return;
    }
    decoder_.Commit(n);
    ReadHandshake(gen);
  });
}

void PlatformLink::FinishAttempt(int code) {
  ++attempt_gen_;  // every completion still outstanding for this attempt is now stale
  attempt_timer_.cancel();
  resolver_.cancel();
  if (code != OVRA_OK) {
    error_code ec;
    Sock().close(ec);
    decoder_.Reset();
    if (code == OVRA_E_TIMEOUT)
      LOG(ERROR) << "libovra: no login answer from " << options_.host << ":" << options_.port
                 << " within " << options_.timeout_ms << " ms";
  }
  auto done = std::move(attempt_done_);
  attempt_done_ = nullptr;
  if (done) done(code);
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
    io_.run();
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
}

void PlatformLink::Shutdown() {
  std::size_t dropped = 0, pending = 0;
  {
    MutexLock lk(mu_);
    closed_ = true;
    link_up_ = false;
    fd_ = -1;
    dropped = dropped_;
    pending = CountMessages(queue_);
    queue_.clear();
    queued_bytes_ = 0;
  }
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
    front_offset_ = 0;
    last_written_ = bytes_written_;
    flush = !queue_.empty() && running_;
    flush_owned_ = flush;
  }
  if (flush)
    asio::post(io_, [this, gen = link_gen_] {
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
    flush = link_up_ && !queue_.empty() && !flush_owned_;
    if (flush) flush_owned_ = true;
  }
  if (flush) Flush();
  StartHeartbeat(Clock::now());
  if (!ProcessFrames()) return;
  StartRead();
}

void PlatformLink::StartRead() {
  const std::uint64_t gen = link_gen_;
  ReadSome([this, gen](const error_code& e, std::size_t n) {
    if (gen != link_gen_ || stopping_) return;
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
      return;
    }
    decoder_.Commit(n);
    last_rx_ = Clock::now();
    if (ProcessFrames()) StartRead();
  });
}

bool PlatformLink::ProcessFrames() {
  const std::uint64_t gen = link_gen_;
  switch (
      DispatchFrames(decoder_, handlers_, [this, gen] { return !stopping_ && gen == link_gen_; })) {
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
    fd_ = -1;
    front_offset_ = 0;  // a frame cut by the loss is sent again whole on the next link
    flush_owned_ = false;
  }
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

void PlatformLink::ScheduleReconnect(Clock::time_point from) {
  reconnect_timer_.expires_at(from + std::chrono::milliseconds(backoff_ms_));
  reconnect_timer_.async_wait([this](const boost::system::error_code& e) {
    if (e || stopping_) return;
    StartAttempt([this](int code) { OnReconnectResult(code); });
  });
}

void PlatformLink::OnReconnectResult(int code) {
  if (stopping_) return;
  if (code != OVRA_OK) {
    const Clock::time_point failed_at = Clock::now();
    CallHandler("on_error_cb", [this, code] {
      if (auto cb = handlers_.error.load()) cb(code);
    });
    if (stopping_) return;
    backoff_ms_ = std::min(backoff_ms_ * 2, options_.backoff_max_ms);
    ScheduleReconnect(failed_at);
    return;
  }
  LOG(INFO) << "libovra: link to " << options_.host << ":" << options_.port << " re-established";
  LinkUp();
  CallHandler("on_connected_cb", [this] {
    if (auto cb = handlers_.connected.load()) cb();
  });
  if (stopping_) return;
  StartHeartbeat(Clock::now());
  if (ProcessFrames()) StartRead();
}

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
  const std::int64_t idle_ns = NowNs() - last_tx_ns_.load(std::memory_order_relaxed);
  const bool idle = idle_ns >= std::int64_t{options_.heartbeat_ms} * 500000;  // half a period
  // A service that sent nothing for a period gets a heartbeat to answer, however busy
  // the link is with messages it does not answer.
  const bool unanswered = now - last_rx_ >= std::chrono::milliseconds(options_.heartbeat_ms);
  bool flush_now = false;
  {
    MutexLock lk(mu_);
    const bool backlog = !queue_.empty() || flush_owned_;
    const bool due = backlog || idle || unanswered;
    if (link_up_ && due && (backlog || queue_only_)) {
      // Every period while messages wait, whatever their number: a slow service must
      // still get a heartbeat to answer before the backlog is through.
      QueueHeartbeatLocked();
      // A plain socket takes bytes again well before it reports itself writable (a third
      // of its buffer free): write now, so the heartbeat enters the stream this period.
      flush_now = !queue_only_;
    } else if (link_up_ && due) {
      const std::string& hb = HeartbeatFrame();
      const ssize_t n = ::send(fd_, hb.data(), hb.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) bytes_written_ += static_cast<std::uint64_t>(n);
      if (n == static_cast<ssize_t>(hb.size())) {
        last_tx_ns_.store(NowNs(), std::memory_order_relaxed);
      } else if (n > 0) {
        PushFrameLocked(hb);
        front_offset_ = static_cast<std::size_t>(n);
        flush_owned_ = true;
        asio::post(io_, [this, gen = link_gen_] {
          if (gen == link_gen_) Flush();
        });
      }
    }
  }
  StartHeartbeat(now);
  if (flush_now) Flush();  // last: a write failure drops the link and stops the heartbeat
}

std::size_t PlatformLink::NextFrameBoundaryLocked() const {
  if (queue_only_) return tls_writing_ ? tls_write_frames_ : 0;
  return front_offset_ > 0 ? 1 : 0;
}

void PlatformLink::QueueHeartbeatLocked() {
  const std::size_t at = NextFrameBoundaryLocked();
  if (at < queue_.size() && IsHeartbeatFrame(queue_[at])) return;  // the last one still waits
  queue_.insert(queue_.begin() + static_cast<std::ptrdiff_t>(at), HeartbeatFrame());
  queued_bytes_ += HeartbeatFrame().size();
  if (flush_owned_) return;  // the flush under way sends it
  flush_owned_ = true;
  asio::post(io_, [this, gen = link_gen_] {
    if (gen == link_gen_) Flush();
  });
}

void PlatformLink::NoteServiceReading(Clock::time_point now) {
  int unacked = 0;
  if (::ioctl(Sock().native_handle(), SIOCOUTQ, &unacked) != 0 || unacked < 0) return;
  std::uint64_t written = 0;
  {
    MutexLock lk(mu_);
    written = bytes_written_;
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
