/*
 * Pins down the wire format: a four-byte big-endian length, a four-byte type, then the payload,
 * where the length counts type and payload but not itself. Bytes are fed to a FrameDecoder with
 * Append, and Next is called until it stops returning kFrame. The cases cover exact bytes, streams
 * cut at awkward places and the length limits.
 */
#include "frame_codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "msgtype.pb.h"
#include "td.pb.h"

namespace ovra::wire {
namespace {

using namespace std::string_literals;

TEST(FrameCodec, EncodesFixedBytesAndDecodesThemBack) {
  message::Order order;
  order.set_cl_ord_id("A");
  std::string out;
  ASSERT_TRUE(AppendFrame(out, message::MT_ORDER_STATUS, order));
  // length 7 = type (4) + payload (3: field 3, length 1, "A"); type 201 = 0xc9.
  EXPECT_EQ(out, "\x00\x00\x00\x07\x00\x00\x00\xc9\x1a\x01\x41"s);

  FrameDecoder d;
  d.Append(out.data(), out.size());
  Frame f;
  ASSERT_EQ(d.Next(&f), DecodeResult::kFrame);
  EXPECT_EQ(f.type, 201u);
  message::Order back;
  ASSERT_TRUE(f.ParseInto(back));
  EXPECT_EQ(back.cl_ord_id(), "A");
  EXPECT_EQ(d.Next(&f), DecodeResult::kNeedMore);
  EXPECT_EQ(d.buffered(), 0u);
}

struct Chunked {
  const char* name;
  std::vector<std::string> chunks;   // successive reads
  std::vector<std::uint32_t> types;  // frames expected, in order
  DecodeResult last;                 // result after the frames
  std::size_t left;                  // bytes still buffered at the end
};

// The 4 is the size of the type: a payload of 3 bytes gives length 7 and 11 bytes in all. From
// here on this function hides the struct of the same name, so the tests below write
// ovra::wire::Frame.
std::string Frame(std::uint32_t type, const std::string& payload) {
  std::string s;
  AppendHeader(s, static_cast<std::uint32_t>(payload.size() + 4), type);
  return s + payload;
}

// The limit of 16 MiB is 0x01000000: that length is accepted and waits for data, one more is
// refused. A length of 3 is refused with only 7 bytes present, so the decoder judges it before the
// type is complete. Refused bytes stay in the buffer.
TEST(FrameCodec, SplitsStreamsAndRefusesBadLengths) {
  const std::string order = Frame(201, "\x1a\x01\x41"s);
  const std::string hb = "\x00\x00\x00\x04\x00\x00\x00\x00"s;
  const std::vector<Chunked> cases = {
      {"heartbeat", {hb}, {0}, DecodeResult::kNeedMore, 0},
      {"header split over reads",
       {order.substr(0, 3), order.substr(3, 4), order.substr(7)},
       {201},
       DecodeResult::kNeedMore,
       0},
      {"two frames in one read", {order + hb}, {201, 0}, DecodeResult::kNeedMore, 0},
      {"frame and a half", {order + order.substr(0, 9)}, {201}, DecodeResult::kNeedMore, 9},
      {"truncated at close",
       {order.substr(0, order.size() - 1)},
       {},
       DecodeResult::kNeedMore,
       order.size() - 1},
      {"length over 16 MiB",
       {"\x01\x00\x00\x01\x00\x00\x00\xc9"s},
       {},
       DecodeResult::kBadLength,
       8},
      {"length below type size",
       {"\x00\x00\x00\x03\x00\x00\x00"s},
       {},
       DecodeResult::kBadLength,
       7},
      {"bad length after a good frame",
       {hb + "\xff\xff\xff\xff"s},
       {0},
       DecodeResult::kBadLength,
       4},
      {"exactly 16 MiB announced waits for data",
       {"\x01\x00\x00\x00\x00\x00\x00\xc9"s},
       {},
       DecodeResult::kNeedMore,
       8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameDecoder d;
    std::vector<std::uint32_t> got;
    DecodeResult r = DecodeResult::kNeedMore;
    for (const auto& chunk : c.chunks) {
      d.Append(chunk.data(), chunk.size());
      ovra::wire::Frame f;
      while ((r = d.Next(&f)) == DecodeResult::kFrame) got.push_back(f.type);
      // After a bad length the start of the next frame is unknown, so feeding more chunks would
      // prove nothing.
      if (r == DecodeResult::kBadLength) break;
    }
    EXPECT_EQ(got, c.types);
    EXPECT_EQ(r, c.last);
    EXPECT_EQ(d.buffered(), c.left);
  }
}

// The field claims 5 bytes but only 1 follows. The frame itself is well formed, so Next delivers
// it and only ParseInto fails.
TEST(FrameCodec, UnparsablePayloadIsReported) {
  FrameDecoder d;
  const std::string bad = Frame(201, "\x1a\x05\x41"s);  // string field longer than the payload
  d.Append(bad.data(), bad.size());
  ovra::wire::Frame f;
  ASSERT_EQ(d.Next(&f), DecodeResult::kFrame);
  message::Order order;
  EXPECT_FALSE(f.ParseInto(order));
}

TEST(FrameCodec, RefusesToEncodeOverTheBound) {
  message::Order order;
  // The text alone already fills the limit, so the type and the field's own header push the frame
  // over it. A refusal must leave earlier output untouched, with no partial frame behind it.
  order.set_ord_rej_reason_detail(std::string(kMaxFrameLength, 'x'));
  std::string out = "keep";
  EXPECT_FALSE(AppendFrame(out, 201, order));
  EXPECT_EQ(out, "keep");
}

}  // namespace
}  // namespace ovra::wire
