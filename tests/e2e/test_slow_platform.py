"""The gateway against a platform service that reads slowly but is healthy: a burst of orders
fills at the broker faster than the service takes the reports, so they queue in the
gateway for many heartbeat periods. The link must stay up (no heartbeat timeout, no
reconnect, no link error; the gateway runs with its default --reconnect 1, so one error
would end it) and every order's PendingNew and final state must reach the platform.

OVRA_SLOW_PLATFORM_ORDERS sets the size of the burst (default 8000); OVRA_SLOW_PLATFORM_RATE
the service's read rate in bytes per second (default 500000). Together they make a drain of
about five seconds, ten heartbeat periods: at 1000000 the drain of the reports (about 2.3 MB
once the trader API's request limit has refused its share) came within a hair of the five
periods the test requires. The test prints its figures on one line."""
import json
import os
import time
import unittest

import harness

PENDING_NEW, REJECTED = 10, 8
FINAL_STATUSES = harness.FINAL_STATUSES
HEARTBEAT_MS = 500
TUNING = "heartbeat_ms=%d&backoff_min_ms=50&backoff_max_ms=300&timeout_ms=2000" % HEARTBEAT_MS
ORDERS = int(os.environ.get("OVRA_SLOW_PLATFORM_ORDERS", "8000"))
READ_RATE = int(os.environ.get("OVRA_SLOW_PLATFORM_RATE", "500000"))
# No request limit and cash for every order: each one fills (PendingNew, New, the fill,
# Filled).
FRONT_CONFIG = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "sim",
                            "front", "soak-config.json")
# Bound of the whole drain: the reports of 20,000 orders at 2 MB/s take about 15 s.
DRAIN_TIMEOUT = 20 + ORDERS / 500.0


class ReportTracker:
    """Reads the platform's received-message lines once each, as they come, and keeps the
    statuses reported for each order, in arrival order."""

    def __init__(self, platform):
        self.platform = platform
        self.index = 0
        self.statuses = {}
        self.bytes = 0

    def poll(self):
        lines = self.platform.process.lines
        end = len(lines)
        for line in lines[self.index:end]:
            if not line.startswith('{"type":"MT_ORDER_STATUS"'):
                continue
            self.bytes += len(line)
            msg = json.loads(line)["msg"]
            self.statuses.setdefault(msg.get("cl_ord_id"), []).append(msg.get("status"))
        self.index = end

    def complete(self, cl_ord_id):
        """A final state arrived, and a PendingNew too unless the gateway refused the order
        before the broker saw it (a lone Rejected, e.g. the trader API's request limits)."""
        seen = self.statuses.get(cl_ord_id, [])
        if not any(s in FINAL_STATUSES for s in seen):
            return False
        return PENDING_NEW in seen or seen == [REJECTED]

    def missing(self, cl_ord_ids):
        return [c for c in cl_ord_ids if not self.complete(c)]

    def refused(self, cl_ord_ids):
        return len([c for c in cl_ord_ids if self.statuses.get(c) == [REJECTED]])


class SlowPlatformTest(unittest.TestCase):
    def setUp(self):
        self.ws = harness.Workspace()

    def tearDown(self):
        self.ws.close()

    def test_backlog_to_a_slow_reading_service_keeps_the_link_and_loses_nothing(self):
        front = harness.FrontSim(self.ws, "--config", FRONT_CONFIG)
        platform = harness.PlatformSim(self.ws)
        gateway = harness.start_gateway(self.ws, platform, tuning=TUNING)  # --reconnect 1
        platform.command("wait-connected 10000")
        platform.command("login %s 2011 demo demo" % front.uri)
        platform.expect("MT_BROKER_STATUS", status__state=2)  # logged in
        platform.command("read-rate %d" % READ_RATE)

        started = time.monotonic()
        ids = platform.place_burst([("SHSE", "600000", "bid", "open", "lmt", "10.50", "100")] * ORDERS,
                                   timeout=60)
        placed = time.monotonic()
        tracker = ReportTracker(platform)
        deadline = placed + DRAIN_TIMEOUT
        while tracker.missing(ids):
            if time.monotonic() > deadline or gateway.proc.poll() is not None:
                break
            time.sleep(0.2)
            tracker.poll()
        drained = time.monotonic()

        missing = tracker.missing(ids)
        drops = len([l for l in gateway.lines if "on_disconnected_cb" in l])
        errors = [l for l in gateway.lines if "on_error_cb" in l]
        print("\nslow platform: orders=%d read_rate=%d B/s lost=%d link_drops=%d link_errors=%d "
              "refused_by_gateway=%d placing=%.1f s drain=%.1f s (%d heartbeat periods) "
              "status_json=%d B" % (
                  ORDERS, READ_RATE, len(missing), drops, len(errors), tracker.refused(ids),
                  placed - started, drained - placed, (drained - placed) * 1000 / HEARTBEAT_MS,
                  tracker.bytes))

        self.assertIsNone(gateway.proc.poll(), "the gateway ended:\n" + gateway.output()[-4000:])
        self.assertEqual(errors, [])
        self.assertEqual(drops, 0)
        self.assertEqual(len([l for l in gateway.lines if "on_connected_cb" in l]), 1)
        self.assertEqual(missing, [], "orders without their PendingNew or final state")
        # The backlog must have outlasted the heartbeat timeout (three periods), or the
        # test showed nothing.
        self.assertGreater((drained - placed) * 1000, 5 * HEARTBEAT_MS)
        # The ledger agrees: no order left unfinished, none with two final states.
        platform.command("check-ledger")
        self.assertIn("unfinished=0", platform.command("orders", timeout=30))


if __name__ == "__main__":
    unittest.main()
