// GbkToUtf8 over arbitrary bytes: never crashes, and what it returns is either empty or
// valid UTF-8 of at most twice the input's length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "conversions.h"

namespace {
bool IsValidUtf8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char lead = static_cast<unsigned char>(s[i]);
    size_t extra;
    if (lead < 0x80)
      extra = 0;
    else if ((lead >> 5) == 0x6)
      extra = 1;
    else if ((lead >> 4) == 0xE)
      extra = 2;
    else if ((lead >> 3) == 0x1E)
      extra = 3;
    else
      return false;
    if (i + extra >= s.size()) return false;  // sequence cut short
    for (size_t k = 1; k <= extra; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += extra + 1;
  }
  return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string gbk(reinterpret_cast<const char*>(data), size);
  const std::string utf8 = GbkToUtf8(gbk);
  if (utf8.size() > 2 * gbk.size() || !IsValidUtf8(utf8)) std::abort();
  return 0;
}
