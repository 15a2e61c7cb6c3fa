/*
 * Checks text conversion between GBK and UTF-8, through the one-shot ConvertText and through a
 * TextConverter kept for several texts. Both report failure as std::nullopt, which the tests keep
 * apart from a successful empty string. The cases cover truncated and invalid input, growing
 * output, unknown character sets and reuse after a failure.
 */
#include "text_converter.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

const char kGbkZhong[] = "\xd6\xd0";       // one GBK character
const char kUtf8Zhong[] = "\xe4\xb8\xad";  // the same character in UTF-8

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(TextConverter, ConvertTextCases) {
  struct Case {
    const char* name;
    const char* to;
    const char* from;
    std::string in;
    // std::nullopt means the whole text is refused: "ab\xd6" does not yield the "ab" that precedes
    // the cut character.
    std::optional<std::string> out;
  };
  // The long row turns 6000 bytes into 9000. The last row succeeds despite its unknown set,
  // because an empty text gives an empty result.
  const Case cases[] = {
      {"ascii", "UTF-8", "GBK", "abc 123", std::string("abc 123")},
      {"one character", "UTF-8", "GBK", kGbkZhong, std::string(kUtf8Zhong)},
      {"mixed", "UTF-8", "GBK", std::string("a") + kGbkZhong + "z",
       std::string("a") + kUtf8Zhong + "z"},
      {"empty", "UTF-8", "GBK", "", std::string()},
      {"half a character at the end", "UTF-8", "GBK", "ab\xd6", std::nullopt},
      {"invalid bytes", "UTF-8", "GBK", "a\xff\xff", std::nullopt},
      // The largest growth, 2 bytes to 3, over a long text: the output area suffices.
      {"long growing text", "UTF-8", "GBK", Repeat(kGbkZhong, 3000), Repeat(kUtf8Zhong, 3000)},
      {"back to GBK", "GBK", "UTF-8", std::string("x") + kUtf8Zhong, std::string("x") + kGbkZhong},
      {"cut UTF-8 sequence", "GBK", "UTF-8", "x\xe4\xb8", std::nullopt},
      {"invalid UTF-8", "GBK", "UTF-8", "x\xc3(", std::nullopt},
      {"no GBK form", "GBK", "UTF-8", "x\xf0\x9f\x98\x80", std::nullopt},
      {"unknown character set", "UTF-8", "NO-SUCH-SET", "abc", std::nullopt},
      {"unknown character set, empty", "UTF-8", "NO-SUCH-SET", "", std::string()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ConvertText(c.to, c.from, c.in), c.out) << c.name;
  }
}

// One converter reused: a failed text leaves no state behind for the next one.
TEST(TextConverter, ReusedAfterFailure) {
  TextConverter converter("UTF-8", "GBK");
  ASSERT_TRUE(converter.valid());
  EXPECT_EQ(converter.Convert("ab\xd6"), std::nullopt);
  // Had the lone \xd6 above been remembered, it would pair with this text's first byte and spoil
  // the result.
  EXPECT_EQ(converter.Convert(kGbkZhong), std::optional<std::string>(kUtf8Zhong));
  EXPECT_EQ(converter.Convert(""), std::optional<std::string>(std::string()));
}

TEST(TextConverter, InvalidConverterRefusesEveryText) {
  TextConverter converter("UTF-8", "NO-SUCH-SET");
  EXPECT_FALSE(converter.valid());
  EXPECT_EQ(converter.Convert("abc"), std::nullopt);
  // Unlike ConvertText, which returns an empty string for empty input with the same unknown set,
  // an invalid converter refuses even this.
  EXPECT_EQ(converter.Convert(""), std::nullopt);
}

}  // namespace
