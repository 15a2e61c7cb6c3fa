#include "fake_service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <thread>

#include "api.pb.h"
#include "msgtype.pb.h"

namespace ovra::test {

FakeService::FakeService(std::uint16_t port) : port_(port) {
  if (!Listen()) throw std::runtime_error("cannot listen on 127.0.0.1");
}

FakeService::~FakeService() {
  CloseConnection();
  CloseListener();
}

bool FakeService::Listen() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port_);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listen_fd_, 8) != 0) {
    CloseListener();
    return false;
  }
  socklen_t len = sizeof a;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  return true;
}

void FakeService::set_receive_buffer(int bytes) {
  // Beyond the system's limit needs the privileged option; the plain one is capped.
  if (::setsockopt(listen_fd_, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0)
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

std::string FakeService::Uri(const std::string& query) const {
  return "tcp://127.0.0.1:" + std::to_string(port_) + (query.empty() ? "" : "?" + query);
}

bool FakeService::Accept(int timeout_ms) {
  pollfd p{listen_fd_, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) != 1) return false;
  CloseConnection();
  conn_fd_ = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  decoder_.Reset();
  heartbeats_ = 0;
  return conn_fd_ >= 0;
}

bool FakeService::ReadSome(int timeout_ms) {
  pollfd p{conn_fd_, POLLIN, 0};
  if (conn_fd_ < 0 || ::poll(&p, 1, timeout_ms) != 1) return false;
  const std::size_t want = read_bytes_ > 0 && read_bytes_ < 65536 ? read_bytes_ : 65536;
  char* buf = decoder_.Prepare(want);
  const ssize_t n = ::recv(conn_fd_, buf, want, 0);
  if (n <= 0) return false;
  decoder_.Commit(static_cast<std::size_t>(n));
  if (read_pause_ms_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(read_pause_ms_));
  return true;
}

bool FakeService::ReadFrame(RawFrame* f, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (!ReadAnyFrame(f, static_cast<int>(std::max<std::int64_t>(left.count(), 0)))) return false;
    if (f->type != wire::kHeartbeatType || !f->payload.empty()) return true;
  }
}

bool FakeService::ReadAnyFrame(RawFrame* f, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    wire::Frame fr;
    const wire::DecodeResult r = decoder_.Next(&fr);
    if (r == wire::DecodeResult::kBadLength) return false;
    if (r == wire::DecodeResult::kFrame) {
      if (fr.type == wire::kHeartbeatType && fr.payload_size == 0) {
        ++heartbeats_;
        if (echo_) SendEmpty(wire::kHeartbeatType);
      }
      f->type = fr.type;
      f->payload.assign(fr.payload, fr.payload_size);
      return true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !ReadSome(static_cast<int>(left.count()))) return false;
  }
}

std::size_t FakeService::UnreadBytes() const {
  int n = 0;
  if (conn_fd_ < 0 || ::ioctl(conn_fd_, FIONREAD, &n) != 0 || n < 0) return 0;
  return static_cast<std::size_t>(n);
}

bool FakeService::WaitUnread(std::size_t n, int timeout_ms) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (UnreadBytes() < n) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

bool FakeService::ReadLogin(std::string* token, int timeout_ms) {
  RawFrame f;
  message::User user;
  if (!ReadFrame(&f, timeout_ms) || f.type != message::MT_LOGIN_REQ ||
      !user.ParseFromString(f.payload))
    return false;
  *token = user.token();
  return true;
}

bool FakeService::AcceptAndLogin(int timeout_ms) {
  std::string token;
  if (!Accept(timeout_ms) || !ReadLogin(&token, timeout_ms)) return false;
  AnswerLogin(0);
  return true;
}

void FakeService::AnswerLogin(int code) {
  message::NoRtnDataRsp rsp;
  rsp.mutable_status()->set_code(code);
  SendFrame(message::MT_LOGIN_RSP, rsp);
}

void FakeService::SendFrame(std::uint32_t type, const google::protobuf::MessageLite& msg) {
  std::string out;
  wire::AppendFrame(out, type, msg);
  SendRaw(out);
}

void FakeService::SendEmpty(std::uint32_t type) {
  std::string out;
  wire::AppendEmptyFrame(out, type);
  SendRaw(out);
}

void FakeService::SendRaw(const std::string& bytes) {
  std::size_t done = 0;
  while (conn_fd_ >= 0 && done < bytes.size()) {
    const ssize_t n = ::send(conn_fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

void FakeService::CloseConnection() {
  if (conn_fd_ >= 0) ::close(conn_fd_);
  conn_fd_ = -1;
}

void FakeService::CloseListener() {
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
}

}  // namespace ovra::test
