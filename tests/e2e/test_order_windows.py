"""Orders in the dangerous windows around link events, each opened on purpose with a
simulator control or a held answer: orders and cancels while the broker session is not
logged in, a second account login in the middle of a burst, equal exchange order numbers
on both exchanges, a resent place request, fills while the platform's unfinished answer is
held, every kind of failed reconciliation query, gateway restarts over fills it never saw,
a silent platform outage and an insert the front loses.

Every case ends with the ledger check: the platform simulator's own rules (one final state
per order, no exec_id twice on one connection, no report without cl_ord_id, no order filled
over its volume), every order final and its final state told once, the fills the platform
holds for each order equal to what the broker says the order traded, and the broker's cash
moved by exactly those fills.
"""
import contextlib
import json
import re
import time
import unittest

import harness

PENDING_NEW, NEW, PARTIAL, FILLED, CANCELED, REJECTED = 10, 1, 2, 3, 5, 8
AS_CONNECTED, AS_LOGGEDIN, AS_DISCONNECTED, AS_ERROR = 1, 2, 3, 4
EXEC_TRADE, EXEC_CANCEL_REJECTED = 15, 19
NOT_CONNECTED_REASON = 11
NOT_CONNECTED = "OVRA:与柜台的连接已经断开"
NOT_RECEIVED = "OVRA:柜台没有收到该委托"
START_CASH = 1000000.0

SSE_BUY = ("SHSE", "600000", "bid", "open", "lmt", "10.00", "400")
SZE_BUY = ("SZSE", "000001", "bid", "open", "lmt", "11.00", "300")
BUY = ("SHSE", "600000", "bid", "open", "lmt", "10.50", "100")
# A link whose heartbeat timeout (three periods) leaves time to act inside a silent outage.
SLOW_HEARTBEAT = "heartbeat_ms=500&backoff_min_ms=50&backoff_max_ms=300&timeout_ms=2000"
# Reconnect attempts 1.5 s apart: the broker fills while the platform link is down.
SLOW_RECONNECT = "heartbeat_ms=200&backoff_min_ms=1500&backoff_max_ms=1500&timeout_ms=2000"


class WindowTestCase(unittest.TestCase):
    """The three processes and the ledger check; no tests of its own."""

    @contextlib.contextmanager
    def system(self, *front_args, tuning=harness.LINK_TUNING):
        """A fresh front (its exchange numbers start at 1), platform and gateway."""
        self.ws = harness.Workspace()
        try:
            self.tuning = tuning
            self.front = harness.FrontSim(self.ws, *front_args)
            self.platform = harness.PlatformSim(self.ws)
            self.start_gateway()
            yield
        finally:
            self.ws.close()

    def start_gateway(self):
        self.gateway = harness.start_gateway(self.ws, self.platform, "--reconnect", "5",
                                             tuning=self.tuning)
        # Its own line first: the platform may not have seen an earlier gateway's
        # connection end yet, so wait-connected alone could be about that one. The
        # platform takes the new connection as the gateway right after answering it.
        self.gateway.wait_line(r"INFO on_connected_cb$")
        self.platform.command("wait-connected 10000")

    def stop_gateway(self, kill=False):
        if kill:
            self.gateway.kill()
        else:
            self.gateway.terminate()
            self.assertEqual(self.gateway.wait(), 0, self.gateway.output()[-3000:])

    def login(self):
        since = self.at()
        self.platform.command("login %s 2011 demo demo" % self.front.uri)
        self.wait_msg("MT_BROKER_STATUS", since, status__state=AS_LOGGEDIN)

    def mark(self):
        """A position in the gateway's output."""
        return len(self.gateway.lines)

    def at(self):
        """A position in the platform's output (messages received, feedback, log lines)."""
        return len(self.platform.process.lines)

    def gateway_count(self, pattern, start=0):
        regex = re.compile(pattern)
        return sum(1 for line in self.gateway.lines[start:] if regex.search(line))

    def reconciled(self, start):
        """Waits for a reconciliation completed after the gateway line `start` and for the
        platform to have what it sent: the link keeps order, and a cash answer goes out
        after the gateway's earlier messages."""
        line = self.gateway.wait_line(r"INFO reconciliation complete: ", timeout=15, start=start)
        self.cash()
        return line

    def received(self, mtype, since=0, **fields):
        """[(position, msg)] of the messages of the type with the fields, from `since` on."""
        out = []
        prefix = '{"type":"%s"' % mtype
        for i, line in enumerate(list(self.platform.process.lines)[since:], since):
            if line.startswith(prefix):
                msg = json.loads(line)["msg"]
                if all(harness._field_matches(msg, k, v) for k, v in fields.items()):
                    out.append((i, msg))
        return out

    def wait_count(self, n, mtype, since=0, timeout=10.0, **fields):
        """Waits until n such messages arrived from `since` on; returns them."""
        deadline = time.monotonic() + timeout
        while True:
            got = self.received(mtype, since, **fields)
            if len(got) >= n:
                return got
            if time.monotonic() > deadline:
                raise AssertionError("platform: %d of %d %s with %r within %.1f s; last lines:\n%s" % (
                    len(got), n, mtype, fields, timeout,
                    "\n".join(self.platform.process.lines[-40:])))
            time.sleep(0.02)

    def wait_msg(self, mtype, since=0, timeout=10.0, **fields):
        """The first such message from `since` on, once it arrived."""
        return self.wait_count(1, mtype, since, timeout, **fields)[0][1]

    def logged_in_count(self):
        return len(self.received("MT_BROKER_STATUS", status__state=AS_LOGGEDIN))

    def relogin(self, during=None, hold_ms=1000, keep_delay=False):
        """Drops the front connection with the re-login's answer held hold_ms, runs
        during(since) while the session is not logged in and waits for the login. The
        broker's returns of the outage wait in the flow and come after the login answer,
        so after the unfinished-orders request. Requests read before the delay is lifted
        (unless keep_delay, once logged in) are held too."""
        since, logins = self.at(), self.logged_in_count()
        self.front.control("delay %d" % hold_ms)
        self.front.control("drop")
        self.wait_msg("MT_BROKER_STATUS", since, status__state=AS_DISCONNECTED)
        if during:
            during(since)
            self.assertEqual(self.logged_in_count(), logins,
                             "the session logged in again before the window's work was done")
        self.wait_msg("MT_BROKER_STATUS", since, timeout=15, status__state=AS_LOGGEDIN)
        if not keep_delay:
            self.front.control("delay 0")

    def rest_and_wait_new(self, *orders):
        ids = [self.platform.place(*o) for o in orders]
        return ids, [self.wait_msg("MT_ORDER_STATUS", cl_ord_id=cl, status=NEW) for cl in ids]

    def fills(self, cl_ord_id):
        """The distinct fills the platform received for the order: {exec_id: (price, volume)}."""
        out = {}
        for _, m in self.received("MT_EXECRPT", cl_ord_id=cl_ord_id, exec_type=EXEC_TRADE):
            out.setdefault(m.get("exec_id", ""), (m.get("price", 0), m.get("volume", 0)))
        return out

    def exec_ids(self, cl_ord_id, since=0):
        """exec_id of every fill received for the order from `since` on, in arrival order."""
        return [m.get("exec_id") for _, m in
                self.received("MT_EXECRPT", since, cl_ord_id=cl_ord_id, exec_type=EXEC_TRADE)]

    def ledger(self):
        """The platform's own book: {cl_ord_id: {status, final, volume, filled, fills}}."""
        head = self.platform.command("ledger")
        n = int(re.search(r"orders=(\d+)", head).group(1))
        lines = self.platform.process.lines
        at = len(lines) - 1
        while lines[at] != head:
            at -= 1
        deadline = time.monotonic() + 5  # the order lines follow the head in one write
        while len(lines) < at + 1 + n and time.monotonic() < deadline:
            time.sleep(0.02)
        book = {}
        for line in lines[at + 1:at + 1 + n]:
            words = line.split()
            book[words[0]] = {k: float(v) for k, v in (w.split("=") for w in words[1:])}
        self.assertEqual(len(book), n, head)
        return book

    def cash(self):
        since = self.at()
        self.platform.command("cash")
        return self.wait_msg("MT_QUERY_CASH_RSP", since)

    def check_ledger(self, cl_ord_ids):
        """The ledger check every case ends with; orders still resting are canceled first.
        Returns the number of fills the platform received again on a later connection."""
        book = self.ledger()
        for cl in cl_ord_ids:
            if not book[cl]["final"]:
                self.platform.command("cancel " + cl)
        finals = self.platform.wait_final(cl_ord_ids, timeout=15)
        ok = self.platform.command("check-ledger")
        book = self.ledger()
        traded_value = 0.0
        for cl in cl_ord_ids:
            fills = self.fills(cl)
            final = self.wait_msg("MT_ORDER_STATUS", cl_ord_id=cl, status=finals[cl])
            # One final state, told once.
            told = [m["status"] for _, m in self.received("MT_ORDER_STATUS", cl_ord_id=cl)
                    if m["status"] in harness.FINAL_STATUSES]
            self.assertEqual(told, [finals[cl]], "%s: final states told %r" % (cl, told))
            # The final state's filled volume is the broker's (its order return or query).
            self.assertAlmostEqual(book[cl]["filled"], final.get("filled_volume", 0), places=6,
                                   msg="%s: the platform holds the fills %r, the broker says %s" % (
                                       cl, fills, final.get("filled_volume", 0)))
            self.assertAlmostEqual(sum(v for _, v in fills.values()), book[cl]["filled"], places=6)
            traded_value += sum(p * v for p, v in fills.values())
        # Every order is final, so nothing is frozen: the broker's cash moved by exactly the
        # fills the platform holds.
        self.assertAlmostEqual(self.cash()["available"], START_CASH - traded_value, places=2)
        return int(re.search(r"resent=(\d+)", ok).group(1))

    def assert_refused_while_not_logged_in(self, cl):
        rejected = self.wait_msg("MT_ORDER_STATUS", cl_ord_id=cl, status=REJECTED)
        self.assertEqual((rejected.get("ord_rej_reason"), rejected.get("ord_rej_reason_detail")),
                         (NOT_CONNECTED_REASON, NOT_CONNECTED))
        self.assertEqual([(t, m.get("status")) for t, m in self.platform.history(cl)],
                         [("MT_ORDER_STATUS", REJECTED)])


class OrderWindowTest(WindowTestCase):
    # ---- Not logged in: refused at once, nothing reaches the broker ---------------------

    def test_orders_and_cancels_while_not_logged_in_are_refused_at_once(self):
        with self.subTest(window="first login, its answer held"), self.system():
            self.front.control("delay 1500")
            self.platform.command("login %s 2011 demo demo" % self.front.uri)
            self.wait_msg("MT_BROKER_STATUS", status__state=AS_CONNECTED)
            refused = self.platform.place(*BUY)
            self.assert_refused_while_not_logged_in(refused)
            self.assertEqual(self.logged_in_count(), 0, "the login answer came too soon")
            self.front.control("delay 0")
            self.wait_msg("MT_BROKER_STATUS", status__state=AS_LOGGEDIN)
            after = self.platform.place(*BUY)
            self.wait_msg("MT_ORDER_STATUS", cl_ord_id=after, status=FILLED)
            self.check_ledger([refused, after])

        with self.subTest(window="front dropped, then the re-login's answer held"), \
                self.system("--mode", "rest"):
            self.login()
            (resting,), _ = self.rest_and_wait_new(SSE_BUY)
            refused = []

            def during(since):
                refused.append(self.platform.place(*BUY))  # disconnected
                self.wait_msg("MT_BROKER_STATUS", since, status__state=AS_CONNECTED)
                refused.append(self.platform.place(*BUY))  # connected, login pending
                self.platform.command("cancel " + resting)
                report = self.wait_msg("MT_EXECRPT", since, cl_ord_id=resting)
                self.assertEqual((report.get("exec_type"), report.get("ord_rej_reason"),
                                  report.get("ord_rej_reason_detail")),
                                 (EXEC_CANCEL_REJECTED, -1, NOT_CONNECTED))
                for cl in refused:
                    self.assert_refused_while_not_logged_in(cl)

            self.relogin(during, hold_ms=1500)
            # The refused cancel never reached the broker: the order still rests there.
            self.platform.command("cancel " + resting)
            self.wait_msg("MT_ORDER_STATUS", cl_ord_id=resting, status=CANCELED)
            self.front.control("mode fill")
            after = self.platform.place(*BUY)
            self.wait_msg("MT_ORDER_STATUS", cl_ord_id=after, status=FILLED)
            self.check_ledger(refused + [resting, after])

    # ---- A second account login in the middle of a burst ------------------------------

    def test_second_account_login_in_the_middle_of_a_burst(self):
        # (window, how the front treats the session change, what becomes of the orders
        # the replaced session sent)
        rows = (
            ("the second login goes through", None, FILLED),
            # No session is logged in after the login line until a third login.
            ("the second login is refused, a third goes through", "refuse-logins on", FILLED),
            # The replaced session's inserts wait at the front when its connection is
            # released: the broker never books them, and the new login waits too.
            ("the front holds the replaced session's inserts", "delay 500", REJECTED),
        )
        for window, front_command, before_final in rows:
            with self.subTest(window=window), self.system():
                self.login()
                order = ("SHSE", "600000", "bid", "open", "lmt", "10.50", "200")
                k = 4
                login_line = "login %s 2011 demo demo" % self.front.uri
                if front_command and front_command.startswith("delay"):
                    self.front.control(front_command)

                def between(i):
                    if i == k:
                        if front_command and front_command.startswith("refuse"):
                            self.front.control(front_command)
                        self.platform.send_line(login_line)

                since = self.at()
                ids = self.platform.place_burst([order] * 10, between=between)
                before, after = ids[:k + 1], ids[k + 1:]
                self.gateway.wait_line(r"INFO clean lts$")
                if front_command:
                    # The new session is not logged in before the burst is over.
                    for cl in after:
                        self.assert_refused_while_not_logged_in(cl)
                if front_command == "refuse-logins on":
                    self.wait_msg("MT_BROKER_STATUS", since, status__state=AS_ERROR)
                    self.front.control("refuse-logins off")
                    since = self.at()
                    self.platform.command(login_line)
                self.wait_msg("MT_BROKER_STATUS", since, status__state=AS_LOGGEDIN)
                finals = self.platform.wait_final(ids, timeout=15)
                # The replaced session sent its queue before its release; what the broker
                # did with it reaches the platform through the new session's
                # reconciliation, which settles the orders the broker never booked.
                self.assertEqual({cl: finals[cl] for cl in before},
                                 {cl: before_final for cl in before})
                for cl in before:
                    if before_final == REJECTED:
                        rejected = self.wait_msg("MT_ORDER_STATUS", cl_ord_id=cl, status=REJECTED)
                        self.assertEqual((rejected["ord_rej_reason"],
                                          rejected["ord_rej_reason_detail"]),
                                         (NOT_CONNECTED_REASON, NOT_RECEIVED))
                for cl in after:
                    # Refused before the new session logged in, or filled by it.
                    if finals[cl] == REJECTED:
                        self.assert_refused_while_not_logged_in(cl)
                    else:
                        self.assertEqual(finals[cl], FILLED, cl)
                self.check_ledger(ids)

    # ---- Equal exchange order numbers ------------------------------------------------

    def test_equal_order_numbers_on_both_exchanges_fill_their_own_orders(self):
        with self.system("--mode", "rest"):
            self.login()
            (sse, sze), news = self.rest_and_wait_new(SSE_BUY, SZE_BUY)
            self.assertEqual(news[0]["ex_ord_id"], news[1]["ex_ord_id"])  # both 000000000001
            self.front.control("fill-resting 100")  # live: both trades are 0000000001
            for cl, exec_id, price in ((sse, "SSE:0000000001", 10.0), (sze, "SZE:0000000001", 11.0)):
                live = self.wait_msg("MT_EXECRPT", cl_ord_id=cl, exec_type=EXEC_TRADE)
                self.assertEqual((live["exec_id"], live["price"]), (exec_id, price))
            self.stop_gateway()
            self.front.control("fill-resting 100")  # unseen: both trades are 0000000002
            since = self.at()
            self.start_gateway()
            mark = self.mark()
            self.login()
            self.reconciled(mark)
            for cl, exec_id, price in ((sse, "SSE:0000000002", 10.0), (sze, "SZE:0000000002", 11.0)):
                replayed = self.received("MT_EXECRPT", since, cl_ord_id=cl, exec_type=EXEC_TRADE)
                self.assertEqual([(m["exec_id"], m["price"], m["volume"]) for _, m in replayed],
                                 [(exec_id, price, 100)])
            self.front.control("fill-resting 400")
            self.assertEqual(self.platform.wait_final([sse, sze]), {sse: FILLED, sze: FILLED})
            self.check_ledger([sse, sze])

    # ---- A resent place request --------------------------------------------------------

    def test_resent_place_request_gets_no_report_and_reaches_no_broker(self):
        for window in ("placed before by this gateway", "listed unfinished to a restarted gateway"):
            with self.subTest(window=window), self.system("--mode", "rest"):
                self.login()
                (cl,), _ = self.rest_and_wait_new(BUY)
                if window.startswith("listed"):
                    self.stop_gateway()
                    self.start_gateway()
                    mark = self.mark()
                    self.login()
                    self.reconciled(mark)  # the platform's list has reached the gateway
                reports = self.platform.history(cl)
                mark = self.mark()
                self.platform.command("resend " + cl)
                self.gateway.wait_line(r"ERROR .*cl_ord_id %s is known already" % cl, start=mark)
                # The platform link is ordered: once the cash answer is back, the gateway
                # has handled the resend before it.
                cash = self.cash()
                self.assertEqual(self.platform.history(cl), reports)
                # One order at the broker holds the cash; after its cancel nothing is frozen.
                self.assertAlmostEqual(cash["available"], START_CASH - 10.50 * 100, places=2)
                self.check_ledger([cl])

    # ---- Fills while the platform's unfinished answer is held ------------------------

    def test_fills_while_the_unfinished_answer_is_held(self):
        for window in ("around a re-login", "around a platform reconnect"):
            tuning = SLOW_RECONNECT if "platform" in window else harness.LINK_TUNING
            with self.subTest(window=window), self.system("--mode", "rest", tuning=tuning):
                self.login()
                (a, b), _ = self.rest_and_wait_new(SSE_BUY, SZE_BUY)
                requests = len(self.received("MT_QUERY_UNFINISHED_ORDERS_REQ"))
                self.platform.command("hold-unfinished")
                since, mark = self.at(), self.mark()
                if "re-login" in window:
                    self.relogin(lambda _: self.front.control("fill-resting 100"))
                else:
                    self.platform.command("close")
                    self.gateway.wait_line(r"ERROR on_disconnected_cb$", start=mark)
                    self.front.control("fill-resting 100")
                    self.assertEqual(self.gateway_count("on_connected_cb", mark), 0,
                                     "the link came back before the broker filled")
                    self.gateway.wait_line(r"INFO on_connected_cb$", start=mark)
                self.wait_count(requests + 1, "MT_QUERY_UNFINISHED_ORDERS_REQ")
                for cl in (a, b):  # the outage's fills
                    self.wait_msg("MT_EXECRPT", since, cl_ord_id=cl, volume=100)
                self.front.control("fill-resting 100")  # live, while the answer is held
                for cl in (a, b):
                    self.wait_count(2, "MT_EXECRPT", since, cl_ord_id=cl, volume=100)
                self.assertEqual(self.gateway_count("reconciliation complete", mark), 0)
                self.platform.command("release-unfinished")
                self.reconciled(mark)
                self.front.control("fill-resting 400")
                self.assertEqual(self.platform.wait_final([a, b]), {a: FILLED, b: FILLED})
                self.check_ledger([a, b])

    # ---- Failed reconciliation queries, each followed by a re-login ----------------------

    def test_failed_reconciliation_queries_are_retried_until_one_completes(self):
        def at_start_of_a_second():
            # The trader API counts requests per whole second of the monotonic clock (the
            # one time.monotonic reads): what follows at once falls in that second.
            fraction = time.monotonic() % 1.0
            if fraction > 0.4:
                time.sleep(1.02 - fraction)

        def spend_the_request_quota():
            # The held answer keeps the reconciliation waiting while a cash query spends
            # this second's only request; the order query then follows in the same second.
            self.wait_count(2, "MT_QUERY_UNFINISHED_ORDERS_REQ")
            at_start_of_a_second()
            self.cash()
            self.platform.command("release-unfinished")

        def cut_after(frames):
            def cut():
                # The login answer and the outage's returns are through; the next frames
                # the front writes are those of the held order query's answer.
                for cl in self.placed:
                    self.wait_msg("MT_EXECRPT", cl_ord_id=cl, volume=100)
                self.front.control("drop-after %d" % frames)
            return cut

        # (window, commands before the drop ("platform:" for the platform's), what to do
        # once logged in again, the ERROR logged, front commands that end the fault)
        rows = [
            ("order query answered with an error", ["query-error on orders"], None,
             r"reconciliation: order query answered with error", ["query-error off orders"]),
            ("trade query answered with an error", ["query-error on trades"], None,
             r"reconciliation: trade query answered with error", ["query-error off trades"]),
            ("order query over the request rate", ["rate 1", "platform:hold-unfinished"],
             spend_the_request_quota,
             r"reconciliation: order query refused by the trader API: -3 ", []),
            # Two orders: the order answer is two frames, the trade answer two more.
            ("order answer cut after its first record", [], cut_after(1),
             r"reconciliation: the front connection was lost during the order query", []),
            ("trade answer cut after its first record", [], cut_after(3),
             r"reconciliation: the front connection was lost during the trade query", []),
        ]
        for window, arm, logged_in, logged, lift in rows:
            with self.subTest(window=window), self.system("--mode", "rest"):
                self.login()
                self.placed, _ = self.rest_and_wait_new(SSE_BUY, SZE_BUY)
                for command in arm:
                    if command.startswith("platform:"):
                        self.platform.command(command[len("platform:"):])
                    else:
                        self.front.control(command)
                mark = self.mark()
                # Fills of the outage come after the platform's answer, so the order query
                # sees changed volumes and a trade query follows. A cut needs the delay
                # kept: the order query's answer must still be on its way.
                cut = "cut" in window
                self.relogin(lambda _: self.front.control("fill-resting 100"), keep_delay=cut)
                if logged_in:
                    logged_in()
                failed = self.gateway.wait_line(r"ERROR .*" + logged, start=mark)
                self.assertEqual(self.gateway_count("reconciliation complete", mark), 0)
                for command in lift:
                    self.front.control(command)
                if cut:
                    self.front.control("delay 0")  # the retry follows the next login
                # (A query of the test's would count against the request rate.)
                self.gateway.wait_line(r"INFO reconciliation complete: ", timeout=15,
                                       start=self.gateway.lines.index(failed.string, mark))
                if "rate" in window:
                    # A session without the limit, so that the check's requests get through.
                    self.front.control("rate 0")
                    mark = self.mark()
                    self.relogin(hold_ms=0)
                    self.reconciled(mark)
                self.front.control("fill-resting 400")
                a, b = self.placed
                self.assertEqual(self.platform.wait_final([a, b]), {a: FILLED, b: FILLED})
                self.check_ledger([a, b])

    # ---- Gateway restarts over fills it never saw -----------------------------------

    def test_restarts_over_unseen_fills_replay_each_fill_once(self):
        with self.system("--mode", "rest"):
            self.login()
            (a, b), _ = self.rest_and_wait_new(("SHSE", "600000", "bid", "open", "lmt", "10.00", "500"),
                                               ("SZSE", "000001", "bid", "open", "lmt", "11.00", "500"))
            unseen = {a: [], b: []}
            trades = 0
            # Each restart: how the previous gateway ended, and whether the new one is
            # killed while its unfinished answer is held, so that the fills stay unseen
            # into the next start.
            for ended, killed_while_held in (("terminated", False), ("killed", True),
                                             ("killed", False)):
                self.stop_gateway(kill=ended == "killed")
                self.front.control("fill-resting 100")
                trades += 1
                unseen[a].append("SSE:%010d" % trades)
                unseen[b].append("SZE:%010d" % trades)
                since = self.at()
                self.start_gateway()
                if killed_while_held:
                    requests = len(self.received("MT_QUERY_UNFINISHED_ORDERS_REQ"))
                    self.platform.command("hold-unfinished")
                    self.login()
                    self.wait_count(requests + 1, "MT_QUERY_UNFINISHED_ORDERS_REQ")
                    self.stop_gateway(kill=True)
                    self.platform.command("release-unfinished")  # to nobody: it is gone
                    self.assertEqual(self.exec_ids(a, since) + self.exec_ids(b, since), [])
                    self.front.control("fill-resting 100")
                    trades += 1
                    unseen[a].append("SSE:%010d" % trades)
                    unseen[b].append("SZE:%010d" % trades)
                    self.start_gateway()
                mark = self.mark()
                self.login()
                self.reconciled(mark)
                # Exactly the fills the platform had not seen, each once.
                for cl in (a, b):
                    self.assertEqual(self.exec_ids(cl, since), unseen[cl], cl)
                    unseen[cl] = []
            self.front.control("fill-resting 400")  # the last 100 of each, live
            self.assertEqual(self.platform.wait_final([a, b]), {a: FILLED, b: FILLED})
            self.assertEqual(self.check_ledger([a, b]), 0)
            for cl in (a, b):
                self.assertEqual(len(self.fills(cl)), trades + 1)

    # ---- A silent platform outage --------------------------------------------------

    def test_silent_platform_outage_while_resting_orders_fill(self):
        with self.system("--mode", "rest", tuning=SLOW_HEARTBEAT):
            self.login()
            (a, b), _ = self.rest_and_wait_new(SSE_BUY, SZE_BUY)
            mark = self.mark()
            self.platform.command("blackhole")
            # Reported into the silent link: fills of both, and the second order's end.
            self.front.control("fill-resting 300")
            self.assertEqual(self.gateway_count("on_disconnected_cb", mark), 0,
                             "the heartbeat timeout came before the broker filled")
            self.gateway.wait_line(r"ERROR on_disconnected_cb$", start=mark)
            self.gateway.wait_line(r"INFO on_connected_cb$", start=mark)
            self.reconciled(mark)
            # What went into the silent link was never read; the new connection got each
            # fill once, and the state that sums them up.
            for cl in (a, b):
                self.assertEqual(len(self.exec_ids(cl)), 1, self.platform.history(cl))
            self.wait_msg("MT_ORDER_STATUS", cl_ord_id=b, status=FILLED)
            self.front.control("fill-resting 400")
            self.assertEqual(self.platform.wait_final([a, b]), {a: FILLED, b: FILLED})
            self.assertEqual(self.check_ledger([a, b]), 0)

    def test_fill_lost_with_the_link_while_its_final_state_reaches_the_platform(self):
        # The fill goes into a silent platform link; the order's Filled comes from the
        # broker's flow only after the link was replaced, and reaches the platform before
        # its unfinished-orders answer is made: the platform no longer lists the order,
        # yet the fill must still reach it, once.
        with self.system("--mode", "rest", tuning=SLOW_HEARTBEAT):
            since = self.at()
            self.platform.command("login %s&login_timeout_ms=300 2011 demo demo" % self.front.uri)
            self.wait_msg("MT_BROKER_STATUS", since, status__state=AS_LOGGEDIN)
            (b,), _ = self.rest_and_wait_new(SZE_BUY)
            mark = self.mark()
            self.platform.command("hold-unfinished")
            self.platform.command("blackhole")
            # The trade return goes out, then the front closes before the order return,
            # which waits in the flow for a login the front leaves unanswered for now.
            self.front.control("silent-logins on")
            self.front.control("drop-after 1")
            self.front.control("fill-resting 300")
            self.gateway.wait_line(r"ERROR on_disconnected_cb$", start=mark)
            self.gateway.wait_line(r"INFO on_connected_cb$", start=mark)
            self.assertEqual(self.exec_ids(b), [], "the fill went into the silent link")
            self.front.control("silent-logins off")
            final = self.wait_msg("MT_ORDER_STATUS", since, cl_ord_id=b, status=FILLED)
            # Built now, the held answer does not list the order.
            self.platform.command("release-unfinished")
            self.reconciled(mark)
            steps = [(t, m.get("status"), m.get("volume")) for t, m in self.platform.history(b)]
            self.assertEqual(steps[-2:], [("MT_ORDER_STATUS", FILLED, None),
                                          ("MT_EXECRPT", None, 300)], steps)
            self.assertEqual(len(self.exec_ids(b)), 1)
            self.assertEqual(final.get("filled_volume"), 300)
            self.check_ledger([b])

    # ---- An insert the front loses -------------------------------------------------

    def test_insert_lost_by_the_front_is_rejected_once_and_its_neighbour_keeps_its_state(self):
        with self.system("--mode", "rest"):
            self.login()
            self.front.control("lose-next 1")
            lost = self.platform.place(*SSE_BUY)
            self.wait_msg("MT_ORDER_STATUS", cl_ord_id=lost, status=PENDING_NEW)
            (booked,), _ = self.rest_and_wait_new(SZE_BUY)
            # The broker refuses a cancel of the key it never booked: the refusal names the
            # cancel's cl_ord_id (the ledger check fails any report without one).
            self.platform.command("cancel " + lost)
            refusal = self.wait_msg("MT_EXECRPT", cl_ord_id=lost)
            self.assertEqual(refusal["exec_type"], EXEC_CANCEL_REJECTED)
            mark = self.mark()
            self.relogin(lambda _: self.front.control("fill-resting 100"))
            # Judged by the follow-up query once the settle time since its sending is over.
            rejected = self.wait_msg("MT_ORDER_STATUS", cl_ord_id=lost, status=REJECTED,
                                     timeout=10)
            self.assertEqual((rejected["ord_rej_reason"], rejected["ord_rej_reason_detail"]),
                             (NOT_CONNECTED_REASON, NOT_RECEIVED))
            self.gateway.wait_line(r"INFO reconciliation complete: .* 1 orders not known",
                                   start=mark)
            self.wait_msg("MT_EXECRPT", cl_ord_id=booked, volume=100)
            # Another re-login does not report it again.
            mark = self.mark()
            self.relogin(hold_ms=0)
            self.reconciled(mark)
            self.platform.command("cancel " + booked)
            canceled = self.wait_msg("MT_ORDER_STATUS", cl_ord_id=booked, status=CANCELED)
            self.assertEqual(canceled["filled_volume"], 100)
            self.assertEqual([m["status"] for _, m in self.received("MT_ORDER_STATUS", cl_ord_id=lost)],
                             [PENDING_NEW, REJECTED])
            self.assertEqual(self.gateway_count(r"is not known to the broker"), 1)
            self.check_ledger([lost, booked])


class RestartResendTest(WindowTestCase):
    """A resend of an order that reaches a restarted gateway before the platform's list of
    unfinished orders: the gateway holds place requests until the list is there, so the
    resend is recognised and never becomes a second broker order, and the order's fill
    still carries its cl_ord_id."""

    def test_resend_before_the_unfinished_answer_is_not_a_second_order(self):
        with self.system("--mode", "rest"):
            self.login()
            (cl,), _ = self.rest_and_wait_new(BUY)
            self.stop_gateway()
            self.start_gateway()
            self.platform.command("hold-unfinished")
            mark = self.mark()
            self.login()
            self.platform.command("resend " + cl)
            self.platform.command("release-unfinished")
            self.reconciled(mark)
            self.front.control("fill-resting 100")
            self.wait_msg("MT_ORDER_STATUS", cl_ord_id=cl, status=FILLED)
            self.check_ledger([cl])


if __name__ == "__main__":
    unittest.main()
