"""The gateway as a process against the platform simulator: logout, a refused token, the
reconnect limit and the termination signals."""
import signal
import time
import unittest

import harness


class PlatformLinkTest(unittest.TestCase):
    def setUp(self):
        self.ws = harness.Workspace()

    def tearDown(self):
        self.ws.close()

    def start(self, *args, **kwargs):
        self.platform = harness.PlatformSim(self.ws)
        gateway = harness.start_gateway(self.ws, self.platform, *args, **kwargs)
        self.platform.command("wait-connected 10000")
        return gateway

    def test_logout_request_ends_with_zero(self):
        gateway = self.start()
        self.platform.command("logout")
        self.assertEqual(gateway.wait(), 0, gateway.output())
        gateway.wait_line(r"INFO on_logout_req_cb$")
        # A logout runs the release and the link's end of the exit path, not its log line.
        self.assertFalse(gateway.has_line(r"exit app"), gateway.output())

    def test_wrong_token_ends_with_the_refusal_code(self):
        platform = harness.PlatformSim(self.ws)
        gateway = harness.start_gateway(self.ws, platform, token="not-the-token")
        self.assertEqual(gateway.wait(), 101, gateway.output())
        gateway.wait_line(r"ERROR ovra_login return: 101$")
        self.assertNotIn("not-the-token", gateway.output() + platform.process.output())

    def test_lost_service_ends_after_the_first_error_by_default(self):
        gateway = self.start()
        self.platform.process.kill()
        self.assertEqual(gateway.wait(), 3, gateway.output())
        gateway.wait_line(r"ERROR on_disconnected_cb$")
        gateway.wait_line(r"ERROR on_error_cb: \d+$")
        gateway.wait_line(r"INFO exit app$")
        self.assertEqual(len([l for l in gateway.lines if "on_error_cb" in l]), 1)

    def test_reconnect_limit_counts_errors_since_the_last_connection(self):
        # Reconnect attempts 0.8 s apart, so the service can come back between two errors.
        tuning = "heartbeat_ms=200&backoff_min_ms=800&backoff_max_ms=800&timeout_ms=2000"
        gateway = self.start("--reconnect", "3", tuning=tuning)
        port = self.platform.port

        def errors():
            return len([l for l in gateway.lines if "ERROR on_error_cb" in l])

        def wait_errors(n, timeout=10):
            deadline = time.monotonic() + timeout
            while errors() < n:
                self.assertLess(time.monotonic(), deadline, gateway.output())
                self.assertIsNone(gateway.proc.poll(), gateway.output())
                time.sleep(0.02)

        connected = len([l for l in gateway.lines if "INFO on_connected_cb" in l])
        self.platform.process.kill()
        wait_errors(2)
        self.platform = harness.PlatformSim(self.ws, listen="127.0.0.1:%d" % port)
        self.platform.command("wait-connected 10000")
        deadline = time.monotonic() + 10
        while len([l for l in gateway.lines if "INFO on_connected_cb" in l]) <= connected:
            self.assertLess(time.monotonic(), deadline, gateway.output())
            time.sleep(0.02)
        before = errors()
        self.platform.process.kill()
        wait_errors(before + 2)
        self.assertIsNone(gateway.proc.poll(), "two errors after a connection must not end it")
        self.assertEqual(gateway.wait(10), 3, gateway.output())
        self.assertEqual(errors(), before + 3)

    def test_termination_signals_end_with_zero(self):
        # SIGINT (Ctrl+C) and SIGHUP (the terminal went away) end it as SIGTERM does: an
        # orderly logout, not the crash handler.
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                gateway = self.start()
                gateway.proc.send_signal(sig)
                self.assertEqual(gateway.wait(), 0, gateway.output())
                gateway.wait_line(r"INFO exit app$")
                self.assertFalse(gateway.has_line(r"FATAL|Aborting"), gateway.output())
                self.platform.process.kill()


if __name__ == "__main__":
    unittest.main()
