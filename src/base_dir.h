// Where the gateway keeps its log and flow directories, and the checks that make them the
// gateway's own. Main thread, start-up only (MakeOwnDirectory also from the tests).
#pragma once

#include <string>

// The temporary directory + "/qx/". The temporary directory is TEMP when it is set and
// fits a 1024-byte buffer with its terminating zero, otherwise TMPDIR under the same
// rule, otherwise "/tmp".
std::string BaseDirectory();

// How a directory the gateway writes into turned out.
enum class OwnDirectory {
  kReady,         // a real directory of this user (created with mode 0700 when missing)
  kNotOurs,       // a symbolic link, or it belongs to another user: never written into
  kCannotCreate,  // missing and cannot be made, or not a directory
};

struct OwnDirectoryCheck {
  OwnDirectory outcome = OwnDirectory::kReady;
  std::string reason;  // for a refusal: "<path> is a symbolic link", "<path>: <error>", ...
};

// Makes `path` (one level; its parent must exist) with mode 0700 when it is missing and
// checks, without following a link, that it is a directory owned by the effective user.
// A directory that exists already keeps its mode.
OwnDirectoryCheck MakeOwnDirectory(const std::string& path);
