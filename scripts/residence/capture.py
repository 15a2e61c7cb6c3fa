"""tcpdump around one bench run, and the residence of that run from its capture.

The caller (scripts/bench, its main thread) starts a Tcpdump once the platform
simulator's and the front's (or echo peer's) ports are known and before the process
under test connects, so each connection is captured from its SYN; it stops the capture
once the simulator has printed its figures. Stamps are the kernel's software stamps of
lo, in nanoseconds, taken as each packet passes the loopback device.
"""
import os
import re
import select
import shutil
import signal
import subprocess
import time

from . import frames, matching, pcap_streams


def unavailable():
    """Why the capture cannot run here, or None."""
    if shutil.which("tcpdump") is None:
        return "tcpdump is not installed (scripts/setup installs it)"
    if os.geteuid() != 0:
        return "capturing on lo needs root (run as root)"
    return None


class Tcpdump:
    """One tcpdump process writing the TCP packets of the given ports on lo to a file."""

    def __init__(self, path, ports, ready_timeout=10.0):
        self.path = path
        expr = "tcp and (%s)" % " or ".join("port %d" % p for p in ports)
        # No immediate mode: the kernel stamps each packet as it passes lo and hands them
        # over in blocks, so the capture wakes rarely and disturbs the run little.
        self.proc = subprocess.Popen(
            ["tcpdump", "-i", "lo", "--time-stamp-precision=nano", "-s", "0", "-B", "65536",
             "-n", "-w", path, expr],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.stderr = b""
        deadline = time.monotonic() + ready_timeout
        while b"listening on" not in self.stderr:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.proc.stderr], [], [], left)[0]:
                self.close()
                raise RuntimeError("tcpdump did not start: %s" % self.stderr.decode().strip())
            chunk = os.read(self.proc.stderr.fileno(), 4096)
            if not chunk:
                self.close()
                raise RuntimeError("tcpdump ended: %s" % self.stderr.decode().strip())
            self.stderr += chunk

    # tcpdump reads the kernel's packet blocks when they fill or when its 1 s read timeout
    # retires them, and on SIGINT it ends without reading a block still open: so the stop
    # waits for that timeout to hand every packet of the run over first.
    HANDOVER_S = 1.5

    def stop(self):
        """Ends the capture (its last packets written); returns the packets the kernel
        dropped."""
        time.sleep(self.HANDOVER_S)
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
        try:
            rest, _ = self.proc.communicate(timeout=15)
        except subprocess.TimeoutExpired:
            self.close()
            raise RuntimeError("tcpdump did not end on SIGINT")
        self.stderr += rest or b""
        found = re.search(rb"(\d+) packets? dropped by kernel", self.stderr)
        return int(found.group(1)) if found else 0

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=10)


def analyse(path, platform_port, front_port, skip, expected=None, identity=frames.ORDER_REF):
    """Residence of the one process that talks to both ports, from the capture file;
    `expected` orders (warm-up included) must all be in it. `identity`: where the front
    records name their order (frames.ORDER_REF on the gateway path,
    frames.BASELINE_CL_ORD_ID on the forwarder's)."""
    streams = pcap_streams.tcp_streams(path)
    roles = {}
    for key, s in streams.items():
        _, sport, _, dport = key
        if not s.data:
            continue
        role = {(platform_port, "s"): "plat_in", (platform_port, "d"): "plat_out",
                (front_port, "d"): "front_out", (front_port, "s"): "front_in"}.get(
            (sport, "s") if sport in (platform_port, front_port) else (dport, "d"))
        if role is None:
            continue
        if role in roles:
            raise RuntimeError("more than one connection carries %s (a reconnect?)" % role)
        roles[role] = s
    missing = [r for r in ("plat_in", "plat_out", "front_out", "front_in") if r not in roles]
    if missing:
        raise RuntimeError("capture has no data for %s" % ", ".join(missing))
    gaps = sum(s.gap_bytes() for s in roles.values())
    m = matching.match(frames.platform_frames(roles["plat_in"]),
                       frames.platform_frames(roles["plat_out"]),
                       frames.front_frames(roles["front_out"], identity),
                       frames.front_frames(roles["front_in"], identity), skip)
    if expected is not None and m.orders != expected:
        m.unmatched_orders.append((m.orders, "the capture holds %d of the run's %d place "
                                   "requests" % (m.orders, expected)))
    info = m.to_json()
    info["gap_bytes"] = gaps
    info["retransmitted_bytes"] = sum(s.retransmitted for s in roles.values())
    return m.samples, info
