"""Heartbeat, NodeHeartbeat and ResourceUsage: defaults, representations,
topic names, stamping, read-only fields, freshness and threshold tests."""

import math

import pytest

from msg_cases import Raises, check_case, is_now_ns, is_now_s
from tavik import Heartbeat, NodeHeartbeat, ResourceUsage

BEAT = ("node_name", "node_id", "sequence", "alive", "uptime")
NODE = ("state", "health", "tick_count", "target_rate_hz", "actual_rate_hz", "error_count", "last_tick_timestamp",
        "heartbeat_timestamp")


def fields(m, names):
    return tuple(getattr(m, n) for n in names)


def updated(*uptimes):
    h = Heartbeat("node", 3, timestamp_ns=5)
    for u in uptimes:
        assert h.update(u) is None
    return h


def stamped_node():
    n = NodeHeartbeat()
    n.update_timestamp()
    return n


def usage(**figures):
    u = ResourceUsage()
    for name, value in figures.items():
        setattr(u, name, value)
    return u


CASES = [
    ("beat fields", lambda: fields(Heartbeat("node", 3), BEAT), ("node", 3, 0, True, 0.0)),
    ("beat stamped now", lambda: is_now_ns(Heartbeat("node", 3).timestamp_ns), True),
    ("beat stamp kept", lambda: Heartbeat(timestamp_ns=5).timestamp_ns, 5),
    ("beat stamp 0 is now", lambda: is_now_ns(Heartbeat(timestamp_ns=0).timestamp_ns), True),
    ("beat repr", lambda: repr(Heartbeat("node", 3)), "Heartbeat(node='node', id=3, seq=0, alive=true, uptime=0.0s)"),
    ("beat topic", lambda: Heartbeat.__topic_name__, "heartbeat"),
    ("update twice", lambda: fields(updated(12.34, 12.34), ("sequence", "uptime", "alive")), (2, 12.34, True)),
    ("update repr", lambda: repr(updated(12.34, 12.34)),
     "Heartbeat(node='node', id=3, seq=2, alive=true, uptime=12.3s)"),
    ("update stamps now", lambda: is_now_ns(updated(1.0).timestamp_ns), True),
    ("name cut", lambda: Heartbeat("n" * 40).node_name, "n" * 31),
    ("name cut before a character", lambda: Heartbeat("n" * 30 + "\u00e9").node_name, "n" * 30),
    ("update text", lambda: updated("1"), Raises("TypeError", "must be real number, not str", "uptime")),
    ("update missing", lambda: Heartbeat().update(),
     Raises("TypeError", "Heartbeat.update() missing 1 required positional argument: 'uptime'")),
    ("node id range", lambda: Heartbeat(node_id=2**32),
     Raises("OverflowError", "out of range integral type conversion attempted: expected an integer from 0 to 4294967295, got 4294967296", "node_id")),
    # NodeHeartbeat
    ("node defaults", lambda: fields(NodeHeartbeat(), NODE), (0,) * 8),
    ("node args", lambda: fields(NodeHeartbeat(2, health=3), ("state", "health")), (2, 3)),
    ("node repr", lambda: repr(NodeHeartbeat(1, 2)), "NodeHeartbeat(state=1, health=2, ticks=0)"),
    ("node topic", lambda: NodeHeartbeat.__topic_name__, "node_heartbeat"),
    ("new node not fresh", lambda: NodeHeartbeat().is_fresh(10), False),
    ("stamped node fresh", lambda: stamped_node().is_fresh(max_age_secs=10), True),
    ("heartbeat in seconds", lambda: is_now_s(stamped_node().heartbeat_timestamp), True),
    ("fresh float", lambda: NodeHeartbeat().is_fresh(1.5),
     Raises("TypeError", "'float' object cannot be interpreted as an integer", "max_age_secs")),
    ("fresh negative", lambda: NodeHeartbeat().is_fresh(-1),
     Raises("OverflowError", "expected an integer from 0 to 18446744073709551615, got -1", "max_age_secs")),
    ("state range", lambda: NodeHeartbeat(state=256),
     Raises("OverflowError", "out of range integral type conversion attempted: expected an integer from 0 to 255, got 256", "state")),
    ("node too many", lambda: NodeHeartbeat(1, 2, 3),
     Raises("TypeError", "NodeHeartbeat.__new__() takes from 0 to 2 positional arguments but 3 were given")),
    # ResourceUsage
    ("usage defaults", lambda: fields(ResourceUsage(), ("cpu_percent", "memory_bytes", "memory_percent", "disk_bytes",
                                                        "disk_percent", "network_tx_bytes", "network_rx_bytes",
                                                        "temperature", "thread_count")), (0.0, 0, 0.0, 0, 0.0, 0, 0,
                                                                                          0.0, 0)),
    ("usage stamped now", lambda: is_now_ns(ResourceUsage().timestamp_ns), True),
    ("usage stamp kept", lambda: ResourceUsage(timestamp_ns=7).timestamp_ns, 7),
    ("usage single precision", lambda: ResourceUsage(0.1, 5, 2.5).cpu_percent, 0.10000000149011612),
    ("usage repr", lambda: repr(ResourceUsage(12.25, 1, 50.05, 3)),
     "ResourceUsage(cpu=12.2%, mem=50.0%, threads=0, timestamp_ns=3)"),
    ("usage repr defaults", lambda: repr(ResourceUsage()).split(", timestamp_ns=")[0],
     "ResourceUsage(cpu=0.0%, mem=0.0%, threads=0"),
    ("usage topic", lambda: ResourceUsage.__topic_name__, "resources"),
    ("cpu same f32", lambda: ResourceUsage(cpu_percent=0.1).is_cpu_high(0.1), False),
    ("cpu equal", lambda: ResourceUsage(80.0).is_cpu_high(80.0), False),
    ("cpu above", lambda: ResourceUsage(80.5).is_cpu_high(threshold=80.0), True),
    ("cpu nan", lambda: ResourceUsage(math.nan).is_cpu_high(0.0), False),
    ("threshold nan", lambda: ResourceUsage(50.0).is_cpu_high(math.nan), False),
    ("memory above", lambda: ResourceUsage(memory_percent=90.0).is_memory_high(85), True),
    ("memory below", lambda: ResourceUsage(memory_percent=80.0).is_memory_high(85), False),
    ("temperature", lambda: (usage(temperature=71.0).is_temperature_high(70.0),
                             usage(temperature=70.0).is_temperature_high(70.0)), (True, False)),
    ("threshold text", lambda: ResourceUsage().is_cpu_high("high"),
     Raises("TypeError", "must be real number, not str", "threshold")),
    ("thread range", lambda: usage(thread_count=-1),
     Raises("OverflowError", "out of range integral type conversion attempted: expected an integer from 0 to 4294967295, got -1", "v")),
    ("memory negative", lambda: ResourceUsage(memory_bytes=-1),
     Raises("OverflowError", "expected an integer from 0 to 18446744073709551615, got -1", "memory_bytes")),
]


@pytest.mark.parametrize("call, expected", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_heartbeat_cases(call, expected):
    check_case(call, expected)


@pytest.mark.parametrize(
    "make, name",
    [(Heartbeat, n) for n in BEAT] + [(NodeHeartbeat, "last_tick_timestamp"), (NodeHeartbeat, "heartbeat_timestamp")],
)
def test_read_only_properties(make, name):
    m = make()
    before = getattr(m, name)
    with pytest.raises(AttributeError):
        setattr(m, name, before)
    assert getattr(m, name) == before


def test_writable_properties():
    h = Heartbeat()
    h.timestamp_ns = 1
    assert h.timestamp_ns == 1
    n = NodeHeartbeat()
    n.state, n.health, n.tick_count, n.target_rate_hz, n.actual_rate_hz, n.error_count = 1, 2, 3, 4, 5, 6
    assert fields(n, NODE[:6]) == (1, 2, 3, 4, 5, 6)
    assert repr(n) == "NodeHeartbeat(state=1, health=2, ticks=3)"
    u = usage(disk_bytes=1, disk_percent=2.5, network_tx_bytes=3, network_rx_bytes=4, thread_count=5,
              memory_bytes=6, timestamp_ns=7)
    assert fields(u, ("disk_bytes", "disk_percent", "network_tx_bytes", "network_rx_bytes", "thread_count",
                      "memory_bytes", "timestamp_ns")) == (1, 2.5, 3, 4, 5, 6, 7)


def test_failed_update_changes_nothing():
    h = updated(1.0)
    with pytest.raises(TypeError):
        h.update(None)
    assert (h.sequence, h.uptime) == (1, 1.0)


def test_all_compare_by_identity():
    for make in (Heartbeat, NodeHeartbeat, ResourceUsage):
        a, b = make(), make()
        assert a != b and a == a and len({a, b}) == 2
