// Bench mode of the platform simulator: measures a gateway end to end.
//
//   ovra-platform-sim --bench --orders N --window W --bench-front URI [...]
//
// The simulator serves one gateway itself (a small single-threaded server instead of
// PlatformService, whose per-message JSON printing and ledger would be measured too):
// it checks the access token, asks the gateway to log in the broker account, answers
// the unfinished-orders request with an empty list, then places orders and records, on
// the steady clock of this one thread, when each order's reports arrive:
//
//   place->pendingnew  MT_ORDER_STATUS status 10 (PendingNew)
//   place->new         MT_ORDER_STATUS status 1 (New, the broker's first order return)
//   place->execrpt     MT_EXECRPT exec_type 15 (Trade)
//   place->filled      MT_ORDER_STATUS status 3 (Filled)
//
// With --window 1 one order is in flight at a time (latency); with a larger window up to
// W orders are in flight (throughput: orders per second with every report received).
// Each place request is one write of its own, as a platform sending orders one by one
// makes them; with --bench-gather-places the requests placed after one read (all the
// window has room for) leave in one write, so that this thread's own system calls do not
// set the pace of a throughput run.
// Orders alternate between a buy and a sell of 100 SHSE 600000 at 10.50, so cash and
// position stay level however many orders run. cl_ord_ids are "B" + 15 digits (fixed
// width, so a forwarder can patch them into pre-built frames).
//
// With --mix SEED the run is a soak instead (no warm-up): --orders N orders of mixed
// kinds, drawn from a generator seeded with SEED (the same seed gives the same sequence):
// buys that fill at once (SHSE 600000), buys that fill in two parts (SHSE 600036), buys
// that rest and are canceled once their New arrives (SHSE 601398), refusals by the broker
// (an unknown instrument, a price outside the limits) and sells of what the buys bought,
// so cash and positions stay level. The front must run sim/front/soak-config.json. Every
// report is kept in a ledger (soak_ledger.h) that is checked at the end: one final state
// per order, each fill once, no order without a final state (lost), the outcome each
// kind should have. With --platform-fault-every-ms MS the soak also kills the gateway's
// link every MS milliseconds and takes its reconnection (soak_mode.h); with
// --soak-front-state FILE it holds every order against the front's own record at the
// end. Progress lines "mark start" (account logged in), "mark middle" (half the orders
// final), "mark placed" (every order placed) and "mark end" (order flow over) come on
// standard output before the JSON summary, so a driver can sample the gateway then; after
// "mark end" the soak waits for a line (or the end of input) on standard input before it
// logs the gateway out.
//
// Standard output: the "listening on HOST:PORT" line, then one JSON object (protobuf's
// JSON form of BenchReport or SoakReport, bench_report.proto) with the figures.
// Log lines go to standard error.
// Exit status: 0 every order completed, 1 the run failed or timed out, 2 set-up failed.
// The soak driver is soak_mode.h; both drivers' end of the link is bench_link.h; the
// gateway's VmRSS is sampled by gateway_rss.h.
//
// Threads: RunBench runs everything on the calling thread.
#pragma once

#include <boost/program_options.hpp>
#include <cstdint>
#include <string>

namespace ovra::sim {

constexpr std::size_t kBenchClOrdIdSize = 16;

struct BenchOptions {
  bool enabled = false;        // --bench
  int orders = 20000;          // measured orders
  int warmup = 1000;           // orders placed and completed before measuring
  int window = 1;              // orders in flight
  bool gather_places = false;  // the place requests of one refill in one write
  int timeout_ms = 120000;     // bound of the whole run after the gateway logged in
  std::string front_uri;       // broker front address given in the account login
  std::string broker_id = "2011";
  std::string user = "demo";
  std::string password_env;  // variable holding the broker password (default "demo")
  std::string rss_pid_file;  // file with the gateway's pid: VmRSS before and after
  std::string cpu_pid_file;  // pids, one per line: their CPU time over the measured orders
  long long mix_seed = -1;   // --mix SEED: mixed soak workload; -1 = plain bench
  int mix_rate = 0;          // soak: at most this many orders placed per second; 0 = no bound
  int platform_fault_every_ms = 0;  // soak: kill the gateway link this often; 0 = never
  std::string front_state;          // soak: the front's --final-state file, compared at the end
};

// Adds the bench options to `desc`, writing into *o.
void AddBenchOptions(boost::program_options::options_description& desc, BenchOptions* o);

// Runs the bench on host:port with the access token `token`. Returns the exit status.
int RunBench(const BenchOptions& o, const std::string& host, std::uint16_t port,
             const std::string& token);

}  // namespace ovra::sim
