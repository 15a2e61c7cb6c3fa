"""TCP byte streams of a pcap file, each byte timed by the packet that carried it.

Reads the classic pcap format (micro- or nanosecond stamps, either byte order) with
Ethernet, Linux cooked (v1, v2), BSD loopback or raw IP link types, IPv4 and IPv6 (no
extension headers), and TCP. Each direction of a connection is one Stream: its bytes in
sequence order, retransmitted bytes dropped, segments that arrive ahead of a gap held
until the gap fills. A stream remembers, for every segment it appended, the stream
offset where the segment ends and the segment's capture time, so the time of any byte is
the time of the packet that carried it.
"""
import bisect
import struct

PCAP_MAGIC_US = 0xA1B2C3D4
PCAP_MAGIC_NS = 0xA1B23C4D
LINK_NULL, LINK_ETHERNET, LINK_RAW, LINK_SLL, LINK_SLL2 = 0, 1, 101, 113, 276
TCP_SYN, TCP_FIN, TCP_RST = 0x02, 0x01, 0x04


class PcapError(Exception):
    pass


def packets(path):
    """Yields (time in ns, link type, frame bytes) for every record of the file."""
    with open(path, "rb") as f:
        head = f.read(24)
        if len(head) < 24:
            raise PcapError("%s: no pcap header (the capture wrote nothing)" % path)
        for order in ("<", ">"):
            magic = struct.unpack(order + "I", head[:4])[0]
            if magic in (PCAP_MAGIC_US, PCAP_MAGIC_NS):
                break
        else:
            raise PcapError("%s: not a pcap file (pcapng is not read)" % path)
        scale = 1 if magic == PCAP_MAGIC_NS else 1000
        link = struct.unpack(order + "I", head[20:24])[0] & 0x0FFFFFFF
        rec = struct.Struct(order + "IIII")
        while True:
            h = f.read(16)
            if len(h) < 16:
                return
            sec, frac, caplen, _ = rec.unpack(h)
            data = f.read(caplen)
            if len(data) < caplen:
                return  # a capture cut off at its end
            yield sec * 1000000000 + frac * scale, link, data


def ip_payload(link, data):
    """(src, dst, protocol, payload) of the IP packet in a link frame, or None."""
    if link == LINK_ETHERNET:
        at, ethertype = 14, struct.unpack(">H", data[12:14])[0]
        while ethertype in (0x8100, 0x88A8):  # VLAN tags
            ethertype = struct.unpack(">H", data[at + 2:at + 4])[0]
            at += 4
    elif link == LINK_SLL:
        at, ethertype = 16, struct.unpack(">H", data[14:16])[0]
    elif link == LINK_SLL2:
        at, ethertype = 20, struct.unpack(">H", data[0:2])[0]
    elif link == LINK_NULL:
        family = struct.unpack("<I", data[:4])[0]
        at, ethertype = 4, 0x0800 if family == 2 else 0x86DD
    elif link == LINK_RAW:
        at, ethertype = 0, 0x0800 if data[0] >> 4 == 4 else 0x86DD
    else:
        raise PcapError("link type %d is not read" % link)
    ip = data[at:]
    if ethertype == 0x0800 and len(ip) >= 20:
        ihl = (ip[0] & 0x0F) * 4
        total = struct.unpack(">H", ip[2:4])[0]
        return ip[12:16], ip[16:20], ip[9], ip[ihl:total]
    if ethertype == 0x86DD and len(ip) >= 40:
        length = struct.unpack(">H", ip[4:6])[0]
        return ip[8:24], ip[24:40], ip[6], ip[40:40 + length]
    return None


class Stream:
    """One direction of one TCP connection: its bytes and the time of each."""

    def __init__(self, key):
        self.key = key  # (src, sport, dst, dport)
        self.data = bytearray()
        self.ends = []  # stream offset just past each appended segment
        self.times = []  # capture time (ns) of that segment
        self.next_seq = None
        self.ahead = {}  # seq -> (time, payload) of segments past a gap
        self.retransmitted = 0

    def add(self, time_ns, seq, flags, payload):
        if self.next_seq is None:
            self.next_seq = (seq + 1) & 0xFFFFFFFF if flags & TCP_SYN else seq
        if flags & TCP_SYN:
            return
        if payload:
            self._place(time_ns, seq, payload)

    def _place(self, time_ns, seq, payload):
        d = (seq - self.next_seq) & 0xFFFFFFFF
        if d >= 0x80000000:  # starts before what we have: keep only the new tail
            old = 0x100000000 - d
            if old >= len(payload):
                self.retransmitted += len(payload)
                return
            self.retransmitted += old
            payload, d = payload[old:], 0
        if d > 0:
            self.ahead[seq] = (time_ns, payload)
            return
        self._append(time_ns, payload)
        while self.next_seq in self.ahead:
            t, p = self.ahead.pop(self.next_seq)
            self._append(t, p)

    def _append(self, time_ns, payload):
        self.data += payload
        self.ends.append(len(self.data))
        self.times.append(time_ns)
        self.next_seq = (self.next_seq + len(payload)) & 0xFFFFFFFF

    def time_of_byte(self, offset):
        """Capture time of the packet that carried byte `offset` of the stream."""
        return self.times[bisect.bisect_right(self.ends, offset)]

    def gap_bytes(self):
        """Bytes held past a gap that never filled (lost by the capture)."""
        return sum(len(p) for _, p in self.ahead.values())


def tcp_streams(path):
    """Every direction of every TCP connection of the capture, keyed by
    (src address, src port, dst address, dst port)."""
    streams = {}
    for time_ns, link, data in packets(path):
        ip = ip_payload(link, data)
        if ip is None or ip[2] != 6 or len(ip[3]) < 20:
            continue
        src, dst, _, tcp = ip
        sport, dport, seq = struct.unpack(">HHI", tcp[:8])
        offset = (tcp[12] >> 4) * 4
        flags = tcp[13]
        key = (bytes(src), sport, bytes(dst), dport)
        s = streams.get(key)
        if s is None:
            s = streams[key] = Stream(key)
        s.add(time_ns, seq, flags, bytes(tcp[offset:]))
    return streams
