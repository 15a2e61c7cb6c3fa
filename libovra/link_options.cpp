/*
 * Turns the login URI into a LinkOptions. The address parser splits it into scheme, host, port and
 * key=value pairs, and the pairs are then range-checked one by one into a local object that starts
 * from the defaults. The caller's object is assigned only at the end, so a failed parse leaves it
 * unchanged.
 */
#include "link_options.h"

#include "decimal_text.h"
#include "link_address.h"

namespace ovra {
namespace {

// One key=value of the address into *o; false with *error set when the key is unknown or
// its value is out of range.
bool ApplyOption(const std::string& key, const std::string& value, LinkOptions* o,
                 std::string* error) {
  bool ok = false;
  if (key == "heartbeat_ms") {
    ok = ParseDecimal(value, 10, 600000, &o->heartbeat_ms);
  } else if (key == "timeout_ms") {
    ok = ParseDecimal(value, 10, 600000, &o->timeout_ms);
  } else if (key == "backoff_min_ms") {
    ok = ParseDecimal(value, 1, 600000, &o->backoff_min_ms);
  } else if (key == "backoff_max_ms") {
    ok = ParseDecimal(value, 1, 3600000, &o->backoff_max_ms);
  } else if (key == "queue_limit") {
    int limit = 0;
    ok = ParseDecimal(value, 1, 100000000, &limit);
    if (ok) o->queue_limit = static_cast<std::size_t>(limit);
  } else if (key == "queue_limit_bytes") {
    long long bytes = 0;
    ok = ParseDecimal(value, 32LL << 20, 512LL << 30, &bytes);
    if (ok) o->queue_limit_bytes = static_cast<std::size_t>(bytes);
  } else if (key == "ca_file") {
    if (!o->tls) {
      *error = "ca_file needs a tls:// address";
      return false;
    }
    ok = !value.empty();
    o->ca_file = value;
  } else {
    *error = "unknown key " + key;
    return false;
  }
  if (!ok) *error = "bad value for " + key;
  return ok;
}

}  // namespace

bool ParseLinkUri(const std::string& uri, LinkOptions* out, std::string* error) {
  LinkAddress address;
  if (!ParseLinkAddress(uri, {"tcp", "tls"}, &address, error)) return false;
  LinkOptions o;
  // Set before the options are applied, because ApplyOption tests it when it meets ca_file.
  o.tls = address.scheme == "tls";
  o.host = address.host;
  o.port = address.port;
  for (const auto& [key, value] : address.options) {
    if (!ApplyOption(key, value, &o, error)) return false;
  }
  // Compared only after the loop, since the keys come in any order and one alone can clash with
  // the other's default: backoff_min_ms=6000 by itself fails against the default cap of 5000.
  if (o.backoff_max_ms < o.backoff_min_ms) {
    *error = "backoff_max_ms is below backoff_min_ms";
    return false;
  }
  *out = o;
  return true;
}

}  // namespace ovra
