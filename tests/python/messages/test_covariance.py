"""PoseWithCovariance, TwistWithCovariance and AccelStamped: defaults,
representations, topic names, covariance writes and variances, errors."""

import pytest

from msg_cases import Raises, check_case
from tavik import AccelStamped, PoseWithCovariance, TwistWithCovariance

MOTION = ("linear_x", "linear_y", "linear_z", "angular_x", "angular_y", "angular_z")


def fields(m, names):
    return tuple(getattr(m, n) for n in names)


def with_cov(cls, *writes):
    m = cls()
    for w in writes:
        m.covariance = w
    return m


CASES = [
    ("pose defaults", lambda: fields(PoseWithCovariance(), ("x", "y", "z", "qx", "qy", "qz", "qw", "frame_id",
                                                             "timestamp_ns")),
     (0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 1.0, "", 0)),
    ("pose covariance zeros", lambda: PoseWithCovariance().covariance, [0.0] * 36),
    ("twist defaults", lambda: fields(TwistWithCovariance(), MOTION + ("frame_id", "timestamp_ns")),
     (0.0,) * 6 + ("", 0)),
    ("twist covariance zeros", lambda: TwistWithCovariance().covariance, [0.0] * 36),
    ("twist outer stamp", lambda: TwistWithCovariance(linear_x=1.0).timestamp_ns, 0),
    ("accel defaults", lambda: fields(AccelStamped(), MOTION + ("frame_id", "timestamp_ns")), (0.0,) * 6 + ("", 0)),
    ("pose repr", lambda: repr(PoseWithCovariance(1, 2, 3, qw=0, frame_id="odom", timestamp_ns=4)),
     "PoseWithCovariance(pos=[1.000, 2.000, 3.000], frame='odom', timestamp_ns=4)"),
    ("twist repr", lambda: repr(TwistWithCovariance(1, 2, 3, 4, 5, 6, "base", 7)),
     "TwistWithCovariance(lin=[1.000, 2.000, 3.000], ang=[4.000, 5.000, 6.000], timestamp_ns=7)"),
    ("accel repr", lambda: repr(AccelStamped(linear_x=1, angular_z=2, frame_id="base", timestamp_ns=9)),
     "AccelStamped(lin=[1.000, 0.000, 0.000], frame='base', timestamp_ns=9)"),
    ("pose topic", lambda: PoseWithCovariance.__topic_name__, "pose_cov"),
    ("twist topic", lambda: TwistWithCovariance.__topic_name__, "twist_cov"),
    ("accel topic", lambda: AccelStamped.__topic_name__, "accel_stamped"),
    ("position variance", lambda: with_cov(PoseWithCovariance, range(36)).position_variance(), [0.0, 7.0, 14.0]),
    ("orientation variance", lambda: with_cov(PoseWithCovariance, range(36)).orientation_variance(),
     [21.0, 28.0, 35.0]),
    ("linear variance", lambda: with_cov(TwistWithCovariance, range(36)).linear_variance(), [0.0, 7.0, 14.0]),
    ("angular variance", lambda: with_cov(TwistWithCovariance, range(36)).angular_variance(), [21.0, 28.0, 35.0]),
    ("short write keeps the rest", lambda: with_cov(PoseWithCovariance, list(range(36)), [9, 9, 9]).covariance,
     [9.0, 9.0, 9.0] + [float(i) for i in range(3, 36)]),
    ("long write keeps 36", lambda: with_cov(TwistWithCovariance, [float(i) for i in range(40)]).covariance,
     [float(i) for i in range(36)]),
    ("empty write changes nothing", lambda: with_cov(PoseWithCovariance, [1] * 36, []).covariance, [1.0] * 36),
    ("tuple write", lambda: with_cov(TwistWithCovariance, (0.5, 1.5)).covariance[:3], [0.5, 1.5, 0.0]),
    ("str covariance", lambda: with_cov(PoseWithCovariance, "abc"),
     Raises("TypeError", "Can't extract `str` to `Vec`: expected a sequence (a list, tuple or array), not a str", "cov")),
    ("non-sequence covariance", lambda: with_cov(TwistWithCovariance, 5),
     Raises("TypeError", "'int' object is not an instance of 'Sequence'", "cov")),
    ("bad element", lambda: with_cov(PoseWithCovariance, [1, "x"]),
     Raises("TypeError", "must be real number, not str", "cov")),
    ("no covariance parameter", lambda: PoseWithCovariance(covariance=[1.0]),
     Raises("TypeError", "PoseWithCovariance.__new__() got an unexpected keyword argument 'covariance'")),
    ("frame cut", lambda: AccelStamped(frame_id="z" * 40).frame_id, "z" * 31),
    ("frame not text", lambda: TwistWithCovariance(frame_id=1),
     Raises("TypeError", "'int' object is not an instance of 'str'", "frame_id")),
    ("variance args", lambda: PoseWithCovariance().position_variance(1),
     Raises("TypeError", "PoseWithCovariance.position_variance() takes 0 positional arguments but 1 was given")),
    ("accel has no methods", lambda: [n for n in dir(AccelStamped) if not n.startswith("_") and
                                      callable(getattr(AccelStamped, n))], []),
]


@pytest.mark.parametrize("call, expected", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_covariance_cases(call, expected):
    check_case(call, expected)


@pytest.mark.parametrize("cls", [PoseWithCovariance, TwistWithCovariance])
def test_failed_covariance_write_changes_nothing_and_lists_are_copies(cls):
    m = with_cov(cls, range(36))
    with pytest.raises(TypeError):
        m.covariance = [1, "x"]
    assert m.covariance == [float(i) for i in range(36)]
    got = m.covariance
    got[0] = 99.0
    assert m.covariance[0] == 0.0
    with pytest.raises(AttributeError, match="property has no deleter"):
        del m.covariance


@pytest.mark.parametrize("cls", [TwistWithCovariance, AccelStamped])
def test_motion_properties(cls):
    m = cls()
    for i, name in enumerate(MOTION):
        setattr(m, name, float(i))
    m.frame_id, m.timestamp_ns = "imu", 12
    assert fields(m, MOTION + ("frame_id", "timestamp_ns")) == (0.0, 1.0, 2.0, 3.0, 4.0, 5.0, "imu", 12)


def test_identity_equality_and_hashing():
    for cls in (PoseWithCovariance, TwistWithCovariance, AccelStamped):
        a, b = cls(), cls()
        assert a != b and a == a and len({a, b}) == 2
