"""Clock and TimeReference: defaults, representations, topic names,
factories, elapsed time, timestamp correction, source text and equality."""

import pytest

from msg_cases import Raises, check_case, is_now_ns
from tavik import Clock, TimeReference

U64_MAX = 2**64 - 1
CLOCK = ("clock_ns", "realtime_ns", "sim_speed", "paused", "source", "timestamp_ns")
REF = ("time_ref_ns", "source", "offset_ns", "timestamp_ns")


def fields(m, names):
    return tuple(getattr(m, n) for n in names)


def clock(ns):
    return Clock(clock_ns=ns)


CASES = [
    ("clock defaults", lambda: fields(Clock(), CLOCK), (0, 0, 1.0, False, 0, 0)),
    ("clock positional", lambda: fields(Clock(1, 2, 0.5, True, 2, 3), CLOCK), (1, 2, 0.5, True, 2, 3)),
    ("clock repr", lambda: repr(Clock()), "Clock(clock_ns=0, speed=1.0x, paused=false, source=wall, timestamp_ns=0)"),
    ("clock repr paused", lambda: repr(Clock(5, 6, 0.25, True, 2, 9)),
     "Clock(clock_ns=5, speed=0.2x, paused=true, source=replay, timestamp_ns=9)"),
    ("unknown source", lambda: (Clock(source=7).source, repr(Clock(source=7))),
     (7, "Clock(clock_ns=0, speed=1.0x, paused=false, source=unknown, timestamp_ns=0)")),
    ("clock topic", lambda: Clock.__topic_name__, "clock"),
    ("wall clock one reading", lambda: (lambda c: c.clock_ns == c.realtime_ns == c.timestamp_ns and
                                        is_now_ns(c.clock_ns))(Clock.wall_clock()), True),
    ("wall clock fields", lambda: fields(Clock.wall_clock(), ("sim_speed", "paused", "source")), (1.0, False, 0)),
    ("sim time", lambda: fields(Clock.sim_time(5, 2.0), ("clock_ns", "sim_speed", "source", "paused")),
     (5, 2.0, 1, False)),
    ("sim time stamps", lambda: (lambda c: c.realtime_ns == c.timestamp_ns and is_now_ns(c.realtime_ns))(
        Clock.sim_time(sim_ns=5, speed=2.0)), True),
    ("sim repr", lambda: repr(Clock.sim_time(5, 2.0)).split(", timestamp_ns=")[0],
     "Clock(clock_ns=5, speed=2.0x, paused=false, source=sim"),
    ("replay time", lambda: (lambda c: (c.clock_ns, c.sim_speed, c.source, "source=replay" in repr(c)))(
        Clock.replay_time(5, 0.5)), (5, 0.5, 2, True)),
    ("elapsed", lambda: clock(100).elapsed_since(clock(40)), 60),
    ("elapsed never negative", lambda: clock(40).elapsed_since(earlier=clock(100)), 0),
    ("elapsed full range", lambda: clock(U64_MAX).elapsed_since(clock(0)), U64_MAX),
    ("is_paused", lambda: (Clock(paused=True).is_paused(), Clock().is_paused()), (True, False)),
    ("elapsed int", lambda: clock(1).elapsed_since(5),
     Raises("TypeError", "'int' object is not an instance of 'Clock'", "earlier")),
    ("sim missing speed", lambda: Clock.sim_time(5),
     Raises("TypeError", "Clock.sim_time() missing 1 required positional argument: 'speed'")),
    ("replay negative", lambda: Clock.replay_time(-1, 1.0),
     Raises("OverflowError", "expected an integer from 0 to 18446744073709551615, got -1", "replay_ns")),
    ("sim bad speed", lambda: Clock.sim_time(1, "fast"), Raises("TypeError", "must be real number, not str", "speed")),
    ("source range", lambda: Clock(source=256),
     Raises("OverflowError", "out of range integral type conversion attempted: expected an integer from 0 to 255, got 256", "source")),
    ("paused int", lambda: Clock(paused=1), Raises("TypeError", "'int' object is not an instance of 'bool'", "paused")),
    ("negative clock", lambda: Clock(clock_ns=-1),
     Raises("OverflowError", "expected an integer from 0 to 18446744073709551615, got -1", "clock_ns")),
    # TimeReference
    ("ref defaults", lambda: fields(TimeReference(), REF), (0, "", 0, 0)),
    ("ref repr", lambda: repr(TimeReference(1, "gps", -5, 10)),
     'TimeReference(time_ref_ns=1, source="gps", offset_ns=-5, timestamp_ns=10)'),
    ("ref topic", lambda: TimeReference.__topic_name__, "time_reference"),
    ("source cut", lambda: TimeReference(source="g" * 40).source, "g" * 31),
    ("source cut before a character", lambda: TimeReference(source="n" * 30 + "\u00e9").source, "n" * 30),
    ("correct positive", lambda: TimeReference(offset_ns=500).correct_timestamp(1000), 500),
    ("correct clamps at 0", lambda: TimeReference(offset_ns=500).correct_timestamp(local_ns=100), 0),
    ("correct negative", lambda: TimeReference(offset_ns=-500).correct_timestamp(1000), 1500),
    ("correct clamps at max", lambda: TimeReference(offset_ns=-500).correct_timestamp(U64_MAX - 100), U64_MAX),
    ("correct most negative", lambda: TimeReference(offset_ns=-2**63).correct_timestamp(0), 2**63),
    ("correct most positive", lambda: TimeReference(offset_ns=2**63 - 1).correct_timestamp(U64_MAX), 2**63),
    ("correct negative local", lambda: TimeReference().correct_timestamp(-1),
     Raises("OverflowError", "expected an integer from 0 to 18446744073709551615, got -1", "local_ns")),
    ("offset range", lambda: TimeReference(offset_ns=2**63),
     Raises("OverflowError", "expected an integer from -9223372036854775808 to 9223372036854775807, got 9223372036854775808", "offset_ns")),
    ("source not text", lambda: TimeReference(source=1),
     Raises("TypeError", "'int' object is not an instance of 'str'", "source")),
]


@pytest.mark.parametrize("call, expected", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_time_cases(call, expected):
    check_case(call, expected)


def test_properties_write_and_name_v():
    c = Clock()
    c.clock_ns, c.realtime_ns, c.sim_speed, c.paused, c.source, c.timestamp_ns = 1, 2, 3.5, True, 2, 4
    assert fields(c, CLOCK) == (1, 2, 3.5, True, 2, 4)
    with pytest.raises(OverflowError) as info:
        c.source = 300
    assert info.value.__notes__ == ["while processing 'v'"] and c.source == 2
    ref = TimeReference(source="ntp-server-with-a-long-name")
    ref.source = "gps"
    ref.offset_ns, ref.time_ref_ns = -7, 9
    assert fields(ref, REF) == (9, "gps", -7, 0)
    with pytest.raises(OverflowError) as info:
        ref.offset_ns = -(2**63) - 1
    assert info.value.__notes__ == ["while processing 'v'"] and ref.offset_ns == -7


@pytest.mark.parametrize(
    "left, right, equal",
    [
        (TimeReference(1, "gps", 5, 10), TimeReference(1, "gps", 5, 99), True),  # stamps are not compared
        (TimeReference(1, "gps", 5), TimeReference(1, "ntp", 5), False),
        (TimeReference(1, "gps", 5), TimeReference(1, "gps", 6), False),
        (TimeReference(1, "gps", 5), TimeReference(2, "gps", 5), False),
        # a character that does not fit is left out
        (TimeReference(source="a" * 30 + "\u00e9"), TimeReference(source="a" * 30 + "\u00fc"), True),
        (TimeReference(source="a" * 30 + "\u00e9"), TimeReference(), False),
    ],
)
def test_time_reference_equality(left, right, equal):
    assert (left == right) is equal
    assert (left != right) is (not equal)


def test_time_reference_against_others_ordering_and_hash():
    ref = TimeReference()
    assert (ref == 0) is False and (ref != 0) is True
    with pytest.raises(TypeError):
        ref < TimeReference()  # noqa: B015
    with pytest.raises(TypeError):
        hash(ref)
    a, b = Clock(), Clock()
    assert a != b and len({a, b}) == 2  # Clock compares by identity
