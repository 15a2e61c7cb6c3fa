#include "flow_position.h"

#include <boost/filesystem.hpp>
#include <cstdio>
#include <fstream>

namespace traderapi {
namespace {

std::string FlowFile(const std::string& flow_dir) { return flow_dir + "private.flow"; }

}  // namespace

int32_t LoadFlowPosition(const std::string& flow_dir) {
  std::ifstream in(FlowFile(flow_dir));
  long long value = 0;
  if (!(in >> value) || value < 0 || value > INT32_MAX) return 0;
  return static_cast<int32_t>(value);
}

bool SaveFlowPosition(const std::string& flow_dir, int32_t sequence_no) {
  boost::system::error_code ec;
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
