// TraderApiImpl: the trader API over TCP to a broker front (protocol in front_wire.h).
//
// Threads. The object owns one io_context and one thread (the API thread), started by
// Init. The API thread connects, reads, reconnects, keeps heartbeats, and delivers every
// callback. Requests (Req*) may be made from any thread, a callback included: each is
// encoded and written to the socket on the calling thread when nothing waits and no other
// thread is writing; the write lock is released during the send system call, and a
// request made meanwhile queues behind it and goes out in the writing thread's next
// (gathered) write. When the socket would block, the rest is queued and the API thread
// drains the queue, so order is kept. A request made inside a WriteHold of its thread
// (write_hold.h: the handlers of one platform read, or this object's own dispatch of one
// front read) is queued and written at the hold's end, with the others of that hold: no
// lock the caller holds across the request (the order flow's report lock) is held across
// the send system call. A close waits for a send in flight on another
// thread before it closes the socket. RegisterFront, RegisterSpi(non-null) and the subscriptions
// belong before Init. RegisterSpi(nullptr) from any thread returns after a callback in flight has
// ended; no callback is delivered afterwards. Release may be called from any thread, and from a
// callback of this object, where it stops deliveries and the API thread destroys the
// object once the callback has returned.
//
// Release first sends what is still queued for the front (at most two seconds), so
// requests the API accepted are not dropped with the object; what could not be sent is
// logged at ERROR with its count.
//
// Link life. OnFrontConnected after each connection (the flow subscription is already
// on the wire); OnFrontDisconnected(reason) once per loss of a reported connection, then
// a new attempt every reconnect_ms. Reasons: kReasonReadFailed (a failed write shows up
// as a failed read), kReasonHeartbeatTimeout, kReasonMalformedFrame, kReasonLoginTimeout.
//
// Reading. While connected, the API thread waits for the socket in a poll of its own
// beside the io_context (DirectReadLoop) and reads it without blocking: one poll and one
// recv per read. Posts from other threads and the heartbeat and login timers wake that
// poll; connecting and the pause before a new attempt run through asio.
//
// Timing. The reconnect, heartbeat and login timers and the silence check wait on
// LinkClock (link_clock.h), so a test's ManualLinkClock owns them. Each timer is armed at
// the moment it counts from, before anything else is done there: the pause before a new
// attempt from the loss (before OnFrontDisconnected), the next heartbeat from the tick
// (before that tick's work), a login's deadline from the request's send.
//
// Login deadline. A login request the front leaves unanswered for login_timeout_ms (a
// front address option) closes the connection like any other loss: an ERROR line,
// OnFrontDisconnected(kReasonLoginTimeout), and a new connection after reconnect_ms. A
// front that answers heartbeats but not logins would otherwise hold the link connected
// and never logged in. Heartbeats: one every heartbeat_ms; at a tick that finds the front
// silent for more than three periods the connection is closed (kReasonHeartbeatTimeout).
//
// Private flow. Returns carry unsigned 32-bit sequence numbers compared as
// flow_sequence.h says, so a flow goes on across 2147483647 and 4294967295. A return at or
// before the last one received is dropped, as is one exactly 2^31 away; each drop is
// logged (WARNING, ERROR when out of range) with its number and the position, and a
// return after a gap is logged at WARNING and delivered; these lines are limited to ten a
// second, with a count of the rest.
#pragma once

#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "direct_read_loop.h"
#include "disconnect_reasons.h"
#include "front_address.h"
#include "front_dispatch.h"
#include "front_wire.h"
#include "link_timer.h"
#include "outgoing_frames.h"
#include "thread_annotations.h"
#include "trader_api.h"
#include "write_hold.h"

namespace traderapi {

class TraderApiImpl final : public CSecurityFtdcTraderApi,
                            private FrontFrameHost,
                            private ovra::DirectReadLoop::Reader,
                            private ovra::HeldWriter {
 public:
  explicit TraderApiImpl(std::string flow_dir);

  void Release() override;
  void Init() override;
  void RegisterFront(const char* front_address) override;
  void RegisterSpi(CSecurityFtdcTraderSpi* spi) override;
  void SubscribePrivateTopic(int resume_type) override;
  void SubscribePublicTopic(int resume_type) override;
  int ReqUserLogin(CSecurityFtdcReqUserLoginField* login, int request_id) override;
  int ReqOrderInsert(CSecurityFtdcInputOrderField* order, int request_id) override;
  int ReqOrderAction(CSecurityFtdcOrderActionField* action, int request_id) override;
  int ReqQryTradingAccount(CSecurityFtdcQryTradingAccountField* query, int request_id) override;
  int ReqQryOrder(CSecurityFtdcQryOrderField* query, int request_id) override;
  int ReqQryTrade(CSecurityFtdcQryTradeField* query, int request_id) override;
  int ReqQryInvestorPosition(CSecurityFtdcQryInvestorPositionField* query, int request_id) override;

 private:
  ~TraderApiImpl() override;

  // Any thread: encodes and writes one frame; the result codes of the Req* operations.
  int SendFrame(uint16_t function, int32_t request_id, const void* record, std::size_t size,
                bool is_request) EXCLUDES(write_mutex_);
  template <typename Record>
  int SendRequest(uint16_t function, const Record* record, int request_id) {
    if (record == nullptr) return TRADER_REQ_NOT_CONNECTED;
    return SendFrame(function, request_id, record, sizeof(Record), true);
  }

  // API thread only.
  void ThreadMain();
  void StartConnect() EXCLUDES(write_mutex_);
  void ScheduleReconnect();
  void OnConnected(uint64_t generation) EXCLUDES(write_mutex_);
  // Reads on connection `generation` through the read loop.
  void StartRead(uint64_t generation);
  void OnRead(uint64_t generation, const boost::system::error_code& ec, std::size_t n)
      EXCLUDES(write_mutex_);
  // DirectReadLoop::Reader: the socket has bytes, an end or an error; the real wait until
  // the heartbeat or a pending login deadline; whether Drain waits for the socket.
  void OnReadable() override EXCLUDES(write_mutex_);
  std::chrono::nanoseconds NextTimer() const noexcept override;
  bool WaitsToWrite() const noexcept override { return drain_waits_ > 0; }
  // FrontFrameHost: what the dispatch of the frames read (front_dispatch.h) asks of the link.
  void OnRequestAnswered() override;
  void OnLoginAnswer(const frontwire::LoginAnswerRecord* answer, bool last) override
      EXCLUDES(write_mutex_);
  void CallSpi(SpiCall call) override;
  bool KeepDispatching() override EXCLUDES(write_mutex_);
  void CloseConnection(int reason, const std::string& why) EXCLUDES(write_mutex_);
  void Drain(uint64_t generation) EXCLUDES(write_mutex_);
  // Under write_mutex_, with a write begun on outgoing_: sends `iov` on fd_ without the
  // lock, takes it again and tells a waiting close or flush that the write ended.
  ovra::OutgoingFrames::Sent SendReleased(const iovec* iov, std::size_t count)
      REQUIRES(write_mutex_);
  // Under write_mutex_, the thread owning the writer: writes what waits (queued by others
  // during its sends), in gathered writes without the lock, until nothing does, the
  // connection closed (kDrained), the socket is full (kWouldBlock) or failed (kFailed).
  ovra::OutgoingFrames::WriteEnd WriteWaiting() REQUIRES(write_mutex_);
  // Under write_mutex_: the API thread drains what waits from now.
  void ArmDrainLocked() REQUIRES(write_mutex_);
  // Under write_mutex_: waits for the end of a write in flight on another thread.
  void WaitForWriterLocked() REQUIRES(write_mutex_);
  // Release (not on the API thread): writes what is still queued for the front, waiting
  // at most `bound` for the socket; logs what could not be sent.
  void FlushBeforeRelease(std::chrono::milliseconds bound) EXCLUDES(write_mutex_);
  // The end of a WriteHold that a request joined, on the hold's thread: writes what waits
  // (or leaves it to a write in flight or to the drain).
  void WriteHeld() noexcept override EXCLUDES(write_mutex_);
  // Before the object is deleted: no hold calls WriteHeld any more. The token holds join
  // with is dropped, and a hold on another thread that took it for its call is waited for.
  void AwaitHoldsEnded() EXCLUDES(write_mutex_);
  // Starts the deadline of the logins sent on connection `generation`, the last of them
  // at `sent`.
  void ArmLoginDeadline(uint64_t generation, ovra::LinkClock::time_point sent)
      EXCLUDES(write_mutex_);
  void OnLoginDeadline(uint64_t generation) EXCLUDES(write_mutex_);
  // A login answer ended; stops the deadline when no login is left unanswered.
  void OnLoginAnswered() EXCLUDES(write_mutex_);
  void StartHeartbeat();
  void OnHeartbeat() EXCLUDES(write_mutex_);
  void SendSubscriptions();
  void KeepFlowPosition();
  template <typename Fn>
  void Deliver(Fn&& fn);

  const std::string flow_dir_;
  boost::asio::io_context io_;
  ovra::DirectReadLoop loop_{io_};  // runs io_ on the API thread, and reads the socket
  boost::asio::ip::tcp::resolver resolver_{io_};
  boost::asio::ip::tcp::socket socket_{io_};
  // On LinkClock (link_clock.h): a test's ManualLinkClock decides when they fire.
  ovra::LinkTimer reconnect_timer_{io_};
  ovra::LinkTimer heartbeat_timer_{io_};
  ovra::LinkTimer login_timer_{io_};
  std::thread thread_;

  // Set before Init.
  std::string address_text_;
  FrontAddress address_;
  bool address_ok_ = false;
  int private_resume_ = TERT_RESTART;
  int public_resume_ = TERT_RESTART;
  bool started_ = false;

  // State below is protected by write_mutex_.
  Mutex write_mutex_;
  bool connected_ GUARDED_BY(write_mutex_) = false;
  int fd_ GUARDED_BY(write_mutex_) = -1;
  // What waits to be written on this connection; cleared when it ends (requests are not
  // carried to the next connection).
  ovra::OutgoingFrames outgoing_ GUARDED_BY(write_mutex_);
  // The API thread drains the queue: senders queue. Never set while a sender's write is in
  // flight (outgoing_.writing()): that sender writes what waits.
  bool drain_armed_ GUARDED_BY(write_mutex_) = false;
  CondVar write_ended_;  // a write of outgoing_ ended (WaitForWriterLocked)
  // What a WriteHold joined with keeps a weak reference to; reset before deletion.
  std::shared_ptr<const void> hold_alive_ GUARDED_BY(write_mutex_) = std::make_shared<char>();
  // Requests sent and not fully answered: counted up (and reset) under write_mutex_, counted
  // down by the API thread without it, on every answer (OnRequestAnswered).
  std::atomic<int> pending_{0};
  int rate_limit_ GUARDED_BY(write_mutex_) = 0;  // requests per second announced at login; 0 = none
  int64_t rate_second_ GUARDED_BY(write_mutex_) = 0;
  int rate_count_ GUARDED_BY(write_mutex_) = 0;
  // Counts connections; stale handlers compare with it.
  uint64_t generation_ GUARDED_BY(write_mutex_) = 0;
  // Login requests on this connection without their last answer.
  int logins_unanswered_ GUARDED_BY(write_mutex_) = 0;

  // Deliveries hold spi_mutex_ (recursive: a callback may call RegisterSpi).
  RecursiveMutex spi_mutex_;
  CSecurityFtdcTraderSpi* spi_ GUARDED_BY(spi_mutex_) = nullptr;
  std::atomic<bool> stopping_{false};
  bool self_delete_ = false;  // Release ran on the API thread

  // API thread only.
  char read_buffer_[64 * 1024];
  std::size_t read_length_ = 0;
  uint64_t read_generation_ = 0;  // the connection the read loop reads
  // Waits begun and not completed (a replaced or cancelled wait completes later): of
  // login_timer_ (NextTimer counts it while any is), and of Drain for the socket to take
  // bytes.
  int login_waits_ = 0;
  int drain_waits_ = 0;
  bool reported_connected_ = false;
  // connected_ as this thread last set it (only this thread opens and closes connections),
  // read between the frames of a read without the lock.
  bool connection_open_ = false;
  PrivateFlow flow_;
  std::optional<uint32_t> saved_sequence_;
  ovra::LinkClock::time_point last_receive_;
};

}  // namespace traderapi
