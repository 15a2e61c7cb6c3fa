/*
 * Carries framed protobuf messages over one blocking TCP socket and holds the steps a bench run
 * needs around its orders. The order of calls is Listen, Accept, Handshake, LogInBenchAccount,
 * then the driver's own loop and SayGoodbye last. Received bytes gather in the link's decoder,
 * which Read fills and the callers drain with Next. Bytes that arrive together with the login
 * frame therefore stay there for the pump that follows.
 */
#include "bench_link.h"

#include <arpa/inet.h>
#include <easylogging++.h>
#include <google/protobuf/util/json_util.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "api.pb.h"
#include "enums.pb.h"
#include "msgtype.pb.h"
#include "td.pb.h"

namespace ovra::sim {

Link::~Link() {
  if (fd_ >= 0) ::close(fd_);
}

UniqueFd::~UniqueFd() { reset(); }

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  // Marks the descriptor as gone, so a later reset or the destructor cannot close a number the
  // system has since given to another file.
  fd_ = -1;
}

bool Link::Send(const std::string& bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE could
    // end the process. One call may take only part of the bytes, hence the offset.
    const ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

bool Link::SendMessage(std::uint32_t type, const google::protobuf::MessageLite* msg) {
  std::string frame;
  if (msg)
    wire::AppendFrame(frame, type, *msg);
  else
    wire::AppendEmptyFrame(frame, type);
  return Send(frame);
}

bool Link::Read(int timeout_ms, bool* got, Clock::time_point* at) {
  *got = false;
  pollfd p{fd_, POLLIN, 0};
  const int r = ::poll(&p, 1, timeout_ms);
  // An interrupted wait counts as a quiet one: true with *got false, and the caller's deadline
  // decides whether to wait again.
  if (r < 0) return errno == EINTR;
  if (r == 0) return true;
  const ssize_t n = ::recv(fd_, decoder_.Prepare(65536), 65536, 0);
  *at = Clock::now();
  if (n < 0) return errno == EINTR || errno == EAGAIN;
  if (n == 0) return false;
  decoder_.Commit(static_cast<std::size_t>(n));
  *got = true;
  return true;
}

bool HandleSessionFrame(const wire::Frame& f, Link& link, bool* logged_in, std::string* error) {
  switch (f.type) {
    case message::MT_BROKER_STATUS: {
      message::BrokerAccount account;
      // The break leads to the shared parse error below the switch; the other paths return from
      // inside it.
      if (!f.ParseInto(account)) break;
      if (account.status().state() == message::BrokerAccount::AS_LOGGEDIN) *logged_in = true;
      return true;
    }
    case message::MT_QUERY_UNFINISHED_ORDERS_REQ: {
      message::QueryOrderRsp rsp;
      rsp.mutable_status()->set_code(0);
      return link.SendMessage(message::MT_QUERY_UNFINISHED_ORDERS_RSP, &rsp);
    }
    default:
      return true;
  }
  *error = "a payload of type " + std::to_string(f.type) + " does not parse";
  return false;
}

int Listen(const std::string& host, std::uint16_t port, std::string* bound) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) return -1;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  socklen_t len = sizeof a;
  // getsockname overwrites the address with the bound one, so a requested port 0 becomes the port
  // the system chose.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  *bound = host + ":" + std::to_string(ntohs(a.sin_port));
  return fd;
}

int Accept(int listener, int timeout_ms) {
  pollfd p{listener, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) <= 0) return -1;
  const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return -1;
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool Handshake(Link& link, const std::string& token, Clock::time_point deadline) {
  for (;;) {
    // The cast drops fractions, so 0.9 ms left counts as expired. Stopping at zero or below also
    // keeps a negative timeout from reaching poll, which would wait without limit.
    const int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    if (left <= 0) return false;
    wire::Frame f;
    wire::DecodeResult r;
    // Stops at the first frame that is not a heartbeat, or with r telling why no frame could be
    // taken.
    while ((r = link.decoder().Next(&f)) == wire::DecodeResult::kFrame &&
           f.type == wire::kHeartbeatType) {
    }
    if (r == wire::DecodeResult::kBadLength) return false;
    if (r == wire::DecodeResult::kNeedMore) {
      bool got = false;
      Clock::time_point at;
      if (!link.Read(left, &got, &at)) return false;
      continue;
    }
    message::User user;
    if (f.type != message::MT_LOGIN_REQ || !f.ParseInto(user)) return false;
    // The sizes are compared first because CRYPTO_memcmp reads token.size() bytes from both
    // buffers.
    const bool ok = user.token().size() == token.size() &&
                    CRYPTO_memcmp(user.token().data(), token.data(), token.size()) == 0;
    message::NoRtnDataRsp rsp;
    rsp.mutable_status()->set_code(ok ? 0 : message::RspStatusCode_NotAuthorized);
    if (!ok) rsp.mutable_status()->set_msg("access token not accepted");
    link.SendMessage(message::MT_LOGIN_RSP, &rsp);
    if (!ok) LOG(ERROR) << "gateway login refused (101): access token not accepted";
    return ok;
  }
}

bool LogInBenchAccount(const BenchOptions& o, Link& link, const bool& logged_in,
                       const std::function<bool(int)>& pump, Clock::time_point deadline,
                       std::string* error) {
  message::BrokerAccount a;
  a.set_account_id(o.user);
  a.set_broker_uri(o.front_uri);
  a.set_broker_id(o.broker_id);
  a.set_broker_username(o.user);
  const char* password = o.password_env.empty() ? nullptr : std::getenv(o.password_env.c_str());
  a.set_broker_password(password ? password : "demo");
  if (!link.SendMessage(message::MT_LOGIN_REQ, &a)) return false;
  // logged_in refers to the caller's flag, which changes while pump handles frames; a copy would
  // never turn true here.
  while (!logged_in) {
    if (Clock::now() > deadline) {
      *error = "the broker account did not log in in time";
      return false;
    }
    if (!pump(100)) return false;
  }
  const auto settle = Clock::now() + std::chrono::milliseconds(300);
  while (Clock::now() < settle)
    if (!pump(50)) return false;
  return true;
}

std::string ToJsonLine(const google::protobuf::Message& m) {
  google::protobuf::util::JsonPrintOptions options;
  options.preserve_proto_field_names = true;
  options.always_print_primitive_fields = true;
  std::string json;
  if (!google::protobuf::util::MessageToJsonString(m, &json, options).ok())
    return "{\"ok\":false,\"error\":\"report not printable\"}";
  return json;
}

void SayGoodbye(Link& link) {
  link.SendMessage(message::MT_LOGOUT_REQ, nullptr);
  // Incoming frames are read and dropped until the gateway closes or two seconds pass. Closing a
  // socket with unread input can reset the connection, and the logout request could be lost with
  // it.
  const auto bye = Clock::now() + std::chrono::seconds(2);
  for (bool got = true; Clock::now() < bye;) {
    Clock::time_point at;
    if (!link.Read(100, &got, &at)) break;
    wire::Frame fr;
    while (link.decoder().Next(&fr) == wire::DecodeResult::kFrame) {
    }
  }
}

}  // namespace ovra::sim
