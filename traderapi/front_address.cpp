/*
 * Turns the text of a front address into connection settings in two steps: the shared link parser
 * splits it, then the options found overwrite the defaults. The result is built in a local, so
 * *out stays untouched on failure.
 */
#include "front_address.h"

#include "decimal_text.h"
#include "link_address.h"

namespace traderapi {

bool ParseFrontAddress(const std::string& text, FrontAddress* out, std::string* error) {
  LinkAddress parsed;
  if (!ParseLinkAddress(text, {"tcp"}, &parsed, error)) return false;
  FrontAddress address;
  address.host = parsed.host;
  address.port = std::to_string(parsed.port);
  for (const auto& [name, value] : parsed.options) {
    // Starts false so that an option name matching no branch is refused just like a bad value.
    bool ok = false;
    if (name == "reconnect_ms")
      ok = ParseDecimal(value, 1, 3600000, &address.reconnect_ms);
    else if (name == "heartbeat_ms")
      ok = ParseDecimal(value, 10, 3600000, &address.heartbeat_ms);
    else if (name == "max_pending")
      ok = ParseDecimal(value, 1, 1000000, &address.max_pending);
    else if (name == "login_timeout_ms")
      ok = ParseDecimal(value, 10, 600000, &address.login_timeout_ms);
    if (!ok) {
      *error = "bad address option \"" + name + "=" + value + "\"";
      return false;
    }
  }
  *out = address;
  return true;
}

}  // namespace traderapi
