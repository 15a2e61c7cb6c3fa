// The order key: how the gateway names a broker order to the platform (its order_id).
//
// Threads: no state; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// "%d:%d:%s" of front id, session id and order reference (up to its first zero byte), at
// most 127 characters, written into a buffer of its own: the order returns and the place
// path build one per message without an allocation.
class OrderKeyText {
 public:
  OrderKeyText(int32_t front_id, int32_t session_id, std::string_view order_ref);
  OrderKeyText(const OrderKeyText&) = delete;
  OrderKeyText& operator=(const OrderKeyText&) = delete;

  std::string_view view() const { return std::string_view(text_, size_); }
  std::string str() const { return std::string(text_, size_); }

 private:
  char text_[128];
  std::size_t size_ = 0;
};

// The same key as a string.
std::string MakeOrderKey(int32_t front_id, int32_t session_id, std::string_view order_ref);
