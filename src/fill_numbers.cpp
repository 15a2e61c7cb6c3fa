#include "fill_numbers.h"

#include <cstring>

std::optional<std::uint64_t> FillNumbers::Find(std::string_view exec_id) const {
  const std::optional<std::string_view> bytes = numbers_.Find(exec_id);
  if (!bytes || bytes->size() != sizeof(std::uint64_t)) return std::nullopt;
  std::uint64_t number = 0;
  std::memcpy(&number, bytes->data(), sizeof number);
  return number;
}

void FillNumbers::Set(std::string_view exec_id, std::uint64_t number) {
  char bytes[sizeof number];
  std::memcpy(bytes, &number, sizeof number);
  numbers_.Set(exec_id, std::string_view(bytes, sizeof bytes));
}
