// SlotIndex: the registry tables' index (text_map.h, order_id_table.h). An
// open-addressing table of 8-byte slots (a fragment of the text's hash, the place of a
// pair in TextBlocks) that finds a pair by one of its two texts, its side: a lookup
// touches about two cache lines, and an entry costs a slot.
//
// The index holds no texts: every call that compares or hashes one reads it from the
// blocks the caller passes, the ones its places point into. Linear probing, at most three
// quarters full (Reserve grows it to twice the slots), erase by backward shift so every
// probe sequence stays unbroken.
//
// Not thread-safe: owned by one table, which its owner guards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "text_blocks.h"

class SlotIndex {
 public:
  // Which text of a pair the index is keyed by.
  enum class Side { kFirst, kSecond };

  explicit SlotIndex(Side side) : side_(side) {}
  Side side() const { return side_; }

  static std::uint64_t Hash(std::string_view text);

  // The text of the pair at `place` on this index's side.
  std::string_view TextAt(const TextBlocks& blocks, std::uint32_t place) const;

  // Where text's slot is or would go, and the place it names if any: valid until the
  // next change of the index (Put, Name, Erase, Reserve). Reserve first.
  struct Position {
    std::size_t slot;
    std::uint64_t hash;
    std::optional<std::uint32_t> place;
  };
  Position Locate(const TextBlocks& blocks, std::string_view text) const;
  // Points the located slot at `place`, whose pair is keyed by the located text.
  void Put(const Position& at, std::uint32_t place);

  // The place of the pair keyed `text`, if the index names one.
  std::optional<std::uint32_t> Find(const TextBlocks& blocks, std::string_view text) const;
  // Locate and Put in one: gives the place the slot named before, if any. Reserve first.
  std::optional<std::uint32_t> Name(const TextBlocks& blocks, std::string_view text,
                                    std::uint32_t place);
  // Removes text's slot; gives the place it named, if any.
  std::optional<std::uint32_t> Erase(const TextBlocks& blocks, std::string_view text);

  // Whether one more entry needs more slots (Reserve then grows them).
  bool full_for_one_more() const { return (size_ + 1) * 4 > slots_.size() * 3; }
  // Makes room for one more entry: the first slots, or twice as many.
  void Reserve(const TextBlocks& blocks);
  // Gives every named place to `change`, which may point it at a copy of the same pair
  // (same text on this side, so the slot stays where it is).
  template <typename Change>
  void ChangePlaces(Change&& change) {
    for (Slot& slot : slots_)
      if (slot.tag != 0) change(slot.place);
  }

  // Starts loading what Find(text) reads, in two steps so that several lookups wait for
  // memory together: the text's first slot, then (once that had time to arrive) the pair
  // its first slot of the same hash names. A hint only: nothing changes. Nothing is
  // fetched while the index is small enough to stay in the caches.
  void PrefetchSlot(std::string_view text) const;
  void PrefetchPair(const TextBlocks& blocks, std::string_view text) const;

  std::size_t size() const { return size_; }
  // Heap bytes of the slots, for the memory figures.
  std::size_t heap_bytes() const { return slots_.capacity() * sizeof(Slot); }

 private:
  struct Slot {
    std::uint32_t tag = 0;    // high bits of the text's hash; 0: the slot is free
    std::uint32_t place = 0;  // the pair's place in the blocks
  };

  static std::uint32_t TagOf(std::uint64_t hash) {
    return static_cast<std::uint32_t>(hash >> 32) | 1u;
  }
  // Index of the text's slot, or of the free slot where it would go (slots not empty).
  std::size_t Probe(const TextBlocks& blocks, std::string_view text, std::uint64_t hash) const;

  Side side_;
  std::vector<Slot> slots_;  // size a power of two, or 0
  std::size_t size_ = 0;
};
