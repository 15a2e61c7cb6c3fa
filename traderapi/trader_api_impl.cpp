#include "trader_api_impl.h"

#include <easylogging++.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <boost/filesystem.hpp>
#include <cerrno>
#include <chrono>

#include "flow_position.h"
#include "write_hold.h"

namespace traderapi {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace frontwire;

TraderApiImpl::TraderApiImpl(std::string flow_dir) : flow_dir_(std::move(flow_dir)) {}

// Private: the object ends by delete this in Release or ThreadMain, once thread_ is joined,
// detached or was not started.
TraderApiImpl::~TraderApiImpl() = default;

void TraderApiImpl::RegisterFront(const char* front_address) {
  address_text_ = front_address == nullptr ? "" : front_address;
  std::string error;
  // A refused address shows only in the log: Init still starts the thread, but StartConnect
  // returns at once and no connection is attempted.
  address_ok_ = ParseFrontAddress(address_text_, &address_, &error);
  if (!address_ok_) LOG(ERROR) << "trader api: front address refused: " << error;
}

void TraderApiImpl::RegisterSpi(CSecurityFtdcTraderSpi* spi) {
  RecursiveMutexLock lock(spi_mutex_);
  spi_ = spi;
}

void TraderApiImpl::SubscribePrivateTopic(int resume_type) { private_resume_ = resume_type; }
void TraderApiImpl::SubscribePublicTopic(int resume_type) { public_resume_ = resume_type; }

void TraderApiImpl::Init() {
  // A second call does nothing; assigning to thread_ while it is joinable would terminate the
  // process.
  if (started_) return;
  started_ = true;
  thread_ = std::thread([this] { ThreadMain(); });
}

void TraderApiImpl::Release() {
  stopping_ = true;
  if (thread_.joinable() && std::this_thread::get_id() == thread_.get_id()) {
    // Inside a callback: the API thread ends its loop and destroys the object once the
    // callback has returned.
    {
      RecursiveMutexLock lock(spi_mutex_);  // recursive: held by Deliver
      spi_ = nullptr;
    }
    self_delete_ = true;
    io_.stop();
    return;
  }
  FlushBeforeRelease(std::chrono::milliseconds(2000));
  {
    RecursiveMutexLock lock(spi_mutex_);
    spi_ = nullptr;
  }
  io_.stop();
  loop_.Wake();  // a run waiting on the socket sees the stop
  if (thread_.joinable()) thread_.join();
  KeepFlowPosition();
  AwaitHoldsEnded();
  delete this;
}

void TraderApiImpl::FlushBeforeRelease(std::chrono::milliseconds bound) {
  // Real time, not LinkClock: the bound limits a real wait on the kernel's socket buffer,
  // which a test's manual time would not shorten.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    int fd = -1;
    {
      MutexLock lock(write_mutex_);
      WaitForWriterLocked();
      if (outgoing_.empty()) return;
      if (!connected_) break;  // the connection is gone: nothing can be written
      // Writes as the API thread's drain does, one write at a time with it.
      const auto end = WriteWaiting();
      if (end == ovra::OutgoingFrames::WriteEnd::kFailed) break;
      if (outgoing_.empty()) return;
      fd = fd_;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd wait_for{fd, POLLOUT, 0};
    ::poll(&wait_for, 1, static_cast<int>(std::min<int64_t>(left.count(), 50)));
  }
  MutexLock lock(write_mutex_);
  WaitForWriterLocked();
  if (outgoing_.empty()) return;
  LOG(ERROR) << "trader api: released with " << outgoing_.frames()
             << " frames not sent to the front (" << outgoing_.bytes() << " bytes)";
  outgoing_.Clear();
}

void TraderApiImpl::ThreadMain() {
  asio::post(io_, [this] {
    StartConnect();
    StartHeartbeat();
  });
  {
    // Keep running while timers come and go; the guard must end before a self-delete.
    auto guard = asio::make_work_guard(io_);
    try {
      loop_.Run();
    } catch (const std::exception& e) {
      LOG(ERROR) << "trader api: I/O loop failed: " << e.what();
    }
  }
  if (self_delete_) {
    KeepFlowPosition();
    thread_.detach();
    AwaitHoldsEnded();
    delete this;
  }
}

template <typename Fn>
void TraderApiImpl::Deliver(Fn&& fn) {
  // Held for the whole call, which is what lets RegisterSpi(nullptr) wait for a callback to end.
  // Callers must not hold write_mutex_ here, because a callback may send a request and SendFrame
  // takes that mutex.
  RecursiveMutexLock lock(spi_mutex_);
  if (stopping_ || spi_ == nullptr) return;
  // A throwing callback is logged and dropped here; let through, it would leave io_.run and end
  // the I/O loop.
  try {
    fn(spi_);
  } catch (const std::exception& e) {
    LOG(ERROR) << "trader api: callback threw: " << e.what();
  } catch (...) {
    LOG(ERROR) << "trader api: callback threw";
  }
}

// ---- Connection (API thread) ---------------------------------------------------------

void TraderApiImpl::StartConnect() {
  if (stopping_ || !address_ok_) return;
  uint64_t generation;
  {
    MutexLock lock(write_mutex_);
    // A new number for each attempt; the handlers below carry it on to OnConnected and the reads.
    generation = ++generation_;
  }
  resolver_.async_resolve(
      address_.host, address_.port,
      [this, generation](const boost::system::error_code& ec, tcp::resolver::results_type r) {
        if (ec == asio::error::operation_aborted || stopping_) return;
        if (ec) {
          ScheduleReconnect();
          return;
        }
        asio::async_connect(
            socket_, r,
            [this, generation](const boost::system::error_code& ec2, const tcp::endpoint&) {
              if (ec2 == asio::error::operation_aborted || stopping_) return;
              if (ec2) {
                boost::system::error_code ignored;
                // Closes what the failed attempt left open, so the next attempt starts from a
                // closed socket.
                socket_.close(ignored);
                ScheduleReconnect();
                return;
              }
              OnConnected(generation);
            });
      });
}

void TraderApiImpl::ScheduleReconnect() {
  if (stopping_) return;
  // The pause is the same after each failure: with reconnect_ms at 1000, attempts that fail at
  // once follow one another about a second apart.
  reconnect_timer_.expires_after(std::chrono::milliseconds(address_.reconnect_ms));
  reconnect_timer_.async_wait([this](const boost::system::error_code& ec) {
    if (!ec) StartConnect();
  });
}

void TraderApiImpl::OnConnected(uint64_t generation) {
  boost::system::error_code ec;
  socket_.set_option(tcp::no_delay(true), ec);
  {
    MutexLock lock(write_mutex_);
    connected_ = true;
    connection_open_ = true;
    fd_ = socket_.native_handle();
    outgoing_.Clear();
    drain_armed_ = false;
    pending_.store(0);
    rate_limit_ = 0;
    rate_count_ = 0;
    logins_unanswered_ = 0;
  }
  read_length_ = 0;
  last_receive_ = ovra::LinkClock::now();
  LOG(INFO) << "trader api: connected to " << address_.host << ":" << address_.port;
  SendSubscriptions();
  StartRead(generation);
  reported_connected_ = true;
  Deliver([](CSecurityFtdcTraderSpi* spi) { spi->OnFrontConnected(); });
}

void TraderApiImpl::SendSubscriptions() {
  SubscribeRecord sub{};
  sub.flow = kPrivateFlow;
  // A position held in memory outranks both the file and the chosen resume type, TERT_QUICK
  // included. After return 57, a reconnect asks for what follows 57.
  if (flow_.known) {
    // A later connection of this object: continue right after the last return received.
    sub.resume_type = TERT_RESUME;
    sub.start_after = flow_.last_sequence;
  } else {
    sub.resume_type = private_resume_;
    if (private_resume_ == TERT_RESUME) {
      // Without a kept position there is nothing to resume from: the whole flow follows.
      const std::optional<uint32_t> kept = LoadFlowPosition(flow_dir_);
      // A kept position of 0 is still a position; an empty optional is what turns the request into
      // a restart.
      if (kept)
        sub.start_after = *kept;
      else
        sub.resume_type = TERT_RESTART;
    } else if (private_resume_ != TERT_QUICK) {
      // Values other than TERT_RESUME and TERT_QUICK go out as a restart of the private flow; the
      // public one below is sent as it was given.
      sub.resume_type = TERT_RESTART;
    }
  }
  SendFrame(kSubscribe, 0, &sub, sizeof sub, false);
  SubscribeRecord pub{};
  pub.flow = kPublicFlow;
  pub.resume_type = public_resume_;
  SendFrame(kSubscribe, 0, &pub, sizeof pub, false);
}

void TraderApiImpl::StartRead(uint64_t generation) {
  read_generation_ = generation;
  loop_.Arm(socket_.native_handle(), this);
}

void TraderApiImpl::OnReadable() {
  const ssize_t n = ::recv(socket_.native_handle(), read_buffer_ + read_length_,
                           sizeof read_buffer_ - read_length_, MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  // The buffer never fills: the dispatch takes every whole frame, and a longer one is
  // malformed, so at most a frame's part stays.
  static_assert(sizeof read_buffer_ > frontwire::kMaxFrameSize);
  const boost::system::error_code ec =
      n < 0    ? boost::system::error_code(errno, boost::system::system_category())
      : n == 0 ? boost::system::error_code(asio::error::eof)
               : boost::system::error_code();
  // Disarms on a stale or lost connection; arms again (StartRead) to read on.
  loop_.Disarm();
  OnRead(read_generation_, ec, n > 0 ? static_cast<std::size_t>(n) : 0);
}

std::chrono::nanoseconds TraderApiImpl::NextTimer() const noexcept {
  auto wait = ovra::LinkClockWaitTraits::to_wait_duration(heartbeat_timer_.expiry());
  if (login_waits_ > 0)
    wait = std::min(wait, ovra::LinkClockWaitTraits::to_wait_duration(login_timer_.expiry()));
  return wait;
}

void TraderApiImpl::OnRead(uint64_t generation, const boost::system::error_code& ec,
                           std::size_t n) {
  if (ec == asio::error::operation_aborted || stopping_) return;
  {
    MutexLock lock(write_mutex_);
    if (generation != generation_ || !connected_) return;
  }
  if (ec) {
    CloseConnection(kReasonReadFailed, ec.message());
    return;
  }
  last_receive_ = ovra::LinkClock::now();
  read_length_ += n;
  std::size_t offset = 0;
  std::string error;
  DispatchEnd end;
  {
    // What the callbacks of this read send to the platform leaves in one write at the end.
    ovra::WriteHold hold;
    end = DispatchFrontFrames(read_buffer_, read_length_, &flow_, *this, &offset, &error);
  }
  switch (end) {
    case DispatchEnd::kNeedMore:
      break;
    case DispatchEnd::kMalformed:
      LOG(ERROR) << "trader api: malformed frame from the front (" << error
                 << "); closing the connection";
      CloseConnection(kReasonMalformedFrame, error);
      return;
    case DispatchEnd::kStopped:
      return;  // the connection was closed meanwhile, or the API released
  }
  if (stopping_) return;
  read_length_ -= offset;
  if (offset > 0 && read_length_ > 0) {
    std::memmove(read_buffer_, read_buffer_ + offset, read_length_);
  }
  StartRead(generation);
}

void TraderApiImpl::CloseConnection(int reason, const std::string& why) {
  {
    MutexLock lock(write_mutex_);
    if (!connected_) return;
    connected_ = false;
    connection_open_ = false;
    WaitForWriterLocked();  // a sender's write in flight ends before the socket closes
    fd_ = -1;
    if (!outgoing_.empty())
      LOG(ERROR) << "trader api: " << outgoing_.frames()
                 << " frames not sent to the front were lost with the connection";
    outgoing_.Clear();
    drain_armed_ = false;
    pending_.store(0);
    logins_unanswered_ = 0;
    ++generation_;
  }
  login_timer_.cancel();
  loop_.Disarm();  // before the socket closes: the loop polls it no more
  boost::system::error_code ec;
  socket_.close(ec);
  read_length_ = 0;
  LOG(ERROR) << "trader api: connection to the front lost: " << why << " (reason " << reason << ")";
  KeepFlowPosition();
  // The pause counts from the loss: armed before the spi hears of it.
  ScheduleReconnect();
  if (reported_connected_) {
    reported_connected_ = false;
    Deliver([reason](CSecurityFtdcTraderSpi* spi) { spi->OnFrontDisconnected(reason); });
  }
}

// ---- Incoming frames (API thread) ----------------------------------------------------

void TraderApiImpl::OnRequestAnswered() {
  // Without write_mutex_, which the senders take on every request. Never below zero:
  // answers to requests of an earlier connection find the count reset (on this thread,
  // which opens and closes connections).
  int pending = pending_.load();
  while (pending > 0 && !pending_.compare_exchange_weak(pending, pending - 1)) {
  }
}

void TraderApiImpl::OnLoginAnswer(const LoginAnswerRecord* answer, bool last) {
  // An answer may come in several parts; the last one settles the login.
  if (last) OnLoginAnswered();
  if (answer != nullptr) {
    MutexLock lock(write_mutex_);
    // A negative limit is taken as 0, no limit. An answer without a record leaves the limit in
    // force.
    rate_limit_ = answer->max_requests_per_second > 0 ? answer->max_requests_per_second : 0;
  }
}

void TraderApiImpl::CallSpi(SpiCall call) {
  Deliver([call](CSecurityFtdcTraderSpi* spi) { call(spi); });
}

bool TraderApiImpl::KeepDispatching() {
  // A callback may have released the object or the link may have been closed. The
  // connection opens and closes on this thread only: its own copy needs no lock.
  return connection_open_ && !stopping_;
}

// ---- Login deadline (API thread) ------------------------------------------------------

void TraderApiImpl::ArmLoginDeadline(uint64_t generation, ovra::LinkClock::time_point sent) {
  {
    MutexLock lock(write_mutex_);
    if (generation != generation_ || !connected_ || logins_unanswered_ == 0) return;
  }
  // A later login moves the deadline: the earlier ones are older still when it passes.
  login_timer_.expires_at(sent + std::chrono::milliseconds(address_.login_timeout_ms));
  ++login_waits_;
  login_timer_.async_wait([this, generation](const boost::system::error_code& ec) {
    --login_waits_;
    if (ec || stopping_) return;
    OnLoginDeadline(generation);
  });
}

void TraderApiImpl::OnLoginDeadline(uint64_t generation) {
  {
    MutexLock lock(write_mutex_);
    // Checked again because cancelling a timer does not take back a handler already queued: the
    // last answer may have been handled just before this runs.
    if (generation != generation_ || !connected_ || logins_unanswered_ == 0) return;
  }
  LOG(ERROR) << "trader api: the front did not answer the login within "
             << address_.login_timeout_ms << " ms; closing the connection to connect again";
  CloseConnection(kReasonLoginTimeout, "login not answered");
}

void TraderApiImpl::OnLoginAnswered() {
  bool all_answered;
  {
    MutexLock lock(write_mutex_);
    if (logins_unanswered_ > 0) --logins_unanswered_;
    all_answered = logins_unanswered_ == 0;
  }
  // Other logins still unanswered keep the deadline running.
  if (all_answered) login_timer_.cancel();
}

// ---- Requests (any thread) ----------------------------------------------------------

int TraderApiImpl::ReqUserLogin(CSecurityFtdcReqUserLoginField* login, int request_id) {
  // Like the requests below, a null record returns TRADER_REQ_NOT_CONNECTED from SendRequest. This
  // function code also makes SendFrame count the login and start its deadline.
  return SendRequest(kReqUserLogin, login, request_id);
}
int TraderApiImpl::ReqOrderInsert(CSecurityFtdcInputOrderField* order, int request_id) {
  return SendRequest(kReqOrderInsert, order, request_id);
}
int TraderApiImpl::ReqOrderAction(CSecurityFtdcOrderActionField* action, int request_id) {
  return SendRequest(kReqOrderAction, action, request_id);
}
int TraderApiImpl::ReqQryTradingAccount(CSecurityFtdcQryTradingAccountField* query,
                                        int request_id) {
  return SendRequest(kReqQryTradingAccount, query, request_id);
}
int TraderApiImpl::ReqQryOrder(CSecurityFtdcQryOrderField* query, int request_id) {
  return SendRequest(kReqQryOrder, query, request_id);
}
int TraderApiImpl::ReqQryTrade(CSecurityFtdcQryTradeField* query, int request_id) {
  return SendRequest(kReqQryTrade, query, request_id);
}
int TraderApiImpl::ReqQryInvestorPosition(CSecurityFtdcQryInvestorPositionField* query,
                                          int request_id) {
  return SendRequest(kReqQryInvestorPosition, query, request_id);
}

// ---- Writes --------------------------------------------------------------------------

int TraderApiImpl::SendFrame(uint16_t function, int32_t request_id, const void* record,
                             std::size_t size, bool is_request) {
  thread_local std::string encoded;
  encoded.clear();
  if (!EncodeFrame(function, request_id, true, 0, nullptr, record, size, &encoded))
    return TRADER_REQ_NOT_CONNECTED;
  MutexLock lock(write_mutex_);
  if (!connected_ || stopping_) return TRADER_REQ_NOT_CONNECTED;
  if (is_request) {
    if (pending_.load() >= address_.max_pending) return TRADER_REQ_TOO_MANY_PENDING;
    if (rate_limit_ > 0) {
      // Real time, not LinkClock: the front counts the requests of each real second.
      int64_t second = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::steady_clock::now().time_since_epoch())
                           .count();
      if (second != rate_second_) {
        rate_second_ = second;
        rate_count_ = 0;
      }
      if (rate_count_ >= rate_limit_) return TRADER_REQ_RATE_LIMITED;
      ++rate_count_;
    }
    pending_.fetch_add(1);
    if (function == kReqUserLogin) {
      // The deadline is kept on the API thread and counts from now; the answer may come
      // first, and then the deadline finds nothing unanswered.
      ++logins_unanswered_;
      const uint64_t generation = generation_;
      const ovra::LinkClock::time_point sent = ovra::LinkClock::now();
      loop_.Post([this, generation, sent] { ArmLoginDeadline(generation, sent); });
    }
  }
  // Inside a hold: written at its end (WriteHeld). Else, nothing waiting and nobody
  // writing: write now on the caller's thread, without the lock during the send. Else
  // behind what waits, which the writing thread or the API thread writes.
  const bool held = ovra::WriteHold::active() && ovra::WriteHold::Join(this, hold_alive_);
  if (held || !outgoing_.empty() || drain_armed_ || outgoing_.writing()) {
    outgoing_.Push(encoded, true);
    return TRADER_REQ_SENT;
  }
  outgoing_.BeginWriteAhead();
  const iovec iov{encoded.data(), encoded.size()};
  const ovra::OutgoingFrames::Sent sent = SendReleased(&iov, 1);
  int error = 0;
  const auto end = outgoing_.EndWriteAhead(encoded, true, sent, &error, false);
  if (end == ovra::OutgoingFrames::WriteEnd::kFailed) {
    // The reader sees the broken connection and takes the reconnect path; what others
    // queued meanwhile goes to the drain, which finds the same error and forgets it.
    if (is_request) {
      pending_.fetch_sub(1);
      if (function == kReqUserLogin) --logins_unanswered_;
    }
    if (!outgoing_.empty()) ArmDrainLocked();
    return TRADER_REQ_NOT_CONNECTED;
  }
  // What others queued during the send, or the rest of this frame.
  const auto rest = end == ovra::OutgoingFrames::WriteEnd::kDrained
                        ? WriteWaiting()
                        : ovra::OutgoingFrames::WriteEnd::kWouldBlock;
  if (rest == ovra::OutgoingFrames::WriteEnd::kWouldBlock) {
    ArmDrainLocked();
  } else if (rest == ovra::OutgoingFrames::WriteEnd::kFailed) {
    outgoing_.Clear();  // as the drain does: the reader takes the reconnect path
  }
  return TRADER_REQ_SENT;
}

void TraderApiImpl::WriteHeld() noexcept {
  MutexLock lock(write_mutex_);
  // A write in flight on another thread writes what waits after it, and so does the drain.
  if (!connected_ || outgoing_.empty() || outgoing_.writing() || drain_armed_) return;
  const auto end = WriteWaiting();
  if (end == ovra::OutgoingFrames::WriteEnd::kWouldBlock) {
    ArmDrainLocked();
  } else if (end == ovra::OutgoingFrames::WriteEnd::kFailed) {
    outgoing_.Clear();  // as the drain does: the reader takes the reconnect path
  }
}

void TraderApiImpl::AwaitHoldsEnded() {
  std::weak_ptr<const void> watch;
  {
    MutexLock lock(write_mutex_);
    watch = hold_alive_;
    hold_alive_.reset();
  }
  // A hold's call lasts one WriteHeld: short, and never waits for this thread.
  while (!watch.expired()) std::this_thread::yield();
}

ovra::OutgoingFrames::Sent TraderApiImpl::SendReleased(const iovec* iov, std::size_t count) {
  const int fd = fd_;
  write_mutex_.Unlock();
  const ovra::OutgoingFrames::Sent sent = ovra::OutgoingFrames::Send(fd, iov, count);
  write_mutex_.Lock();
  write_ended_.NotifyAll();
  return sent;
}

ovra::OutgoingFrames::WriteEnd TraderApiImpl::WriteWaiting() {
  auto end = ovra::OutgoingFrames::WriteEnd::kDrained;
  while (end == ovra::OutgoingFrames::WriteEnd::kDrained && connected_ && !outgoing_.empty()) {
    iovec iov[ovra::OutgoingFrames::kMaxFrames];
    const std::size_t count = outgoing_.BeginWrite(iov);
    int error = 0;
    end = outgoing_.EndWrite(SendReleased(iov, count), &error);
  }
  return end;
}

void TraderApiImpl::ArmDrainLocked() {
  if (drain_armed_ || !connected_) return;
  drain_armed_ = true;
  const uint64_t generation = generation_;
  loop_.Post([this, generation] { Drain(generation); });
}

void TraderApiImpl::WaitForWriterLocked() {
  while (outgoing_.writing()) write_ended_.Wait(write_mutex_);
}

void TraderApiImpl::Drain(uint64_t generation) {
  {
    MutexLock lock(write_mutex_);
    WaitForWriterLocked();  // FlushBeforeRelease's write, on the releasing thread
    if (generation != generation_ || !connected_) return;
    // Senders queue behind this drain while its sends run without the lock; it writes what
    // they queued too.
    const auto end = WriteWaiting();
    if (end == ovra::OutgoingFrames::WriteEnd::kFailed) {
      // The reader sees the broken connection and takes the reconnect path.
      outgoing_.Clear();
    }
    if (outgoing_.empty()) {
      drain_armed_ = false;
      return;
    }
  }
  ++drain_waits_;
  socket_.async_wait(tcp::socket::wait_write,
                     [this, generation](const boost::system::error_code& ec) {
                       --drain_waits_;
                       if (ec || stopping_) return;
                       Drain(generation);
                     });
}

// ---- Heartbeats and the flow file (API thread) ---------------------------------------

void TraderApiImpl::StartHeartbeat() {
  heartbeat_timer_.expires_after(std::chrono::milliseconds(address_.heartbeat_ms));
  heartbeat_timer_.async_wait([this](const boost::system::error_code& ec) {
    if (ec || stopping_) return;
    // The next period counts from this tick: armed before the tick's work.
    StartHeartbeat();
    OnHeartbeat();
  });
}

void TraderApiImpl::OnHeartbeat() {
  // Done on ticks without a connection too, so the position and the count of held-back log lines
  // do not wait for a reconnect.
  KeepFlowPosition();
  flow_.log.Flush();
  bool connected;
  {
    MutexLock lock(write_mutex_);
    connected = connected_;
  }
  if (!connected) return;
  const auto silent = ovra::LinkClock::now() - last_receive_;
  // With heartbeat_ms at 5000 the silence must exceed 15 s. It is checked on ticks, so the closing
  // comes up to about one period after that.
  if (silent > std::chrono::milliseconds(3 * address_.heartbeat_ms)) {
    CloseConnection(kReasonHeartbeatTimeout, "heartbeat timeout");
    return;
  }
  SendFrame(kHeartbeat, 0, nullptr, 0, false);
}

void TraderApiImpl::KeepFlowPosition() {
  // An empty saved_sequence_ compares unequal to a number, so the first known position is written;
  // an unchanged one costs no file access.
  if (!flow_.known || saved_sequence_ == flow_.last_sequence) return;
  if (SaveFlowPosition(flow_dir_, flow_.last_sequence)) {
    saved_sequence_ = flow_.last_sequence;
  } else {
    LOG(ERROR) << "trader api: cannot write the flow position into \"" << flow_dir_ << "\"";
    saved_sequence_ = flow_.last_sequence;  // one line per change is enough
  }
}

}  // namespace traderapi

CSecurityFtdcTraderApi* CSecurityFtdcTraderApi::CreateFtdcTraderApi(const char* flow_path) {
  try {
    std::string dir = flow_path == nullptr ? "" : flow_path;
    if (!dir.empty()) {
      boost::system::error_code ec;
      // A failure goes into ec and does not stop the creation; a directory that cannot be written
      // shows up later, when KeepFlowPosition logs it.
      boost::filesystem::create_directories(dir, ec);
    }
    // The caller ends the object with Release, as its destructor is private.
    return new traderapi::TraderApiImpl(dir);
  } catch (const std::exception& e) {
    LOG(ERROR) << "trader api: cannot create: " << e.what();
    return nullptr;
  }
}
