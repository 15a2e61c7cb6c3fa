// A scripted platform service for libovra's tests: blocking POSIX sockets on 127.0.0.1,
// driven by the test thread (or a helper thread during ovra_login). One connection at a
// time. Every read is bounded by a timeout so a failing test ends instead of hanging.
#pragma once

#include <google/protobuf/message_lite.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "frame_codec.h"

namespace ovra::test {

struct RawFrame {
  std::uint32_t type = 0;
  std::string payload;
};

class FakeService {
 public:
  // Listens on 127.0.0.1:port (0 = a free port).
  explicit FakeService(std::uint16_t port = 0);
  ~FakeService();

  std::uint16_t port() const { return port_; }
  std::string Uri(const std::string& query = "") const;

  bool Accept(int timeout_ms);
  // Reads the login request; true when it is MT_LOGIN_REQ with a User, *token set.
  bool ReadLogin(std::string* token, int timeout_ms);
  // Accept + ReadLogin + the success answer.
  bool AcceptAndLogin(int timeout_ms);
  void AnswerLogin(int code);

  void SendFrame(std::uint32_t type, const google::protobuf::MessageLite& msg);
  void SendEmpty(std::uint32_t type);
  void SendRaw(const std::string& bytes);

  // Next frame that is not a heartbeat (heartbeats are answered when echo is on).
  bool ReadFrame(RawFrame* f, int timeout_ms);
  // Next frame, heartbeats included (type wire::kHeartbeatType, counted and answered alike).
  bool ReadAnyFrame(RawFrame* f, int timeout_ms);
  // Bytes the connection holds that the service has not read (reads nothing itself: the
  // receive window the link sees stays as it is).
  std::size_t UnreadBytes() const;
  // Waits until at least `n` bytes wait unread; false after timeout_ms.
  bool WaitUnread(std::size_t n, int timeout_ms) const;
  // Takes exactly `n` bytes off the connection into the frame buffer, where ReadAnyFrame
  // (with no wait: timeout 0) hands out the frames they complete. False after timeout_ms.
  bool ReadBytes(std::size_t n, int timeout_ms);
  // The link under test runs in this process, so its end of the connection is here too.
  // Waits until the connection is at rest: every byte the link's socket sent is
  // acknowledged, its view of this side's receive window is the one this side advertised
  // last, and it sends nothing more (no window left, or nothing left to send). Until this
  // side reads again or the link writes, no acknowledgement can reach the link, and a
  // heartbeat tick sees exactly what happened before. False after timeout_ms.
  bool WaitAtRest(int timeout_ms) const;
  // The link's socket reports room to write (a third of its buffer free): a link with
  // messages waiting is about to write more.
  bool LinkWritable() const;
  // Bytes the link has written into its socket so far, acknowledged or not (0 without
  // a connection).
  std::uint64_t LinkBytesWritten() const;
  void set_echo_heartbeats(bool on) { echo_ = on; }
  // A slow reader: each read takes at most `bytes`, then waits `pause_ms` (0: no bound).
  void set_read_pace(std::size_t bytes, int pause_ms) {
    read_bytes_ = bytes;
    read_pause_ms_ = pause_ms;
  }
  // Receive buffer of the connections accepted from now on (the listener's; a large one
  // holds seconds of a slow reader's backlog). Stays for the service's life.
  void set_receive_buffer(int bytes);
  // Heartbeats read so far on this connection.
  int heartbeats() const { return heartbeats_; }

  void CloseConnection();
  void CloseListener();
  bool Listen();  // listens again on the same port

 private:
  bool ReadSome(int timeout_ms);
  int LinkSocket() const;  // the link's end of the connection, or -1

  int listen_fd_ = -1;
  int conn_fd_ = -1;
  std::uint16_t port_ = 0;
  bool echo_ = true;
  std::size_t read_bytes_ = 0;
  int read_pause_ms_ = 0;
  int heartbeats_ = 0;
  wire::FrameDecoder decoder_;
};

}  // namespace ovra::test
