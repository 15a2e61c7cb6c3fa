"""The gateway's command line, start-up and exit codes, run against the real binary."""
import contextlib
import os
import re
import socket
import time
import unittest

import harness

HELP = """Generic options:
  --help                produce help message
  --uri arg             quarrix service uri
  --token arg           quarrix access token
  --reconnect arg (=1)  maximum reconnect times
  --mkt2lmt arg         auto convert market order to limit order, 1 = YES, O = 
                        NO
  --mode arg            ignore

"""
BAD = "无效的参数设置\n"


@contextlib.contextmanager
def refusing_port():
    """A port on 127.0.0.1 held bound and never listened on for the block: every connect
    is refused, and no test running beside this one can take it meanwhile."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        yield s.getsockname()[1]


class CommandLineTest(unittest.TestCase):
    def setUp(self):
        self.ws = harness.Workspace()
        self.gateway = harness.binary("ovraltsstk")

    def tearDown(self):
        self.ws.close()

    def run_gateway(self, *args, timeout=20):
        p = self.ws.start([self.gateway, *args], env=self.ws.env(), cwd=self.ws.dir)
        return p.wait(timeout), p.output() + "\n"

    def test_command_line_table(self):
        cases = [
            # (arguments, exit code, output pattern)
            (["--help"], 0, re.escape(HELP)),
            (["--help", "--uri", "x"], 0, re.escape(HELP)),
            (["--token", "t"], 2, r"ERROR \[default\] uri was not set\.\n"),
            (["--uri", "tcp://127.0.0.1:1"], 2, r"ERROR \[default\] token was not set\.\n"),
            (["--uri", "u", "--token", "t", "--reconnect", "many"], 2, re.escape(BAD)),
            (["--uri", "u", "--token", "t", "--bogus", "1"], 2, re.escape(BAD)),
            (["--uri", "u", "--token", "t", "stray"], 2, re.escape(BAD)),
            (["--uri", "u", "--uri", "v", "--token", "t"], 2, re.escape(BAD)),
            (["--uri", "u", "--token"], 2, re.escape(BAD)),
            (["--uri", "u", "--token", "t", "--default-log-file=x.log"], 2, re.escape(BAD)),
        ]
        for args, code, pattern in cases:
            with self.subTest(args=args):
                got_code, out = self.run_gateway(*args)
                self.assertEqual(got_code, code, out)
                self.assertRegex(out, pattern)

    def test_help_is_exactly_the_option_list(self):
        code, out = self.run_gateway("--help")
        self.assertEqual(code, 0)
        self.assertEqual(out.rstrip("\n") + "\n\n", HELP)

    def test_failed_platform_login_logs_and_exits_with_its_code(self):
        port = self.enterContext(refusing_port())
        uri = "tcp://127.0.0.1:%d" % port
        # Old entries in both directories go at start; young ones stay.
        base = os.path.join(self.ws.dir, "qx")
        old_log = os.path.join(base, "log", "20200101.000000.1.old.log")
        young_log = os.path.join(base, "log", "young.log")
        old_flow = os.path.join(base, "flow", "old-session")
        young_flow = os.path.join(base, "flow", "young-session")
        for d in (old_flow, young_flow, os.path.join(base, "log")):
            os.makedirs(d)
        for f in (old_log, young_log, os.path.join(old_flow, "x.con")):
            open(f, "w").close()
        eight_days = time.time() - 8 * 24 * 3600
        os.utime(old_log, (eight_days, eight_days))
        os.utime(old_flow, (eight_days, eight_days))

        code, out = self.run_gateway("--uri", uri, "--token", "s3cret-token",
                                     "--mkt2lmt", "1", "--mode", "anything")
        m = re.search(r"ERROR ovra_login return: (\d+)", out)
        self.assertIsNotNone(m, out)
        self.assertEqual(code, int(m.group(1)))
        self.assertNotEqual(code, 0)

        self.assertFalse(os.path.exists(old_log))
        self.assertFalse(os.path.exists(old_flow))
        self.assertTrue(os.path.exists(young_log))
        self.assertTrue(os.path.exists(young_flow))

        logs = [f for f in self.ws.log_files() if f != young_log]
        self.assertEqual(len(logs), 1, logs)
        name = os.path.basename(logs[0])
        self.assertRegex(name, r"^\d{8}\.\d{6}\.\d+\.tcp:__127\.0\.0\.1:%d\.log$" % port)
        with open(logs[0], encoding="utf-8") as f:
            content = f.read()
        self.assertRegex(content, r"(?m)^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} ERROR ovra_login return: %d$" % code)
        self.assertNotIn("s3cret-token", content)
        self.assertNotIn("s3cret-token", out)

    def test_token_as_third_word_never_reaches_the_file_name(self):
        port = self.enterContext(refusing_port())
        code, out = self.run_gateway("--token", "tok-in-name", "--uri", "tcp://127.0.0.1:%d" % port)
        self.assertNotEqual(code, 0)
        names = [os.path.basename(f) for f in self.ws.log_files()]
        self.assertEqual(len(names), 1)
        self.assertIn(".redacted.log", names[0])
        self.assertNotIn("tok-in-name", out)


if __name__ == "__main__":
    unittest.main()
