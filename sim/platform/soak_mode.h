// The soak driver of the platform simulator's bench mode (--mix SEED, see bench_mode.h):
// places --orders orders of mixed kinds (soak_kinds.h) through the gateway with at most
// --window of them not final (and at most --mix-rate per second when given), keeps every
// report in its ledger (soak_ledger.h) and checks it at the end.
//
// Fault soak (--platform-fault-every-ms MS): while orders remain to be placed, the driver
// kills the gateway's link every MS milliseconds, by close, reset and blackhole in turn
// (link_faults.h), and takes the gateway's reconnection on the same listening socket:
// the token is checked again (the account login is not sent again: the gateway's broker
// session lives on), and the unfinished-orders request that follows is answered from the
// ledger: every order placed and not final, with the order_id the gateway gave it (empty
// when no status of it ever arrived), its latest status (PendingNew when none arrived) and
// its applied fills. Placing pauses while the link is down.
//
// Requests written into a link that then dies may never have reached the gateway. After
// each reconnection, before anything else, the driver sends again
//   - the place request of every order of which no status ever arrived: the gateway
//     ignores a place request whose cl_ord_id it already knows (it keeps the cl_ord_ids
//     of every order this gateway process placed), so an order that did reach it is not
//     placed twice, and the unfinished-orders answer that follows lists it with its
//     cl_ord_id, so the gateway reports the state it reached. This is safe only against
//     the same gateway process: a restarted gateway would place such an order again;
//   - the cancel of every resting order whose cancel was sent and which is not final: a
//     second cancel of an order already canceled is refused by the broker (final state or
//     pending cancel), which changes nothing.
// A cancel is sent again while the order is not final: 300 ms after a refusal (the broker
// session was logged out), and 2 s after it was sent when no result came at all (it may
// have been lost with the front's connection: only the platform knows it still wants the
// order canceled).
//
// Standard output, in order: "mark start" (account logged in), "mark middle" (half the
// orders final), "mark placed" (every order placed: faults stop), "mark end" (the order
// flow is over; the driver then waits, still serving the link, for one line or the end of
// input on standard input, so its caller can sample the gateway before it is told to log
// out), with --soak-front-state FILE "mark front-state" (the same wait, for the line saying
// FILE is complete: the driver's caller ends the front, which writes it), then the
// SoakReport as one JSON line.
//
// Threads: RunSoak runs everything on the calling thread (RunBench's).
#pragma once

#include <memory>
#include <string>

#include "bench_link.h"
#include "bench_mode.h"

namespace ovra::sim {

// Runs the soak on `link`, established and past its handshake. `listener` is the
// listening socket for the gateway's reconnections (fault soak), or closed. Returns the
// exit status.
int RunSoak(const BenchOptions& o, const std::string& token, UniqueFd listener,
            std::unique_ptr<Link> link);

}  // namespace ovra::sim
