// ovra-platform-sim: a platform trade-channel service for operators and tests.
//
//   ovra-platform-sim [--listen HOST:PORT] [--token-file FILE] [--state FILE] [--script FILE]
//                     [--tls-cert FILE --tls-key FILE] [--many-gateways]
//
// The access token comes from --token-file or the environment variable OVRA_TOKEN, never
// from the command line. The first line on standard output is "listening on HOST:PORT".
// Console mode (default) runs commands from standard input until end of input or quit;
// script mode runs them from a file and exits 1 at the first command that fails.
// Exit codes: 0 success, 1 a script command failed, 2 bad command line or set-up.
#include <easylogging++.h>

#include <boost/program_options.hpp>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "bench_mode.h"
#include "order_ledger.h"
#include "platform_service.h"
#include "sim_commands.h"
#include "sim_logging.h"

namespace po = boost::program_options;
using namespace ovra::sim;

namespace {

bool ParseListen(const std::string& s, PlatformService::Options* o) {
  const std::size_t colon = s.rfind(':');
  if (colon == std::string::npos) return false;
  const std::string port = s.substr(colon + 1);
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
    return false;
  const int p = std::atoi(port.c_str());
  if (p > 65535) return false;
  o->host = colon == 0 ? "127.0.0.1" : s.substr(0, colon);
  o->port = static_cast<std::uint16_t>(p);
  return true;
}

bool ReadToken(const std::string& file, std::string* token) {
  if (!file.empty()) {
    std::ifstream f(file);
    if (!f || !std::getline(f, *token)) return false;
  } else if (const char* env = std::getenv("OVRA_TOKEN")) {
    *token = env;
  }
  while (!token->empty() &&
         (token->back() == '\r' || token->back() == '\n' || token->back() == ' '))
    token->pop_back();
  return !token->empty();
}

// Command feedback goes to standard output, first word "ok" or "error", so a driver
// reading standard output sees every command's outcome among the message lines.
void Feedback(LinePrinter& out, const CommandResult& r) {
  if (r.text.empty()) return;
  out.Print(r.ok ? r.text : "error: " + r.text);
}

int RunConsole(SimCommands& commands, LinePrinter& out) {
  for (std::string line; std::getline(std::cin, line);) {
    const CommandResult r = commands.Run(line);
    Feedback(out, r);
    if (r.quit) break;
  }
  return 0;
}

int RunScript(SimCommands& commands, LinePrinter& out, const std::string& file) {
  std::ifstream in(file);
  if (!in) {
    std::cerr << "cannot read script " << file << std::endl;
    return 2;
  }
  int n = 0;
  for (std::string line; std::getline(in, line);) {
    ++n;
    const CommandResult r = commands.Run(line);
    if (!r.ok) {
      std::cerr << "script " << file << ":" << n << ": " << line << "\nfailed: " << r.text
                << std::endl;
      return 1;
    }
    Feedback(out, r);
    if (r.quit) break;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  po::options_description desc("ovra-platform-sim options");
  std::string listen = "127.0.0.1:7001", token_file, state_file, script;
  bool many_gateways = false;
  desc.add_options()("help", "this text and the command list")(
      "listen", po::value(&listen),
      "HOST:PORT to listen on (port 0: a free port); default 127.0.0.1:7001")(
      "token-file", po::value(&token_file),
      "file whose first line is the access token (else env OVRA_TOKEN)")(
      "state", po::value(&state_file),
      "file that keeps the order ledger across restarts of the simulator")(
      "script", po::value(&script), "run commands from FILE instead of standard input")(
      "many-gateways", po::bool_switch(&many_gateways),
      "keep every gateway connection that logs in (the `gateway` command picks one) instead "
      "of replacing the previous one");
  std::string tls_cert, tls_key;
  desc.add_options()("tls-cert", po::value(&tls_cert),
                     "serve TLS with this PEM certificate chain (needs --tls-key)")(
      "tls-key", po::value(&tls_key), "PEM private key of --tls-cert");
  BenchOptions bench;
  AddBenchOptions(desc, &bench);
  po::variables_map vm;
  try {
    po::store(po::parse_command_line(argc, argv, desc), vm);
    po::notify(vm);
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n" << desc;
    return 2;
  }
  if (vm.count("help")) {
    std::cout << desc << "\n" << SimCommands::Help() << std::endl;
    return 0;
  }
  SetUpSimLogging();
  PlatformService::Options options;
  options.tls_cert = tls_cert;
  options.tls_key = tls_key;
  options.many_gateways = many_gateways;
  if (tls_cert.empty() != tls_key.empty()) {
    std::cerr << "--tls-cert and --tls-key go together" << std::endl;
    return 2;
  }
  if (!tls_cert.empty() && bench.enabled) {
    std::cerr << "bench mode serves plain TCP only: drop --tls-cert/--tls-key" << std::endl;
    return 2;
  }
  if (!ParseListen(listen, &options)) {
    std::cerr << "bad --listen " << listen << " (HOST:PORT)" << std::endl;
    return 2;
  }
  if (!ReadToken(token_file, &options.token)) {
    std::cerr << "no access token: give --token-file FILE or set OVRA_TOKEN" << std::endl;
    return 2;
  }
  // Bench mode serves the gateway itself (see bench_mode.h).
  if (bench.enabled) return RunBench(bench, options.host, options.port, options.token);
  OrderLedger ledger(state_file);
  std::string error;
  if (!ledger.Load(&error)) {
    std::cerr << error << std::endl;
    return 2;
  }
  LinePrinter printer(std::cout);
  PlatformService service(options, ledger, printer);
  if (!service.Start(&error)) {
    std::cerr << error << std::endl;
    return 2;
  }
  printer.Print("listening on " + service.ListenAddress());
  SimCommands commands(service, ledger);
  // Console or script mode (bench mode returned above).
  return script.empty() ? RunConsole(commands, printer) : RunScript(commands, printer, script);
}
