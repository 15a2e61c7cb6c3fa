// lts-front-sim: a broker trading front for tests, demos and benchmarks.
//
// Threads: the main thread runs the one io_context (network, engine, timers, control
// commands); a small reader thread polls standard input and posts each command line to
// the io_context. The first line on standard output is "listening on HOST:PORT".
#include <easylogging++.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/program_options.hpp>
#include <csignal>
#include <iostream>
#include <thread>

#include "config_loader.h"
#include "control.h"
#include "front_engine.h"
#include "front_server.h"
#include "heap_prefault.h"

namespace asio = boost::asio;
namespace po = boost::program_options;
using namespace ltsfront;

namespace {

// Polls fd 0 and posts whole lines to the loop. Ends at end of input, when fd 0 is closed
// or invalid, or when stop is set; the simulator keeps running either way.
void ReadCommands(asio::io_context& io, std::atomic<bool>& stop,
                  std::function<void(std::string)> on_line) {
  std::string pending;
  char buffer[4096];
  while (!stop) {
    pollfd fd{0, POLLIN, 0};
    int ready = ::poll(&fd, 1, 100);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (ready == 0) continue;
    if (fd.revents & POLLNVAL) return;
    ssize_t n = ::read(0, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t newline;
    while ((newline = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, newline);
      pending.erase(0, newline + 1);
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      asio::post(io, [on_line, line] { on_line(line); });
    }
    if (pending.size() > 65536) pending.clear();  // no line is that long
  }
}

void ConfigureLogging(const std::string& log_file) {
  el::Configurations conf;
  conf.setToDefault();
  conf.setGlobally(el::ConfigurationType::Format, "%datetime{%Y-%M-%d %H:%m:%s.%g} %level %msg");
  // Standard output belongs to the listening line and the command answers.
  conf.setGlobally(el::ConfigurationType::ToStandardOutput, "false");
  conf.setGlobally(el::ConfigurationType::ToFile, log_file.empty() ? "false" : "true");
  if (!log_file.empty()) conf.setGlobally(el::ConfigurationType::Filename, log_file);
  el::Loggers::reconfigureAllLoggers(conf);
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen, config_path, state_path, final_state_path, mode_text, log_file;
  int front_id = 0, rate = -1, delay = 0, prefault_mb = 0;
  int64_t flow_start_after = 0;
  bool refuse_logins = false;
  po::options_description options("lts-front-sim options");
  options.add_options()("help", "this text")("listen",
                                             po::value(&listen)->default_value("127.0.0.1:0"),
                                             "HOST:PORT to listen on; port 0 takes a free port")(
      "config", po::value(&config_path), "JSON configuration (default: the demo configuration)")(
      "state", po::value(&state_path), "keep the state in this file across restarts")(
      "final-state", po::value(&final_state_path),
      "write the orders, trades and accounts to this file when the simulator ends "
      "(SIGINT, SIGTERM); nothing is loaded from it")(
      "front-id", po::value(&front_id), "front id given at login (default: configuration)")(
      "rate", po::value(&rate), "request-per-second limit announced at login (0: none)")(
      "delay", po::value(&delay), "hold each request this many milliseconds")(
      "mode", po::value(&mode_text), "fill mode: fill, partial, rest or market")(
      "refuse-logins", po::bool_switch(&refuse_logins), "refuse every login")(
      "flow-start-after", po::value(&flow_start_after),
      "number the first return of every private flow this plus one (0 to 4294967295; "
      "a loaded state with flows keeps its own numbering)")("log-file", po::value(&log_file),
                                                            "write log lines to this file")(
      "prefault-mb", po::value(&prefault_mb),
      "make this many MiB of heap resident at start (benchmarks: no page faults as the "
      "books grow)");
  po::variables_map vm;
  try {
    po::store(po::parse_command_line(argc, argv, options), vm);
    po::notify(vm);
  } catch (const std::exception& e) {
    std::cerr << "lts-front-sim: " << e.what() << "\n" << options;
    return 2;
  }
  if (vm.count("help")) {
    std::cout << options;
    return 0;
  }
  ConfigureLogging(log_file);

  std::string host = listen, port_text;
  std::size_t colon = listen.rfind(':');
  if (colon != std::string::npos) {
    host = listen.substr(0, colon);
    port_text = listen.substr(colon + 1);
  }
  int port = -1;
  try {
    port = std::stoi(port_text);
  } catch (const std::exception&) {
  }
  if (host.empty() || port < 0 || port > 65535) {
    std::cerr << "lts-front-sim: bad --listen \"" << listen << "\"\n";
    return 2;
  }

  FrontConfig config;
  std::string error;
  if (config_path.empty()) config_path = DefaultConfigPath();
  if (!LoadConfig(config_path, &config, &error)) {
    std::cerr << "lts-front-sim: " << error << "\n";
    return 2;
  }
  if (prefault_mb < 0 || prefault_mb > 65536) {
    std::cerr << "lts-front-sim: --prefault-mb must be 0 to 65536\n";
    return 2;
  }
  if (flow_start_after < 0 || flow_start_after > 4294967295LL) {
    std::cerr << "lts-front-sim: --flow-start-after must be 0 to 4294967295\n";
    return 2;
  }
  if (!PrefaultHeap(static_cast<std::size_t>(prefault_mb)))
    LOG(WARNING) << "front: only part of the " << prefault_mb << " MiB could be made resident";
  asio::io_context io;
  std::unique_ptr<FrontEngine> engine;
  std::unique_ptr<FrontServer> server;
  try {
    engine = std::make_unique<FrontEngine>(config, nullptr);
    server = std::make_unique<FrontServer>(io, engine.get());
    engine->set_sink(server.get());
  } catch (const std::exception& e) {
    std::cerr << "lts-front-sim: " << e.what() << "\n";
    return 2;
  }
  if (front_id > 0) engine->set_front_id(front_id);
  if (rate >= 0) engine->set_rate_limit(rate);
  if (delay > 0) server->set_delay_ms(delay);
  if (refuse_logins) engine->set_refuse_logins(true);
  engine->set_flow_start_after(static_cast<uint32_t>(flow_start_after));
  if (!mode_text.empty()) {
    FillMode mode;
    if (!ParseFillMode(mode_text, &mode)) {
      std::cerr << "lts-front-sim: unknown --mode \"" << mode_text << "\"\n";
      return 2;
    }
    engine->set_fill_mode(mode);
  }
  if (!state_path.empty()) {
    FrontState state;
    if (LoadStateFile(state_path, &state, &error)) {
      engine->LoadState(state);
      LOG(INFO) << "front: state loaded from " << state_path;
    } else {
      LOG(INFO) << "front: " << error << ", starting from the configuration";
    }
  }
  auto save = [&]() -> bool {
    if (state_path.empty()) return false;
    engine->TakeDirty();
    bool ok = SaveStateFile(state_path, engine->SaveState());
    if (!ok) LOG(ERROR) << "front: cannot write the state file " << state_path;
    return ok;
  };

  asio::ip::tcp::endpoint endpoint;
  try {
    endpoint = server->Listen(host, static_cast<unsigned short>(port));
  } catch (const std::exception& e) {
    std::cerr << "lts-front-sim: cannot listen on " << listen << ": " << e.what() << "\n";
    return 1;
  }
  std::cout << "listening on " << endpoint.address().to_string() << ":" << endpoint.port()
            << std::endl;

  // Periodic state writes, only when something changed.
  asio::steady_timer save_timer(io);
  std::function<void()> arm_save = [&] {
    save_timer.expires_after(std::chrono::milliseconds(200));
    save_timer.async_wait([&](const boost::system::error_code& ec) {
      if (ec) return;
      if (engine->TakeDirty()) save();
      arm_save();
    });
  };
  if (!state_path.empty()) arm_save();

  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (ec) return;
    server->Stop();
    save_timer.cancel();
    io.stop();
  });
  std::signal(SIGPIPE, SIG_IGN);

  std::atomic<bool> stop_reader{false};
  std::thread reader(ReadCommands, std::ref(io), std::ref(stop_reader),
                     [&](const std::string& line) {
                       std::cout << ApplyControlCommand(line, *engine, *server, save) << std::endl;
                     });
  io.run();
  stop_reader = true;
  reader.join();
  if (!state_path.empty()) save();
  if (!final_state_path.empty() &&
      !SaveStateFile(final_state_path, engine->SaveState(/*without_flow=*/true))) {
    LOG(ERROR) << "front: cannot write the final state file " << final_state_path;
    return 1;
  }
  return 0;
}
