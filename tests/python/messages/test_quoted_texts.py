"""The texts callers may match: an integer outside a field of 8, 16 or 32
bits and a str where a list is expected raise errors whose text begins with
the documented wording, the clearer detail after it."""

import pytest

from tavik._tavik import JointCommand, Landmark, LandmarkArray, RangeSensor, TrajectoryPoint

OUT_OF_RANGE = "out of range integral type conversion attempted"
STR_TO_LIST = "Can't extract `str` to `Vec`"


def assign(obj, name, value):
    setattr(obj, name, value)


CASES = [
    ("RangeSensor sensor_type", lambda: RangeSensor(sensor_type=256), OverflowError, OUT_OF_RANGE,
     "sensor_type"),
    ("RangeSensor.sensor_type setter", lambda: assign(RangeSensor(), "sensor_type", -1), OverflowError,
     OUT_OF_RANGE, "v"),
    ("Landmark index", lambda: Landmark(index=2**32), OverflowError, OUT_OF_RANGE, "index"),
    ("Landmark.index setter", lambda: assign(Landmark(), "index", 2**32), OverflowError,
     OUT_OF_RANGE, "v"),
    ("JointCommand modes", lambda: JointCommand(names=["a"], modes=[300]), OverflowError, OUT_OF_RANGE,
     "modes"),
    ("LandmarkArray num_landmarks", lambda: LandmarkArray(num_landmarks=2**32), OverflowError, OUT_OF_RANGE,
     "num_landmarks"),
    ("LandmarkArray.instance_id setter", lambda: assign(LandmarkArray(), "instance_id", -1), OverflowError,
     OUT_OF_RANGE, "v"),
    ("TrajectoryPoint position", lambda: TrajectoryPoint(position="abc"), TypeError, STR_TO_LIST, "position"),
    ("TrajectoryPoint orientation", lambda: TrajectoryPoint(orientation="abcd"), TypeError, STR_TO_LIST,
     "orientation"),
    ("TrajectoryPoint.velocity setter", lambda: assign(TrajectoryPoint(), "velocity", "abc"), TypeError,
     STR_TO_LIST, "v"),
    ("JointCommand names", lambda: JointCommand(names="abc"), TypeError, STR_TO_LIST, "names"),
    ("JointCommand positions", lambda: JointCommand(names=["a"], positions="1"), TypeError, STR_TO_LIST,
     "positions"),
]


@pytest.mark.parametrize("call, error, head, param", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_the_error_text_begins_with_the_documented_wording(call, error, head, param):
    with pytest.raises(error) as info:
        call()
    assert type(info.value) is error
    assert str(info.value).startswith(head), str(info.value)
    assert info.value.__notes__ == [f"while processing '{param}'"]


def test_the_detail_follows_the_documented_wording():
    with pytest.raises(OverflowError) as info:
        RangeSensor(sensor_type=256)
    assert str(info.value) == f"{OUT_OF_RANGE}: expected an integer from 0 to 255, got 256"
    with pytest.raises(TypeError) as info:
        TrajectoryPoint(position="abc")
    assert str(info.value) == f"{STR_TO_LIST}: expected a sequence (a list, tuple or array), not a str"
