#include "text_converter.h"

#include <vector>

namespace {

const iconv_t kNoConversion = reinterpret_cast<iconv_t>(-1);
const std::size_t kFailed = static_cast<std::size_t>(-1);

}  // namespace

TextConverter::TextConverter(const char* to, const char* from) : cd_(iconv_open(to, from)) {}

TextConverter::~TextConverter() {
  if (valid()) iconv_close(cd_);
}

bool TextConverter::valid() const { return cd_ != kNoConversion; }

std::optional<std::string> TextConverter::Convert(const std::string& text, std::size_t max_output) {
  if (!valid()) return std::nullopt;
  if (text.empty()) return std::string();
  iconv(cd_, nullptr, nullptr, nullptr, nullptr);  // back to the initial state

  // Four output bytes per input byte hold any text converted into UTF-8 or GBK, so an
  // exhausted output area means a converter this was not made for, or a caller's bound
  // passed: it fails as well.
  std::vector<char> in(text.begin(), text.end());
  std::vector<char> out(max_output != 0 ? max_output : text.size() * 4 + 4);
  char* in_ptr = in.data();
  std::size_t in_left = in.size();
  char* out_ptr = out.data();
  std::size_t out_left = out.size();
  if (iconv(cd_, &in_ptr, &in_left, &out_ptr, &out_left) == kFailed) return std::nullopt;
  if (iconv(cd_, nullptr, nullptr, &out_ptr, &out_left) == kFailed) return std::nullopt;
  return std::string(out.data(), out.size() - out_left);
}

std::optional<std::string> ConvertText(const char* to, const char* from, const std::string& text,
                                       std::size_t max_output) {
  if (text.empty()) return std::string();
  TextConverter converter(to, from);
  return converter.Convert(text, max_output);
}
