// SlotIndex: the registry tables' index (text_map.h, order_id_table.h). An
// open-addressing table of 8-byte slots (a fragment of the text's hash, the place of a
// pair in TextBlocks) that finds a pair by one of its two texts, its side: a lookup
// touches about two cache lines, and an entry costs a slot.
//
// The index holds no texts: every call that compares or hashes one reads it from the
// blocks the caller passes, the ones its places point into. Linear probing, at most three
// quarters full, erase by backward shift so every probe sequence stays unbroken. A slot's
// home is the top bits of its tag (the hash's high half), so a slot moves to a larger
// table, or back in a shift, without its text being read.
//
// Growing never stops the caller for long: Reserve makes a table of twice the slots and
// from then on each Reserve moves a few runs of the old table's slots into it (at least
// kMovedPerReserve slots, up to the next free slot, so runs move whole and the old
// table's probe sequences stay unbroken), well before the new table can fill. Meanwhile
// a text is looked for in the new table and then in the old one; an entry sits in
// exactly one of them. (Moving a million entries at once held the registry, and the order
// path with it, for a tenth of a second and more.)
//
// The table a growth moves to is made ahead of it, once the table is a 64th of its slots
// short of three quarters full, and each Reserve from then on backs one of its pages
// (ZeroedArray::TouchNextPage), so that every page is written before the lookups start
// reading it at random; there are four times as many Reserves before the growth as pages
// to back. (Read first, each page cost a TLB shootdown on every CPU running a thread of
// the process.)
//
// Not thread-safe: owned by one table, which its owner guards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "text_blocks.h"
#include "zeroed_array.h"

class SlotIndex {
 public:
  // Which text of a pair the index is keyed by.
  enum class Side { kFirst, kSecond };

  // Old slots each Reserve moves while the index grows, at the least.
  static constexpr std::size_t kMovedPerReserve = 16;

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
    bool in_old;  // the slot is in the table being moved out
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
  // Makes room for one more entry: the first slots, or a table of twice as many; and
  // moves on the growth under way, if any. Throws std::bad_alloc without the memory, and
  // std::length_error past 2^32 slots (the homes come from 32-bit tags).
  void Reserve();
  // Whether slots are still to be moved out of the table the index grew from.
  bool growing() const { return !old_.empty(); }
  // Gives every named place to `change`, which may point it at a copy of the same pair
  // (same text on this side, so the slot stays where it is).
  template <typename Change>
  void ChangePlaces(Change&& change) {
    for (Slot& slot : slots_)
      if (slot.tag != 0) change(slot.place);
    for (Slot& slot : old_)
      if (slot.tag != 0) change(slot.place);
  }

  // Starts loading what Find(text) reads, in two steps so that several lookups wait for
  // memory together: the text's first slot, then (once that had time to arrive) the pair
  // its first slot of the same hash names. A hint only: nothing changes. Nothing is
  // fetched while the index is small enough to stay in the caches.
  void PrefetchSlot(std::string_view text) const;
  void PrefetchPair(const TextBlocks& blocks, std::string_view text) const;

  std::size_t size() const { return size_; }
  // Heap bytes of the slots (every table: the one a growth moves out of, and the one made
  // ahead of the next growth), for the memory figures.
  std::size_t heap_bytes() const {
    return (slots_.size() + old_.size() + next_.size()) * sizeof(Slot);
  }

 private:
  struct Slot {
    std::uint32_t tag = 0;    // high half of the text's hash, low bit set; 0: the slot is free
    std::uint32_t place = 0;  // the pair's place in the blocks
  };
  using Slots = ZeroedArray<Slot>;

  static std::uint32_t TagOf(std::uint64_t hash) {
    return static_cast<std::uint32_t>(hash >> 32) | 1u;
  }
  // The first slot a tag probes in a table of `slots` slots (a power of two, at most
  // 2^32): the tag's top bits.
  static std::size_t HomeOf(std::uint32_t tag, std::size_t slots);
  // Index in `table` (not empty) of the text's slot, or of the free slot where it would go.
  std::size_t Probe(const Slots& table, const TextBlocks& blocks, std::string_view text,
                    std::uint32_t tag) const;
  // Puts a slot moved out of the old table into the first free slot from its home.
  void PlaceMoved(const Slot& slot);
  // Frees table[hole] and shifts back the entries after it that may move.
  static void RemoveAt(Slots& table, std::size_t hole);
  // Moves at least `count` old slots (whole runs), or all that are left.
  void MoveOld(std::size_t count);
  // Makes the next growth's table once this one is 47/64 full and backs one
  // more of its pages; lets it go again when erasing left this table under half full.
  void PrepareNext();

  Side side_;
  Slots slots_;  // size a power of two, or 0
  // The table being moved out while growing (else empty): its slots from old_start_ on,
  // cyclically, old_moved_ of them, are moved; old_left_ entries are still in it.
  Slots old_;
  std::size_t old_start_ = 0;
  std::size_t old_moved_ = 0;
  std::size_t old_left_ = 0;
  // The table of twice slots_'s size the next growth moves to, while it is made ahead
  // (else empty).
  Slots next_;
  std::size_t size_ = 0;  // entries in both tables
};
