#include "awaiting_orders.h"

#include <charconv>
#include <utility>

#include "order_key.h"

namespace {

constexpr std::size_t kFirstCapacity = 64;

// A decimal int32 written as std::to_chars writes one: an optional '-' (not before 0), no
// leading zero, nothing else. With allow_negative false, no sign either.
std::optional<int32_t> CanonicalNumber(std::string_view text, bool allow_negative) {
  if (text.empty()) return std::nullopt;
  const bool negative = text[0] == '-';
  if (negative && !allow_negative) return std::nullopt;
  const std::string_view digits = negative ? text.substr(1) : text;
  if (digits.empty() || (digits[0] == '0' && (digits.size() > 1 || negative))) return std::nullopt;
  int32_t value = 0;
  const auto end = text.data() + text.size();
  const auto result = std::from_chars(text.data(), end, value);
  if (result.ec != std::errc() || result.ptr != end) return std::nullopt;
  return value;
}

}  // namespace

std::optional<AwaitingOrders::Key> AwaitingOrders::KeyOf(int32_t front_id, int32_t session_id,
                                                         std::string_view order_ref) {
  const std::optional<int32_t> ref =
      CanonicalNumber(order_ref.substr(0, order_ref.find('\0')), false);
  if (!ref) return std::nullopt;
  return Key{front_id, session_id, *ref};
}

std::optional<AwaitingOrders::Key> AwaitingOrders::KeyOfText(std::string_view order_key) {
  const std::size_t first = order_key.find(':');
  if (first == std::string_view::npos) return std::nullopt;
  const std::size_t second = order_key.find(':', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const auto front = CanonicalNumber(order_key.substr(0, first), true);
  const auto session = CanonicalNumber(order_key.substr(first + 1, second - first - 1), true);
  const auto ref = CanonicalNumber(order_key.substr(second + 1), false);
  if (!front || !session || !ref) return std::nullopt;
  return Key{*front, *session, *ref};
}

std::string AwaitingOrders::Text(const Key& key) {
  char ref[16];
  const auto end = std::to_chars(ref, ref + sizeof(ref), key.order_ref).ptr;
  return MakeOrderKey(key.front_id, key.session_id,
                      std::string_view(ref, static_cast<std::size_t>(end - ref)));
}

std::size_t AwaitingOrders::Hash(const Key& key) {
  // The three numbers mixed into 64 bits (a multiply and a shift per step), so that
  // consecutive references spread over the slots.
  uint64_t h = static_cast<uint32_t>(key.order_ref);
  h = (h ^ (static_cast<uint64_t>(static_cast<uint32_t>(key.session_id)) << 32)) *
      0x9E3779B97F4A7C15ULL;
  h ^= static_cast<uint32_t>(key.front_id);
  h *= 0xC2B2AE3D27D4EB4FULL;
  return static_cast<std::size_t>(h ^ (h >> 29));
}

const AwaitingOrders::Slot* AwaitingOrders::Find(const Key& key) const {
  if (slots_.empty()) return nullptr;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = Hash(key) & mask;; i = (i + 1) & mask) {
    const Slot& slot = slots_[i];
    if (!slot.used) return nullptr;
    if (slot.key == key) return &slot;
  }
}

std::optional<AwaitingOrders::Key> AwaitingOrders::FindByReference(int32_t order_ref) const {
  for (const Slot& slot : slots_)
    if (slot.used && slot.key.order_ref == order_ref) return slot.key;
  return std::nullopt;
}

std::vector<std::pair<AwaitingOrders::Key, AwaitingOrders::TimePoint>> AwaitingOrders::Entries()
    const {
  std::vector<std::pair<Key, TimePoint>> entries;
  entries.reserve(size_);
  for (const Slot& slot : slots_)
    if (slot.used) entries.emplace_back(slot.key, slot.sent);
  return entries;
}

void AwaitingOrders::Insert(const Key& key, TimePoint sent) {
  // At most half full: probes stay short.
  if (slots_.empty() || (size_ + 1) * 2 > slots_.size())
    Rehash(slots_.empty() ? kFirstCapacity : slots_.size() * 2);
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = Hash(key) & mask;; i = (i + 1) & mask) {
    Slot& slot = slots_[i];
    if (!slot.used) {
      slot = Slot{key, true, sent};
      ++size_;
      return;
    }
    if (slot.key == key) {
      slot.sent = sent;
      return;
    }
  }
}

bool AwaitingOrders::Erase(const Key& key) {
  const Slot* found = Find(key);
  if (found == nullptr) return false;
  const std::size_t mask = slots_.size() - 1;
  std::size_t hole = static_cast<std::size_t>(found - slots_.data());
  slots_[hole].used = false;
  --size_;
  // Backward shift: the entries after the hole that probed past it move into it, so every
  // probe still finds its entry before an empty slot.
  for (std::size_t i = (hole + 1) & mask; slots_[i].used; i = (i + 1) & mask) {
    const std::size_t home = Hash(slots_[i].key) & mask;
    // The entry at i may fill the hole when its home is not in (hole, i], cyclically.
    const bool home_after_hole =
        hole <= i ? (home > hole && home <= i) : (home > hole || home <= i);
    if (home_after_hole) continue;
    slots_[hole] = slots_[i];
    slots_[i].used = false;
    hole = i;
  }
  // A table a burst grew gives its memory back once it is mostly empty.
  if (slots_.size() > kFirstCapacity && size_ * 8 < slots_.size()) Rehash(slots_.size() / 4);
  return true;
}

void AwaitingOrders::Rehash(std::size_t capacity) {
  while (capacity < kFirstCapacity || capacity < size_ * 2) capacity *= 2;
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(capacity, Slot{});
  size_ = 0;
  for (const Slot& slot : old)
    if (slot.used) Insert(slot.key, slot.sent);
}
