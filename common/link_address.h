// The one reader of the link addresses the components are given:
//
//   SCHEME://HOST:PORT[?key=value&key=value...]
//
// The same rules for every link (the platform link, the broker front link, the gateway's
// early check of the front address, the bench's baseline programs):
//   - the scheme is one of those the caller accepts, in any letter case ("TCP://" is tcp);
//   - HOST is not empty and has no '/'; an IPv6 host is written in brackets ("[::1]") and
//     comes back without them;
//   - PORT is a decimal number from 1 to 65535 (digits only);
//   - after '?', items separated by '&', each "key=value" with a non-empty key, no key
//     twice; a '?' with nothing after it is an item without '='. The caller judges the
//     keys and values it knows (ParseDecimal reads numbers), and refuses the others.
//
// Threads: keeps no state; may be called from any thread.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

struct LinkAddress {
  std::string scheme;  // as the caller listed it (lower case)
  std::string host;    // without the brackets of an IPv6 host
  std::uint16_t port = 0;
  std::vector<std::pair<std::string, std::string>> options;  // in the order written
};

// On success fills *out and returns true; otherwise returns false and sets *error to a
// short reason fit for a log line, made of the address's own text and fixed words only.
bool ParseLinkAddress(const std::string& text, std::initializer_list<const char*> schemes,
                      LinkAddress* out, std::string* error);
