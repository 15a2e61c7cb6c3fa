// The platform service address and the link's tuning, parsed from the URI given to
// ovra_login:
//
//   tcp://HOST:PORT[?key=value&key=value...]    plain TCP
//   tls://HOST:PORT[?key=value&key=value...]    TLS; the service's certificate is verified
//                                               against ca_file (else the system's default
//                                               CA paths) and against HOST
//
// keys (integers, milliseconds unless noted):
//   heartbeat_ms    period of heartbeats (sent on an idle link, to a service silent for a
//                   period, and every period while messages wait in the queue; see
//                   platform_link.h); three periods in which the service
//                   neither sends anything nor reads what waits for it end the link
//                                                                  default 1000, 10..600000
//   timeout_ms      bound of one connection attempt (connect + handshake answer)
//                                                                  default 5000, 10..600000
//   backoff_min_ms  wait before the first reconnect attempt        default 100, 1..600000
//   backoff_max_ms  cap of the doubling wait between attempts      default 5000, 1..3600000
//   queue_limit     messages held while the link is down or busy (count)
//                                                                  default 1000000, 1..100000000
//   queue_limit_bytes  bytes held in that queue; a send that would pass either limit is
//                   refused alike (a heartbeat never is)
//                                     default 268435456 (256 MiB), 33554432..549755813888
//   ca_file         tls:// only: PEM file of the CA certificates to trust (taken as written,
//                   no %-decoding; it cannot contain '&')   default: the system's CA paths
// An unknown key, a repeated key, a value out of range or not a decimal integer, an empty
// host, a port outside 1..65535, or ca_file with tcp:// or empty makes the URI invalid.
// Threads: pure function, any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ovra {

struct LinkOptions {
  bool tls = false;     // tls:// (verification is never optional)
  std::string ca_file;  // empty: the system's default verify paths
  std::string host;
  std::uint16_t port = 0;
  int heartbeat_ms = 1000;
  int timeout_ms = 5000;
  int backoff_min_ms = 100;
  int backoff_max_ms = 5000;
  std::size_t queue_limit = 1000000;
  // At least 32 MiB, more than the largest frame: an empty queue takes any frame.
  std::size_t queue_limit_bytes = std::size_t{256} << 20;
};

// Returns true and fills *out on success; on failure returns false and sets *error to a
// short reason fit for a log line (it never contains anything but the URI's own text).
bool ParseLinkUri(const std::string& uri, LinkOptions* out, std::string* error);

}  // namespace ovra
