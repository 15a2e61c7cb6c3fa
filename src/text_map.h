// TextMap: a map of short texts to short texts for the order registry, built for a
// million entries: the texts live packed in large blocks (text_blocks.h), and an index
// of 8-byte slots (slot_index.h) finds them by key, so a lookup touches about two cache
// lines and an entry costs its texts plus a few bytes, with no allocation per entry.
//
// An overwrite with a value of another length and an erase leave the old bytes unused;
// once those are more than half of what the blocks hold, the live entries are copied
// into fresh blocks. Views returned by Find stay valid until the next change of the map.
//
// Not thread-safe: its owner (OrderRegistry) guards it with its lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "slot_index.h"
#include "text_blocks.h"

class TextMap {
 public:
  TextMap() = default;
  TextMap(TextMap&& other) noexcept;
  TextMap& operator=(TextMap&& other) noexcept;
  TextMap(const TextMap&) = delete;
  TextMap& operator=(const TextMap&) = delete;

  // The value of `key`, if the map holds it.
  std::optional<std::string_view> Find(std::string_view key) const;
  // Starts loading what a lookup of key reads, so that the lookups of several tables
  // wait for memory together rather than one after the other: PrefetchSlot the key's
  // slot, then (once that had time to arrive) PrefetchEntry the entry its first slot of
  // the same hash names. A hint only: nothing changes.
  void PrefetchSlot(std::string_view key) const;
  void PrefetchEntry(std::string_view key) const;
  // What Set found.
  enum class Setting { kAdded, kReplaced, kHeldAlready };
  // Maps key to value, replacing what it held. Setting the value a key holds already (each
  // order return registers its exchange order number again) writes nothing.
  Setting Set(std::string_view key, std::string_view value);
  // Maps key to value unless the map holds the key already; true when it was added.
  bool Add(std::string_view key, std::string_view value);
  // Removes the key; false when the map did not hold it.
  bool Erase(std::string_view key);
  void Clear();

  std::size_t size() const { return index_.size(); }
  // Heap bytes held (blocks and slots), for the memory figures.
  std::size_t heap_bytes() const;

 private:
  // Makes room for one more entry (grows the slots, copies out unused bytes).
  void Reserve();
  // Copies the live entries into fresh blocks.
  void Compact();

  TextBlocks blocks_;  // entries: key first, value second
  SlotIndex index_{SlotIndex::Side::kFirst};
};
