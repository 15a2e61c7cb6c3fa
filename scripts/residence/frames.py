"""Frames of the two wire formats, cut from a reassembled stream and decoded.

Platform frames (docs/platform-protocol.md): 4-byte big-endian length of what follows,
4-byte big-endian message type, protobuf payload. Front frames (docs/front-protocol.md):
108-byte header whose first 4 bytes are the little-endian length of the whole frame and
whose bytes 6..7 are the little-endian function code, then the record.

A Frame is timed by the capture time of the packet that carried its last byte: the
moment the receiver could have the whole frame, or the moment the sender had written
all of it.
"""
import collections
import struct

# Platform message types (message/msgtype.proto).
MT_HEARTBEAT = 0
MT_ORDER_STATUS = 201
MT_EXECRPT = 202
MT_PLACE_ORDER_REQ = 5008
# Order.status values the bench sees (message/enums.proto).
STATUS_NEW, STATUS_FILLED, STATUS_PENDING_NEW = 1, 3, 10
# Front function codes (traderapi/front_wire.h).
F_REQ_ORDER_INSERT = 12
F_RSP_ORDER_INSERT = 13
F_RTN_ORDER = 30
F_RTN_TRADE = 31
F_ERR_RTN_ORDER_INSERT = 32
FRONT_HEADER = 108
# Where a front record names its order, (offset in the record, size): the order reference
# of the input-order, order and trade records (traderapi/include/trader_records.h) on the
# gateway path; the cl_ord_id the forwarder copies to the start of its records (and the
# echo peer into its answers) on the baseline path (bench/baseline/baseline_frames.h).
ORDER_REF = (57, 21)
BASELINE_CL_ORD_ID = (0, 16)
FRONT_MAX_FRAME = 708
PLATFORM_MAX_LENGTH = 16 * 1024 * 1024

Frame = collections.namedtuple("Frame", "time_ns code cl_ord_id status")


class FrameError(Exception):
    pass


def proto_fields(payload, wanted):
    """The top-level fields numbered in `wanted` of a protobuf message: {number: value},
    strings as bytes and varints as ints (the last occurrence wins)."""
    out, i, n = {}, 0, len(payload)

    def varint():
        nonlocal i
        v = shift = 0
        while i < n:
            b = payload[i]
            i += 1
            v |= (b & 0x7F) << shift
            if not b & 0x80:
                return v
            shift += 7
        raise FrameError("protobuf varint runs past the payload")

    while i < n:
        key = varint()
        number, wire = key >> 3, key & 7
        if wire == 0:
            v = varint()
        elif wire == 1:
            v, i = payload[i:i + 8], i + 8
        elif wire == 5:
            v, i = payload[i:i + 4], i + 4
        elif wire == 2:
            size = varint()
            v, i = payload[i:i + size], i + size
        else:
            raise FrameError("protobuf wire type %d" % wire)
        if number in wanted:
            out[number] = v
    return out


def platform_frames(stream):
    """Every whole platform frame of the stream, in order; a trailing part is left."""
    data, at, out = stream.data, 0, []
    while len(data) - at >= 8:
        length, code = struct.unpack_from(">II", data, at)
        if length < 4 or length > PLATFORM_MAX_LENGTH:
            raise FrameError("platform frame length %d at stream offset %d" % (length, at))
        end = at + 4 + length
        if end > len(data):
            break
        cl_ord_id = status = None
        payload = bytes(data[at + 8:end])
        if code in (MT_PLACE_ORDER_REQ, MT_ORDER_STATUS):
            f = proto_fields(payload, (3, 11))
            cl_ord_id, status = f.get(3), f.get(11)
        elif code == MT_EXECRPT:
            cl_ord_id = proto_fields(payload, (2,)).get(2)
        out.append(Frame(stream.time_of_byte(end - 1), code,
                         cl_ord_id.decode(errors="replace") if cl_ord_id else None, status))
        at = end
    return out


def front_frames(stream, identity=ORDER_REF):
    """Every whole front frame of the stream, in order; a trailing part is left. A frame's
    cl_ord_id field holds the text at `identity` (offset, size) of its record, up to its
    first NUL (None when the record is shorter or the text empty): what names its order."""
    data, at, out = stream.data, 0, []
    offset, size = identity
    while len(data) - at >= FRONT_HEADER:
        length, _, function = struct.unpack_from("<IHH", data, at)
        if length < FRONT_HEADER or length > FRONT_MAX_FRAME:
            raise FrameError("front frame length %d at stream offset %d" % (length, at))
        end = at + length
        if end > len(data):
            break
        name = None
        if FRONT_HEADER + offset + size <= length:
            start = at + FRONT_HEADER + offset
            text = bytes(data[start:start + size]).split(b"\0", 1)[0]
            name = text.decode(errors="replace") if text else None
        out.append(Frame(stream.time_of_byte(end - 1), function, name, None))
        at = end
    return out
