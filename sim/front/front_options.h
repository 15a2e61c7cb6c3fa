// The command line of lts-front-sim: its options, parsed and checked before anything
// starts. Main thread, before the io_context runs.
#pragma once

#include <cstdint>
#include <string>

namespace ltsfront {

struct FrontOptions {
  std::string listen = "127.0.0.1:0";
  std::string config_path;  // empty: the demo configuration
  std::string state_path;
  std::string final_state_path;
  std::string mode_text;
  std::string log_file;
  int front_id = 0;
  int rate = -1;
  int delay = 0;
  int prefault_mb = 0;
  int64_t flow_start_after = 0;
  bool refuse_logins = false;
};

// Parses the command line into *o. Returns -1 to go on, else the exit status: 0 after
// printing the help, 2 with the reason on standard error (with the option list).
int ParseFrontOptions(int argc, char** argv, FrontOptions* o);

// Splits --listen into host and port; false (with the reason on standard error) when it
// is not HOST:PORT with a port of 0 to 65535.
bool SplitListen(const std::string& listen, std::string* host, unsigned short* port);

// The range checks of --prefault-mb and --flow-start-after; false with the reason on
// standard error.
bool CheckRanges(const FrontOptions& o);

}  // namespace ltsfront
