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


class Process:
    """A child process whose output lines are collected by a reader thread."""

    def __init__(self, args, env=None, stdin=subprocess.DEVNULL, cwd=None, name=None):
        self.name = name or os.path.basename(args[0])
        self.args = args
        self.lines = []
        self._cond = threading.Condition()
        self.proc = subprocess.Popen(
            args, stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            env=env, cwd=cwd)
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
        if not keep:
            shutil.rmtree(self.dir, ignore_errors=True)
