/*
 * Turns the command line into a FrontOptions and checks the values that the parser alone does not
 * limit. ParseFrontOptions fills the structure; SplitListen and CheckRanges then work on its
 * values, so they belong after a parse that returned -1. Each reports its reason on standard error
 * and leaves the decision to exit to the caller.
 */
#include "front_options.h"

#include <boost/program_options.hpp>
#include <iostream>

namespace ltsfront {

namespace po = boost::program_options;

int ParseFrontOptions(int argc, char** argv, FrontOptions* o) {
  po::options_description options("lts-front-sim options");
  options.add_options()("help", "this text")("listen",
                                             po::value(&o->listen)->default_value("127.0.0.1:0"),
                                             "HOST:PORT to listen on; port 0 takes a free port")(
      "config", po::value(&o->config_path), "JSON configuration (default: the demo configuration)")(
      "state", po::value(&o->state_path), "keep the state in this file across restarts")(
      "final-state", po::value(&o->final_state_path),
      "write the orders, trades and accounts to this file when the simulator ends "
      "(SIGINT, SIGTERM); nothing is loaded from it")(
      "front-id", po::value(&o->front_id), "front id given at login (default: configuration)")(
      "rate", po::value(&o->rate), "request-per-second limit announced at login (0: none)")(
      "delay", po::value(&o->delay), "hold each request this many milliseconds")(
      "mode", po::value(&o->mode_text), "fill mode: fill, partial, rest or market")(
      "refuse-logins", po::bool_switch(&o->refuse_logins), "refuse every login")(
      "flow-start-after", po::value(&o->flow_start_after),
      "number the first return of every private flow this plus one (0 to 4294967295; "
      "a loaded state with flows keeps its own numbering)")("log-file", po::value(&o->log_file),
                                                            "write log lines to this file")(
      "prefault-mb", po::value(&o->prefault_mb),
      "make this many MiB of heap resident at start (benchmarks: no page faults as the "
      "books grow)");
  po::variables_map vm;
  try {
    po::store(po::parse_command_line(argc, argv, options), vm);
    // Only here are the parsed values written into *o. An option that was not given and has no
    // default here leaves its FrontOptions initialiser standing, for example rate at -1.
    po::notify(vm);
  } catch (const std::exception& e) {
    std::cerr << "lts-front-sim: " << e.what() << "\n" << options;
    return 2;
  }
  if (vm.count("help")) {
    std::cout << options;
    return 0;
  }
  return -1;
}

bool SplitListen(const std::string& listen, std::string* host, unsigned short* port) {
  std::string port_text;
  *host = listen;
  // Splits at the last colon, so "::1:7000" gives host "::1" and port text "7000".
  std::size_t colon = listen.rfind(':');
  if (colon != std::string::npos) {
    *host = listen.substr(0, colon);
    port_text = listen.substr(colon + 1);
  }
  // Stays -1 when there is no colon or no number after it, so the range test below also rejects
  // those inputs.
  int number = -1;
  try {
    number = std::stoi(port_text);
  } catch (const std::exception&) {
  }
  if (host->empty() || number < 0 || number > 65535) {
    std::cerr << "lts-front-sim: bad --listen \"" << listen << "\"\n";
    return false;
  }
  *port = static_cast<unsigned short>(number);
  return true;
}

bool CheckRanges(const FrontOptions& o) {
  if (o.prefault_mb < 0 || o.prefault_mb > 65536) {
    std::cerr << "lts-front-sim: --prefault-mb must be 0 to 65536\n";
    return false;
  }
  // The option is held in 64 bits so that -1 or 4294967296 shows up here as out of range instead
  // of wrapping into a valid 32-bit number.
  if (o.flow_start_after < 0 || o.flow_start_after > 4294967295LL) {
    std::cerr << "lts-front-sim: --flow-start-after must be 0 to 4294967295\n";
    return false;
  }
  return true;
}

}  // namespace ltsfront
