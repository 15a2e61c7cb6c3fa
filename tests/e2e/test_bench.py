"""The end-to-end bench harness (scripts/bench) in a short run, so it cannot rot.

No performance threshold: machines vary. The run must complete with every report of
every order received on every path (the gateway against the echo peer playing the front
included, so its answers are ones the gateway takes) and print the ratio lines.
"""
import json
import os
import re
import subprocess
import sys
import tempfile
import unittest

from harness import BUILD_DIR, binary

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")


class BenchHarnessTest(unittest.TestCase):
    def run_bench(self, *options):
        """A short run (2,000 orders, window 16, one round) that must succeed; returns its
        output and its JSON figures."""
        for name in ("ovraltsstk", "ovra-platform-sim", "lts-front-sim", "bench-forwarder",
                     "bench-echo-peer"):
            binary(name)
        with tempfile.TemporaryDirectory() as tmp:
            out_json = os.path.join(tmp, "bench.json")
            p = subprocess.run(
                [sys.executable, os.path.join(ROOT, "scripts", "bench"), "--no-build",
                 "--build-dir", BUILD_DIR, "--orders", "2000", "--rounds", "1", "--window", "16",
                 "--warmup", "100", "--json", out_json, *options],
                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=200)
            out = p.stdout.decode()
            self.assertEqual(p.returncode, 0, out)
            with open(out_json) as f:
                return out, json.load(f)

    def test_short_run_completes_and_prints_ratios(self):
        out, results = self.run_bench("--memory-orders", "2000", "--echo-front")
        for stage in ("place->pendingnew", "place->new", "place->execrpt", "place->filled"):
            for q in ("p50", "p99"):
                self.assertRegex(out, r"(?m)^ratio %s %s: \d+\.\d\d$" % (q, re.escape(stage)))
        self.assertRegex(out, r"(?m)^ratio throughput: \d+\.\d\d$")
        self.assertRegex(out, r"(?m)^ratio throughput \(echo front\): \d+\.\d\d$")
        self.assertRegex(out, r"(?m)^gateway RSS growth per order: -?\d+ bytes")
        for path, process, peer in (("gateway", "gateway", "front sim"),
                                    ("gateway-echo", "gateway", "echo front"),
                                    ("baseline", "forwarder", "echo peer")):
            self.assertRegex(out, r"(?m)^%s CPU per order \(window 16\): %s \d+\.\d us, "
                             r"%s \d+\.\d us, platform sim \d+\.\d us "
                             r"\(busy \d\.\d\d of a CPU\)$" % (path, process, peer))
        self.assertEqual(len(results["runs"]), 5)
        for key, runs in results["runs"].items():
            for run in runs:
                self.assertTrue(run["ok"], key)
                self.assertEqual(run["complete"], 2000, key)
                # Every process did measurable work: a reaped process reports its CPU.
                self.assertGreater(run["cpu_us_per_order"]["process"], 0, key)
                self.assertGreater(run["cpu_us_per_order"]["peer"], 0, key)
                self.assertGreater(run["cpu_us_per_order"]["driver"], 0, key)
                self.assertEqual(run["place_writes"], 2000, key)  # one write each

    def test_gathered_places_leave_a_refill_in_one_write(self):
        out, results = self.run_bench("--memory-orders", "0", "--gather-places")
        self.assertRegex(out, r"(?m)^place requests \(window 16\): one write per refill of "
                              r"the window \(--gather-places\), \d\.\d\d writes per order$")
        self.assertTrue(results["gather_places"])
        for path in ("gateway", "baseline"):
            run = results["runs"]["%s throughput" % path][0]
            self.assertEqual(run["complete"], 2000, path)
            # The measured run starts with the window empty: its first write carries
            # 16 orders, so at least 15 writes fewer than orders whatever comes after.
            self.assertLessEqual(run["place_writes"], 2000 - 15, path)


if __name__ == "__main__":
    unittest.main()
