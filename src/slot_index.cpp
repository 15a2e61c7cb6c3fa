#include "slot_index.h"

#include <functional>
#include <utility>

namespace {

constexpr std::size_t kFirstSlots = 64;
// Below this many slots (512 KiB of them) a table stays in the caches between lookups, and
// a prefetch costs more (a hash of its own, a probe) than it saves.
constexpr std::size_t kPrefetchFromSlots = std::size_t{1} << 16;

}  // namespace

std::uint64_t SlotIndex::Hash(std::string_view text) { return std::hash<std::string_view>()(text); }

std::string_view SlotIndex::TextAt(const TextBlocks& blocks, std::uint32_t place) const {
  const TextBlocks::Pair pair = blocks.Decode(place);
  return side_ == Side::kFirst ? pair.first : pair.second;
}

std::size_t SlotIndex::Probe(const TextBlocks& blocks, std::string_view text,
                             std::uint64_t hash) const {
  const std::size_t mask = slots_.size() - 1;
  const std::uint32_t tag = TagOf(hash);
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& slot = slots_[i];
    if (slot.tag == 0) return i;
    if (slot.tag == tag && TextAt(blocks, slot.place) == text) return i;
  }
}

std::optional<std::uint32_t> SlotIndex::Find(const TextBlocks& blocks,
                                             std::string_view text) const {
  if (size_ == 0) return std::nullopt;
  const Slot& slot = slots_[Probe(blocks, text, Hash(text))];
  if (slot.tag == 0) return std::nullopt;
  return slot.place;
}

SlotIndex::Position SlotIndex::Locate(const TextBlocks& blocks, std::string_view text) const {
  const std::uint64_t hash = Hash(text);
  const std::size_t i = Probe(blocks, text, hash);
  if (slots_[i].tag == 0) return Position{i, hash, std::nullopt};
  return Position{i, hash, slots_[i].place};
}

void SlotIndex::Put(const Position& at, std::uint32_t place) {
  Slot& slot = slots_[at.slot];
  if (slot.tag == 0) {
    slot.tag = TagOf(at.hash);
    ++size_;
  }
  slot.place = place;
}

std::optional<std::uint32_t> SlotIndex::Name(const TextBlocks& blocks, std::string_view text,
                                             std::uint32_t place) {
  const Position at = Locate(blocks, text);
  Put(at, place);
  return at.place;
}

std::optional<std::uint32_t> SlotIndex::Erase(const TextBlocks& blocks, std::string_view text) {
  if (size_ == 0) return std::nullopt;
  const std::size_t mask = slots_.size() - 1;
  std::size_t hole = Probe(blocks, text, Hash(text));
  if (slots_[hole].tag == 0) return std::nullopt;
  const std::uint32_t erased = slots_[hole].place;
  --size_;
  // Backward shift: an entry after the hole moves into it unless its home slot lies
  // cyclically between the hole and itself, so every probe sequence stays unbroken.
  for (std::size_t i = (hole + 1) & mask; slots_[i].tag != 0; i = (i + 1) & mask) {
    const std::size_t home = Hash(TextAt(blocks, slots_[i].place)) & mask;
    const bool stays = hole <= i ? (hole < home && home <= i) : (hole < home || home <= i);
    if (stays) continue;
    slots_[hole] = slots_[i];
    hole = i;
  }
  slots_[hole] = Slot{};
  return erased;
}

void SlotIndex::Reserve(const TextBlocks& blocks) {
  if (slots_.empty()) {
    slots_.resize(kFirstSlots);
    return;
  }
  if (!full_for_one_more()) return;
  std::vector<Slot> old_slots(slots_.size() * 2);
  old_slots.swap(slots_);
  const std::size_t mask = slots_.size() - 1;
  for (const Slot& slot : old_slots) {
    if (slot.tag == 0) continue;
    std::size_t i = Hash(TextAt(blocks, slot.place)) & mask;
    while (slots_[i].tag != 0) i = (i + 1) & mask;
    slots_[i] = slot;
  }
}

void SlotIndex::PrefetchSlot(std::string_view text) const {
  if (slots_.size() < kPrefetchFromSlots) return;
  __builtin_prefetch(&slots_[Hash(text) & (slots_.size() - 1)]);
}

void SlotIndex::PrefetchPair(const TextBlocks& blocks, std::string_view text) const {
  if (slots_.size() < kPrefetchFromSlots) return;
  const std::uint64_t hash = Hash(text);
  const std::size_t mask = slots_.size() - 1;
  const std::uint32_t tag = TagOf(hash);
  for (std::size_t i = hash & mask; slots_[i].tag != 0; i = (i + 1) & mask) {
    if (slots_[i].tag == tag) {
      blocks.Prefetch(slots_[i].place);
      return;
    }
  }
}
