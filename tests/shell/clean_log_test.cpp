/*
 * Tests clean_log, which deletes the entries of a log directory that are more than seven days old
 * by their modification time. The fixture gives each test a scratch directory, a frozen clock and
 * a capture of the log output. A test creates entries with chosen ages, runs Clean and checks what
 * survives and what was logged. The clock, the remover and the captured lines are shared by the
 * whole process, so SetUp and TearDown reset them around each test.
 */
#include "clean_log.h"

#include <easylogging++.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <fstream>
#include <set>
#include <string>

namespace fs = boost::filesystem;

namespace {

constexpr int64_t kNow = 1700000000;
constexpr int64_t kWeek = 604800;

// Captures what the logger writes while a test runs.
class LogCapture : public el::LogDispatchCallback {
 protected:
  void handle(const el::LogDispatchData* data) override {
    lines.push_back(data->logMessage()->message());
  }

 public:
  // Static because the logging library creates the callback object itself from the type, which
  // leaves the tests no instance to read from.
  static std::vector<std::string> lines;
};
std::vector<std::string> LogCapture::lines;

class CleanLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / fs::unique_path("clean-log-%%%%-%%%%");
    fs::create_directories(dir_ / "log");
    // With a fixed time the age limit can be tested to the second.
    SetCleanLogClockForTest([] { return kNow; });
    el::Helpers::installLogDispatchCallback<LogCapture>("capture");
    LogCapture::lines.clear();
  }
  void TearDown() override {
    SetCleanLogClockForTest(nullptr);
    SetCleanLogRemoverForTest(nullptr);
    el::Helpers::uninstallLogDispatchCallback<LogCapture>("capture");
    fs::remove_all(dir_);
  }

  fs::path Log() const { return dir_ / "log"; }

  fs::path MakeFile(const fs::path& path, int64_t mtime) {
    std::ofstream(path.string()) << "x";
    // Set after the write, which would otherwise leave the current time on the file. The temporary
    // stream is already closed here.
    fs::last_write_time(path, static_cast<std::time_t>(mtime));
    return path;
  }

  // Also used to age an existing directory, where create_directories does nothing. Call it after
  // the directory's files are made, because adding an entry updates the directory's own
  // modification time.
  fs::path MakeDir(const fs::path& path, int64_t mtime) {
    fs::create_directories(path);
    fs::last_write_time(path, static_cast<std::time_t>(mtime));
    return path;
  }

  // The system resolves a link named with a trailing slash to its target, so the linked directory
  // below is tested in that harder form.
  void Clean(const fs::path& dir) { clean_log((dir.string() + "/").c_str()); }

  fs::path dir_;
};

TEST_F(CleanLogTest, KeepsAtMostSevenDaysRemovesOlderAndKeepsFuture) {
  // An age of exactly 604800 s stays and 604801 s goes. A file dated ahead of the clock has a
  // negative age and stays.
  fs::path exact = MakeFile(Log() / "exact.log", kNow - kWeek);
  fs::path older = MakeFile(Log() / "older.log", kNow - kWeek - 1);
  fs::path future = MakeFile(Log() / "future.log", kNow + 3600);
  fs::path young = MakeFile(Log() / "young.log", kNow - 10);

  Clean(Log());

  EXPECT_TRUE(fs::exists(exact));
  EXPECT_FALSE(fs::exists(older));
  EXPECT_TRUE(fs::exists(future));
  EXPECT_TRUE(fs::exists(young));
  EXPECT_TRUE(LogCapture::lines.empty());
}

TEST_F(CleanLogTest, OldSubdirectoryGoesWithItsNewerFilesAndInnerEntriesAreNotJudged) {
  fs::path old_session = dir_ / "log" / "old-session";
  fs::create_directories(old_session);
  MakeFile(old_session / "fresh.con", kNow - 5);
  MakeDir(old_session, kNow - 8 * 24 * 3600);
  fs::path young_session = dir_ / "log" / "young-session";
  fs::create_directories(young_session);
  // At 30 days this file is past the limit, but its parent is 60 s old, and age is judged on the
  // direct entries of the log directory.
  fs::path stale_inside = MakeFile(young_session / "stale.con", kNow - 30 * 24 * 3600);
  MakeDir(young_session, kNow - 60);

  Clean(Log());

  EXPECT_FALSE(fs::exists(old_session));
  EXPECT_TRUE(fs::exists(stale_inside));
}

TEST_F(CleanLogTest, MissingDirectoryIsSilentAndCreatesNothing) {
  Clean(dir_ / "absent");
  EXPECT_FALSE(fs::exists(dir_ / "absent"));
  EXPECT_TRUE(LogCapture::lines.empty());
}

TEST_F(CleanLogTest, RegularFileGivenAsDirectoryLogsOneError) {
  fs::path file = MakeFile(dir_ / "log" / "plain.txt", kNow - 30 * 24 * 3600);
  clean_log(file.string().c_str());
  ASSERT_EQ(LogCapture::lines.size(), 1u);
  EXPECT_EQ(LogCapture::lines[0].rfind("clean: ", 0), 0u) << LogCapture::lines[0];
  EXPECT_TRUE(fs::exists(file));
}

TEST_F(CleanLogTest, OneUndeletableEntryIsLoggedAndTheOthersStillGo) {
  std::set<std::string> old;
  for (int i = 0; i < 10; ++i) {
    old.insert(
        MakeFile(Log() / ("old" + std::to_string(i) + ".log"), kNow - 9 * 24 * 3600).string());
  }
  const fs::path stuck = Log() / "old4.log";
  // The lambda refers to the local variable stuck, so it must not run after the test body;
  // TearDown uninstalls it.
  SetCleanLogRemoverForTest([&](const fs::path& p) {
    if (p == stuck) {
      throw fs::filesystem_error(
          "boost::filesystem::remove", p,
          boost::system::errc::make_error_code(boost::system::errc::permission_denied));
    }
    fs::remove_all(p);
  });

  Clean(Log());

  int left = 0;
  // Directory order is unspecified, so the stuck entry may come first, last or between the others;
  // nine must be gone in each case.
  for (const std::string& p : old) left += fs::exists(p) ? 1 : 0;
  EXPECT_EQ(left, 1);
  EXPECT_TRUE(fs::exists(stuck));
  ASSERT_EQ(LogCapture::lines.size(), 1u);
  EXPECT_EQ(LogCapture::lines[0].rfind("clean: ", 0), 0u);
  EXPECT_NE(LogCapture::lines[0].find("old4.log"), std::string::npos);
}

TEST_F(CleanLogTest, SymbolicLinksAreNeverFollowed) {
  // A link entry is judged and removed as a link; its target survives.
  fs::path outside = dir_ / "outside";
  fs::create_directories(outside);
  fs::path precious = MakeFile(outside / "precious.txt", kNow - 30 * 24 * 3600);
  fs::path link = Log() / "link";
  fs::create_symlink(outside, link);
  // Ages the link itself. fs::last_write_time would follow it and change the outside directory
  // instead.
  struct timespec times[2] = {{kNow - 30 * 24 * 3600, 0}, {kNow - 30 * 24 * 3600, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, link.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);

  Clean(Log());

  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_TRUE(fs::exists(precious));

  // A directory that is itself a link is skipped with an ERROR line.
  fs::path linked_dir = dir_ / "linked-log";
  fs::create_symlink(outside, linked_dir);
  Clean(linked_dir);
  EXPECT_TRUE(fs::exists(precious));
  // The lines were not cleared in between, so this also shows that removing the old link logged
  // nothing.
  ASSERT_EQ(LogCapture::lines.size(), 1u);
  EXPECT_NE(LogCapture::lines[0].find("symbolic link"), std::string::npos);
}

}  // namespace
