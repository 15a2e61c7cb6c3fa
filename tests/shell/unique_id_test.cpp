/*
 * Tests the making of time-based ids in the UUID version 1 layout, from the clock reading to the
 * final text. The fixture replaces the clock and the list of network adapters with its own
 * members, so a test changes the input by assigning to them. The generator remembers its last time
 * value across calls, so that state is reset before and after each test.
 */
#include "unique_id.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// 2024-03-05 01:15:42.1234567 UTC in 100-nanosecond units since 1601-01-01.
constexpr uint64_t kWorkedExampleClock = 133540749421234567ULL;

class UniqueIdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetUniqueIdStateForTest();
    SetUniqueIdClockForTest([this] { return clock_; });
    SetUniqueIdAdaptersForTest([this] { return adapters_; });
  }
  void TearDown() override {
    SetUniqueIdClockForTest(nullptr);
    SetUniqueIdAdaptersForTest(nullptr);
    ResetUniqueIdStateForTest();
  }

  uint64_t clock_ = kWorkedExampleClock;
  std::vector<NetworkAdapter> adapters_ = {{true, {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}}};
};

TEST_F(UniqueIdTest, WorkedExampleAndSameTickSecondCall) {
  // The time value ends in hex 8981, which gives the end of the first group. Its low 14 bits are
  // 0x0981, and with the variant bit 0x8000 the fourth group reads 8981 as well.
  EXPECT_EQ(MakeUniqueId(), "e28d8981-da8d-11ee-8981-001a2b3c4d5e");
  // Same clock reading: the stored value (...561) is greater, so ...560 is used as is.
  EXPECT_EQ(MakeUniqueId(), "e28d8980-da8d-11ee-8980-001a2b3c4d5e");
}

TEST_F(UniqueIdTest, TimestampBeforeGuardUsesMicrosecondPrecision) {
  // The clock ends in 567 and is cut to 560, since a microsecond is ten units. Moving the epoch
  // from 1601 back to 1582 adds 5748192000000000, and the guard adds the final 1.
  EXPECT_EQ(NextTimeValue(), 139288941421234560ULL + 1);
}

TEST_F(UniqueIdTest, AdvancedClockGivesNewTimestampPlusOne) {
  NextTimeValue();
  // The stored value ends in 561. The new reading ends in 570 and is greater, so the result ends
  // in 571.
  clock_ += 10;  // one microsecond later
  EXPECT_EQ(NextTimeValue(), 139288941421234570ULL + 1);
}

TEST_F(UniqueIdTest, VersionAndVariantBitsAndClockSequence) {
  for (int i = 0; i < 4; ++i) {
    clock_ += 12345;
    UniqueId id = NewUniqueId();
    std::string text = ToText(id);
    ASSERT_EQ(text.size(), 36u);
    // Character 14 opens the third group and holds the version. Character 19 opens the fourth; its
    // top two bits are 10, which leaves 8, 9, a or b.
    EXPECT_EQ(text[14], '1') << text;
    EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;
  }
  // The clock sequence is the low 14 bits of the final timestamp, after the guard.
  clock_ += 10;
  const uint64_t before = NextTimeValue();
  clock_ += 10;  // one microsecond: the next timestamp is before + 10
  UniqueId id = NewUniqueId();
  // The mask drops the two variant bits that sit above the 14-bit sequence.
  EXPECT_EQ((id.lower >> 48) & 0x3FFF, (before + 10) & 0x3FFF);
}

struct AdapterCase {
  const char* name;
  std::vector<NetworkAdapter> adapters;
  const char* node_digits;
};

TEST_F(UniqueIdTest, AdapterSelection) {
  const std::vector<AdapterCase> cases = {
      {"first Ethernet wins",
       {{true, {1, 2, 3, 4, 5, 6}}, {true, {9, 9, 9, 9, 9, 9}}},
       "010203040506"},
      {"non-Ethernet skipped",
       {{false, {7, 7, 7, 7, 7, 7}}, {true, {1, 2, 3, 4, 5, 6}}},
       "010203040506"},
      {"empty address skipped",
       {{true, {}}, {true, {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}}},
       "aabbccddeeff"},
      {"8-byte address keeps first 6", {{true, {1, 2, 3, 4, 5, 6, 7, 8}}}, "010203040506"},
      {"4-byte address padded", {{true, {1, 2, 3, 4}}}, "010203040000"},
      {"no adapter at all", {}, "000000000000"},
      {"only loopback-like", {{false, {}}, {false, {1, 1, 1, 1, 1, 1}}}, "000000000000"},
  };
  for (const AdapterCase& c : cases) {
    adapters_ = c.adapters;
    std::string text = MakeUniqueId();
    // The node is the last group and starts after the fourth hyphen, at character 24.
    EXPECT_EQ(text.substr(24), c.node_digits) << c.name;
    EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << c.name;
  }
}

TEST(UniqueIdSystemTest, RealClockAndAdaptersGiveDistinctWellFormedIds) {
  ResetUniqueIdStateForTest();
  std::string a = MakeUniqueId();
  std::string b = MakeUniqueId();
  // Holds even when both calls fall in the same microsecond, because the guard then gives two
  // values that differ by one.
  EXPECT_NE(a, b);
  EXPECT_EQ(a.size(), 36u);
  EXPECT_EQ(a[8], '-');
  EXPECT_EQ(a[13], '-');
  EXPECT_EQ(a[18], '-');
  EXPECT_EQ(a[23], '-');
}

}  // namespace
