"""The metrics file of the real gateway: written where the operator says, under the
operator's name, rewritten while it runs, with readiness following the links, and the
last figures left at exit."""
import glob
import os
import time
import unittest

import harness
import metrics_file

FILLED, AS_LOGGEDIN = 3, 2


class MetricsTest(unittest.TestCase):
    def setUp(self):
        self.ws = harness.Workspace()
        self.front = harness.FrontSim(self.ws)
        self.platform = harness.PlatformSim(self.ws)
        self.metrics_dir = os.path.join(self.ws.dir, "collector")
        os.mkdir(self.metrics_dir)

    def tearDown(self):
        self.ws.close()

    def start_gateway(self, name):
        gateway = self.ws.start(
            [harness.binary("ovraltsstk"), "--uri", self.platform.uri(harness.LINK_TUNING),
             "--token", harness.TOKEN],
            env=self.ws.env(OVRA_METRICS_DIR=self.metrics_dir, OVRA_METRICS_NAME=name),
            name="gateway")
        self.platform.command("wait-connected 10000")
        return gateway

    def read(self, path, until, seconds=10):
        """The file's samples once until(samples) holds; it is rewritten every second."""
        deadline = time.monotonic() + seconds
        while True:
            samples = {}
            if os.path.exists(path):
                with open(path) as f:
                    samples, gateways = metrics_file.parse(f.read())
                self.assertEqual(gateways, {"acct-1"})
                if until(samples):
                    return samples
            if time.monotonic() > deadline:
                self.fail("metrics never showed what was awaited: %r" % samples)
            time.sleep(0.1)

    def test_figures_follow_the_session_and_stay_after_exit(self):
        gateway = self.start_gateway("acct-1")
        path = os.path.join(self.metrics_dir, "ovraltsstk_acct-1.prom")
        self.read(path, lambda s: metrics_file.value(s, "ovraltsstk_platform_link_up") == 1)
        self.assertEqual(metrics_file.value(self.read(path, lambda s: True), "ovraltsstk_ready"), 0)

        self.platform.command("login %s 2011 demo demo" % self.front.uri)
        self.platform.expect("MT_BROKER_STATUS", status__state=AS_LOGGEDIN)
        self.read(path, lambda s: metrics_file.value(s, "ovraltsstk_ready") == 1)
        gateway.wait_line(r"INFO ready: yes \(platform link up, broker logged in\)")

        cl = self.platform.place("SHSE", "600000", "bid", "open", "lmt", "10.50", "300")
        self.platform.expect("MT_ORDER_STATUS", cl_ord_id=cl, status=FILLED)
        samples = self.read(
            path, lambda s: metrics_file.value(s, "ovraltsstk_orders_filled_total") == 1)
        self.assertEqual(metrics_file.value(samples, "ovraltsstk_orders_placed_total"), 1)
        self.assertEqual(metrics_file.value(samples, "ovraltsstk_fills_reported_total", how="live"), 1)
        # One event in 16 of each thread is timed, the first among them.
        self.assertEqual(metrics_file.value(samples, "ovraltsstk_place_latency_seconds_count"), 1)
        self.assertEqual(metrics_file.value(samples, "ovraltsstk_report_latency_seconds_count"), 1)
        self.assertGreater(metrics_file.quantile(samples, "ovraltsstk_place_latency_seconds", 0.5), 0)

        self.front.control("drop")
        self.read(path, lambda s: metrics_file.value(s, "ovraltsstk_broker_disconnects_total") >= 1)
        self.platform.expect("MT_BROKER_STATUS", status__state=AS_LOGGEDIN)
        self.platform.command("logout")
        self.assertEqual(gateway.wait(20), 0, gateway.output())
        with open(path) as f:
            final, _ = metrics_file.parse(f.read())
        self.assertEqual(metrics_file.value(final, "ovraltsstk_orders_placed_total"), 1)
        self.assertGreaterEqual(metrics_file.value(final, "ovraltsstk_broker_logins_total"), 2)
        self.assertEqual(glob.glob(os.path.join(self.metrics_dir, ".*")), [])  # no temp file

    def test_a_name_that_is_not_plain_falls_back_to_the_process_id(self):
        gateway = self.start_gateway("../escape")
        path = os.path.join(self.metrics_dir, "ovraltsstk_%d.prom" % gateway.proc.pid)
        deadline = time.monotonic() + 10
        while not os.path.exists(path):
            self.assertLess(time.monotonic(), deadline, os.listdir(self.metrics_dir))
            time.sleep(0.1)
        self.assertEqual(sorted(os.listdir(self.metrics_dir)), [os.path.basename(path)])
        self.assertFalse(os.path.exists(os.path.join(self.ws.dir, "escape.prom")))
        gateway.wait_line(r"ERROR metrics: OVRA_METRICS_NAME is not a plain name")


if __name__ == "__main__":
    unittest.main()
