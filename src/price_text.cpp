#include "price_text.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <system_error>

namespace {

// Below this the hundredfold fits an int64 with room to spare.
constexpr double kFastBound = 1e15;

// A long double holds a double times 100 exactly (53 + 7 bits) where its significand has
// 64 bits or more (x86-64's 80-bit format, the 128-bit one of arm64).
constexpr bool kExactHundredfold = std::numeric_limits<long double>::digits >= 64;

std::optional<std::size_t> ByToChars(double price, char* out, std::size_t size) {
  const std::to_chars_result r = std::to_chars(out, out + size, price, std::chars_format::fixed, 2);
  if (r.ec != std::errc()) return std::nullopt;
  return static_cast<std::size_t>(r.ptr - out);
}

}  // namespace

std::optional<std::size_t> PriceText(double price, char* out, std::size_t size) {
  if (!std::isfinite(price)) return std::nullopt;
  if (!kExactHundredfold || !(std::fabs(price) < kFastBound)) return ByToChars(price, out, size);
  // Exact, so rounding it to an integer in the default mode (to nearest, ties to even)
  // rounds the binary value as printf does.
  const long double hundredfold = static_cast<long double>(price) * 100.0L;
  auto cents = static_cast<std::uint64_t>(std::fabs(std::nearbyint(hundredfold)));
  // Digits backwards: two decimals, the point, then at least one integer digit.
  char digits[24];
  char* p = digits + sizeof(digits);
  *--p = static_cast<char>('0' + cents % 10);
  cents /= 10;
  *--p = static_cast<char>('0' + cents % 10);
  cents /= 10;
  *--p = '.';
  do {
    *--p = static_cast<char>('0' + cents % 10);
    cents /= 10;
  } while (cents > 0);
  // Any negative value keeps its sign, -0.0 and those that round to zero too.
  if (std::signbit(price)) *--p = '-';
  const auto length = static_cast<std::size_t>(digits + sizeof(digits) - p);
  if (length > size) return std::nullopt;
  for (std::size_t i = 0; i < length; ++i) out[i] = p[i];
  return length;
}
