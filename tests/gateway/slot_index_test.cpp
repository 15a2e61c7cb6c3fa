#include "slot_index.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>

#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "fill_numbers.h"

namespace {

// A SlotIndex over its own blocks next to a standard map of the places it must give.
struct IndexModel {
  TextBlocks blocks;
  SlotIndex index{SlotIndex::Side::kFirst};
  std::unordered_map<std::string, std::uint32_t> want;
  std::vector<std::string> keys;  // of `want`, for picking one at random

  void Name(const std::string& key) {
    index.Reserve();
    const std::uint32_t place = blocks.Append(key, "");
    const auto it = want.find(key);
    const std::optional<std::uint32_t> before = index.Name(blocks, key, place);
    ASSERT_EQ(before.has_value(), it != want.end()) << key;
    if (it != want.end()) {
      ASSERT_EQ(*before, it->second) << key;
      it->second = place;
    } else {
      want.emplace(key, place);
      keys.push_back(key);
    }
  }
  void Erase(std::size_t which) {
    const std::string key = keys[which];
    keys[which] = keys.back();
    keys.pop_back();
    ASSERT_EQ(index.Erase(blocks, key), std::optional<std::uint32_t>(want.at(key))) << key;
    want.erase(key);
    ASSERT_FALSE(index.Find(blocks, key).has_value()) << key;
  }
  void CheckAll() const {
    ASSERT_EQ(index.size(), want.size());
    for (const auto& [key, place] : want)
      ASSERT_EQ(index.Find(blocks, key), std::optional<std::uint32_t>(place)) << key;
  }
};

// Entries are added, renamed and erased while the index grows from 64 slots to a quarter
// of a million, most of the time with a growth under way: every entry is found in
// whichever table it sits, erased ones are gone, and every growth is spread over many
// Reserves, each moving a bounded part, rather than done in the one that starts it.
TEST(SlotIndexTest, GrowsStepByStepAndFindsEveryEntryMeanwhile) {
  std::mt19937 random(20270104);
  IndexModel model;
  int growths = 0;
  for (int step = 0; step < 400000; ++step) {
    const bool was_growing = model.index.growing();
    const std::size_t slots_before = model.index.heap_bytes() / 8;
    const unsigned pick = random() % 8;
    if (pick < 5 || model.keys.empty()) {
      ASSERT_NO_FATAL_FAILURE(model.Name("k" + std::to_string(random() % 1000000)));
    } else if (pick < 7) {
      ASSERT_NO_FATAL_FAILURE(model.Erase(random() % model.keys.size()));
    } else {
      ASSERT_NO_FATAL_FAILURE(model.Name(model.keys[random() % model.keys.size()]));
    }
    if (!was_growing && model.index.growing()) {
      // A growth started. The table of twice the slots it moves to was made ahead of it,
      // so the growth itself allocated nothing: the index holds the old table and the new.
      ++growths;
      ASSERT_EQ(model.index.heap_bytes() / 8, slots_before);
      ASSERT_EQ(slots_before % 3, 0u) << slots_before;
      const std::size_t old_slots = slots_before / 3;
      ASSERT_NO_FATAL_FAILURE(model.CheckAll());
      // Each Reserve moves at least kMovedPerReserve old slots, plus the rest of a run: the
      // growth ends within old_slots / kMovedPerReserve Reserves, but takes more than a
      // quarter of that (runs at three quarters full are far shorter than 48 slots).
      std::size_t reserves = 0;
      while (model.index.growing()) {
        ASSERT_NO_FATAL_FAILURE(
            model.Name("g" + std::to_string(step) + "." + std::to_string(reserves)));
        ++reserves;
        if (reserves % 97 == 0) {
          ASSERT_NO_FATAL_FAILURE(model.Erase(random() % model.keys.size()));
        }
        if (reserves == old_slots / SlotIndex::kMovedPerReserve / 2) {
          ASSERT_NO_FATAL_FAILURE(model.CheckAll());
        }
      }
      EXPECT_LE(reserves, old_slots / SlotIndex::kMovedPerReserve) << old_slots;
      EXPECT_GT(reserves, old_slots / SlotIndex::kMovedPerReserve / 4) << old_slots;
      ASSERT_EQ(model.index.heap_bytes() / 8, old_slots * 2);
      ASSERT_NO_FATAL_FAILURE(model.CheckAll());
    }
  }
  ASSERT_NO_FATAL_FAILURE(model.CheckAll());
  EXPECT_GE(growths, 12);  // 64 slots -> 256 Ki slots
  EXPECT_GE(model.index.heap_bytes() / 8, std::size_t{1} << 18);
}

// Whether a sanitizer replaces the allocator (gcc says so by a macro, clang by a feature).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define OVRA_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define OVRA_TEST_SANITIZED 1
#endif
#endif
#ifndef OVRA_TEST_SANITIZED
#define OVRA_TEST_SANITIZED 0
#endif

// Minor page faults of the calling thread so far.
long MinorFaults() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt;
}

// Every page of every table is written before a lookup reads it: one page fault per page.
// A page read first maps the kernel's zero page and faults again on its first write, with
// a TLB shootdown on every CPU running the process's threads, so an index whose tables
// are read before they are written takes about twice as many faults as it has pages.
TEST(SlotIndexTest, BacksEveryPageOfItsTablesBeforeReadingIt) {
#if OVRA_TEST_SANITIZED
  GTEST_SKIP() << "the sanitizer's allocator and shadow memory fault pages of their own";
#endif
  // Tables from 64 KiB on get fresh pages of their own (mmap), as a large table does in a
  // gateway, rather than freed heap memory, which calloc clears by writing it. (For the
  // rest of this test process.)
  ASSERT_EQ(mallopt(M_MMAP_THRESHOLD, 64 * 1024), 1);
  // Past the growth to 2^19 slots (4 MiB), before the next table is made: every table
  // made so far has been read. The texts are stored before counting, so that only the
  // index's tables fault.
  constexpr std::size_t kEntries = 300000;
  TextBlocks blocks;
  std::vector<std::string> keys;
  std::vector<std::uint32_t> places;
  for (std::size_t i = 0; i < kEntries; ++i) {
    keys.push_back("key-" + std::to_string(i * 7919));
    places.push_back(blocks.Append(keys.back(), ""));
  }
  SlotIndex index(SlotIndex::Side::kFirst);
  std::size_t table_pages = 0;  // of every table the index made
  std::size_t heap_before = 0;
  const long faults_before = MinorFaults();
  for (std::size_t i = 0; i < kEntries; ++i) {
    index.Reserve();
    const std::size_t heap = index.heap_bytes();
    if (heap > heap_before) table_pages += (heap - heap_before + 4095) / 4096;
    heap_before = heap;
    ASSERT_FALSE(index.Name(blocks, keys[i], places[i]).has_value()) << i;
  }
  const long faults = MinorFaults() - faults_before;
  ASSERT_FALSE(index.growing());
  ASSERT_EQ(index.heap_bytes(), std::size_t{8} << 19);
  for (std::size_t i = 0; i < kEntries; i += 101)
    ASSERT_EQ(index.Find(blocks, keys[i]), std::optional<std::uint32_t>(places[i])) << i;
  // Reused heap memory faults less than once a page; a little slack for the allocator's
  // own pages.
  EXPECT_LE(faults, static_cast<long>(table_pages + table_pages / 8 + 16))
      << table_pages << " table pages";
}

// The next growth's table is made once the index nears three quarters full, let go when
// erasing leaves it under half full, and made again on the way back up, before the growth.
TEST(SlotIndexTest, MakesTheNextTableAheadAndLetsItGo) {
  IndexModel model;
  int i = 0;
  // Up to a table of 4096 slots, the growth to it over.
  while (model.index.heap_bytes() != 4096u * 8 || model.index.growing())
    ASSERT_NO_FATAL_FAILURE(model.Name("a" + std::to_string(i++)));
  while (model.index.heap_bytes() == 4096u * 8)
    ASSERT_NO_FATAL_FAILURE(model.Name("a" + std::to_string(i++)));
  EXPECT_EQ(model.index.heap_bytes(), 3 * 4096u * 8);  // this table and the next
  EXPECT_FALSE(model.index.growing());
  EXPECT_GT(model.index.size(), 4096u * 47 / 64 - 2);
  EXPECT_LT(model.index.size(), 4096u * 3 / 4);

  while (model.index.size() >= 2048) ASSERT_NO_FATAL_FAILURE(model.Erase(0));
  ASSERT_NO_FATAL_FAILURE(model.Name("b0"));  // the next insert's Reserve lets it go
  EXPECT_EQ(model.index.heap_bytes(), 4096u * 8);
  ASSERT_NO_FATAL_FAILURE(model.CheckAll());

  int j = 1;
  while (!model.index.growing()) {
    const std::size_t heap = model.index.heap_bytes();
    ASSERT_TRUE(heap == 4096u * 8 || heap == 3 * 4096u * 8) << heap;
    ASSERT_NO_FATAL_FAILURE(model.Name("b" + std::to_string(j++)));
  }
  EXPECT_EQ(model.index.heap_bytes(), 3 * 4096u * 8);  // the growth took the table made ahead
  ASSERT_NO_FATAL_FAILURE(model.CheckAll());
}

// Erasing every entry while a growth is under way, some from each table, leaves an index
// that finds nothing and takes new entries again.
TEST(SlotIndexTest, EmptiedWhileGrowing) {
  IndexModel model;
  int i = 0;
  while (!(model.index.growing() && model.index.size() >= 1000))
    ASSERT_NO_FATAL_FAILURE(model.Name("e" + std::to_string(i++)));
  ASSERT_TRUE(model.index.growing());
  while (!model.keys.empty()) ASSERT_NO_FATAL_FAILURE(model.Erase(model.keys.size() / 2));
  EXPECT_EQ(model.index.size(), 0u);
  for (int j = 0; j < i; ++j)
    ASSERT_FALSE(model.index.Find(model.blocks, "e" + std::to_string(j)).has_value());
  for (int j = 0; j < 5000; ++j) ASSERT_NO_FATAL_FAILURE(model.Name("n" + std::to_string(j)));
  ASSERT_NO_FATAL_FAILURE(model.CheckAll());
}

TEST(FillNumbersTest, KeepsEachFillsNumber) {
  FillNumbers numbers;
  EXPECT_FALSE(numbers.Find("T1").has_value());
  EXPECT_FALSE(numbers.Erase("T1"));
  // Numbers whose bytes include zeros and all ones.
  const std::uint64_t cases[] = {0, 1, 256, 0x00ff00ff00ff00ffULL, ~std::uint64_t{0}};
  for (std::size_t i = 0; i < std::size(cases); ++i) numbers.Set("T" + std::to_string(i), cases[i]);
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(numbers.Find("T" + std::to_string(i)), cases[i]) << i;
  numbers.Set("T0", 42);  // a fill sent again, under a new number
  EXPECT_EQ(numbers.Find("T0"), 42u);
  EXPECT_TRUE(numbers.Erase("T1"));
  EXPECT_FALSE(numbers.Find("T1").has_value());
  EXPECT_EQ(numbers.size(), std::size(cases) - 1);

  // A day's worth of fills through several growths of the table.
  for (std::uint64_t n = 0; n < 200000; ++n) numbers.Set("X" + std::to_string(n), n * 7 + 3);
  for (std::uint64_t n = 0; n < 200000; n += 997)
    ASSERT_EQ(numbers.Find("X" + std::to_string(n)), n * 7 + 3) << n;
  EXPECT_EQ(numbers.Find("T4"), ~std::uint64_t{0});
}

}  // namespace
