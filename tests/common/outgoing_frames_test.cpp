#include "outgoing_frames.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

namespace ovra {
namespace {

using WriteEnd = OutgoingFrames::WriteEnd;

// One send system call of `frame`.
OutgoingFrames::Sent SendOne(int fd, std::string_view frame) {
  const iovec iov{const_cast<char*>(frame.data()), frame.size()};
  return OutgoingFrames::Send(fd, &iov, 1);
}

// The three steps of a write in one call, as a link makes them with its lock held
// throughout. With nothing waiting: writes `frame` in one send; what the socket does not
// take waits as the head frame.
WriteEnd WriteNow(OutgoingFrames& out, int fd, std::string_view frame, bool counted, int* error,
                  bool keep_on_failure = true) {
  out.BeginWriteAhead();
  return out.EndWriteAhead(frame, counted, SendOne(fd, frame), error, keep_on_failure);
}

// Writes what waits, in gathered writes, until done, the socket is full or it fails.
WriteEnd WriteTo(OutgoingFrames& out, int fd, int* error) {
  while (!out.empty()) {
    iovec iov[OutgoingFrames::kMaxFrames];
    const std::size_t count = out.BeginWrite(iov);
    const WriteEnd end = out.EndWrite(OutgoingFrames::Send(fd, iov, count), error);
    if (end != WriteEnd::kDrained) return end;
  }
  return WriteEnd::kDrained;
}

// A connected pair of stream sockets; the writer's send buffer is small so that a frame
// of some hundred kilobytes is written in parts.
struct SocketPair {
  int writer = -1;
  int reader = -1;
  SocketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) ADD_FAILURE() << "socketpair";
    writer = fds[0];
    reader = fds[1];
    int small = 16 * 1024;
    ::setsockopt(writer, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::setsockopt(reader, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  }
  ~SocketPair() {
    if (writer >= 0) ::close(writer);
    if (reader >= 0) ::close(reader);
  }
  // Everything readable now.
  std::string ReadAvailable() const {
    std::string out;
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::recv(reader, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n <= 0) return out;
      out.append(buffer, static_cast<std::size_t>(n));
    }
  }
  // Fills the writer's socket until it refuses more; returns the bytes it took.
  std::string Fill() const {
    const std::string block(4096, 'f');
    std::string taken;
    for (;;) {
      const ssize_t n = ::send(writer, block.data(), block.size(), MSG_DONTWAIT);
      if (n <= 0) return taken;
      taken.append(block, 0, static_cast<std::size_t>(n));
    }
  }
};

// Compares streams without printing hundreds of kilobytes on a mismatch.
::testing::AssertionResult SameBytes(const std::string& got, const std::string& want) {
  if (got == want) return ::testing::AssertionSuccess();
  std::size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  return ::testing::AssertionFailure() << "got " << got.size() << " bytes, want " << want.size()
                                       << ", first difference at byte " << at;
}

// Drains `out` into the pair, reading between writes, until nothing waits; returns what the
// reader got.
std::string DrainAll(OutgoingFrames& out, const SocketPair& pair) {
  std::string got;
  int error = 0;
  for (int round = 0; round < 10000 && !out.empty(); ++round) {
    const WriteEnd end = WriteTo(out, pair.writer, &error);
    EXPECT_NE(end, WriteEnd::kFailed) << error;
    got += pair.ReadAvailable();
  }
  EXPECT_TRUE(out.empty());
  return got + pair.ReadAvailable();
}

TEST(OutgoingFramesTest, WriteNowOnAnIdleSocketWritesTheWholeFrame) {
  SocketPair pair;
  OutgoingFrames out;
  int error = 0;
  EXPECT_EQ(WriteNow(out, pair.writer, "first", true, &error), WriteEnd::kDrained);
  EXPECT_EQ(WriteNow(out, pair.writer, "hb", false, &error), WriteEnd::kDrained);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(out.written_frames(), 1u);  // the uncounted frame is no message
  EXPECT_EQ(out.bytes_written(), 7u);
  EXPECT_EQ(pair.ReadAvailable(), "firsthb");
}

// A frame the socket takes part of keeps its place at the head: a frame put at the boundary
// goes after it, never inside it, and the stream carries every frame whole and in order.
TEST(OutgoingFramesTest, PartlyWrittenHeadIsFinishedBeforeAnythingElse) {
  SocketPair pair;
  OutgoingFrames out;
  const std::string big(300 * 1024, 'b');
  int error = 0;
  ASSERT_EQ(WriteNow(out, pair.writer, big, true, &error), WriteEnd::kWouldBlock);
  ASSERT_TRUE(out.head_partly_written());
  EXPECT_EQ(out.frames(), 1u);
  EXPECT_EQ(out.bytes(), big.size());  // counted whole while it waits
  out.Push("m2", true);
  EXPECT_TRUE(out.PushAtBoundary("HB", 0));
  EXPECT_FALSE(out.PushAtBoundary("HB", 0)) << "one heartbeat waiting is enough";
  out.Push("m3", true);
  EXPECT_EQ(out.counted_frames(), 3u);

  EXPECT_TRUE(SameBytes(DrainAll(out, pair), big + "HB" + "m2" + "m3"));
  EXPECT_EQ(out.written_frames(), 3u);
  EXPECT_EQ(out.bytes_written(), big.size() + 6);
  EXPECT_EQ(out.bytes(), 0u);
}

// What each end of a connection does with a partly written head frame.
TEST(OutgoingFramesTest, ConnectionEndKeepsOrForgetsWhatWaits) {
  const std::string big(300 * 1024, 'k');
  struct Case {
    const char* name;
    bool restart;  // RestartFrame (keep) or Clear (forget)
    std::string next_connection_gets;
  };
  for (const Case& c : {Case{"restart sends the head again whole", true, big + "m2"},
                        Case{"clear forgets everything", false, ""}}) {
    SCOPED_TRACE(c.name);
    OutgoingFrames out;
    int error = 0;
    {
      SocketPair lost;
      ASSERT_EQ(WriteNow(out, lost.writer, big, true, &error), WriteEnd::kWouldBlock);
      out.Push("m2", true);
    }
    if (c.restart) {
      out.RestartFrame();
    } else {
      out.Clear();
    }
    SocketPair next;
    EXPECT_TRUE(SameBytes(DrainAll(out, next), c.next_connection_gets));
    EXPECT_EQ(out.written_frames(), c.restart ? 2u : 0u);
  }
}

TEST(OutgoingFramesTest, FullSocketAndBrokenSocket) {
  int error = 0;
  {
    SocketPair pair;
    OutgoingFrames out;
    const std::string filled = pair.Fill();
    EXPECT_EQ(WriteNow(out, pair.writer, "m1", true, &error), WriteEnd::kWouldBlock);
    EXPECT_EQ(out.frames(), 1u);
    EXPECT_FALSE(out.head_partly_written());
    EXPECT_EQ(WriteTo(out, pair.writer, &error), WriteEnd::kWouldBlock);
    EXPECT_TRUE(SameBytes(DrainAll(out, pair), filled + "m1"));  // behind what was there
  }
  for (bool keep : {true, false}) {
    SCOPED_TRACE(keep ? "kept" : "dropped");
    SocketPair pair;
    ::close(pair.reader);
    pair.reader = -1;
    OutgoingFrames out;
    error = 0;
    EXPECT_EQ(WriteNow(out, pair.writer, "m1", true, &error, keep), WriteEnd::kFailed);
    EXPECT_EQ(error, EPIPE);
    EXPECT_EQ(out.frames(), keep ? 1u : 0u);
    EXPECT_EQ(out.written_frames(), 0u);
    if (keep) {
      error = 0;
      EXPECT_EQ(WriteTo(out, pair.writer, &error), WriteEnd::kFailed);
      EXPECT_EQ(error, EPIPE);
      EXPECT_EQ(out.frames(), 1u);
    }
  }
}

// A write in flight without the owner's lock: frames pushed meanwhile wait behind it and
// the bytes it is sending stay where they are; a frame for the boundary waits for the
// write's end and goes after whatever the write left partly written. Rows: the queued
// frames gathered (BeginWrite) or a frame of the owner's own written ahead
// (BeginWriteAhead); a first frame the socket takes whole or in part.
TEST(OutgoingFramesTest, FramesPushedDuringAWriteStayBehindItAndTheBoundaryFrameWaitsForItsEnd) {
  const std::string big(300 * 1024, 'w');
  struct Case {
    const char* name;
    bool ahead;
    std::string first;
  };
  for (const Case& c :
       {Case{"gathered, taken whole", false, "m1"}, Case{"gathered, taken in part", false, big},
        Case{"ahead, taken whole", true, "m1"}, Case{"ahead, taken in part", true, big}}) {
    SCOPED_TRACE(c.name);
    SocketPair pair;
    OutgoingFrames out;
    iovec iov[OutgoingFrames::kMaxFrames];
    std::size_t count = 0;
    if (c.ahead) {
      out.BeginWriteAhead();
    } else {
      out.Push(c.first, true);
      count = out.BeginWrite(iov);
      ASSERT_EQ(count, 1u);
    }
    ASSERT_TRUE(out.writing());
    // Other threads meanwhile (the owner's lock is theirs while the send runs); a frame moved
    // by them would leave `iov` pointing into freed memory (the sanitizer builds see it).
    for (int i = 0; i < 40; ++i) out.Push("q" + std::to_string(i), true);
    EXPECT_TRUE(out.PushAtBoundary("HB", 0));
    EXPECT_FALSE(out.PushAtBoundary("HB", 0)) << "one heartbeat waiting is enough";
    EXPECT_EQ(out.frames(), c.ahead ? 40u : 41u) << "the boundary frame waits for the end";
    const OutgoingFrames::Sent sent =
        c.ahead ? SendOne(pair.writer, c.first) : OutgoingFrames::Send(pair.writer, iov, count);
    EXPECT_EQ(sent.error, 0);
    int error = 0;
    const WriteEnd end =
        c.ahead ? out.EndWriteAhead(c.first, true, sent, &error) : out.EndWrite(sent, &error);
    EXPECT_EQ(end,
              c.ahead && sent.bytes < c.first.size() ? WriteEnd::kWouldBlock : WriteEnd::kDrained);
    EXPECT_FALSE(out.writing());
    EXPECT_EQ(out.head_partly_written(), sent.bytes < c.first.size());
    std::string want = c.first + "HB";
    for (int i = 0; i < 40; ++i) want += "q" + std::to_string(i);
    EXPECT_TRUE(SameBytes(pair.ReadAvailable() + DrainAll(out, pair), want));
    EXPECT_EQ(out.written_frames(), 41u);
  }
}

// For a stream that writes on its own (TLS): whole frames are copied, bounded per write,
// and leave when the owner says they were written.
TEST(OutgoingFramesTest, CopyHeadIsBoundedAndDropFramesCounts) {
  OutgoingFrames out;
  for (std::size_t i = 0; i < OutgoingFrames::kMaxFrames + 4; ++i) out.Push("ab", i % 2 == 0);
  out.PushAtBoundary("HB", 3);
  std::string copy;
  EXPECT_EQ(out.CopyHead(&copy), OutgoingFrames::kMaxFrames);
  EXPECT_EQ(copy.substr(0, 8), "abababHB");
  out.DropFrames(4);  // three messages (two counted) and the heartbeat
  EXPECT_EQ(out.written_frames(), 2u);
  EXPECT_EQ(out.bytes_written(), 8u);
  EXPECT_EQ(out.frames(), OutgoingFrames::kMaxFrames + 1);

  OutgoingFrames large;
  const std::string half_limit(OutgoingFrames::kMaxBytes / 2, 'x');
  for (int i = 0; i < 4; ++i) large.Push(half_limit, true);
  copy.clear();
  EXPECT_EQ(large.CopyHead(&copy), 2u) << "stops at the byte bound";
}

}  // namespace
}  // namespace ovra
