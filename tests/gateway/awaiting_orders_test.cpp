#include "awaiting_orders.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <tuple>

namespace {

using Key = AwaitingOrders::Key;
using TimePoint = AwaitingOrders::TimePoint;

std::tuple<int32_t, int32_t, int32_t> Tie(const Key& k) {
  return {k.front_id, k.session_id, k.order_ref};
}

// Every change goes to the table and to a standard map side by side. Few distinct keys, so
// inserts overwrite and erases hit; bursts grow the table to thousands of entries and
// drain it again, so it grows, shrinks and its probe chains wrap around the end.
TEST(AwaitingOrdersTest, AgreesWithAStandardMapThroughGrowthAndShrinking) {
  std::mt19937 random(20270104);
  AwaitingOrders table;
  std::map<std::tuple<int32_t, int32_t, int32_t>, TimePoint> want;
  for (int phase = 0; phase < 6; ++phase) {
    const int keys = phase % 2 == 0 ? 5000 : 300;
    const int inserts_in_100 = phase % 2 == 0 ? 70 : 20;  // bursts, then mostly erases
    for (int step = 0; step < 40000; ++step) {
      const Key key{static_cast<int32_t>(random() % 3) - 1, static_cast<int32_t>(random() % 2),
                    static_cast<int32_t>(random() % keys)};
      const TimePoint sent{std::chrono::nanoseconds(step)};
      if (static_cast<int>(random() % 100) < inserts_in_100) {
        table.Insert(key, sent);
        want[Tie(key)] = sent;
      } else {
        ASSERT_EQ(table.Erase(key), want.erase(Tie(key)) == 1) << phase << " " << step;
      }
      ASSERT_EQ(table.size(), want.size());
      ASSERT_EQ(table.Contains(key), want.count(Tie(key)) == 1) << phase << " " << step;
    }
    std::map<std::tuple<int32_t, int32_t, int32_t>, TimePoint> seen;
    for (const auto& [key, sent] : table.Entries()) {
      EXPECT_TRUE(seen.emplace(Tie(key), sent).second);
    }
    ASSERT_EQ(seen, want) << phase;
  }
  // Drained, it is empty again; a moved-from table is empty too.
  for (const auto& [k, sent] : want) {
    ASSERT_TRUE(table.Erase(Key{std::get<0>(k), std::get<1>(k), std::get<2>(k)}));
  }
  EXPECT_TRUE(table.empty());
  table.Insert(Key{1, 2, 3}, TimePoint{});
  AwaitingOrders moved = std::move(table);
  EXPECT_TRUE(moved.Contains(Key{1, 2, 3}));
  EXPECT_TRUE(table.empty());  // NOLINT(bugprone-use-after-move): a moved-from table is empty
  EXPECT_FALSE(table.Contains(Key{1, 2, 3}));
  EXPECT_EQ(moved.FindByReference(3)->session_id, 2);
  EXPECT_FALSE(moved.FindByReference(4).has_value());
}

// Only a reference written as this process writes its own (and a key text as the order
// key is written) gives a key, and that key's text is the text it came from: a key text
// written otherwise can never be taken for an awaited order.
TEST(AwaitingOrdersTest, KeysComeOnlyFromTextsWrittenAsTheOrderKey) {
  struct Case {
    const char* text;
    bool accepted;
  };
  const Case keys[] = {
      {"1:2:3", true},    {"-7:-9:2147483647", true},
      {"0:0:0", true},    {"1:2:03", false},
      {"1:02:3", false},  {"-0:2:3", false},
      {"1:2:-3", false},  {"1:2:+3", false},
      {"1:2: 3", false},  {"1:2:3 ", false},
      {"1:2:", false},    {"1:2", false},
      {"1:2:3:4", false}, {"1:2:2147483648", false},
      {":2:3", false},    {"1:2:3x", false},
      {"x:2:3", false},   {"", false},
  };
  for (const Case& c : keys) {
    SCOPED_TRACE(c.text);
    const auto key = AwaitingOrders::KeyOfText(c.text);
    ASSERT_EQ(key.has_value(), c.accepted);
    if (key) {
      EXPECT_EQ(AwaitingOrders::Text(*key), c.text);
    }
  }
  // The reference of a return or an answer, up to its first zero byte.
  EXPECT_EQ(Tie(*AwaitingOrders::KeyOf(7, 9, std::string_view("12\0zz", 5))),
            std::make_tuple(7, 9, 12));
  for (const char* ref : {"", "012", "-1", "12 ", "4294967296"}) {
    EXPECT_FALSE(AwaitingOrders::KeyOf(7, 9, ref).has_value()) << ref;
  }
}

}  // namespace
