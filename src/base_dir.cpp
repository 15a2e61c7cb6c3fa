/*
 * Chooses the base directory from the environment, and makes or checks a single directory: mkdir
 * first, then lstat on whatever stands at the path.
 */
#include "base_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {
constexpr std::size_t kEnvBufferSize = 1024;

bool ReadEnv(const char* name, std::string* value) {
  const char* raw = std::getenv(name);
  // 1023 characters pass and 1024 do not: the terminating zero needs the last byte.
  if (raw == nullptr || *raw == '\0' || std::strlen(raw) >= kEnvBufferSize) return false;
  *value = raw;
  return true;
}

OwnDirectoryCheck Refused(OwnDirectory outcome, std::string reason) {
  return {outcome, std::move(reason)};
}
}  // namespace

std::string BaseDirectory() {
  std::string temp;
  if (!ReadEnv("TEMP", &temp) && !ReadEnv("TMPDIR", &temp)) temp = "/tmp";
  return temp + "/qx/";
}

OwnDirectoryCheck MakeOwnDirectory(const std::string& path) {
  // Trailing slashes must go, because lstat on "link/" would follow the link and hide it from the
  // check below.
  std::string dir = path;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  // An existing entry is no error here; the checks below judge its kind and owner.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Refused(OwnDirectory::kCannotCreate, dir + ": " + std::strerror(errno));
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    return Refused(OwnDirectory::kCannotCreate, dir + ": " + std::strerror(errno));
  }
  if (S_ISLNK(st.st_mode)) return Refused(OwnDirectory::kNotOurs, dir + " is a symbolic link");
  if (st.st_uid != ::geteuid()) {
    return Refused(OwnDirectory::kNotOurs,
                   dir + " belongs to another user (uid " + std::to_string(st.st_uid) + ")");
  }
  if (!S_ISDIR(st.st_mode))
    return Refused(OwnDirectory::kCannotCreate, dir + " is not a directory");
  return {};
}
