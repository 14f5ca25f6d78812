"""Typed topics in one process: every message class round-trips, class
checks, node reports, full rings, blocking sends and their timeouts,
latest-value reads and the counters."""

import math
import threading
import uuid

import pytest

import tavik
from tavik import CmdVel, Pose2D, Topic, Vector3
from helpers import Recorder
from topic_samples import BOUND, differences, sample


def unique(prefix="t"):
    return f"{prefix}_{uuid.uuid4().hex[:10]}"


def pair(cls, capacity=None):
    """A publisher and a subscriber object on one new topic."""
    name = unique(cls.__name__.lower())
    return Topic(cls, capacity=capacity, endpoint=name), Topic(cls, capacity=capacity, endpoint=name)


@pytest.mark.parametrize("name", BOUND)
def test_every_class_round_trips(name):
    msg = sample(name)
    pub, sub = pair(type(msg), capacity=8)
    assert pub.send(msg) is True
    got = sub.recv()
    assert type(got) is type(msg)
    assert differences(msg, got) == []
    if type(msg).__eq__ is not object.__eq__:
        assert got == msg
    assert sub.try_recv() is None


def test_the_value_is_copied_before_the_send_returns():
    pub, sub = pair(CmdVel)
    msg = CmdVel(1.0, 2.0)
    pub.send(msg)
    msg.linear = 9.0
    assert sub.recv() == CmdVel(1.0, 2.0)


@pytest.mark.parametrize("method", ["send", "try_send"])
def test_wrong_class_is_refused(method):
    pub, sub = pair(CmdVel)
    node = Recorder()
    with pytest.raises(TypeError) as info:
        getattr(pub, method)(Pose2D(1.0, 2.0, 3.0), node)
    assert str(info.value) == "'Pose2D' object is not an instance of 'CmdVel'"
    with pytest.raises(TypeError) as info:
        getattr(pub, method)(None)
    assert str(info.value) == "'None' is not an instance of 'CmdVel'"
    assert node.calls == [] and sub.try_recv() is None


def test_node_reports_publish_and_receipt():
    pub, sub = pair(CmdVel)
    node = Recorder()
    assert pub.send(CmdVel(1.5, -0.25), node) is True
    assert pub.try_send(CmdVel(1.5, -0.25), node=node) is True
    assert sub.recv(node).linear == 1.5
    assert sub.recv(node=node) is not None
    assert sub.recv(node) is None
    kinds = [(c[0], c[1], c[2]) for c in node.calls]
    assert kinds == [("pub", pub.name, "CmdVel(lin=1.50, ang=-0.25)")] * 2 + \
        [("sub", pub.name, "CmdVel(lin=1.50, ang=-0.25)")] * 2
    assert all(isinstance(c[3], int) and c[3] > 0 for c in node.calls)


@pytest.mark.parametrize(
    "make, summary",
    [
        (lambda: tavik.JointState(["a", "b", "c"], [1.0, 2.0, 3.0]), "JointState: 3 joints"),
        (lambda: tavik.PlaneArray(), "PlaneArray(0 planes)"),
        (lambda: tavik.StereoInfo(tavik.CameraInfo(640, 480), tavik.CameraInfo(640, 480), 0.12),
         "StereoInfo(640x480, baseline=0.120m)"),
        (lambda: Vector3(1.0, 2.0, 3.0), "Vector3 { x: 1.0, y: 2.0, z: 3.0 }"),
    ],
)
def test_summaries(make, summary):
    msg = make()
    pub, sub = pair(type(msg))
    node = Recorder()
    pub.send(msg, node)
    sub.recv(node)
    assert [c[2] for c in node.calls] == [summary, summary]


class NoInfo:
    pass


class NoneInfo:
    info = None


class Raising:
    class info:  # noqa: N801 - a stand-in for a node's info object
        @staticmethod
        def log_pub(*args):
            raise ValueError("boom")

        @staticmethod
        def log_sub(*args):
            raise ValueError("boom")


@pytest.mark.parametrize("node", [NoInfo(), NoneInfo(), Raising(), 42])
def test_reporting_failures_never_surface(node):
    pub, sub = pair(CmdVel)
    assert pub.send(CmdVel(1.0, 0.0), node) is True
    assert pub.try_send(CmdVel(2.0, 0.0), node) is True
    pub.send_blocking(CmdVel(3.0, 0.0), 1.0, node)
    assert [sub.recv(node).linear for _ in range(3)] == [1.0, 2.0, 3.0]


def fill(pub, sub, msg):
    """Makes the ring full: `sub` subscribes and never drains."""
    assert sub.try_recv() is None
    n = 0
    while pub.try_send(msg):
        n += 1
        assert n <= 4096
    return n


def test_full_ring_try_send_is_false_and_send_still_true():
    pub, sub = pair(CmdVel, capacity=4)
    node = Recorder()
    assert fill(pub, sub, CmdVel(1.0, 0.0)) == 4
    assert pub.pending_count() == 4 and sub.pending_count() == 4
    assert pub.try_send(CmdVel(9.0, 0.0), node) is False
    assert node.calls == []
    assert pub.send(CmdVel(9.0, 0.0)) is True
    assert sub.recv().linear in (1.0, 9.0)


def test_dropped_count_matches_stats():
    pub, sub = pair(CmdVel, capacity=2)
    assert sub.try_recv() is None
    for i in range(10):
        pub.send(CmdVel(float(i), 0.0))
    assert pub.dropped_count() == pub.stats()["send_failures"] == pub.stats()["dropped_count"]


def test_missed_count_grows_when_lapped():
    pub, sub = pair(CmdVel, capacity=4)
    assert sub.try_recv() is None
    other = Topic(CmdVel, endpoint=pub.name)  # a second reader makes the ring broadcast or lossy
    assert other.try_recv() is None
    for i in range(20):
        pub.send(CmdVel(float(i), 0.0))
    before = sub.missed_count()
    while sub.try_recv() is not None:
        pass
    assert sub.missed_count() >= before
    assert sub.stats()["missed_count"] == sub.missed_count()


# ---- blocking send -------------------------------------------------------------------

@pytest.mark.parametrize("timeout", [0.0, -0.0, 0, 1, 2.5, 1e19])
def test_blocking_send_with_room_returns_none(timeout):
    pub, sub = pair(CmdVel)
    assert pub.send_blocking(CmdVel(1.0, 0.0), timeout) is None
    assert sub.recv() == CmdVel(1.0, 0.0)


def test_blocking_send_times_out_on_a_full_ring():
    pub, sub = pair(CmdVel, capacity=2)
    fill(pub, sub, CmdVel(1.0, 0.0))
    node = Recorder()
    with pytest.raises(tavik.TavikTimeoutError) as info:
        pub.send_blocking(CmdVel(2.0, 0.0), 0.0, node)
    text = str(info.value)
    assert text.startswith(f"Timeout: Timeout waiting for 'send_blocking on topic {pub.name}' after ")
    assert text.endswith(" (deadline: 0ns)\n  hint: Operation timed out. The resource may be contended or the system "
                         "under heavy load. Consider increasing the timeout or checking system load.")
    assert node.calls == []
    assert [sub.recv().linear, sub.recv().linear, sub.recv()] == [1.0, 1.0, None]


@pytest.mark.parametrize(
    "timeout, shown",
    [(-1, "-1"), (-0.5, "-0.5"), (math.nan, "NaN"), (math.inf, "inf"), (-math.inf, "-inf"),
     (2.0**64, "18446744073709552000"), (2**70, "1180591620717411300000"), (1e20, "1" + "0" * 20),
     (1e300, "1" + "0" * 300), (-1e-07, "-0.0000001"), (-1e-300, "-0." + "0" * 299 + "1")],
)
def test_blocking_send_refuses_bad_timeouts_first(timeout, shown):
    pub, _ = pair(CmdVel)
    with pytest.raises(ValueError) as info:
        pub.send_blocking(Pose2D(1.0, 2.0, 3.0), timeout)  # the timeout is checked before the class
    assert str(info.value) == f"timeout_s must be a finite, non-negative number of seconds (got {shown})"


def test_blocking_send_timeout_must_be_a_number():
    pub, _ = pair(CmdVel)
    with pytest.raises(TypeError) as info:
        pub.send_blocking(CmdVel(1.0, 0.0), "1")
    assert info.value.__notes__ == ["while processing 'timeout_s'"]
    with pytest.raises(TypeError, match="not an instance of 'CmdVel'"):
        pub.send_blocking(Pose2D(1.0, 2.0, 3.0), 1.0)


def test_blocking_send_with_a_huge_timeout_waits_for_room():
    # A timeout beyond the clock's range saturates: the send waits for a
    # consumer instead of giving up at once on an overflowed deadline.
    pub, sub = pair(CmdVel, capacity=2)
    fill(pub, sub, CmdVel(1.0, 0.0))
    drained = []
    consumer = threading.Timer(0.2, lambda: drained.append(sub.recv()))
    consumer.start()
    assert pub.send_blocking(CmdVel(2.0, 0.0), 1.8e19) is None
    consumer.join()
    assert drained and drained[0].linear == 1.0


def test_blocking_send_with_node_reports_once():
    pub, sub = pair(CmdVel)
    node = Recorder()
    pub.send_blocking(CmdVel(1.5, -0.25), 0.5, node)
    assert [c[:3] for c in node.calls] == [("pub", pub.name, "CmdVel(lin=1.50, ang=-0.25)")]


def test_message_is_borrowed_during_a_blocking_send():
    pub, sub = pair(CmdVel, capacity=2)
    fill(pub, sub, CmdVel(1.0, 0.0))
    msg = CmdVel(5.0, 0.0)
    seen = {}

    def meddle():
        seen["read"] = msg.linear
        try:
            msg.linear = 7.0
        except RuntimeError as e:
            seen["write"] = str(e)
        sub.recv()  # frees a slot on its own Topic object

    t = threading.Timer(0.2, meddle)
    t.start()
    pub.send_blocking(msg, 30.0)
    t.join()
    assert seen == {"read": 5.0, "write": "Already borrowed"}


# ---- latest-value reads --------------------------------------------------------------

def test_read_latest_does_not_consume():
    pub, sub = pair(CmdVel)
    assert sub.read_latest() is None
    for i in range(3):
        pub.send(CmdVel(float(i), 0.0))
    assert sub.read_latest() == CmdVel(2.0, 0.0)
    assert sub.read_latest() == CmdVel(2.0, 0.0)
    assert sub.recv() == CmdVel(0.0, 0.0)


@pytest.mark.parametrize("name", ["PlaneArray", "CompressedImage", "TactileArray", "OccupancyGrid", "CostMap"])
def test_read_latest_refused_for_variable_or_large_kinds(name):
    msg = sample(name)
    pub, sub = pair(type(msg))
    pub.send(msg)
    with pytest.raises(RuntimeError) as info:
        sub.read_latest()
    assert str(info.value) == "read_latest() not supported for this type (requires fixed-size POD). Use recv() instead."
    assert sub.recv() is not None


# ---- counters ------------------------------------------------------------------------

# Handle 0 sends and receives while two others do both; its cached head may
# fall behind its read position, and no count may wrap below zero (none counts
# more than was sent).
WRAP_SEQUENCE = [(0, "try_send"), (0, "recv"), (1, "recv"), (2, "try_send"), (1, "send"), (2, "send"),
                 (1, "recv"), (2, "send"), (2, "try_send"), (0, "send")]


def test_pending_count_of_a_handle_with_both_roles_never_wraps():
    name = unique("both")
    handles = [Topic(CmdVel, capacity=4, endpoint=name) for _ in range(3)]
    sent = 0
    for h, op in WRAP_SEQUENCE:
        if op == "recv":
            handles[h].recv()
        else:
            sent += 1
            getattr(handles[h], op)(CmdVel(1.0, 0.0))
        assert all(t.pending_count() <= sent for t in handles), (h, op)


def test_blocking_send_on_a_broadcast_topic_is_refused_at_once():
    name = unique("broadcast")
    pub = Topic(CmdVel, endpoint=name)
    subs = []

    def subscribe():  # each a subscriber of its own
        s = Topic(CmdVel, endpoint=name)
        assert s.try_recv() is None
        subs.append(s)

    for _ in range(2):
        t = threading.Thread(target=subscribe)
        t.start()
        t.join()
    pub.send(CmdVel(1.0, 0.0))
    assert pub.backend_type == "PodShm"
    node = Recorder()
    with pytest.raises(tavik.TavikTimeoutError, match=r"\(deadline: 20s\)"):
        pub.send_blocking(CmdVel(2.0, 0.0), 20.0, node)
    assert node.calls == []
    assert [s.recv() for s in subs] == [CmdVel(1.0, 0.0)] * 2
    assert [s.recv() for s in subs] == [None, None]


@pytest.mark.parametrize("timeout", [0.5e-9, 1.5e-9, 2.5e-9, 3.4999999e-9, 999.4e-9, 1e-300])
def test_timeout_rounds_to_the_nearest_nanosecond(timeout):
    from fractions import Fraction

    expected = round(Fraction(timeout) * 10**9)  # exact value, ties to even
    pub, sub = pair(CmdVel, capacity=2)
    fill(pub, sub, CmdVel(1.0, 0.0))
    with pytest.raises(tavik.TavikTimeoutError) as info:
        pub.send_blocking(CmdVel(2.0, 0.0), timeout)
    assert f"(deadline: {expected}ns)" in str(info.value)
