"""Short soaks (scripts/soak): mixed orders through the real processes, checked report by
report, without faults and with both links killed repeatedly. Nothing may be lost,
duplicated or out of order, and every kind of order must have occurred. No speed or
memory threshold: machines vary.
"""
import json
import os
import tempfile
import unittest

from harness import run_project_script

KINDS = ("buy_fill", "buy_partial", "buy_rest_cancel", "reject_unknown_instrument",
         "reject_price_outside_limits", "sell_fill", "sell_partial")


def run_soak(*args, timeout):
    """scripts/soak with the built binaries; returns (exit status, output, summary)."""
    with tempfile.TemporaryDirectory() as tmp:
        out_json = os.path.join(tmp, "soak.json")
        code, out = run_project_script("soak", ("--json", out_json, *args), timeout)
        summary = None
        if os.path.exists(out_json):
            with open(out_json) as f:
                summary = json.load(f)
        return code, out, summary


class SoakTest(unittest.TestCase):
    def test_short_soak_loses_and_duplicates_nothing(self):
        orders = 5000
        code, out, s = run_soak("--orders", str(orders), "--seed", "11", "--window", "32",
                                "--time-limit", "60", timeout=110)
        self.assertEqual(code, 0, out)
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

    def test_fault_soak_reports_every_fill_and_final_state_once(self):
        # About 12 s of order flow at 250 orders per second: the platform link is killed
        # every 1.2 s (close, reset, blackhole in turn), the front drops every connection
        # every 1.5 s. Bounded by the time limit and the subprocess timeout.
        orders = 3000
        code, out, s = run_soak(
            "--faults", "--orders", str(orders), "--seed", "23", "--window", "32",
            "--rate", "250", "--platform-fault-every", "1.2", "--front-drop-every", "1.5",
            "--time-limit", "50", timeout=85)
        self.assertIsNotNone(s, out)
        self.assertEqual((s["lost"], s["duplicated"], s["violations"]), (0, 0, 0), out)
        self.assertEqual(s["unknown_reports"], 0, out)
        self.assertTrue(s["ok"], out)
        self.assertEqual(code, 0, out)
        self.assertEqual(s["orders"], orders)
        finals = s["final_states"]
        self.assertEqual(finals["filled"] + finals["canceled"] + finals["rejected"], orders)
        # Both kinds of fault happened while orders flowed, each platform fault at least
        # once, and orders placed while the broker session was down came back Rejected 11.
        self.assertGreaterEqual(s["front_drops"], 3, out)
        for cause in ("close", "reset", "blackhole"):
            self.assertGreaterEqual(s["outages"][cause], 1, "no %s: %s" % (cause, out))
        self.assertGreaterEqual(s["platform_outages"], 3, out)
        self.assertGreater(s["rejected_not_connected"], 0, out)
        # The gateway asked for the unfinished orders on every platform connection.
        self.assertGreaterEqual(s["unfinished_requests"], s["platform_outages"] + 1, out)
        # Every order checked against the front's own record: each one it has matched
        # under its order key with its trades, every other one Rejected.
        front = s["front"]
        self.assertTrue(front["checked"], out)
        self.assertEqual(front["matched"], front["front_orders"], out)
        self.assertEqual(front["matched"] + front["never_received"], orders, out)
        self.assertEqual(front["unknown_at_platform"], 0, out)
        self.assertEqual(front["fills_missing"], 0, out)
        self.assertGreaterEqual(finals["rejected"], front["never_received"], out)
        for line in (r"front drops: \d+", r"platform outages: \d+ \(close \d+, reset \d+, "
                     r"blackhole \d+", r"fills resent: \d+", r"lost: 0", r"duplicated: 0",
                     r"violations: 0", r"soak passed"):
            self.assertRegex(out, r"(?m)^%s" % line)


if __name__ == "__main__":
    unittest.main()
