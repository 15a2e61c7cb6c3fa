"""Pairs the frames of each order at the process under test and times its residence.

The process (gateway or forwarder) has two connections: to the platform simulator
(platform frames) and to the front or echo peer (front frames). Both keep the order of the
requests, and every front record names its order (frames.ORDER_REF, or the forwarder's
cl_ord_id), so frames are matched per order at any window, orders in flight together
included:

  place request k (platform -> process)  <->  k-th ReqOrderInsert (process -> front)
  returns naming insert k's order (front -> process)               belong to order k
  reports carrying order k's cl_ord_id (process -> platform)       belong to order k

Within an order, the i-th order or trade return (RtnOrder, RtnTrade, ErrRtnOrderInsert)
causes the i-th report after PendingNew: an order return an order status, a trade return
an ExecRpt. The insert answer causes no report when the insert is accepted.

Directions, each a time between two capture stamps:
  in         place request complete -> its insert frame leaves toward the front
  out        each causing return complete -> the report it causes leaves
  out_first  the order's first return complete (the insert answer) -> its New leaves
  pending    place request complete -> its PendingNew leaves (the platform thread's reply)
  front      insert leaves -> first return complete: the front's (or peer's) own
             turnaround, loopback included; not the process under test
"""
from . import frames as fr

DIRECTIONS = ("in", "out", "out_first")
EXTRA = ("pending", "front")
CAUSING = {fr.F_RTN_ORDER: fr.MT_ORDER_STATUS, fr.F_RTN_TRADE: fr.MT_EXECRPT,
           fr.F_ERR_RTN_ORDER_INSERT: fr.MT_ORDER_STATUS}
RETURNS = (fr.F_RSP_ORDER_INSERT,) + tuple(CAUSING)
REPORTS = (fr.MT_ORDER_STATUS, fr.MT_EXECRPT)


class Matched:
    """Residence samples (ns) per direction over the measured orders, and what could
    not be matched."""

    def __init__(self):
        self.samples = {d: [] for d in DIRECTIONS + EXTRA}
        self.orders = 0  # orders seen (warm-up included)
        self.measured = 0  # orders whose samples were kept
        self.unmatched_frames = 0  # order frames no order could take
        self.unmatched_orders = []  # (position, reason) of orders that could not be paired
        self.other_frames = 0  # heartbeats, login, queries: not part of any order

    def to_json(self):
        return {"orders": self.orders, "measured": self.measured,
                "unmatched_frames": self.unmatched_frames,
                "unmatched_orders": len(self.unmatched_orders),
                "unmatched_examples": ["order %d: %s" % x for x in self.unmatched_orders[:5]],
                "other_frames": self.other_frames}


def match(plat_in, plat_out, front_out, front_in, skip):
    """Matches the four frame lists (as frames.py cuts them) of one run; the first `skip`
    orders are matched but not measured (warm-up)."""
    m = Matched()
    places = [f for f in plat_in if f.code == fr.MT_PLACE_ORDER_REQ]
    inserts = [f for f in front_out if f.code == fr.F_REQ_ORDER_INSERT]
    m.other_frames += len(plat_in) - len(places) + len(front_out) - len(inserts)
    m.orders = len(places)
    position = {}
    for k, p in enumerate(places):
        if p.cl_ord_id is None or p.cl_ord_id in position:
            m.unmatched_orders.append((k, "place request without a unique cl_ord_id"))
        else:
            position[p.cl_ord_id] = k
    if len(inserts) != len(places):
        m.unmatched_orders.append(
            (min(len(inserts), len(places)),
             "%d place requests but %d inserts" % (len(places), len(inserts))))
    insert_of = {}
    for k, f in enumerate(inserts[:len(places)]):
        if f.cl_ord_id is None or f.cl_ord_id in insert_of:
            m.unmatched_orders.append((k, "insert without a unique order name"))
        else:
            insert_of[f.cl_ord_id] = k

    returns = [[] for _ in places]
    for f in front_in:
        if f.code not in RETURNS:
            m.other_frames += 1
            continue
        k = insert_of.get(f.cl_ord_id)
        if k is None:
            m.unmatched_frames += 1
        else:
            returns[k].append(f)
    reports = [[] for _ in places]
    for f in plat_out:
        if f.code not in REPORTS:
            m.other_frames += 1
            continue
        k = position.get(f.cl_ord_id)
        if k is None:
            m.unmatched_frames += 1
        else:
            reports[k].append(f)

    for k in range(min(len(places), len(inserts))):
        reason = _order(m, k >= skip, places[k], inserts[k], returns[k], reports[k])
        if reason:
            m.unmatched_orders.append((k, reason))
    m.measured = max(0, min(len(places), len(inserts)) - skip)
    return m


def _order(m, keep, place, insert, rets, reps):
    """Times one order into m.samples (when keep); returns why it cannot be paired, or
    None."""
    if insert.time_ns < place.time_ns:
        return "insert left before the place request arrived"
    is_pending = [r.code == fr.MT_ORDER_STATUS and r.status == fr.STATUS_PENDING_NEW
                  for r in reps]
    pending = [r for r, p in zip(reps, is_pending) if p]
    caused = [r for r, p in zip(reps, is_pending) if not p]
    causing = [r for r in rets if r.code in CAUSING]
    if len(pending) != 1:
        return "%d PendingNew reports" % len(pending)
    if not rets or len(causing) != len(caused):
        return "%d returns that cause a report but %d reports after PendingNew" % (
            len(causing), len(caused))
    for ret, rep in zip(causing, caused):
        if CAUSING[ret.code] != rep.code or rep.time_ns < ret.time_ns:
            return "return %d answered by report %d out of turn" % (ret.code, rep.code)
    new = [r for r in caused if r.code == fr.MT_ORDER_STATUS and r.status == fr.STATUS_NEW]
    if not new:
        return "no New report"
    if not keep:
        return None
    s = m.samples
    s["in"].append(insert.time_ns - place.time_ns)
    s["pending"].append(pending[0].time_ns - place.time_ns)
    s["front"].append(rets[0].time_ns - insert.time_ns)
    s["out_first"].append(new[0].time_ns - rets[0].time_ns)
    s["out"].extend(rep.time_ns - ret.time_ns for ret, rep in zip(causing, caused))
    return None


def quantile(sorted_values, q):
    """The value at rank q * (n - 1), as the bench simulator ranks its stages."""
    return sorted_values[int(q * (len(sorted_values) - 1))]
