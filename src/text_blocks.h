// TextBlocks: pairs of short texts packed into large blocks, the storage of the
// registry's maps (text_map.h, order_id_table.h). A pair is written once, at a 4-byte
// boundary with a length byte or two before each text, and is named by a 32-bit place:
// no allocation per pair, and a pair costs its texts plus a few bytes.
//
// Pairs are never freed one by one: their owner tells which ones it stopped using
// (MarkUnused) and, once many are, copies the live ones into fresh blocks. Views given by
// Decode stay valid as long as the blocks.
//
// Not thread-safe: owned by one map, which its owner guards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

class TextBlocks {
 public:
  // Pairs start at multiples of 4 bytes in blocks of 1 MiB (a pair larger than that gets
  // a block of its own): 2^14 blocks, 16 GiB of texts, are addressable.
  static constexpr std::size_t kAlign = 4;
  static constexpr std::size_t kBlockSize = std::size_t{1} << 20;

  struct Pair {
    std::string_view first;
    std::string_view second;
    std::size_t bytes;  // encoded size, aligned
  };

  TextBlocks() = default;
  TextBlocks(TextBlocks&& other) noexcept;
  TextBlocks& operator=(TextBlocks&& other) noexcept;
  TextBlocks(const TextBlocks&) = delete;
  TextBlocks& operator=(const TextBlocks&) = delete;

  Pair Decode(std::uint32_t place) const;
  // Asks the processor to start loading the pair's first bytes (see TextMap::Prefetch).
  void Prefetch(std::uint32_t place) const { __builtin_prefetch(At(place)); }
  // Copies the pair into the blocks; returns its place. Throws std::length_error when the
  // blocks are all used (16 GiB).
  std::uint32_t Append(std::string_view first, std::string_view second);
  // Gives the pair at `place`, whose second text is empty, the second text `second`, in
  // place: only when it is the pair appended last and its block has room. False (nothing
  // changed) otherwise.
  bool CompleteLast(std::uint32_t place, std::string_view second);
  // The owner no longer uses `bytes` (a Pair's) of what was appended.
  void MarkUnused(std::size_t bytes) { unused_bytes_ += bytes; }

  std::size_t unused_bytes() const { return unused_bytes_; }
  std::size_t stored_bytes() const { return stored_bytes_; }
  // Bytes of the blocks and of their table, for the memory figures.
  std::size_t heap_bytes() const;

 private:
  static constexpr unsigned kPlaceBits = 18;  // kBlockSize / kAlign places per block
  static constexpr std::size_t kMaxBlocks = std::size_t{1} << (32 - kPlaceBits);

  const char* At(std::uint32_t place) const;

  std::vector<std::unique_ptr<char[]>> blocks_;
  std::size_t last_block_used_ = 0;  // bytes used in blocks_.back()
  std::size_t last_block_size_ = 0;  // bytes of blocks_.back()
  std::size_t block_bytes_ = 0;      // bytes of all blocks
  std::size_t unused_bytes_ = 0;     // bytes of pairs no longer used
  std::size_t stored_bytes_ = 0;     // bytes of every pair appended, used or not
  std::uint32_t last_place_ = 0;     // place of the pair appended last
};
