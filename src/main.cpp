// The gateway process: command line, housekeeping, logging, platform login, then the
// platform client library's run loop on the main thread until the platform link ends.
#include <easylogging++.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "base_dir.h"
#include "clean_log.h"
#include "getopt.h"
#include "globals.h"
#include "handlers.h"
#include "logging.h"
#include "metrics_file.h"
#include "ovra.h"

namespace {

std::atomic<bool> g_terminated{false};
std::atomic<bool> g_exiting{false};

// How long the exit waits for lines still queued for standard output.
constexpr std::chrono::milliseconds kConsoleFlushAtExit{1000};

// The signals that end the gateway as a logout request does.
sigset_t TerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, signal_number);
  return set;
}

// Process-wide settings made first thing in main, before any thread exists, so every
// thread started later inherits them.
void HardenProcess() {
  // The process holds the platform token and the broker password: no core file, and no
  // other process of the user may read its memory.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  // A console whose reader is gone, or a file size limit, makes a write fail instead of
  // ending the process.
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
  // Directories 0700 and files 0600: nothing the gateway writes is for other users.
  ::umask(077);
  // Taken by the TerminationWatcher's sigwait; blocked here so every thread inherits it
  // and the logging library's crash handler never sees Ctrl+C.
  const sigset_t set = TerminationSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGINT, SIG_DFL);
}

// SIGTERM, SIGINT and SIGHUP end the gateway as a logout request does. The signals are
// blocked in every thread (HardenProcess) and taken here by sigwait, so the work happens
// on an ordinary thread and not in a signal handler.
class TerminationWatcher {
 public:
  TerminationWatcher() : set_(TerminationSignals()) {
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

// Refuses to start before the log file is set up: the reason on standard error.
int Refuse(const std::string& reason, int exit_code) {
  ReportOnStandardError(reason);
  FinishLogging(kConsoleFlushAtExit);
  return exit_code;
}

// Makes the base, log and flow directories the gateway's own. 0 when they are, otherwise
// the exit code after the reason was said on standard error.
int PrepareDirectories(const std::string& base) {
  for (const std::string& dir : {base, g_log_dir, g_flow_dir}) {
    const OwnDirectoryCheck check = MakeOwnDirectory(dir);
    if (check.outcome == OwnDirectory::kNotOurs) {
      return Refuse("not started: " + check.reason +
                        "; the gateway writes only into its own "
                        "directories",
                    kExitDirectoryNotOurs);
    }
    if (check.outcome == OwnDirectory::kCannotCreate) {
      return Refuse("not started: cannot keep a log file: " + check.reason, kExitNoLogFile);
    }
  }
  return 0;
}

// Ends the process's logging at every exit once the log file is set up.
struct LoggingFinisher {
  ~LoggingFinisher() { FinishLogging(kConsoleFlushAtExit); }
};

}  // namespace

int main(int argc, char* argv[]) {
  HardenProcess();
  START_EASYLOGGINGPP(argc, argv);

  int exit_code = 0;
  if (!GetOpt(argc, argv, &exit_code)) return exit_code;

  // The log name is taken before the token is scrubbed from the argument vector.
  const std::string log_name = argv[2];
  ScrubTokenFromArgs(argc, argv, g_token.c_str());

  const std::string base = BaseDirectory();
  g_log_dir = base + "log/";
  g_flow_dir = base + "flow/";

  if (const int refused = PrepareDirectories(base)) return refused;

  clean_log(g_log_dir.c_str());
  clean_log(g_flow_dir.c_str());

  std::string log_error;
  if (!InitLogging(log_name.c_str(), &log_error)) {
    return Refuse("not started: " + log_error, kExitNoLogFile);
  }
  LoggingFinisher logging_finisher;
  // The first line of the run, written before anything else happens: a file that takes
  // no line (a full file system) stops the start here.
  LOG(INFO) << "start: pid " << ::getpid();
  if (LogFileLosses() > 0) {
    ReportOnStandardError("not started: the log file cannot be written");
    return kExitNoLogFile;
  }

  TerminationWatcher termination_watcher;

  // The figures for the operators' monitoring (a thread of its own, started after the
  // termination signals are blocked). Metrics are not trading: a directory that cannot be
  // used is logged and the gateway runs on.
  const std::string metrics_dir = MetricsDirectory(base);
  bool metrics_dir_usable = true;
  if (metrics_dir == base + "metrics/") {
    const OwnDirectoryCheck check = MakeOwnDirectory(metrics_dir);
    metrics_dir_usable = check.outcome == OwnDirectory::kReady;
    if (!metrics_dir_usable)
      LOG(ERROR) << "metrics: " << check.reason << "; no metrics file is written";
  }
  MetricsFile metrics_file(metrics_dir, MetricsName());
  if (metrics_dir_usable) metrics_file.Start();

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
  if (result != OVRA_OK && g_terminated) {
    // A termination signal cut the login short: that is the cause, not the login's code.
    LOG(INFO) << "exit app";
    ShutdownBrokerLink();
    return 0;
  }
  if (result != OVRA_OK) {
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
