"""A short soak (scripts/soak): mixed orders through the real processes, checked report by
report. Nothing may be lost, duplicated or out of order, and every kind of order must
have occurred. No speed or memory threshold: machines vary.
"""
import json
import os
import subprocess
import sys
import tempfile
import unittest

from harness import BUILD_DIR, binary

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
KINDS = ("buy_fill", "buy_partial", "buy_rest_cancel", "reject_unknown_instrument",
         "reject_price_outside_limits", "sell_fill", "sell_partial")


class SoakTest(unittest.TestCase):
    def test_short_soak_loses_and_duplicates_nothing(self):
        for name in ("ovraltsstk", "ovra-platform-sim", "lts-front-sim"):
            binary(name)
        orders = 5000
        with tempfile.TemporaryDirectory() as tmp:
            out_json = os.path.join(tmp, "soak.json")
            p = subprocess.run(
                [sys.executable, os.path.join(ROOT, "scripts", "soak"), "--no-build",
                 "--build-dir", BUILD_DIR, "--orders", str(orders), "--seed", "11",
                 "--window", "32", "--time-limit", "60", "--json", out_json],
                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=110)
            out = p.stdout.decode()
            self.assertEqual(p.returncode, 0, out)
            with open(out_json) as f:
                s = json.load(f)
        self.assertTrue(s["ok"], out)
        self.assertEqual(s["orders"], orders)
        self.assertEqual(s["lost"], 0, out)
        self.assertEqual(s["duplicated"], 0, out)
        self.assertEqual(s["violations"], 0, out)
        self.assertEqual(s["unknown_reports"], 0, out)
        for kind in KINDS:
            self.assertGreater(s["kinds"].get(kind, 0), 0, "no %s order: %s" % (kind, out))
        self.assertEqual(sum(s["kinds"].values()), orders)
        finals = s["final_states"]
        self.assertEqual(finals["filled"] + finals["canceled"] + finals["rejected"], orders)
        self.assertEqual(finals["canceled"], s["kinds"]["buy_rest_cancel"])
        self.assertEqual(finals["rejected"], s["kinds"]["reject_unknown_instrument"] +
                         s["kinds"]["reject_price_outside_limits"])
        for point in ("start", "middle", "end"):
            self.assertGreater(s["gateway_vmrss_kb"][point], 0)
        self.assertRegex(out, r"(?m)^gateway RSS growth per order: -?\d+\.\d bytes$")


if __name__ == "__main__":
    unittest.main()
