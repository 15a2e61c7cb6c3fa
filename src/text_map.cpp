#include "text_map.h"

#include <cstring>
#include <functional>
#include <utility>

namespace {

constexpr std::size_t kFirstSlots = 64;

}  // namespace

TextMap::TextMap(TextMap&& other) noexcept { *this = std::move(other); }

TextMap& TextMap::operator=(TextMap&& other) noexcept {
  if (this == &other) return *this;
  blocks_ = std::move(other.blocks_);
  slots_ = std::move(other.slots_);
  size_ = std::exchange(other.size_, 0);
  other.slots_.clear();
  return *this;
}

std::uint64_t TextMap::Hash(std::string_view key) { return std::hash<std::string_view>()(key); }

std::uint32_t TextMap::TagOf(std::uint64_t hash) {
  return static_cast<std::uint32_t>(hash >> 32) | 1u;
}

std::size_t TextMap::Probe(std::string_view key, std::uint64_t hash) const {
  const std::size_t mask = slots_.size() - 1;
  const std::uint32_t tag = TagOf(hash);
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& slot = slots_[i];
    if (slot.tag == 0) return i;
    if (slot.tag == tag && blocks_.Decode(slot.place).first == key) return i;
  }
}

std::optional<std::string_view> TextMap::Find(std::string_view key) const {
  if (size_ == 0) return std::nullopt;
  const Slot& slot = slots_[Probe(key, Hash(key))];
  if (slot.tag == 0) return std::nullopt;
  return blocks_.Decode(slot.place).second;
}

void TextMap::PrefetchSlot(std::string_view key) const {
  if (slots_.empty()) return;
  __builtin_prefetch(&slots_[Hash(key) & (slots_.size() - 1)]);
}

void TextMap::PrefetchEntry(std::string_view key) const {
  if (size_ == 0) return;
  const std::uint64_t hash = Hash(key);
  const std::size_t mask = slots_.size() - 1;
  const std::uint32_t tag = TagOf(hash);
  for (std::size_t i = hash & mask; slots_[i].tag != 0; i = (i + 1) & mask) {
    if (slots_[i].tag == tag) {
      blocks_.Prefetch(slots_[i].place);
      return;
    }
  }
}

std::optional<std::string> TextMap::Set(std::string_view key, std::string_view value) {
  Reserve();
  const std::uint64_t hash = Hash(key);
  Slot& slot = slots_[Probe(key, hash)];
  if (slot.tag == 0) {
    slot = Slot{TagOf(hash), blocks_.Append(key, value)};
    ++size_;
    return std::nullopt;
  }
  const TextBlocks::Pair old = blocks_.Decode(slot.place);
  std::optional<std::string> replaced(std::in_place, old.second);
  if (old.second.size() == value.size()) {
    // Same length: in place (memmove: the value may be a view into this very entry).
    if (!value.empty())
      std::memmove(const_cast<char*>(old.second.data()), value.data(), value.size());
  } else {
    blocks_.MarkUnused(old.bytes);
    slot.place = blocks_.Append(key, value);
  }
  return replaced;
}

bool TextMap::Add(std::string_view key, std::string_view value) {
  Reserve();
  const std::uint64_t hash = Hash(key);
  Slot& slot = slots_[Probe(key, hash)];
  if (slot.tag != 0) return false;
  slot = Slot{TagOf(hash), blocks_.Append(key, value)};
  ++size_;
  return true;
}

bool TextMap::Erase(std::string_view key) {
  if (size_ == 0) return false;
  const std::size_t mask = slots_.size() - 1;
  std::size_t hole = Probe(key, Hash(key));
  if (slots_[hole].tag == 0) return false;
  blocks_.MarkUnused(blocks_.Decode(slots_[hole].place).bytes);
  --size_;
  // Backward shift: an entry after the hole moves into it unless its home slot lies
  // cyclically between the hole and itself, so every probe sequence stays unbroken.
  for (std::size_t i = (hole + 1) & mask; slots_[i].tag != 0; i = (i + 1) & mask) {
    const std::size_t home = Hash(blocks_.Decode(slots_[i].place).first) & mask;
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
  return blocks_.heap_bytes() + slots_.capacity() * sizeof(Slot);
}

void TextMap::Insert(std::uint32_t tag, std::uint32_t place) {
  const std::size_t mask = slots_.size() - 1;
  const std::uint64_t hash = Hash(blocks_.Decode(place).first);
  std::size_t i = hash & mask;
  while (slots_[i].tag != 0) i = (i + 1) & mask;
  slots_[i] = Slot{tag, place};
}

void TextMap::Reserve() {
  if (slots_.empty()) {
    slots_.resize(kFirstSlots);
    return;
  }
  const std::size_t unused = blocks_.unused_bytes();
  const bool half_unused = unused * 2 > blocks_.stored_bytes();
  // At most three quarters full, so a probe for a missing key stays short.
  if ((size_ + 1) * 4 > slots_.size() * 3) {
    Rebuild(slots_.size() * 2, half_unused);
  } else if (unused > TextBlocks::kBlockSize && half_unused) {
    Rebuild(slots_.size(), true);
  }
}

void TextMap::Rebuild(std::size_t capacity, bool compact) {
  std::vector<Slot> old_slots(capacity);
  old_slots.swap(slots_);
  if (!compact) {
    for (const Slot& slot : old_slots)
      if (slot.tag != 0) Insert(slot.tag, slot.place);
    return;
  }
  TextMap fresh;
  fresh.slots_ = std::move(slots_);
  for (const Slot& slot : old_slots) {
    if (slot.tag == 0) continue;
    const TextBlocks::Pair entry = blocks_.Decode(slot.place);
    fresh.Insert(slot.tag, fresh.blocks_.Append(entry.first, entry.second));
  }
  fresh.size_ = size_;
  *this = std::move(fresh);
}
