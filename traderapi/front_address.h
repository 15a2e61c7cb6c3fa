// Parsing of a front address "tcp://host:port[?name=value&...]" with the link's tuning
// options; the address's form follows the rules every link shares (link_address.h).
// Pure function: safe from any thread.
//
// Options (all optional, integers):
//   reconnect_ms  pause before each connection attempt after a loss (default 3000)
//   heartbeat_ms  heartbeat period; the front is dead after three silent periods
//                 (default 5000)
//   max_pending   requests sent and not yet fully answered before -2 (default 4096)
//   login_timeout_ms  a login request unanswered this long closes the connection, which
//                 is reported and connected again (default 5000, 10 to 600000)
#pragma once

#include <string>

namespace traderapi {

struct FrontAddress {
  std::string host;
  std::string port;
  int reconnect_ms = 3000;
  int heartbeat_ms = 5000;
  int max_pending = 4096;
  int login_timeout_ms = 5000;
};

// Fills *out from text; false with *error set when the text is not a valid address.
bool ParseFrontAddress(const std::string& text, FrontAddress* out, std::string* error);

}  // namespace traderapi
