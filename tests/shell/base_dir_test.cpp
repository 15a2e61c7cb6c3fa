/*
 * Checks that MakeOwnDirectory accepts a missing path or an existing directory, and turns down a
 * symbolic link, another user's directory, a regular file and a path without a parent. Each table
 * case arranges its entry under a random name in a scratch root, then the outcome and part of the
 * reason are compared.
 */
#include "base_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <fstream>
#include <functional>
#include <string>

namespace fs = boost::filesystem;

namespace {

constexpr uid_t kOtherUser = 65534;

TEST(MakeOwnDirectoryTest, OnlyARealDirectoryOfThisUserIsReady) {
  const fs::path root = fs::temp_directory_path() / fs::unique_path("own-dir-%%%%-%%%%");
  fs::create_directories(root / "target");
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> arrange;  // makes (or not) the entry at the path
    OwnDirectory outcome;
    const char* reason_part;
    bool needs_root;
  };
  const Case cases[] = {
      {"missing", [](const fs::path&) {}, OwnDirectory::kReady, "", false},
      {"existing", [](const fs::path& p) { fs::create_directory(p); }, OwnDirectory::kReady, "",
       false},
      {"symbolic link to a directory",
       [&](const fs::path& p) { fs::create_directory_symlink(root / "target", p); },
       OwnDirectory::kNotOurs, "is a symbolic link", false},
      {"another user's",
       [](const fs::path& p) {
         fs::create_directory(p);
         ASSERT_EQ(::chown(p.c_str(), kOtherUser, kOtherUser), 0);
       },
       OwnDirectory::kNotOurs, "belongs to another user", true},
      {"a regular file", [](const fs::path& p) { std::ofstream(p.string()) << "x"; },
       OwnDirectory::kCannotCreate, "is not a directory", false},
      {"parent missing", [](const fs::path&) {}, OwnDirectory::kCannotCreate,
       "No such file or directory", false},
  };
  // Under this mask an ordinary mkdir mode of 0777 would give 0755, so the 0700 check below tells
  // the two apart.
  const mode_t saved_umask = ::umask(022);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) continue;  // chown to another user needs root
    fs::path path = root / fs::unique_path("d-%%%%%%");
    if (std::string(c.name) == "parent missing") path = path / "child";
    c.arrange(path);
    // The trailing slash matters for the link case: path lookup follows a link written as "link/",
    // even in lstat.
    const OwnDirectoryCheck check = MakeOwnDirectory(path.string() + "/");
    EXPECT_EQ(check.outcome, c.outcome) << check.reason;
    // An empty reason_part is found at position 0, so ready cases accept any reason.
    EXPECT_NE(check.reason.find(c.reason_part), std::string::npos) << check.reason;
    if (c.outcome == OwnDirectory::kReady && std::string(c.name) == "missing") {
      struct stat st {};
      ASSERT_EQ(::lstat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0700u);
    }
  }
  ::umask(saved_umask);
  // Anything created through the link would show up here.
  EXPECT_TRUE(fs::is_empty(root / "target"));
  fs::remove_all(root);
}

}  // namespace
