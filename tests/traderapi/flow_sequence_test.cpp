// The private flow's sequence numbers at the edges of 32 bits, the flow file that keeps
// them, the login deadline address option, and the budget of the lines about dropped
// returns.
#include "flow_sequence.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "flow_position.h"
#include "front_address.h"
#include "limited_log.h"
#include "log_capture.h"
#include "trader_api_fixture.h"

namespace {

using namespace frontwire;
using traderapi_test::TempDir;

TEST(FlowSequence, PlacesReturnsBySerialNumberArithmetic) {
  struct Case {
    uint32_t position, sequence_no;
    FlowPlace place;
    int32_t distance;
  };
  const Case cases[] = {
      {5, 6, FlowPlace::kNext, 1},
      {5, 9, FlowPlace::kAhead, 4},
      {5, 5, FlowPlace::kDelivered, 0},
      {5, 4, FlowPlace::kDelivered, -1},
      {2147483647u, 2147483648u, FlowPlace::kNext, 1},  // past the largest signed number
      {2147483648u, 2147483647u, FlowPlace::kDelivered, -1},
      {2147483646u, 2147483649u, FlowPlace::kAhead, 3},
      {4294967295u, 0, FlowPlace::kNext, 1},  // the numbers wrap
      {4294967295u, 1, FlowPlace::kAhead, 2},
      {0, 4294967295u, FlowPlace::kDelivered, -1},
      {1, 4294967295u, FlowPlace::kDelivered, -2},
      {0, 2147483647u, FlowPlace::kAhead, 2147483647},  // the farthest still after
      {0, 2147483648u, FlowPlace::kOutOfRange, INT32_MIN},
      {0, 2147483649u, FlowPlace::kDelivered, -2147483647},
      {100, 100u + 2147483648u, FlowPlace::kOutOfRange, INT32_MIN},
  };
  for (const Case& t : cases) {
    EXPECT_EQ(PlaceInFlow(t.position, t.sequence_no), t.place)
        << t.position << " -> " << t.sequence_no;
    EXPECT_EQ(FlowDistance(t.position, t.sequence_no), t.distance)
        << t.position << " -> " << t.sequence_no;
  }
}

TEST(FlowPositionFile, ReadsUnsignedAndEarlierSignedNumbersAndRefusesTheRest) {
  struct Case {
    const char* text;  // nullptr: no file
    bool present;
    uint32_t position;
  };
  const Case cases[] = {
      {nullptr, false, 0},
      {"", false, 0},
      {"junk\n", false, 0},
      {"0\n", true, 0},
      {"2147483647\n", true, 2147483647u},
      {"2147483648\n", true, 2147483648u},
      {"4294967295\n", true, 4294967295u},
      {"4294967296\n", false, 0},
      {"-1\n", true, 4294967295u},  // written as signed by earlier versions
      {"-2147483648\n", true, 2147483648u},
      {"-2147483649\n", false, 0},
  };
  for (const Case& t : cases) {
    TempDir dir;
    boost::filesystem::create_directories(dir.path());
    if (t.text != nullptr) std::ofstream(dir.path() + "private.flow") << t.text;
    const std::optional<uint32_t> loaded = traderapi::LoadFlowPosition(dir.path());
    const std::string name = t.text == nullptr ? "no file" : t.text;
    ASSERT_EQ(loaded.has_value(), t.present) << name;
    if (t.present) {
      EXPECT_EQ(*loaded, t.position) << name;
    }
  }
  TempDir dir;
  for (uint32_t position : {2147483648u, 4294967295u, 0u}) {
    ASSERT_TRUE(traderapi::SaveFlowPosition(dir.path(), position));
    const std::optional<uint32_t> loaded = traderapi::LoadFlowPosition(dir.path());
    ASSERT_TRUE(loaded.has_value()) << position;
    EXPECT_EQ(*loaded, position);
  }
}

TEST(FrontAddressLoginTimeout, DefaultRangeAndRefusals) {
  struct Case {
    const char* query;
    bool ok;
    int login_timeout_ms;
  };
  const Case cases[] = {
      {"", true, 5000},
      {"?login_timeout_ms=10", true, 10},
      {"?reconnect_ms=100&login_timeout_ms=600000", true, 600000},
      {"?login_timeout_ms=9", false, 0},
      {"?login_timeout_ms=600001", false, 0},
      {"?login_timeout_ms=", false, 0},
      {"?login_timeout_ms=-5", false, 0},
  };
  for (const Case& t : cases) {
    traderapi::FrontAddress address;
    std::string error;
    const bool ok =
        traderapi::ParseFrontAddress(std::string("tcp://127.0.0.1:9") + t.query, &address, &error);
    ASSERT_EQ(ok, t.ok) << t.query << ": " << error;
    if (ok) {
      EXPECT_EQ(address.login_timeout_ms, t.login_timeout_ms) << t.query;
    }
  }
}

// Lines past the budget of a second are counted, and the count is told once the second
// has ended, by Flush or by the next line; the level is ERROR when an ERROR line was held.
TEST(LimitedLog, HoldsLinesOverTheBudgetAndTellsTheirCount) {
  LogCapture& capture = LogCapture::Install();
  capture.Clear();
  traderapi::LimitedLog log("test lines", 3);
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 8; ++i) log.Write(i == 6, "line " + std::to_string(i), t0);
  log.Flush(t0 + std::chrono::milliseconds(999));  // the window is still open
  EXPECT_EQ(capture.Lines().size(), 3u);
  log.Flush(t0 + std::chrono::seconds(1));
  log.Flush(t0 + std::chrono::seconds(2));  // told once only
  log.Write(false, "line 8", t0 + std::chrono::seconds(2));
  for (int i = 9; i < 13; ++i)
    log.Write(false, "line " + std::to_string(i), t0 + std::chrono::seconds(2));
  log.Write(false, "line 13", t0 + std::chrono::seconds(3));  // tells the held one first
  std::vector<std::string> texts;
  std::vector<el::Level> levels;
  for (const LoggedLine& line : capture.Lines()) {
    texts.push_back(line.text);
    levels.push_back(line.level);
  }
  const std::vector<std::string> expected = {
      "line 0",  "line 1",
      "line 2",  "trader api: 5 more test lines not logged (at most 3 lines a second)",
      "line 8",  "line 9",
      "line 10", "trader api: 2 more test lines not logged (at most 3 lines a second)",
      "line 13",
  };
  EXPECT_EQ(texts, expected);
  ASSERT_EQ(levels.size(), expected.size());
  EXPECT_EQ(levels[3], el::Level::Error);  // line 6 was an ERROR line
  EXPECT_EQ(levels[7], el::Level::Warning);
}

}  // namespace
