"""DifferentialDriveCommand and PidConfig: defaults, the wheel-speed
kinematics of from_twist, the controller factories, with_limits, validity,
text forms and topic names."""

import math
import time

import pytest

from tavik._tavik import DifferentialDriveCommand, PidConfig

INF = math.inf
NAN = math.nan


def recent(stamp):
    return abs(stamp - time.time_ns()) < 1_000_000_000


def test_drive_defaults():
    cmd = DifferentialDriveCommand()
    assert (cmd.left_velocity, cmd.right_velocity, cmd.max_acceleration, cmd.enable, cmd.timestamp_ns) == (
        0.0, 0.0, INF, True, 0)
    assert cmd.is_valid()


@pytest.mark.parametrize(
    "args, left, right",
    [
        ((1.0, 0.0, 0.5, 0.1), 10.0, 10.0),
        ((0.0, 1.0, 0.5, 0.1), -2.5, 2.5),
        ((1.0, 0.0, 0.5, 0.0), 1e9, 1e9),
        ((1.0, 0.0, 0.5, -1e-12), 1e9, 1e9),
        ((1.0, 0.0, 0.5, -0.1), -10.0, -10.0),
        ((1.0, 2.0, 0.0, 0.5), 2.0, 2.0),
    ],
)
def test_from_twist_kinematics(args, left, right):
    cmd = DifferentialDriveCommand.from_twist(*args)
    assert cmd.left_velocity == pytest.approx(left)
    assert cmd.right_velocity == pytest.approx(right)
    assert (cmd.max_acceleration, cmd.enable) == (INF, True)
    assert recent(cmd.timestamp_ns)


def test_from_twist_nan_radius_stays_nan():
    cmd = DifferentialDriveCommand.from_twist(1.0, 0.0, 0.5, NAN)
    assert math.isnan(cmd.left_velocity) and not cmd.is_valid()


def test_drive_stop():
    cmd = DifferentialDriveCommand.stop()
    assert (cmd.left_velocity, cmd.right_velocity, cmd.max_acceleration, cmd.enable) == (0.0, 0.0, INF, False)
    assert recent(cmd.timestamp_ns)


@pytest.mark.parametrize(
    "kwargs, valid",
    [
        (dict(max_acceleration=NAN), False),
        (dict(left_velocity=INF), False),
        (dict(right_velocity=NAN), False),
        (dict(max_acceleration=-INF), True),
        (dict(enable=False, left_velocity=-3.0), True),
    ],
)
def test_drive_validity(kwargs, valid):
    assert DifferentialDriveCommand(**kwargs).is_valid() is valid


def test_pid_defaults_and_parameter_order():
    cfg = PidConfig()
    assert (cfg.kp, cfg.ki, cfg.kd, cfg.controller_id) == (1.0, 0.0, 0.0, 0)
    assert (cfg.integral_limit, cfg.output_limit, cfg.anti_windup, cfg.timestamp_ns) == (INF, INF, True, 0)
    assert not cfg.is_valid()
    cfg = PidConfig(2.0, 0.1, 0.05, 7, 1.0, 2.0, False, 3)
    assert (cfg.kp, cfg.ki, cfg.kd, cfg.controller_id, cfg.integral_limit, cfg.output_limit, cfg.anti_windup,
            cfg.timestamp_ns) == (2.0, 0.1, 0.05, 7, 1.0, 2.0, False, 3)


@pytest.mark.parametrize(
    "make, gains",
    [
        (lambda: PidConfig.proportional(3.0), (3.0, 0.0, 0.0)),
        (lambda: PidConfig.pi(2.0, 0.5), (2.0, 0.5, 0.0)),
        (lambda: PidConfig.pd(2.0, 0.25), (2.0, 0.0, 0.25)),
    ],
)
def test_pid_factories(make, gains):
    cfg = make()
    assert (cfg.kp, cfg.ki, cfg.kd) == gains
    assert (cfg.controller_id, cfg.integral_limit, cfg.output_limit, cfg.anti_windup) == (0, INF, INF, True)
    assert recent(cfg.timestamp_ns)


def test_with_limits_returns_a_copy_keeping_the_stamp():
    cfg = PidConfig.pi(2.0, 0.5)
    cfg.controller_id = 4
    limited = cfg.with_limits(10.0, 100.0)
    assert (limited.integral_limit, limited.output_limit) == (10.0, 100.0)
    assert (limited.kp, limited.ki, limited.controller_id, limited.timestamp_ns) == (2.0, 0.5, 4, cfg.timestamp_ns)
    assert cfg.integral_limit == INF
    assert PidConfig().with_limits(10.0, 100.0).is_valid()
    odd = PidConfig().with_limits(-1.0, NAN)
    assert odd.integral_limit == -1.0 and math.isnan(odd.output_limit)


@pytest.mark.parametrize(
    "kwargs, valid",
    [(dict(kp=-1.0), False), (dict(kp=0.0), True), (dict(ki=NAN), False), (dict(kd=-0.1), False),
     (dict(kd=INF), False), (dict(), True)],
)
def test_pid_validity(kwargs, valid):
    assert PidConfig(**dict(dict(integral_limit=1.0, output_limit=1.0), **kwargs)).is_valid() is valid


@pytest.mark.parametrize(
    "obj, text",
    [
        (PidConfig(2.0, 0.1, 0.05, controller_id=3, integral_limit=5.0),
         "PidConfig(kp=2.000, ki=0.100, kd=0.050, timestamp_ns=0)"),
        (DifferentialDriveCommand(1.25, -0.5, enable=False, timestamp_ns=8),
         "DifferentialDriveCommand(left=1.250, right=-0.500, enable=false, timestamp_ns=8)"),
    ],
)
def test_text_forms(obj, text):
    assert repr(obj) == text


@pytest.mark.parametrize("cls, name", [(DifferentialDriveCommand, "diff_drive_cmd"), (PidConfig, "pid_config")])
def test_topic_names(cls, name):
    assert cls.__topic_name__ == name == cls().__topic_name__


@pytest.mark.parametrize(
    "call, exc, note",
    [
        (lambda: DifferentialDriveCommand.from_twist(1.0, 0.0, "wide", 0.1), TypeError, "wheel_base"),
        (lambda: DifferentialDriveCommand(enable=0), TypeError, "enable"),
        (lambda: PidConfig(controller_id=256), OverflowError, "controller_id"),
        (lambda: PidConfig.pd(1.0, "x"), TypeError, "kd"),
        (lambda: PidConfig().with_limits(1.0, None), TypeError, "output_limit"),
    ],
)
def test_argument_errors(call, exc, note):
    with pytest.raises(exc) as info:
        call()
    assert info.value.__notes__ == [f"while processing '{note}'"]


def test_from_twist_requires_four_numbers():
    with pytest.raises(TypeError) as info:
        DifferentialDriveCommand.from_twist(1.0, 0.0)
    assert str(info.value) == ("DifferentialDriveCommand.from_twist() missing 2 required positional arguments: "
                               "'wheel_base' and 'wheel_radius'")
