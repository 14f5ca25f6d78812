"""Pose2D and Pose3D: defaults, representations, topic names, factories,
errors, equality tolerances and heading normalisation."""

import math

import pytest

from msg_cases import Raises, check_case, is_now_ns
from tavik import Point3, Pose2D, Pose3D

TWO_PI = 2 * math.pi
STEP_LIMIT = TWO_PI * 2**20  # beyond it the heading is reduced by a remainder


def q(p):
    return (p.qx, p.qy, p.qz, p.qw)


CASES = [
    # defaults and representations
    ("pose2d repr", lambda: repr(Pose2D(1, 2, 3)), "Pose2D(x=1.000, y=2.000, theta=3.000, timestamp_ns=0)"),
    ("pose2d repr stamp", lambda: repr(Pose2D(-0.0, 2.0005, math.nan, 9)),
     "Pose2D(x=-0.000, y=2.001, theta=NaN, timestamp_ns=9)"),
    ("pose2d keywords", lambda: (lambda p: (p.x, p.y, p.theta, p.timestamp_ns))(Pose2D(theta=3, y=2, x=1)),
     (1.0, 2.0, 3.0, 0)),
    ("pose3d defaults", lambda: (lambda p: (p.x, p.y, p.z, *q(p), p.timestamp_ns))(Pose3D()),
     (0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0)),
    ("pose3d repr", lambda: repr(Pose3D(1, 2, 3, 0, 0, 0.70710678, 0.70710678, 5)),
     "Pose3D(pos=[1.000, 2.000, 3.000], quat=[0.000, 0.000, 0.707, 0.707], timestamp_ns=5)"),
    ("pose3d not normalised", lambda: q(Pose3D(qx=2, qw=2)), (2.0, 0.0, 0.0, 2.0)),
    # topic names
    ("pose2d topic", lambda: Pose2D.__topic_name__, "pose"),
    ("pose3d topic", lambda: Pose3D().__topic_name__, "pose3d"),
    # factories and methods
    ("origin", lambda: (lambda p: (p.x, p.y, p.theta))(Pose2D.origin()), (0.0, 0.0, 0.0)),
    ("origin stamped", lambda: is_now_ns(Pose2D.origin().timestamp_ns), True),
    ("identity", lambda: (lambda p: (p.x, p.y, p.z, *q(p)))(Pose3D.identity()), (0.0,) * 6 + (1.0,)),
    ("identity stamped", lambda: is_now_ns(Pose3D.identity().timestamp_ns), True),
    ("distance 2d", lambda: Pose2D(0, 0, 0).distance_to(Pose2D(3, 4, 1.0)), 5.0),
    ("distance 3d", lambda: Pose3D(1, 1, 1, qw=0).distance_to(other=Pose3D(2, 3, 3)), 3.0),
    ("from_pose_2d", lambda: (lambda p: (p.x, p.y, p.z, *q(p), p.timestamp_ns))(
        Pose3D.from_pose_2d(Pose2D(1, 2, math.pi, timestamp_ns=7))),
     (1.0, 2.0, 0.0, 0.0, 0.0, 1.0, math.cos(math.pi / 2), 7)),
    ("valid 2d", lambda: Pose2D(1e308, -1e308, 0).is_valid(), True),
    ("invalid 2d", lambda: Pose2D(0, 0, math.inf).is_valid(), False),
    ("invalid 3d", lambda: Pose3D(qx=float("inf")).is_valid(), False),
    ("valid zero quaternion", lambda: Pose3D(qw=0).is_valid(), True),
    ("invalid 3d nan", lambda: Pose3D(z=math.nan).is_valid(), False),
    # errors
    ("missing", lambda: Pose2D(),
     Raises("TypeError", "Pose2D.__new__() missing 3 required positional arguments: 'x', 'y', and 'theta'")),
    ("missing theta", lambda: Pose2D(1, 2),
     Raises("TypeError", "Pose2D.__new__() missing 1 required positional argument: 'theta'")),
    ("too many", lambda: Pose2D(1, 2, 3, 4, 5),
     Raises("TypeError", "Pose2D.__new__() takes from 3 to 4 positional arguments but 5 were given")),
    ("negative stamp", lambda: Pose2D(1, 2, 3, timestamp_ns=-1),
     Raises("OverflowError", "expected an integer from 0 to 18446744073709551615, got -1", "timestamp_ns")),
    ("float stamp", lambda: Pose2D(1, 2, 3, timestamp_ns=1.5),
     Raises("TypeError", "'float' object cannot be interpreted as an integer", "timestamp_ns")),
    ("stamp too large", lambda: Pose2D(1, 2, 3, 2**64),
     Raises("OverflowError", "expected an integer from 0 to 18446744073709551615, got 18446744073709551616", "timestamp_ns")),
    ("text theta", lambda: Pose2D(1, 2, "3"), Raises("TypeError", "must be real number, not str", "theta")),
    ("distance other class", lambda: Pose2D(0, 0, 0).distance_to(Point3()),
     Raises("TypeError", "'Point3' object is not an instance of 'Pose2D'", "other")),
    ("distance 3d other class", lambda: Pose3D().distance_to(Pose2D(0, 0, 0)),
     Raises("TypeError", "'Pose2D' object is not an instance of 'Pose3D'", "other")),
    ("from_pose_2d None", lambda: Pose3D.from_pose_2d(None),
     Raises("TypeError", "'None' is not an instance of 'Pose2D'", "pose")),
    ("from_pose_2d missing", lambda: Pose3D.from_pose_2d(),
     Raises("TypeError", "Pose3D.from_pose_2d() missing 1 required positional argument: 'pose'")),
    ("normalize_angle args", lambda: Pose2D(0, 0, 0).normalize_angle(1),
     Raises("TypeError", "Pose2D.normalize_angle() takes 0 positional arguments but 1 was given")),
]


@pytest.mark.parametrize("call, expected", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_pose_cases(call, expected):
    check_case(call, expected)


def test_largest_stamp_round_trips_and_setter_errors_name_v():
    p = Pose2D(1, 2, 3, 2**64 - 1)
    assert p.timestamp_ns == 2**64 - 1
    with pytest.raises(TypeError) as info:
        p.x = "a"
    assert info.value.__notes__ == ["while processing 'v'"]
    assert p.x == 1.0
    p3 = Pose3D()
    p3.qz, p3.qw, p3.timestamp_ns = 0.5, 0.25, 11
    assert (q(p3), p3.timestamp_ns) == ((0.0, 0.0, 0.5, 0.25), 11)


@pytest.mark.parametrize(
    "left, right, equal",
    [
        (Pose2D(1, 2, 3), Pose2D(1, 2, 3, timestamp_ns=99), True),  # stamps are not compared
        (Pose2D(0, 0, 0), Pose2D(0, 0, 9.99e-10), True),
        (Pose2D(0, 0, 0), Pose2D(0, 0, 1e-9), False),  # strictly below the tolerance
        (Pose2D(0, 0, 0), Pose2D(-1e-9, 0, 0), False),
        (Pose2D(math.nan, 0, 0), None, False),  # NaN is unequal even to itself
        (Pose3D(1, 2, 3, 0, 0, 0, 1, 5), Pose3D(1, 2, 3, 0, 0, 0, 1, 6), True),
        (Pose3D(qw=1), Pose3D(qw=1 + 9.99e-10), True),
        (Pose3D(qw=1), Pose3D(qw=1 + 1.1e-9), False),
        (Pose3D(qx=0), Pose3D(qx=1e-9), False),
    ],
)
def test_equality_edges(left, right, equal):
    right = left if right is None else right
    assert (left == right) is equal
    assert (left != right) is (not equal)


def test_equality_needs_the_same_class_and_is_unhashable():
    assert Pose2D(0, 0, 0) != Pose3D()
    assert Pose2D(0, 0, 0) != (0, 0, 0)
    for value in (Pose2D(0, 0, 0), Pose3D()):
        with pytest.raises(TypeError):
            hash(value)
        with pytest.raises(TypeError):
            value < value  # noqa: B015


def stepped(theta):
    """The whole-turn steps as plain arithmetic, one rounding per step."""
    if theta > math.pi:
        theta -= TWO_PI
        while theta > math.pi:
            theta -= TWO_PI
    elif theta < -math.pi:
        theta += TWO_PI
        while theta < -math.pi:
            theta += TWO_PI
    return theta


@pytest.mark.parametrize(
    "theta, expected",
    [
        (4.0, -2.2831853071795862),  # one step
        (-7.0, -0.7168146928204138),  # one step up
        (10.0, -2.5663706143591725),  # two steps
        (math.pi, math.pi),
        (-math.pi, -math.pi),
        (0.5, 0.5),
        (math.inf, math.inf),  # the steps would never end: left as is
        (-math.inf, -math.inf),
    ],
)
def test_normalize_angle_table(theta, expected):
    p = Pose2D(1, 2, theta, timestamp_ns=3)
    assert p.normalize_angle() is None
    assert p.theta == expected
    assert (p.x, p.y, p.timestamp_ns) == (1.0, 2.0, 3)


def test_normalize_angle_leaves_nan():
    p = Pose2D(0, 0, math.nan)
    p.normalize_angle()
    assert math.isnan(p.theta)


@pytest.mark.parametrize("theta", [123.456, -9876.5, 1e5 + 0.1, STEP_LIMIT, -STEP_LIMIT])
def test_normalize_angle_steps_below_the_limit(theta):
    # Up to 2**20 whole turns: the result of the steps, rounding for rounding.
    p = Pose2D(0, 0, theta)
    p.normalize_angle()
    assert p.theta == stepped(theta)


@pytest.mark.parametrize("theta", [math.nextafter(STEP_LIMIT, math.inf), -1e7, 1e15, 1e300, -1.7e308])
def test_normalize_angle_takes_the_remainder_above_the_limit(theta):
    # A step-by-step reduction would take hours here (or never change 1e300).
    p = Pose2D(0, 0, theta)
    p.normalize_angle()
    assert p.theta == math.remainder(theta, TWO_PI)
    assert -math.pi <= p.theta <= math.pi
