/*
 * Builds the key text in a fixed buffer, cutting an order reference that does not fit.
 */
#include "order_key.h"

#include <algorithm>
#include <charconv>
#include <cstring>

OrderKeyText::OrderKeyText(int32_t front_id, int32_t session_id, std::string_view order_ref) {
  // "%d:%d:%s" into the 128-byte buffer (at most 127 characters), without printf's cost.
  char* end = text_ + sizeof(text_) - 1;
  char* p = std::to_chars(text_, end, front_id).ptr;
  *p++ = ':';
  p = std::to_chars(p, end, session_id).ptr;
  *p++ = ':';
  // Two numbers of at most 11 characters and two colons take up to 24, so at least 103 remain.
  const std::size_t room = static_cast<std::size_t>(end - p);
  // Without a zero byte find gives npos, which never wins the minimum.
  const std::size_t ref_size = std::min({order_ref.find('\0'), order_ref.size(), room});
  if (ref_size > 0) std::memcpy(p, order_ref.data(), ref_size);
  size_ = static_cast<std::size_t>(p - text_) + ref_size;
}

std::string MakeOrderKey(int32_t front_id, int32_t session_id, std::string_view order_ref) {
  return OrderKeyText(front_id, session_id, order_ref).str();
}
