// OrderIdTable: the registry's two-way relation of order keys and cl_ord_ids, built for
// a million orders. Each (cl_ord_id, order key) pair is stored once, packed in large
// blocks (text_blocks.h), and two open-addressing tables of 8-byte slots name it: one by
// its order key, one by its cl_ord_id. An order placed costs one pair and two slots.
//
// The two directions are kept apart as two maps would be: an order key maps to the
// cl_ord_id set for it last, a cl_ord_id to the order key set for it last (or to no
// key: known, without a key), and changing one direction leaves the other as it was.
// Normally both name the same pair; when they part, each names a pair of its own, and
// a pair named by neither is counted unused. Once more than half of the stored bytes are
// unused, the named pairs are copied into fresh blocks.
//
// Views returned by the lookups stay valid until the next change of the table.
// Not thread-safe: its owner (OrderRegistry) guards it with its lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "text_blocks.h"

class OrderIdTable {
 public:
  OrderIdTable() = default;
  OrderIdTable(OrderIdTable&& other) noexcept;
  OrderIdTable& operator=(OrderIdTable&& other) noexcept;
  OrderIdTable(const OrderIdTable&) = delete;
  OrderIdTable& operator=(const OrderIdTable&) = delete;

  // The cl_ord_id mapped to order_key, if the key is known.
  std::optional<std::string_view> FindClOrdId(std::string_view order_key) const;
  // Starts loading what FindClOrdId(order_key) reads, in two steps as TextMap's
  // PrefetchSlot and PrefetchEntry do. A hint only: nothing changes.
  void PrefetchSlotOfKey(std::string_view order_key) const;
  void PrefetchPairOfKey(std::string_view order_key) const;
  // The order key mapped to cl_ord_id (empty: known without a key), if it is known.
  std::optional<std::string_view> FindOrderKey(std::string_view cl_ord_id) const;

  // Maps order_key (not empty) to cl_ord_id and a non-empty cl_ord_id to order_key, both
  // replacing what they held. Gives the cl_ord_id the key held before, if any. A
  // cl_ord_id just added without a key gets the key in its own pair (no second copy).
  std::optional<std::string> Link(std::string_view order_key, std::string_view cl_ord_id);
  // Maps order_key (not empty) to cl_ord_id, replacing what it held; the cl_ord_ids'
  // own mappings stay.
  void SetClOrdId(std::string_view order_key, std::string_view cl_ord_id);
  // Maps a non-empty cl_ord_id to order_key (may be empty: no key), replacing what it
  // held; the order keys' own mappings stay.
  void SetOrderKey(std::string_view cl_ord_id, std::string_view order_key);
  // Adds a non-empty cl_ord_id without a key unless it is known; true when added.
  bool AddClOrdId(std::string_view cl_ord_id);
  // Removes order_key's mapping; false when the key was not known.
  bool EraseOrderKey(std::string_view order_key);

  // Order keys known.
  std::size_t order_keys() const { return by_key_.size; }
  // Heap bytes held (blocks and slots), for the memory figures.
  std::size_t heap_bytes() const;

 private:
  struct Slot {
    std::uint32_t tag = 0;    // high bits of the text's hash; 0: the slot is free
    std::uint32_t place = 0;  // the pair's place in blocks_
  };
  // Pairs are stored cl_ord_id first, so a cl_ord_id added without a key can be given
  // its key in place (TextBlocks::CompleteLast).
  enum class Side { kClOrdId, kOrderKey };
  struct Index {
    Side side;
    std::vector<Slot> slots;  // size a power of two, or 0
    std::size_t size = 0;
  };

  static std::uint64_t Hash(std::string_view text);
  static std::uint32_t TagOf(std::uint64_t hash);
  static std::string_view TextOf(const TextBlocks::Pair& pair, Side side);
  // Index of the text's slot in `slots` (pairs read from `blocks`), or of the free slot
  // where it would go.
  static std::size_t Probe(const std::vector<Slot>& slots, const TextBlocks& blocks, Side side,
                           std::string_view text, std::uint64_t hash);
  std::size_t Probe(const Index& index, std::string_view text) const;
  // The place of the pair the index names for text, if any.
  std::optional<std::uint32_t> PlaceOf(const Index& index, std::string_view text) const;
  // Points the index's slot for text at place (adding it when new). Gives the place the
  // slot named before, if any.
  std::optional<std::uint32_t> Name(Index& index, std::string_view text, std::uint32_t place);
  // Counts the pair at place unused unless an index still names it.
  void ReleaseIfUnnamed(std::uint32_t place);
  // Makes room for one more entry in each index and copies the named pairs into fresh
  // blocks when most stored bytes are unused. Called before every change.
  void Prepare();
  void Grow(Index& index);
  void Compact();

  TextBlocks blocks_;
  Index by_cl_ord_id_{Side::kClOrdId, {}, 0};
  Index by_key_{Side::kOrderKey, {}, 0};
};
