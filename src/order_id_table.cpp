#include "order_id_table.h"

#include <functional>
#include <utility>

namespace {

constexpr std::size_t kFirstSlots = 64;

}  // namespace

OrderIdTable::OrderIdTable(OrderIdTable&& other) noexcept { *this = std::move(other); }

OrderIdTable& OrderIdTable::operator=(OrderIdTable&& other) noexcept {
  if (this == &other) return *this;
  blocks_ = std::move(other.blocks_);
  for (auto [mine, theirs] : {std::pair<Index*, Index*>{&by_cl_ord_id_, &other.by_cl_ord_id_},
                              std::pair<Index*, Index*>{&by_key_, &other.by_key_}}) {
    mine->slots = std::move(theirs->slots);
    theirs->slots.clear();
    mine->size = std::exchange(theirs->size, 0);
  }
  return *this;
}

std::uint64_t OrderIdTable::Hash(std::string_view text) {
  return std::hash<std::string_view>()(text);
}

std::uint32_t OrderIdTable::TagOf(std::uint64_t hash) {
  return static_cast<std::uint32_t>(hash >> 32) | 1u;
}

std::string_view OrderIdTable::TextOf(const TextBlocks::Pair& pair, Side side) {
  return side == Side::kClOrdId ? pair.first : pair.second;
}

std::size_t OrderIdTable::Probe(const std::vector<Slot>& slots, const TextBlocks& blocks, Side side,
                                std::string_view text, std::uint64_t hash) {
  const std::size_t mask = slots.size() - 1;
  const std::uint32_t tag = TagOf(hash);
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& slot = slots[i];
    if (slot.tag == 0) return i;
    if (slot.tag == tag && TextOf(blocks.Decode(slot.place), side) == text) return i;
  }
}

std::size_t OrderIdTable::Probe(const Index& index, std::string_view text) const {
  return Probe(index.slots, blocks_, index.side, text, Hash(text));
}

std::optional<std::uint32_t> OrderIdTable::PlaceOf(const Index& index,
                                                   std::string_view text) const {
  if (index.size == 0) return std::nullopt;
  const Slot& slot = index.slots[Probe(index, text)];
  if (slot.tag == 0) return std::nullopt;
  return slot.place;
}

std::optional<std::uint32_t> OrderIdTable::Name(Index& index, std::string_view text,
                                                std::uint32_t place) {
  const std::uint64_t hash = Hash(text);
  Slot& slot = index.slots[Probe(index.slots, blocks_, index.side, text, hash)];
  if (slot.tag == 0) {
    slot = Slot{TagOf(hash), place};
    ++index.size;
    return std::nullopt;
  }
  return std::exchange(slot.place, place);
}

std::optional<std::string_view> OrderIdTable::FindClOrdId(std::string_view order_key) const {
  const auto place = PlaceOf(by_key_, order_key);
  if (!place) return std::nullopt;
  return blocks_.Decode(*place).first;
}

void OrderIdTable::PrefetchSlotOfKey(std::string_view order_key) const {
  if (by_key_.slots.empty()) return;
  __builtin_prefetch(&by_key_.slots[Hash(order_key) & (by_key_.slots.size() - 1)]);
}

void OrderIdTable::PrefetchPairOfKey(std::string_view order_key) const {
  if (by_key_.size == 0) return;
  const std::uint64_t hash = Hash(order_key);
  const std::vector<Slot>& slots = by_key_.slots;
  const std::size_t mask = slots.size() - 1;
  const std::uint32_t tag = TagOf(hash);
  for (std::size_t i = hash & mask; slots[i].tag != 0; i = (i + 1) & mask) {
    if (slots[i].tag == tag) {
      blocks_.Prefetch(slots[i].place);
      return;
    }
  }
}

std::optional<std::string_view> OrderIdTable::FindOrderKey(std::string_view cl_ord_id) const {
  const auto place = PlaceOf(by_cl_ord_id_, cl_ord_id);
  if (!place) return std::nullopt;
  return blocks_.Decode(*place).second;
}

std::optional<std::string> OrderIdTable::Link(std::string_view order_key,
                                              std::string_view cl_ord_id) {
  Prepare();
  std::optional<std::string> replaced;
  if (const auto old = PlaceOf(by_key_, order_key)) replaced.emplace(blocks_.Decode(*old).first);
  if (!cl_ord_id.empty()) {
    // The cl_ord_id's pair serves both directions when it holds this key already, or
    // holds no key and was the last one stored (the place path: added, then linked).
    const auto named = PlaceOf(by_cl_ord_id_, cl_ord_id);
    if (named) {
      const std::string_view key_of_named = blocks_.Decode(*named).second;
      if (key_of_named == order_key ||
          (key_of_named.empty() && blocks_.CompleteLast(*named, order_key))) {
        const auto old = Name(by_key_, order_key, *named);
        if (old && *old != *named) ReleaseIfUnnamed(*old);
        return replaced;
      }
    }
  }
  SetClOrdId(order_key, cl_ord_id);
  if (!cl_ord_id.empty()) SetOrderKey(cl_ord_id, order_key);
  return replaced;
}

void OrderIdTable::SetClOrdId(std::string_view order_key, std::string_view cl_ord_id) {
  Prepare();
  const auto old = PlaceOf(by_key_, order_key);
  if (old && blocks_.Decode(*old).first == cl_ord_id) return;
  const auto named = cl_ord_id.empty() ? std::nullopt : PlaceOf(by_cl_ord_id_, cl_ord_id);
  const std::uint32_t place = named && blocks_.Decode(*named).second == order_key
                                  ? *named
                                  : blocks_.Append(cl_ord_id, order_key);
  Name(by_key_, order_key, place);
  if (old) ReleaseIfUnnamed(*old);
}

void OrderIdTable::SetOrderKey(std::string_view cl_ord_id, std::string_view order_key) {
  Prepare();
  const auto old = PlaceOf(by_cl_ord_id_, cl_ord_id);
  if (old && blocks_.Decode(*old).second == order_key) return;
  const auto named = order_key.empty() ? std::nullopt : PlaceOf(by_key_, order_key);
  const std::uint32_t place = named && blocks_.Decode(*named).first == cl_ord_id
                                  ? *named
                                  : blocks_.Append(cl_ord_id, order_key);
  Name(by_cl_ord_id_, cl_ord_id, place);
  if (old) ReleaseIfUnnamed(*old);
}

bool OrderIdTable::AddClOrdId(std::string_view cl_ord_id) {
  Prepare();
  if (PlaceOf(by_cl_ord_id_, cl_ord_id)) return false;
  Name(by_cl_ord_id_, cl_ord_id, blocks_.Append(cl_ord_id, std::string_view()));
  return true;
}

bool OrderIdTable::EraseOrderKey(std::string_view order_key) {
  if (by_key_.size == 0) return false;
  std::vector<Slot>& slots = by_key_.slots;
  const std::size_t mask = slots.size() - 1;
  std::size_t hole = Probe(by_key_, order_key);
  if (slots[hole].tag == 0) return false;
  const std::uint32_t erased = slots[hole].place;
  --by_key_.size;
  // Backward shift: an entry after the hole moves into it unless its home slot lies
  // cyclically between the hole and itself, so every probe sequence stays unbroken.
  for (std::size_t i = (hole + 1) & mask; slots[i].tag != 0; i = (i + 1) & mask) {
    const std::size_t home = Hash(blocks_.Decode(slots[i].place).second) & mask;
    const bool stays = hole <= i ? (hole < home && home <= i) : (hole < home || home <= i);
    if (stays) continue;
    slots[hole] = slots[i];
    hole = i;
  }
  slots[hole] = Slot{};
  ReleaseIfUnnamed(erased);
  return true;
}

std::size_t OrderIdTable::heap_bytes() const {
  return blocks_.heap_bytes() +
         (by_cl_ord_id_.slots.capacity() + by_key_.slots.capacity()) * sizeof(Slot);
}

void OrderIdTable::ReleaseIfUnnamed(std::uint32_t place) {
  const TextBlocks::Pair pair = blocks_.Decode(place);
  if (!pair.first.empty() && PlaceOf(by_cl_ord_id_, pair.first) == place) return;
  if (!pair.second.empty() && PlaceOf(by_key_, pair.second) == place) return;
  blocks_.MarkUnused(pair.bytes);
}

void OrderIdTable::Prepare() {
  const std::size_t unused = blocks_.unused_bytes();
  if (unused > TextBlocks::kBlockSize && unused * 2 > blocks_.stored_bytes()) Compact();
  for (Index* index : {&by_cl_ord_id_, &by_key_}) {
    // At most three quarters full, so a probe for a missing text stays short.
    if (index->slots.empty())
      index->slots.resize(kFirstSlots);
    else if ((index->size + 1) * 4 > index->slots.size() * 3)
      Grow(*index);
  }
}

void OrderIdTable::Grow(Index& index) {
  std::vector<Slot> old_slots(index.slots.size() * 2);
  old_slots.swap(index.slots);
  const std::size_t mask = index.slots.size() - 1;
  for (const Slot& slot : old_slots) {
    if (slot.tag == 0) continue;
    std::size_t i = Hash(TextOf(blocks_.Decode(slot.place), index.side)) & mask;
    while (index.slots[i].tag != 0) i = (i + 1) & mask;
    index.slots[i] = slot;
  }
}

void OrderIdTable::Compact() {
  // The slots stay where they are; only the places change. A pair both indexes name is
  // copied once: the cl_ord_id's slot takes the place its order key's slot got.
  TextBlocks fresh;
  const std::vector<Slot> old_by_key = by_key_.slots;
  for (Slot& slot : by_key_.slots) {
    if (slot.tag == 0) continue;
    const TextBlocks::Pair pair = blocks_.Decode(slot.place);
    slot.place = fresh.Append(pair.first, pair.second);
  }
  for (Slot& slot : by_cl_ord_id_.slots) {
    if (slot.tag == 0) continue;
    const TextBlocks::Pair pair = blocks_.Decode(slot.place);
    if (!pair.second.empty()) {
      const std::size_t i =
          Probe(old_by_key, blocks_, Side::kOrderKey, pair.second, Hash(pair.second));
      if (old_by_key[i].tag != 0 && old_by_key[i].place == slot.place) {
        slot.place = by_key_.slots[i].place;
        continue;
      }
    }
    slot.place = fresh.Append(pair.first, pair.second);
  }
  blocks_ = std::move(fresh);
}
