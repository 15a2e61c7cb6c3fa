// The gateway process: command line, housekeeping, logging, platform login, then the
// platform client library's run loop on the main thread until the platform link ends.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <string>
#include <thread>

#include <easylogging++.h>

#include "base_dir.h"
#include "clean_log.h"
#include "getopt.h"
#include "globals.h"
#include "handlers.h"
#include "logging.h"
#include "ovra.h"

namespace {

std::atomic<bool> g_terminated{false};
std::atomic<bool> g_exiting{false};

// SIGTERM ends the gateway as a logout request does. The signal is blocked in every
// thread (the mask is inherited by the library threads started later) and taken here by
// sigwait, so the work happens on an ordinary thread and not in a signal handler.
class TerminationWatcher {
 public:
  TerminationWatcher() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    thread_ = std::thread([this] { Run(); });
  }
  ~TerminationWatcher() {
    g_exiting = true;
    pthread_kill(thread_.native_handle(), SIGTERM);
    thread_.join();
  }

 private:
  void Run() {
    int signal_number = 0;
    while (sigwait(&set_, &signal_number) == 0) {
      if (g_exiting) return;
      if (!g_terminated.exchange(true)) ovra_cleanup();
    }
  }
  sigset_t set_;
  std::thread thread_;
};

int LoginFailureExitCode(int result) { return (result & 0xFF) == 0 ? 1 : result; }

}  // namespace

int main(int argc, char* argv[]) {
  START_EASYLOGGINGPP(argc, argv);

  int exit_code = 0;
  if (!GetOpt(argc, argv, &exit_code)) return exit_code;

  // The log name is taken before the token is scrubbed from the argument vector.
  const std::string log_name = argv[2];
  ScrubTokenFromArgs(argc, argv, g_token.c_str());

  const std::string base = BaseDirectory();
  g_log_dir = base + "log/";
  g_flow_dir = base + "flow/";

  clean_log(g_log_dir.c_str());
  clean_log(g_flow_dir.c_str());

  InitLogging(log_name.c_str());

  TerminationWatcher termination_watcher;

  ovra_init();
  ovra_set_on_login_req_cb(on_login_req_cb);
  ovra_set_on_logout_req_cb(on_logout_req_cb);
  ovra_set_on_place_order_req_cb(on_place_order_req_cb);
  ovra_set_on_cancel_order_req_cb(on_cancel_order_req_cb);
  ovra_set_on_query_order_req_cb(on_query_order_req_cb);
  ovra_set_on_query_cash_req_cb(on_query_cash_req_cb);
  ovra_set_on_query_position_req_cb(on_query_position_req_cb);
  ovra_set_on_connected_cb(on_connected_cb);
  ovra_set_on_disconnected_cb(on_disconnected_cb);
  ovra_set_on_error_cb(on_error_cb);
  ovra_set_on_query_unfinished_orders_cb(on_query_unfinished_orders_cb);

  const int result = ovra_login(g_uri.c_str(), g_token.c_str());
  if (result != 0) {
    LOG(ERROR) << "ovra_login return: " << result;
    ShutdownBrokerLink();
    return LoginFailureExitCode(result);
  }

  ovra_run();

  if (g_terminated) LOG(INFO) << "exit app";
  // No trader API callback may run while the process winds down.
  ShutdownBrokerLink();
  return g_exit_code;
}
