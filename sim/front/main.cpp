// lts-front-sim: a broker trading front for tests, demos and benchmarks.
//
// Threads: the main thread runs the one io_context (network, engine, timers, control
// commands); a small reader thread polls standard input and posts each command line to
// the io_context. The first line on standard output is "listening on HOST:PORT".
#include <easylogging++.h>

#include <atomic>
#include <boost/asio.hpp>
#include <csignal>
#include <iostream>
#include <memory>
#include <thread>

#include "config_loader.h"
#include "control.h"
#include "front_engine.h"
#include "front_options.h"
#include "front_server.h"
#include "heap_prefault.h"
#include "stdin_commands.h"

namespace asio = boost::asio;
using namespace ltsfront;

namespace {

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

// The simulator's parts, made by SetUp and used on the main thread until the end.
struct Front {
  explicit Front(const FrontOptions& o) : options(o) {}

  // Writes the state file; false without --state or when the write failed.
  bool Save() {
    if (options.state_path.empty()) return false;
    engine->TakeDirty();
    bool ok = SaveStateFile(options.state_path, engine->SaveState());
    if (!ok) LOG(ERROR) << "front: cannot write the state file " << options.state_path;
    return ok;
  }

  const FrontOptions& options;
  std::unique_ptr<FrontEngine> engine;
  std::unique_ptr<FrontServer> server;
};

// The configuration file (the demo one by default); false with the reason on standard
// error.
bool LoadFrontConfig(const FrontOptions& o, FrontConfig* config) {
  std::string error;
  const std::string path = o.config_path.empty() ? DefaultConfigPath() : o.config_path;
  if (!LoadConfig(path, config, &error)) {
    std::cerr << "lts-front-sim: " << error << "\n";
    return false;
  }
  return true;
}

// The engine and the server with the settings of the command line; false with the reason
// on standard error.
bool Build(asio::io_context& io, const FrontConfig& config, Front* front) {
  const FrontOptions& o = front->options;
  try {
    front->engine = std::make_unique<FrontEngine>(config, nullptr);
    front->server = std::make_unique<FrontServer>(io, front->engine.get());
    front->engine->set_sink(front->server.get());
  } catch (const std::exception& e) {
    std::cerr << "lts-front-sim: " << e.what() << "\n";
    return false;
  }
  FrontEngine& engine = *front->engine;
  if (o.front_id > 0) engine.set_front_id(o.front_id);
  if (o.rate >= 0) engine.set_rate_limit(o.rate);
  if (o.delay > 0) front->server->set_delay_ms(o.delay);
  if (o.refuse_logins) engine.set_refuse_logins(true);
  engine.set_flow_start_after(static_cast<uint32_t>(o.flow_start_after));
  if (!o.mode_text.empty()) {
    FillMode mode;
    if (!ParseFillMode(o.mode_text, &mode)) {
      std::cerr << "lts-front-sim: unknown --mode \"" << o.mode_text << "\"\n";
      return false;
    }
    engine.set_fill_mode(mode);
  }
  return true;
}

// With --state: the saved state, when the file exists and parses; else the configuration's.
void LoadSavedState(Front& front) {
  const std::string& path = front.options.state_path;
  if (path.empty()) return;
  FrontState state;
  std::string error;
  if (LoadStateFile(path, &state, &error)) {
    front.engine->LoadState(state);
    LOG(INFO) << "front: state loaded from " << path;
  } else {
    LOG(INFO) << "front: " << error << ", starting from the configuration";
  }
}

// Everything before the loop runs; false (exit status 2) with the reason on standard error.
bool SetUp(asio::io_context& io, Front* front) {
  const FrontOptions& o = front->options;
  FrontConfig config;
  if (!LoadFrontConfig(o, &config) || !CheckRanges(o)) return false;
  if (!PrefaultHeap(static_cast<std::size_t>(o.prefault_mb)))
    LOG(WARNING) << "front: only part of the " << o.prefault_mb << " MiB could be made resident";
  if (!Build(io, config, front)) return false;
  LoadSavedState(*front);
  return true;
}

// The last state write and, with --final-state, the record of the run. Returns the exit
// status.
int Shutdown(Front& front) {
  const FrontOptions& o = front.options;
  if (!o.state_path.empty()) front.Save();
  if (!o.final_state_path.empty() &&
      !SaveStateFile(o.final_state_path, front.engine->SaveState(/*without_flow=*/true))) {
    LOG(ERROR) << "front: cannot write the final state file " << o.final_state_path;
    return 1;
  }
  return 0;
}

// Listens, prints the listening line and runs the loop until SIGINT or SIGTERM, with the
// periodic state writes and the control commands of standard input, then shuts down while
// the signals are still caught. Returns the exit status (1 when it cannot listen).
int Run(asio::io_context& io, const std::string& host, unsigned short port, Front& front) {
  const FrontOptions& o = front.options;
  asio::ip::tcp::endpoint endpoint;
  try {
    endpoint = front.server->Listen(host, port);
  } catch (const std::exception& e) {
    std::cerr << "lts-front-sim: cannot listen on " << o.listen << ": " << e.what() << "\n";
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
      if (front.engine->TakeDirty()) front.Save();
      arm_save();
    });
  };
  if (!o.state_path.empty()) arm_save();

  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (ec) return;
    front.server->Stop();
    save_timer.cancel();
    io.stop();
  });
  std::signal(SIGPIPE, SIG_IGN);

  const std::function<bool()> save = [&front] { return front.Save(); };
  std::atomic<bool> stop_reader{false};
  std::thread reader(
      ReadCommands, std::ref(io), std::ref(stop_reader), [&](const std::string& line) {
        std::cout << ApplyControlCommand(line, *front.engine, *front.server, save) << std::endl;
      });
  io.run();
  stop_reader = true;
  reader.join();
  return Shutdown(front);
}

}  // namespace

int main(int argc, char** argv) {
  FrontOptions options;
  if (int status = ParseFrontOptions(argc, argv, &options); status >= 0) return status;
  ConfigureLogging(options.log_file);
  std::string host;
  unsigned short port = 0;
  if (!SplitListen(options.listen, &host, &port)) return 2;
  asio::io_context io;
  Front front(options);
  if (!SetUp(io, &front)) return 2;
  return Run(io, host, port, front);
}
