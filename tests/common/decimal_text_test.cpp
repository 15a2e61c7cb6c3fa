#include "decimal_text.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

// Returned in *out when ParseDecimal refuses: a refused text must leave it untouched.
constexpr int kUntouched = -77;

TEST(DecimalText, ParseDecimalRules) {
  struct Case {
    const char* text;
    int lo;
    int hi;
    bool ok;
    int value;  // *out after the call
  };
  const Case cases[] = {
      // Empty and non-digits anywhere.
      {"", 0, kMaxNineDigitNumber, false, kUntouched},
      {" ", 0, kMaxNineDigitNumber, false, kUntouched},
      {" 5", 0, kMaxNineDigitNumber, false, kUntouched},
      {"5 ", 0, kMaxNineDigitNumber, false, kUntouched},
      {"12x", 0, kMaxNineDigitNumber, false, kUntouched},
      {"0x10", 0, kMaxNineDigitNumber, false, kUntouched},
      {"1.5", 0, kMaxNineDigitNumber, false, kUntouched},
      {"1e3", 0, kMaxNineDigitNumber, false, kUntouched},
      // No sign, neither minus nor plus.
      {"-5", INT_MIN, INT_MAX, false, kUntouched},
      {"+5", 0, kMaxNineDigitNumber, false, kUntouched},
      {"-0", 0, kMaxNineDigitNumber, false, kUntouched},
      // Digits: leading zeros count towards the nine.
      {"0", 0, kMaxNineDigitNumber, true, 0},
      {"007", 0, kMaxNineDigitNumber, true, 7},
      {"999999999", 0, kMaxNineDigitNumber, true, 999999999},
      {"000000001", 0, kMaxNineDigitNumber, true, 1},
      // Ten or more digits are refused before any overflow, whatever the range.
      {"0000000001", 0, INT_MAX, false, kUntouched},
      {"1000000000", 0, INT_MAX, false, kUntouched},
      {"2147483647", 0, INT_MAX, false, kUntouched},
      {"99999999999999999999", 0, INT_MAX, false, kUntouched},
      // The range is inclusive at both ends (the ranges the simulators' commands use).
      {"3600000", 0, 3600000, true, 3600000},
      {"3600001", 0, 3600000, false, kUntouched},
      {"0", 1, 2000000000, false, kUntouched},
      {"1", 1, 2000000000, true, 1},
      {"10", 11, 20, false, kUntouched},
      {"21", 11, 20, false, kUntouched},
      {"15", 15, 15, true, 15},
  };
  for (const Case& c : cases) {
    int out = kUntouched;
    EXPECT_EQ(ParseDecimal(c.text, c.lo, c.hi, &out), c.ok)
        << '"' << c.text << "\" in [" << c.lo << ", " << c.hi << "]";
    EXPECT_EQ(out, c.value) << '"' << c.text << '"';
  }
}

// The wide reader (byte limits): the same rules, up to eighteen digits.
TEST(DecimalText, WideParseDecimalRules) {
  struct Case {
    const char* text;
    bool ok;
    long long value;
  };
  const long long lo = 32LL << 20, hi = 512LL << 30;
  const Case cases[] = {
      {"33554432", true, 33554432},
      {"549755813888", true, 549755813888},
      {"0000000000549755813888", false, -77},  // 22 digits
      {"33554431", false, -77},
      {"549755813889", false, -77},
      {"999999999999999999", false, -77},   // 18 digits, above the range
      {"9999999999999999999", false, -77},  // 19 digits: refused before any overflow
      {"5e11", false, -77},
      {"", false, -77},
  };
  for (const Case& c : cases) {
    long long out = -77;
    EXPECT_EQ(ParseDecimal(c.text, lo, hi, &out), c.ok) << c.text;
    EXPECT_EQ(out, c.value) << c.text;
  }
}

}  // namespace
