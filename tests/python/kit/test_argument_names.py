"""Arguments of the wrong type raise the binding layer's error with a note
naming the argument, in every class alike, and a text that says what the
argument must be; path arguments take a str or an os.PathLike object."""

import pathlib
import re

import numpy as np
import pytest

import tavik
from tavik import hardware
from scheduler_nodes import Counter


def scheduler():
    return tavik.Scheduler()


def builder():
    return tavik.Scheduler().node(Counter("n"))


CASES = [
    ("Scheduler config", lambda: tavik.Scheduler(config={}), TypeError, "config"),
    ("Scheduler cores", lambda: tavik.Scheduler(cores="23"), TypeError, "cores"),
    ("add order", lambda: scheduler().add(Counter(), order="x"), TypeError, "order"),
    ("add order range", lambda: scheduler().add(Counter(), order=2**32), OverflowError, "order"),
    ("add rate", lambda: scheduler().add(Counter(), rate="fast"), TypeError, "rate"),
    ("add rt", lambda: scheduler().add(Counter(), rt="yes"), TypeError, "rt"),
    ("add failure_policy", lambda: scheduler().add(Counter(), failure_policy=5), TypeError, "failure_policy"),
    ("add budget", lambda: scheduler().add(Counter(), budget="x"), TypeError, "budget"),
    ("run_for", lambda: scheduler().run_for("x"), TypeError, "duration_seconds"),
    ("tick int", lambda: scheduler().tick(5), TypeError, "node_names"),
    ("tick item", lambda: scheduler().tick([1]), TypeError, "node_names"),
    ("builder budget", lambda: builder().budget("x"), TypeError, "seconds"),
    ("builder on", lambda: builder().on(5), TypeError, "topic"),
    ("builder on_miss", lambda: builder().on_miss(5), TypeError, "policy"),
    ("builder rate", lambda: builder().rate("x"), TypeError, "rate"),
    ("builder priority", lambda: builder().priority("x"), TypeError, "prio"),
    ("builder core", lambda: builder().core("x"), TypeError, "cpu_id"),
    ("Rate", lambda: tavik.Rate("x"), TypeError, "hz"),
    ("has_node", lambda: scheduler().has_node(5), TypeError, "name"),
    ("get_node_stats", lambda: scheduler().get_node_stats(5), TypeError, "node_name"),
    ("set_node_rate rate", lambda: scheduler().set_node_rate("a", "fast"), TypeError, "rate"),
    ("set_node_rate name", lambda: scheduler().set_node_rate(5, 1.0), TypeError, "node_name"),
    ("set_tick_budget", lambda: scheduler().set_tick_budget("a", 1.5), TypeError, "us"),
    ("add_critical_node", lambda: scheduler().add_critical_node("a", "x"), TypeError, "timeout_ms"),
    ("Params path", lambda: tavik.Params(path=5), TypeError, "path"),
    ("Params path NUL", lambda: tavik.Params(path="a\0b.yaml"), ValueError, "path"),
    ("load_from bytes", lambda: hardware.load_from(b"tavik.toml"), TypeError, "path"),
    ("replay_from", lambda: tavik.Scheduler.replay_from(3), TypeError, "path"),
]


@pytest.mark.parametrize("call, error, argument", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_an_argument_error_names_the_argument(call, error, argument):
    with pytest.raises(error) as info:
        call()
    assert info.value.__notes__ == [f"while processing '{argument}'"]


def test_path_arguments_take_path_objects(project_dir):
    (project_dir / "tuning.yaml").write_text("pid_kp: 3\n")
    (project_dir / "robot.toml").write_text('[robot]\nname = "rover"\n[hardware.lidar]\nuse = "none"\nport = 1\n')
    assert tavik.Params(path=pathlib.Path("tuning.yaml"))["pid_kp"] == 3
    assert hardware.robot_name_from(pathlib.Path("robot.toml")) == "rover"
    [(name, params)] = hardware.load_from(project_dir / "robot.toml")
    assert name == "lidar" and params["port"] == 1

    class Odd:
        def __fspath__(self):
            return b"robot.toml"

    with pytest.raises(TypeError, match="os.PathLike") as info:
        hardware.load_from(Odd())
    assert info.value.__notes__ == ["while processing 'path'"]


# Argument errors say, in Python terms, what the argument must be: the text
# gives the expected form and the value given, the note names the argument.
# The documented wordings callers match come first, as they are.
IMPLEMENTATION_WORDS = ["Vec", "Duration", "unsigned", "integral", "u32", "C long"]
DOCUMENTED_HEADS = [r"out of range integral type conversion attempted: ", r"Can't extract `str` to `Vec`: ",
                    r"cannot convert float seconds to Duration: value is (negative|either too big or NaN): ",
                    r"(Height|Width|Point count|Field count) \d+ exceeds u32::MAX: "]

def tall_array():
    """2**32 rows of one byte, all the same byte: no memory behind them."""
    return np.lib.stride_tricks.as_strided(np.zeros(1, np.uint8), shape=(2**32, 1), strides=(0, 0))


ARGUMENT_ERRORS = [
    ("negative capacity", lambda: tavik.Topic(tavik.Pose2D, capacity=-1), OverflowError, "capacity",
     "expected an integer from 0 to 18446744073709551615, got -1"),
    ("negative shape entry", lambda: tavik.Tensor([480, -640, 3]), OverflowError, "shape",
     "expected an integer from 0 to 18446744073709551615, got -640"),
    ("negative order", lambda: scheduler().add(Counter(), order=-5), OverflowError, "order",
     "out of range integral type conversion attempted: expected an integer from 0 to 4294967295, got -5"),
    ("huge order", lambda: scheduler().add(Counter(), order=10**50), OverflowError, "order",
     "out of range integral type conversion attempted: expected an integer from 0 to 4294967295, got an integer of more than 40 digits"),
    ("str shape", lambda: tavik.Tensor("abc"), TypeError, "shape",
     "Can't extract `str` to `Vec`: expected a sequence (a list, tuple or array), not a str"),
    ("negative budget", lambda: scheduler().add(Counter(), budget=-1), ValueError, "budget",
     "expected a number of seconds from 0 to 9.2e9 (about 292 years), got -1"),
    ("NaN deadline", lambda: scheduler().add(Counter(), deadline=float("nan")), ValueError, "deadline",
     "expected a number of seconds from 0 to 9.2e9 (about 292 years), got NaN"),
    ("NaN run time", lambda: scheduler().run_for(float("nan")), ValueError, "duration_seconds",
     "expected a number of seconds above 0 and below 2^64 (about 1.8e19), got NaN"),
    ("builder priority", lambda: builder().priority(2**40), OverflowError, "prio",
     "out of range integral type conversion attempted: expected an integer from -2147483648 to 2147483647, got 1099511627776"),
    ("message field", lambda: tavik.ServoCommand(servo_id=256), OverflowError, "servo_id",
     "out of range integral type conversion attempted: expected an integer from 0 to 255, got 256"),
    ("endpoint with '..'", lambda: tavik.Topic(tavik.Pose2D, endpoint="a/b/../c"), RuntimeError, "endpoint",
     "Invalid input: Topic name 'a/b/../c' has a '..' path component"),
    ("image of float64", lambda: tavik.Image.from_numpy(np.zeros((8, 8, 3))), ValueError, "array",
     "each encoding takes one dtype and shape: mono8 uint8 (H, W), mono16 uint16 (H, W), rgb8 uint8 (H, W, 3)"),
    ("float64 as bgr8", lambda: tavik.Image.from_numpy(np.zeros((8, 8, 3)), "bgr8"), ValueError, "array",
     "encoding 'bgr8' takes uint8 (H, W, 3) arrays, got a float64 array of shape [8, 8, 3]"),
    ("image too tall", lambda: tavik.Image.from_numpy(tall_array()), ValueError, "array",
     "expected a height of at most 4294967295, got 4294967296"),
    ("node class", lambda: scheduler().add(Counter), TypeError, "node",
     "expected a node object, got the class Counter; pass an instance, Counter()"),
    ("priority name of another type", lambda: tavik.Priority.from_string(5), TypeError, "priority",
     "'int' object is not an instance of 'str'"),
]


@pytest.mark.parametrize("call, error, argument, expected", [c[1:] for c in ARGUMENT_ERRORS],
                         ids=[c[0] for c in ARGUMENT_ERRORS])
def test_an_argument_error_says_what_the_argument_must_be(call, error, argument, expected):
    with pytest.raises(error) as info:
        call()
    assert expected in str(info.value)
    assert info.value.__notes__ == [f"while processing '{argument}'"]
    text = str(info.value)
    for head in DOCUMENTED_HEADS:
        text = re.sub("^" + head, "", text)
    shown = "\n".join([text] + info.value.__notes__)
    assert [w for w in IMPLEMENTATION_WORDS if w in shown] == []
