"""NodeInfo and NodeState from Python: counters, custom data, the error
state, logging, representation, pickling and state comparisons."""

import copy
import pickle

import pytest

import tavik
import sys

from tavik import NodeInfo, NodeState


def test_a_fresh_node_info():
    info = NodeInfo("arm")
    assert info.name == "arm"
    assert info.state == NodeState("uninitialized")
    assert (info.tick_count(), info.successful_ticks(), info.failed_ticks(), info.error_count()) == (0, 0, 0, 0)
    assert info.avg_tick_duration_ms() == 0.0
    metrics = info.get_metrics()
    assert sorted(metrics) == ["avg_tick_duration_ms", "errors_count", "failed_ticks", "last_tick_duration_ms",
                               "max_tick_duration_ms", "min_tick_duration_ms", "successful_ticks", "total_ticks"]
    # No tick yet: the minimum is the largest finite double, the rest 0.
    assert metrics.pop("min_tick_duration_ms") == sys.float_info.max
    assert all(v == 0.0 and type(v) is float for v in metrics.values())
    assert info.request_stop() is None
    assert repr(info) == "NodeInfo(name='arm', state='Uninitialized', ticks=0, errors=0)"
    assert 0.0 <= info.get_uptime() < 5.0


def test_transition_to_error():
    info = NodeInfo("arm")
    info.transition_to_error("overheated")
    assert info.state == NodeState("error") and info.state.name == NodeState.ERROR
    assert info.error_count() == 1
    assert repr(info) == "NodeInfo(name='arm', state='Error: overheated', ticks=0, errors=1)"
    info.transition_to_error("overheated")
    assert info.error_count() == 2
    info.transition_to_error("jammed")
    assert repr(info) == "NodeInfo(name='arm', state='Error: jammed', ticks=0, errors=3)"


def test_custom_data():
    info = NodeInfo("arm")
    assert info.get_custom_data("k") is None and info.remove_custom_data("k") is None
    info.set_custom_data("k", "1")
    info.set_custom_data("k", "2")
    info.set_custom_data("j", "3")
    assert sorted(info.custom_data_keys()) == ["j", "k"]
    assert info.get_custom_data("k") == "2"
    assert info.remove_custom_data("k") == "2"
    assert info.custom_data_keys() == ["j"]
    with pytest.raises(TypeError):
        info.set_custom_data("k", 1)


def test_logging_counts_warnings_and_errors(capfd):
    info = NodeInfo("arm")
    info.log_info("hello")
    info.log_debug("details")
    info.log_warning("careful")
    info.log_error("broken")
    assert info.error_count() == 1
    err = capfd.readouterr().err
    assert "[WARN]" in err and "careful" in err and "[ERROR]" in err and "broken" in err
    assert info.log_pub("topic", "summary", 5) is None
    assert info.log_sub("topic", "summary", 0) is None
    with pytest.raises(OverflowError):
        info.log_pub("topic", "summary", -1)
    with pytest.raises(TypeError):
        info.log_info(3)


LOG_OFF = r"""
import tavik
info = tavik.NodeInfo("quiet")
info.log_error("hidden")
info.log_warning("hidden")
info.log_info("hidden")
print(info.error_count())
"""


def test_log_level_off_prints_nothing_but_still_counts():
    import os
    import subprocess
    import sys

    env = dict(os.environ, TAVIK_LOG_LEVEL="off")
    out = subprocess.run([sys.executable, "-c", LOG_OFF], capture_output=True, text=True, timeout=30, env=env)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "1"
    assert "hidden" not in out.stderr


def test_pickling_gives_a_fresh_node_info_of_the_same_name():
    info = NodeInfo("arm")
    info.transition_to_error("x")
    for clone in (pickle.loads(pickle.dumps(info)), copy.copy(info), copy.deepcopy(info)):
        assert clone is not info
        assert clone.name == "arm" and clone.error_count() == 0
        assert clone.state == NodeState("uninitialized")
    assert info.__getnewargs__() == ("arm",)
    assert NodeInfo.__module__ == "tavik._tavik"


@pytest.mark.parametrize(
    "constant, name",
    [("UNINITIALIZED", "uninitialized"), ("INITIALIZING", "initializing"), ("RUNNING", "running"),
     ("STOPPING", "stopping"), ("STOPPED", "stopped"), ("ERROR", "error"), ("CRASHED", "crashed")],
)
def test_node_state_constants(constant, name):
    value = getattr(NodeState, constant)
    assert type(value) is str and value == name
    state = NodeState(name)
    assert str(state) == name and state.name == name
    assert repr(state) == f"NodeState('{name}')"
    assert state == NodeState(name) and not (state != NodeState(name))
    assert state != value  # a NodeState is not its name


def test_node_state_comparisons():
    a, b = NodeState("custom"), NodeState("custom")
    assert a == b and a != NodeState("other")
    for op in (lambda: a < b, lambda: a <= b, lambda: a > b, lambda: a >= b, lambda: hash(a)):
        with pytest.raises(TypeError):
            op()
    assert NodeState.__module__ == "tavik._tavik"
    with pytest.raises(TypeError):
        NodeState(1)


def test_topic_reports_reach_a_real_node_info():
    class Node:
        def __init__(self):
            self.info = NodeInfo("reporter")

    name = "i28_nodeinfo_topic"
    pub, sub = tavik.Topic(tavik.CmdVel, endpoint=name), tavik.Topic(tavik.CmdVel, endpoint=name)
    node = Node()
    assert pub.send(tavik.CmdVel(1.0, 2.0), node) is True
    assert sub.recv(node) is not None
