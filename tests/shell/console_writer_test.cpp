#include "console_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

namespace {

using std::chrono::milliseconds;

// A pipe of one page whose buffer is full before the writer starts, as standard output
// is when nobody reads it.
struct FullPipe {
  int read_end = -1;
  int write_end = -1;
  std::size_t filled = 0;
  FullPipe() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    read_end = fds[0];
    write_end = fds[1];
    ::fcntl(write_end, F_SETPIPE_SZ, 4096);
    ::fcntl(write_end, F_SETFL, O_NONBLOCK);
    const std::string chunk(512, 'f');
    for (ssize_t n; (n = ::write(write_end, chunk.data(), chunk.size())) > 0;) filled += n;
    ::fcntl(write_end, F_SETFL, 0);
  }
  ~FullPipe() {
    if (read_end >= 0) ::close(read_end);
    ::close(write_end);
  }
  // Reads until `text` ends what was read, or 5 s pass.
  std::string ReadUntil(const std::string& text) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (got.size() < text.size() || got.compare(got.size() - text.size(), text.size(), text)) {
      const auto left =
          std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{read_end, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buffer[8192];
      const ssize_t n = ::read(read_end, buffer, sizeof buffer);
      if (n <= 0) break;
      got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
  }
};

struct NoticeLog {
  std::mutex mutex;
  int dropping = 0;
  std::vector<std::string> resumed;
  ConsoleWriter::Notices Notices() {
    return {[this] {
              std::lock_guard<std::mutex> lock(mutex);
              ++dropping;
            },
            [](uint64_t dropped) { return "dropped " + std::to_string(dropped) + "\n"; },
            [this](const std::string& text) {
              std::lock_guard<std::mutex> lock(mutex);
              resumed.push_back(text);
            }};
  }
};

std::string Line(int i) {
  std::string line = "line " + std::to_string(i) + " ";
  line.resize(99, '.');
  return line + "\n";
}

TEST(ConsoleWriterTest, StalledConsoleDropsPastItsBoundAndSaysSoWhenItTakesLinesAgain) {
  FullPipe pipe;
  NoticeLog notices;
  ConsoleWriter console(pipe.write_end, 10 * Line(0).size(), notices.Notices());

  // The writer is stuck on the first line; every offer returns at once.
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 50; ++i) console.Offer(Line(i));
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(1000));
  EXPECT_FALSE(console.Flush(milliseconds(50)));
  EXPECT_EQ(console.unreported_drops(), 40u);
  {
    std::lock_guard<std::mutex> lock(notices.mutex);
    EXPECT_EQ(notices.dropping, 1);
  }

  // The reader comes back: the ten queued lines, then the count before the next line.
  std::string expected(pipe.filled, 'f');
  for (int i = 0; i < 10; ++i) expected += Line(i);
  EXPECT_EQ(pipe.ReadUntil(Line(9)), expected);
  ASSERT_TRUE(console.Flush(milliseconds(5000)));
  console.Offer("after\n");
  EXPECT_EQ(pipe.ReadUntil("after\n"), "dropped 40\nafter\n");
  ASSERT_TRUE(console.Flush(milliseconds(5000)));
  EXPECT_EQ(console.unreported_drops(), 0u);
  EXPECT_EQ(console.total_drops(), 40u);
  std::lock_guard<std::mutex> lock(notices.mutex);
  EXPECT_EQ(notices.resumed, std::vector<std::string>{"dropped 40\n"});
  EXPECT_EQ(notices.dropping, 1);
}

TEST(ConsoleWriterTest, ConsoleWhoseReaderIsGoneCountsItsLinesAndKeepsGoing) {
  // As the gateway does at start: a write to a pipe without reader fails instead of
  // ending the process.
  ::signal(SIGPIPE, SIG_IGN);
  FullPipe pipe;
  ::close(pipe.read_end);
  pipe.read_end = -1;
  NoticeLog notices;
  ConsoleWriter console(pipe.write_end, 1 << 20, notices.Notices());
  for (int i = 0; i < 3; ++i) console.Offer(Line(i));
  ASSERT_TRUE(console.Flush(milliseconds(5000)));
  EXPECT_EQ(console.total_drops(), 3u);
  EXPECT_EQ(console.unreported_drops(), 3u);
  std::lock_guard<std::mutex> lock(notices.mutex);
  EXPECT_EQ(notices.dropping, 1);
  EXPECT_TRUE(notices.resumed.empty());
}

}  // namespace
