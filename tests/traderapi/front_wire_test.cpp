// The front link's codec: fixed bytes of an encoded frame, hostile input, bounded texts.
#include "front_wire.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "trader_errors.h"

using namespace frontwire;

namespace {

// The loop variable must be unsigned char: a plain char of 0x80 or more may be negative and would
// then reach "%02x" as a wide sign-extended value. The buffer holds two digits and the closing
// zero, so 0x0b gives "0b".
std::string Hex(const std::string& bytes) {
  std::string out;
  char two[3];
  for (unsigned char c : bytes) {
    std::snprintf(two, sizeof two, "%02x", c);
    out += two;
  }
  return out;
}

// The good frame that the cases of HostileFrames start from: a 108-byte header and a 26-byte
// record, 134 bytes in all.
std::string ValidQueryFrame() {
  CSecurityFtdcQryTradingAccountField query{};
  CopyText(query.broker_id, "2011");
  std::string frame;
  EncodeRecord(kReqQryTradingAccount, 7, true, 0, nullptr, query, &frame);
  return frame;
}

// Copies the value in the host's byte order, which agrees with the wire (108 is 6c000000) on a
// little-endian host. The memcpy allows an unaligned offset; offset + 4 must stay within the
// frame.
void Patch32(std::string* frame, std::size_t offset, uint32_t value) {
  std::memcpy(&(*frame)[offset], &value, sizeof value);
}

}  // namespace

TEST(FrontWire, EncodesTheDocumentedHeaderAndDecodesItBack) {
  CSecurityFtdcRspInfoField info{};
  info.error_id = kErrNoCash;
  CopyText(info.error_msg, "x");
  std::string frame;
  // The request id has four different bytes, so a swapped byte order would show up as something
  // other than 04030201. The null record is what sets the absent flag next to the info flag.
  ASSERT_TRUE(EncodeFrame(kRspUserLogin, 0x01020304, true, 9, &info, nullptr, 0, &frame));
  ASSERT_EQ(frame.size(), 108u);
  // length 108, magic, function 11, request id, sequence 9, is-last, flags absent+info,
  // reserved, error id 31, text "x".
  EXPECT_EQ(Hex(frame.substr(0, 26)),
            "6c000000"
            "5446"
            "0b00"
            "04030201"
            "09000000"
            "01"
            "03"
            "0000"
            "1f000000"
            "7800");

  Frame decoded;
  std::size_t consumed = 0;
  std::string error;
  ASSERT_EQ(DecodeFrame(frame.data(), frame.size(), &decoded, &consumed, &error),
            DecodeStatus::kFrame);
  EXPECT_EQ(consumed, 108u);
  EXPECT_EQ(decoded.header.function, kRspUserLogin);
  EXPECT_EQ(decoded.header.request_id, 0x01020304);
  EXPECT_EQ(decoded.record, nullptr);
  EXPECT_EQ(decoded.header.rsp_info.error_id, kErrNoCash);
}

TEST(FrontWire, EncoderRefusesARecordOfTheWrongSize) {
  CSecurityFtdcQryOrderField query{};
  std::string frame;
  // Both refusals share one output string: first a function number 100 past a known one, then an
  // order query offered as the record of an order return. The string must still be empty after
  // both, so a refusal writes no partial frame.
  EXPECT_FALSE(EncodeRecord(kReqQryTrade + 100, 1, true, 0, nullptr, query, &frame));
  EXPECT_FALSE(EncodeFrame(kRtnOrder, 1, true, 0, nullptr, &query, sizeof query, &frame));
  EXPECT_TRUE(frame.empty());
}

TEST(FrontWire, HostileFrames) {
  struct Case {
    const char* name;
    std::string bytes;
    DecodeStatus expected;
  };
  std::string valid = ValidQueryFrame();
  // Returns a copy of the valid frame with one field overwritten, so that each case breaks a
  // single rule. The offsets are those of the header: length 0, magic 4, function 6, is-last 16,
  // flags 17.
  auto with = [&](std::size_t offset, uint32_t value, std::size_t width) {
    std::string frame = valid;
    if (width == 4)
      Patch32(&frame, offset, value);
    else if (width == 2)
      std::memcpy(&frame[offset], &value, 2);
    else
      frame[offset] = static_cast<char>(value);
    return frame;
  };
  // Only 134 bytes are present, yet the answer must be kMalformed and not kNeedMore: a decoder
  // that trusted this length would wait for 2 GiB.
  std::string huge = with(0, 0x7fffffff, 4);
  std::string short_len = with(0, 10, 4);
  std::string too_small_record = with(0, 108 + 25, 4);
  std::string absent_with_body = with(17, kFlagRecordAbsent, 1);
  // The buffer is grown to the 708 bytes its length field claims. The frame is therefore complete,
  // and only the record size, 600 instead of 205, can be the reason to refuse it.
  std::string big_login = valid;
  Patch32(&big_login, 0, 108 + 600);
  std::memcpy(&big_login[6], "\x0a\x00", 2);  // ReqUserLogin expects 205 bytes
  big_login.resize(108 + 600, 'A');
  const Case cases[] = {
      {"valid", valid, DecodeStatus::kFrame},
      {"empty", "", DecodeStatus::kNeedMore},
      {"truncated header", valid.substr(0, 50), DecodeStatus::kNeedMore},
      {"truncated record", valid.substr(0, valid.size() - 1), DecodeStatus::kNeedMore},
      {"garbage text", std::string("GET / HTTP/1.1\r\n"), DecodeStatus::kMalformed},
      {"bad magic", with(4, 0x1234, 2), DecodeStatus::kMalformed},
      {"unknown function", with(6, 999, 2), DecodeStatus::kMalformed},
      {"length 2 GiB", huge, DecodeStatus::kMalformed},
      {"length below header", short_len, DecodeStatus::kMalformed},
      {"record one byte short", too_small_record, DecodeStatus::kMalformed},
      {"record absent yet body", absent_with_body, DecodeStatus::kMalformed},
      {"record of another function", big_login, DecodeStatus::kMalformed},
      {"is-last not 0 or 1", with(16, 7, 1), DecodeStatus::kMalformed},
      {"unknown flag", with(17, 0x80, 1), DecodeStatus::kMalformed},
  };
  for (const Case& c : cases) {
    Frame frame;
    std::size_t consumed = 0;
    std::string error;
    EXPECT_EQ(DecodeFrame(c.bytes.data(), c.bytes.size(), &frame, &consumed, &error), c.expected)
        << c.name;
    if (c.expected == DecodeStatus::kMalformed) {
      EXPECT_FALSE(error.empty()) << c.name;
    }
  }
}

TEST(FrontWire, TextWithoutTerminatingZeroIsReadBoundedByItsField) {
  CSecurityFtdcOrderField order;
  std::memset(&order, 'A', sizeof order);  // no zero anywhere in the record
  std::string frame;
  ASSERT_TRUE(EncodeRecord(kRtnOrder, 0, true, 1, nullptr, order, &frame));
  frame.append("BBBBBBBB");  // bytes of a following frame must not leak into the text
  Frame decoded;
  std::size_t consumed = 0;
  std::string error;
  ASSERT_EQ(DecodeFrame(frame.data(), frame.size(), &decoded, &consumed, &error),
            DecodeStatus::kFrame);
  // The eight bytes appended after the frame must not be counted as consumed, or a reader would
  // skip the start of the next frame.
  EXPECT_EQ(consumed, kHeaderSize + sizeof order);
  CSecurityFtdcOrderField read;
  ASSERT_TRUE(ReadRecord(decoded, &read));
  // The fields are 21, 81 and 21 bytes wide and full, so ReadText has to stop at the width of the
  // field instead of looking for a zero.
  EXPECT_EQ(ReadText(read.order_ref), std::string(21, 'A'));
  EXPECT_EQ(ReadText(read.status_msg), std::string(81, 'A'));
  EXPECT_EQ(ReadText(read.order_sys_id), std::string(21, 'A'));
}
