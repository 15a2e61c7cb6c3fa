/*
 * Maps keys to values by joining two parts: the index turns a key into a place, and the blocks
 * turn the place into the texts. Set and Add first make room, then locate the key, then append the
 * pair and point the slot at it. Replaced and erased pairs stay in the blocks as unused bytes
 * until Compact copies the live ones out.
 */
#include "text_map.h"

#include <cstring>
#include <utility>

TextMap::TextMap(TextMap&& other) noexcept { *this = std::move(other); }

TextMap& TextMap::operator=(TextMap&& other) noexcept {
  if (this == &other) return *this;
  blocks_ = std::move(other.blocks_);
  // A plain move would copy the index's counters and leave them set in other; the exchange leaves
  // it an empty index.
  index_ = std::exchange(other.index_, SlotIndex(SlotIndex::Side::kFirst));
  return *this;
}

std::optional<std::string_view> TextMap::Find(std::string_view key) const {
  const auto place = index_.Find(blocks_, key);
  if (!place) return std::nullopt;
  return blocks_.Decode(*place).second;
}

void TextMap::PrefetchSlot(std::string_view key) const { index_.PrefetchSlot(key); }

void TextMap::PrefetchEntry(std::string_view key) const { index_.PrefetchPair(blocks_, key); }

TextMap::Setting TextMap::Set(std::string_view key, std::string_view value) {
  // Must precede Locate: it can move slots and change places, which would make a Position stale.
  Reserve();
  const SlotIndex::Position at = index_.Locate(blocks_, key);
  if (!at.place) {
    index_.Put(at, blocks_.Append(key, value));
    return Setting::kAdded;
  }
  const TextBlocks::Pair old = blocks_.Decode(*at.place);
  if (old.second == value) return Setting::kHeldAlready;
  if (old.second.size() == value.size()) {
    // Same length: in place (memmove: the value may be a view into this very entry).
    std::memmove(const_cast<char*>(old.second.data()), value.data(), value.size());
  } else {
    blocks_.MarkUnused(old.bytes);
    index_.Put(at, blocks_.Append(key, value));
  }
  return Setting::kReplaced;
}

bool TextMap::Add(std::string_view key, std::string_view value) {
  Reserve();
  const SlotIndex::Position at = index_.Locate(blocks_, key);
  if (at.place) return false;
  index_.Put(at, blocks_.Append(key, value));
  return true;
}

bool TextMap::Erase(std::string_view key) {
  // The index drops only the slot, so the pair can still be decoded below for its size.
  const auto erased = index_.Erase(blocks_, key);
  if (!erased) return false;
  blocks_.MarkUnused(blocks_.Decode(*erased).bytes);
  return true;
}

void TextMap::Clear() { *this = TextMap(); }

std::size_t TextMap::heap_bytes() const { return blocks_.heap_bytes() + index_.heap_bytes(); }

void TextMap::Reserve() {
  const std::size_t unused = blocks_.unused_bytes();
  // Copied out when more than half is unused, at the latest once unused bytes pass a
  // block, and at every growth of the slots.
  if (unused * 2 > blocks_.stored_bytes() &&
      (index_.full_for_one_more() || unused > TextBlocks::kBlockSize))
    Compact();
  index_.Reserve();
}

void TextMap::Compact() {
  TextBlocks fresh;
  index_.ChangePlaces([&](std::uint32_t& place) {
    const TextBlocks::Pair entry = blocks_.Decode(place);
    place = fresh.Append(entry.first, entry.second);
  });
  // Replaced only now, as every Decode above reads the old blocks; the move also brings fresh's
  // counters, with no unused bytes.
  blocks_ = std::move(fresh);
}
