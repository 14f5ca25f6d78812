"""CmdVel: construction, single-precision fields, the stop factory, text form,
tolerant equality and the default topic name."""

import math
import time

import pytest

from tavik import CmdVel


def test_defaults_and_fields():
    cmd = CmdVel(1.5, 0.3)
    assert cmd.linear == 1.5
    assert cmd.angular == pytest.approx(0.3, abs=1e-7)
    assert cmd.timestamp_ns == 0
    cmd = CmdVel(linear=-0.5, angular=2.0, timestamp_ns=123)
    assert (cmd.linear, cmd.angular, cmd.timestamp_ns) == (-0.5, 2.0, 123)


def test_fields_are_single_precision_on_every_write():
    cmd = CmdVel(0.0, 0.0)
    cmd.linear = 0.1
    assert cmd.linear == 0.10000000149011612
    cmd.angular = 3.4e39
    assert cmd.angular == math.inf


def test_zero_stamps_the_wall_clock():
    before = time.time_ns()
    stop = CmdVel.zero()
    after = time.time_ns()
    assert (stop.linear, stop.angular) == (0.0, 0.0)
    assert before - 1_000_000_000 <= stop.timestamp_ns <= after + 1_000_000_000
    assert type(CmdVel(1, 2).zero()) is CmdVel


@pytest.mark.parametrize(
    "linear, angular, stamp, text",
    [
        (1.5, -0.25, 7, "CmdVel(linear=1.500, angular=-0.250, timestamp_ns=7)"),
        (0.0, -0.0, 0, "CmdVel(linear=0.000, angular=-0.000, timestamp_ns=0)"),
        (math.inf, -math.inf, 1, "CmdVel(linear=inf, angular=-inf, timestamp_ns=1)"),
        # 0.1 in single precision is 0.100000001490..., 2.0005 is 2.000499963760...
        (0.1, 2.0005, 2, "CmdVel(linear=0.100, angular=2.000, timestamp_ns=2)"),
    ],
)
def test_text_form(linear, angular, stamp, text):
    assert repr(CmdVel(linear, angular, stamp)) == text
    assert str(CmdVel(linear, angular, stamp)) == text


def test_equality_ignores_the_time_stamp_and_tolerates_single_precision_noise():
    assert CmdVel(1.0, 0.5, 10) == CmdVel(1.0000005, 0.5, 99)
    assert CmdVel(1.0, 0.5) != CmdVel(1.0, 0.5 + 1e-5)
    assert CmdVel(1, 2) != "CmdVel"
    with pytest.raises(TypeError):
        hash(CmdVel(1, 2))


def test_topic_name():
    assert CmdVel.__topic_name__ == "cmd_vel"
    assert CmdVel(0, 0).__topic_name__ == "cmd_vel"
