"""Latency CDF plots of the residence samples: one panel per direction, gateway against
forwarder.

Run as a program by an interpreter that has matplotlib (Debian's python3-matplotlib is
for /usr/bin/python3):  plot.py SAMPLES.json OUT.svg|OUT.png
SAMPLES.json: {"gateway": {"in": [us, ...], ...}, "baseline": {...}}, pooled over rounds.
Each curve is drawn from at most about 600 points (the body evenly, the top 1% densely)
so the file stays small.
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
    ranks = set(int(i * (n - 1) / 500) for i in range(501))
    ranks.update(int((0.99 + 0.01 * i / 100) * (n - 1)) for i in range(101))
    ranks = sorted(ranks)
    return [v[r] for r in ranks], [(r + 1) / n for r in ranks]


def main(samples_path, out_path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    matplotlib.rcParams["svg.hashsalt"] = "residence"  # the same data gives the same file
    with open(samples_path) as f:
        samples = json.load(f)
    fig, axes = plt.subplots(1, len(TITLES), figsize=(13, 4), sharey=True)
    for ax, (direction, title) in zip(axes, TITLES.items()):
        for path, style in (("gateway", "-"), ("baseline", "--")):
            values = samples.get(path, {}).get(direction)
            if values:
                x, y = cdf_points(values)
                ax.step(x, y, style, where="post", label="%s (n=%d)" % (NAMES[path], len(values)))
        ax.set_xscale("log")
        ax.set_title(title, fontsize=10)
        ax.set_xlabel("residence (µs, log scale)")
        ax.grid(True, which="both", alpha=0.3)
        ax.legend(loc="lower right", fontsize=8)
    axes[0].set_ylabel("fraction of frames")
    fig.tight_layout()
    fig.savefig(out_path, metadata={"Date": None} if out_path.endswith(".svg") else None)
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 3:
        print("usage: plot.py SAMPLES.json OUT.svg", file=sys.stderr)
        sys.exit(2)
    sys.exit(main(sys.argv[1], sys.argv[2]))
