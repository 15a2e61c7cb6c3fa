/*
 * Plays the platform's end of a link over a real loopback TCP connection and also inspects the
 * link's own socket, which lives in the same process. Received bytes go into decoder_, from which
 * ReadAnyFrame takes whole frames; everything sent passes through SendRaw. Accept must succeed
 * before reading or sending, and it starts each connection with an empty decoder and a heartbeat
 * count of zero. WaitAtRest and the Link... methods ask the kernel for TCP state, so a test can
 * wait for a condition instead of sleeping for a guessed time.
 */
#include "fake_service.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <thread>

#include "api.pb.h"
#include "msgtype.pb.h"

namespace ovra::test {

// When Listen fails it has already closed its socket, which matters because the destructor does
// not run after a constructor throws.
FakeService::FakeService(std::uint16_t port) : port_(port) {
  if (!Listen()) throw std::runtime_error("cannot listen on 127.0.0.1");
}

FakeService::~FakeService() {
  CloseConnection();
  CloseListener();
}

bool FakeService::Listen() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // SO_REUSEADDR lets a later Listen bind the same port while old connections on it are still in
  // TIME_WAIT.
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
  // With port 0 the kernel picks one. Storing it makes Uri correct and makes the next Listen come
  // back on the same port, where a reconnecting link looks for it.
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

// The old connection is closed only once a new one is waiting, so a timeout leaves it usable.
bool FakeService::Accept(int timeout_ms) {
  pollfd p{listen_fd_, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) != 1) return false;
  CloseConnection();
  conn_fd_ = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  // Half a frame left from the old connection would be joined to the first bytes of the new one
  // and shift every frame boundary after it.
  decoder_.Reset();
  heartbeats_ = 0;
  return conn_fd_ >= 0;
}

// Does a single recv. A timeout, a connection closed by the link and a socket error all give
// false.
bool FakeService::ReadSome(int timeout_ms) {
  pollfd p{conn_fd_, POLLIN, 0};
  if (conn_fd_ < 0 || ::poll(&p, 1, timeout_ms) != 1) return false;
  // A pace of 0, or of 65536 and more, means the full 65536 bytes. With 1000 bytes and a 10 ms
  // pause the service takes at most about 100 kB per second.
  const std::size_t want = read_bytes_ > 0 && read_bytes_ < 65536 ? read_bytes_ : 65536;
  char* buf = decoder_.Prepare(want);
  const ssize_t n = ::recv(conn_fd_, buf, want, 0);
  if (n <= 0) return false;
  decoder_.Commit(static_cast<std::size_t>(n));
  if (read_pause_ms_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(read_pause_ms_));
  return true;
}

// The deadline is fixed once, so a steady stream of heartbeats cannot prolong the wait. A frame of
// the heartbeat type that carries a payload is returned like any other frame.
bool FakeService::ReadFrame(RawFrame* f, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (!ReadAnyFrame(f, static_cast<int>(std::max<std::int64_t>(left.count(), 0)))) return false;
    if (f->type != wire::kHeartbeatType || !f->payload.empty()) return true;
  }
}

// Asks the decoder before the socket, so with a timeout of 0 it still hands out frames already
// buffered, without reading. A bad length ends in false, since no later frame boundary can be
// found.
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
      // The payload is copied so that the caller's frame stays valid when decoder_ takes in more
      // bytes.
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

// Ignores the pace from set_read_pace and never asks for more than what is left of n, so the
// receive queue shrinks by exactly n. After a false return, part of the bytes may already be in
// decoder_.
bool FakeService::ReadBytes(std::size_t n, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (n > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{conn_fd_, POLLIN, 0};
    if (conn_fd_ < 0 || left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1)
      return false;
    const std::size_t want = std::min<std::size_t>(n, 65536);
    const ssize_t got = ::recv(conn_fd_, decoder_.Prepare(want), want, 0);
    if (got <= 0) return false;
    decoder_.Commit(static_cast<std::size_t>(got));
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

namespace {

bool SameEndpoint(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_family == AF_INET && b.sin_family == AF_INET && a.sin_port == b.sin_port &&
         a.sin_addr.s_addr == b.sin_addr.s_addr;
}

struct TcpState {
  tcp_info info{};
  std::optional<std::uint32_t> rcv_wnd;  // the window this end advertised last
};

// The kernel's tcp_info. The window a socket advertised (tcpi_rcv_wnd, Linux 6.2) follows
// tcpi_snd_wnd; older headers lack it, so it is read at its place when the kernel gives it.
std::optional<TcpState> ReadTcpState(int fd) {
  // A newer kernel may know a longer tcp_info than the header, so there is room for 64 more bytes,
  // and len afterwards tells how much was really filled in.
  unsigned char raw[sizeof(tcp_info) + 64] = {};
  socklen_t len = sizeof raw;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, raw, &len) != 0) return std::nullopt;
  constexpr std::size_t kSndWnd = offsetof(tcp_info, tcpi_snd_wnd);
  constexpr std::size_t kRcvWnd = kSndWnd + sizeof(std::uint32_t);
  if (len < kRcvWnd) return std::nullopt;
  TcpState s;
  std::memcpy(&s.info, raw, sizeof s.info);
  // If tcpi_snd_wnd sat at offset 228, the advertised window would be at 232 and need a len of at
  // least 236. With a shorter answer rcv_wnd stays empty, and WaitAtRest leaves out the window
  // comparison.
  if (len >= kRcvWnd + sizeof(std::uint32_t)) {
    std::uint32_t w = 0;
    std::memcpy(&w, raw + kRcvWnd, sizeof w);
    s.rcv_wnd = w;
  }
  return s;
}

}  // namespace

// Finds the descriptor whose two addresses mirror those of conn_fd_. If the service is at port
// 5000 and its peer at 40000, the link's socket is the one with local port 40000 and peer port
// 5000.
int FakeService::LinkSocket() const {
  sockaddr_in self{}, peer{};
  socklen_t len = sizeof self;
  if (conn_fd_ < 0 || ::getsockname(conn_fd_, reinterpret_cast<sockaddr*>(&self), &len) != 0)
    return -1;
  len = sizeof peer;
  if (::getpeername(conn_fd_, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return -1;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int found = -1;
  while (const dirent* e = ::readdir(dir)) {
    const int fd = std::atoi(e->d_name);
    // The entries "." and ".." turn into 0 and are skipped here along with the standard streams.
    // Descriptors that are not sockets fail getsockname below.
    if (fd <= 2 || fd == conn_fd_) continue;
    sockaddr_in a{}, b{};
    socklen_t la = sizeof a, lb = sizeof b;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &la) == 0 && SameEndpoint(a, peer) &&
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&b), &lb) == 0 && SameEndpoint(b, self)) {
      found = fd;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

bool FakeService::WaitAtRest(int timeout_ms) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  const int link = LinkSocket();
  if (link < 0) return false;
  for (;;) {
    const std::optional<TcpState> out = ReadTcpState(link);
    const std::optional<TcpState> in = ReadTcpState(conn_fd_);
    if (!out || !in) return false;
    const tcp_info& o = out->info;
    const bool acknowledged = o.tcpi_unacked == 0;
    // If the kernel does not give the advertised window, this condition counts as met.
    const bool same_window = !in->rcv_wnd || *in->rcv_wnd == o.tcpi_snd_wnd;
    // Unsent data may remain when the window is below one segment. With 5000 bytes unsent and a
    // segment size of 1448, a window of 800 counts as stopped, while one of 4000 does not.
    const bool stopped = o.tcpi_notsent_bytes == 0 || o.tcpi_snd_wnd < o.tcpi_snd_mss;
    if (acknowledged && same_window && stopped) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

bool FakeService::LinkWritable() const {
  pollfd p{LinkSocket(), POLLOUT, 0};
  return p.fd >= 0 && ::poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) != 0;
}

std::uint64_t FakeService::LinkBytesWritten() const {
  const int link = LinkSocket();
  const std::optional<TcpState> s = link >= 0 ? ReadTcpState(link) : std::nullopt;
  if (!s) return 0;
  // Sent (once each) and not yet sent, from one reading of the socket's state.
  const tcp_info& i = s->info;
  // tcpi_bytes_sent includes retransmissions. With 1500 sent, 300 of them repeats, and 200 still
  // queued, the link has written 1500 - 300 + 200 = 1400 bytes.
  return i.tcpi_bytes_sent - i.tcpi_bytes_retrans + i.tcpi_notsent_bytes;
}

// A frame of another type is consumed and gives false; *token is set only on success.
bool FakeService::ReadLogin(std::string* token, int timeout_ms) {
  RawFrame f;
  message::User user;
  if (!ReadFrame(&f, timeout_ms) || f.type != message::MT_LOGIN_REQ ||
      !user.ParseFromString(f.payload))
    return false;
  *token = user.token();
  return true;
}

// The timeout applies to each step separately, so this can take up to twice timeout_ms.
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

// send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a closed
// connection into an error instead of a SIGPIPE that would end the test process. A failure is not
// reported; a test sees it only through what follows.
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
  // The -1 makes a second close do nothing, so a test may close the connection itself before
  // Accept or the destructor does.
  conn_fd_ = -1;
}

void FakeService::CloseListener() {
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
}

}  // namespace ovra::test
