#include "decimal_text.h"

bool ParseDecimal(const std::string& text, int lo, int hi, int* out) {
  if (text.empty() || text.size() > kMaxDecimalDigits) return false;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value < lo || value > hi) return false;
  *out = value;
  return true;
}
