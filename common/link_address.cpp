/*
 * Cuts an address from left to right: the scheme, then the text up to the first '?', split into
 * host and port, then the options. The parts gather in a local LinkAddress that is moved to the
 * caller's only after the last check, so a failed parse leaves *out as it was. The first broken
 * rule sets *error and ends the parse.
 */
#include "link_address.h"

#include <strings.h>

#include <algorithm>

#include "decimal_text.h"

namespace {

// The scheme of text ("tcp" of "TCP://..."), matched against the accepted ones without
// regard to letter case; nullptr when none matches.
const char* MatchScheme(const std::string& text, std::initializer_list<const char*> schemes) {
  const std::size_t end = text.find("://");
  if (end == std::string::npos) return nullptr;
  for (const char* scheme : schemes) {
    // The lengths must agree because strncasecmp compares just the first end characters: "tcp"
    // would otherwise match a listed "tcps".
    if (std::char_traits<char>::length(scheme) == end &&
        ::strncasecmp(text.c_str(), scheme, end) == 0)
      return scheme;
  }
  return nullptr;
}

std::string SchemeList(std::initializer_list<const char*> schemes) {
  std::string list;
  for (const char* scheme : schemes) {
    if (!list.empty()) list += " or ";
    list += scheme;
    list += "://";
  }
  return list;
}

bool ParseOptions(const std::string& query, LinkAddress* address, std::string* error) {
  std::size_t pos = 0;
  while (true) {
    const std::size_t amp = query.find('&', pos);
    // For "a=1&b=2" the first pass has amp 3 and takes "a=1", and the next starts at 4 and runs to
    // the end. A trailing '&' yields an empty item, which is refused below.
    const std::string item = query.substr(pos, amp == std::string::npos ? amp : amp - pos);
    const std::size_t eq = item.find('=');
    if (eq == std::string::npos || eq == 0) {
      *error = "query item without key=value: \"" + item + "\"";
      return false;
    }
    std::string key = item.substr(0, eq);
    const bool repeated = std::any_of(
        address->options.begin(), address->options.end(),
        [&key](const std::pair<std::string, std::string>& o) { return o.first == key; });
    if (repeated) {
      *error = "repeated key " + key;
      return false;
    }
    // The split is at the first '=', so "k=a=b" keeps "a=b" as its value, and "k=" gives an empty
    // one.
    address->options.emplace_back(std::move(key), item.substr(eq + 1));
    if (amp == std::string::npos) return true;
    pos = amp + 1;
  }
}

}  // namespace

bool ParseLinkAddress(const std::string& text, std::initializer_list<const char*> schemes,
                      LinkAddress* out, std::string* error) {
  LinkAddress address;
  const char* scheme = MatchScheme(text, schemes);
  if (scheme == nullptr) {
    *error = "the address must begin with " + SchemeList(schemes);
    return false;
  }
  address.scheme = scheme;
  const std::size_t start = address.scheme.size() + 3;
  const std::size_t question = text.find('?', start);
  const std::string host_port =
      text.substr(start, question == std::string::npos ? question : question - start);
  // Searching from the right keeps the colons of an IPv6 host out of the split: "[::1]:80" gives
  // "[::1]" and "80".
  const std::size_t colon = host_port.rfind(':');
  if (colon == std::string::npos || colon == 0) {
    *error = "no host and port";
    return false;
  }
  address.host = host_port.substr(0, colon);
  if (address.host.size() > 2 && address.host.front() == '[' && address.host.back() == ']')
    address.host = address.host.substr(1, address.host.size() - 2);
  if (address.host.find('/') != std::string::npos) {
    *error = "the host contains '/'";
    return false;
  }
  const std::string port = host_port.substr(colon + 1);
  if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos) {
    *error = "the port is not a number";
    return false;
  }
  int number = 0;
  // The digit limit applies here too: "0000000080" has ten digits and is reported as out of range
  // despite its value.
  if (!ParseDecimal(port, 1, 65535, &number)) {
    *error = "the port is out of range";
    return false;
  }
  address.port = static_cast<std::uint16_t>(number);
  if (question != std::string::npos && !ParseOptions(text.substr(question + 1), &address, error))
    return false;
  *out = std::move(address);
  return true;
}
