"""MotorCommand and ServoCommand: defaults, factories, the speed clamp,
validity, text forms, topic names and argument errors."""

import math
import time

import pytest

from tavik._tavik import MotorCommand, ServoCommand

INF = math.inf
F32_TENTH = 0.10000000149011612


def recent(stamp):
    return abs(stamp - time.time_ns()) < 1_000_000_000


@pytest.mark.parametrize(
    "obj, expected",
    [
        (MotorCommand(), dict(motor_id=0, mode=0, target=0.0, max_velocity=INF, max_acceleration=INF,
                              feed_forward=0.0, enable=True, timestamp_ns=0)),
        (MotorCommand(2, 3, 1.5, 4.0, 5.0, 0.25, False, 9),
         dict(motor_id=2, mode=3, target=1.5, max_velocity=4.0, max_acceleration=5.0, feed_forward=0.25,
              enable=False, timestamp_ns=9)),
        (ServoCommand(), dict(servo_id=0, position=0.0, speed=0.5, enable=True, timestamp_ns=0)),
        (ServoCommand(3, 0.1, 0.25, False, 7),
         dict(servo_id=3, position=F32_TENTH, speed=0.25, enable=False, timestamp_ns=7)),
    ],
)
def test_constructor_defaults_and_fields(obj, expected):
    assert {k: getattr(obj, k) for k in expected} == expected


def test_motor_factories_stamp_and_fill_modes():
    v = MotorCommand.velocity(1, 2.5)
    assert (v.motor_id, v.mode, v.target, v.max_velocity, v.max_acceleration, v.enable) == (1, 0, 2.5, INF, INF, True)
    p = MotorCommand.position(3, 1.57, 2.0)
    assert (p.mode, p.target, p.max_velocity, p.max_acceleration, p.enable) == (1, 1.57, 2.0, INF, True)
    s = MotorCommand.stop(3)
    assert (s.mode, s.target, s.enable) == (0, 0.0, False)
    assert all(recent(c.timestamp_ns) for c in (v, p, s))


def test_motor_validity_needs_finite_limits_and_ignores_mode():
    cmd = MotorCommand(mode=7)
    assert not cmd.is_valid()
    cmd.max_velocity = 1.0
    assert not cmd.is_valid()
    cmd.max_acceleration = 1.0
    assert cmd.is_valid()
    cmd.feed_forward = math.nan
    assert not cmd.is_valid()
    assert not MotorCommand.position(0, 1.0, 1.0).is_valid()


@pytest.mark.parametrize(
    "given, stored",
    [(2.0, 1.0), (-1.0, 0.0), (0.3, 0.30000001192092896), (1e40, 1.0), (-INF, 0.0)],
)
def test_servo_speed_is_clamped_on_construction_assignment_and_factory(given, stored):
    assert ServoCommand(speed=given).speed == stored
    cmd = ServoCommand()
    cmd.speed = given
    assert cmd.speed == stored
    assert ServoCommand.with_speed(1, 0.0, given).speed == stored


def test_servo_nan_speed_is_kept_and_invalid():
    cmd = ServoCommand(speed=math.nan)
    assert math.isnan(cmd.speed)
    assert not cmd.is_valid()
    assert ServoCommand().is_valid()
    assert not ServoCommand(position=INF).is_valid()


def test_servo_position_is_not_clamped():
    cmd = ServoCommand()
    cmd.position = 10.0
    assert cmd.position == 10.0


def test_servo_factories():
    half_turn = ServoCommand.from_degrees(1, 180.0)
    assert half_turn.position == 3.1415927410125732 and half_turn.speed == 0.5 and half_turn.enable
    assert ServoCommand.from_degrees(1, 720.0).position == pytest.approx(4 * math.pi, rel=1e-6)
    off = ServoCommand.disable(4)
    assert (off.servo_id, off.position, off.speed, off.enable) == (4, 0.0, 0.0, False)
    assert all(recent(c.timestamp_ns) for c in (half_turn, off, ServoCommand.with_speed(1, 0.5, 0.5)))


@pytest.mark.parametrize(
    "obj, text",
    [
        (MotorCommand(motor_id=2, target=1.5), "MotorCommand(id=2, mode=0, target=1.500, enable=true, timestamp_ns=0)"),
        (MotorCommand(enable=False, target=-INF, timestamp_ns=3),
         "MotorCommand(id=0, mode=0, target=-inf, enable=false, timestamp_ns=3)"),
        (ServoCommand(1, 0.5), "ServoCommand(id=1, pos=0.500rad, speed=0.50, enable=true, timestamp_ns=0)"),
        (ServoCommand(2, math.nan, 0.125, False, 4),
         "ServoCommand(id=2, pos=NaNrad, speed=0.12, enable=false, timestamp_ns=4)"),
    ],
)
def test_text_forms(obj, text):
    assert repr(obj) == text == str(obj)


@pytest.mark.parametrize("cls, name", [(MotorCommand, "motor_cmd"), (ServoCommand, "servo_cmd")])
def test_topic_names_and_identity_comparison(cls, name):
    assert cls.__topic_name__ == name == cls().__topic_name__
    a, b = cls(), cls()
    assert a != b and a == a
    hash(a)


@pytest.mark.parametrize(
    "call, exc, message, note",
    [
        (lambda: MotorCommand(motor_id=256), OverflowError, "out of range integral type conversion attempted", "motor_id"),
        (lambda: MotorCommand(mode=-1), OverflowError, "out of range integral type conversion attempted", "mode"),
        (lambda: MotorCommand(target="x"), TypeError, None, "target"),
        (lambda: MotorCommand(enable=1), TypeError, "'int' object is not an instance of 'bool'", "enable"),
        (lambda: MotorCommand(timestamp_ns=-1), OverflowError, None, "timestamp_ns"),
        (lambda: MotorCommand.velocity(1, "fast"), TypeError, None, "velocity"),
        (lambda: MotorCommand.position(300, 1.0, 1.0), OverflowError, "out of range integral type conversion attempted", "motor_id"),
        (lambda: ServoCommand(servo_id=1.0), TypeError, None, "servo_id"),
        (lambda: ServoCommand(speed="x"), TypeError, None, "speed"),
        (lambda: ServoCommand.from_degrees(1, None), TypeError, None, "degrees"),
        (lambda: ServoCommand.with_speed(1, 0.0, []), TypeError, None, "speed"),
    ],
)
def test_argument_errors_name_the_parameter(call, exc, message, note):
    with pytest.raises(exc) as info:
        call()
    if message:
        assert str(info.value) == message
    assert info.value.__notes__ == [f"while processing '{note}'"]


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: MotorCommand.position(1, 2.0), "MotorCommand.position() missing 1 required positional argument: "
                                                "'max_velocity'"),
        (lambda: MotorCommand.stop(), "MotorCommand.stop() missing 1 required positional argument: 'motor_id'"),
        (lambda: ServoCommand.with_speed(), "ServoCommand.with_speed() missing 3 required positional arguments: "
                                            "'servo_id', 'position', and 'speed'"),
        (lambda: MotorCommand(1, 2, 3, 4, 5, 6, True, 8, 9),
         "MotorCommand.__new__() takes from 0 to 8 positional arguments but 9 were given"),
        (lambda: ServoCommand().is_valid(1), "ServoCommand.is_valid() takes 0 positional arguments but 1 was given"),
    ],
)
def test_parameter_list_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_failed_assignment_keeps_the_field():
    cmd = ServoCommand(speed=0.25)
    with pytest.raises(TypeError) as info:
        cmd.speed = "fast"
    assert info.value.__notes__ == ["while processing 'v'"]
    assert cmd.speed == 0.25
    with pytest.raises(AttributeError, match="property has no deleter"):
        del cmd.speed
