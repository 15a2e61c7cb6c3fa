/*
 * Stores the text of a pair in blocks_ and lets two slot indexes name it by place, so a lookup
 * finds the place in one index and decodes the other half of the pair. A change writes or reuses a
 * pair, then turns the index slot to it, and last releases the old pair if neither index names it.
 * Prepare comes before places are looked up for adding, because compaction makes earlier places
 * invalid.
 */
#include "order_id_table.h"

#include <utility>

OrderIdTable::OrderIdTable(OrderIdTable&& other) noexcept { *this = std::move(other); }

OrderIdTable& OrderIdTable::operator=(OrderIdTable&& other) noexcept {
  if (this == &other) return *this;
  blocks_ = std::move(other.blocks_);
  // The source gets empty indexes of the same sides, so none of its slots names a place in blocks
  // that have moved away.
  by_cl_ord_id_ = std::exchange(other.by_cl_ord_id_, SlotIndex(SlotIndex::Side::kFirst));
  by_key_ = std::exchange(other.by_key_, SlotIndex(SlotIndex::Side::kSecond));
  return *this;
}

std::optional<std::string_view> OrderIdTable::FindClOrdId(std::string_view order_key) const {
  const auto place = by_key_.Find(blocks_, order_key);
  if (!place) return std::nullopt;
  return blocks_.Decode(*place).first;
}

void OrderIdTable::PrefetchSlotOfKey(std::string_view order_key) const {
  by_key_.PrefetchSlot(order_key);
}

void OrderIdTable::PrefetchPairOfKey(std::string_view order_key) const {
  by_key_.PrefetchPair(blocks_, order_key);
}

std::optional<std::string_view> OrderIdTable::FindOrderKey(std::string_view cl_ord_id) const {
  const auto place = by_cl_ord_id_.Find(blocks_, cl_ord_id);
  if (!place) return std::nullopt;
  return blocks_.Decode(*place).second;
}

std::optional<std::string> OrderIdTable::Link(std::string_view order_key,
                                              std::string_view cl_ord_id) {
  Prepare();
  std::optional<std::string> replaced;
  // Copied to a string before the mapping changes, since the decoded view lasts only until then.
  if (const auto old = by_key_.Find(blocks_, order_key))
    replaced.emplace(blocks_.Decode(*old).first);
  if (!cl_ord_id.empty()) {
    // The cl_ord_id's pair serves both directions when it holds this key already, or
    // holds no key and was the last one stored (the place path: added, then linked).
    const auto named = by_cl_ord_id_.Find(blocks_, cl_ord_id);
    if (named) {
      const std::string_view key_of_named = blocks_.Decode(*named).second;
      if (key_of_named == order_key ||
          (key_of_named.empty() && blocks_.CompleteLast(*named, order_key))) {
        const auto old = by_key_.Name(blocks_, order_key, *named);
        // A key linked again to the pair it already names gives old equal to named, and that pair
        // must stay.
        if (old && *old != *named) ReleaseIfUnnamed(*old);
        return replaced;
      }
    }
  }
  SetClOrdId(order_key, cl_ord_id);
  // With A paired to K1, linking K2 to A appends (A, K2) above; this call finds that pair through
  // K2 and reuses it, while (A, K1) stays as long as K1 names it.
  if (!cl_ord_id.empty()) SetOrderKey(cl_ord_id, order_key);
  return replaced;
}

void OrderIdTable::SetClOrdId(std::string_view order_key, std::string_view cl_ord_id) {
  Set(by_key_, by_cl_ord_id_, order_key, cl_ord_id);
}

void OrderIdTable::SetOrderKey(std::string_view cl_ord_id, std::string_view order_key) {
  Set(by_cl_ord_id_, by_key_, cl_ord_id, order_key);
}

void OrderIdTable::Set(SlotIndex& index, const SlotIndex& other_index, std::string_view text,
                       std::string_view other) {
  Prepare();
  const auto old = index.Find(blocks_, text);
  if (old && other_index.TextAt(blocks_, *old) == other) return;
  const auto named = other.empty() ? std::nullopt : other_index.Find(blocks_, other);
  std::uint32_t place;
  // Once the directions have parted, the pair named for other may hold a different text; then a
  // new pair is written.
  if (named && index.TextAt(blocks_, *named) == text) {
    place = *named;
  } else {
    place = index.side() == SlotIndex::Side::kFirst ? blocks_.Append(text, other)
                                                    : blocks_.Append(other, text);
  }
  index.Name(blocks_, text, place);
  // Released only after Name has moved the slot, or this index would still name the old pair.
  if (old) ReleaseIfUnnamed(*old);
}

bool OrderIdTable::AddClOrdId(std::string_view cl_ord_id) {
  Prepare();
  const SlotIndex::Position at = by_cl_ord_id_.Locate(blocks_, cl_ord_id);
  if (at.place) return false;
  by_cl_ord_id_.Put(at, blocks_.Append(cl_ord_id, std::string_view()));
  return true;
}

bool OrderIdTable::EraseOrderKey(std::string_view order_key) {
  const auto erased = by_key_.Erase(blocks_, order_key);
  if (!erased) return false;
  // The cl_ord_id may still name the pair and keep giving this key.
  ReleaseIfUnnamed(*erased);
  return true;
}

std::size_t OrderIdTable::heap_bytes() const {
  return blocks_.heap_bytes() + by_cl_ord_id_.heap_bytes() + by_key_.heap_bytes();
}

void OrderIdTable::ReleaseIfUnnamed(std::uint32_t place) {
  const TextBlocks::Pair pair = blocks_.Decode(place);
  // Finding the text is not enough: its slot may name a newer pair, so the places are compared.
  if (!pair.first.empty() && by_cl_ord_id_.Find(blocks_, pair.first) == place) return;
  if (!pair.second.empty() && by_key_.Find(blocks_, pair.second) == place) return;
  blocks_.MarkUnused(pair.bytes);
}

void OrderIdTable::Prepare() {
  const std::size_t unused = blocks_.unused_bytes();
  if (unused > TextBlocks::kBlockSize && unused * 2 > blocks_.stored_bytes()) Compact();
  // At most three quarters full, so a probe for a missing text stays short.
  by_cl_ord_id_.Reserve();
  by_key_.Reserve();
}

void OrderIdTable::Compact() {
  // The slots stay where they are; only the places change. A pair both indexes name is
  // copied once: the cl_ord_id's slot takes the place its order key's slot got.
  TextBlocks fresh;
  // The first pass overwrites the places in by_key_; this copy keeps the old ones for the second
  // pass to compare.
  const SlotIndex old_by_key = by_key_;
  by_key_.ChangePlaces([&](std::uint32_t& place) {
    const TextBlocks::Pair pair = blocks_.Decode(place);
    place = fresh.Append(pair.first, pair.second);
  });
  by_cl_ord_id_.ChangePlaces([&](std::uint32_t& place) {
    const TextBlocks::Pair pair = blocks_.Decode(place);
    if (!pair.second.empty() && old_by_key.Find(blocks_, pair.second) == place) {
      place = *by_key_.Find(fresh, pair.second);
      return;
    }
    place = fresh.Append(pair.first, pair.second);
  });
  // Replaced last, as both passes decode old places from blocks_.
  blocks_ = std::move(fresh);
}
