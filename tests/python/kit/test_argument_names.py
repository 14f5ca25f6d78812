"""Arguments of the wrong type raise the binding layer's error with a note
naming the argument, in every class alike; path arguments take a str or an
os.PathLike object."""

import pathlib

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
