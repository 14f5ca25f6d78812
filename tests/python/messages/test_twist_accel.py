"""Twist and Accel: defaults, representations, topic names, factories,
errors and the equality Twist has and Accel lacks."""

import math

import pytest

from msg_cases import Raises, check_case, is_now_ns
from tavik import Accel, Twist

NAMES = ("linear_x", "linear_y", "linear_z", "angular_x", "angular_y", "angular_z")


def six(m):
    return tuple(getattr(m, n) for n in NAMES)


CASES = [
    ("twist defaults", lambda: (six(Twist()), Twist().timestamp_ns), ((0.0,) * 6, 0)),
    ("accel defaults", lambda: (six(Accel()), Accel().timestamp_ns), ((0.0,) * 6, 0)),
    ("positional", lambda: (six(Twist(1, 2, 3, 4, 5, 6, 7)), Twist(1, 2, 3, 4, 5, 6, 7).timestamp_ns),
     ((1.0, 2.0, 3.0, 4.0, 5.0, 6.0), 7)),
    ("twist repr", lambda: repr(Twist(linear_x=1.0, angular_z=0.5, timestamp_ns=42)),
     "Twist(lin=[1.000, 0.000, 0.000], ang=[0.000, 0.000, 0.500], timestamp_ns=42)"),
    ("accel repr", lambda: repr(Accel(0.0625, -0.0, 2.0005, math.inf, -math.inf, math.nan, 1)),
     "Accel(lin=[0.062, -0.000, 2.001], ang=[inf, -inf, NaN], timestamp_ns=1)"),
    ("twist topic", lambda: Twist.__topic_name__, "twist"),
    ("accel topic", lambda: Accel().__topic_name__, "accel"),
    ("stop", lambda: six(Twist.stop()), (0.0,) * 6),
    ("stop stamped", lambda: is_now_ns(Twist.stop().timestamp_ns), True),
    ("new_2d", lambda: six(Twist.new_2d(0.5, 0.1)), (0.5, 0.0, 0.0, 0.0, 0.0, 0.1)),
    ("new_2d keyword", lambda: six(Twist.new_2d(angular_z=-1)), (0.0, 0.0, 0.0, 0.0, 0.0, -1.0)),
    ("new_2d zero stamped", lambda: (six(Twist.new_2d()), is_now_ns(Twist.new_2d().timestamp_ns)),
     ((0.0,) * 6, True)),
    ("valid huge", lambda: Twist(linear_x=1e308).is_valid(), True),
    ("invalid nan", lambda: Twist(linear_x=float("nan")).is_valid(), False),
    ("accel invalid inf", lambda: Accel(angular_y=math.inf).is_valid(), False),
    ("accel valid", lambda: Accel(1, 2, 3).is_valid(), True),
    ("new_2d text", lambda: Twist.new_2d("a"), Raises("TypeError", "must be real number, not str", "linear_x")),
    ("new_2d too many", lambda: Twist.new_2d(1, 2, 3),
     Raises("TypeError", "Twist.new_2d() takes from 0 to 2 positional arguments but 3 were given")),
    ("stop args", lambda: Twist.stop(1), Raises("TypeError", "Twist.stop() takes 0 positional arguments but 1 was given")),
    ("accel has no factories", lambda: hasattr(Accel, "stop") or hasattr(Accel, "new_2d"), False),
    ("bad keyword", lambda: Accel(linear=1),
     Raises("TypeError", "Accel.__new__() got an unexpected keyword argument 'linear'")),
    ("negative stamp", lambda: Twist(timestamp_ns=-1),
     Raises("OverflowError", "expected an integer from 0 to 18446744073709551615, got -1", "timestamp_ns")),
    ("text component", lambda: Accel(angular_z=None),
     Raises("TypeError", "must be real number, not NoneType", "angular_z")),
]


@pytest.mark.parametrize("call, expected", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_twist_accel_cases(call, expected):
    check_case(call, expected)


@pytest.mark.parametrize("cls", [Twist, Accel])
def test_properties_write_each_component(cls):
    m = cls()
    for i, name in enumerate(NAMES):
        setattr(m, name, i + 0.5)
    m.timestamp_ns = 3
    assert six(m) == (0.5, 1.5, 2.5, 3.5, 4.5, 5.5) and m.timestamp_ns == 3
    with pytest.raises(TypeError) as info:
        m.linear_x = "x"
    assert info.value.__notes__ == ["while processing 'v'"]
    with pytest.raises(AttributeError, match="property has no deleter"):
        del m.angular_z


@pytest.mark.parametrize(
    "left, right, equal",
    [
        (Twist(1.0), Twist(1.0 + 1e-12), True),
        (Twist(1.0, timestamp_ns=1), Twist(1.0, timestamp_ns=2), True),
        (Twist(angular_z=0.0), Twist(angular_z=9.99e-10), True),
        (Twist(angular_z=0.0), Twist(angular_z=1e-9), False),
        (Twist(linear_y=0.0), Twist(linear_y=-1e-9), False),
        (Twist(linear_x=math.nan), None, False),
    ],
)
def test_twist_equality_edges(left, right, equal):
    right = left if right is None else right
    assert (left == right) is equal
    assert (left != right) is (not equal)


def test_twist_is_unhashable_and_accel_compares_by_identity():
    with pytest.raises(TypeError):
        hash(Twist())
    a, b = Accel(1.0), Accel(1.0)
    assert a != b and a == a
    assert {a: 1, b: 2}[a] == 1
    assert Twist(1.0) != Accel(1.0)
