"""JointState: the joint table built from parallel lists, name cutting, the
name look-ups, and names that are not valid UTF-8 after a cut."""

import pytest

from tavik import JointState


def test_defaults():
    js = JointState()
    assert len(js) == 0
    assert (js.names, js.positions, js.velocities, js.efforts) == ([], [], [], [])
    assert repr(js) == "JointState(0 joints: [], timestamp_ns=0)"


def test_two_joints_and_lookups():
    js = JointState(["shoulder", "elbow"], [0.5, 1.2], timestamp_ns=5)
    assert len(js) == 2
    assert js.names == ["shoulder", "elbow"]
    assert js.velocities == [0.0, 0.0] and js.efforts == [0.0, 0.0]
    assert js.position("elbow") == 1.2
    assert js.position("wrist") is None and js.position("Elbow") is None
    assert js.velocity(name="shoulder") == 0.0
    assert js.effort("elbow") == 0.0
    assert repr(js) == "JointState(2 joints: [shoulder, elbow], timestamp_ns=5)"


@pytest.mark.parametrize(
    "kwargs, names, positions, velocities",
    [
        (dict(positions=[1.0, 2.0]), [], [], []),  # positions without names are ignored
        (dict(names=["a", "b", "c"], positions=[1, 2, 3, 4, 5]), ["a", "b", "c"], [1.0, 2.0, 3.0], [0.0] * 3),
        (dict(names=["a", "b", "c"], velocities=[7.0]), ["a", "b", "c"], [0.0] * 3, [7.0, 0.0, 0.0]),
        (dict(names=[f"j{i}" for i in range(20)], positions=list(range(20))),
         [f"j{i}" for i in range(16)], [float(i) for i in range(16)], [0.0] * 16),
        (dict(names=("x",), positions=(2.5,), efforts=None), ["x"], [2.5], [0.0]),
    ],
)
def test_table_from_lists(kwargs, names, positions, velocities):
    js = JointState(**kwargs)
    assert len(js) == len(names)
    assert (js.names, js.positions, js.velocities) == (names, positions, velocities)


def test_long_names_are_cut_to_31_bytes():
    js = JointState(["a" * 40], [3.0])
    assert js.names == ["a" * 31]
    assert js.position("a" * 31) == 3.0 and js.position("a" * 40) is None


def test_duplicate_names_find_the_first():
    assert JointState(["j", "j"], [1.0, 2.0]).position("j") == 1.0


def test_a_name_cut_before_a_character_keeps_its_place():
    # 30 ASCII bytes and a two-byte character: the character does not fit.
    cut = "n" * 30 + "\u00e9"
    js = JointState([cut, "elbow"], [0.5, 1.2])
    assert len(js) == 2
    assert js.names == ["n" * 30, "elbow"]
    assert dict(zip(js.names, js.positions))["elbow"] == 1.2
    assert repr(js) == "JointState(2 joints: [" + "n" * 30 + ", elbow], timestamp_ns=0)"
    assert js.position(cut) is None  # stored by its first 31 bytes only
    assert [js.position(name) for name in js.names] == js.positions
    assert js.position("elbow") == 1.2


def test_properties_are_read_only_except_the_time_stamp():
    js = JointState(["a"], [1.0])
    for name in ("names", "positions", "velocities", "efforts"):
        with pytest.raises(AttributeError):
            setattr(js, name, [])
    js.positions.append(4.0)
    assert js.positions == [1.0]
    js.timestamp_ns = 2**64 - 1
    assert js.timestamp_ns == 2**64 - 1


@pytest.mark.parametrize(
    "kwargs, error, note",
    [
        (dict(positions="abc"), TypeError, "positions"),
        (dict(names="abc"), TypeError, "names"),
        (dict(names=["a", 5]), TypeError, "names"),
        (dict(names=["a"], velocities=[1.0, "x"]), TypeError, "velocities"),
        (dict(names=["a"], efforts=5), TypeError, "efforts"),
        (dict(timestamp_ns=-1), OverflowError, "timestamp_ns"),
    ],
)
def test_conversion_errors(kwargs, error, note):
    with pytest.raises(error) as err:
        JointState(**kwargs)
    assert err.value.__notes__ == [f"while processing '{note}'"]


def test_lookup_needs_a_str():
    with pytest.raises(TypeError, match="'int' object is not an instance of 'str'") as err:
        JointState(["a"]).position(1)
    assert err.value.__notes__ == ["while processing 'name'"]
