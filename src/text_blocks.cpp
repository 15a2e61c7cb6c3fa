/*
 * Packs text pairs one after another into large heap blocks and names each by a 32-bit place.
 * Append encodes a pair as length, text, length, text at the end of the last block, opening a new
 * block when it does not fit; Decode walks the same layout and returns views into the block.
 * CompleteLast rewrites the tail of the newest pair. Both writers check the room left against the
 * last block's counters, so these must change together with blocks_.
 */
#include "text_blocks.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace {

// Lengths are written in 7-bit groups, low first; the high bit says another follows.
std::size_t PutLength(char* out, std::size_t n) {
  // 300 becomes 0xAC 0x02: its low seven bits (44) with the high bit set, then 2.
  std::size_t i = 0;
  while (n >= 0x80) {
    out[i++] = static_cast<char>((n & 0x7f) | 0x80);
    n >>= 7;
  }
  out[i++] = static_cast<char>(n);
  return i;
}

// Must match what PutLength writes, since Append sizes a pair by it: 127 takes one byte, 128 two.
std::size_t LengthBytes(std::size_t n) {
  std::size_t i = 1;
  while (n >= 0x80) {
    n >>= 7;
    ++i;
  }
  return i;
}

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

std::size_t Aligned(std::size_t size) {
  return (size + TextBlocks::kAlign - 1) / TextBlocks::kAlign * TextBlocks::kAlign;
}

// Copies the text after its length; returns the bytes written.
// (An empty view may hold a null pointer, which memcpy may not be given.)
std::size_t PutText(char* out, std::string_view text) {
  const std::size_t at = PutLength(out, text.size());
  if (!text.empty()) std::memcpy(out + at, text.data(), text.size());
  return at + text.size();
}

}  // namespace

TextBlocks::TextBlocks(TextBlocks&& other) noexcept { *this = std::move(other); }

TextBlocks& TextBlocks::operator=(TextBlocks&& other) noexcept {
  if (this == &other) return *this;
  blocks_ = std::move(other.blocks_);
  other.blocks_.clear();
  last_block_used_ = std::exchange(other.last_block_used_, 0);
  last_block_size_ = std::exchange(other.last_block_size_, 0);
  block_bytes_ = std::exchange(other.block_bytes_, 0);
  unused_bytes_ = std::exchange(other.unused_bytes_, 0);
  stored_bytes_ = std::exchange(other.stored_bytes_, 0);
  last_place_ = std::exchange(other.last_place_, 0);
  return *this;
}

const char* TextBlocks::At(std::uint32_t place) const {
  // The top 14 bits pick the block and the low 18 count 4-byte steps: place 262147 (2^18 + 3) is
  // byte 12 of block 1.
  return blocks_[place >> kPlaceBits].get() + (place & ((1u << kPlaceBits) - 1)) * kAlign;
}

TextBlocks::Pair TextBlocks::Decode(std::uint32_t place) const {
  const char* start = At(place);
  const char* p = start;
  std::size_t first_size = 0;
  p += GetLength(p, &first_size);
  const std::string_view first(p, first_size);
  p += first_size;
  std::size_t second_size = 0;
  p += GetLength(p, &second_size);
  const std::string_view second(p, second_size);
  p += second_size;
  return Pair{first, second, Aligned(static_cast<std::size_t>(p - start))};
}

std::uint32_t TextBlocks::Append(std::string_view first, std::string_view second) {
  const std::size_t need = Aligned(LengthBytes(first.size()) + first.size() +
                                   LengthBytes(second.size()) + second.size());
  // When a pair does not fit, the rest of the last block stays empty and is counted in neither
  // stored_bytes_ nor unused_bytes_.
  if (blocks_.empty() || last_block_used_ + need > last_block_size_) {
    if (blocks_.size() == kMaxBlocks) throw std::length_error("order registry full");
    last_block_size_ = std::max(kBlockSize, need);
    blocks_.push_back(std::unique_ptr<char[]>(new char[last_block_size_]));
    block_bytes_ += last_block_size_;
    last_block_used_ = 0;
  }
  const std::size_t offset = last_block_used_;
  char* out = blocks_.back().get() + offset;
  const std::size_t at = PutText(out, first);
  PutText(out + at, second);
  last_block_used_ += need;
  stored_bytes_ += need;
  // The offset fits in 18 bits because a pair larger than kBlockSize starts at 0 and fills its
  // block alone.
  last_place_ =
      static_cast<std::uint32_t>(((blocks_.size() - 1) << kPlaceBits) | (offset / kAlign));
  return last_place_;
}

bool TextBlocks::CompleteLast(std::uint32_t place, std::string_view second) {
  // Only the newest pair has no other pair behind it that a longer second text would overwrite.
  if (blocks_.empty() || place != last_place_) return false;
  const Pair pair = Decode(place);
  if (!pair.second.empty()) return false;
  const std::size_t offset = (place & ((1u << kPlaceBits) - 1)) * kAlign;
  const std::size_t first_end =
      static_cast<std::size_t>(pair.first.data() + pair.first.size() - blocks_.back().get());
  // With first "abc" the pair took 5 bytes, aligned to 8; completing it with "defgh" needs 10,
  // aligned to 12, so stored_bytes_ grows by 4.
  const std::size_t need = Aligned(first_end - offset + LengthBytes(second.size()) + second.size());
  if (offset + need > last_block_size_) return false;
  PutText(blocks_.back().get() + first_end, second);
  last_block_used_ = offset + need;
  stored_bytes_ += need - pair.bytes;
  return true;
}

std::size_t TextBlocks::heap_bytes() const {
  return block_bytes_ + blocks_.capacity() * sizeof(blocks_[0]);
}
