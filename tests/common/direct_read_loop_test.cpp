#include "direct_read_loop.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <future>
#include <string>
#include <thread>

namespace ovra {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Every wait in these tests ends only through the mechanism under test: the loop's longest
// poll is an hour, so a missed wake, timer or write wait fails the test at its deadline.
constexpr auto kHour = std::chrono::hours(1);
constexpr auto kDeadline = 5s;

// A link's reader over one end of a socket pair: what OnReadable reads, the timer it
// reports, and whether it waits to write. Everything runs on the loop's thread.
class PairReader final : public DirectReadLoop::Reader {
 public:
  PairReader(asio::io_context& io, DirectReadLoop& loop, asio::local::stream_protocol::socket& s)
      : loop_(loop), socket_(s), timer_(io) {}

  void OnReadable() override {
    char buf[256];
    const ssize_t n = ::recv(socket_.native_handle(), buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      read_.append(buf, static_cast<std::size_t>(n));
      if (read_.find('\n') != std::string::npos) line_.set_value(read_);
    } else if (n == 0) {
      loop_.Disarm();  // end of stream: back to plain io_context runs
      ended_.set_value(std::this_thread::get_id());
    }
  }
  std::chrono::nanoseconds NextTimer() const noexcept override {
    if (!timing_) return std::chrono::nanoseconds(kHour);
    return timer_.expiry() - asio::steady_timer::clock_type::now();
  }
  bool WaitsToWrite() const noexcept override { return waits_to_write_; }

  DirectReadLoop& loop_;
  asio::local::stream_protocol::socket& socket_;
  asio::steady_timer timer_;
  bool timing_ = false;
  bool waits_to_write_ = false;
  std::string read_;
  std::promise<std::string> line_;
  std::promise<std::thread::id> ended_;
};

class DirectReadLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    asio::local::connect_pair(ours_, theirs_);
    ours_.non_blocking(true);
    loop_.Arm(ours_.native_handle(), &reader_);
    thread_ = std::thread([this] {
      loop_thread_ = std::this_thread::get_id();
      loop_.Run();
    });
  }
  void TearDown() override {
    // A stop made from another thread ends the armed run once the loop is woken.
    io_.stop();
    loop_.Wake();
    thread_.join();
  }

  // Runs `fn` on the loop's thread through Post and waits for it.
  template <typename Fn>
  void OnLoop(Fn fn) {
    std::promise<void> done;
    loop_.Post([&] {
      fn();
      done.set_value();
    });
    ASSERT_EQ(done.get_future().wait_for(kDeadline), std::future_status::ready);
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  DirectReadLoop loop_{io_, kHour};
  asio::local::stream_protocol::socket ours_{io_}, theirs_{io_};
  PairReader reader_{io_, loop_, ours_};
  std::thread thread_;
  std::thread::id loop_thread_;
};

TEST_F(DirectReadLoopTest, ReadsPostsAndTimersRunOnTheLoopThreadWhileArmed) {
  // Posted work from another thread wakes the armed loop.
  std::thread::id posted_on;
  OnLoop([&] { posted_on = std::this_thread::get_id(); });
  EXPECT_EQ(posted_on, loop_thread_);

  // Bytes on the socket reach OnReadable.
  auto line = reader_.line_.get_future();
  ASSERT_EQ(::write(theirs_.native_handle(), "abc\n", 4), 4);
  ASSERT_EQ(line.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(line.get(), "abc\n");

  // A timer armed on the loop fires while the loop waits on the socket.
  std::promise<void> fired;
  OnLoop([&] {
    reader_.timing_ = true;
    reader_.timer_.expires_after(20ms);
    reader_.timer_.async_wait([&](const boost::system::error_code& e) {
      if (!e) fired.set_value();
    });
  });
  EXPECT_EQ(fired.get_future().wait_for(kDeadline), std::future_status::ready);

  // The end of stream disarms; plain io_context runs still serve asio's operations.
  auto ended = reader_.ended_.get_future();
  theirs_.shutdown(asio::socket_base::shutdown_send);
  ASSERT_EQ(ended.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(ended.get(), loop_thread_);
  std::thread::id after_disarm;
  OnLoop([&] {
    EXPECT_FALSE(loop_.armed());
    after_disarm = std::this_thread::get_id();
  });
  EXPECT_EQ(after_disarm, loop_thread_);
}

TEST_F(DirectReadLoopTest, TheIoContextsWriteWaitCompletesWhileArmed) {
  // Fill our end until the kernel takes no more, then wait in asio for room.
  std::promise<void> writable;
  OnLoop([&] {
    const std::string chunk(4096, 'x');
    while (::send(ours_.native_handle(), chunk.data(), chunk.size(), MSG_DONTWAIT) > 0) {
    }
    reader_.waits_to_write_ = true;
    ours_.async_wait(asio::socket_base::wait_write, [&](const boost::system::error_code& e) {
      reader_.waits_to_write_ = false;
      if (!e) writable.set_value();
    });
  });
  auto room = writable.get_future();
  // The peer reads everything: our end becomes writable.
  theirs_.non_blocking(true);
  char buf[65536];
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (room.wait_for(0s) != std::future_status::ready &&
         std::chrono::steady_clock::now() < deadline) {
    if (::recv(theirs_.native_handle(), buf, sizeof buf, MSG_DONTWAIT) <= 0)
      std::this_thread::yield();
  }
  EXPECT_EQ(room.wait_for(0s), std::future_status::ready);
}

}  // namespace
}  // namespace ovra
