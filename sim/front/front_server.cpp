/*
 * Accepts TCP connections and runs each as a Session, which decodes request frames, passes them to
 * the engine and queues the answers. Input travels from Read through Receive, perhaps a delay
 * queue, to Handle; output from the engine travels through SendFrame and Queue to Flush. While a
 * WriteBatch lives, Queue only collects, and the end of the outermost batch flushes the sessions
 * that gathered frames. Sessions share the server's batch depth and fault-injection counters. Code
 * that may run inside a loop over the sessions posts Close instead of calling it, because Close
 * changes the session set.
 */
#include "front_server.h"

#include <easylogging++.h>

#include <algorithm>
#include <chrono>
#include <deque>

#include "flow_sequence.h"

namespace ltsfront {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace frontwire;

namespace {
// A peer this far behind is dropped. A query answer is queued whole: the order query of
// a busy day (a few hundred thousand orders, about 700 bytes each) must fit.
constexpr std::size_t kMaxOutput = std::size_t{1} << 30;
}  // namespace

// One connection. The server's set keeps it alive while open, and every pending handler holds its
// own shared pointer, so a session that has left the set lives until its last handler has run.
class FrontServer::Session : public std::enable_shared_from_this<Session>, public ReplyTarget {
 public:
  Session(tcp::socket socket, FrontServer& server)
      : socket_(std::move(socket)), server_(server), delay_timer_(socket_.get_executor()) {}

  void Start() {
    boost::system::error_code ec;
    // Turns off Nagle's algorithm, so that small answers are not held back to be merged.
    socket_.set_option(tcp::no_delay(true), ec);
    socket_.non_blocking(true, ec);  // Flush writes without waiting
    Read();
  }

  // Closes at once and discards unsent output. Repeated calls do nothing, which lets several
  // posted closes overlap. Closing the socket and cancelling the timer make pending operations
  // complete, and their handlers stop on closed_. The erase would invalidate an iterator standing
  // on this session in sessions_, so a caller must not be looping over that set itself.
  void Close(const std::string& why) {
    if (closed_) return;
    closed_ = true;
    LOG(INFO) << "front: connection closed: " << why;
    boost::system::error_code ec;
    socket_.close(ec);
    delay_timer_.cancel();
    server_.sessions_.erase(shared_from_this());
  }

  void SendFrame(const std::string& frame) override { Queue(frame, true); }

  // The cut of drop-after reached this connection: nothing more is queued or read; what
  // is queued is written, then the connection closes.
  void CloseAfterWriting() {
    if (closed_ || closing_) return;
    closing_ = true;
    // A session waiting for the batch end gets there through FlushAfterBatch, which writes its
    // queue and then closes.
    if (!awaiting_batch_end_) CloseIfWritten();
  }

  // The flag is cleared first, so that a later batch can register this session again.
  void FlushAfterBatch() {
    awaiting_batch_end_ = false;
    Flush();
  }

  // False until the replay in ActivateFlow is done, so live returns follow the replayed ones.
  bool ReceivesFlowOf(const std::string& user) const {
    return flow_active_ && identity_.user_id == user;
  }

 private:
  // Queues a frame; counted frames (all but heartbeats) count towards drop-after.
  void Queue(const std::string& frame, bool counted) {
    if (closed_ || closing_ || overflowed_) return;
    // Appended before counting, so the frame that uses up the drop-after count is itself still
    // written, while closing_ turns away the ones after it.
    out_.append(frame);
    if (counted && server_.CountFrameBeforeCut()) {
      // This frame is the last one written: every connection stops here. This one still
      // writes its queue, at once or when the batch ends.
      LOG(INFO) << "front: drop-after reached, closing every connection";
      server_.CutAll();
    }
    if (out_.size() > kMaxOutput) {
      // Closed from the loop, not here: callers may be iterating over the sessions.
      overflowed_ = true;
      auto self = shared_from_this();
      asio::post(socket_.get_executor(), [self] { self->Close("peer does not read"); });
      return;
    }
    if (server_.batch_depth_ > 0) {
      // Written when the batch ends, with whatever else the batch answers.
      if (!awaiting_batch_end_) {
        awaiting_batch_end_ = true;
        server_.awaiting_flush_.push_back(shared_from_this());
      }
      return;
    }
    Flush();
  }

  void Read() {
    auto self = shared_from_this();
    // Reads behind the length_ bytes kept from earlier reads, which are the start of an incomplete
    // frame.
    socket_.async_read_some(asio::buffer(buffer_ + length_, sizeof buffer_ - length_),
                            [this, self](const boost::system::error_code& ec, std::size_t n) {
                              if (closed_) return;
                              if (ec) {
                                Close(ec.message());
                                return;
                              }
                              length_ += n;
                              // Lives until the handler returns, so its destructor writes the
                              // answers to all frames of this read together.
                              WriteBatch batch(server_);
                              std::size_t offset = 0;
                              while (!closed_ && !closing_) {
                                Frame frame;
                                std::size_t consumed = 0;
                                std::string error;
                                DecodeStatus status = DecodeFrame(
                                    buffer_ + offset, length_ - offset, &frame, &consumed, &error);
                                if (status == DecodeStatus::kNeedMore) break;
                                if (status == DecodeStatus::kMalformed) {
                                  LOG(ERROR) << "front: malformed frame (" << error << ")";
                                  Close("malformed frame");
                                  return;
                                }
                                offset += consumed;
                                Receive(frame);
                              }
                              if (closed_ || closing_) return;
                              // Keeps the undecoded tail. With 100 bytes held and one frame of 60
                              // consumed, the remaining 40 move to the front and the next read
                              // lands at buffer_ + 40.
                              length_ -= offset;
                              if (offset > 0 && length_ > 0) {
                                std::memmove(buffer_, buffer_ + offset, length_);
                              }
                              Read();
                            });
  }

  // Writes what is pending: at once as far as the socket takes it, the rest when it drains.
  void Flush() {
    // One write at a time keeps the bytes in order; the handler of the running write calls Flush
    // again for what gathered meanwhile.
    if (writing_ || closed_) return;
    if (out_.empty()) {
      CloseIfWritten();
      return;
    }
    boost::system::error_code ec;
    const std::size_t written = socket_.write_some(asio::buffer(out_), ec);
    // A full socket buffer is no failure: nothing was written, and the asynchronous write below
    // takes over.
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
      // Closed from the loop, not here: callers may be iterating over the sessions.
      auto self = shared_from_this();
      const std::string why = ec.message();
      asio::post(socket_.get_executor(), [self, why] { self->Close(why); });
      out_.clear();
      return;
    }
    out_.erase(0, written);
    if (out_.empty()) {
      CloseIfWritten();
      return;
    }
    writing_ = true;
    // The asynchronous write needs its bytes unchanged until it completes, so they move to
    // in_flight_ while new frames go on being appended to out_. If the socket took 600 of 1000
    // bytes, the other 400 move.
    in_flight_.swap(out_);
    out_.clear();
    auto self = shared_from_this();
    asio::async_write(socket_, asio::buffer(in_flight_),
                      [this, self](const boost::system::error_code& ec, std::size_t) {
                        writing_ = false;
                        in_flight_.clear();
                        if (closed_) return;
                        if (ec) {
                          Close(ec.message());
                          return;
                        }
                        Flush();
                      });
  }

  // Closes a connection that is closing after drop-after once its queue is written.
  // Closed from the loop, not here: callers may be iterating over the sessions.
  void CloseIfWritten() {
    if (!closing_ || closed_ || writing_ || !out_.empty()) return;
    auto self = shared_from_this();
    asio::post(socket_.get_executor(), [self] { self->Close("drop-after"); });
  }

  // Requests wait delay_ms when a delay is set; order is kept behind earlier delayed ones.
  void Receive(const Frame& frame) {
    uint16_t function = frame.header.function;
    // Heartbeats are answered ahead of any delayed requests and do not count towards drop-after.
    if (function == kHeartbeat) {
      std::string beat;
      EncodeFrame(kHeartbeat, 0, true, 0, nullptr, nullptr, 0, &beat);
      Queue(beat, false);
      return;
    }
    // A request also queues when the delay is back at 0 but earlier ones still wait. One due at
    // 500 ms holds back a later one due at 100 ms, because only the front of the queue is looked
    // at.
    if (server_.delay_ms_ <= 0 && delayed_.empty()) {
      Handle(frame);
      return;
    }
    // The bytes must outlive buffer_, which the next read reuses. Header and record are stored
    // back to back, so that ArmDelay can decode them again as a frame.
    std::string copy(reinterpret_cast<const char*>(&frame.header), kHeaderSize);
    if (frame.record != nullptr) copy.append(frame.record, frame.record_size);
    auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(server_.delay_ms_);
    delayed_.emplace_back(due, std::move(copy));
    // With more than one entry the timer is already armed for the front one.
    if (delayed_.size() == 1) ArmDelay();
  }

  void ArmDelay() {
    delay_timer_.expires_at(delayed_.front().first);
    auto self = shared_from_this();
    delay_timer_.async_wait([this, self](const boost::system::error_code& ec) {
      // Close cancels the timer, which arrives here as an error.
      if (ec || closed_) return;
      WriteBatch batch(server_);
      auto now = std::chrono::steady_clock::now();
      // Takes every request already due in one batch; the timer is armed again below for the first
      // one that is not.
      while (!delayed_.empty() && delayed_.front().first <= now && !closed_ && !closing_) {
        std::string bytes = std::move(delayed_.front().second);
        delayed_.pop_front();
        Frame frame;
        std::size_t consumed;
        std::string error;
        if (DecodeFrame(bytes.data(), bytes.size(), &frame, &consumed, &error) ==
            DecodeStatus::kFrame) {
          Handle(frame);
        }
      }
      if (!delayed_.empty() && !closed_ && !closing_) ArmDelay();
    });
  }

  void Handle(const Frame& frame) {
    FrontEngine& engine = *server_.engine_;
    const int32_t request_id = frame.header.request_id;
    switch (frame.header.function) {
      case kSubscribe: {
        SubscribeRecord sub;
        ReadRecord(frame, &sub);
        if (sub.flow == kPrivateFlow) {
          // Remembered even before login, so subscribing and logging in work in either order:
          // whichever comes second starts the flow.
          private_sub_ = sub;
          subscribed_ = true;
          if (identity_.logged_in) ActivateFlow();
        }
        break;
      }
      case kReqUserLogin: {
        if (server_.silent_logins_) {
          LOG(INFO) << "front: login request " << request_id << " left unanswered (silent-logins)";
          break;
        }
        CSecurityFtdcReqUserLoginField req;
        ReadRecord(frame, &req);
        // A separate identity, so that a refused login leaves the connection's earlier one in
        // place.
        SessionIdentity identity;
        engine.Login(req, request_id, &identity, *this);
        if (identity.logged_in) {
          identity_ = identity;
          // Stops live returns until the flow of the newly logged-in user has been started;
          // without a subscription they stay off.
          flow_active_ = false;
          if (subscribed_) ActivateFlow();
        }
        break;
      }
      case kReqOrderInsert: {
        // The count belongs to the server, so inserts on all connections use it up together.
        if (server_.lose_inserts_left_ > 0) {
          --server_.lose_inserts_left_;
          LOG(INFO) << "front: order insert " << request_id << " lost (lose-next)";
          break;
        }
        CSecurityFtdcInputOrderField req;
        ReadRecord(frame, &req);
        engine.OrderInsert(identity_, req, request_id, *this);
        break;
      }
      case kReqOrderAction: {
        CSecurityFtdcOrderActionField req;
        ReadRecord(frame, &req);
        engine.OrderAction(identity_, req, request_id, *this);
        break;
      }
      case kReqQryTradingAccount:
        engine.QueryAccount(identity_, request_id, *this);
        break;
      case kReqQryOrder: {
        CSecurityFtdcQryOrderField req;
        ReadRecord(frame, &req);
        engine.QueryOrders(identity_, req, request_id, *this);
        break;
      }
      case kReqQryTrade: {
        CSecurityFtdcQryTradeField req;
        ReadRecord(frame, &req);
        engine.QueryTrades(identity_, req, request_id, *this);
        break;
      }
      case kReqQryInvestorPosition: {
        CSecurityFtdcQryInvestorPositionField req;
        ReadRecord(frame, &req);
        engine.QueryPositions(identity_, req, request_id, *this);
        break;
      }
      default:
        LOG(ERROR) << "front: unexpected " << FunctionName(frame.header.function)
                   << " frame skipped";
        break;
    }
  }

  // Starts the private flow: the answer with the starting point, then the replay. A
  // resume point is placed in the flow by serial-number arithmetic (flow_sequence.h) and
  // clamped to it: before the flow's start replays it all, after its end replays nothing.
  void ActivateFlow() {
    const std::vector<std::string>& flow = server_.engine_->Flow(identity_.user_id);
    const uint32_t first_after = server_.engine_->flow_start_after();
    const int64_t last = static_cast<int64_t>(flow.size());
    int64_t start = 0;  // index of the first frame sent
    // With first_after 100 and five frames, numbered 101 to 105, a resume after 103 gives start 3
    // and replays 104 and 105. A resume after 90 is clamped to 0 and replays all five.
    if (private_sub_.resume_type == 1)
      start = std::clamp<int64_t>(FlowDistance(first_after, private_sub_.start_after), 0, last);
    else if (private_sub_.resume_type == 2)
      start = last;
    SubscribeRecord ack{};
    ack.flow = kPrivateFlow;
    ack.resume_type = private_sub_.resume_type;
    // Reports the point really used, after clamping: 100 for the resume after 90 above. The
    // unsigned sum wraps past 4294967295 to 0, as the serial numbers do.
    ack.start_after = first_after + static_cast<uint32_t>(start);
    std::string frame;
    EncodeRecord(kSubscribeAck, 0, true, 0, nullptr, ack, &frame);
    SendFrame(frame);
    for (int64_t i = start; i < last && !closed_; ++i) SendFrame(flow[static_cast<std::size_t>(i)]);
    flow_active_ = true;
  }

  tcp::socket socket_;
  FrontServer& server_;
  asio::steady_timer delay_timer_;
  SessionIdentity identity_;
  char buffer_[64 * 1024];
  // Bytes at the start of buffer_ that are not yet decoded.
  std::size_t length_ = 0;
  // Frames not yet given to the socket; kMaxOutput is measured on this string alone, not on
  // in_flight_.
  std::string out_;
  std::string in_flight_;
  bool writing_ = false;
  bool awaiting_batch_end_ = false;
  bool closed_ = false;
  bool closing_ = false;  // drop-after: closes once out_ is written
  bool overflowed_ = false;
  bool subscribed_ = false;
  bool flow_active_ = false;
  SubscribeRecord private_sub_{};
  // Due time and raw frame bytes, in order of arrival.
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::string>> delayed_;
};

FrontServer::FrontServer(asio::io_context& io, FrontEngine* engine)
    : engine_(engine), acceptor_(io) {}

FrontServer::~FrontServer() = default;

tcp::endpoint FrontServer::Listen(const std::string& host, unsigned short port) {
  // Takes a numeric address only; a host name throws.
  tcp::endpoint endpoint(asio::ip::make_address(host), port);
  acceptor_.open(endpoint.protocol());
  // Must precede bind, so that a restart can take a port whose old connections still linger.
  acceptor_.set_option(tcp::acceptor::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen();
  Accept();
  // Tells the caller which port the system chose when 0 was asked for.
  return acceptor_.local_endpoint();
}

void FrontServer::Stop() {
  boost::system::error_code ec;
  // Aborts the pending accept, which ends the accept loop before the sessions are closed.
  acceptor_.close(ec);
  DropAll();
}

void FrontServer::Accept() {
  acceptor_.async_accept([this](const boost::system::error_code& ec, tcp::socket socket) {
    // Only an abort ends the loop; after other errors it logs and accepts again.
    if (ec == asio::error::operation_aborted) return;
    if (!ec) {
      auto session = std::make_shared<Session>(std::move(socket), *this);
      sessions_.insert(session);
      session->Start();
    } else {
      LOG(ERROR) << "front: accept failed: " << ec.message();
    }
    Accept();
  });
}

// Batches may nest: the depth counts them, and only the outermost writes.
FrontServer::WriteBatch::WriteBatch(FrontServer& server) : server_(server) {
  ++server_.batch_depth_;
}

FrontServer::WriteBatch::~WriteBatch() {
  if (--server_.batch_depth_ > 0) return;
  std::vector<std::shared_ptr<Session>> sessions;
  // Empties the shared list before flushing, so the loop runs over a list that nothing else can
  // change.
  sessions.swap(server_.awaiting_flush_);
  for (const auto& session : sessions) session->FlushAfterBatch();
}

bool FrontServer::CountFrameBeforeCut() {
  if (drop_after_left_ <= 0) return false;
  // True exactly once per cut: a setting of 2 gives false, then true, then false again as the
  // count rests at 0.
  return --drop_after_left_ == 0;
}

void FrontServer::CutAll() {
  auto sessions = sessions_;
  for (const auto& session : sessions) session->CloseAfterWriting();
}

void FrontServer::DropAll() {
  // Loops over a copy because Close erases the session from sessions_.
  auto sessions = sessions_;
  for (const auto& session : sessions) session->Close("dropped");
}

void FrontServer::OnFlowReturn(const std::string& user_id, const std::string& frame) {
  // Loops over the live set, which relies on SendFrame never closing a session directly: overflow,
  // write errors and drop-after all post the close.
  for (const auto& session : sessions_) {
    if (session->ReceivesFlowOf(user_id)) session->SendFrame(frame);
  }
}

}  // namespace ltsfront
