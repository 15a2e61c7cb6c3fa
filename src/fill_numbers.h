// FillNumbers: the message number (ovra.h) each fill sent to the platform went out with,
// by its exec_id, kept for the process's life so that a fill told again is sent once.
// It holds one entry per fill of the day, so it is built for millions: the entries sit in
// a TextMap (text_map.h) with the number as its 8 bytes, with no allocation per fill and
// no long stop of the trade path when the table grows.
//
// Not thread-safe: its owner (OrderFlow) guards it with the report lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "text_map.h"

class FillNumbers {
 public:
  // The number the fill went out with, if it was sent.
  std::optional<std::uint64_t> Find(std::string_view exec_id) const;
  // Records (or replaces) the fill's number.
  void Set(std::string_view exec_id, std::uint64_t number);
  // Forgets the fill; false when it was not recorded.
  bool Erase(std::string_view exec_id) { return numbers_.Erase(exec_id); }
  std::size_t size() const { return numbers_.size(); }

 private:
  TextMap numbers_;  // exec_id -> the number's bytes (this host's order)
};
