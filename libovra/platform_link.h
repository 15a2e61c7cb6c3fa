// PlatformLink: the one connection of libovra to the platform's trade-channel service.
// The C functions of ovra.h (ovra_api.cpp) forward to the current PlatformLink.
//
// Life: Login (caller's thread, before Run) connects and completes the handshake;
// Run turns the calling thread into the I/O thread until Cleanup. On the I/O thread the
// link reads frames and calls the handlers, sends heartbeats, notices a dead link and
// reconnects with capped exponential backoff, and drains the outgoing queue.
//
// Liveness does not depend on the backlog: a heartbeat goes out when the link was idle
// for half a period or the service sent nothing for a period, and while messages wait in
// the queue one is put in it every period, at the next frame boundary (ahead of the waiting
// messages, never inside a partly written frame), so a slow service still gets heartbeats to
// answer. The service is alive while it sends anything or reads what waits for it (the
// socket's standing backlog is acknowledged); three heartbeat periods with neither end
// the link.
//
// Threads:
//   Login, Run          the owner's thread (Run then becomes the I/O thread)
//   Send, Cleanup       any thread, including a handler
//   WriteHeld           the thread whose WriteHold (write_hold.h) a Send joined
//   everything private  I/O thread, except where marked "under mu_"
// Handlers are called on the I/O thread with no lock of this class held.
//
// Reading (plain TCP, link up): the I/O thread waits for the socket in a poll of its own
// beside the io_context (DirectReadLoop) and reads it without blocking, one poll and one
// recv per read; posts from other threads and the heartbeat timer wake that poll.
// Connecting, the handshake, backoff and TLS read through asio as before.
//
// Writing (plain TCP). One thread at a time owns the writer: a sender that finds nothing
// waiting and nobody writing writes its frame on its own thread, the I/O thread owns it
// for a flush. The owner releases mu_ while the kernel takes the bytes (OutgoingFrames'
// write in three steps), so other senders, the heartbeat tick and the figures never wait
// for a send; a sender that finds the writer owned queues behind it, and the owner writes
// what was queued before it lets go, or hands the rest to the I/O thread when the socket
// is full or failing. A loss or the end of Run waits for a send in flight before it
// closes the socket. A sender inside a WriteHold queues its frame (numbered as usual) and
// the hold's end writes all of them in one gathered write, on that thread, when the
// writer is free then (else its owner or the I/O thread does). The I/O thread holds one
// around the handlers of each read: what they send leaves in one write after they have
// returned, so no lock of theirs is held across that system call.
//
// TLS (tls:// addresses): the same link over boost::asio::ssl::stream. An SSL object may
// not be used by two threads at once and the I/O thread is always reading from it, so on
// a TLS link Send never writes on the caller's thread: every frame goes through the queue
// and the I/O thread writes it (one hand-off per burst). The plain TCP path is unchanged
// but for the test of a flag in Send and of a pointer before each read.
#pragma once

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "direct_read_loop.h"
#include "frame_codec.h"
#include "link_clock.h"
#include "link_handlers.h"
#include "link_options.h"
#include "link_timer.h"
#include "outgoing_frames.h"
#include "thread_annotations.h"
#include "write_hold.h"

namespace google::protobuf {
class MessageLite;
}

namespace ovra {

// Owned by a shared_ptr in service (ovra_api.cpp), which lets a WriteHold keep a weak
// reference; a link made otherwise writes at once inside a hold too.
class PlatformLink final : public HeldWriter,
                           private DirectReadLoop::Reader,
                           public std::enable_shared_from_this<PlatformLink> {
 public:
  explicit PlatformLink(const LinkHandlers& handlers);
  ~PlatformLink();
  PlatformLink(const PlatformLink&) = delete;
  PlatformLink& operator=(const PlatformLink&) = delete;

  // Connects and logs in; returns OVRA_OK, an OVRA_E_* code or the service's refusal code.
  int Login(const char* uri, const char* token);
  // Runs the I/O loop until Cleanup. OVRA_E_STATE unless a Login succeeded.
  int Run() EXCLUDES(mu_);
  // Ends the link; Run returns soon after. Idempotent.
  void Cleanup() EXCLUDES(mu_);
  // Frames `msg` (null: empty payload) and writes or queues it. Any thread. An accepted
  // message gets the next message number (1, 2, ...; heartbeats have none), stored in
  // *number when given; a refused one leaves *number at 0.
  int Send(std::uint32_t type, const google::protobuf::MessageLite* msg,
           std::uint64_t* number = nullptr) EXCLUDES(mu_);
  // Messages written whole into a connection so far: those numbered up to this. The
  // others wait in the queue and go out on the next connection (a message the socket
  // took part of is sent again whole). Any thread; stable while the link is down, so
  // in the disconnected handler it divides what went into the lost connection from
  // what the next one carries.
  std::uint64_t written_count() EXCLUDES(mu_);

  bool running() const { return running_.load(); }

  // The figures below and written_count() are read between writes: a call made while a
  // thread writes waits until it has written what it can (its sends never block).

  // What the outgoing queue holds now, heartbeats included. Any thread.
  struct QueueLoad {
    std::size_t messages = 0;
    std::size_t bytes = 0;
  };
  QueueLoad queue_load() EXCLUDES(mu_);
  // Sends refused because the queue was full, since the link was made. Any thread.
  std::uint64_t dropped_total() EXCLUDES(mu_);

  // The WriteHold a Send joined ended: writes what waits when the writer is free.
  void WriteHeld() noexcept override EXCLUDES(mu_);

 private:
  // Heartbeats, liveness, backoff and attempt deadlines are timed on LinkClock (the steady
  // clock in service; a test may own it, see link_clock.h).
  using Clock = LinkClock;
  // One per TLS connection attempt, with a socket of its own (socket_ stays unused), kept
  // alive by the handlers of its operations: a stale completion never touches a freed
  // stream, nor the socket of a newer connection.
  using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

  // The socket of the current connection: the TLS stream's, else socket_.
  boost::asio::ip::tcp::socket& Sock() { return tls_ ? tls_->next_layer() : socket_; }

  // Connection attempt (login and reconnect share it); `done` gets the result code.
  void StartAttempt(std::function<void(int)> done);
  bool SetUpTls();  // owner's thread, in Login: the client context of tls:// addresses
  void StartTlsHandshake(std::uint64_t gen);
  void SendLoginRequest(std::uint64_t gen);
  void ReadHandshake(std::uint64_t gen);
  // async_read_some on the TLS stream when there is one, else on the socket.
  template <typename Handler>
  void ReadSome(Handler&& handler);
  void FinishAttempt(int code);

  void LinkUp() EXCLUDES(mu_);  // handshake done: publish the socket to senders
  void OnRunStart() EXCLUDES(mu_);
  // Reads on: through the read loop on plain TCP, through asio on TLS.
  void StartRead();
  // DirectReadLoop::Reader: the plain socket has bytes, an end or an error; the heartbeat
  // timer's real wait; whether Flush waits for the socket to take bytes.
  void OnReadable() override;
  std::chrono::nanoseconds NextTimer() const noexcept override;
  bool WaitsToWrite() const noexcept override { return write_wait_; }
  // Bytes read (or the read's end or error) on the current link: the frames they complete
  // are dispatched; true while the link reads on.
  bool OnBytesRead(const boost::system::error_code& e, std::size_t n);
  // Dispatches the frames read so far (frame_dispatch.h); false when the link was dropped
  // or cleanup began.
  bool ProcessFrames();
  void LinkLost(int code, const std::string& why) EXCLUDES(mu_);  // code 0: no error event
  // Arms the reconnect timer for backoff_ms_ after `from`, the moment the loss or the
  // failed attempt was seen (the handlers called since then take part of the wait).
  void ScheduleReconnect(Clock::time_point from);
  void OnReconnectResult(int code);
  // Arms the heartbeat timer for a period after `from` (a tick passes its own start).
  void StartHeartbeat(Clock::time_point from);
  void OnHeartbeatTick() EXCLUDES(mu_);
  // Under mu_: a heartbeat at the queue's next frame boundary unless one waits there
  // already, and a flush to send it.
  void QueueHeartbeatLocked() REQUIRES(mu_);
  // Heartbeat tick: the service read since the last tick when the socket's unacknowledged
  // bytes, standing at both ticks, went down by more than was written meanwhile.
  void NoteServiceReading(Clock::time_point now) EXCLUDES(mu_);
  void Flush() EXCLUDES(mu_);  // drains the queue on the I/O thread
  // Under mu_: a sender may take the writer now (the link is up on a plain socket, nobody
  // writes and no flush is under way).
  bool WriterFreeLocked() const REQUIRES(mu_) {
    return link_up_ && !queue_only_ && !flush_owned_ && !out_.writing();
  }
  // Under mu_, with a write begun on out_: sends `iov` on fd_ with mu_ released, then takes
  // mu_ again, tells a waiting loss that the write ended and notes the time of the bytes.
  OutgoingFrames::Sent SendReleased(const iovec* iov, std::size_t count) REQUIRES(mu_);
  // Under mu_, a sender owning the writer: writes what waits, in gathered writes with mu_
  // released, until nothing does or the link dropped; hands the rest to the I/O thread
  // when the socket is full or failing.
  void DrainAsSender() REQUIRES(mu_);
  // Under mu_: the I/O thread's flush owns the writer from now (unless the link is down:
  // LinkUp flushes then).
  void HandToFlushLocked() REQUIRES(mu_);
  // Under mu_: waits until no thread writes. The writer keeps mu_ between its sends, so
  // this returns when it has let the writer go. With the link down (a loss, Cleanup's end)
  // no write starts afterwards, and the socket is not closed under one.
  void WaitForWriterLocked() REQUIRES(mu_);
  // Flush on a TLS link: called with mu_ held through lk, returns with it released.
  void FlushTls(MutexLock& lk) RELEASE(mu_);
  void Shutdown() EXCLUDES(mu_);
  void LogDropped(std::size_t count) const;  // the ERROR line of sends refused by a full queue

  const LinkHandlers& handlers_;
  LinkOptions options_;
  std::string token_;

  // Declared before io_, so it outlives the streams that pending handlers keep alive
  // until io_ is destroyed.
  std::unique_ptr<boost::asio::ssl::context> tls_ctx_;  // tls:// only

  boost::asio::io_context io_;
  DirectReadLoop loop_{io_};  // runs io_ on the I/O thread, and reads a plain socket
  boost::asio::ip::tcp::resolver resolver_{io_};
  boost::asio::ip::tcp::socket socket_{io_};  // plain TCP only
  LinkTimer attempt_timer_{io_};
  LinkTimer reconnect_timer_{io_};
  LinkTimer heartbeat_timer_{io_};
  wire::FrameDecoder decoder_;
  std::string handshake_frame_;
  std::shared_ptr<TlsStream> tls_;    // the current TLS connection (null on plain TCP)
  std::string tls_verify_error_;      // why the last certificate check failed, for the log
  bool tls_writing_ = false;          // a FlushTls write is in flight on the current link
  std::size_t tls_write_frames_ = 0;  // frames at the queue's head in that write
  bool write_wait_ = false;           // plain TCP: Flush waits for the socket to be writable

  std::uint64_t attempt_gen_ = 0;  // stale completions of an ended attempt are ignored
  std::uint64_t link_gen_ = 0;     // stale completions of a dropped link are ignored
  std::function<void(int)> attempt_done_;
  bool logged_in_ = false;
  int backoff_ms_ = 0;
  Clock::time_point last_rx_;
  Clock::time_point last_peer_read_;          // the service was last seen reading a backlog
  std::size_t last_unacked_ = 0;              // the socket's unacknowledged bytes at the last tick
  std::uint64_t last_written_ = 0;            // out_.bytes_written() at the last tick
  std::optional<std::uint32_t> last_window_;  // the service's receive window at the last tick

  std::atomic<bool> running_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<std::int64_t> last_tx_ns_{0};  // Clock time of the last write, in ns

  // State below is protected by mu_ (the connection's write lock).
  Mutex mu_;
  bool link_up_ GUARDED_BY(mu_) = false;  // handshake done, fd_ valid
  bool closed_ GUARDED_BY(mu_) = false;   // Cleanup called: sends are refused
  // The I/O thread has a flush pending: senders must queue. Never set while a sender's
  // write is in flight (out_.writing()): that sender drains what waits.
  bool flush_owned_ GUARDED_BY(mu_) = false;
  CondVar write_ended_;                      // a write of out_ ended (for WaitForWriterLocked)
  bool queue_only_ GUARDED_BY(mu_) = false;  // TLS: senders never write, the I/O thread does
  int fd_ GUARDED_BY(mu_) = -1;
  // The frames waiting to be written, oldest first, with the bytes and the messages (its
  // counted frames) written so far, ever. A loss keeps them: they go out, whole, on the
  // next link.
  OutgoingFrames out_ GUARDED_BY(mu_);
  // Sends refused since the queue last accepted one.
  std::size_t dropped_ GUARDED_BY(mu_) = 0;
  // Sends refused since the link was made.
  std::uint64_t dropped_total_ GUARDED_BY(mu_) = 0;
  // Messages accepted by Send, ever (the last number).
  std::uint64_t accepted_ GUARDED_BY(mu_) = 0;
};

}  // namespace ovra
