// The soak driver of the platform simulator's bench mode (--mix SEED, see bench_mode.h):
// places --orders orders of mixed kinds through the gateway, keeps every report in its
// ledger and checks it at the end.
//
// Threads: RunSoak runs everything on the calling thread (RunBench's).
#pragma once

#include "bench_link.h"
#include "bench_mode.h"

namespace ovra::sim {

// Runs the soak on an established, logged-in gateway link; writes the progress marks and
// the summary (SoakReport as JSON) to standard output. Returns the exit status.
int RunSoak(const BenchOptions& o, Link& link);

}  // namespace ovra::sim
