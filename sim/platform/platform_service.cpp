/*
 * Serves framed protobuf messages over TCP or TLS and drives all network work from one I/O thread.
 * An accepted socket becomes a Session that reads into a frame decoder, passes frames through the
 * login check, then hands them to OnFrame, which updates the ledger, records a JSON line and
 * answers some requests itself. Calls from other threads post their work to that thread, because
 * gateway_ and sessions_ are touched nowhere else. What those callers wait for (connected_,
 * lines_, consumed_) is guarded by mu_ and announced through cv_. Start must succeed before a
 * gateway can connect, and the destructor drains and stops the loop.
 */
#include "platform_service.h"

#include <easylogging++.h>
#include <google/protobuf/util/json_util.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <future>
#include <optional>

#include "api.pb.h"
#include "msgtype.pb.h"
#include "td.pb.h"

namespace ovra::sim {

namespace asio = boost::asio;
using boost::system::error_code;

void LinePrinter::Print(const std::string& line) {
  // One write of the line with its newline: a flush of this stream by another thread
  // (standard error flushes standard output before each write) must not split it.
  std::string whole;
  whole.reserve(line.size() + 1);
  whole.append(line).push_back('\n');
  // The line is assembled before the lock is taken, so threads wait for one another only during
  // the write and the flush.
  std::lock_guard<std::mutex> lk(mu_);
  out_.write(whole.data(), static_cast<std::streamsize>(whole.size()));
  out_.flush();
}

// Cuts the pattern at the stars and drops empty pieces, so leading, trailing and doubled stars
// change nothing. "A**B" gives the pieces "A" and "B"; "" and "*" give none, and such a matcher
// accepts any line.
LineMatcher::LineMatcher(const std::string& pattern) {
  std::size_t pos = 0;
  for (;;) {
    const std::size_t star = pattern.find('*', pos);
    // Without a further star the count is npos, which takes the rest of the pattern. After a
    // trailing star pos equals the pattern size, for which substr returns an empty string instead
    // of throwing.
    const std::string piece = pattern.substr(pos, star == std::string::npos ? star : star - pos);
    if (!piece.empty()) pieces_.push_back(piece);
    if (star == std::string::npos) break;
    pos = star + 1;
  }
}

// Takes the leftmost occurrence of a piece and searches for the next one behind it, which leaves
// the most room for the rest, so no backtracking is needed. Pieces cannot overlap: "ab*b" does not
// match "ab", because the second search starts at offset 2.
bool LineMatcher::Matches(const std::string& line) const {
  std::size_t at = 0;
  for (const auto& p : pieces_) {
    const std::size_t found = line.find(p, at);
    if (found == std::string::npos) return false;
    at = found + p.size();
  }
  return true;
}

// One connection from a gateway. Lives on the I/O thread; owned by shared_ptr held by its
// pending operations and, once logged in, by PlatformService::sessions_ (and gateway_).
class PlatformService::Session : public std::enable_shared_from_this<Session> {
 public:
  // With `tls` the session is a TLS server on the socket, else plain TCP.
  Session(PlatformService& svc, asio::ip::tcp::socket socket, asio::ssl::context* tls)
      : svc_(svc), close_timer_(svc.io_), pace_timer_(svc.io_) {
    // Exactly one of the two streams is constructed; the other methods test tls_ to learn which
    // one to use.
    if (tls)
      tls_.emplace(std::move(socket), *tls);
    else
      plain_.emplace(std::move(socket));
  }

  // Must run after a shared_ptr owns the session, since shared_from_this throws otherwise; that is
  // why the constructor does not start reading. The self captured by the handlers keeps the
  // session alive while an operation is pending.
  void Start() {
    if (!tls_) {
      Read();
      return;
    }
    auto self = shared_from_this();
    tls_->async_handshake(asio::ssl::stream_base::server, [this, self](const error_code& e) {
      if (closed_) return;
      if (e) {
        LOG(ERROR) << "TLS handshake with a client failed: " << e.message();
        Close();
        return;
      }
      // From here on Close ends the connection with a TLS shutdown; after a failed handshake it
      // goes straight to the socket.
      tls_up_ = true;
      Read();
    });
  }
  bool logged_in() const { return logged_in_; }
  std::uint64_t number() const { return number_; }
  void set_number(std::uint64_t number) { number_ = number; }
  const std::string& account() const { return account_; }
  void set_account(std::string account) { account_ = std::move(account); }

  // Stops reading and writing without closing: frames still queued are dropped, bytes
  // the gateway sends stay unread. Close() still ends it.
  void Blackhole() {
    if (closed_ || blackholed_) return;
    blackholed_ = true;
    if (!out_.empty()) {
      // A write in progress keeps its buffer until it completes.
      out_.erase(out_.begin() + 1, out_.end());
      // close_after_ runs parallel to out_, so both keep just their front element, which the
      // completion handler in WriteNext pops.
      close_after_.erase(close_after_.begin() + 1, close_after_.end());
    }
  }

  // Only one write may be in progress on the stream. A size of 1 after the push means the queue
  // was idle, so the write starts here; with three calls in a row the second and third only queue,
  // and the completion handler sends them in order.
  void Write(std::string bytes, bool close_after = false) {
    if (closed_ || blackholed_) return;
    out_.push_back(std::move(bytes));
    close_after_.push_back(close_after);
    if (out_.size() == 1) WriteNext();
  }

  // Marks the last queued frame instead of closing at once. Frames queued after the mark are not
  // sent, because the handler closes when the marked frame is out.
  void CloseWhenWritten() {
    if (out_.empty())
      Close();
    else
      close_after_.back() = true;
  }

  void Close() {
    if (closed_) return;
    // Set first, because the operations aborted by the close complete with errors and may call
    // Close again; the flag keeps OnSessionClosed to one call per session.
    closed_ = true;
    if (tls_up_) {
      // close_notify first, so the gateway can tell an orderly close from a cut link;
      // the socket is closed when the gateway answers it or after a second.
      auto self = shared_from_this();
      close_timer_.expires_after(std::chrono::seconds(1));
      close_timer_.async_wait([this, self](const error_code&) { CloseSocket(); });
      tls_->async_shutdown([this, self](const error_code&) { CloseSocket(); });
    } else {
      CloseSocket();
    }
    // Comes last and touches no member afterwards: the service drops its references to this
    // session here.
    svc_.OnSessionClosed(this);
  }

 private:
  asio::ip::tcp::socket& Socket() { return tls_ ? tls_->next_layer() : *plain_; }

  // On the TLS path this runs twice, since both the timer and the shutdown handler call it and
  // cancelling the timer also completes its wait. The second pass finds a closed socket, and its
  // errors end in ec, which is ignored.
  void CloseSocket() {
    error_code ec;
    close_timer_.cancel();
    Socket().shutdown(asio::socket_base::shutdown_both, ec);
    Socket().close(ec);
  }

  void WriteNext() {
    auto self = shared_from_this();
    auto written = [this, self](const error_code& e, std::size_t) {
      // The flag belongs to the frame just written, so it is read before both queues are popped.
      const bool close = close_after_.front();
      out_.pop_front();
      close_after_.pop_front();
      if (blackholed_) {
        out_.clear();
        close_after_.clear();
        return;
      }
      if (e || close) {
        Close();
        return;
      }
      if (!out_.empty()) WriteNext();
    };
    if (tls_)
      asio::async_write(*tls_, asio::buffer(out_.front()), std::move(written));
    else
      asio::async_write(*plain_, asio::buffer(out_.front()), std::move(written));
  }

  void Read() {
    auto self = shared_from_this();
    // Loaded anew for each read and captured by the handler, so the chunk size and the pause that
    // follows use the same rate even if SetReadRate is called in between.
    const int rate = svc_.read_rate_.load();
    // A rate of 10000 gives chunks of 100 bytes. A rate of 50 would give 0 and is raised to 1, so
    // that the read still makes progress; 10000000 is cut to 65536.
    const std::size_t chunk =
        rate > 0 ? std::clamp<std::size_t>(static_cast<std::size_t>(rate) / 100, 1, 65536) : 65536;
    const auto buf = asio::buffer(decoder_.Prepare(chunk), chunk);
    auto on_read = [this, self, rate](const error_code& e, std::size_t n) {
      if (closed_ || blackholed_) return;  // blackholed: what was read is dropped, no more reads
      if (e) {
        if (decoder_.buffered() > 0) LOG(ERROR) << "gateway closed the link inside a frame";
        LOG(INFO) << "gateway connection closed: " << e.message();
        Close();
        return;
      }
      decoder_.Commit(n);
      // One read can bring several frames or just part of one, so the decoder is drained until it
      // needs more bytes. The next read starts only after this loop.
      wire::Frame f;
      for (;;) {
        const wire::DecodeResult r = decoder_.Next(&f);
        if (r == wire::DecodeResult::kNeedMore) break;
        if (r == wire::DecodeResult::kBadLength) {
          LOG(ERROR) << "protocol error from the gateway: " << wire::DecodeResultName(r);
          Close();
          return;
        }
        // A login and the frames behind it may arrive in the same read: once Handshake sets
        // logged_in_, the following ones go on to OnFrame.
        if (!logged_in_) {
          if (!Handshake(f)) return;
          continue;
        }
        svc_.OnFrame(self, f);
        if (closed_) return;
      }
      if (rate <= 0) {
        Read();
        return;
      }
      // The bytes just read are worth n / rate seconds: wait that long before reading on.
      pace_timer_.expires_after(std::chrono::microseconds(static_cast<std::int64_t>(n) * 1000000 /
                                                          static_cast<std::int64_t>(rate)));
      // For example, 100 bytes at 10000 bytes per second pause for 100 * 1000000 / 10000 = 10000
      // microseconds. The product is formed in 64 bits because a full chunk of 65536 would
      // overflow 32.
      pace_timer_.async_wait([this, self](const error_code&) {
        if (!closed_ && !blackholed_) Read();
      });
    };
    if (tls_)
      tls_->async_read_some(buf, std::move(on_read));
    else
      plain_->async_read_some(buf, std::move(on_read));
  }

  // Returns true when the caller may go on with the next frame and false when it must stop
  // reading. Empty heartbeats are accepted before the login but not answered.
  bool Handshake(const wire::Frame& f) {
    if (f.type == wire::kHeartbeatType && f.payload_size == 0) return true;
    message::User user;
    if (f.type != message::MT_LOGIN_REQ || !f.ParseInto(user)) {
      LOG(ERROR) << "gateway sent type " << f.type << " before logging in: closing";
      Close();
      return false;
    }
    const std::string& want = svc_.options_.token;
    const std::string& got = user.token();
    // An empty configured token refuses every login. The sizes are compared first because
    // CRYPTO_memcmp reads the same number of bytes from both sides; its running time does not
    // depend on where they differ.
    const bool ok = !want.empty() && got.size() == want.size() &&
                    CRYPTO_memcmp(got.data(), want.data(), want.size()) == 0;
    message::NoRtnDataRsp rsp;
    rsp.mutable_status()->set_code(ok ? 0 : message::RspStatusCode_NotAuthorized);
    if (!ok) rsp.mutable_status()->set_msg("access token not accepted");
    std::string frame;
    wire::AppendFrame(frame, message::MT_LOGIN_RSP, rsp);
    if (!ok) {
      LOG(ERROR) << "gateway login refused (101): access token not accepted";
      // The refusal must reach the client, so the close is tied to the end of this write.
      // Returning false ends reading meanwhile.
      Write(std::move(frame), true);
      return false;
    }
    // Queued before OnGatewayLoggedIn sets connected_, so that the login answer goes out ahead of
    // frames other threads send as soon as they see the connection.
    Write(std::move(frame));
    logged_in_ = true;
    svc_.OnGatewayLoggedIn(shared_from_this());
    return true;
  }

  PlatformService& svc_;
  std::optional<asio::ip::tcp::socket> plain_;                   // plain TCP, or
  std::optional<asio::ssl::stream<asio::ip::tcp::socket>> tls_;  // TLS
  bool tls_up_ = false;                                          // the TLS handshake completed
  asio::steady_timer close_timer_;
  asio::steady_timer pace_timer_;  // the pause after a read under a read rate
  wire::FrameDecoder decoder_;
  // A deque keeps references to its elements valid on push_back, which the write in progress on
  // the front string relies on.
  std::deque<std::string> out_;
  std::deque<bool> close_after_;
  bool logged_in_ = false;
  bool closed_ = false;
  bool blackholed_ = false;
  std::uint64_t number_ = 0;  // given at login
  std::string account_;       // of the last login request sent on it
};

// The work guard keeps io_.run() from returning while no operation is pending; the loop ends
// through io_.stop() in the destructor.
PlatformService::PlatformService(Options options, OrderLedger& ledger, LinePrinter& printer)
    : options_(std::move(options)),
      ledger_(ledger),
      printer_(printer),
      work_(asio::make_work_guard(io_)) {}

PlatformService::~PlatformService() {
  // Let what is queued for the gateway (a last logout request, say) go out, bounded. The
  // closes run on the I/O thread after the handler it is in now, which may be a login
  // whose answer the gateway already holds while the connection is not yet counted as
  // logged in: wait for the closes themselves, not only for connected_ to be false, or the
  // I/O thread stops first and the connection ends without its close (on TLS the gateway
  // then sees a truncated stream instead of close_notify).
  auto closing = std::make_shared<std::promise<void>>();
  std::future<void> closed = closing->get_future();
  asio::post(io_, [this, closing] {
    error_code ec;
    acceptor_.close(ec);
    if (gateway_) gateway_->CloseWhenWritten();
    const auto others = sessions_;  // each close takes its connection out of sessions_
    for (const auto& [number, s] : others)
      if (s != gateway_) s->CloseWhenWritten();
    closing->set_value();
  });
  // Without a started thread the posted handler would not run, and the wait would just use up its
  // two seconds.
  if (thread_.joinable()) closed.wait_for(std::chrono::seconds(2));
  {
    std::unique_lock<std::mutex> lk(mu_);
    // The closes above may still be waiting for queued frames; this gives the gateway's connection
    // up to two more seconds to finish them. A peer that does not read therefore cannot hold up
    // the shutdown.
    cv_.wait_for(lk, std::chrono::seconds(2), [this] { return !connected_; });
  }
  io_.stop();
  if (thread_.joinable()) thread_.join();
}

// The I/O thread is started last, so each failure returns with no thread running.
bool PlatformService::Start(std::string* error) {
  error_code ec;
  if (!options_.tls_cert.empty() || !options_.tls_key.empty()) {
    if (options_.tls_cert.empty() || options_.tls_key.empty()) {
      *error = "TLS needs both a certificate and a private key file";
      return false;
    }
    auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
    ctx->use_certificate_chain_file(options_.tls_cert, ec);
    if (ec) {
      *error = "cannot load the TLS certificate " + options_.tls_cert + ": " + ec.message();
      return false;
    }
    ctx->use_private_key_file(options_.tls_key, asio::ssl::context::pem, ec);
    // Both files can load and still not belong together, so the pair is checked here instead of
    // failing in each handshake.
    if (!ec && SSL_CTX_check_private_key(ctx->native_handle()) != 1)
      ec = asio::error::invalid_argument;  // the key does not belong to the certificate
    if (ec) {
      *error = "cannot use the TLS private key " + options_.tls_key + ": " + ec.message();
      return false;
    }
    // Stored only when complete: Accept passes this pointer to new sessions, and a null one means
    // plain TCP.
    tls_ctx_ = std::move(ctx);
    LOG(INFO) << "serving TLS with the certificate " << options_.tls_cert;
  }
  // Parses a numeric address and does no name lookup, so a host such as "localhost" is refused.
  const auto addr = asio::ip::make_address(options_.host, ec);
  if (ec) {
    *error = "bad listen host " + options_.host;
    return false;
  }
  const asio::ip::tcp::endpoint ep(addr, options_.port);
  acceptor_.open(ep.protocol(), ec);
  // Each step runs only if the ones before succeeded, so ec keeps the first error. The reuse
  // option has to be set before bind; it lets a restarted service bind while old connections
  // linger in TIME_WAIT.
  if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(ep, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    *error = "cannot listen on " + options_.host + ":" + std::to_string(options_.port) + ": " +
             ec.message();
    return false;
  }
  Accept();
  thread_ = std::thread([this] {
    // An exception that left the thread function would terminate the whole process.
    try {
      io_.run();
    } catch (const std::exception& e) {
      LOG(ERROR) << "platform service I/O thread ended: " << e.what();
    }
  });
  return true;
}

std::string PlatformService::ListenAddress() const {
  error_code ec;
  const auto ep = acceptor_.local_endpoint(ec);
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

void PlatformService::Accept() {
  acceptor_.async_accept([this](const error_code& e, asio::ip::tcp::socket s) {
    if (e) {
      if (e != asio::error::operation_aborted) LOG(ERROR) << "accept failed: " << e.message();
      // A failed accept does not end the listening; only a closed acceptor, as in the destructor,
      // stops the chain.
      if (acceptor_.is_open()) Accept();
      return;
    }
    error_code ec;
    s.set_option(asio::ip::tcp::no_delay(true), ec);
    // Nothing here keeps the session: until the login, its own pending operation is what owns it.
    std::make_shared<Session>(*this, std::move(s), tls_ctx_.get())->Start();
    Accept();
  });
}

void PlatformService::OnGatewayLoggedIn(const std::shared_ptr<Session>& s) {
  if (gateway_ && gateway_ != s && !options_.many_gateways) {
    LOG(INFO) << "a new gateway logged in: closing the previous connection";
    auto old = gateway_;
    // Cleared before the close, so OnSessionClosed does not take the old connection for the
    // gateway and connected_ does not drop to false during the handover. The local copy keeps the
    // session alive meanwhile.
    gateway_ = nullptr;
    old->Close();
  }
  gateway_ = s;
  // The number must be set before the session enters sessions_, as OnSessionClosed looks it up by
  // that number. Counting up first makes the first one 1 and leaves 0 for connections that have
  // not logged in.
  s->set_number(++connections_);
  sessions_[s->number()] = s;
  LOG(INFO) << "gateway logged in (connection " << s->number() << ")";
  std::lock_guard<std::mutex> lk(mu_);
  connected_ = true;
  cv_.notify_all();
}

void PlatformService::OnSessionClosed(Session* s) {
  if (auto it = sessions_.find(s->number()); it != sessions_.end() && it->second.get() == s)
    sessions_.erase(it);
  // Closing another connection leaves connected_ as it is. When the gateway itself closes, none of
  // the remaining connections takes its place: connected_ stays false until a new login or a
  // Select.
  if (gateway_.get() != s) return;
  gateway_ = nullptr;
  std::lock_guard<std::mutex> lk(mu_);
  connected_ = false;
  cv_.notify_all();
}

// Prints before taking mu_, so slow output does not block other threads and a line is already
// printed when Expect returns it. lines_ and consumed_ grow together under the lock, one flag per
// line.
void PlatformService::Record(const std::string& line) {
  printer_.Print(line);
  std::lock_guard<std::mutex> lk(mu_);
  lines_.push_back(line);
  consumed_.push_back(false);
  cv_.notify_all();
}

void PlatformService::OnFrame(const std::shared_ptr<Session>& s, const wire::Frame& f) {
  if (f.type == wire::kHeartbeatType && f.payload_size == 0) {
    std::string hb;
    wire::AppendEmptyFrame(hb, wire::kHeartbeatType);
    s->Write(std::move(hb));
    return;
  }
  std::unique_ptr<google::protobuf::Message> msg;
  switch (f.type) {
    case message::MT_ORDER_STATUS:
      msg = std::make_unique<message::Order>();
      break;
    case message::MT_EXECRPT:
      msg = std::make_unique<message::ExecRpt>();
      break;
    case message::MT_QUERY_CASH_RSP:
      msg = std::make_unique<message::Cash>();
      break;
    case message::MT_QUERY_POSITION_RSP:
      msg = std::make_unique<message::QueryPositionRsp>();
      break;
    case message::MT_BROKER_STATUS:
      msg = std::make_unique<message::BrokerAccount>();
      break;
    // msg stays null for this request: its payload is not parsed, and it is recorded with "{}".
    case message::MT_QUERY_UNFINISHED_ORDERS_REQ:
      break;
    default:
      LOG(ERROR) << "skipped a frame of unhandled type " << f.type << " from the gateway";
      return;
  }
  if (msg && !f.ParseInto(*msg)) {
    LOG(ERROR) << "protocol error: payload of type " << f.type
               << " from the gateway does not parse: closing";
    s->Close();
    return;
  }
  std::string json = "{}";
  if (msg) {
    json.clear();
    google::protobuf::util::JsonPrintOptions o;
    o.preserve_proto_field_names = true;
    (void)google::protobuf::util::MessageToJsonString(*msg, &json, o);
  }
  // The ledger is updated before Record, so a caller that Expect has just given the line already
  // finds the report in the ledger.
  if (f.type == message::MT_ORDER_STATUS) ledger_.OnOrderStatus(static_cast<message::Order&>(*msg));
  if (f.type == message::MT_EXECRPT)
    ledger_.OnExecRpt(static_cast<message::ExecRpt&>(*msg), s->number());
  Record("{\"type\":\"" + message::MsgType_Name(static_cast<message::MsgType>(f.type)) +
         "\",\"msg\":" + json + "}");
  if (f.type == message::MT_QUERY_UNFINISHED_ORDERS_REQ) {
    // A hold wins over a delay and leaves the delay armed for a later request. Both apply to one
    // request. The session is remembered weakly, so a held request does not keep a closed
    // connection alive.
    if (hold_next_) {
      hold_next_ = false;
      held_ = true;
      held_for_ = s;
      LOG(INFO) << "unfinished-orders request held until release-unfinished";
    } else if (delay_next_ms_ > 0) {
      // The handler captures the timer's own shared_ptr, since destroying the timer would cancel
      // the wait. If the session closes meanwhile, its Write drops the answer.
      auto timer =
          std::make_shared<asio::steady_timer>(io_, std::chrono::milliseconds(delay_next_ms_));
      delay_next_ms_ = 0;
      timer->async_wait([this, timer, s](const error_code&) { AnswerUnfinished(s); });
    } else {
      AnswerUnfinished(s);
    }
  }
}

// Reads the ledger when the answer is made, so a held or delayed request reports the orders as
// they stand then, including changes since it arrived.
void PlatformService::AnswerUnfinished(const std::shared_ptr<Session>& s) {
  message::QueryOrderRsp rsp =
      options_.many_gateways ? ledger_.Unfinished(&s->account()) : ledger_.Unfinished();
  std::string frame;
  wire::AppendFrame(frame, message::MT_QUERY_UNFINISHED_ORDERS_RSP, rsp);
  s->Write(std::move(frame));
  LOG(INFO) << "answered the unfinished-orders request with " << rsp.data_size() << " orders";
}

// A null msg sends a frame with no payload. False can also mean that the message could not be
// framed.
bool PlatformService::Send(std::uint32_t type, const google::protobuf::MessageLite* msg) {
  std::string frame;
  if (msg) {
    if (!wire::AppendFrame(frame, type, *msg)) return false;
  } else {
    wire::AppendEmptyFrame(frame, type);
  }
  return SendRaw(std::move(frame), false);
}

// True means the bytes were handed to the I/O thread, not that they were written: the gateway may
// be gone when the handler runs, and they are dropped then. Calls made one after another from one
// thread keep their order.
bool PlatformService::SendRaw(std::string bytes, bool close_after) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!connected_) return false;
  }
  asio::post(io_, [this, bytes = std::move(bytes), close_after]() mutable {
    if (gateway_) gateway_->Write(std::move(bytes), close_after);
  });
  return true;
}

bool PlatformService::CloseGateway() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!connected_) return false;
  }
  asio::post(io_, [this] {
    if (gateway_) gateway_->Close();
  });
  std::unique_lock<std::mutex> lk(mu_);
  // Returns false if the gateway is still connected after five seconds.
  return cv_.wait_for(lk, std::chrono::seconds(5), [this] { return !connected_; });
}

bool PlatformService::BlackholeGateway() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!connected_) return false;
  }
  // The promise is shared with the handler, which may run after this call has timed out and
  // returned; a promise on the stack would be gone by then. Select and Gateways do the same.
  auto done = std::make_shared<std::promise<bool>>();
  auto result = done->get_future();
  asio::post(io_, [this, done] {
    if (gateway_) {
      gateway_->Blackhole();
      LOG(INFO) << "blackhole: connection " << gateway_->number()
                << " is neither read nor written until a new connection replaces it";
    }
    done->set_value(gateway_ != nullptr);
  });
  // In effect when the command answers, so the test's next step happens inside the outage.
  return result.wait_for(std::chrono::seconds(5)) == std::future_status::ready && result.get();
}

bool PlatformService::Select(std::uint64_t number, std::string* account) {
  if (!thread_.joinable()) return false;  // not started: nothing logged in
  // The optional separates "no such connection" from a connection whose account is empty.
  auto done = std::make_shared<std::promise<std::optional<std::string>>>();
  auto result = done->get_future();
  asio::post(io_, [this, number, done] {
    const auto it = sessions_.find(number);
    if (it == sessions_.end()) {
      done->set_value(std::nullopt);
      return;
    }
    gateway_ = it->second;
    {
      std::lock_guard<std::mutex> lk(mu_);
      // Needed when the previous gateway closed while this connection stayed open: connected_ is
      // false then, and Send would refuse.
      connected_ = true;
      cv_.notify_all();
    }
    done->set_value(gateway_->account());
  });
  if (result.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return false;
  const std::optional<std::string> got = result.get();
  if (got) *account = *got;
  return got.has_value();
}

std::vector<std::uint64_t> PlatformService::Gateways() {
  if (!thread_.joinable()) return {};
  auto done = std::make_shared<std::promise<std::vector<std::uint64_t>>>();
  auto result = done->get_future();
  asio::post(io_, [this, done] {
    std::vector<std::uint64_t> numbers;
    for (const auto& [number, s] : sessions_) numbers.push_back(number);
    done->set_value(std::move(numbers));
  });
  if (result.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return {};
  return result.get();
}

// Posted like the frames, so a following Send from the same thread is handled after the tag is
// set.
void PlatformService::SetGatewayAccount(std::string account) {
  asio::post(io_, [this, account = std::move(account)]() mutable {
    if (gateway_) gateway_->set_account(std::move(account));
  });
}

bool PlatformService::WaitConnected(int timeout_ms) {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [this] { return connected_; });
}

// The predicate runs under mu_ and before the first wait, so a timeout of 0 still checks the lines
// already received. scanned carries over between wakeups and spares a second look at rejected
// lines. A new call starts at 0 again: after B of the lines A, B was consumed, a later call can
// still take A.
bool PlatformService::Expect(const LineMatcher& m, int timeout_ms, std::string* line) {
  std::unique_lock<std::mutex> lk(mu_);
  std::size_t scanned = 0;
  bool found = false;
  cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] {
    for (; scanned < lines_.size(); ++scanned) {
      if (!consumed_[scanned] && m.Matches(lines_[scanned])) {
        consumed_[scanned] = true;
        *line = lines_[scanned];
        found = true;
        return true;
      }
    }
    return false;
  });
  return found;
}

void PlatformService::HoldUnfinished() {
  asio::post(io_, [this] { hold_next_ = true; });
}

// Also disarms a hold that no request has used yet. If the held connection is gone, lock() gives
// null and nothing is sent.
void PlatformService::ReleaseUnfinished() {
  asio::post(io_, [this] {
    hold_next_ = false;
    if (!held_) return;
    held_ = false;
    if (auto s = held_for_.lock()) AnswerUnfinished(s);
  });
}

// A later call replaces a delay that is still unused, and 0 or less switches it off.
void PlatformService::DelayUnfinished(int ms) {
  asio::post(io_, [this, ms] { delay_next_ms_ = ms; });
}

}  // namespace ovra::sim
