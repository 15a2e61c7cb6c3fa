// bench-echo-peer: stands where the broker front stands in the baseline of the end-to-end
// bench. It accepts one connection and answers each order-insert-sized request frame with
// the frames the front sends for an order filled at once, in one write as the front does:
// insert answer (108 + 200), order return '3' (108 + 600), trade return (108 + 352),
// order return '0' (108 + 600). No matching, no state.
//
// With --front it answers the gateway's trader API instead, as a front would
// (echo_front.h): the same loop, reads and writes, the same four frames per insert, their
// records naming the order. The bench runs the gateway against it to compare the two
// processes with peers of the same cost.
//
//   bench-echo-peer [--listen HOST:PORT] [--front]      (default 127.0.0.1:0)
//
// The first line on standard output is "listening on HOST:PORT". It ends when the
// connection closes. One thread.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "baseline_frames.h"
#include "echo_front.h"
#include "net.h"

using namespace baseline;

namespace {

// Appends the four answers to one request record.
void Answer(const char* request_record, std::vector<char>& out) {
  auto add = [&](std::uint16_t function, std::size_t record_size, char status) {
    const std::size_t at = out.size();
    out.resize(at + kHeaderSize + record_size);
    char* frame = out.data() + at;
    PutHeader(frame, static_cast<std::uint32_t>(kHeaderSize + record_size), function);
    char* record = frame + kHeaderSize;
    std::memset(record, 0, record_size);
    if (function == kRspOrderInsert) {
      frame[17] = 0x02;  // error info present (error 0)
      std::memcpy(record, request_record, kInputOrderSize);
    } else {
      std::memcpy(record, request_record, kClOrdIdSize);
      record[kStatusOffset] = status;
    }
  };
  add(kRspOrderInsert, kInputOrderSize, 0);
  add(kRtnOrder, kOrderSize, '3');
  add(kRtnTrade, kTradeSize, 0);
  add(kRtnOrder, kOrderSize, '0');
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:0";
  bool front_mode = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--listen" && i + 1 < argc) {
      listen = argv[++i];
    } else if (arg == "--front") {
      front_mode = true;
    } else {
      std::fprintf(stderr, "usage: bench-echo-peer [--listen HOST:PORT] [--front]\n");
      return 2;
    }
  }
  const std::size_t colon = listen.rfind(':');
  if (colon == std::string::npos) {
    std::fprintf(stderr, "bad --listen %s (HOST:PORT)\n", listen.c_str());
    return 2;
  }
  const std::string host = listen.substr(0, colon);
  const auto port = static_cast<std::uint16_t>(std::atoi(listen.c_str() + colon + 1));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  socklen_t len = sizeof a;
  if (::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1 ||
      ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    std::perror("bench-echo-peer: listen");
    return 2;
  }
  std::printf("listening on %s:%u\n", host.c_str(), ntohs(a.sin_port));
  std::fflush(stdout);
  const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(listener);
  if (fd < 0) return 1;
  NoDelay(fd);

  std::vector<char> in(1 << 16), out;
  EchoFront front;
  std::size_t have = 0;
  for (;;) {
    const ssize_t n = ::recv(fd, in.data() + have, in.size() - have, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
    std::size_t at = 0;
    out.clear();
    while (have - at >= kHeaderSize) {
      const std::uint32_t length = FrameLength(in.data() + at);
      if (length < kHeaderSize || length > kMaxFrame) {
        std::fprintf(stderr, "bench-echo-peer: bad frame length %u\n", length);
        return 1;
      }
      if (have - at < length) break;
      if (front_mode)
        front.Answer(in.data() + at, length, out);
      else if (FrameFunction(in.data() + at) == kReqOrderInsert &&
               length == kHeaderSize + kInputOrderSize)
        Answer(in.data() + at + kHeaderSize, out);
      at += length;
    }
    std::memmove(in.data(), in.data() + at, have - at);
    have -= at;
    if (!out.empty() && !WriteAll(fd, out.data(), out.size())) break;
  }
  ::close(fd);
  return 0;
}
