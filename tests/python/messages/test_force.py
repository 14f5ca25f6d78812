"""WrenchStamped and ForceCommand: construction, vector factories,
magnitudes, the limit check, the moving-average filter, surface contact,
with_timeout, text forms and topic names."""

import math
import time

import pytest

from tavik._tavik import ForceCommand, Vector3, WrenchStamped

AXES = ("fx", "fy", "fz", "tx", "ty", "tz")


def components(obj):
    return tuple(getattr(obj, a) for a in AXES)


def recent(stamp):
    return abs(stamp - time.time_ns()) < 1_000_000_000


@pytest.mark.parametrize("cls", [WrenchStamped, ForceCommand])
def test_constructor_defaults_and_arguments(cls):
    assert components(cls()) == (0.0,) * 6 and cls().timestamp_ns == 0
    obj = cls(1, 2, 3, 4, 5, 6, **({"timeout": 2.5} if cls is ForceCommand else {}), timestamp_ns=11)
    assert components(obj) == (1.0, 2.0, 3.0, 4.0, 5.0, 6.0) and obj.timestamp_ns == 11


def test_wrench_factories_and_magnitudes():
    w = WrenchStamped.force_only(Vector3(1.0, 2.0, 2.0))
    assert components(w) == (1.0, 2.0, 2.0, 0.0, 0.0, 0.0)
    assert (w.force_magnitude(), w.torque_magnitude()) == (3.0, 0.0)
    assert recent(w.timestamp_ns)
    t = WrenchStamped.torque_only(torque=Vector3(0.0, 3.0, 4.0))
    assert components(t) == (0.0, 0.0, 0.0, 0.0, 3.0, 4.0) and t.torque_magnitude() == 5.0
    assert recent(t.timestamp_ns)


@pytest.mark.parametrize(
    "wrench, max_force, max_torque, exceeded",
    [
        (WrenchStamped(3, 4, 0), 5.0, 1.0, False),
        (WrenchStamped(3, 4, 0), 4.99, 1.0, True),
        (WrenchStamped(), -1.0, 1.0, True),
        (WrenchStamped(tx=2.0), 1.0, 2.0, False),
        (WrenchStamped(tx=2.0), 1.0, 1.5, True),
        (WrenchStamped(100.0, tz=100.0), math.nan, math.nan, False),
    ],
)
def test_exceeds_limits(wrench, max_force, max_torque, exceeded):
    assert wrench.exceeds_limits(max_force, max_torque) is exceeded


@pytest.mark.parametrize(
    "alpha, expected",
    [
        (1.0, (2.0, 4.0, 6.0, 8.0, 10.0, 12.0)),
        (0.0, (0.0, 0.0, 0.0, 1.0, 1.0, 1.0)),
        (2.0, (2.0, 4.0, 6.0, 8.0, 10.0, 12.0)),
        (-0.5, (0.0, 0.0, 0.0, 1.0, 1.0, 1.0)),
        (0.5, (1.0, 2.0, 3.0, 4.5, 5.5, 6.5)),
    ],
)
def test_filter_blends_with_the_previous_reading(alpha, expected):
    w = WrenchStamped(2, 4, 6, 8, 10, 12, timestamp_ns=5)
    prev = WrenchStamped(0, 0, 0, 1, 1, 1, timestamp_ns=9)
    assert w.filter(prev, alpha) is None
    assert components(w) == expected
    assert w.timestamp_ns == 5 and components(prev) == (0.0, 0.0, 0.0, 1.0, 1.0, 1.0)


def test_filter_with_nan_alpha_and_with_itself():
    w = WrenchStamped(1, 1, 1, 1, 1, 1)
    w.filter(WrenchStamped(), math.nan)
    assert all(math.isnan(c) for c in components(w))
    w = WrenchStamped(1, 2, 3)
    with pytest.raises(RuntimeError, match="Already mutably borrowed"):
        w.filter(w, 0.5)
    assert components(w) == (1.0, 2.0, 3.0, 0.0, 0.0, 0.0)


def test_force_command_factories():
    c = ForceCommand.force_only(Vector3(1.0, -2.0, 3.0))
    assert components(c) == (1.0, -2.0, 3.0, 0.0, 0.0, 0.0) and c.timeout_seconds == 0.0
    assert recent(c.timestamp_ns)


@pytest.mark.parametrize(
    "force, normal, target",
    [
        (10.0, (0.0, 0.0, 2.0), (0.0, 0.0, 10.0)),
        (2.0, (3.0, 0.0, 4.0), (1.2, 0.0, 1.6)),
        (5.0, (0.0, 0.0, 0.0), (0.0, 0.0, 0.0)),
        (5.0, (1e-13, 0.0, 0.0), (5e-13, 0.0, 0.0)),
    ],
)
def test_surface_contact(force, normal, target):
    c = ForceCommand.surface_contact(force, Vector3(*normal))
    assert components(c)[:3] == pytest.approx(target)
    assert components(c)[3:] == (0.0, 0.0, 0.0) and recent(c.timestamp_ns)


def test_with_timeout_returns_a_modified_copy():
    cmd = ForceCommand(1.0, tz=2.0, timeout=1.0, timestamp_ns=77)
    later = cmd.with_timeout(2.5)
    assert later.timeout_seconds == 2.5 and cmd.timeout_seconds == 1.0
    assert components(later) == components(cmd) and later.timestamp_ns == 77


@pytest.mark.parametrize(
    "obj, text",
    [
        (WrenchStamped(1, 2, 3, 4, 5, 6), "WrenchStamped(force=[1.000,2.000,3.000], torque=[4.000,5.000,6.000])"),
        (ForceCommand(fz=-0.5, tx=math.inf), "ForceCommand(force=[0.000,0.000,-0.500], torque=[inf,0.000,0.000])"),
    ],
)
def test_text_forms(obj, text):
    assert repr(obj) == text


@pytest.mark.parametrize("cls, name", [(WrenchStamped, "wrench"), (ForceCommand, "force_cmd")])
def test_topic_names(cls, name):
    assert cls.__topic_name__ == name == cls().__topic_name__


@pytest.mark.parametrize(
    "call, message, note",
    [
        (lambda: WrenchStamped.force_only((1, 2, 3)), "'tuple' object is not an instance of 'Vector3'", "force"),
        (lambda: WrenchStamped.torque_only(None), "'None' is not an instance of 'Vector3'", "torque"),
        (lambda: WrenchStamped().filter(ForceCommand(), 0.5), "'ForceCommand' object is not an instance of "
                                                             "'WrenchStamped'", "prev"),
        (lambda: WrenchStamped().filter(WrenchStamped(), "a"), None, "alpha"),
        (lambda: WrenchStamped().exceeds_limits("x", 1.0), None, "max_force"),
        (lambda: ForceCommand.force_only(WrenchStamped()), None, "target"),
        (lambda: ForceCommand.surface_contact(1.0, 3), "'int' object is not an instance of 'Vector3'", "normal"),
        (lambda: ForceCommand.surface_contact("1", Vector3()), None, "normal_force"),
        (lambda: ForceCommand(timeout="x"), None, "timeout"),
        (lambda: ForceCommand().with_timeout([]), None, "timeout_seconds"),
    ],
)
def test_argument_errors(call, message, note):
    with pytest.raises(TypeError) as info:
        call()
    if message:
        assert str(info.value) == message
    assert info.value.__notes__ == [f"while processing '{note}'"]


def test_properties_without_fields_are_absent():
    for name in ("force_mode", "gains", "frame_id", "point_of_application", "max_deviation"):
        assert not hasattr(ForceCommand(), name)
    with pytest.raises(AttributeError):
        WrenchStamped().frame_id = "base"
