/*
 * Compares PriceText with std::to_chars in fixed notation with two decimals, over edge values,
 * exact ties, neighbours of cent values and random magnitudes. Both helpers turn a refusal into an
 * empty string, so one comparison covers the text and whether it fits. The second test calls
 * PriceText directly, to check the size limit and the refusals themselves.
 */
#include "price_text.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <random>
#include <string>

namespace {

// What std::to_chars writes for the price, or "" when it does not fit `size`.
std::string Reference(double price, std::size_t size) {
  // Large enough for any finite double: the longest has a sign, 309 digits, the point and two
  // decimals, 313 characters. Only the `size` check can therefore refuse one.
  char out[400];
  const auto r = std::to_chars(out, out + sizeof(out), price, std::chars_format::fixed, 2);
  if (r.ec != std::errc() || static_cast<std::size_t>(r.ptr - out) > size) return "";
  return std::string(out, r.ptr);
}

std::string Written(double price, std::size_t size) {
  char out[400];
  // `size` is the limit under test, not the buffer's real length, so it must stay within 400.
  const auto length = PriceText(price, out, size);
  return length ? std::string(out, *length) : "";
}

void ExpectAsToChars(double price, std::size_t size = 40) {
  // ASSERT_EQ leaves only this function, so callers wrap the call in ASSERT_NO_FATAL_FAILURE to
  // stop at the first mismatch.
  ASSERT_EQ(Written(price, size), Reference(price, size))
      << std::hexfloat << price << std::defaultfloat << " (" << price << ")";
}

TEST(PriceTextTest, WritesWhatToCharsWrites) {
  const double cases[] = {0.0,
                          -0.0,
                          10.5,
                          10.456,
                          9.995,
                          0.005,
                          0.015,
                          0.125,
                          0.375,
                          2.675,
                          1.005,
                          -0.001,
                          -0.005,
                          -0.125,
                          -10.456,
                          1e-300,
                          std::numeric_limits<double>::denorm_min(),
                          999999999999999.9,
                          1e15,
                          -1e15,
                          1e15 - 0.125,
                          9007199254740991.0,
                          1e20,
                          1e300,
                          std::numeric_limits<double>::max(),
                          std::numeric_limits<double>::lowest()};
  for (const double price : cases) ASSERT_NO_FATAL_FAILURE(ExpectAsToChars(price));

  // Exact ties (eighths: x.125, x.375, x.625, x.875) go to the even cent, either sign.
  for (int i = -200000; i <= 200000; ++i) ASSERT_NO_FATAL_FAILURE(ExpectAsToChars(i / 8.0));
  // Cent values and their neighbours one unit in the last place away.
  for (long cents = -300000; cents <= 300000; cents += 7) {
    const double price = static_cast<double>(cents) / 100.0;
    ASSERT_NO_FATAL_FAILURE(ExpectAsToChars(price));
    ASSERT_NO_FATAL_FAILURE(ExpectAsToChars(std::nextafter(price, 1e300)));
    ASSERT_NO_FATAL_FAILURE(ExpectAsToChars(std::nextafter(price, -1e300)));
  }
  // Random prices of every magnitude up to the bound and past it, every third a half cent.
  std::mt19937_64 random(20270104);
  for (int i = 0; i < 300000; ++i) {
    const double magnitude = std::pow(10.0, std::uniform_real_distribution<double>(-4, 17)(random));
    double price = std::uniform_real_distribution<double>(-magnitude, magnitude)(random);
    // For example 3.14159 becomes (314 + 0.5) / 100 = 3.145, as near to a half cent as a double
    // gets.
    if (i % 3 == 0) price = (std::floor(price * 100.0) + 0.5) / 100.0;
    ASSERT_NO_FATAL_FAILURE(ExpectAsToChars(price));
  }
}

TEST(PriceTextTest, RefusesWhatDoesNotFitOrIsNotANumber) {
  char out[8];
  EXPECT_EQ(PriceText(12345.67, out, 8), std::optional<std::size_t>(8));
  EXPECT_EQ(std::string(out, 8), "12345.67");
  EXPECT_FALSE(PriceText(12345.67, out, 7).has_value());
  // The sign counts too: "-1234.56" needs 8 characters.
  EXPECT_FALSE(PriceText(-1234.56, out, 7).has_value());
  EXPECT_FALSE(PriceText(1e20, out, 8).has_value());  // past the fast path
  // std::to_chars does write text for NaN and infinities, so these cannot go through the
  // comparison above.
  EXPECT_FALSE(PriceText(std::nan(""), out, 8).has_value());
  EXPECT_FALSE(PriceText(std::numeric_limits<double>::infinity(), out, 8).has_value());
  EXPECT_FALSE(PriceText(-std::numeric_limits<double>::infinity(), out, 8).has_value());
}

}  // namespace
