"""The access token and the broker password never leave the gateway: no log line, no file
name, no file content under TEMP or the working directory, no message to the platform,
whatever the word order of the command line; and the token is gone from the process's
argument vector once it has started."""
import json
import os
import unittest

import harness

TOKEN = "tok-Qz7Secret-31f9"
PASSWORD = "pw-Kx4Secret-77c2"
AS_LOGGEDIN, AS_ERROR = 2, 4
FILLED = 3


def command_lines(uri):
    """The same settings in every word order the gateway accepts."""
    return {
        "uri first": ["--uri", uri, "--token", TOKEN],
        "token first": ["--token", TOKEN, "--uri", uri],
        "with equals": ["--token=" + TOKEN, "--uri=" + uri],
    }


def front_config(path):
    """The demo configuration with the account's password replaced."""
    source = os.path.join(os.path.dirname(__file__), "..", "..", "sim", "front", "demo-config.json")
    with open(source) as f:
        config = json.load(f)
    for account in config["accounts"]:
        account["password"] = PASSWORD
    with open(path, "w") as f:
        json.dump(config, f)


class SecretsTest(unittest.TestCase):
    def run_session(self, ws, arrangement):
        config = os.path.join(ws.dir, "front.json")
        front_config(config)
        front = harness.FrontSim(ws, "--config", config)
        os.remove(config)  # the broker's own file: only what the processes write is scanned
        platform = harness.PlatformSim(ws, token=TOKEN)
        gateway = ws.start([harness.binary("ovraltsstk")] + command_lines(platform.uri())[arrangement],
                           env=ws.env(), cwd=ws.dir, name="gateway")
        platform.command("wait-connected 10000")
        with open("/proc/%d/cmdline" % gateway.proc.pid, "rb") as f:
            cmdline = f.read()
        # A refused login, then an accepted one and an order: the password travels twice.
        platform.command("login %s 2011 demo wrong-one" % front.uri)
        platform.expect("MT_BROKER_STATUS", status__state=AS_ERROR)
        platform.command("login %s 2011 demo %s" % (front.uri, PASSWORD))
        platform.expect("MT_BROKER_STATUS", status__state=AS_LOGGEDIN)
        cl = platform.place("SHSE", "600000", "bid", "open", "lmt", "10.50", "100")
        platform.expect("MT_ORDER_STATUS", cl_ord_id=cl, status=FILLED)
        platform.command("logout")
        self.assertEqual(gateway.wait(), 0, gateway.output())
        return gateway, platform, cmdline

    def test_no_secret_is_written_anywhere(self):
        for arrangement in command_lines("x"):
            with self.subTest(arrangement=arrangement):
                ws = harness.Workspace()
                try:
                    gateway, platform, cmdline = self.run_session(ws, arrangement)
                    self.assertNotIn(TOKEN.encode(), cmdline)
                    self.assertIn(b"--uri", cmdline)  # the rest of the command line is kept
                    self.assertTrue(ws.log_files(), "the run wrote no log file")
                    if arrangement == "token first":  # the token is the log name's word
                        self.assertIn(".redacted.log", ws.log_files()[0])
                    received = "\n".join(l for l in platform.process.lines if l.startswith("{"))
                    self.assertIn("MT_BROKER_STATUS", received)
                    for secret in (TOKEN, PASSWORD):
                        self.assertNotIn(secret, gateway.output())
                        self.assertNotIn(secret, received)  # nothing sent back to the platform
                        self.assertEqual(self.files_with(ws.dir, secret), [])
                finally:
                    ws.close()

    @staticmethod
    def files_with(root, secret):
        """Paths under root whose name or content holds the secret."""
        found = []
        needle = secret.encode()
        for folder, dirs, files in os.walk(root):
            for name in dirs + files:
                if secret in name:
                    found.append(os.path.join(folder, name))
            for name in files:
                path = os.path.join(folder, name)
                if os.path.isfile(path) and not os.path.islink(path):
                    with open(path, "rb") as f:
                        if needle in f.read():
                            found.append(path)
        return found


if __name__ == "__main__":
    unittest.main()
