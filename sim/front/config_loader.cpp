/*
 * Reads the simulator's JSON configuration and moves its saved state between disk and FrontState,
 * reporting failure through a bool and, for the loaders, an error text. DefaultConfigPath probes
 * paths relative to the running executable before it falls back to a fixed one. Saving goes
 * through a temporary file, so a failed write leaves the previous state file in place.
 */
#include "config_loader.h"

#include <google/protobuf/util/json_util.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace ltsfront {

bool LoadConfig(const std::string& path, FrontConfig* config, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot open " + path;
    return false;
  }
  std::stringstream text;
  text << in.rdbuf();
  google::protobuf::util::JsonParseOptions options;
  // A misspelled or unknown key fails the load instead of being dropped silently.
  options.ignore_unknown_fields = false;
  auto status = google::protobuf::util::JsonStringToMessage(text.str(), config, options);
  if (!status.ok()) {
    *error = path + ": " + std::string(status.message());
    return false;
  }
  return true;
}

std::string DefaultConfigPath() {
  char exe[4096];
  // readlink writes no terminator, so one byte is kept back for it.
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n > 0) {
    exe[n] = '\0';
    const boost::filesystem::path dir = boost::filesystem::path(exe).parent_path();
    // Beside the executable (a copied build), then where an installed package puts it.
    for (const boost::filesystem::path& candidate :
         {dir / "demo-config.json", dir / LTS_FRONT_INSTALLED_CONFIG}) {
      boost::system::error_code ec;
      if (boost::filesystem::is_regular_file(candidate, ec)) return candidate.string();
    }
  }
  return LTS_FRONT_DEMO_CONFIG;
}

bool LoadStateFile(const std::string& path, FrontState* state, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "no state file " + path;
    return false;
  }
  if (!state->ParseFromIstream(&in)) {
    *error = "state file " + path + " does not parse";
    return false;
  }
  return true;
}

bool SaveStateFile(const std::string& path, const FrontState& state) {
  std::string temp = path + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    // The flush brings out a write error, such as a full disk, before the rename replaces the good
    // file.
    if (!out || !state.SerializeToOstream(&out) || !out.flush()) return false;
  }
  return std::rename(temp.c_str(), path.c_str()) == 0;
}

}  // namespace ltsfront
