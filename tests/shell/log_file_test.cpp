/*
 * Tests LogFile, which writes lines to a file, counts those the file refuses and puts a note with
 * that count in front of the next line it accepts. Real write errors are provoked by lowering the
 * file size limit of the process for one scope. The note's text comes from the function given to
 * Open, so the tests can compare the whole file content.
 */
#include "log_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>

namespace fs = boost::filesystem;

namespace {

std::string Content(const fs::path& path) {
  std::ifstream in(path.string());
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// A file size limit for this process while it lives: a write past it fails with EFBIG
// as one past a full file system fails with ENOSPC.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    // Starts from the saved limits so that the hard limit stays as it was. An unprivileged process
    // may raise the soft limit again up to the hard one, which the destructor relies on.
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &saved_); }

 private:
  rlimit saved_{};
};

class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / fs::unique_path("log-file-%%%%-%%%%");
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  static std::string Note(uint64_t lost, int error) {
    return "lost " + std::to_string(lost) + " " + std::to_string(error) + "\n";
  }
  fs::path dir_;
};

TEST_F(LogFileTest, LinesLostWhileTheFileRefusesThemAreCountedAndNotedWhenItTakesLinesAgain) {
  const fs::path path = dir_ / "run.log";
  std::string error;
  auto file = LogFile::Open(path.string(), Note, &error);
  ASSERT_NE(file, nullptr) << error;
  EXPECT_EQ(file->Write("a\n").change, LogFile::Change::kNone);
  {
    // Room for five more bytes: the next line is cut off mid-way and taken back.
    FileSizeLimit limit(7);
    const LogFile::Outcome first = file->Write("0123456789\n");
    EXPECT_EQ(first.change, LogFile::Change::kLosing);
    EXPECT_EQ(first.error, EFBIG);
    // These two bytes would fit under the limit, but the note has to go first and is longer than
    // the five bytes left, so this line is lost too. kNone means that the losing state did not
    // change, not that the line was written.
    EXPECT_EQ(file->Write("b\n").change, LogFile::Change::kNone);
    EXPECT_EQ(file->unreported_losses(), 2u);
    EXPECT_EQ(Content(path), "a\n");
  }
  const LogFile::Outcome again = file->Write("c\n");
  EXPECT_EQ(again.change, LogFile::Change::kWritingAgain);
  EXPECT_EQ(again.lost, 2u);
  EXPECT_EQ(file->unreported_losses(), 0u);
  EXPECT_EQ(Content(path), "a\n" + Note(2, EFBIG) + "c\n");
}

TEST_F(LogFileTest, CreatedForTheOwnerOnlyAndNeverThroughALink) {
  // A umask of 022 would let a file requested with 0666 end up as 0644, so 0600 below must come
  // from the mode that Open asks for.
  const mode_t saved = ::umask(022);
  std::string error;
  auto file = LogFile::Open((dir_ / "own.log").string(), Note, &error);
  ::umask(saved);
  ASSERT_NE(file, nullptr) << error;
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "own.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // The link's target does not exist. An open that followed the link would create it, which the
  // last check rules out.
  fs::create_symlink(dir_ / "elsewhere.log", dir_ / "link.log");
  EXPECT_EQ(LogFile::Open((dir_ / "link.log").string(), Note, &error), nullptr);
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere.log"));
}

}  // namespace
