/*
 * Tests how the log file of a run is named and what its lines look like. LogFilePath and
 * LogNamePart are checked on their own first; then InitLogging runs in a temporary folder and the
 * file it made is read back. InitLogging takes the folder and the token from the globals g_log_dir
 * and g_token, so both are set before the call.
 */
#include "logging.h"

#include <easylogging++.h>
#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem.hpp>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "globals.h"

namespace fs = boost::filesystem;
namespace pt = boost::posix_time;

namespace {

TEST(LogFilePathTest, MicrosecondsWithoutLeadingZeros) {
  // 51234 microseconds would be 051234 if padded to six digits; the name carries 51234, and a
  // whole second gives 0.
  pt::ptime when(boost::gregorian::date(2024, 3, 5),
                 pt::hours(9) + pt::minutes(15) + pt::seconds(42) + pt::microseconds(51234));
  EXPECT_EQ(LogFilePath("/tmp/qx/log/", when, "acct7"),
            "/tmp/qx/log/20240305.091542.51234.acct7.log");
  pt::ptime on_the_second(boost::gregorian::date(2024, 12, 31), pt::hours(23) + pt::minutes(59));
  EXPECT_EQ(LogFilePath("/x/", on_the_second, "n"), "/x/20241231.235900.0.n.log");
}

TEST(LogNamePartTest, NameBecomesOneSafeComponentWithoutTheToken) {
  struct Case {
    const char* name;
    const char* token;
    std::string expected;
  };
  // Both kinds of slash become underscores while colons and dots stay. Each occurrence of the
  // token is replaced, and an empty token replaces nothing.
  const Case cases[] = {
      {"tcp://127.0.0.1:7001", "secret", "tcp:__127.0.0.1:7001"},
      {"a\\b/c", "", "a_b_c"},
      {"secret", "secret", "redacted"},
      {"--token=secret", "secret", "--token=redacted"},
      {"xsecretysecret", "secret", "xredactedyredacted"},
      {"plain", "", "plain"},
      {"..", "", ".."},
  };
  for (const Case& c : cases) EXPECT_EQ(LogNamePart(c.name, c.token), c.expected) << c.name;
  EXPECT_EQ(LogNamePart(std::string(300, 'a'), "tok").size(), 200u);
}

TEST(InitLoggingTest, WritesShortLinesToTheRunFileInAFolderItCreates) {
  const fs::path dir = fs::temp_directory_path() / fs::unique_path("init-logging-%%%%-%%%%");
  g_log_dir = (dir / "qx" / "log").string() + "/";
  g_token = "tok123";
  InitLogging("tcp://127.0.0.1:9/tok123");
  LOG(ERROR) << "first " << 42;
  LOG(INFO) << "exit app";

  std::vector<fs::path> files;
  for (fs::directory_iterator it(g_log_dir), end; it != end; ++it) files.push_back(it->path());
  ASSERT_EQ(files.size(), 1u);
  const std::string name = files[0].filename().string();
  EXPECT_TRUE(std::regex_match(
      name, std::regex(R"(\d{8}\.\d{6}\.[1-9]?\d*\.tcp:__127\.0\.0\.1:9_redacted\.log)")))
      << name;

  std::ifstream in(files[0].string());
  std::stringstream content;
  content << in.rdbuf();
  const std::regex line(
      R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} (ERROR first 42|INFO exit app)\n)");
  std::string text = content.str();
  std::smatch m;
  int count = 0;
  // Takes the text apart line by line. A match must start at position 0, so stray text in front of
  // a line fails, and text left at the end fails the emptiness check. The position is read before
  // text is overwritten, because m points into it.
  while (std::regex_search(text, m, line)) {
    EXPECT_EQ(m.position(0), 0) << text;
    text = m.suffix();
    ++count;
  }
  EXPECT_EQ(count, 2) << content.str();
  EXPECT_TRUE(text.empty()) << text;
  // The token is global and would otherwise stay set for later tests in this process.
  g_token.clear();
  fs::remove_all(dir);
}

}  // namespace
