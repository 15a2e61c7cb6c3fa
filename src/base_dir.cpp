#include "base_dir.h"

#include <cstdlib>
#include <cstring>

namespace {
constexpr std::size_t kEnvBufferSize = 1024;

bool ReadEnv(const char* name, std::string* value) {
  const char* raw = std::getenv(name);
  if (raw == nullptr || *raw == '\0' || std::strlen(raw) >= kEnvBufferSize) return false;
  *value = raw;
  return true;
}
}  // namespace

std::string BaseDirectory() {
  std::string temp;
  if (!ReadEnv("TEMP", &temp) && !ReadEnv("TMPDIR", &temp)) temp = "/tmp";
  return temp + "/qx/";
}
