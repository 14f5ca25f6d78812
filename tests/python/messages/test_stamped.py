"""TransformStamped and PoseStamped: defaults, representations, topic names,
factories, validity and normalisation, frame names and errors."""

import math

import pytest

from msg_cases import Raises, check_case, is_now_ns
from tavik import Pose2D, Pose3D, PoseStamped, TransformStamped


def t(m):
    return (m.tx, m.ty, m.tz)


def r(m):
    return (m.rx, m.ry, m.rz, m.rw)


def normalized(**rotation):
    m = TransformStamped(**rotation)
    assert m.normalize_rotation() is None
    return r(m)


CASES = [
    ("transform defaults", lambda: (t(TransformStamped()), r(TransformStamped()), TransformStamped().timestamp_ns),
     ((0.0, 0.0, 0.0), (0.0, 0.0, 0.0, 1.0), 0)),
    ("transform repr", lambda: repr(TransformStamped(1, 2, 3, 0, 0, 0.70710678, 0.70710678, 4)),
     "TransformStamped(t=[1.000, 2.000, 3.000], r=[0.000, 0.000, 0.707, 0.707], timestamp_ns=4)"),
    ("transform not normalised", lambda: r(TransformStamped(rw=2)), (0.0, 0.0, 0.0, 2.0)),
    ("transform topic", lambda: TransformStamped.__topic_name__, "transform"),
    ("identity", lambda: (t(TransformStamped.identity()), r(TransformStamped.identity())),
     ((0.0, 0.0, 0.0), (0.0, 0.0, 0.0, 1.0))),
    ("identity stamped", lambda: is_now_ns(TransformStamped.identity().timestamp_ns), True),
    ("identity valid", lambda: TransformStamped.identity().is_valid(), True),
    ("from_pose_2d", lambda: (lambda m: (t(m), r(m)))(TransformStamped.from_pose_2d(Pose2D(1, 2, 0, timestamp_ns=5))),
     ((1.0, 2.0, 0.0), (0.0, 0.0, 0.0, 1.0))),
    ("from_pose_2d heading", lambda: r(TransformStamped.from_pose_2d(pose=Pose2D(0, 0, math.pi))),
     (0.0, 0.0, 1.0, math.cos(math.pi / 2))),
    ("from_pose_2d stamps now", lambda: is_now_ns(TransformStamped.from_pose_2d(Pose2D(0, 0, 0, 5)).timestamp_ns),
     True),
    ("valid default", lambda: TransformStamped().is_valid(), True),
    ("valid within 1e-6", lambda: TransformStamped(rw=1.0000005).is_valid(), True),
    ("invalid beyond 1e-6", lambda: TransformStamped(rw=1.000002).is_valid(), False),
    ("invalid zero rotation", lambda: TransformStamped(rw=0).is_valid(), False),
    ("invalid infinite translation", lambda: TransformStamped(tx=math.inf).is_valid(), False),
    ("invalid nan rotation", lambda: TransformStamped(rx=math.nan).is_valid(), False),
    ("normalize", lambda: normalized(rw=2), (0.0, 0.0, 0.0, 1.0)),
    ("normalize 3-4", lambda: normalized(rx=3, rw=4), (0.6, 0.0, 0.0, 0.8)),
    ("normalize zero", lambda: normalized(rw=0), (0.0, 0.0, 0.0, 0.0)),
    ("normalize tiny", lambda: normalized(rw=1e-13), (0.0, 0.0, 0.0, 1e-13)),
    ("from_pose_2d other class", lambda: TransformStamped.from_pose_2d(Pose3D()),
     Raises("TypeError", "'Pose3D' object is not an instance of 'Pose2D'", "pose")),
    ("identity args", lambda: TransformStamped.identity(1),
     Raises("TypeError", "TransformStamped.identity() takes 0 positional arguments but 1 was given")),
    ("bad translation", lambda: TransformStamped(tx="1"), Raises("TypeError", "must be real number, not str", "tx")),
    # PoseStamped
    ("pose defaults", lambda: (lambda p: (p.x, p.y, p.z, p.qx, p.qy, p.qz, p.qw, p.frame_id, p.timestamp_ns))(
        PoseStamped()), (0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 1.0, "", 0)),
    ("pose repr", lambda: repr(PoseStamped(x=1, frame_id="map", timestamp_ns=3)),
     "PoseStamped(pos=[1.000, 0.000, 0.000], frame='map', timestamp_ns=3)"),
    ("pose topic", lambda: PoseStamped.__topic_name__, "pose_stamped"),
    ("pose has no methods", lambda: [n for n in dir(PoseStamped) if not n.startswith("_") and
                                     callable(getattr(PoseStamped, n))], []),
    ("frame 31", lambda: PoseStamped(frame_id="f" * 31).frame_id, "f" * 31),
    ("frame 40 cut", lambda: PoseStamped(frame_id="abcdefghij" * 4).frame_id, ("abcdefghij" * 4)[:31]),
    ("frame cut before a character", lambda: PoseStamped(frame_id="ab" + "\u20ac" * 11).frame_id,
     "ab" + "\u20ac" * 9),
    ("frame with NUL", lambda: PoseStamped(frame_id="ma\x00p").frame_id, "ma"),
    ("frame not text", lambda: PoseStamped(frame_id=5),
     Raises("TypeError", "'int' object is not an instance of 'str'", "frame_id")),
    ("frame surrogate", lambda: PoseStamped(frame_id="\ud800").frame_id, Raises(
        "UnicodeEncodeError",
        "'utf-8' codec can't encode character '\\ud800' in position 0: surrogates not allowed", "frame_id")),
]


@pytest.mark.parametrize("call, expected", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_stamped_cases(call, expected):
    check_case(call, expected)


def test_frame_setter_clears_old_bytes_and_names_v():
    p = PoseStamped(frame_id="map")
    p.frame_id = "x"
    assert p.frame_id == "x"
    with pytest.raises(TypeError) as info:
        p.frame_id = b"odom"
    assert info.value.__notes__ == ["while processing 'v'"]
    assert p.frame_id == "x"
    p.x, p.qw, p.timestamp_ns = 4.0, 0.5, 8
    assert repr(p) == "PoseStamped(pos=[4.000, 0.000, 0.000], frame='x', timestamp_ns=8)"
    assert p.qw == 0.5


def test_both_compare_and_hash_by_identity():
    for make in (TransformStamped, PoseStamped):
        a, b = make(), make()
        assert a != b and a == a
        assert len({a, b}) == 2
