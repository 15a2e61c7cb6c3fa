"""Faults on both links while the real gateway trades between the two simulators: the
platform link cut or fed bad frames, the broker front dropping connections or restarting,
refused logins, an unreachable front and the trader API's request limit. Every scenario
ends with the platform's ledger check (no order with two final states, no fill twice) and,
where fills happened, a check that the broker's fills were each reported once."""
import os
import socket
import time
import unittest

import harness

PENDING_NEW, NEW, PARTIAL, FILLED, REJECTED = 10, 1, 2, 3, 8
AS_CONNECTED, AS_LOGGEDIN, AS_DISCONNECTED, AS_ERROR = 1, 2, 3, 4
START_CASH = 1000000.0
# Reconnect attempts 1.5 s apart: long enough for the broker to fill while the link is down.
SLOW_RECONNECT = "heartbeat_ms=200&backoff_min_ms=1500&backoff_max_ms=1500&timeout_ms=2000"
BUY_600000 = ("SHSE", "600000", "bid", "open", "lmt", "10.50", "100")
RATE_LIMIT_TEXT = "OVRA:每秒发送请求数超过许可数"


class FaultTest(unittest.TestCase):
    def setUp(self):
        self.ws = harness.Workspace()

    def tearDown(self):
        self.ws.close()

    def start(self, *front_args, tuning=harness.LINK_TUNING, reconnect_ms=200, front_listen="127.0.0.1:0"):
        self.front = harness.FrontSim(self.ws, *front_args, listen=front_listen,
                                      reconnect_ms=reconnect_ms)
        self.platform = harness.PlatformSim(self.ws)
        self.gateway = harness.start_gateway(self.ws, self.platform, "--reconnect", "5", tuning=tuning)
        self.platform.command("wait-connected 10000")

    def login(self, password="demo"):
        self.platform.command("login %s 2011 demo %s" % (self.front.uri, password))
        self.platform.expect("MT_BROKER_STATUS", status__state=AS_CONNECTED)
        if password == "demo":
            self.platform.expect("MT_BROKER_STATUS", status__state=AS_LOGGEDIN)

    def gateway_lines(self, pattern, start=0):
        return [l for l in self.gateway.lines[start:] if pattern in l]

    def check_ledger_and_fills(self, cl_ord_ids):
        """Ledger check, each fill once and matching the order's status, and the broker's
        cash moved by exactly the fills the platform was told of (all orders final, so
        nothing is frozen at the broker)."""
        self.platform.command("check-ledger")
        self.assertEqual(self.platform.fills_match_final_states(cl_ord_ids), [])
        reported = sum(r.get("amount", 0) for r in self.platform.messages("MT_EXECRPT")
                       if r.get("exec_type") == 15)
        self.platform.cursor = len(self.platform.process.lines)
        self.platform.command("cash")
        cash = self.platform.expect("MT_QUERY_CASH_RSP")
        self.assertAlmostEqual(cash["available"], START_CASH - reported, places=2)

    # ---- Platform link ------------------------------------------------------------

    def test_link_cut_while_broker_fills_delivers_queued_messages_in_order(self):
        self.start(tuning=SLOW_RECONNECT)
        self.login()
        self.front.control("mode rest")
        placed = []
        for fault in ("close", "send-truncated"):
            with self.subTest(fault=fault):
                big = self.platform.place("SHSE", "600000", "bid", "open", "lmt", "10.00", "400")
                small = self.platform.place("SZSE", "000001", "bid", "open", "lmt", "11.00", "300")
                placed += [big, small]
                for cl in (big, small):
                    self.platform.expect("MT_ORDER_STATUS", cl_ord_id=cl, status=NEW)
                mark = len(self.gateway.lines)
                self.platform.command(fault)
                self.gateway.wait_line(r"ERROR on_disconnected_cb$", start=mark)
                # Two fills of each order while the link is down: a partial, then the rest.
                self.front.control("fill-resting 100")
                self.front.control("fill-resting 400")
                self.assertEqual(self.gateway_lines("on_connected_cb", mark), [],
                                 "the link came back before the broker filled")
                self.gateway.wait_line(r"INFO on_connected_cb$", start=mark)
                self.assertIsNone(self.gateway.proc.poll())
                for cl, volume in ((big, 400), (small, 300)):
                    self.platform.expect("MT_ORDER_STATUS", cl_ord_id=cl, status=FILLED)
                    steps = [(t, m.get("status"), m.get("volume")) for t, m in
                             self.platform.history(cl)][2:]  # after PendingNew and New
                    self.assertEqual(steps, [("MT_EXECRPT", None, 100), ("MT_ORDER_STATUS", PARTIAL, None),
                                             ("MT_EXECRPT", None, volume - 100),
                                             ("MT_ORDER_STATUS", FILLED, None)], cl)
        self.check_ledger_and_fills(placed)

    def test_bad_frames_from_the_platform(self):
        # (command, ERROR logged by the link, whether the link is dropped)
        cases = [
            ("send-garbage", "libovra: protocol error", True),
            ("send-oversize", "libovra: protocol error", True),
            ("send-bad-payload", "libovra: protocol error: payload of", True),
            ("send-unhandled", "libovra: skipped a frame of unhandled type 100", False),
        ]
        self.start()
        self.login()
        placed = []
        for command, logged, drops in cases:
            with self.subTest(command=command):
                mark = len(self.gateway.lines)
                self.platform.command(command)
                self.gateway.wait_line(r"ERROR .*" + logged, start=mark)
                if drops:
                    self.gateway.wait_line(r"ERROR on_disconnected_cb$", start=mark)
                    self.gateway.wait_line(r"INFO on_connected_cb$", start=mark)
                    self.platform.command("wait-connected 10000")
                cl = self.platform.place(*BUY_600000)
                placed.append(cl)
                self.platform.expect("MT_ORDER_STATUS", cl_ord_id=cl, status=FILLED)
                self.assertEqual(bool(self.gateway_lines("on_disconnected_cb", mark)), drops,
                                 self.gateway.output())
                self.assertIsNone(self.gateway.proc.poll())
        self.check_ledger_and_fills(placed)

    # ---- Broker front -------------------------------------------------------------

    def test_front_drops_connections_during_a_burst(self):
        self.start()
        self.login()
        self.front.control("mode partial")
        # Two fills of 100 and 200 each: fills of one order never look alike to the ledger.
        order = ("SHSE", "600000", "bid", "open", "lmt", "10.50", "300")
        # The first orders are final before the drop; the rest race it: the drop comes right
        # after the first of them is written to the console, whatever the machine's speed.
        before = self.platform.place_burst([order] * 3)
        self.assertEqual(set(self.platform.wait_final(before).values()), {FILLED})
        during = self.platform.place_burst(
            [order] * 7, between=lambda i: self.front.control("drop") if i == 0 else None)
        states = [self.platform.expect("MT_BROKER_STATUS", status__state=s)["status"]["state"]
                  for s in (AS_DISCONNECTED, AS_CONNECTED, AS_LOGGEDIN)]
        self.assertEqual(states, [AS_DISCONNECTED, AS_CONNECTED, AS_LOGGEDIN])
        after = self.platform.place_burst([order] * 10)
        # The private flow is replayed in order on the new connection before any return of
        # the later orders, so once those are final every return of the burst has arrived.
        self.assertEqual(set(self.platform.wait_final(after, timeout=20).values()), {FILLED})
        # A request written into the connection the front was closing never reached the
        # broker: the API took it and nothing can answer it, so the order stays pending.
        # Every other order is final; the cash check proves the broker filled nothing that
        # the platform was not told of, so no return of an order it accepted was lost.
        for cl in during:
            steps = [(t, m.get("status")) for t, m in self.platform.history(cl)]
            if not any(s in harness.FINAL_STATUSES for _, s in steps):
                self.assertEqual(steps, [("MT_ORDER_STATUS", PENDING_NEW)], cl)
        self.check_ledger_and_fills(before + during + after)

    def test_front_restart_with_its_state_loses_no_return(self):
        state = os.path.join(self.ws.dir, "front.state")
        # The trader API waits 1.5 s before reconnecting, so the new front fills first.
        self.start("--state", state, "--mode", "rest", reconnect_ms=1500)
        self.login()
        placed = [self.platform.place("SHSE", "600000", "bid", "open", "lmt", "10.00", "400"),
                  self.platform.place("SZSE", "000002", "bid", "open", "lmt", "8.00", "300")]
        for cl in placed:
            self.platform.expect("MT_ORDER_STATUS", cl_ord_id=cl, status=NEW)
        self.front.control("fill-resting 100")  # seen live
        for cl in placed:
            self.platform.expect("MT_EXECRPT", cl_ord_id=cl, volume=100)

        self.front.process.terminate()
        self.assertEqual(self.front.process.wait(), 0)
        self.platform.expect("MT_BROKER_STATUS", status__state=AS_DISCONNECTED)
        port = self.front.port
        self.front = harness.FrontSim(self.ws, "--state", state, "--mode", "rest",
                                      listen="127.0.0.1:%d" % port)
        self.front.control("fill-resting 400")  # before the trader API is back
        self.platform.expect("MT_BROKER_STATUS", status__state=AS_CONNECTED)
        self.platform.expect("MT_BROKER_STATUS", status__state=AS_LOGGEDIN)
        self.assertEqual(self.platform.wait_final(placed), {cl: FILLED for cl in placed})
        self.check_ledger_and_fills(placed)

    def test_wrong_password_then_corrected_login(self):
        self.start()
        self.login(password="not-demo")
        error = self.platform.expect("MT_BROKER_STATUS", status__state=AS_ERROR)
        self.assertEqual(error["status"]["err_code"], "3")
        self.assertTrue(error["status"]["err_msg"])
        self.assertIsNone(self.gateway.proc.poll())
        self.login()
        cl = self.platform.place(*BUY_600000)
        self.platform.expect("MT_ORDER_STATUS", cl_ord_id=cl, status=FILLED)
        self.check_ledger_and_fills([cl])

    def test_unreachable_front(self):
        self.start()
        # A port held bound and never listened on: every connect is refused, and no other
        # process (a test running beside this one) can take the port meanwhile.
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
            self.platform.command("login tcp://127.0.0.1:%d?reconnect_ms=200 2011 demo demo" % port)
            self.platform.command("sleep 3000")
        states = [m["status"]["state"] for m in self.platform.messages("MT_BROKER_STATUS")]
        self.assertNotIn(AS_CONNECTED, states)
        self.assertNotIn(AS_LOGGEDIN, states)
        self.assertIsNone(self.gateway.proc.poll())
        self.platform.command("logout")
        self.assertEqual(self.gateway.wait(), 0, self.gateway.output())
        self.platform.command("check-ledger")

    def test_requests_over_the_rate_limit_are_rejected_once(self):
        self.start("--rate", "5")
        self.login()
        began = time.monotonic()
        placed = self.platform.place_burst([BUY_600000] * 20)
        burst_seconds = time.monotonic() - began
        finals = self.platform.wait_final(placed)
        rejected = [m for m in self.platform.messages("MT_ORDER_STATUS")
                    if m["cl_ord_id"] in placed and m["status"] == REJECTED]
        filled = [cl for cl, s in finals.items() if s == FILLED]
        self.assertEqual(len(filled) + len(rejected), 20, finals)
        for m in rejected:
            self.assertEqual((m["ord_rej_reason"], m["ord_rej_reason_detail"]), (1, RATE_LIMIT_TEXT))
        # At most five requests in each whole second the burst touched.
        self.assertGreaterEqual(len(filled), 1)
        self.assertLessEqual(len(filled), 5 * (int(burst_seconds) + 2))
        self.assertGreater(len(rejected), 0)
        self.platform.command("sleep 1100")  # let the cash query through the limit
        self.check_ledger_and_fills(placed)


if __name__ == "__main__":
    unittest.main()
