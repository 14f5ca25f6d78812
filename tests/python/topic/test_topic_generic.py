"""Generic topics: Python values as MessagePack, their refusals and limits,
and received payloads that another program wrote."""

import math
import mmap
import os
import subprocess
import sys
import uuid

import pytest

from generic_values import Endless, hostile
from helpers import Cutting, Recorder
from tavik import Topic

NAMESPACE_DIR = f"/dev/shm/tavik_{os.environ['TAVIK_NAMESPACE']}/topics"


def pair(capacity=None):
    name = "generic_" + uuid.uuid4().hex[:10]
    return Topic(name, capacity=capacity), Topic(name, capacity=capacity)


def nested(depth, inner=None):
    value = [] if inner is None else inner
    for _ in range(depth - (1 if inner is None else 0)):
        value = [value]
    return value


def depth_of(value):
    """Levels of a chain of single-element lists (iterative: deeper than
    Python's own comparison recursion allows)."""
    depth = 0
    while isinstance(value, list):
        depth += 1
        value = value[0] if value else None
    return depth


@pytest.mark.parametrize(
    "value, expected",
    [
        (None, None), (True, True), (False, False), (0, 0), (-1, -1), (2**64 - 1, 2**64 - 1), (-2**63, -2**63),
        (1.5, 1.5), ("text", "text"), ("", ""), ([1, 2], [1, 2]), ({"a": 1}, {"a": 1}),
        ((1, 2), [1, 2]), ({3}, [3]), (frozenset(), []),
        ({"b": 1, "a": {"y": [None, 2.5], "x": "é"}}, {"a": {"x": "é", "y": [None, 2.5]}, "b": 1}),
    ],
)
def test_values_round_trip(value, expected):
    pub, sub = pair()
    assert pub.send(value) is True
    got = sub.recv()
    assert got == expected and type(got) is type(expected)
    if isinstance(expected, dict):
        assert list(got) == sorted(got)
    assert sub.recv() is None


def test_every_send_path_and_read_latest():
    pub, sub = pair(capacity=2)
    assert pub.try_send({"k": 1}) is True
    assert pub.send_blocking([1], 0.5) is None
    assert pub.try_send("full") is False
    with pytest.raises(Exception) as info:
        pub.send_blocking("full", 0.0)
    assert type(info.value).__name__ == "TavikTimeoutError"
    assert pub.send("lossy") is True
    with pytest.raises(RuntimeError) as info:
        sub.read_latest()
    assert str(info.value) == "read_latest() not supported for this type (requires fixed-size POD). Use recv() instead."
    assert sub.recv() is not None
    assert pub.is_generic() and sub.is_generic()


def fn():
    pass


class Thing:
    pass


@pytest.mark.parametrize(
    "value, text",
    [
        (2**64, "int out of the 64-bit range"),
        (-2**63 - 1, "int out of the 64-bit range"),
        ({1: "x"}, "dict keys must be str, not int"),
        (b"raw", "unsupported type bytes"),
        (Thing(), "unsupported type Thing"),
        (fn, "unsupported type function"),
        ("\ud800", "str is not valid UTF-8 (it holds a lone surrogate)"),
        ([1, [2, {"a": b"x"}]], "unsupported type bytes"),
    ],
)
def test_unconvertible_values(value, text):
    pub, sub = pair()
    with pytest.raises(TypeError) as info:
        pub.send(value)
    assert str(info.value) == f"Failed to convert Python object: {text}"
    assert sub.recv() is None


def test_payload_limit():
    pub, sub = pair()
    pub.send("a" * 4093)  # 3 bytes of str 16 header: 4096 in all
    assert sub.recv() == "a" * 4093
    with pytest.raises(ValueError) as info:
        pub.send("a" * 4094)
    assert str(info.value) == "Invalid input: 'data' out of range: expected [0..4096], got 4097"


def test_nesting_limit_on_the_way_out():
    pub, sub = pair()
    pub.send(nested(1023))
    assert depth_of(sub.recv()) == 1023
    with pytest.raises(TypeError) as info:
        pub.send(nested(1024))
    assert str(info.value) == "Failed to convert Python object: nesting deeper than 1023 levels"


def test_a_value_that_contains_itself_is_refused():
    pub, sub = pair()
    loop = [1]
    loop.append(loop)
    with pytest.raises(TypeError, match="nesting deeper than 1023 levels"):
        pub.send(loop)
    d = {}
    d["s"] = d  # 3 bytes a level: the nesting limit comes first
    with pytest.raises(TypeError, match="nesting deeper than 1023 levels"):
        pub.try_send(d)
    e = {}
    e["self"] = e  # 6 bytes a level: the payload limit comes first
    with pytest.raises(ValueError, match="out of range: expected \\[0..4096\\]"):
        pub.send(e)
    assert sub.recv() is None


def patch_ring(name, find, replace_at):
    """Rewrites bytes of the message waiting in the ring file of topic
    `name`, as a foreign writer could: `find` locates the message, then
    `replace_at(offset)` lists (offset, bytes) to write."""
    with open(os.path.join(NAMESPACE_DIR, name), "r+b") as f:
        m = mmap.mmap(f.fileno(), 0)
        try:
            at = m.find(find)
            assert at >= 0
            for offset, data in replace_at(at):
                m[offset:offset + len(data)] = data
        finally:
            m.close()


def plant_too_deep(pub):
    """Places a payload nested 1024 levels deep: 1023 levels whose innermost
    list holds 0 (1023 x 0x91 then 0x00), made one level deeper in the ring
    by turning the 0 into an empty list."""
    pub.send(nested(1022, [0]))
    tail = b"\x91" * (1024 - 256 - 1) + b"\x00"  # the overflow part of the payload
    patch_ring(pub.name, tail, lambda at: [(at + len(tail) - 1, b"\x90")])


def plant(payload):
    """Places `payload` (3 bytes), written over the payload of a sent "qz"
    (a2 71 7a) in the ring."""
    def place(pub):
        pub.send("qz")
        patch_ring(pub.name, b"\xa2qz", lambda at: [(at, payload)])
    return place


def test_received_payload_nested_too_deep_is_refused():
    pub, sub = pair()
    plant_too_deep(pub)
    with pytest.raises(RuntimeError) as info:
        sub.recv()
    assert str(info.value) == "Failed to deserialize MessagePack: depth limit exceeded"
    assert sub.recv() is None  # the message was consumed


# Payloads no value encodes to: each is reported to the receiving node as it
# was received, then refused, and is consumed.
UNDECODABLE = {
    "bin": (plant(b"\xc4\x01\x41"), "<3 bytes: c4 01 41>"),
    "ext": (plant(b"\xd4\x01\x41"), "<3 bytes: d4 01 41>"),
    "integer key": (plant(b"\x81\x01\x02"), "<3 bytes: 81 01 02>"),
    "never-used byte": (plant(b"\xc1\x41\x41"), "<3 bytes: c1 41 41>"),
    "cut array": (plant(b"\x93\x01\x02"), "<3 bytes: 93 01 02>"),
    "too deep": (plant_too_deep, None),
}


@pytest.mark.parametrize("kind", UNDECODABLE)
def test_an_undecodable_payload_is_reported_before_it_is_refused(kind):
    place, summary = UNDECODABLE[kind]
    pub, sub = pair()
    place(pub)
    node = Recorder()
    with pytest.raises(RuntimeError, match="^Failed to deserialize MessagePack: ") as info:
        sub.recv(node)
    if summary is None:
        assert str(info.value) == "Failed to deserialize MessagePack: depth limit exceeded"
    assert [c[:2] for c in node.calls] == [("sub", pub.name)]
    assert summary is None or node.calls[0][2] == summary
    assert sub.recv(node) is None and len(node.calls) == 1  # consumed


@pytest.mark.parametrize("raised", [KeyboardInterrupt, SystemExit], ids=lambda e: e.__name__)
@pytest.mark.parametrize("then", ["recv(node)", "try_recv()"])
def test_an_undecodable_payload_whose_report_is_cut_short_waits_undecoded(raised, then):
    place, summary = UNDECODABLE["bin"]
    pub, sub = pair()
    place(pub)
    pub.send({"after": 1})
    node = Cutting(raised)
    with pytest.raises(raised):
        sub.recv(node)
    assert node.calls == []
    # Handed over first: reported once, to a node that is given (the report
    # that was cut short was not made), then refused.
    with pytest.raises(RuntimeError, match="^Failed to deserialize MessagePack: "):
        sub.recv(node) if then == "recv(node)" else sub.try_recv()
    assert [c[2] for c in node.calls] == ([summary] if then == "recv(node)" else [])
    assert [sub.recv(), sub.recv()] == [{"after": 1}, None]
    assert sub.missed_count() == 0


def test_received_lengths_are_bounded_by_the_message():
    pub, sub = pair()
    text = "Q" * 300  # 303 payload bytes: 256 inline, 47 overflow
    pub.send(text)
    inline = b"\xda\x01\x2c" + b"Q" * 253
    # Inline length at 256 (u16), overflow length at 4100 (u32) of the message.
    patch_ring(pub.name, inline + b"\x00\x01",
               lambda at: [(at + 256, b"\xff\xff"), (at + 4100, b"\xff\xff\xff\xff")])
    # Read as 256 + 3840 bytes: the value, then bytes the decoder never reaches.
    assert sub.recv() == text


@pytest.mark.parametrize("payload_value", [{"b": [1, 2]}, "x"])
def test_node_reports_use_the_payload_summary(payload_value):
    pub, sub = pair()
    calls = []

    class Node:
        class info:  # noqa: N801
            @staticmethod
            def log_pub(topic, summary, ipc_ns):
                calls.append(("pub", topic, summary))

            @staticmethod
            def log_sub(topic, summary, ipc_ns):
                calls.append(("sub", topic, summary))

    pub.send(payload_value, Node())
    assert sub.recv(Node()) == payload_value
    assert [c[0] for c in calls] == ["pub", "sub"]
    assert calls[0][2] == calls[1][2] and calls[0][1] == pub.name


def same(a, b):
    """Equal with the same types all the way down, and floats with the same
    sign (NaN the same as NaN)."""
    if type(a) is not type(b):
        return False
    if isinstance(a, float):
        if math.isnan(a) or math.isnan(b):
            return math.isnan(a) and math.isnan(b)
        return a == b and math.copysign(1.0, a) == math.copysign(1.0, b)
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    return a == b


@pytest.mark.parametrize(
    "value",
    [1.0, 0.0, -0.0, -2.0, 2.0**53, 2.0**64, -2.0**63, 1e15, 1e300, [1.0, 2.5], {"k": 3.0}, [[{"a": -0.0}], 7]],
)
def test_whole_floats_stay_floats(value):
    pub, sub = pair()
    pub.send(value)
    assert same(sub.recv(), value)


@pytest.mark.parametrize(
    "value",
    [math.inf, -math.inf, math.nan, [1.0, -math.inf, math.nan], {"b": {"c": [math.inf, None]}, "a": math.nan}],
)
def test_infinities_and_nan_arrive_as_the_floats_sent(value):
    pub, sub = pair()
    assert pub.send(value) is True
    got = sub.recv()
    assert same(got, value if not isinstance(value, dict) else dict(sorted(value.items()))), got


@pytest.mark.parametrize("value, summary", [(1.0, "1.0"), ([1.0, -0.0], "[1.0,-0.0]"), ({"k": 3.0}, '{"k":3.0}')])
def test_node_reports_show_whole_floats_as_floats(value, summary):
    pub, _ = pair()
    calls = []

    class Node:
        class info:  # noqa: N801
            @staticmethod
            def log_pub(topic, text, ipc_ns):
                calls.append(text)

    pub.send(value, Node())
    assert calls == [summary]


@pytest.mark.parametrize("shape", ["list", "dict", "outer list"])
def test_python_code_run_while_packing_cannot_pull_values_away(shape):
    pub, sub = pair()
    value, expected = hostile(shape)
    assert pub.send(value) is True
    assert sub.recv() == expected


@pytest.mark.parametrize(
    "value, reached",
    [
        ([0] * 5000, 5003),  # refused before its items are looked at
        ({str(i): i for i in range(3000)}, 6003),
        (Endless(), 4100),  # gathering stops at 4097 items, one too many
        (["a" * 4090, "b" * 100], 4196),
    ],
)
def test_encoding_stops_once_past_the_limit(value, reached):
    pub, sub = pair()
    with pytest.raises(ValueError) as info:
        pub.send(value)
    assert str(info.value) == f"Invalid input: 'data' out of range: expected [0..4096], got {reached}"
    assert sub.recv() is None


def test_shared_references_are_not_walked_past_the_limit():
    # 2**30 leaves through shared references: walking them all takes hours.
    code = (
        "from generic_values import shared_references\n"
        "from tavik import Topic\n"
        "try:\n"
        "    Topic('generic_walk').send(shared_references(30))\n"
        "except ValueError as e:\n"
        "    print(e)\n"
    )
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60,
                          cwd=os.path.dirname(__file__))
    assert done.stdout.startswith("Invalid input: 'data' out of range: expected [0..4096], got "), done.stderr
