#include "slot_index.h"

#include <functional>
#include <new>
#include <stdexcept>
#include <utility>

namespace {

constexpr std::size_t kFirstSlots = 64;
// HomeOf takes the home from a 32-bit tag: no table has more slots than this.
constexpr std::size_t kMaxSlots = std::size_t{1} << 32;
// Below this many slots (512 KiB of them) a table stays in the caches between lookups, and
// a prefetch costs more (a hash of its own, a probe) than it saves.
constexpr std::size_t kPrefetchFromSlots = std::size_t{1} << 16;

}  // namespace

std::uint64_t SlotIndex::Hash(std::string_view text) { return std::hash<std::string_view>()(text); }

std::string_view SlotIndex::TextAt(const TextBlocks& blocks, std::uint32_t place) const {
  const TextBlocks::Pair pair = blocks.Decode(place);
  return side_ == Side::kFirst ? pair.first : pair.second;
}

std::size_t SlotIndex::HomeOf(std::uint32_t tag, std::size_t slots) {
  const int bits = __builtin_ctzll(slots);
  return bits == 0 ? 0 : static_cast<std::size_t>(tag >> (32 - bits));
}

std::size_t SlotIndex::Probe(const Slots& table, const TextBlocks& blocks, std::string_view text,
                             std::uint32_t tag) const {
  const std::size_t mask = table.size() - 1;
  for (std::size_t i = HomeOf(tag, table.size());; i = (i + 1) & mask) {
    const Slot& slot = table[i];
    if (slot.tag == 0) return i;
    if (slot.tag == tag && TextAt(blocks, slot.place) == text) return i;
  }
}

std::optional<std::uint32_t> SlotIndex::Find(const TextBlocks& blocks,
                                             std::string_view text) const {
  if (size_ == 0) return std::nullopt;
  const Position at = Locate(blocks, text);
  return at.place;
}

SlotIndex::Position SlotIndex::Locate(const TextBlocks& blocks, std::string_view text) const {
  const std::uint64_t hash = Hash(text);
  const std::uint32_t tag = TagOf(hash);
  const std::size_t i = Probe(slots_, blocks, text, tag);
  if (slots_[i].tag != 0) return Position{i, hash, slots_[i].place, false};
  if (growing()) {
    const std::size_t j = Probe(old_, blocks, text, tag);
    if (old_[j].tag != 0) return Position{j, hash, old_[j].place, true};
  }
  return Position{i, hash, std::nullopt, false};
}

void SlotIndex::Put(const Position& at, std::uint32_t place) {
  if (at.in_old) {
    old_[at.slot].place = place;
    return;
  }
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
  const Position at = Locate(blocks, text);
  if (!at.place) return std::nullopt;
  --size_;
  if (!at.in_old) {
    RemoveAt(slots_, at.slot);
  } else {
    // Shifts stay within the slot's run, which is still whole in the old table.
    RemoveAt(old_, at.slot);
    if (--old_left_ == 0) old_ = Slots();
  }
  return at.place;
}

void SlotIndex::RemoveAt(Slots& table, std::size_t hole) {
  const std::size_t mask = table.size() - 1;
  // Backward shift: an entry after the hole moves into it unless its home slot lies
  // cyclically between the hole and itself, so every probe sequence stays unbroken.
  for (std::size_t i = (hole + 1) & mask; table[i].tag != 0; i = (i + 1) & mask) {
    const std::size_t home = HomeOf(table[i].tag, table.size());
    const bool stays = hole <= i ? (hole < home && home <= i) : (hole < home || home <= i);
    if (stays) continue;
    table[hole] = table[i];
    hole = i;
  }
  table[hole] = Slot{};
}

void SlotIndex::PlaceMoved(const Slot& slot) {
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = HomeOf(slot.tag, slots_.size());
  while (slots_[i].tag != 0) i = (i + 1) & mask;
  slots_[i] = slot;
}

void SlotIndex::MoveOld(std::size_t count) {
  const std::size_t mask = old_.size() - 1;
  for (std::size_t done = 0; old_left_ > 0 && old_moved_ < old_.size(); ++done, ++old_moved_) {
    Slot& slot = old_[(old_start_ + old_moved_) & mask];
    if (slot.tag == 0) {
      // A free slot ends a run: the runs before it moved whole. Stop here once enough.
      if (done >= count) return;
      continue;
    }
    PlaceMoved(slot);
    slot = Slot{};
    --old_left_;
  }
  old_ = Slots();
}

void SlotIndex::Reserve() {
  if (slots_.empty()) {
    slots_ = Slots(kFirstSlots);
    return;
  }
  if (growing()) MoveOld(kMovedPerReserve);
  PrepareNext();
  if (!full_for_one_more()) return;
  // Not reached while growing: the new table takes a quarter of its slots in entries
  // before it is full, and a sixteenth of as many Reserves moves every old slot. Were it
  // reached, the rest moves now.
  if (growing()) MoveOld(old_.size());
  if (slots_.size() >= kMaxSlots) throw std::length_error("slot index: no more slots");
  // The table made ahead, all its pages backed by now; made here if it was not.
  Slots grown = next_.empty() ? Slots(slots_.size() * 2) : std::move(next_);  // may throw
  old_ = std::move(slots_);
  slots_ = std::move(grown);
  old_left_ = size_;
  old_moved_ = 0;
  // Moving starts at a free slot (a table three quarters full has them), so that every
  // run moves whole.
  old_start_ = 0;
  while (old_[old_start_].tag != 0) ++old_start_;
}

void SlotIndex::PrepareNext() {
  if (next_.empty()) {
    // From a 64th of the slots short of three quarters full on, while no growth is under
    // way: at least that many Reserves are left before the growth, four for each page of
    // the new table (twice the slots, 8 bytes each, 4 KiB a page). Made later than that,
    // it would not be backed in time; earlier, it would hold the memory longer.
    if (growing() || (size_ + 1) * 64 <= slots_.size() * 47) return;
    if (slots_.size() >= kMaxSlots) return;  // the growth throws, in Reserve
    try {
      next_ = Slots(slots_.size() * 2);
    } catch (const std::bad_alloc&) {
      // Only ahead of time: this insert still has room. The growth asks again, and throws
      // if the memory is still not there.
      return;
    }
  } else if (size_ * 2 < slots_.size()) {
    // Erased back under half full, the index will not grow soon: the memory goes back.
    next_ = Slots();
    return;
  }
  next_.TouchNextPage();
}

void SlotIndex::PrefetchSlot(std::string_view text) const {
  if (slots_.size() < kPrefetchFromSlots) return;
  __builtin_prefetch(&slots_[HomeOf(TagOf(Hash(text)), slots_.size())]);
}

void SlotIndex::PrefetchPair(const TextBlocks& blocks, std::string_view text) const {
  if (slots_.size() < kPrefetchFromSlots) return;
  const std::uint32_t tag = TagOf(Hash(text));
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = HomeOf(tag, slots_.size()); slots_[i].tag != 0; i = (i + 1) & mask) {
    if (slots_[i].tag == tag) {
      blocks.Prefetch(slots_[i].place);
      return;
    }
  }
}
