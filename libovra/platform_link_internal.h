// Helpers shared by the files of PlatformLink (platform_link*.cpp), not part of libovra's
// interface: the heartbeat frame, the clock reading of last_tx_ns_ and the
// read of the current connection. Threads: the functions are pure or read LinkClock (any
// thread); ReadSome is the I/O thread's, like every private member of PlatformLink.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "frame_codec.h"
#include "link_clock.h"
#include "platform_link.h"

namespace ovra::platform_link_detail {

inline constexpr std::size_t kReadChunk = 64 * 1024;

// A LinkClock reading in nanoseconds, as last_tx_ns_ holds it.
inline std::int64_t Ns(LinkClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
inline std::int64_t NowNs() { return Ns(LinkClock::now()); }

inline const std::string& HeartbeatFrame() {
  static const std::string frame = [] {
    std::string f;
    wire::AppendEmptyFrame(f, wire::kHeartbeatType);
    return f;
  }();
  return frame;
}

}  // namespace ovra::platform_link_detail

namespace ovra {

// async_read_some into the decoder, on the TLS stream when there is one, else on the socket.
template <typename Handler>
void PlatformLink::ReadSome(Handler&& handler) {
  const auto buf = boost::asio::buffer(decoder_.Prepare(platform_link_detail::kReadChunk),
                                       platform_link_detail::kReadChunk);
  if (tls_) {
    tls_->async_read_some(
        buf, [h = std::forward<Handler>(handler), keep = tls_](const boost::system::error_code& e,
                                                               std::size_t n) mutable { h(e, n); });
  } else {
    socket_.async_read_some(buf, std::forward<Handler>(handler));
  }
}

}  // namespace ovra
