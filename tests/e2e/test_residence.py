"""The residence mode of the bench (scripts/bench --residence, scripts/residence/).

ResidenceCaptureTest writes small pcap files by hand and checks that the capture is
read back into frames timed by the packet carrying their last byte, and that the frames
of each order are paired or reported unmatched. ResidenceRunTest runs the mode for real
(root and tcpdump needed; skipped otherwise) and checks its figures are there and sane.
"""
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

from harness import BUILD_DIR, binary

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
sys.path.insert(0, os.path.join(ROOT, "scripts"))
from residence import capture, pcap_streams, report  # noqa: E402

SIM_PORT, FRONT_PORT, GW_PORT_P, GW_PORT_F = 5000, 6000, 40000, 40001
LOCAL = bytes([127, 0, 0, 1])


def proto_string(number, text):
    data = text.encode()
    return bytes([number << 3 | 2, len(data)]) + data


def platform_frame(code, cl_ord_id, status=None):
    payload = proto_string(2 if code == 202 else 3, cl_ord_id)
    if status is not None:
        payload += bytes([11 << 3, status])
    return struct.pack(">II", 4 + len(payload), code) + payload


def front_frame(function, record_size, order_ref=""):
    """A front frame whose record names its order by `order_ref` (at offset 57)."""
    header = struct.pack("<IHH", 108 + record_size, 0x4654, function)
    record = bytearray(record_size)
    record[57:57 + len(order_ref)] = order_ref.encode()
    return header + bytes(108 - len(header)) + bytes(record)


def returns_of(order_ref):
    """The four returns the front sends for an order filled at once."""
    return (front_frame(13, 200, order_ref) + front_frame(30, 600, order_ref) +
            front_frame(31, 352, order_ref) + front_frame(30, 600, order_ref))


class PcapWriter:
    """Ethernet + IPv4 + TCP packets into a nanosecond pcap file; keeps each direction's
    next sequence number."""

    def __init__(self, path):
        self.f = open(path, "wb")
        self.f.write(struct.pack("<IHHiIII", 0xA1B23C4D, 2, 4, 0, 0, 262144, 1))
        self.seq = {}

    def send(self, time_us, sport, dport, payload, seq=None, advance=True):
        key = (sport, dport)
        if key not in self.seq:
            self.seq[key] = 1000
            self._packet(time_us, sport, dport, 999, b"", 0x02)  # SYN
        at = self.seq[key] if seq is None else seq
        self._packet(time_us, sport, dport, at, payload, 0x18)
        if advance:
            self.seq[key] = at + len(payload)
        return at

    def _packet(self, time_us, sport, dport, seq, payload, flags):
        tcp = struct.pack(">HHIIBBHHH", sport, dport, seq & 0xFFFFFFFF, 0, 5 << 4, flags,
                          65535, 0, 0) + payload
        ip = struct.pack(">BBHHHBBH4s4s", 0x45, 0, 20 + len(tcp), 0, 0, 64, 6, 0, LOCAL,
                         LOCAL) + tcp
        frame = bytes(12) + b"\x08\x00" + ip
        ns = int(time_us * 1000)
        self.f.write(struct.pack("<IIII", ns // 10**9, ns % 10**9, len(frame), len(frame)))
        self.f.write(frame)

    def close(self):
        self.f.close()


def write_orders(path, orders, leave_out=()):
    """A capture of `orders` orders at window 1 as the gateway handles them (order k from
    k ms on): the place request split over two packets, the insert 8 us after its last
    byte, PendingNew, the four returns in one packet, then New, ExecRpt and Filled.
    leave_out: (order, frame name) pairs not written."""
    w = PcapWriter(path)
    to_sim, from_sim = (GW_PORT_P, SIM_PORT), (SIM_PORT, GW_PORT_P)
    to_front, from_front = (GW_PORT_F, FRONT_PORT), (FRONT_PORT, GW_PORT_F)
    w.send(0, *to_front, front_frame(1, 0))  # a heartbeat: no order's frame
    for k in range(orders):
        t, cl, ref = 1000.0 * (k + 1), "B%015d" % (k + 1), str(k + 1)
        frames = {
            "insert": (t + 10, to_front, front_frame(12, 200, ref)),
            "pending": (t + 12, to_sim, platform_frame(201, cl, 10)),
            "returns": (t + 30, from_front, returns_of(ref)),
            "new": (t + 40, to_sim, platform_frame(201, cl, 1)),
            "execrpt": (t + 45, to_sim, platform_frame(202, cl)),
            "filled": (t + 50, to_sim, platform_frame(201, cl, 3)),
        }
        place = platform_frame(5008, cl)
        w.send(t, *from_sim, place[:5])
        w.send(t + 2, *from_sim, place[5:])
        for name, (when, ports, data) in frames.items():
            if (k, name) not in leave_out:
                w.send(when, *ports, data)
        if k == 0:  # the New packet again, as a retransmission: no second New
            w.send(t + 41, *to_sim, platform_frame(201, cl, 1),
                   seq=w.seq[to_sim] - len(frames["filled"][2]) - len(frames["execrpt"][2]) -
                   len(frames["new"][2]), advance=False)
    w.close()


class ResidenceCaptureTest(unittest.TestCase):
    def test_stream_orders_segments_and_times_each_byte_by_its_packet(self):
        s = pcap_streams.Stream("k")
        s.add(1, 99, pcap_streams.TCP_SYN, b"")
        s.add(2, 100, 0, b"abc")
        s.add(3, 106, 0, b"ghi")  # past a gap: held
        self.assertEqual(bytes(s.data), b"abc")
        s.add(4, 101, 0, b"bcdef")  # overlaps what is there, fills the gap
        self.assertEqual(bytes(s.data), b"abcdefghi")
        s.add(5, 100, 0, b"abcd")  # a pure retransmission
        self.assertEqual(bytes(s.data), b"abcdefghi")
        self.assertEqual([s.time_of_byte(i) for i in range(9)], [2, 2, 2, 4, 4, 4, 3, 3, 3])
        self.assertEqual(s.retransmitted, 2 + 4)
        self.assertEqual(s.gap_bytes(), 0)

    def test_stream_follows_sequence_numbers_across_the_wrap(self):
        s = pcap_streams.Stream("k")
        s.add(1, 0xFFFFFFFE, 0, b"ab")
        s.add(2, 1, 0, b"d")
        s.add(3, 0, 0, b"c")
        self.assertEqual(bytes(s.data), b"abcd")

    def test_orders_are_paired_and_timed_wire_to_wire(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "c.pcap")
            write_orders(path, 3)
            samples, info = capture.analyse(path, SIM_PORT, FRONT_PORT, 1, 3)
        self.assertEqual((info["orders"], info["measured"]), (3, 2))
        self.assertEqual((info["unmatched_orders"], info["unmatched_frames"]), (0, 0))
        self.assertEqual(info["retransmitted_bytes"], len(platform_frame(201, "B%015d" % 1, 1)))
        us = {d: [x / 1000.0 for x in v] for d, v in samples.items()}
        # Timed from the place request's last byte (t + 2), not its first.
        self.assertEqual(us["in"], [8.0, 8.0])
        self.assertEqual(us["pending"], [10.0, 10.0])
        self.assertEqual(us["front"], [20.0, 20.0])
        self.assertEqual(us["out_first"], [10.0, 10.0])
        self.assertEqual(us["out"], [10.0, 15.0, 20.0] * 2)
        figures = report.run_figures("gateway", samples, info, 0)
        self.assertEqual(figures["out"]["p50"], 15.0)

    def test_orders_in_flight_together_are_paired_by_the_order_their_records_name(self):
        # B's insert leaves before A's returns arrive, and B's reports come after A's.
        to_sim, from_sim = (GW_PORT_P, SIM_PORT), (SIM_PORT, GW_PORT_P)
        to_front, from_front = (GW_PORT_F, FRONT_PORT), (FRONT_PORT, GW_PORT_F)
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "c.pcap")
            w = PcapWriter(path)
            for when, ports, data in [
                    (1000, from_sim, platform_frame(5008, "A")),
                    (1008, to_front, front_frame(12, 200, "7")),
                    (1009, to_sim, platform_frame(201, "A", 10)),
                    (1020, from_sim, platform_frame(5008, "B")),
                    (1023, to_front, front_frame(12, 200, "8")),
                    (1024, to_sim, platform_frame(201, "B", 10)),
                    (1030, from_front, returns_of("7")),
                    (1035, from_front, returns_of("8")),
                    (1040, to_sim, platform_frame(201, "A", 1) + platform_frame(202, "A") +
                     platform_frame(201, "A", 3)),
                    (1055, to_sim, platform_frame(201, "B", 1) + platform_frame(202, "B") +
                     platform_frame(201, "B", 3))]:
                w.send(when, *ports, data)
            w.close()
            samples, info = capture.analyse(path, SIM_PORT, FRONT_PORT, 0, 2)
        self.assertEqual((info["unmatched_orders"], info["unmatched_frames"]), (0, 0))
        us = {d: [x / 1000.0 for x in v] for d, v in samples.items()}
        self.assertEqual(us["in"], [8.0, 3.0])
        self.assertEqual(us["front"], [22.0, 12.0])
        self.assertEqual(us["out_first"], [10.0, 20.0])

    def test_an_order_that_cannot_be_paired_fails_the_run(self):
        cases = [
            ("report missing", {(1, "execrpt")}, 3, "1 orders and 0 frames unmatched"),
            ("insert missing", {(1, "insert")}, 3, "3 place requests but 2 inserts"),
            ("returns missing", {(2, "returns")}, 3, "0 returns that cause a report but 3"),
            ("pending new missing", {(0, "pending")}, 3, "0 PendingNew reports"),
            ("capture ends early", set(), 4, "the capture holds 3 of the run's 4 place"),
        ]
        for name, leave_out, expected, reason in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as tmp:
                path = os.path.join(tmp, "c.pcap")
                write_orders(path, 3, leave_out)
                samples, info = capture.analyse(path, SIM_PORT, FRONT_PORT, 0, expected)
                self.assertGreater(info["unmatched_orders"], 0)
                with self.assertRaisesRegex(RuntimeError, reason):
                    report.run_figures("gateway", samples, info, 0)

    def test_dropped_packets_fail_the_run(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "c.pcap")
            write_orders(path, 2)
            samples, info = capture.analyse(path, SIM_PORT, FRONT_PORT, skip=0)
        with self.assertRaisesRegex(RuntimeError, "dropped 3 packets"):
            report.run_figures("gateway", samples, info, 3)


def bench(args, env=None, timeout=120):
    return subprocess.run(
        [sys.executable, os.path.join(ROOT, "scripts", "bench"), "--no-build", "--build-dir",
         BUILD_DIR] + args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env,
        timeout=timeout)


class ResidenceRunTest(unittest.TestCase):
    def test_without_tcpdump_the_mode_says_so_and_exits_2(self):
        with tempfile.TemporaryDirectory() as empty:
            p = bench(["--residence"], env=dict(os.environ, PATH=empty), timeout=30)
        self.assertEqual(p.returncode, 2, p.stdout.decode())
        self.assertIn("--residence cannot measure here: tcpdump is not installed",
                      p.stdout.decode())

    def test_short_run_prints_sane_residence_figures_first(self):
        why = capture.unavailable()
        if why:
            self.skipTest("no capture on lo here: " + why)
        for name in ("ovraltsstk", "ovra-platform-sim", "lts-front-sim", "bench-forwarder",
                     "bench-echo-peer"):
            binary(name)
        with tempfile.TemporaryDirectory() as tmp:
            out_json = os.path.join(tmp, "bench.json")
            p = bench(["--residence", "--residence-orders", "200", "--residence-rounds", "1",
                       "--orders", "2000", "--rounds", "1", "--window", "16", "--warmup", "100",
                       "--json", out_json])
            out = p.stdout.decode()
            self.assertEqual(p.returncode, 0, out)
            with open(out_json) as f:
                results = json.load(f)
            plot_written = os.path.exists(os.path.join(tmp, "bench-residence.svg"))
        lines = [l for l in out.splitlines() if not l.startswith("#")]
        self.assertTrue(lines[0].startswith("residence at the process under test"), out)
        for label in ("in", "out", "out-first", "pending-new"):
            self.assertRegex(out, r"(?m)^%s +(\d+\.\d +){6}(\d+\.\d\d *){3}$" % label)
        self.assertRegex(out, r"(?m)^residence matching: 2 runs, 400 orders measured, "
                              r"unmatched orders 0, unmatched frames 0, frames of no order \d+, "
                              r"kernel drops 0$")
        self.assertRegex(out, r"(?m)^ratio throughput: \d+\.\d\d$")
        figures = results["figures"]
        for path in ("gateway", "baseline"):
            for d in ("in", "out", "out_first", "pending", "front"):
                p50, p99, p999 = (figures["residence %s %s %s us" % (path, d, q)]
                                  for q in ("p50", "p99", "p99.9"))
                self.assertGreater(p50, 0, (path, d))
                self.assertLessEqual(p50, p99, (path, d))
                self.assertLessEqual(p99, p999, (path, d))
                # Wire to wire on one machine: far under the 10 ms of a lost wake-up.
                self.assertLess(p50, 10000, (path, d))
            run = results["residence"]["runs"][path][0]
            self.assertEqual(run["match"]["measured"], 200)
            self.assertEqual(run["match"]["orders"], 300)
            self.assertEqual(run["out"]["count"], 3 * 200)
        self.assertGreater(figures["ratio throughput"], 0)
        if shutil.which("python3") and results["residence"]["plot"] is None:
            self.assertIn("no plot: matplotlib is missing", out)
        else:
            self.assertTrue(plot_written, out)


if __name__ == "__main__":
    unittest.main()
