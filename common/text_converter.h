// Text conversion between character sets (GBK and UTF-8 here) with iconv. TextConverter
// owns one conversion descriptor, opened on construction and closed on destruction;
// ConvertText makes one for a single text.
//
// A text is converted whole or not at all: an invalid or incomplete sequence gives no
// text, never a partial one. What a caller shows instead (the empty text, a marker) is the
// caller's choice, through the std::optional.
//
// Threads: an iconv descriptor keeps conversion state, so one TextConverter is used by
// one thread at a time; ConvertText keeps no state and may be called from any thread.
#pragma once

#include <iconv.h>

#include <optional>
#include <string>

class TextConverter {
 public:
  // Iconv names of the target and the source character set, e.g. ("UTF-8", "GBK").
  TextConverter(const char* to, const char* from);
  ~TextConverter();
  TextConverter(const TextConverter&) = delete;
  TextConverter& operator=(const TextConverter&) = delete;

  // False when iconv cannot convert between the two character sets.
  bool valid() const;

  // The whole of text converted; the empty text for empty input; nullopt when the
  // converter is not valid, text holds an invalid or incomplete sequence, or the result
  // would pass max_output bytes (0: four bytes per input byte, enough for any text
  // between UTF-8 and GBK).
  std::optional<std::string> Convert(const std::string& text, std::size_t max_output = 0);

 private:
  iconv_t cd_;
};

// Converts one text with a converter of its own; the empty text for empty input (without
// opening a converter), otherwise as TextConverter::Convert.
std::optional<std::string> ConvertText(const char* to, const char* from, const std::string& text,
                                       std::size_t max_output = 0);
