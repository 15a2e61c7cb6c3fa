#include "clean_log.h"

#include <easylogging++.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <cerrno>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

namespace fs = boost::filesystem;

namespace {

constexpr int64_t kMaxAgeSeconds = 7 * 24 * 3600;

std::function<int64_t()> g_now;
std::function<void(const fs::path&)> g_remove;

int64_t Now() { return g_now ? g_now() : static_cast<int64_t>(std::time(nullptr)); }

void RemoveEntry(const fs::path& entry) {
  if (g_remove) {
    g_remove(entry);
  } else {
    fs::remove_all(entry);  // removes a symbolic link itself, never its target
  }
}

// The entry's own last write time (a link's own, not its target's).
int64_t LastWriteTime(const fs::path& entry) {
  struct stat st {};
  if (::lstat(entry.c_str(), &st) != 0) {
    throw fs::filesystem_error("boost::filesystem::last_write_time", entry,
                               boost::system::error_code(errno, boost::system::system_category()));
  }
  return static_cast<int64_t>(st.st_mtime);
}

// A directory that is a link, or owned by someone else, must not let them choose what we
// delete. Returns the reason to skip, or an empty text.
std::string UnsafeDirectoryReason(const fs::path& dir) {
  const std::string text = dir.string();
  struct stat st {};
  if (::lstat(text.c_str(), &st) != 0) return {};
  if (S_ISLNK(st.st_mode)) return text + " is a symbolic link; housekeeping skipped";
  if (st.st_uid != ::geteuid()) return text + " belongs to another user; housekeeping skipped";
  return {};
}

}  // namespace

void SetCleanLogClockForTest(std::function<int64_t()> now) { g_now = std::move(now); }

void SetCleanLogRemoverForTest(std::function<void(const fs::path&)> remove) {
  g_remove = std::move(remove);
}

void clean_log(const char* dir) {
  const fs::path root(dir ? dir : "");
  boost::system::error_code ec;
  fs::file_status status = fs::status(root, ec);
  if (ec || !fs::exists(status)) return;

  // The directory and its parent (the base directory) must be ours and real.
  std::string own = root.string();
  while (own.size() > 1 && own.back() == '/') own.pop_back();
  for (const fs::path& checked : {fs::path(own).parent_path(), fs::path(own)}) {
    if (checked.empty()) continue;
    std::string reason = UnsafeDirectoryReason(checked);
    if (!reason.empty()) {
      LOG(ERROR) << "clean: " << reason;
      return;
    }
  }

  try {
    std::vector<std::string> entries;
    for (fs::directory_iterator it(root), end; it != end; ++it) {
      entries.push_back(it->path().string());
    }
    const int64_t now = Now();
    for (const std::string& entry : entries) {
      if (now - LastWriteTime(entry) > kMaxAgeSeconds) {
        try {
          RemoveEntry(entry);
        } catch (const fs::filesystem_error& e) {
          LOG(ERROR) << "clean: " << e.what();
        }
      }
    }
  } catch (const fs::filesystem_error& e) {
    LOG(ERROR) << "clean: " << e.what();
  } catch (...) {
  }
}
