"""The real gateway between the platform simulator and the broker front simulator:
account login, orders, cash and positions, reconciliation after a restart, re-login."""
import os
import re
import unittest

import harness

PENDING_NEW, NEW, PARTIAL, FILLED, CANCELED, REJECTED = 10, 1, 2, 3, 5, 8
AS_CONNECTED, AS_LOGGEDIN, AS_DISCONNECTED, AS_ERROR = 1, 2, 3, 4
ORDER_KEY = re.compile(r"^-?\d+:-?\d+:\d+$")


class TradingTest(unittest.TestCase):
    def setUp(self):
        self.ws = harness.Workspace()
        self.front = harness.FrontSim(self.ws)
        self.platform = harness.PlatformSim(self.ws)
        self.gateway = self.start_gateway()

    def tearDown(self):
        self.ws.close()

    def start_gateway(self):
        gateway = harness.start_gateway(self.ws, self.platform)
        self.platform.command("wait-connected 10000")
        return gateway

    def login(self, password="demo"):
        self.platform.command("login %s 2011 demo %s" % (self.front.uri, password))
        self.platform.expect("MT_BROKER_STATUS", broker_id="2011", status__state=AS_CONNECTED)
        if password == "demo":
            self.platform.expect("MT_BROKER_STATUS", broker_id="2011", status__state=AS_LOGGEDIN)

    def stop_gateway(self):
        self.gateway.terminate()
        self.assertEqual(self.gateway.wait(), 0, self.gateway.output())

    def test_account_login_and_wrong_password(self):
        self.login()
        self.platform.command("login %s 2011 demo wrong" % self.front.uri)
        self.platform.expect("MT_BROKER_STATUS", status__state=AS_CONNECTED)
        error = self.platform.expect("MT_BROKER_STATUS", status__state=AS_ERROR)
        self.assertEqual(error["status"]["err_code"], "3")
        self.assertTrue(error["status"]["err_msg"])
        self.assertNotIn("\ufffd", error["status"]["err_msg"])  # valid UTF-8 text
        self.gateway.wait_line(r"INFO OnRspUserLogin: Login Fail!")
        self.assertNotIn("wrong", "".join(l for l in self.gateway.lines if "Login" in l))

    def test_order_that_fills(self):
        self.login()
        cl = self.platform.place("SHSE", "600000", "bid", "open", "lmt", "10.50", "300")
        pending = self.platform.expect("MT_ORDER_STATUS", cl_ord_id=cl, status=PENDING_NEW)
        self.assertRegex(pending["order_id"], ORDER_KEY)
        self.assertEqual(pending["sec_id"], "600000")  # the request itself comes back
        key = pending["order_id"]
        self.platform.expect("MT_ORDER_STATUS", cl_ord_id=cl, status=NEW, order_id=key)
        report = self.platform.expect("MT_EXECRPT", cl_ord_id=cl, exec_type=15)
        self.assertEqual((report["order_id"], report["price"], report["volume"], report["amount"]),
                         (key, 10.5, 300, 3150))
        filled = self.platform.expect("MT_ORDER_STATUS", cl_ord_id=cl, status=FILLED)
        self.assertEqual(filled["filled_volume"], 300)
        self.assertTrue(filled["ex_ord_id"])

    def test_order_that_rests_and_is_canceled(self):
        self.login()
        self.front.control("mode rest")
        cl = self.platform.place("SZSE", "000001", "bid", "open", "lmt", "11.00", "100")
        self.platform.expect("MT_ORDER_STATUS", cl_ord_id=cl, status=NEW)
        self.platform.command("cancel " + cl)
        canceled = self.platform.expect("MT_ORDER_STATUS", cl_ord_id=cl, status=CANCELED)
        self.assertEqual(canceled["ord_rej_reason_detail"], "已撤单")

    def test_unknown_instrument_is_rejected_with_its_reason(self):
        self.login()
        cl = self.platform.place("SHSE", "999999", "bid", "open", "lmt", "10.00", "100")
        rejected = self.platform.expect("MT_ORDER_STATUS", cl_ord_id=cl, status=REJECTED)
        self.assertEqual(rejected["ord_rej_reason"], 6)
        self.assertRegex(rejected["ord_rej_reason_detail"], r"^16\(.+\)$")
        self.assertNotIn("\ufffd", rejected["ord_rej_reason_detail"])
        # The front tells the refusal twice (the insert's answer, then the error return).
        # A later order's New comes after both on the same flow; by then the platform has
        # had the Rejected once.
        later = self.platform.place("SHSE", "600000", "bid", "open", "lmt", "10.50", "100")
        self.platform.expect("MT_ORDER_STATUS", cl_ord_id=later, status=NEW)
        states = [m.get("status") for m in self.platform.messages("MT_ORDER_STATUS")
                  if m.get("cl_ord_id") == cl]
        self.assertEqual(states.count(REJECTED), 1, states)

    def test_cash_and_positions_match_the_account(self):
        self.login()
        self.platform.command("cash")
        cash = self.platform.expect("MT_QUERY_CASH_RSP")
        self.assertAlmostEqual(cash["available"], 1000000.0)
        self.platform.command("positions")
        answer = self.platform.expect("MT_QUERY_POSITION_RSP")
        got = {(p["exchange"], p["sec_id"]): p for p in answer["data"]}
        self.assertEqual(set(got), {("SHSE", "600000"), ("SZSE", "000001")})
        p = got[("SHSE", "600000")]
        self.assertEqual((p["side"], p["volume"], p["volume_today"], p["available"]),
                         (1, 12000, 2000, 10000))
        self.assertAlmostEqual(p["vwap"], 10.20, places=6)
        p = got[("SZSE", "000001")]
        self.assertEqual((p["volume"], p["volume_today"], p["available"]), (6000, 1000, 5000))

    def restart_with_fills_while_down(self, answer_after_login):
        """Orders rest at the broker, the gateway process ends, fills happen, a new
        gateway logs in with the platform's unfinished orders."""
        self.login()
        self.front.control("mode rest")
        known = self.platform.place("SHSE", "600000", "bid", "open", "lmt", "10.00", "400")
        untouched = self.platform.place("SZSE", "000001", "bid", "open", "lmt", "11.00", "200")
        done = self.platform.place("SZSE", "000002", "bid", "open", "lmt", "8.00", "300")
        for cl in (known, untouched, done):
            self.platform.expect("MT_ORDER_STATUS", cl_ord_id=cl, status=NEW)
        # A fill the platform sees live, before the restart.
        self.front.control("fill-resting 100 600000")
        self.platform.expect("MT_EXECRPT", cl_ord_id=known, volume=100)
        self.platform.expect("MT_ORDER_STATUS", cl_ord_id=known, status=PARTIAL)
        self.stop_gateway()

        self.front.control("fill-resting 100 600000")
        self.front.control("fill-resting 300 000002")
        self.platform.command("orders")  # the ledger the platform will answer with
        self.gateway = self.start_gateway()
        if answer_after_login:
            self.platform.command("hold-unfinished")
        self.login()
        if answer_after_login:
            self.platform.command("release-unfinished")

        # The replay follows the trade times: the known order's second fill came first.
        # The states that sum the fills up come after them.
        second = self.platform.expect("MT_EXECRPT", cl_ord_id=known, volume=100)
        self.platform.expect("MT_EXECRPT", cl_ord_id=done, volume=300)
        changed_known = self.platform.expect("MT_ORDER_STATUS", cl_ord_id=known, status=PARTIAL)
        self.assertEqual(changed_known["filled_volume"], 200)
        self.platform.expect("MT_ORDER_STATUS", cl_ord_id=done, status=FILLED, filled_volume=300)
        self.platform.command("sleep 500")
        reports = self.platform.messages("MT_EXECRPT")
        self.assertEqual(sorted((r["cl_ord_id"], r["volume"]) for r in reports),
                         sorted([(known, 100), (known, 100), (done, 300)]))
        # Each fill has its own identity, the same form live and replayed.
        ids = [r["exec_id"] for r in reports]
        self.assertEqual(len(set(ids)), 3, ids)
        self.assertTrue(all(i.startswith(("SSE:", "SZE:")) for i in ids), ids)
        self.assertNotEqual(second["exec_id"], reports[0]["exec_id"])
        statuses = [m for m in self.platform.messages("MT_ORDER_STATUS") if m["cl_ord_id"] == untouched]
        self.assertEqual([m["status"] for m in statuses], [PENDING_NEW, NEW])
        self.platform.command("check-ledger")

    def test_restart_replays_missed_fills_once_answer_before_login(self):
        self.restart_with_fills_while_down(answer_after_login=False)

    def test_restart_replays_missed_fills_once_answer_after_login(self):
        self.restart_with_fills_while_down(answer_after_login=True)

    def test_second_login_replaces_the_session_and_keeps_trading(self):
        self.login()
        self.login()
        self.gateway.wait_line(r"INFO clean lts$")
        self.assertEqual(len(self.ws.flow_dirs()), 2)
        cl = self.platform.place("SHSE", "600036", "bid", "open", "lmt", "35.00", "100")
        self.platform.expect("MT_ORDER_STATUS", cl_ord_id=cl, status=FILLED)
        self.platform.command("check-ledger")

    def test_front_connection_drop_and_recovery(self):
        self.login()
        self.front.control("drop")
        self.platform.expect("MT_BROKER_STATUS", status__state=AS_DISCONNECTED)
        self.platform.expect("MT_BROKER_STATUS", status__state=AS_CONNECTED)
        self.platform.expect("MT_BROKER_STATUS", status__state=AS_LOGGEDIN)
        cl = self.platform.place("SHSE", "600000", "bid", "open", "lmt", "10.50", "100")
        self.platform.expect("MT_ORDER_STATUS", cl_ord_id=cl, status=FILLED)


if __name__ == "__main__":
    unittest.main()
