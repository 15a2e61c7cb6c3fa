"""Residence figures over rounds: quantiles per run, medians over runs, the table.

Called by scripts/bench (main thread) after each captured run and at the end. A figure
is the median over the rounds of that run's quantile; samples are also pooled over the
rounds for the CDF plot.
"""
import statistics

from .matching import DIRECTIONS, EXTRA, quantile

QUANTILES = (("p50", 0.5), ("p99", 0.99), ("p99.9", 0.999))
LABELS = {"in": "in", "out": "out", "out_first": "out-first", "pending": "pending-new",
          "front": "front turnaround"}
PATH_NAMES = {"gateway": "gateway", "baseline": "forwarder"}


def run_figures(path, samples, info, dropped):
    """Quantiles (us) of one captured run; raises when any order could not be matched
    or the capture lost packets."""
    problems = []
    if dropped:
        problems.append("the kernel dropped %d packets of the capture" % dropped)
    if info["gap_bytes"]:
        problems.append("%d bytes past a gap in the capture" % info["gap_bytes"])
    if info["unmatched_orders"] or info["unmatched_frames"]:
        problems.append("%d orders and %d frames unmatched (%s)" % (
            info["unmatched_orders"], info["unmatched_frames"],
            "; ".join(info["unmatched_examples"]) or "frames of no order"))
    if info["measured"] < 1 or any(not samples[d] for d in DIRECTIONS):
        problems.append("no order measured")
    if problems:
        raise RuntimeError("%s residence run: %s" % (path, ", ".join(problems)))
    out = {}
    for d in DIRECTIONS + EXTRA:
        v = sorted(samples[d])
        out[d] = {q: quantile(v, x) / 1000.0 for q, x in QUANTILES}
        out[d]["max"] = v[-1] / 1000.0
        out[d]["count"] = len(v)
    out["match"] = dict(info, kernel_drops=dropped)
    return out


def summarise(runs):
    """figures {"residence PATH DIRECTION Q us": median, "ratio residence ...": ...}
    from runs {path: [run_figures, ...]}."""
    figures = {}
    for path, rs in runs.items():
        for d in DIRECTIONS + EXTRA:
            for q, _ in QUANTILES:
                figures["residence %s %s %s us" % (path, d, q)] = statistics.median(
                    r[d][q] for r in rs)
    # Each ratio is the median of the rounds' own ratios: a round runs the two paths back
    # to back, so a change of the machine's pace between rounds (this VM moves between a
    # fast and a slow state every few runs) leaves the ratio alone, where a ratio of the
    # two medians would follow whichever state each path's median fell in.
    for d in DIRECTIONS + ("pending",):
        for q, _ in QUANTILES:
            pairs = zip(runs["gateway"], runs["baseline"])
            figures["ratio residence %s %s" % (d, q)] = statistics.median(
                g[d][q] / b[d][q] if b[d][q] else float("inf") for g, b in pairs)
    return figures


def table(figures, rounds, orders, window=1):
    """The residence table, one line per direction."""
    head = "%-17s %-24s %-24s %s" % ("residence (us)", "gateway p50/p99/p99.9",
                                      "forwarder p50/p99/p99.9", "ratio p50/p99/p99.9")
    lines = ["residence at the process under test: window %d, %d rounds of %d orders per path, "
             "median over rounds, ratios the median of each round's own (kernel stamps on lo)"
             % (window, rounds, orders), head]

    def three(fmt, key):
        return " ".join(fmt % figures[key % q] for q, _ in QUANTILES)

    for d in DIRECTIONS + ("pending",):
        lines.append("%-17s %-24s %-24s %s" % (
            LABELS[d], three("%7.1f", "residence gateway " + d + " %s us"),
            three("%7.1f", "residence baseline " + d + " %s us"),
            three("%5.2f", "ratio residence " + d + " %s")))
    lines.append("%-17s %-24s %-24s %s" % (
        LABELS["front"], three("%7.1f", "residence gateway front %s us"),
        three("%7.1f", "residence baseline front %s us"),
        "(front sim vs echo peer, not the process under test)"))
    return lines



def match_line(runs):
    """One line on how the frames of every captured run matched."""
    ms = [r["match"] for rs in runs.values() for r in rs]
    return ("residence matching: %d runs, %d orders measured, unmatched orders %d, unmatched "
            "frames %d, frames of no order %d, kernel drops %d" % (
                len(ms), sum(m["measured"] for m in ms), sum(m["unmatched_orders"] for m in ms),
                sum(m["unmatched_frames"] for m in ms), sum(m["other_frames"] for m in ms),
                sum(m["kernel_drops"] for m in ms)))
