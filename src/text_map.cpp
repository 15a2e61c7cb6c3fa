/*
 * Stores each entry as packed bytes in a block and reaches it through a slot holding part of its
 * hash and its place. Find, Set, Add and Erase hash the key and probe linearly to its slot or the
 * first free one. Set and Add call Reserve before probing, because it may replace both slots and
 * blocks. Erase changes only slots and counters, leaving the bytes for a later compaction.
 */
#include "text_map.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <utility>

namespace {

constexpr std::size_t kFirstSlots = 64;

// Lengths are written in 7-bit groups, low first; the high bit says another follows.
std::size_t PutLength(char* out, std::size_t n) {
  // 300 becomes the bytes AC 02: its low seven bits, 2C, with the high bit set, then 2. Zero still
  // takes one byte.
  std::size_t i = 0;
  while (n >= 0x80) {
    out[i++] = static_cast<char>((n & 0x7f) | 0x80);
    n >>= 7;
  }
  out[i++] = static_cast<char>(n);
  return i;
}

std::size_t LengthBytes(std::size_t n) {
  std::size_t i = 1;
  while (n >= 0x80) {
    n >>= 7;
    ++i;
  }
  return i;
}

// Returns the bytes read, so Decode can step on to the text. It has no bound and must start at a
// length PutLength wrote.
std::size_t GetLength(const char* in, std::size_t* n) {
  std::size_t value = 0;
  std::size_t i = 0;
  unsigned shift = 0;
  for (;;) {
    const auto byte = static_cast<unsigned char>(in[i++]);
    value |= static_cast<std::size_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) break;
    shift += 7;
  }
  *n = value;
  return i;
}

}  // namespace

TextMap::TextMap(TextMap&& other) noexcept { *this = std::move(other); }

// Zeroing the counters along with the containers leaves the source an empty map that can be filled
// again.
TextMap& TextMap::operator=(TextMap&& other) noexcept {
  if (this == &other) return *this;
  blocks_ = std::move(other.blocks_);
  last_block_used_ = std::exchange(other.last_block_used_, 0);
  last_block_size_ = std::exchange(other.last_block_size_, 0);
  block_bytes_ = std::exchange(other.block_bytes_, 0);
  unused_bytes_ = std::exchange(other.unused_bytes_, 0);
  stored_bytes_ = std::exchange(other.stored_bytes_, 0);
  slots_ = std::move(other.slots_);
  size_ = std::exchange(other.size_, 0);
  other.blocks_.clear();
  other.slots_.clear();
  return *this;
}

std::uint64_t TextMap::Hash(std::string_view key) { return std::hash<std::string_view>()(key); }

// Forcing the lowest bit keeps a used slot's tag from being 0, the mark of a free one. Two hashes
// may share a tag, so Probe also compares keys.
std::uint32_t TextMap::TagOf(std::uint64_t hash) {
  return static_cast<std::uint32_t>(hash >> 32) | 1u;
}

// Place 262147 is 1 << 18 | 3: block 1, byte offset 12. The views point into the block itself; no
// text is copied.
TextMap::Entry TextMap::Decode(std::uint32_t place) const {
  const char* start =
      blocks_[place >> kPlaceBits].get() + (place & ((1u << kPlaceBits) - 1)) * kAlign;
  const char* p = start;
  std::size_t key_size = 0;
  p += GetLength(p, &key_size);
  const std::string_view key(p, key_size);
  p += key_size;
  std::size_t value_size = 0;
  p += GetLength(p, &value_size);
  const std::string_view value(p, value_size);
  p += value_size;
  const auto size = static_cast<std::size_t>(p - start);
  return Entry{key, value, (size + kAlign - 1) / kAlign * kAlign};
}

// Needs a non-empty table with a free slot, or the search for a missing key would not end; Reserve
// keeps a quarter free. The mask relies on a power-of-two slot count.
std::size_t TextMap::Probe(std::string_view key, std::uint64_t hash) const {
  const std::size_t mask = slots_.size() - 1;
  const std::uint32_t tag = TagOf(hash);
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& slot = slots_[i];
    if (slot.tag == 0) return i;
    if (slot.tag == tag && Decode(slot.place).key == key) return i;
  }
}

std::optional<std::string_view> TextMap::Find(std::string_view key) const {
  // Also covers a map that has no slots yet, where Probe has nothing to index.
  if (size_ == 0) return std::nullopt;
  const Slot& slot = slots_[Probe(key, Hash(key))];
  if (slot.tag == 0) return std::nullopt;
  return Decode(slot.place).value;
}

std::optional<std::string> TextMap::Set(std::string_view key, std::string_view value) {
  Reserve();
  const std::uint64_t hash = Hash(key);
  Slot& slot = slots_[Probe(key, hash)];
  if (slot.tag == 0) {
    slot = Slot{TagOf(hash), Append(key, value)};
    ++size_;
    return std::nullopt;
  }
  const Entry old = Decode(slot.place);
  std::optional<std::string> replaced(std::in_place, old.value);
  if (old.value.size() == value.size()) {
    // Same length: in place (memmove: the value may be a view into this very entry).
    if (!value.empty())
      std::memmove(const_cast<char*>(old.value.data()), value.data(), value.size());
  } else {
    unused_bytes_ += old.bytes;
    slot.place = Append(key, value);
  }
  return replaced;
}

bool TextMap::Add(std::string_view key, std::string_view value) {
  Reserve();
  const std::uint64_t hash = Hash(key);
  Slot& slot = slots_[Probe(key, hash)];
  if (slot.tag != 0) return false;
  slot = Slot{TagOf(hash), Append(key, value)};
  ++size_;
  return true;
}

bool TextMap::Erase(std::string_view key) {
  if (size_ == 0) return false;
  const std::size_t mask = slots_.size() - 1;
  std::size_t hole = Probe(key, Hash(key));
  if (slots_[hole].tag == 0) return false;
  unused_bytes_ += Decode(slots_[hole].place).bytes;
  --size_;
  // Backward shift: an entry after the hole moves into it unless its home slot lies
  // cyclically between the hole and itself, so every probe sequence stays unbroken.
  for (std::size_t i = (hole + 1) & mask; slots_[i].tag != 0; i = (i + 1) & mask) {
    // The tag holds only high hash bits while the home slot comes from the low ones, so the key is
    // hashed again.
    const std::size_t home = Hash(Decode(slots_[i].place).key) & mask;
    // With the hole at 62 and i at 1 in 64 slots, an entry with home 63 stays; one with home 62
    // moves, as its probe would stop at the hole.
    const bool stays = hole <= i ? (hole < home && home <= i) : (hole < home || home <= i);
    if (stays) continue;
    slots_[hole] = slots_[i];
    hole = i;
  }
  slots_[hole] = Slot{};
  return true;
}

void TextMap::Clear() { *this = TextMap(); }

std::size_t TextMap::heap_bytes() const {
  return block_bytes_ + slots_.capacity() * sizeof(Slot) + blocks_.capacity() * sizeof(blocks_[0]);
}

std::uint32_t TextMap::Append(std::string_view key, std::string_view value) {
  const std::size_t size =
      LengthBytes(key.size()) + key.size() + LengthBytes(value.size()) + value.size();
  // A 5-byte key and a 6-byte value take 1 + 5 + 1 + 6 = 13 bytes, rounded up to 16.
  const std::size_t need = (size + kAlign - 1) / kAlign * kAlign;
  if (blocks_.empty() || last_block_used_ + need > last_block_size_) {
    if (blocks_.size() == kMaxBlocks) throw std::length_error("order registry full");
    // An entry above 1 MiB fills its block exactly, so the next one opens another block.
    last_block_size_ = std::max(kBlockSize, need);
    blocks_.push_back(std::unique_ptr<char[]>(new char[last_block_size_]));
    block_bytes_ += last_block_size_;
    last_block_used_ = 0;
  }
  const std::size_t offset = last_block_used_;
  char* out = blocks_.back().get() + offset;
  // (An empty view may hold a null pointer, which memcpy may not be given.)
  std::size_t at = PutLength(out, key.size());
  if (!key.empty()) std::memcpy(out + at, key.data(), key.size());
  at += key.size();
  at += PutLength(out + at, value.size());
  if (!value.empty()) std::memcpy(out + at, value.data(), value.size());
  last_block_used_ += need;
  stored_bytes_ += need;
  return static_cast<std::uint32_t>(((blocks_.size() - 1) << kPlaceBits) | (offset / kAlign));
}

void TextMap::Insert(std::uint32_t tag, std::uint32_t place) {
  const std::size_t mask = slots_.size() - 1;
  const std::uint64_t hash = Hash(Decode(place).key);
  std::size_t i = hash & mask;
  while (slots_[i].tag != 0) i = (i + 1) & mask;
  slots_[i] = Slot{tag, place};
}

// With 64 slots, 48 entries fit and the 49th doubles the table. Set calls this before it knows
// whether the key exists, so an overwrite can also trigger growth.
void TextMap::Reserve() {
  if (slots_.empty()) {
    slots_.resize(kFirstSlots);
    return;
  }
  // At most three quarters full, so a probe for a missing key stays short.
  if ((size_ + 1) * 4 > slots_.size() * 3) {
    Rebuild(slots_.size() * 2, unused_bytes_ * 2 > stored_bytes_);
  } else if (unused_bytes_ > kBlockSize && unused_bytes_ * 2 > stored_bytes_) {
    Rebuild(slots_.size(), true);
  }
}

void TextMap::Rebuild(std::size_t capacity, bool compact) {
  std::vector<Slot> old_slots(capacity);
  old_slots.swap(slots_);
  // Without compact the blocks are untouched, so the places stay valid and only slot positions
  // change.
  if (!compact) {
    for (const Slot& slot : old_slots)
      if (slot.tag != 0) Insert(slot.tag, slot.place);
    return;
  }
  // The old blocks must outlive the loop, because Decode reads them. The final move frees them and
  // restarts the byte counters with live entries only.
  TextMap fresh;
  fresh.slots_ = std::move(slots_);
  for (const Slot& slot : old_slots) {
    if (slot.tag == 0) continue;
    const Entry entry = Decode(slot.place);
    fresh.Insert(slot.tag, fresh.Append(entry.key, entry.value));
  }
  fresh.size_ = size_;
  *this = std::move(fresh);
}
