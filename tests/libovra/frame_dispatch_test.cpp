#include "frame_dispatch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "msgtype.pb.h"
#include "td.pb.h"

namespace ovra {
namespace {

// What the place and cancel handlers were given, as the handler saw it during its call.
std::vector<std::string> g_seen;

void Record(message::Order& order) { g_seen.push_back(order.ShortDebugString()); }

// Order frames are parsed into a message the next frame reuses: nothing of one request may
// show in the next, whichever handler gets it, and a large payload parses whole.
TEST(FrameDispatch, EachOrderFrameReachesItsHandlerAsItWasSent) {
  LinkHandlers handlers;
  handlers.place_order_req = Record;
  handlers.cancel_order_req = Record;
  message::Order full;
  full.set_strategy_id("s1");
  full.set_cl_ord_id("c1");
  full.set_sec_id("600000");
  full.set_price(10.5);
  full.set_volume(100);
  message::Order bare;
  bare.set_cl_ord_id("c2");
  message::Order large;
  large.set_cl_ord_id("c3");
  large.set_strategy_id(std::string(100000, 's'));
  const std::pair<std::uint32_t, const message::Order*> frames[] = {
      {message::MT_PLACE_ORDER_REQ, &full},  {message::MT_PLACE_ORDER_REQ, &bare},
      {message::MT_CANCEL_ORDER_REQ, &full}, {message::MT_PLACE_ORDER_REQ, &large},
      {message::MT_CANCEL_ORDER_REQ, &bare},
  };
  wire::FrameDecoder decoder;
  std::vector<std::string> expected;
  for (const auto& [type, order] : frames) {
    std::string bytes;
    ASSERT_TRUE(wire::AppendFrame(bytes, type, *order));
    decoder.Append(bytes.data(), bytes.size());
    expected.push_back(order->ShortDebugString());
  }
  g_seen.clear();
  EXPECT_EQ(DispatchFrames(decoder, handlers, [] { return true; }), DispatchEnd::kNeedMore);
  EXPECT_EQ(g_seen, expected);
}

}  // namespace
}  // namespace ovra
