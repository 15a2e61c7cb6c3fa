#include "text_map.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <unordered_map>

namespace {

// Every change is made to a TextMap and to a standard map side by side, over few keys
// (many overwrites, erases and probe collisions) and values of changing lengths, sometimes
// long (their lengths take two length bytes; enough of them fill blocks and trigger the
// copy-out of unused bytes). After each change the sizes agree, and periodically every key
// is looked up.
TEST(TextMapTest, AgreesWithAStandardMapThroughRandomChanges) {
  std::mt19937 random(20261217);
  TextMap map;
  std::unordered_map<std::string, std::string> want;
  auto key_of = [&] { return "7:9:" + std::to_string(random() % 3000); };
  auto value_of = [&] {
    const std::size_t size = random() % 8 == 0 ? 100 + random() % 400 : random() % 40;
    return std::string(size, static_cast<char>('a' + random() % 26));
  };
  for (int step = 0; step < 200000; ++step) {
    const std::string key = key_of();
    switch (random() % 4) {
      case 0: {
        // Now and then the value the key holds already.
        const auto it = want.find(key);
        const std::string value = it != want.end() && random() % 4 == 0 ? it->second : value_of();
        const TextMap::Setting expected = it == want.end()      ? TextMap::Setting::kAdded
                                          : it->second == value ? TextMap::Setting::kHeldAlready
                                                                : TextMap::Setting::kReplaced;
        ASSERT_EQ(map.Set(key, value), expected) << step;
        want[key] = value;
        break;
      }
      case 1: {
        const std::string value = value_of();
        ASSERT_EQ(map.Add(key, value), want.emplace(key, value).second) << step;
        break;
      }
      case 2:
        ASSERT_EQ(map.Erase(key), want.erase(key) == 1) << step;
        break;
      default: {
        const auto found = map.Find(key);
        const auto it = want.find(key);
        ASSERT_EQ(found.has_value(), it != want.end()) << step;
        if (found) {
          ASSERT_EQ(*found, it->second) << step;
        }
      }
    }
    ASSERT_EQ(map.size(), want.size()) << step;
    if (step % 20000 == 0) {
      for (const auto& [k, v] : want) ASSERT_EQ(map.Find(k), std::optional<std::string_view>(v));
    }
  }
  for (const auto& [k, v] : want) ASSERT_EQ(map.Find(k), std::optional<std::string_view>(v));
  // Bytes of overwritten entries were given back: far less than all values ever written.
  EXPECT_LT(map.heap_bytes(), 4u << 20) << map.heap_bytes();
}

TEST(TextMapTest, EdgeTexts) {
  TextMap map;
  EXPECT_FALSE(map.Find("").has_value());
  EXPECT_FALSE(map.Erase("absent"));
  EXPECT_TRUE(map.Add("", "empty key"));
  EXPECT_TRUE(map.Add("k", ""));
  const std::string huge(3u << 20, 'h');  // larger than a block
  EXPECT_TRUE(map.Add("huge", huge));
  EXPECT_EQ(map.Find(""), std::optional<std::string_view>("empty key"));
  EXPECT_EQ(map.Find("k"), std::optional<std::string_view>(""));
  EXPECT_EQ(map.Find("huge")->size(), huge.size());
  EXPECT_EQ(*map.Find("huge"), huge);
  const std::string_view same = *map.Find("");
  EXPECT_EQ(map.Set("", same), TextMap::Setting::kHeldAlready);  // a view of itself
  EXPECT_EQ(map.Set("k", "four"), TextMap::Setting::kReplaced);
  EXPECT_EQ(map.Set("k", "FOUR"), TextMap::Setting::kReplaced);  // the same length: in place
  EXPECT_EQ(map.Find("k"), std::optional<std::string_view>("FOUR"));
  EXPECT_EQ(map.Set("k", ""), TextMap::Setting::kReplaced);
  EXPECT_EQ(map.Find(""), std::optional<std::string_view>("empty key"));

  TextMap moved = std::move(map);
  EXPECT_EQ(moved.size(), 3u);
  EXPECT_EQ(map.size(), 0u);  // NOLINT(bugprone-use-after-move): a moved-from map is empty
  EXPECT_FALSE(map.Find("k").has_value());
  EXPECT_TRUE(map.Add("k", "again"));
  EXPECT_EQ(moved.Find("k"), std::optional<std::string_view>(""));
}

}  // namespace
