"""The gateway process on a bad day: a standard output nobody reads, termination signals
and core dumps, directories that are not the gateway's own, file modes, and a log file
that cannot be written."""
import fcntl
import glob
import os
import re
import resource
import signal
import socket
import stat
import subprocess
import threading
import time
import unittest

import harness

FILLED, AS_LOGGEDIN, AS_ERROR = 3, 2, 4
EXIT_DIRECTORY_NOT_OURS, EXIT_NO_LOG_FILE = 4, 5
OTHER_USER = 65534
F_SETPIPE_SZ = getattr(fcntl, "F_SETPIPE_SZ", 1031)


def full_pipe():
    """A pipe of one page whose buffer is full: (read end, write end, bytes in it)."""
    r, w = os.pipe()
    fcntl.fcntl(w, F_SETPIPE_SZ, 4096)
    os.set_blocking(w, False)
    filled = 0
    try:
        while True:
            filled += os.write(w, b"f" * 512)
    except BlockingIOError:
        pass
    os.set_blocking(w, True)
    return r, w, filled


def log_lines(ws, temp=None):
    files = glob.glob(os.path.join(temp, "qx", "log", "*.log")) if temp else ws.log_files()
    if not files:
        return []
    with open(files[0], encoding="utf-8") as f:
        return f.read().splitlines()


class RawGateway:
    """The gateway with standard output and standard error where the test puts them."""

    def __init__(self, ws, platform, stdout, tuning=harness.LINK_TUNING, preexec_fn=None, env=None):
        self.err_path = os.path.join(ws.dir, "gateway.err")
        with open(self.err_path, "wb") as err:
            self.proc = subprocess.Popen(
                [harness.binary("ovraltsstk"), "--uri", platform.uri(tuning), "--token", harness.TOKEN],
                stdin=subprocess.DEVNULL, stdout=stdout, stderr=err, cwd=ws.dir,
                env=env or ws.env(), preexec_fn=preexec_fn)

    def stderr(self):
        with open(self.err_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def wait(self, timeout=15):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            raise AssertionError("gateway did not end within %s s" % timeout)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(5)


class ProcessTestCase(unittest.TestCase):
    def setUp(self):
        self.ws = harness.Workspace()
        self.raw = []

    def tearDown(self):
        for g in self.raw:
            g.kill()
        self.ws.close()

    def raw_gateway(self, platform, stdout, **kwargs):
        g = RawGateway(self.ws, platform, stdout, **kwargs)
        self.raw.append(g)
        return g

    def login(self, platform, front, password="demo"):
        platform.command("login %s 2011 demo %s" % (front.uri, password))
        platform.expect("MT_BROKER_STATUS", status__state=AS_LOGGEDIN if password == "demo" else AS_ERROR)


class ConsoleTest(ProcessTestCase):
    def test_standard_output_without_reader_neither_ends_nor_stops_trading(self):
        front, platform = harness.FrontSim(self.ws), harness.PlatformSim(self.ws)
        r, w = os.pipe()
        os.close(r)  # the reader is gone before the gateway writes its first line
        gateway = self.raw_gateway(platform, w)
        os.close(w)
        platform.command("wait-connected 10000")
        self.login(platform, front)
        cl = platform.place("SHSE", "600000", "bid", "open", "lmt", "10.50", "100")
        platform.expect("MT_ORDER_STATUS", cl_ord_id=cl, status=FILLED)
        platform.command("logout")
        self.assertEqual(gateway.wait(), 0, gateway.stderr())
        lines = log_lines(self.ws)
        self.assertTrue(any(l.endswith("INFO on_logout_req_cb") for l in lines), lines)
        self.assertTrue(any("console: standard output does not take lines" in l for l in lines), lines)
        m = re.search(r"console: (\d+) lines were not written to standard output$", lines[-1])
        self.assertIsNotNone(m, lines[-1])
        self.assertEqual(int(m.group(1)), len(lines) - 2)  # every line but the two notes

    def test_stalled_standard_output_holds_up_no_order(self):
        # drained: the reader comes back before the exit and gets every line of the file;
        # never: nobody reads, and the file says how many lines never reached the console.
        for drained in (True, False):
            with self.subTest(drained=drained):
                self.ws.close()
                self.ws = harness.Workspace()
                self.stalled_session(drained)

    def stalled_session(self, drained):
        front, platform = harness.FrontSim(self.ws), harness.PlatformSim(self.ws)
        r, w, filled = full_pipe()
        try:
            gateway = self.raw_gateway(platform, w)
            os.close(w)
            platform.command("wait-connected 10000")
            self.login(platform, front)
            started = time.monotonic()
            cl = platform.place("SHSE", "600000", "bid", "open", "lmt", "10.50", "100")
            platform.expect("MT_ORDER_STATUS", cl_ord_id=cl, status=FILLED)
            answered = time.monotonic() - started
            self.assertLess(answered, 2.0)
            console = []
            if drained:
                reader = threading.Thread(target=lambda: console.append(self.read_all(r)))
                reader.start()
            platform.command("logout")
            self.assertEqual(gateway.wait(), 0, gateway.stderr())
            lines = log_lines(self.ws)
            self.assertTrue(any(l.endswith("INFO on_logout_req_cb") for l in lines), lines)
            self.assertTrue(any(l.endswith("INFO OnRspUserLogin: Login successful!") for l in lines), lines)
            if drained:
                reader.join(10)
                self.assertEqual(console[0][filled:].decode().splitlines(), lines)
            else:
                m = re.search(r"console: (\d+) lines were not written to standard output$", lines[-1])
                self.assertIsNotNone(m, lines[-1])
                self.assertEqual(int(m.group(1)), len(lines) - 1)
        finally:
            os.close(r)

    @staticmethod
    def read_all(fd):
        out = b""
        while True:
            chunk = os.read(fd, 65536)
            if not chunk:
                return out
            out += chunk


class SignalTest(ProcessTestCase):
    def test_core_dump_attempt_leaves_no_core(self):
        with open("/proc/sys/kernel/core_pattern") as f:
            pattern = f.read().strip()
        if pattern.startswith("|") or "/" in pattern:
            self.skipTest("core files do not land in the working directory here: %r" % pattern)
        soft, hard = resource.getrlimit(resource.RLIMIT_CORE)
        if hard != resource.RLIM_INFINITY and hard < (1 << 30):
            self.skipTest("core size limited to %d bytes" % hard)

        def allow_cores():
            resource.setrlimit(resource.RLIMIT_CORE, (hard, hard))

        platform = harness.PlatformSim(self.ws)
        gateway = self.raw_gateway(platform, subprocess.DEVNULL, preexec_fn=allow_cores)
        platform.command("wait-connected 10000")
        gateway.proc.send_signal(signal.SIGQUIT)  # the default action writes a core
        self.assertEqual(gateway.wait(), -signal.SIGQUIT)
        self.assertEqual(glob.glob(os.path.join(self.ws.dir, "core*")), [])

    def test_termination_while_the_platform_login_is_held_ends_with_zero(self):
        # A service that takes the connection and the login request and never answers.
        with socket.socket() as server:
            server.bind(("127.0.0.1", 0))
            server.listen(1)
            server.settimeout(10)
            port = server.getsockname()[1]
            gateway = self.ws.start([harness.binary("ovraltsstk"), "--uri",
                                     "tcp://127.0.0.1:%d?timeout_ms=30000" % port,
                                     "--token", harness.TOKEN], env=self.ws.env(), name="gateway")
            conn, _ = server.accept()
            with conn:
                conn.settimeout(10)
                self.assertTrue(conn.recv(4096))  # the login request is on its way
                gateway.wait_line(r"INFO libovra: logging in to")
                gateway.terminate()
                self.assertEqual(gateway.wait(10), 0, gateway.output())
        gateway.wait_line(r"INFO exit app$")
        self.assertFalse(gateway.has_line(r"ovra_login return"), gateway.output())


class DirectoryTest(ProcessTestCase):
    def test_directories_that_are_not_the_gateways_own_are_refused(self):
        def symlinked_base(temp):
            os.makedirs(os.path.join(temp, "elsewhere"))
            os.symlink(os.path.join(temp, "elsewhere"), os.path.join(temp, "qx"))
            return os.path.join(temp, "elsewhere")

        def foreign(*parts):
            def arrange(temp):
                path = os.path.join(temp, "qx", *parts)
                os.makedirs(path)
                os.chown(path, OTHER_USER, OTHER_USER)
                return path
            return arrange

        def temp_is_a_file(temp):
            os.rmdir(temp)
            open(temp, "w").close()
            return None

        cases = [
            # (name, arrange(TEMP) -> folder that must stay empty, code, stderr pattern, root)
            ("symlinked base", symlinked_base, EXIT_DIRECTORY_NOT_OURS, r"qx is a symbolic link", False),
            ("another user's base", foreign(), EXIT_DIRECTORY_NOT_OURS, r"qx belongs to another user", True),
            ("another user's log folder", foreign("log"), EXIT_DIRECTORY_NOT_OURS,
             r"log belongs to another user", True),
            ("another user's flow folder", foreign("flow"), EXIT_DIRECTORY_NOT_OURS,
             r"flow belongs to another user", True),
            ("TEMP names a file", temp_is_a_file, EXIT_NO_LOG_FILE, r"cannot keep a log file: .*Not a directory",
             False),
        ]
        for name, arrange, code, pattern, needs_root in cases:
            with self.subTest(name):
                if needs_root and os.geteuid() != 0:
                    continue  # handing a folder to another user needs root
                temp = os.path.join(self.ws.dir, name.replace(" ", "-").replace("'", ""))
                os.makedirs(temp)
                untouched = arrange(temp)
                before = sorted(os.listdir(untouched)) if untouched else None
                p = self.ws.start([harness.binary("ovraltsstk"), "--uri", "tcp://127.0.0.1:1",
                                   "--token", harness.TOKEN], env=self.ws.env(TEMP=temp), name="gateway")
                self.assertEqual(p.wait(), code, p.output())
                self.assertRegex(p.output(), r"ERROR not started: .*" + pattern)
                self.assertNotIn("ovra_login", p.output())  # the platform is never tried
                if untouched:
                    self.assertEqual(sorted(os.listdir(untouched)), before)

    def test_everything_written_is_for_the_owner_only(self):
        front, platform = harness.FrontSim(self.ws), harness.PlatformSim(self.ws)
        gateway = self.ws.start([harness.binary("ovraltsstk"), "--uri", platform.uri(), "--token",
                                 harness.TOKEN], env=self.ws.env(), name="gateway",
                                preexec_fn=lambda: os.umask(0o022))
        platform.command("wait-connected 10000")
        self.login(platform, front)
        cl = platform.place("SHSE", "600000", "bid", "open", "lmt", "10.50", "100")
        platform.expect("MT_ORDER_STATUS", cl_ord_id=cl, status=FILLED)
        platform.command("logout")
        self.assertEqual(gateway.wait(), 0, gateway.output())

        modes = {}
        base = os.path.join(self.ws.dir, "qx")
        for folder, dirs, files in os.walk(base):
            for name in [folder] + [os.path.join(folder, f) for f in files]:
                modes[os.path.relpath(name, self.ws.dir)] = stat.S_IMODE(os.lstat(name).st_mode)
        self.assertTrue(any(n.endswith(".log") for n in modes), modes)
        self.assertTrue(any(n.endswith("private.flow") for n in modes), modes)
        for name, mode in modes.items():
            expected = 0o700 if os.path.isdir(os.path.join(self.ws.dir, name)) else 0o600
            self.assertEqual(mode, expected, "%s: %o" % (name, mode))


class FullFileSystemTest(ProcessTestCase):
    """The log on a small file system of its own (tmpfs; needs root and mount)."""

    def setUp(self):
        super().setUp()
        self.mount = os.path.join(self.ws.dir, "small")
        os.makedirs(self.mount)
        done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k,mode=0700", "tmpfs", self.mount],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if done.returncode != 0:
            self.skipTest("cannot mount a tmpfs here")

    def tearDown(self):
        for g in self.raw:
            g.kill()
        for p in self.ws.processes:
            p.kill()
        subprocess.run(["umount", "-l", self.mount], stderr=subprocess.DEVNULL)
        super().tearDown()

    def fill(self):
        path = os.path.join(self.mount, "filler")
        fd = os.open(path, os.O_WRONLY | os.O_CREAT, 0o600)
        try:
            while os.write(fd, b"x" * 4096) > 0:
                pass
        except OSError:
            pass
        finally:
            os.close(fd)
        return path

    def start(self, platform):
        return self.ws.start([harness.binary("ovraltsstk"), "--uri", platform.uri(), "--token",
                              harness.TOKEN], env=self.ws.env(TEMP=self.mount), name="gateway")

    def test_full_file_system_at_start_refuses_to_start(self):
        platform = harness.PlatformSim(self.ws)
        for folder in ("log", "flow"):
            os.makedirs(os.path.join(self.mount, "qx", folder), mode=0o700)
        self.fill()
        gateway = self.start(platform)
        self.assertEqual(gateway.wait(), EXIT_NO_LOG_FILE, gateway.output())
        gateway.wait_line(r"ERROR log file .*: cannot write \(No space left on device\)")
        gateway.wait_line(r"ERROR not started: the log file cannot be written")

    def test_lines_lost_on_a_full_file_system_are_counted_and_trading_goes_on(self):
        front, platform = harness.FrontSim(self.ws), harness.PlatformSim(self.ws)
        gateway = self.start(platform)
        platform.command("wait-connected 10000")
        filler = self.fill()
        # The log file's last page still has room: a line longer than a page needs a new
        # one. A login naming a front address of 5000 bytes logs such a line.
        platform.command("login tcp://%s:0 2011 demo demo" % ("h" * 5000))
        platform.expect("MT_BROKER_STATUS", status__state=AS_ERROR)
        gateway.wait_line(r"ERROR log file .*: cannot write \(No space left on device\)")
        os.remove(filler)
        self.login(platform, front)
        cl = platform.place("SHSE", "600000", "bid", "open", "lmt", "10.50", "100")
        platform.expect("MT_ORDER_STATUS", cl_ord_id=cl, status=FILLED)
        m = gateway.wait_line(r"ERROR log file .*: writing again; (\d+) lines were lost \(No space")
        self.assertEqual(int(m.group(1)), 1)
        platform.command("logout")
        self.assertEqual(gateway.wait(), 0, gateway.output())
        lines = log_lines(self.ws, self.mount)
        notes = [i for i, l in enumerate(lines) if "lines could not be written and are missing here" in l]
        self.assertEqual(len(notes), 1, lines)
        self.assertIn("ERROR log file: 1 lines could not be written", lines[notes[0]])
        # The line cut off by the full file system was taken back; every line is whole.
        self.assertFalse(any("StartApi: front address" in l for l in lines))
        for line in lines:
            self.assertRegex(line, r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} [A-Z]+ ")
        self.assertTrue(any(l.endswith("INFO OnRspUserLogin: Login successful!") for l in lines[notes[0]:]))
        self.assertTrue(any(l.endswith("INFO on_logout_req_cb") for l in lines))


if __name__ == "__main__":
    unittest.main()
