// The bench and soak drivers' end of the gateway link: a plain blocking socket, the
// platform handshake (token check), the account login and the session frames both
// drivers answer alike. The drivers serve one gateway at a time themselves instead of
// going through PlatformService, whose per-message JSON printing would be measured too.
//
// Threads: everything here runs on the thread of RunBench (bench_mode.h); nothing is
// shared between threads.
#pragma once

#include <google/protobuf/message.h>
#include <google/protobuf/message_lite.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "bench_mode.h"
#include "frame_codec.h"

namespace ovra::sim {

using Clock = std::chrono::steady_clock;

// One gateway connection: blocking writes, reads through poll with a deadline. Owns the
// socket (closed by the destructor).
class Link {
 public:
  explicit Link(int fd) : fd_(fd) {}
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Writes all of `bytes`; false when the link failed.
  bool Send(const std::string& bytes);
  // One frame of `type` carrying `msg` (nullptr: an empty payload).
  bool SendMessage(std::uint32_t type, const google::protobuf::MessageLite* msg);

  // Waits up to timeout_ms for bytes and reads what is there. Returns false when the link
  // closed or failed; *got tells whether bytes arrived. *at is the arrival time.
  bool Read(int timeout_ms, bool* got, Clock::time_point* at);

  wire::FrameDecoder& decoder() { return decoder_; }
  int fd() const { return fd_; }

 private:
  int fd_;
  wire::FrameDecoder decoder_;
};

// Owns a descriptor (e.g. the listening socket); closes it in the destructor.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  int get() const { return fd_; }
  // Closes the descriptor now.
  void reset();

 private:
  int fd_;
};

// A listening socket on host:port (port 0: a free one); *bound is "HOST:PORT" as bound.
// Returns the descriptor, or -1 with errno set.
int Listen(const std::string& host, std::uint16_t port, std::string* bound);

// Accepts one connection within timeout_ms (TCP_NODELAY set); -1 when none came.
int Accept(int listener, int timeout_ms);

// The platform handshake on a new link: reads the gateway's MT_LOGIN_REQ (heartbeats
// before it are skipped), checks its token in constant time and answers MT_LOGIN_RSP
// (code 0, or 101 for a wrong token). True when the gateway is logged in.
bool Handshake(Link& link, const std::string& token, Clock::time_point deadline);

// Frames both drivers answer alike: the account's status (sets *logged_in at
// AS_LOGGEDIN), the gateway's unfinished-orders request (answered empty: nothing of an
// earlier run is open) and anything else, which is ignored. Returns false, with *error
// set, when a payload does not parse or the answer cannot be written.
bool HandleSessionFrame(const wire::Frame& f, Link& link, bool* logged_in, std::string* error);

// The account login of both drivers: sends the bench account on the --bench-front address
// (password from the --bench-password-env variable, "demo" when unset), pumps frames with
// `pump(timeout_ms)` until `logged_in` turns true, then lets the gateway's reconciliation
// after the login (the unfinished-orders request) settle.
bool LogInBenchAccount(const BenchOptions& o, Link& link, const bool& logged_in,
                       const std::function<bool(int)>& pump, Clock::time_point deadline,
                       std::string* error);

// One line of protobuf's JSON mapping with the proto field names and every field present.
std::string ToJsonLine(const google::protobuf::Message& m);

// Asks the gateway to end; gives it a moment to read the request before closing.
void SayGoodbye(Link& link);

}  // namespace ovra::sim
