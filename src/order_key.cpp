#include "order_key.h"

#include <charconv>
#include <cstring>

std::string MakeOrderKey(int32_t front_id, int32_t session_id, const std::string& order_ref) {
  // "%d:%d:%s" into a 128-byte buffer (at most 127 characters), without printf's cost:
  // this runs for every order placed and every order return.
  char key[128];
  char* end = key + sizeof(key) - 1;
  char* p = std::to_chars(key, end, front_id).ptr;
  *p++ = ':';
  p = std::to_chars(p, end, session_id).ptr;
  *p++ = ':';
  const std::size_t room = static_cast<std::size_t>(end - p);
  const std::size_t ref_size = strnlen(order_ref.c_str(), room);
  std::memcpy(p, order_ref.data(), ref_size);
  return std::string(key, static_cast<std::size_t>(p - key) + ref_size);
}
