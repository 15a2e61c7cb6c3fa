/*
 * Checks the pure conversions between the broker's records and the platform's messages: exchange
 * codes, text encoding, numbers, answer texts, order statuses, reject reasons, fill ids and order
 * keys. Most tests walk a table of inputs and expected results and print the failing input, so a
 * new case is normally one more row. The tests share no state and may run in any order. Several
 * cases fill fixed-width fields to the last byte, because such a field may arrive without a
 * terminating zero and must still be read within its width.
 */
#include "conversions.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "enums.pb.h"
#include "order_codes.h"
#include "order_key.h"
#include "trade_identity.h"
#include "trader_errors.h"

// The two directions treat letter case differently. Towards the broker only the all-upper and
// all-lower spellings are translated, so "shse" gives "SSE" but "Shse" passes unchanged. Towards
// the platform the broker's code is matched in mixed case too, so "sZe" gives "SZSE". Codes that
// are not translated, the empty one included, come back as they were; "SSEX" makes sure that a
// mere prefix does not match.
TEST(Conversions, ExchangeCodesBothWays) {
  struct Case {
    const char* in;
    const char* to_broker;
    const char* to_platform;
  };
  const Case cases[] = {
      {"SHSE", "SSE", "SHSE"},     {"shse", "SSE", "shse"},  {"Shse", "Shse", "Shse"},
      {"SZSE", "SZE", "SZSE"},     {"szse", "SZE", "szse"},  {"sZSE", "sZSE", "sZSE"},
      {"SSE", "SSE", "SHSE"},      {"sse", "sse", "SHSE"},   {"Sse", "Sse", "SHSE"},
      {"SZE", "SZE", "SZSE"},      {"sZe", "sZe", "SZSE"},   {"", "", ""},
      {"CFFEX", "CFFEX", "CFFEX"}, {"SSEX", "SSEX", "SSEX"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ToBrokerExchange(c.in), c.to_broker) << c.in;
    EXPECT_EQ(ToPlatformExchange(c.in), c.to_platform) << c.in;
  }
}

TEST(Conversions, GbkToUtf8) {
  // ASCII bytes are the same in both encodings.
  EXPECT_EQ(GbkToUtf8("abc 123"), "abc 123");
  EXPECT_EQ(GbkToUtf8("\xd6\xd0"), "\xe4\xb8\xad");  // one GBK character, 3 UTF-8 bytes
  EXPECT_EQ(GbkToUtf8("a\xd6\xd0z"),
            "a\xe4\xb8\xad"
            "z");
  // The two good characters before the broken one are dropped as well: a failed conversion gives
  // an empty text, not a partial one.
  EXPECT_EQ(GbkToUtf8("ab\xd6"), "");  // ends in half a character
  // A conversion longer than twice the input gives nothing (the fuzz target's bound):
  // the lone byte 0x80 would become a three-byte sign.
  EXPECT_EQ(GbkToUtf8("\x80"), "");
  EXPECT_EQ(GbkToUtf8(""), "");
}

TEST(Conversions, AnswerSucceeded) {
  // An answer without an info record counts as success.
  EXPECT_TRUE(AnswerSucceeded(nullptr));
  const int error_ids[] = {kErrNone, kErrNoCash, -1, 1};
  for (int error_id : error_ids) {
    CSecurityFtdcRspInfoField info;
    std::memset(&info, 0, sizeof(info));
    info.error_id = error_id;
    // Only id 0 is a success; negative ids are failures just like positive ones.
    EXPECT_EQ(AnswerSucceeded(&info), error_id == 0) << error_id;
  }
}

TEST(Conversions, ErrorText) {
  CSecurityFtdcRspInfoField info;
  std::memset(&info, 0, sizeof(info));
  info.error_id = kErrNoCash;
  CopyText(info.error_msg, "x");
  EXPECT_EQ(ErrorText(&info), "31(x)");
  info.error_id = kErrNone;
  // The message field still holds "x" here: the id alone decides that there is no error text.
  EXPECT_EQ(ErrorText(&info), "");
  EXPECT_EQ(ErrorText(nullptr), "");

  // A message filling its whole field without a terminating zero is read within the field.
  info.error_id = -2147483647;
  std::memset(info.error_msg, 'm', sizeof(info.error_msg));
  // The padding gets a different letter, so a read that ran on from the message into it would put
  // p's into the text.
  std::memset(info.pad_85, 'p', sizeof(info.pad_85));
  const std::string text = ErrorText(&info);
  // The longest possible text (95 characters) stays below the 127-character cut.
  EXPECT_EQ(text, "-2147483647(" + std::string(81, 'm') + ")");
}

TEST(Conversions, ToInt32ClampedMatchesAtoiInRange) {
  const char* in_range[] = {"0", "5", "-17",        "+42",         "  12ab", "\t-3:", "x",
                            "",  "-", "2147483647", "-2147483648", "007",    "1 2"};
  // atoi serves as the reference only for values that fit an int, since its behaviour beyond that
  // range is undefined. The out-of-range texts below are therefore compared with fixed limits.
  for (const char* text : in_range) EXPECT_EQ(ToInt32Clamped(text), std::atoi(text)) << text;
  // One above the largest int32 value: it must stick at the limit, not wrap to a negative number.
  EXPECT_EQ(ToInt32Clamped("2147483648"), INT32_MAX);
  EXPECT_EQ(ToInt32Clamped("-99999999999999999999999"), INT32_MIN);
  EXPECT_EQ(ToInt32Clamped("99999999999999999999999"), INT32_MAX);
}

TEST(Conversions, ToDoubleMatchesStrtod) {
  // Plain prices take the quick path; the rest must still read as strtod reads them.
  const char* texts[] = {"10.50",
                         "0",
                         "-0",
                         "0.1",
                         "123456789.123456789",
                         "1e5",
                         "2.5E-3",
                         "1e999",
                         "-1e999",
                         "1e-320",
                         " 10.5",
                         "+10.5",
                         "0x1A",
                         "10.5abc",
                         "10.",
                         ".5",
                         "",
                         "-",
                         "abc",
                         "inf",
                         "nan",
                         "1e",
                         "9007199254740993"};
  // The list mixes plain decimals with what a quick path could get wrong: exponents, overflow to
  // infinity, a subnormal (1e-320), hexadecimal, leading blanks, trailing letters, and
  // 9007199254740993, which is 2^53 + 1 and has no exact double.
  for (const char* text : texts) {
    const double expected = std::strtod(text, nullptr);
    const double got = ToDouble(text);
    // NaN compares unequal even to itself, so it needs its own check.
    if (std::isnan(expected)) {
      EXPECT_TRUE(std::isnan(got)) << text;
    } else {
      EXPECT_EQ(got, expected) << text;
      // -0.0 == 0.0 holds, so only the sign bit shows whether "-0" kept its sign.
      EXPECT_EQ(std::signbit(got), std::signbit(expected)) << text;
    }
  }
  // A field's view ends at its width, whatever follows it in memory.
  const char field[] = {'1', '2', '.', '5', '9', '9'};
  // The four-character view is "12.5"; reading on to the end of the array would give 12.599.
  EXPECT_EQ(ToDouble(std::string_view(field, 4)), 12.5);
}

TEST(Conversions, TruncToInt32Clamped) {
  EXPECT_EQ(TruncToInt32Clamped(250.75), 250);
  // Truncation goes towards zero: -3.9 gives -3, where rounding down would give -4.
  EXPECT_EQ(TruncToInt32Clamped(-3.9), -3);
  EXPECT_EQ(TruncToInt32Clamped(1e12), INT32_MAX);
  EXPECT_EQ(TruncToInt32Clamped(-1e12), INT32_MIN);
  // NaN has no nearest limit to clamp to and is defined as 0; a plain cast of it would be
  // undefined behaviour.
  EXPECT_EQ(TruncToInt32Clamped(std::nan("")), 0);
}

TEST(OrderCodes, ToOrderStatus) {
  // Codes '2' and '4' both become Expired, so the mapping cannot be reversed. A character outside
  // '0' to '5' gives -1, which callers must tell apart from a status.
  const std::pair<char, int32_t> cases[] = {{'0', message::OrderStatus_Filled},
                                            {'1', message::OrderStatus_PartiallyFilled},
                                            {'2', message::OrderStatus_Expired},
                                            {'3', message::OrderStatus_New},
                                            {'4', message::OrderStatus_Expired},
                                            {'5', message::OrderStatus_Canceled},
                                            {'6', -1},
                                            {'a', -1},
                                            {'\0', -1}};
  for (const auto& c : cases) EXPECT_EQ(ToOrderStatus(c.first), c.second) << c.first;
}

TEST(OrderCodes, ToRejectReason) {
  // The expected values come from two enums, one for rejected orders and one for rejected cancels,
  // which is why the table holds plain int32_t. Codes without a reason of their own fall back to
  // UnknownReason: 51 still means too small a position, while 52 is already unknown.
  const std::pair<int32_t, int32_t> cases[] = {
      {kErrUnknownInstrument, message::OrderRejectReason_IllegalSymbol},
      {17, message::OrderRejectReason_IllegalSymbol},
      {18, message::CancelOrderRejectReason_BrokerOption},
      {19, message::CancelOrderRejectReason_BrokerOption},
      {20, message::CancelOrderRejectReason_BrokerOption},
      {21, message::CancelOrderRejectReason_BrokerOption},
      {23, message::CancelOrderRejectReason_UnknownOrder},
      {kErrUnknownOrder, message::CancelOrderRejectReason_UnknownOrder},
      {24, message::CancelOrderRejectReason_AlreadyInPendingCancel},
      {kErrOrderFinal, message::CancelOrderRejectReason_OrderFinalized},
      {kErrNoPosition, message::OrderRejectReason_NoEnoughPosition},
      {50, message::OrderRejectReason_NoEnoughPosition},
      {51, message::OrderRejectReason_NoEnoughPosition},
      {kErrNoCash, message::OrderRejectReason_NoEnoughCash},
      {kErrBadVolume, message::OrderRejectReason_UnknownReason},
      {kErrBadPrice, message::OrderRejectReason_UnknownReason},
      {kErrNone, message::OrderRejectReason_UnknownReason},
      {-1, message::OrderRejectReason_UnknownReason},
      {52, message::OrderRejectReason_UnknownReason}};
  for (const auto& c : cases) EXPECT_EQ(ToRejectReason(c.first), c.second) << c.first;
}

// The fill's identity: exchange id and trade id without the blanks around them, the
// whole field read when it lacks its terminating zero.
TEST(Conversions, ExecIdOfTrade) {
  struct Case {
    const char* exchange_id;
    const char* trade_id;
    const char* exec_id;
  };
  const Case cases[] = {
      {"SSE", "0000000042", "SSE:0000000042"},
      {" SSE ", "  42\t", "SSE:42"},
      {"\tSZE\r\n", "7 8", "SZE:7 8"},  // blanks inside stay
      {"   ", "", ":"},
      {"", "   1", ":1"},
  };
  for (const Case& c : cases) {
    // Zeroing the record for each case keeps the rest of every field at zero after a shorter text
    // is copied in.
    CSecurityFtdcTradeField trade{};
    CopyText(trade.exchange_id, c.exchange_id);
    CopyText(trade.trade_id, c.trade_id);
    // The colon is written even when both parts trim to nothing, as the ":" row shows.
    EXPECT_EQ(MakeExecId(trade), c.exec_id) << c.exchange_id << "|" << c.trade_id;
  }
  // Both fields are filled to the last byte, so neither has a zero to stop at and only the field
  // sizes can bound the read.
  CSecurityFtdcTradeField full{};
  std::memset(full.exchange_id, 'E', sizeof(full.exchange_id));
  std::memset(full.trade_id, '9', sizeof(full.trade_id));
  EXPECT_EQ(MakeExecId(full), std::string(sizeof(full.exchange_id), 'E') + ":" +
                                  std::string(sizeof(full.trade_id), '9'));
}

// The order key: the reference up to its first zero byte, the whole key at most 127
// characters.
TEST(Conversions, OrderKeyText) {
  EXPECT_EQ(MakeOrderKey(7, 9, "14"), "7:9:14");
  // The smallest int32 is spelled as a subtraction because the literal 2147483648 does not fit an
  // int. An empty reference leaves the key ending in its colon.
  EXPECT_EQ(MakeOrderKey(-2147483647 - 1, 2147483647, ""), "-2147483648:2147483647:");
  // The length 3 keeps the zero byte and the "6" after it in the string. The literal is split
  // because "\06" would be read as a single octal escape.
  EXPECT_EQ(MakeOrderKey(1, 2,
                         std::string("5\0"
                                     "6",
                                     3)),
            "1:2:5");
  const std::string long_ref(200, 'r');
  const OrderKeyText key(1, 2, long_ref);
  // The prefix "1:2:" takes 4 of the 127 characters, which leaves 123 of the 200 r's.
  EXPECT_EQ(key.view().size(), 127u);
  EXPECT_EQ(key.str(), "1:2:" + std::string(123, 'r'));
}
