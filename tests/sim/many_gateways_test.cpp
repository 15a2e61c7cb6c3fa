// The platform service with many gateways on one listening port: every logged-in
// connection stays, `gateway N` chooses where the commands go, each connection's orders
// carry its own account and its unfinished-orders answer holds only that account's
// orders. Without the option a new login replaces the previous connection. The service
// runs in-process; the gateways are raw clients of the frame protocol on 127.0.0.1.
#include <gtest/gtest.h>
#include <poll.h>

#include <boost/asio.hpp>
#include <chrono>
#include <iostream>
#include <string>

#include "api.pb.h"
#include "frame_codec.h"
#include "msgtype.pb.h"
#include "order_ledger.h"
#include "platform_service.h"
#include "sim_commands.h"
#include "td.pb.h"

namespace ovra::sim {
namespace {

namespace asio = boost::asio;
constexpr const char* kToken = "many-gw-token";

// One gateway connection: sends frames and reads them with a bound. Test thread only.
class RawGateway {
 public:
  explicit RawGateway(const std::string& listen_address) : socket_(io_) {
    const std::size_t colon = listen_address.rfind(':');
    socket_.connect({asio::ip::make_address("127.0.0.1"),
                     static_cast<std::uint16_t>(std::stoi(listen_address.substr(colon + 1)))});
  }

  // Logs in with the token; true when the service accepted it.
  bool Login() {
    message::User user;
    user.set_token(kToken);
    Send(message::MT_LOGIN_REQ, user);
    std::uint32_t type = 0;
    std::string payload;
    message::NoRtnDataRsp rsp;
    return Read(&type, &payload) && type == message::MT_LOGIN_RSP && rsp.ParseFromString(payload) &&
           rsp.status().code() == 0;
  }

  void Send(std::uint32_t type, const google::protobuf::MessageLite& msg) {
    std::string frame;
    wire::AppendFrame(frame, type, msg);
    asio::write(socket_, asio::buffer(frame));
  }

  // The next frame other than a heartbeat; false when none comes within the bound or the
  // service closed the connection.
  bool Read(std::uint32_t* type, std::string* payload,
            std::chrono::milliseconds within = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    for (;;) {
      wire::Frame f;
      if (decoder_.Next(&f) == wire::DecodeResult::kFrame) {
        if (f.type == wire::kHeartbeatType) continue;
        *type = f.type;
        payload->assign(f.payload, f.payload_size);
        return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{socket_.native_handle(), POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
      boost::system::error_code ec;
      const std::size_t n = socket_.read_some(asio::buffer(decoder_.Prepare(4096), 4096), ec);
      if (ec) return false;
      decoder_.Commit(n);
    }
  }

  // The next frame must be of `type` and parse into *msg.
  bool Expect(std::uint32_t type, google::protobuf::Message* msg) {
    std::uint32_t got = 0;
    std::string payload;
    return Read(&got, &payload) && got == type && msg->ParseFromString(payload);
  }

 private:
  asio::io_context io_;
  asio::ip::tcp::socket socket_;
  wire::FrameDecoder decoder_;
};

struct Sim {
  explicit Sim(bool many) : service(MakeOptions(many), ledger, printer), commands(service, ledger) {
    std::string error;
    started = service.Start(&error);
  }
  static PlatformService::Options MakeOptions(bool many) {
    PlatformService::Options o;
    o.port = 0;
    o.token = kToken;
    o.many_gateways = many;
    return o;
  }
  // Runs a console line; the text of its answer ("" when it failed, with the reason traced).
  std::string Run(const std::string& line) {
    const CommandResult r = commands.Run(line);
    EXPECT_TRUE(r.ok) << line << ": " << r.text;
    return r.ok ? r.text : "";
  }

  OrderLedger ledger;
  LinePrinter printer{std::cout};
  PlatformService service;
  SimCommands commands;
  bool started = false;
};

// The cl_ord_id in "ok order cl_ord_id=ID".
std::string OrderId(const std::string& answer) {
  const std::size_t at = answer.find("cl_ord_id=");
  return at == std::string::npos ? "" : answer.substr(at + 10);
}

TEST(ManyGateways, EachConnectionKeepsItsAccountOrdersAndUnfinishedAnswer) {
  Sim sim(true);
  ASSERT_TRUE(sim.started);
  RawGateway a(sim.service.ListenAddress());
  ASSERT_TRUE(a.Login());
  RawGateway b(sim.service.ListenAddress());
  ASSERT_TRUE(b.Login());
  EXPECT_EQ(sim.Run("gateways"), "ok gateways count=2 connections=1,2");

  // Each login request reaches the chosen connection only: B's first frame is its own.
  EXPECT_EQ(sim.Run("gateway 1"), "ok gateway 1 account_id=");
  sim.Run("login tcp://127.0.0.1:1 2011 ua pa acctA");
  EXPECT_EQ(sim.Run("gateway 2"), "ok gateway 2 account_id=");
  sim.Run("login tcp://127.0.0.1:1 2011 ub pb acctB");
  message::BrokerAccount login;
  ASSERT_TRUE(a.Expect(message::MT_LOGIN_REQ, &login));
  EXPECT_EQ(login.account_id(), "acctA");
  ASSERT_TRUE(b.Expect(message::MT_LOGIN_REQ, &login));
  EXPECT_EQ(login.account_id(), "acctB");

  // An order goes to the chosen connection with that connection's account.
  EXPECT_EQ(sim.Run("gateway 1"), "ok gateway 1 account_id=acctA");
  const std::string order_a = OrderId(sim.Run("order SHSE 600000 bid open lmt 10.50 100"));
  EXPECT_EQ(sim.Run("gateway 2"), "ok gateway 2 account_id=acctB");
  const std::string order_b = OrderId(sim.Run("order SHSE 600000 bid open lmt 10.50 200"));
  message::Order placed;
  ASSERT_TRUE(a.Expect(message::MT_PLACE_ORDER_REQ, &placed));
  EXPECT_EQ(placed.cl_ord_id(), order_a);
  EXPECT_EQ(placed.account_id(), "acctA");
  ASSERT_TRUE(b.Expect(message::MT_PLACE_ORDER_REQ, &placed));
  EXPECT_EQ(placed.cl_ord_id(), order_b);
  EXPECT_EQ(placed.account_id(), "acctB");

  // Both orders acknowledged (A's seen by the service first), then B asks for its
  // unfinished orders: A's order is not among them.
  for (auto [gw, id] : {std::pair{&a, order_a}, std::pair{&b, order_b}}) {
    message::Order ack;
    ack.set_cl_ord_id(id);
    ack.set_order_id("1:7:" + id);
    ack.set_status(1);
    gw->Send(message::MT_ORDER_STATUS, ack);
    std::string line;
    ASSERT_TRUE(sim.service.Expect(LineMatcher("MT_ORDER_STATUS*" + id), 5000, &line));
  }
  EXPECT_EQ(sim.ledger.Unfinished().data_size(), 2);
  message::QueryOrderRsp unfinished;
  for (auto [gw, id] : {std::pair{&b, order_b}, std::pair{&a, order_a}}) {
    message::NoRtnDataRsp no_payload;
    gw->Send(message::MT_QUERY_UNFINISHED_ORDERS_REQ, no_payload);
    ASSERT_TRUE(gw->Expect(message::MT_QUERY_UNFINISHED_ORDERS_RSP, &unfinished));
    ASSERT_EQ(unfinished.data_size(), 1);
    EXPECT_EQ(unfinished.data(0).cl_ord_id(), id);
  }

  // A connection that ends leaves the list and cannot be chosen; the other stays.
  EXPECT_EQ(sim.Run("gateway 1"), "ok gateway 1 account_id=acctA");
  sim.Run("close");
  std::uint32_t type = 0;
  std::string payload;
  EXPECT_FALSE(a.Read(&type, &payload));
  EXPECT_EQ(sim.Run("gateways"), "ok gateways count=1 connections=2");
  const CommandResult gone = sim.commands.Run("gateway 1");
  EXPECT_FALSE(gone.ok);
  EXPECT_EQ(gone.text, "no gateway connection 1 is logged in");
  EXPECT_EQ(sim.Run("gateway 2"), "ok gateway 2 account_id=acctB");
  sim.Run("cash");
  EXPECT_TRUE(b.Read(&type, &payload));
  EXPECT_EQ(type, static_cast<std::uint32_t>(message::MT_QUERY_CASH_REQ));
}

TEST(ManyGateways, WithoutTheOptionANewLoginReplacesThePreviousConnection) {
  Sim sim(false);
  ASSERT_TRUE(sim.started);
  RawGateway a(sim.service.ListenAddress());
  ASSERT_TRUE(a.Login());
  RawGateway b(sim.service.ListenAddress());
  ASSERT_TRUE(b.Login());
  std::uint32_t type = 0;
  std::string payload;
  EXPECT_FALSE(a.Read(&type, &payload));  // closed by the service
  EXPECT_EQ(sim.Run("gateways"), "ok gateways count=1 connections=2");
  EXPECT_FALSE(sim.commands.Run("gateway 1").ok);
}

}  // namespace
}  // namespace ovra::sim
