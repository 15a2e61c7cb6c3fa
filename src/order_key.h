// The order key: how the gateway names a broker order to the platform (its order_id).
//
// Threads: no state; any thread.
#pragma once

#include <cstdint>
#include <string>

// "%d:%d:%s" of front id, session id and order reference, at most 127 characters.
std::string MakeOrderKey(int32_t front_id, int32_t session_id, const std::string& order_ref);
