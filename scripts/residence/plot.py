"""Latency CDF plots of the residence samples: one panel per direction, gateway against
forwarder.

Run as a program by an interpreter that has matplotlib (Debian's python3-matplotlib is
for /usr/bin/python3):  plot.py SAMPLES.json OUT.svg|OUT.png
SAMPLES.json: {"gateway": {"in": [us, ...], ...}, "baseline": {...}}, pooled over rounds.
The top row is the CDF; the bottom row the same samples as the fraction above each
latency on a log scale, so p99 and p99.9 can be read. Each curve is drawn from at most
about 260 points (the body evenly, the top 1% densely) so the file stays small.
"""
import json
import sys

TITLES = {"in": "in: place request -> insert leaves",
          "out": "out: each return -> its report leaves",
          "out_first": "out-first: first return -> New leaves"}
NAMES = {"gateway": "gateway", "baseline": "forwarder"}


def cdf_points(values):
    v = sorted(values)
    n = len(v)
    ranks = set(int(i * (n - 1) / 200) for i in range(201))
    ranks.update(int((0.99 + 0.01 * i / 60) * (n - 1)) for i in range(61))
    ranks = sorted(ranks)
    return [v[r] for r in ranks], [(r + 1) / n for r in ranks]


def main(samples_path, out_path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    matplotlib.rcParams["svg.hashsalt"] = "residence"  # the same data gives the same file
    with open(samples_path) as f:
        samples = json.load(f)
    matplotlib.rcParams["svg.fonttype"] = "none"  # text as text: a smaller file
    fig, axes = plt.subplots(2, len(TITLES), figsize=(13, 7), sharex="col")
    for col, (direction, title) in enumerate(TITLES.items()):
        cdf, tail = axes[0][col], axes[1][col]
        for path, style in (("gateway", "-"), ("baseline", "--")):
            values = samples.get(path, {}).get(direction)
            if not values:
                continue
            x, y = cdf_points(values)
            label = "%s (n=%d)" % (NAMES[path], len(values))
            cdf.plot(x, y, style, label=label)
            above = [(a, 1.0 - b) for a, b in zip(x, y) if b < 1.0]
            tail.plot([a for a, _ in above], [b for _, b in above], style, label=label)
        cdf.set_title(title, fontsize=10)
        tail.set_xscale("log")
        tail.set_yscale("log")
        tail.set_xlabel("residence (µs, log scale)")
        for ax in (cdf, tail):
            ax.grid(True, which="major", alpha=0.3)
            ax.legend(loc="lower right" if ax is cdf else "lower left", fontsize=8)
    axes[0][0].set_ylabel("fraction of frames at or below")
    axes[1][0].set_ylabel("fraction of frames above")
    fig.tight_layout()
    fig.savefig(out_path, metadata={"Date": None} if out_path.endswith(".svg") else None)
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 3:
        print("usage: plot.py SAMPLES.json OUT.svg", file=sys.stderr)
        sys.exit(2)
    sys.exit(main(sys.argv[1], sys.argv[2]))
