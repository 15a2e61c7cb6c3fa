#include "link_options.h"

#include <cerrno>
#include <cstdlib>
#include <set>

namespace ovra {
namespace {

bool ParseInt(const std::string& s, long long lo, long long hi, long long* v) {
  if (s.empty() || s.size() > 12) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  errno = 0;
  const long long x = std::strtoll(s.c_str(), nullptr, 10);
  if (errno != 0 || x < lo || x > hi) return false;
  *v = x;
  return true;
}

}  // namespace

bool ParseLinkUri(const std::string& uri, LinkOptions* out, std::string* error) {
  LinkOptions o;
  const std::size_t scheme_size = 6;  // "tcp://" or "tls://"
  if (uri.compare(0, scheme_size, "tls://") == 0) {
    o.tls = true;
  } else if (uri.compare(0, scheme_size, "tcp://") != 0) {
    *error = "the address must begin with tcp:// or tls://";
    return false;
  }
  const std::size_t q = uri.find('?', scheme_size);
  const std::string hostport =
      uri.substr(scheme_size, q == std::string::npos ? q : q - scheme_size);
  const std::size_t colon = hostport.rfind(':');
  if (colon == std::string::npos || colon == 0) {
    *error = "the address must be tcp://host:port or tls://host:port";
    return false;
  }
  o.host = hostport.substr(0, colon);
  if (o.host.size() > 2 && o.host.front() == '[' && o.host.back() == ']')
    o.host = o.host.substr(1, o.host.size() - 2);  // [::1]
  long long port = 0;
  if (!ParseInt(hostport.substr(colon + 1), 1, 65535, &port) ||
      o.host.find('/') != std::string::npos) {
    *error = "bad port or host in the address";
    return false;
  }
  o.port = static_cast<std::uint16_t>(port);

  if (q != std::string::npos) {
    std::set<std::string> seen;
    std::size_t pos = q + 1;
    while (true) {
      const std::size_t amp = uri.find('&', pos);
      const std::string item = uri.substr(pos, amp == std::string::npos ? amp : amp - pos);
      const std::size_t eq = item.find('=');
      if (eq == std::string::npos) {
        *error = "query item without '=': " + item;
        return false;
      }
      const std::string key = item.substr(0, eq), value = item.substr(eq + 1);
      if (!seen.insert(key).second) {
        *error = "repeated key " + key;
        return false;
      }
      long long v = 0;
      bool ok = false;
      if (key == "heartbeat_ms") {
        ok = ParseInt(value, 10, 600000, &v);
        o.heartbeat_ms = static_cast<int>(v);
      } else if (key == "timeout_ms") {
        ok = ParseInt(value, 10, 600000, &v);
        o.timeout_ms = static_cast<int>(v);
      } else if (key == "backoff_min_ms") {
        ok = ParseInt(value, 1, 600000, &v);
        o.backoff_min_ms = static_cast<int>(v);
      } else if (key == "backoff_max_ms") {
        ok = ParseInt(value, 1, 3600000, &v);
        o.backoff_max_ms = static_cast<int>(v);
      } else if (key == "queue_limit") {
        ok = ParseInt(value, 1, 100000000, &v);
        o.queue_limit = static_cast<std::size_t>(v);
      } else if (key == "queue_limit_bytes") {
        ok = ParseInt(value, 32LL << 20, 512LL << 30, &v);
        o.queue_limit_bytes = static_cast<std::size_t>(v);
      } else if (key == "ca_file") {
        if (!o.tls) {
          *error = "ca_file needs a tls:// address";
          return false;
        }
        ok = !value.empty();
        o.ca_file = value;
      } else {
        *error = "unknown key " + key;
        return false;
      }
      if (!ok) {
        *error = "bad value for " + key;
        return false;
      }
      if (amp == std::string::npos) break;
      pos = amp + 1;
    }
  }
  if (o.backoff_max_ms < o.backoff_min_ms) {
    *error = "backoff_max_ms is below backoff_min_ms";
    return false;
  }
  *out = o;
  return true;
}

}  // namespace ovra
