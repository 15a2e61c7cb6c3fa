"""The gateway as a process against the platform simulator serving TLS. The CA and the
service's certificate are made in the test's workspace with the openssl command."""
import os
import subprocess
import unittest

import harness

KEY = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]


def openssl(ws, *args):
    subprocess.run(["openssl", *args], cwd=ws.dir, check=True, timeout=30,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def make_ca(ws, name):
    openssl(ws, "req", "-x509", *KEY, "-days", "2", "-subj", "/CN=" + name, "-keyout",
            name + ".key", "-out", name + ".pem", "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    return os.path.join(ws.dir, name + ".pem")


def make_server_cert(ws, ca):
    openssl(ws, "req", "-new", *KEY, "-subj", "/CN=127.0.0.1", "-keyout", "server.key",
            "-out", "server.csr")
    with open(os.path.join(ws.dir, "server.ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n")
    openssl(ws, "x509", "-req", "-in", "server.csr", "-CA", ca + ".pem", "-CAkey", ca + ".key",
            "-set_serial", "1", "-days", "2", "-extfile", "server.ext", "-out", "server.pem")
    return os.path.join(ws.dir, "server.pem"), os.path.join(ws.dir, "server.key")


class TlsTest(unittest.TestCase):
    def setUp(self):
        self.ws = harness.Workspace()
        self.ca = make_ca(self.ws, "ca")
        self.cert, self.key = make_server_cert(self.ws, "ca")

    def tearDown(self):
        self.ws.close()

    def gateway(self, platform, ca_file):
        uri = "tls://127.0.0.1:%d?ca_file=%s&%s" % (platform.port, ca_file, harness.LINK_TUNING)
        return self.ws.start([harness.binary("ovraltsstk"), "--uri", uri, "--token", harness.TOKEN],
                             env=self.ws.env(), name="gateway")

    def test_gateway_logs_in_and_logs_out_over_tls(self):
        platform = harness.PlatformSim(self.ws, "--tls-cert", self.cert, "--tls-key", self.key)
        gateway = self.gateway(platform, self.ca)
        platform.command("wait-connected 10000")
        # A message each way: an account login makes the gateway ask for unfinished orders.
        platform.command("login tcp://127.0.0.1:9 2011 demo demo")
        platform.expect("MT_QUERY_UNFINISHED_ORDERS_REQ")
        platform.command("logout")
        self.assertEqual(gateway.wait(), 0, gateway.output())

    def test_untrusted_service_ends_with_the_tls_code(self):
        other = make_ca(self.ws, "other-ca")
        platform = harness.PlatformSim(self.ws, "--tls-cert", self.cert, "--tls-key", self.key)
        gateway = self.gateway(platform, other)
        self.assertEqual(gateway.wait(), 14, gateway.output())
        gateway.wait_line(r"ERROR ovra_login return: 14$")
        platform.process.wait_line(r"TLS handshake with a client failed")
        self.assertNotIn(harness.TOKEN, platform.process.output())

    def test_simulator_refuses_a_key_of_another_certificate(self):
        other_key = os.path.join(self.ws.dir, "ca.key")
        sim = self.ws.start([harness.binary("ovra-platform-sim"), "--listen", "127.0.0.1:0",
                             "--tls-cert", self.cert, "--tls-key", other_key],
                            env=self.ws.env(OVRA_TOKEN=harness.TOKEN), name="platform")
        self.assertEqual(sim.wait(), 2, sim.output())
        self.assertIn("cannot use the TLS private key", sim.output())


if __name__ == "__main__":
    unittest.main()
