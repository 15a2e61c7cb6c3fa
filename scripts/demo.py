#!/usr/bin/env python3
"""A realistic trading session through the real gateway on the bundled simulators.

Starts lts-front-sim and ovra-platform-sim on free ports on 127.0.0.1, the gateway
against them with TEMP pointing at a fresh folder, then plays the session below through
the platform simulator's console and prints a transcript: what was asked (">") and what
came back ("<"), one line each. With --interactive it hands the console to the operator.
"""
import argparse
import glob
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import harness  # noqa: E402
import metrics_file  # noqa: E402

STATUS = {1: "New", 2: "PartiallyFilled", 3: "Filled", 4: "DoneForDay", 5: "Canceled",
          6: "PendingCancel", 7: "Stopped", 8: "Rejected", 9: "Suspended", 10: "PendingNew",
          11: "Calculated", 12: "Expired", 13: "AcceptedForBidding", 14: "PendingReplace"}
ACCOUNT = {1: "AS_CONNECTED", 2: "AS_LOGGEDIN", 3: "AS_DISCONNECTED", 4: "AS_ERROR"}
EXEC = {15: "Trade", 19: "CancelRejected"}


def describe(mtype, m):
    if mtype == "MT_BROKER_STATUS":
        st = m.get("status", {})
        text = "account %s: %s" % (m.get("broker_id", ""), ACCOUNT.get(st.get("state"), st.get("state")))
        if st.get("err_code"):
            text += " error %s %s" % (st["err_code"], st.get("err_msg", ""))
        return text
    if mtype == "MT_ORDER_STATUS":
        text = "order %s key %s %s" % (m.get("cl_ord_id", ""), m.get("order_id", "-"),
                                        STATUS.get(m.get("status"), m.get("status")))
        if m.get("sec_id"):
            text += " %s.%s %s @ %.2f" % (m.get("exchange", ""), m["sec_id"], m.get("volume", 0),
                                          m.get("price", 0))
        if "filled_volume" in m:
            text += " filled %g" % m["filled_volume"]
        if m.get("ex_ord_id"):
            text += " exchange id %s" % m["ex_ord_id"]
        if m.get("ord_rej_reason"):
            text += " reason %s" % m["ord_rej_reason"]
        if m.get("ord_rej_reason_detail"):
            text += " \"%s\"" % m["ord_rej_reason_detail"]
        return text
    if mtype == "MT_EXECRPT":
        kind = EXEC.get(m.get("exec_type"), m.get("exec_type"))
        if kind == "Trade":
            return "fill %s key %s %g @ %.2f amount %.2f" % (
                m.get("cl_ord_id", ""), m.get("order_id", ""), m.get("volume", 0), m.get("price", 0),
                m.get("amount", 0))
        return "%s %s key %s reason %s \"%s\"" % (kind, m.get("cl_ord_id", ""), m.get("order_id", ""),
                                                  m.get("ord_rej_reason"), m.get("ord_rej_reason_detail", ""))
    if mtype == "MT_QUERY_CASH_RSP":
        return "cash available %.2f" % m.get("available", 0)
    if mtype == "MT_QUERY_POSITION_RSP":
        parts = ["%s.%s %g (today %g) available %g vwap %.2f" % (
            p.get("exchange"), p.get("sec_id"), p.get("volume", 0), p.get("volume_today", 0),
            p.get("available", 0), p.get("vwap", 0)) for p in m.get("data", [])]
        return "positions: " + ("; ".join(parts) if parts else "none")
    if mtype == "MT_QUERY_UNFINISHED_ORDERS_REQ":
        return "the gateway asks for the platform's unfinished orders"
    return "%s %s" % (mtype, m)


class Session:
    def __init__(self, platform, front):
        self.platform = platform
        self.front = front
        self.shown = 0

    def show_new(self):
        lines = list(self.platform.process.lines)
        for line in lines[self.shown:]:
            if line.startswith("{"):
                import json
                try:
                    item = json.loads(line)
                except ValueError:
                    continue
                print("  < " + describe(item["type"], item.get("msg", {})), flush=True)
        self.shown = len(lines)

    def ask(self, what, command):
        print("  > " + what, flush=True)
        return self.platform.command(command)

    def expect(self, mtype, **fields):
        msg = self.platform.expect(mtype, **fields)
        self.show_new()
        return msg


def play(s, front_uri):
    s.ask("log in broker account 2011/demo at the front", "login %s 2011 demo demo" % front_uri)
    s.expect("MT_BROKER_STATUS", status__state=2)

    s.ask("cash", "cash")
    s.expect("MT_QUERY_CASH_RSP")
    s.ask("positions", "positions")
    s.expect("MT_QUERY_POSITION_RSP")

    cl = s.platform.place("SHSE", "600036", "bid", "open", "lmt", "35.00", "200")
    print("  > buy SHSE 600036 200 @ 35.00 (open a bid position), cl_ord_id %s" % cl, flush=True)
    s.expect("MT_ORDER_STATUS", cl_ord_id=cl, status=3)

    cl = s.platform.place("SHSE", "600000", "bid", "close", "lmt", "10.50", "1000")
    print("  > sell SHSE 600000 1000 @ 10.50 (close part of the bid position), cl_ord_id %s" % cl,
          flush=True)
    s.expect("MT_ORDER_STATUS", cl_ord_id=cl, status=3)

    s.front.control("mode rest")
    cl = s.platform.place("SZSE", "000001", "bid", "open", "lmt", "11.00", "100")
    print("  > buy SZSE 000001 100 @ 11.00 (rests at the broker), cl_ord_id %s" % cl, flush=True)
    s.expect("MT_ORDER_STATUS", cl_ord_id=cl, status=1)
    s.ask("cancel " + cl, "cancel " + cl)
    s.expect("MT_ORDER_STATUS", cl_ord_id=cl, status=5)
    s.front.control("mode fill")

    cl = s.platform.place("SHSE", "688888", "bid", "open", "lmt", "10.00", "100")
    print("  > buy SHSE 688888 100 @ 10.00 (no such instrument), cl_ord_id %s" % cl, flush=True)
    s.expect("MT_ORDER_STATUS", cl_ord_id=cl, status=8)

    print("  ! the broker front drops every connection", flush=True)
    s.front.control("drop")
    s.expect("MT_BROKER_STATUS", status__state=3)
    s.expect("MT_BROKER_STATUS", status__state=2)
    cl = s.platform.place("SZSE", "000002", "bid", "open", "lmt", "8.00", "100")
    print("  > buy SZSE 000002 100 @ 8.00 after the recovery, cl_ord_id %s" % cl, flush=True)
    s.expect("MT_ORDER_STATUS", cl_ord_id=cl, status=3)

    s.ask("log the account in again (new broker session)", "login %s 2011 demo demo" % front_uri)
    s.expect("MT_BROKER_STATUS", status__state=2)
    s.ask("positions", "positions")
    s.expect("MT_QUERY_POSITION_RSP")

    print("  < " + s.ask("check the platform's ledger", "check-ledger"), flush=True)
    s.ask("logout", "logout")


def micros(seconds):
    return "-" if seconds is None else "%.0f us" % (seconds * 1e6)


def show_figures(ws):
    """The run's figures from the gateway's metrics file, as an operator would see them."""
    files = glob.glob(os.path.join(ws.dir, "qx", "metrics", "*.prom"))
    if not files:
        print("no metrics file was written", flush=True)
        return False
    with open(files[0]) as f:
        samples, _ = metrics_file.parse(f.read())

    def v(name, **labels):
        return int(metrics_file.value(samples, "ovraltsstk_" + name, **labels))

    print("figures of the run (%s):" % os.path.relpath(files[0], ws.dir), flush=True)
    print("  orders: placed %d, refused by the gateway %d, rejected %d, canceled %d, filled %d"
          % (v("orders_placed_total"), v("orders_refused_locally_total"),
             v("orders_rejected_total"), v("orders_canceled_total"), v("orders_filled_total")))
    print("  fills: %d live, %d replayed"
          % (v("fills_reported_total", how="live"), v("fills_reported_total", how="replayed")))
    print("  links: platform losses %d; broker connections %d (reconnects %d), logins %d"
          % (v("platform_link_losses_total"), v("broker_connects_total"),
             max(v("broker_connects_total") - 1, 0), v("broker_logins_total")))
    for name, what in (("place_latency_seconds", "platform request read -> broker request written"),
                       ("report_latency_seconds", "broker return read -> platform report written")):
        full = "ovraltsstk_" + name
        print("  %s: p50 %s, p99 %s (%d measured)"
              % (what, micros(metrics_file.quantile(samples, full, 0.5)),
                 micros(metrics_file.quantile(samples, full, 0.99)), v(name + "_count")),
              flush=True)
    return True


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--interactive", action="store_true",
                        help="leave the operator at the platform simulator's console")
    args = parser.parse_args()

    ws = harness.Workspace()
    keep = True
    try:
        front = harness.FrontSim(ws)
        print("broker front simulator on 127.0.0.1:%d" % front.port, flush=True)
        if args.interactive:
            return interactive(ws, front)
        platform = harness.PlatformSim(ws)
        print("platform simulator on 127.0.0.1:%d" % platform.port, flush=True)
        print("TEMP=%s" % ws.dir, flush=True)
        gateway = harness.start_gateway(ws, platform)
        platform.command("wait-connected 10000")
        print("gateway connected to the platform simulator", flush=True)
        session = Session(platform, front)
        play(session, front.uri)
        code = gateway.wait(20)
        session.show_new()
        print("gateway ended with exit code %d" % code, flush=True)
        logs = ws.log_files()
        print("log file: %s" % (logs[0] if logs else "(none)"), flush=True)
        for d in ws.flow_dirs():
            print("flow directory: %s" % d, flush=True)
        figures = show_figures(ws)
        return 0 if code == 0 and figures else 1
    except AssertionError as e:
        print("demo failed: %s" % e, file=sys.stderr)
        return 1
    finally:
        ws.close(keep=keep)


def interactive(ws, front):
    """The platform simulator's console on this terminal, the gateway connected to it."""
    import socket
    import subprocess
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    platform = subprocess.Popen([harness.binary("ovra-platform-sim"), "--listen", "127.0.0.1:%d" % port],
                                env=ws.env(OVRA_TOKEN=harness.TOKEN))
    deadline = time.monotonic() + 10
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            break
        except OSError:
            if time.monotonic() > deadline or platform.poll() is not None:
                print("the platform simulator did not start", file=sys.stderr)
                return 1
            time.sleep(0.05)
    log = open(os.path.join(ws.dir, "gateway.out"), "w")
    gateway = subprocess.Popen([harness.binary("ovraltsstk"), "--uri", "tcp://127.0.0.1:%d" % port,
                                "--token", harness.TOKEN], env=ws.env(), cwd=ws.dir,
                               stdout=log, stderr=subprocess.STDOUT)
    print("TEMP=%s; the gateway's output goes to %s" % (ws.dir, log.name))
    print("type commands for the platform simulator ('help' lists them); to start:")
    print("  login %s 2011 demo demo" % front.uri)
    try:
        platform.wait()
    except KeyboardInterrupt:
        platform.terminate()
        platform.wait()
    if gateway.poll() is None:
        gateway.terminate()
    gateway.wait(10)
    return 0


if __name__ == "__main__":
    sys.exit(main())
