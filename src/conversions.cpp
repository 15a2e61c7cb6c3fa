#include "conversions.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "text_converter.h"

namespace {

bool EqualsIgnoreCase(const std::string& a, const char* b) {
  std::size_t i = 0;
  for (; i < a.size() && b[i] != '\0'; ++i) {
    // The casts matter: tolower is undefined for a negative char, which bytes above 0x7F can be.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  // Both texts must end together, so neither "ss" nor "sse2" matches "sse".
  return i == a.size() && b[i] == '\0';
}

}  // namespace

std::string ToBrokerExchange(const std::string& exchange) {
  if (exchange == "SHSE" || exchange == "shse") return "SSE";
  if (exchange == "SZSE" || exchange == "szse") return "SZE";
  return exchange;
}

std::string ToPlatformExchange(const std::string& exchange_id) {
  if (EqualsIgnoreCase(exchange_id, "sse")) return "SHSE";
  if (EqualsIgnoreCase(exchange_id, "sze")) return "SZSE";
  return exchange_id;
}

std::string GbkToUtf8(const std::string& gbk) {
  // At most twice the input's bytes: a text whose conversion would be longer (the lone
  // byte 0x80, read as a three-byte sign) gives the empty text, as documented.
  return ConvertText("UTF-8", "GBK", gbk, 2 * gbk.size()).value_or(std::string());
}

bool AnswerSucceeded(const CSecurityFtdcRspInfoField* info) {
  return info == nullptr || info->error_id == 0;
}

std::string ErrorText(const CSecurityFtdcRspInfoField* info) {
  if (info == nullptr || info->error_id == 0) return std::string();
  char text[128] = {};
  // snprintf bounds the text to the buffer, its terminating zero included. Error id 7 with the
  // message "x" gives "7(x)".
  std::snprintf(text, sizeof(text), "%d(%s)", info->error_id, ReadText(info->error_msg).c_str());
  return text;
}

int32_t ToInt32Clamped(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  // Accumulated as a magnitude in 64 bits; it stops growing once beyond int32's range.
  const int64_t limit = static_cast<int64_t>(std::numeric_limits<int32_t>::max()) + 1;
  int64_t magnitude = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    // Further digits are read but ignored once the magnitude passes 2147483648, so a text of any
    // length cannot overflow 64 bits. For "99999999999" it stops at 9999999999, which is then
    // clamped to 2147483647.
    if (magnitude <= limit) magnitude = magnitude * 10 + (text[i] - '0');
  }
  int64_t value = negative ? -magnitude : magnitude;
  if (value > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (value < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

int32_t TruncToInt32Clamped(double value) {
  // NaN fails both comparisons below and would reach the cast, which is undefined for it.
  if (std::isnan(value)) return 0;
  double cut = std::trunc(value);
  // Range checks come before the cast because casting an out-of-range double is undefined. -3.7
  // becomes -3, and 3e9 becomes 2147483647.
  if (cut >= static_cast<double>(std::numeric_limits<int32_t>::max()))
    return std::numeric_limits<int32_t>::max();
  if (cut <= static_cast<double>(std::numeric_limits<int32_t>::min()))
    return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(cut);
}

double ToDouble(std::string_view text) {
  // from_chars reads what strtod reads, correctly rounded alike, when the text is a plain
  // decimal number it takes whole; anything else (blanks, a sign '+', hexadecimal, a
  // tail) goes to strtod itself.
  double value = 0;
  const char* end = text.data() + text.size();
  const std::from_chars_result r = std::from_chars(text.data(), end, value);
  if (r.ec == std::errc() && r.ptr == end && !text.empty()) return value;
  return std::strtod(std::string(text).c_str(), nullptr);
}
