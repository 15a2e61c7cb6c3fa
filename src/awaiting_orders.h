// AwaitingOrders: the orders sent to the broker that no answer or return has confirmed
// yet, by order key, with when each was sent (the order flow's settle window). The place
// path adds one per order and the order's first answer or return takes it away, on the
// other thread: a flat table of fixed slots keyed by the key's three numbers, so neither
// allocates (a node per order, freed on the other thread, cost the place path a trip
// into the allocator's shared arena each time).
//
// Only keys whose order reference is written the way this process writes its own
// (decimal, no sign, no leading zero, within int32) can be in the table: KeyOf and
// KeyOfText give no key for any other, which is then simply not awaited. Text(KeyOfText(k))
// is k for every key they accept.
//
// Not thread-safe: its owner (OrderFlow) guards it with the reconcile lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "link_clock.h"

class AwaitingOrders {
 public:
  using TimePoint = ovra::LinkClock::time_point;
  struct Key {
    int32_t front_id = 0;
    int32_t session_id = 0;
    int32_t order_ref = 0;
    bool operator==(const Key& other) const {
      return front_id == other.front_id && session_id == other.session_id &&
             order_ref == other.order_ref;
    }
  };

  // The key of an order with these ids and reference text (up to its first zero byte).
  static std::optional<Key> KeyOf(int32_t front_id, int32_t session_id, std::string_view order_ref);
  // The key of an order key text ("front:session:reference", see order_key.h).
  static std::optional<Key> KeyOfText(std::string_view order_key);
  // The order key text of a key.
  static std::string Text(const Key& key);

  AwaitingOrders() = default;
  // A moved-from table is empty.
  AwaitingOrders(AwaitingOrders&& other) noexcept { *this = std::move(other); }
  AwaitingOrders& operator=(AwaitingOrders&& other) noexcept {
    if (this == &other) return *this;
    slots_ = std::move(other.slots_);
    size_ = other.size_;
    other.slots_.clear();
    other.size_ = 0;
    return *this;
  }
  AwaitingOrders(const AwaitingOrders&) = delete;
  AwaitingOrders& operator=(const AwaitingOrders&) = delete;

  // Adds the order, or sets the time of one the table holds.
  void Insert(const Key& key, TimePoint sent);
  // False when the table did not hold the key.
  bool Erase(const Key& key);
  bool Contains(const Key& key) const { return Find(key) != nullptr; }
  // The first order held whose reference is `order_ref`, if any.
  std::optional<Key> FindByReference(int32_t order_ref) const;
  // Every order held with when it was sent, in no particular order (a copy: the
  // reconciliation takes it once per query).
  std::vector<std::pair<Key, TimePoint>> Entries() const;
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }

 private:
  struct Slot {
    Key key;
    bool used = false;
    TimePoint sent;
  };
  static std::size_t Hash(const Key& key);
  const Slot* Find(const Key& key) const;
  // Rebuilds the slots with `capacity` of them (a power of two above the size).
  void Rehash(std::size_t capacity);

  std::vector<Slot> slots_;  // open addressing, linear probing; empty or a power of two
  std::size_t size_ = 0;
};
