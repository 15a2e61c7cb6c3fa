// Logging of the platform simulator: easylogging++'s "default" logger, sent to standard
// error only, so standard output carries nothing but the "listening on" line, command
// feedback and the JSON lines of received messages.
// Call once from main before the service starts.
#pragma once

namespace ovra::sim {
void SetUpSimLogging();
}
