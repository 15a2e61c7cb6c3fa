"""Runs the real processes of the system on 127.0.0.1 for whole-process tests.

Every process started here is bounded in time and killed when the test ends; every
server listens on an ephemeral port chosen by the system.
"""
import glob
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

BUILD_DIR = os.environ.get("OVRA_BUILD_DIR") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build")


def binary(name):
    path = os.path.join(BUILD_DIR, name)
    if not os.path.exists(path):
        raise RuntimeError("missing binary %s (build first)" % path)
    return path


def run_project_script(name, args, timeout):
    """scripts/NAME with the built gateway and simulators (--no-build --build-dir BUILD_DIR,
    then `args`); returns (exit status, output text). The script and the processes it
    starts form one process group, killed whole when it overruns `timeout` seconds."""
    for program in ("ovraltsstk", "ovra-platform-sim", "lts-front-sim"):
        binary(program)
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
    p = subprocess.Popen([sys.executable, os.path.join(root, "scripts", name), "--no-build",
                          "--build-dir", BUILD_DIR, *args],
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True)
    try:
        out, _ = p.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(p.pid, signal.SIGKILL)
        out, _ = p.communicate()
        raise AssertionError("scripts/%s overran %d s:\n%s" % (name, timeout, out.decode()))
    return p.returncode, out.decode()


class Process:
    """A child process whose output lines are collected by a reader thread."""

    def __init__(self, args, env=None, stdin=subprocess.DEVNULL, cwd=None, name=None, preexec_fn=None):
        self.name = name or os.path.basename(args[0])
        self.args = args
        self.lines = []
        self._cond = threading.Condition()
        self.proc = subprocess.Popen(
            args, stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            env=env, cwd=cwd, preexec_fn=preexec_fn)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for raw in self.proc.stdout:
            line = raw.decode("utf-8", errors="replace").rstrip("\n")
            with self._cond:
                self.lines.append(line)
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    def wait_line(self, pattern, timeout=10.0, start=0):
        """Waits for an output line matching the regular expression; returns its match."""
        regex = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self._cond:
            index = start
            while True:
                while index < len(self.lines):
                    m = regex.search(self.lines[index])
                    if m:
                        return m
                    index += 1
                remaining = deadline - time.monotonic()
                if remaining <= 0 or (self.proc.poll() is not None and not self._reader.is_alive()):
                    raise AssertionError("%s: no line matching %r within %.1f s; output:\n%s" % (
                        self.name, pattern, timeout, "\n".join(self.lines[-60:])))
                self._cond.wait(min(remaining, 0.2))

    def has_line(self, pattern):
        regex = re.compile(pattern)
        with self._cond:
            return any(regex.search(line) for line in self.lines)

    def output(self):
        with self._cond:
            return "\n".join(self.lines)

    def wait(self, timeout=15.0):
        try:
            code = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            raise AssertionError("%s did not end within %.1f s; output:\n%s" % (
                self.name, timeout, self.output()[-4000:]))
        self._reader.join(timeout=5)
        return code

    def terminate(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=5)

    def close_pipes(self):
        """After the process ended: joins the reader and closes the pipes."""
        self._reader.join(timeout=5)
        for pipe in (self.proc.stdin, self.proc.stdout):
            if pipe is not None:
                try:
                    pipe.close()
                except OSError:
                    pass


class Workspace:
    """A fresh TEMP folder for the gateway and cleanup of every process started."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="ovra-e2e-")
        self.processes = []

    def env(self, **extra):
        env = dict(os.environ)
        env["TEMP"] = self.dir
        env.update(extra)
        return env

    def start(self, args, **kwargs):
        # Every process works inside the workspace: nothing is written elsewhere.
        kwargs.setdefault("cwd", self.dir)
        p = Process(args, **kwargs)
        self.processes.append(p)
        return p

    def log_files(self):
        return sorted(glob.glob(os.path.join(self.dir, "qx", "log", "*.log")))

    def flow_dirs(self):
        return sorted(glob.glob(os.path.join(self.dir, "qx", "flow", "*")))

    def close(self, keep=False):
        for p in self.processes:
            p.kill()
            p.close_pipes()
        if not keep:
            shutil.rmtree(self.dir, ignore_errors=True)


# ---- The three processes of the system --------------------------------------------

import json

TOKEN = "e2e-token-7f3a"
DEMO = {"broker_id": "2011", "user": "demo", "password": "demo"}
# Short link periods so link faults are seen within a test's time.
LINK_TUNING = "heartbeat_ms=200&backoff_min_ms=50&backoff_max_ms=300&timeout_ms=2000"


def listening_port(process, timeout=10.0):
    return int(process.wait_line(r"^listening on [\d.]+:(\d+)$", timeout).group(1))


class FrontSim:
    """lts-front-sim with its control console on standard input."""

    def __init__(self, ws, *args, listen="127.0.0.1:0", reconnect_ms=200):
        self.process = ws.start([binary("lts-front-sim"), "--listen", listen, *args],
                                stdin=subprocess.PIPE, env=ws.env(), name="front")
        self.port = listening_port(self.process)
        self.uri = "tcp://127.0.0.1:%d?reconnect_ms=%d" % (self.port, reconnect_ms)

    def control(self, line, timeout=10.0):
        """Sends one control command and waits for its "ok" answer, so what it changes is
        in effect before the test goes on."""
        start = len(self.process.lines)
        self.process.proc.stdin.write((line + "\n").encode())
        self.process.proc.stdin.flush()
        m = self.process.wait_line(r"^(ok|error)\b.*", timeout, start=start)
        if not m.group(0).startswith("ok"):
            raise AssertionError("front command %r failed: %s" % (line, m.group(0)))
        return m.group(0)


class PlatformSim:
    """ovra-platform-sim in console mode, driven line by line from the test."""

    def __init__(self, ws, *args, token=TOKEN, listen="127.0.0.1:0"):
        self.process = ws.start([binary("ovra-platform-sim"), "--listen", listen, *args],
                                stdin=subprocess.PIPE, env=ws.env(OVRA_TOKEN=token), name="platform")
        self.port = listening_port(self.process)
        self.cursor = 0  # messages before this line index were consumed by expect

    def uri(self, tuning=LINK_TUNING):
        return "tcp://127.0.0.1:%d?%s" % (self.port, tuning)

    def command(self, line, timeout=10.0):
        """Sends one console command and returns its "ok ..." feedback line."""
        start = len(self.process.lines)
        self.process.proc.stdin.write((line + "\n").encode())
        self.process.proc.stdin.flush()
        m = self.process.wait_line(r"^(ok|error|fail)\b.*", timeout, start=start)
        if not m.group(0).startswith("ok"):
            time.sleep(0.1)  # the reasons follow on indented lines
            lines = self.process.lines
            at = lines.index(m.string, start)
            reasons = [l for l in lines[at + 1:at + 40] if l.startswith("  ")]
            raise AssertionError("command %r failed: %s" % (line, "\n".join([m.group(0)] + reasons)))
        return m.group(0)

    def messages(self, mtype=None):
        out = []
        for line in list(self.process.lines):
            if line.startswith("{"):
                try:
                    item = json.loads(line)
                except ValueError:
                    continue
                if mtype is None or item.get("type") == mtype:
                    out.append(item["msg"])
        return out

    def expect(self, mtype, timeout=10.0, **fields):
        """Waits for a message of the type whose fields include the given values; each
        message satisfies one expect, in arrival order."""
        deadline = time.monotonic() + timeout
        while True:
            lines = list(self.process.lines)
            for i in range(self.cursor, len(lines)):
                line = lines[i]
                if not line.startswith("{"):
                    continue
                try:
                    item = json.loads(line)
                except ValueError:
                    continue
                if item.get("type") != mtype:
                    continue
                msg = item.get("msg", {})
                if all(_field_matches(msg, k, v) for k, v in fields.items()):
                    self.cursor = i + 1
                    return msg
            if time.monotonic() > deadline:
                raise AssertionError("platform: no %s with %r within %.1f s; last lines:\n%s" % (
                    mtype, fields, timeout, "\n".join(lines[-40:])))
            time.sleep(0.02)

    def place(self, exchange, code, side, effect, otype, price, volume):
        line = self.command("order %s %s %s %s %s %s %s" % (exchange, code, side, effect, otype, price, volume))
        return re.search(r"cl_ord_id=(\S+)", line).group(1)

    def send_line(self, line):
        """Writes one console command without waiting for its feedback (e.g. between the
        lines of a burst, so it reaches the gateway between two orders)."""
        self.process.proc.stdin.write((line + "\n").encode())
        self.process.proc.stdin.flush()

    def place_burst(self, orders, timeout=10.0, between=None):
        """Places orders as fast as the console takes them: every command line is written
        at once (between(i) is called after the i-th line is written, e.g. to inject a
        fault mid-burst, or to write another console line with send_line, whose feedback
        is not taken for an order's). Returns the cl_ord_id of each placed order, in order."""
        start = len(self.process.lines)
        for i, o in enumerate(orders):
            self.send_line("order %s" % " ".join(str(w) for w in o))
            if between:
                between(i)
        ids = []
        deadline = time.monotonic() + timeout
        while len(ids) < len(orders):
            m = self.process.wait_line(r"^(ok order|error|fail)\b.*",
                                       max(0.1, deadline - time.monotonic()), start=start)
            start = self.process.lines.index(m.string, start) + 1
            if not m.group(0).startswith("ok"):
                raise AssertionError("order refused by the console: %s" % m.group(0))
            ids.append(re.search(r"cl_ord_id=(\S+)", m.group(0)).group(1))
        return ids

    def history(self, cl_ord_id):
        """Every ORDER_STATUS and EXECRPT of an order, as (type, msg), in arrival order."""
        out = []
        for line in list(self.process.lines):
            if not line.startswith("{"):
                continue
            try:
                item = json.loads(line)
            except ValueError:
                continue
            if item.get("type") in ("MT_ORDER_STATUS", "MT_EXECRPT") and \
                    item.get("msg", {}).get("cl_ord_id") == cl_ord_id:
                out.append((item["type"], item["msg"]))
        return out

    def wait_final(self, cl_ord_ids, timeout=15.0):
        """Waits until every order has a final status; returns {cl_ord_id: final status}."""
        deadline = time.monotonic() + timeout
        while True:
            finals = {}
            for m in self.messages("MT_ORDER_STATUS"):
                if m.get("cl_ord_id") in cl_ord_ids and m.get("status") in FINAL_STATUSES:
                    finals.setdefault(m["cl_ord_id"], m["status"])
            if len(finals) == len(set(cl_ord_ids)):
                return finals
            if time.monotonic() > deadline:
                missing = [c for c in cl_ord_ids if c not in finals]
                raise AssertionError("platform: no final status for %s within %.1f s; histories:\n%s" % (
                    missing, timeout,
                    "\n".join("%s: %s" % (c, [(t, m.get("status"), m.get("volume")) for t, m in self.history(c)])
                              for c in missing)))
            time.sleep(0.05)

    def fills_match_final_states(self, cl_ord_ids):
        """Problems with the fills reported for the orders (empty when none): no new fill
        after the order's final status, and the fills of an order adding up to the filled
        volume of its last status. Each exec_id is applied once, as a platform service
        must: a fill the gateway sends again after a lost connection is not counted twice,
        but a fill without exec_id or a new exec_id for the same trade breaks the sum."""
        problems = []
        for cl in cl_ord_ids:
            filled, final, last_status = 0, None, None
            applied = set()
            for t, m in self.history(cl):
                if t == "MT_EXECRPT" and m.get("exec_type") == 15:
                    exec_id = m.get("exec_id", "")
                    if exec_id and exec_id in applied:
                        continue
                    applied.add(exec_id)
                    filled += m.get("volume", 0)
                    if final is not None:
                        problems.append("%s: a fill of %s after the final status %s" % (
                            cl, m.get("volume"), final))
                elif t == "MT_ORDER_STATUS":
                    last_status = m
                    if m.get("status") in FINAL_STATUSES and final is None:
                        final = m.get("status")
            if last_status is not None and last_status.get("status") in (2, 3, 5) and \
                    abs(last_status.get("filled_volume", 0) - filled) > 1e-6:
                problems.append("%s: fills add up to %s, its status says %s" % (
                    cl, filled, last_status.get("filled_volume")))
        return problems


FINAL_STATUSES = (3, 5, 8, 12)  # filled, canceled, rejected, expired


def _field_matches(msg, key, expected):
    path = key.split("__")
    value = msg
    for part in path:
        if not isinstance(value, dict) or part not in value:
            return expected is None
        value = value[part]
    if callable(expected):
        return expected(value)
    if isinstance(expected, float) or isinstance(value, float):
        try:
            return abs(float(value) - float(expected)) < 1e-6
        except (TypeError, ValueError):
            return False
    return value == expected


def start_gateway(ws, platform, *args, token=TOKEN, tuning=LINK_TUNING):
    return ws.start([binary("ovraltsstk"), "--uri", platform.uri(tuning), "--token", token, *args],
                    env=ws.env(), cwd=ws.dir, name="gateway")
