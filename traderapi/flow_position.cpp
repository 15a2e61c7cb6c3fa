/*
 * Keeps one number in a text file: a save fills a temporary file beside the real one and renames
 * it into place, so a later load does not meet a half-written number.
 */
#include "flow_position.h"

#include <boost/filesystem.hpp>
#include <cstdio>
#include <fstream>
#include <limits>

namespace traderapi {
namespace {

// The name is appended as is, so flow_dir must be empty or end in a separator: "flow/" gives
// "flow/private.flow".
std::string FlowFile(const std::string& flow_dir) { return flow_dir + "private.flow"; }

}  // namespace

std::optional<uint32_t> LoadFlowPosition(const std::string& flow_dir) {
  std::ifstream in(FlowFile(flow_dir));
  long long value = 0;
  if (!(in >> value)) return std::nullopt;
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<uint32_t>::max())
    return std::nullopt;
  // Adding 2^32 restores the unsigned number: -1 becomes 4294967295.
  if (value < 0) value += 1LL << 32;
  return static_cast<uint32_t>(value);
}

bool SaveFlowPosition(const std::string& flow_dir, uint32_t sequence_no) {
  boost::system::error_code ec;
  // The error code is not checked here; if the directory is missing, the open below fails and the
  // flush reports it.
  if (!flow_dir.empty()) boost::filesystem::create_directories(flow_dir, ec);
  std::string path = FlowFile(flow_dir);
  std::string temp = path + ".tmp";
  {
    std::ofstream out(temp, std::ios::trunc);
    out << sequence_no << "\n";
    if (!out.flush()) return false;
  }
  return std::rename(temp.c_str(), path.c_str()) == 0;
}

}  // namespace traderapi
