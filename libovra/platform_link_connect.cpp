// PlatformLink's connection attempts (I/O thread, or the owner's thread inside Login):
// resolve, connect, TLS set-up and handshake, the login handshake, and the capped
// exponential backoff between reconnect attempts.
#include <easylogging++.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <exception>
#include <string>

#include "api.pb.h"
#include "frame_dispatch.h"
#include "msgtype.pb.h"
#include "platform_link.h"
#include "platform_link_internal.h"

namespace ovra {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using namespace platform_link_detail;

}  // namespace

// Runs one attempt as a chain of completions: resolve, connect, TLS handshake if asked for, login
// request, login answer. Each completion carries the generation number taken here and returns at
// once when it no longer matches. A step that fails ends in FinishAttempt, which hands the code to
// `done`.
void PlatformLink::StartAttempt(std::function<void(int)> done) {
  attempt_done_ = std::move(done);
  const std::uint64_t gen = ++attempt_gen_;
  error_code ec;
  // Must come before tls_ is reset, since Sock() chooses the socket through tls_. Afterwards it
  // would name socket_, and the old stream's socket would stay open as long as a handler holds it.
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

  // One deadline covers the whole chain, not each step: with the default 5000 ms, a connect that
  // takes 4800 ms leaves 200 ms for the login answer.
  attempt_timer_.expires_after(std::chrono::milliseconds(options_.timeout_ms));
  attempt_timer_.async_wait([this, gen](const error_code& e) {
    // A cancelled wait completes with an error, but one that had already expired when it was
    // cancelled does not; the generation test catches that case.
    if (e || gen != attempt_gen_) return;
    FinishAttempt(OVRA_E_TIMEOUT);
  });

  resolver_.async_resolve(
      options_.host, std::to_string(options_.port),
      [this, gen](const error_code& e, asio::ip::tcp::resolver::results_type results) {
        // Tested before the error, because FinishAttempt cancels the resolver and that abort must
        // neither be logged nor end a newer attempt.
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

// Builds the context once, in Login; later attempts make their streams from it, so a reconnect
// does not read the CA file again.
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
  // An error here is an answer, not a failure: the host is not an address literal, so it is sent
  // as a server name.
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
  // This call also overwrites ec, which make_address left set for a DNS name; otherwise the tests
  // below would take that for a failure.
  s.set_verify_mode(asio::ssl::verify_peer, ec);
  if (!ec)
    s.set_verify_callback(
        [this, check = asio::ssl::host_name_verification(options_.host)](
            bool preverified, asio::ssl::verify_context& ctx) {
          X509_STORE_CTX* h = ctx.native_handle();
          if (!preverified) {
            // Keeps the first reason, the one nearest the cause, for the handshake's log line.
            if (tls_verify_error_.empty())
              tls_verify_error_ =
                  std::string(X509_verify_cert_error_string(X509_STORE_CTX_get_error(h))) +
                  " (chain depth " + std::to_string(X509_STORE_CTX_get_error_depth(h)) + ")";
            return false;
          }
          // The check passes certificates above the service's own and compares names only at depth
          // 0, so a false result means a name mismatch.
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
  // The frame lives in a member because async_write only borrows the buffer, which must stay
  // unchanged until the write completes.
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

// Decodes what is buffered, reads more only when no whole frame is there, and is called again from
// the completion, so an answer split over several reads is put together. Frames behind the answer
// stay in decoder_ for ProcessFrames.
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
    // Only an empty heartbeat may precede the answer; one with a payload falls through to the
    // protocol error.
    if (f.type == wire::kHeartbeatType && f.payload_size == 0) continue;
    if (f.type != message::MT_LOGIN_RSP) {
      LOG(ERROR) << "libovra: protocol error: " << FrameTypeName(f.type) << " (" << f.type
                 << ") received before the login answer";
      FinishAttempt(OVRA_E_PROTOCOL);
      return;
    }
    message::NoRtnDataRsp rsp;
    // Without the has_status test, a missing status would read as code 0 and pass for an accepted
    // login.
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
    // A refusal keeps the service's own number: code 7 reaches `done` as 7.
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

// On success the socket and decoder_ are left as they are for LinkUp and ProcessFrames; on failure
// both are reset.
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
  // A moved-from std::function has an unspecified state, so the member is cleared explicitly
  // before the callback runs.
  attempt_done_ = nullptr;
  if (done) done(code);
}

// ---- reconnect ------------------------------------------------------------------------

void PlatformLink::ScheduleReconnect(Clock::time_point from) {
  // An absolute time: if the error handler used 30 ms of a 100 ms wait, 70 ms remain, and after a
  // longer handler the timer is due at once.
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
    // With the defaults the waits run 100, 200, 400, 800, 1600, 3200 and then 5000 ms, until
    // LinkUp sets the minimum again.
    backoff_ms_ = std::min(backoff_ms_ * 2, options_.backoff_max_ms);
    ScheduleReconnect(failed_at);
    return;
  }
  LOG(INFO) << "libovra: link to " << options_.host << ":" << options_.port << " re-established";
  // Comes before the handler so that a send made there finds the link up. The flush of a backlog
  // is only posted, so it runs after this function returns.
  LinkUp();
  CallHandler("on_connected_cb", [this] {
    if (auto cb = handlers_.connected.load()) cb();
  });
  // The handler may have called Cleanup.
  if (stopping_) return;
  StartHeartbeat(Clock::now());
  // Frames that arrived with the login answer are already in decoder_ and no new read would
  // announce them, so they are dispatched before the first read.
  if (ProcessFrames()) StartRead();
}

}  // namespace ovra
