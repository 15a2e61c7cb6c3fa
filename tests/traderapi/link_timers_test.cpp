// The API's heartbeats on manual time, against a front inside the test: one heartbeat
// each period, and a front silent for more than three periods lost at the next tick.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <string>
#include <thread>

#include "disconnect_reasons.h"
#include "front_wire.h"
#include "link_clock.h"
#include "manual_time_steps.h"
#include "trader_api_fixture.h"

namespace {

using namespace std::chrono_literals;
using namespace traderapi_test;
using ovra_test::HappensAfterExactly;

// Accepts one connection on 127.0.0.1 and counts the API's heartbeats until the API
// closes it; answers each with a heartbeat of its own when told to, else sends nothing.
// Its thread ends when the API closes the connection (or when none came).
class HeartbeatFront {
 public:
  explicit HeartbeatFront(bool answers)
      : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this, answers] { Serve(answers); });
  }
  ~HeartbeatFront() {
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);  // ends a wait for a connection
    thread_.join();
  }

  std::string address(int heartbeat_ms) const {
    return "tcp://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) +
           "?reconnect_ms=600000&heartbeat_ms=" + std::to_string(heartbeat_ms);
  }
  int heartbeats() const { return heartbeats_.load(); }

 private:
  void Serve(bool answers) {
    boost::asio::ip::tcp::socket socket(io_);
    boost::system::error_code ec;
    acceptor_.accept(socket, ec);
    std::string beat;
    frontwire::EncodeFrame(frontwire::kHeartbeat, 0, true, 0, nullptr, nullptr, 0, &beat);
    std::string buffer;
    char chunk[4096];
    while (!ec) {
      const std::size_t n = socket.read_some(boost::asio::buffer(chunk), ec);
      buffer.append(chunk, n);
      std::size_t offset = 0;
      frontwire::Frame frame;
      std::size_t consumed = 0;
      std::string error;
      while (frontwire::DecodeFrame(buffer.data() + offset, buffer.size() - offset, &frame,
                                    &consumed, &error) == frontwire::DecodeStatus::kFrame) {
        offset += consumed;
        if (frame.header.function != frontwire::kHeartbeat) continue;
        ++heartbeats_;
        if (answers) boost::asio::write(socket, boost::asio::buffer(beat), ec);
      }
      buffer.erase(0, offset);
    }
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::atomic<int> heartbeats_{0};
  std::thread thread_;
};

// Heartbeats come exactly one period apart. Three silent periods are still allowed; the
// tick after them closes the connection to a silent front, while a front that answered
// stays connected.
TEST(TraderApiHeartbeat, AFrontSilentForMoreThanThreePeriodsIsLostAtTheNextTick) {
  constexpr int kPeriodMs = 1000;
  constexpr auto kPeriod = std::chrono::milliseconds(kPeriodMs);
  struct Case {
    const char* name;
    bool front_answers;
  };
  for (const Case& t : {Case{"silent front", false}, Case{"answering front", true}}) {
    SCOPED_TRACE(t.name);
    ovra::ManualLinkClock clock;
    HeartbeatFront front(t.front_answers);
    Recorder spi;
    ApiHandle api{CSecurityFtdcTraderApi::CreateFtdcTraderApi("")};
    api->RegisterSpi(&spi);
    api->RegisterFront(front.address(kPeriodMs).c_str());
    api->Init();
    // The first period starts with the API, before it connects: the time stands still
    // until the test advances it, so the connection is made at the same moment.
    ASSERT_TRUE(spi.WaitCount("connected", 1));
    for (int tick = 1; tick <= 3; ++tick) {
      ASSERT_TRUE(HappensAfterExactly(clock, kPeriod, [&] { return front.heartbeats() == tick; }))
          << "heartbeat " << tick;
    }
    EXPECT_EQ(spi.Count("disconnected"), 0u) << "lost after three periods";
    if (t.front_answers) {
      EXPECT_TRUE(HappensAfterExactly(clock, kPeriod, [&] { return front.heartbeats() == 4; }));
      EXPECT_EQ(spi.Count("disconnected"), 0u);
    } else {
      ASSERT_TRUE(
          HappensAfterExactly(clock, kPeriod, [&] { return spi.Count("disconnected") == 1; }));
      EXPECT_EQ(spi.Of("disconnected")[0].reason, traderapi::kReasonHeartbeatTimeout);
      EXPECT_EQ(front.heartbeats(), 3);
    }
    api.Release();
  }
}

}  // namespace
