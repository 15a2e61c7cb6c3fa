// OrderIdTable: the registry's two-way relation of order keys and cl_ord_ids, built for
// a million orders. Each (cl_ord_id, order key) pair is stored once, packed in large
// blocks (text_blocks.h), and two indexes of 8-byte slots (slot_index.h) name it: one by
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

#include "slot_index.h"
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
  std::size_t order_keys() const { return by_key_.size(); }
  // Heap bytes held (blocks and slots), for the memory figures.
  std::size_t heap_bytes() const;

 private:
  // Points `index`'s slot for `text` (not empty) at a pair of `text` and `other` (on the
  // other index's side; may be empty), replacing what it named; the other index stays.
  // The pair `other_index` names for `other` serves when it holds `text` already.
  void Set(SlotIndex& index, const SlotIndex& other_index, std::string_view text,
           std::string_view other);
  // Counts the pair at place unused unless an index still names it.
  void ReleaseIfUnnamed(std::uint32_t place);
  // Makes room for one more entry in each index and copies the named pairs into fresh
  // blocks when most stored bytes are unused. Called before every change.
  void Prepare();
  void Compact();

  // Pairs are stored cl_ord_id first, so a cl_ord_id added without a key can be given
  // its key in place (TextBlocks::CompleteLast).
  TextBlocks blocks_;
  SlotIndex by_cl_ord_id_{SlotIndex::Side::kFirst};
  SlotIndex by_key_{SlotIndex::Side::kSecond};
};
