/*
 * Both overloads share one template and differ only in number type and digit limit.
 */
#include "decimal_text.h"

namespace {

template <typename Number>
bool ParseBounded(const std::string& text, std::size_t max_digits, Number lo, Number hi,
                  Number* out) {
  // Checking the length before the loop keeps value * 10 + digit from overflowing: 9 digits reach
  // at most 999999999, which fits int.
  if (text.empty() || text.size() > max_digits) return false;
  Number value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value < lo || value > hi) return false;
  *out = value;
  return true;
}

}  // namespace

bool ParseDecimal(const std::string& text, int lo, int hi, int* out) {
  return ParseBounded(text, kMaxDecimalDigits, lo, hi, out);
}

bool ParseDecimal(const std::string& text, long long lo, long long hi, long long* out) {
  return ParseBounded(text, kMaxWideDecimalDigits, lo, hi, out);
}
