// Views of the text fields of the broker's records, for the return paths that only copy
// or look up a field: no string is made for it.
//
// Threads: no state; any thread.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

// The text of a char field up to its first zero byte, bounded by the field's width (as
// ReadText reads it). Valid as long as the record.
template <std::size_t N>
std::string_view FieldText(const char (&field)[N]) {
  return std::string_view(field, strnlen(field, N));
}
