#include "front_address.h"

#include <boost/algorithm/string.hpp>
#include <cerrno>
#include <cstdlib>
#include <vector>

namespace traderapi {
namespace {

bool ParseInt(const std::string& text, int min, int max, int* out) {
  if (text.empty() || text.size() > 9) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  long value = std::strtol(text.c_str(), nullptr, 10);
  if (value < min || value > max) return false;
  *out = static_cast<int>(value);
  return true;
}

}  // namespace

bool ParseFrontAddress(const std::string& text, FrontAddress* out, std::string* error) {
  FrontAddress address;
  const std::string scheme = "tcp://";
  if (text.size() < scheme.size() || !boost::iequals(text.substr(0, scheme.size()), scheme)) {
    *error = "address does not begin with tcp://";
    return false;
  }
  std::string rest = text.substr(scheme.size());
  std::string query;
  std::size_t question = rest.find('?');
  if (question != std::string::npos) {
    query = rest.substr(question + 1);
    rest.resize(question);
  }
  std::size_t colon = rest.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == rest.size()) {
    *error = "address lacks host or port";
    return false;
  }
  address.host = rest.substr(0, colon);
  address.port = rest.substr(colon + 1);
  int port = 0;
  if (!ParseInt(address.port, 1, 65535, &port)) {
    *error = "bad port";
    return false;
  }
  if (!query.empty()) {
    std::vector<std::string> items;
    boost::split(items, query, boost::is_any_of("&"));
    for (const std::string& item : items) {
      std::size_t eq = item.find('=');
      std::string name = item.substr(0, eq);
      std::string value = eq == std::string::npos ? "" : item.substr(eq + 1);
      bool ok = false;
      if (name == "reconnect_ms")
        ok = ParseInt(value, 1, 3600000, &address.reconnect_ms);
      else if (name == "heartbeat_ms")
        ok = ParseInt(value, 10, 3600000, &address.heartbeat_ms);
      else if (name == "max_pending")
        ok = ParseInt(value, 1, 1000000, &address.max_pending);
      else if (name == "login_timeout_ms")
        ok = ParseInt(value, 10, 600000, &address.login_timeout_ms);
      if (!ok) {
        *error = "bad address option \"" + item + "\"";
        return false;
      }
    }
  }
  *out = address;
  return true;
}

}  // namespace traderapi
