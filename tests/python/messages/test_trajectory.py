"""TrajectoryPoint and JointCommand: list arguments into fixed arrays, the
joint limit, joint-name text, per-joint modes, validity, length, text forms
and topic names."""

import math

import pytest

from tavik._tavik import JointCommand, TrajectoryPoint

ZERO3 = [0.0, 0.0, 0.0]
IDENTITY = [0.0, 0.0, 0.0, 1.0]


def test_trajectory_defaults():
    p = TrajectoryPoint()
    assert (p.position, p.velocity, p.acceleration, p.angular_velocity) == (ZERO3, ZERO3, ZERO3, ZERO3)
    assert p.orientation == IDENTITY and p.time_from_start == 0.0


@pytest.mark.parametrize(
    "kwargs, name, expected",
    [
        (dict(position=[1.0]), "position", [1.0, 0.0, 0.0]),
        (dict(position=[1, 2, 3, 4, 5]), "position", [1.0, 2.0, 3.0]),
        (dict(orientation=[0.0, 0.0, 1.0]), "orientation", [0.0, 0.0, 1.0, 1.0]),
        (dict(orientation=None), "orientation", IDENTITY),
        (dict(velocity=(0.5, -0.5)), "velocity", [0.5, -0.5, 0.0]),
        (dict(angular_velocity=[]), "angular_velocity", ZERO3),
    ],
)
def test_constructor_fills_missing_components_with_defaults(kwargs, name, expected):
    assert getattr(TrajectoryPoint(**kwargs), name) == expected


# Every vector property starts at a distinct value (1, 2, 3, ...; the
# orientation at 0.1 ... 0.4): an assignment writes the list's first elements
# and leaves the components beyond them as they were.
START = {"position": [1.0, 2.0, 3.0], "velocity": [4.0, 5.0, 6.0], "acceleration": [7.0, 8.0, 9.0],
         "orientation": [0.1, 0.2, 0.3, 0.4], "angular_velocity": [10.0, 11.0, 12.0]}
WRITES = {"partial": [-1.0], "empty": [], "full": [-1.0, -2.0, -3.0, -4.0], "longer": [-1.0, -2.0, -3.0, -4.0, -5.0]}


@pytest.mark.parametrize("write", WRITES)
@pytest.mark.parametrize("name", START)
def test_vector_assignment_writes_a_prefix_and_keeps_the_rest(name, write):
    p = TrajectoryPoint(**START)
    value = WRITES[write]
    setattr(p, name, value)
    n = len(START[name])
    written = value[:n]
    assert getattr(p, name) == written + START[name][len(written):]
    # The other properties are untouched.
    assert {k: getattr(p, k) for k in START if k != name} == {k: v for k, v in START.items() if k != name}


def test_vector_assignment_errors_and_copies():
    p = TrajectoryPoint(position=[1.0, 2.0, 3.0])
    with pytest.raises(TypeError, match=r"^Can't extract `str` to `Vec`: expected a sequence \(a list, tuple or array\), not a str") as info:
        p.position = "abc"
    assert info.value.__notes__ == ["while processing 'v'"]
    with pytest.raises(TypeError):
        p.position = [1.0, "x"]
    assert p.position == [1.0, 2.0, 3.0]
    read = p.position
    read[0] = 99.0
    assert p.position[0] == 1.0
    with pytest.raises(TypeError) as info:
        TrajectoryPoint(velocity="fast")
    assert info.value.__notes__ == ["while processing 'velocity'"]


def test_trajectory_factories_and_text():
    p = TrajectoryPoint.new_2d(1.0, 2.0, 0.5, 0.0, 3.0)
    assert (p.position, p.velocity, p.orientation, p.time_from_start) == (
        [1.0, 2.0, 0.0], [0.5, 0.0, 0.0], IDENTITY, 3.0)
    assert repr(p) == "TrajectoryPoint(pos=[1.000, 2.000, 0.000], t=3.000s)"
    s = TrajectoryPoint.stationary(1.0, -2.0, 3.5)
    assert (s.position, s.velocity, s.acceleration, s.orientation, s.time_from_start) == (
        [1.0, -2.0, 3.5], ZERO3, ZERO3, IDENTITY, 0.0)


def test_joint_command_defaults():
    cmd = JointCommand()
    assert (len(cmd), cmd.names, cmd.positions, cmd.modes, cmd.timestamp_ns) == (0, [], [], b"", 0)
    assert cmd.is_valid()
    assert repr(cmd) == "JointCommand(0 joints, timestamp_ns=0)"


@pytest.mark.parametrize(
    "kwargs, names, positions, velocities, modes",
    [
        (dict(names=["a", "b"], positions=[1.0]), ["a", "b"], [1.0, 0.0], [0.0, 0.0], b"\x00\x00"),
        (dict(positions=[1.0, 2.0]), [], [], [], b""),
        (dict(names=["a", "b"], modes=bytes([0, 2]), velocities=[1, 2, 3]), ["a", "b"], [0.0, 0.0], [1.0, 2.0],
         b"\x00\x02"),
        (dict(names=["a"], modes=bytearray([1, 1, 1]), positions=[4.0, 5.0]), ["a"], [4.0], [0.0], b"\x01"),
        (dict(names=("x",), modes=[2]), ["x"], [0.0], [0.0], b"\x02"),
    ],
)
def test_joint_command_construction(kwargs, names, positions, velocities, modes):
    cmd = JointCommand(**kwargs)
    assert (cmd.names, cmd.positions, cmd.velocities, cmd.modes, len(cmd)) == (
        names, positions, velocities, modes, len(names))


def test_joint_command_keeps_the_first_sixteen_names():
    cmd = JointCommand(names=[f"j{i}" for i in range(20)])
    assert len(cmd) == 16 and cmd.names[-1] == "j15"
    with pytest.raises(ValueError, match="^Maximum 16 joints supported$"):
        cmd.add_velocity("extra", 1.0)
    assert len(cmd) == 16


def test_adders_append_joints_in_their_mode():
    cmd = JointCommand()
    cmd.add_velocity("wheel", 2.0)
    assert (cmd.names, cmd.velocities, cmd.positions, cmd.modes) == (["wheel"], [2.0], [0.0], b"\x01")
    cmd.add_position("arm", -1.5)
    cmd.add_position("arm", 0.5)
    assert cmd.names == ["wheel", "arm", "arm"] and cmd.positions == [0.0, -1.5, 0.5] and cmd.modes == b"\x01\x00\x00"
    assert repr(cmd) == "JointCommand(3 joints, timestamp_ns=0)"


@pytest.mark.parametrize(
    "name, read",
    [
        ("x" * 40, "x" * 31),
        ("y" * 30 + "é", "y" * 30),
        ("ab\x00cd", "ab"),
        ("", ""),
    ],
)
def test_joint_names_are_cut_by_bytes(name, read):
    assert JointCommand(names=[name]).names == [read]
    cmd = JointCommand()
    cmd.add_position(name, 0.0)
    assert cmd.names == [read]


def test_joint_command_validity():
    assert not JointCommand(names=["a"], efforts=[math.inf]).is_valid()
    assert not JointCommand(names=["a"], positions=[math.nan]).is_valid()
    assert JointCommand(names=["a"], efforts=[1.0, math.inf]).is_valid()  # the second is no joint


@pytest.mark.parametrize(
    "call, exc, note",
    [
        (lambda: JointCommand(names=["a"], modes=[300]), OverflowError, "modes"),
        (lambda: JointCommand(names="ab"), TypeError, "names"),
        (lambda: JointCommand(names=[1]), TypeError, "names"),
        (lambda: JointCommand(names=["a"] * 16 + [None]), TypeError, "names"),
        (lambda: JointCommand(positions=["x"]), TypeError, "positions"),
        (lambda: JointCommand(timestamp_ns=-1), OverflowError, "timestamp_ns"),
        (lambda: JointCommand().add_position(5, 1.0), TypeError, "name"),
        (lambda: JointCommand().add_velocity("a", "b"), TypeError, "velocity"),
        (lambda: TrajectoryPoint.new_2d(1, 2, 3, 4, "t"), TypeError, "time"),
    ],
)
def test_argument_errors(call, exc, note):
    with pytest.raises(exc) as info:
        call()
    assert info.value.__notes__ == [f"while processing '{note}'"]


def test_failed_add_changes_nothing():
    cmd = JointCommand(names=["a"])
    with pytest.raises(TypeError):
        cmd.add_position("b", "x")
    assert len(cmd) == 1 and cmd.names == ["a"]


def test_adder_holds_the_object_while_converting():
    cmd = JointCommand()

    class Sneaky:
        def __float__(self):
            return float(len(cmd.names))

    with pytest.raises(RuntimeError, match="Already mutably borrowed"):
        cmd.add_position("a", Sneaky())
    assert len(cmd) == 0


@pytest.mark.parametrize("prop", ["names", "positions", "velocities", "efforts", "modes"])
def test_joint_lists_are_read_only(prop):
    with pytest.raises(AttributeError):
        setattr(JointCommand(), prop, [])


@pytest.mark.parametrize("cls, name", [(TrajectoryPoint, "trajectory_point"), (JointCommand, "joint_cmd")])
def test_topic_names(cls, name):
    assert cls.__topic_name__ == name == cls().__topic_name__
