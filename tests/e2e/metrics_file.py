"""Reads the gateway's Prometheus text file: samples by name and labels, and quantiles
of its latency histograms (linear within a bucket, as the server's histogram_quantile)."""
import math
import re

SAMPLE = re.compile(r'^(ovraltsstk_[a-z_]+)\{([^}]*)\} (\S+)$')
LABEL = re.compile(r'([a-z]+)="([^"]*)"')


def parse(text):
    """{(name, frozenset of (label, value) without gateway): float}, and the gateway
    label of every sample. Raises ValueError on a line that is not a comment or sample."""
    samples, gateways = {}, set()
    for line in text.splitlines():
        if not line or line.startswith("# HELP ") or line.startswith("# TYPE "):
            continue
        m = SAMPLE.match(line)
        if not m:
            raise ValueError("not a sample line: %r" % line)
        labels = dict(LABEL.findall(m.group(2)))
        gateways.add(labels.pop("gateway", None))
        samples[(m.group(1), frozenset(labels.items()))] = float(m.group(3))
    return samples, gateways


def value(samples, name, **labels):
    return samples.get((name, frozenset(labels.items())), 0.0)


def quantile(samples, histogram, q):
    """The q-quantile in seconds of histogram (name without _bucket); None when empty."""
    buckets = sorted((float(dict(k[1])["le"]), v) for k, v in samples.items()
                     if k[0] == histogram + "_bucket")
    total = buckets[-1][1] if buckets else 0
    if total == 0:
        return None
    rank, lower, below = q * total, 0.0, 0.0
    for bound, count in buckets:
        if count >= rank:
            if math.isinf(bound):
                return lower  # beyond the last bound: its lower edge, as the server does
            return lower + (bound - lower) * (rank - below) / max(count - below, 1e-12)
        lower, below = bound, count
    return lower
