"""Looking at a Scheduler before, during and after a run: while a run holds the
core scheduler every method answers at once with its fixed value or its
"running" error, and afterwards the run's traces (ticks, safety monitor)
show."""

import sys

import pytest

import tavik
from scheduler_nodes import Counter

METRIC_KEYS = ["name", "order", "rate_hz", "total_ticks", "successful_ticks", "failed_ticks", "errors_count",
               "avg_tick_duration_ms", "min_tick_duration_ms", "max_tick_duration_ms", "last_tick_duration_ms",
               "uptime_seconds", "messages_sent", "messages_received", "state", "health", "stopped"]
CAPABILITY_KEYS = ["preempt_rt", "rt_priority_available", "max_rt_priority", "min_rt_priority"]
SAFETY_KEYS = ["state", "budget_overruns", "deadline_misses", "watchdog_expirations", "degrade_activations"]
REMOVE_TEXT = ("Scheduler.remove_node() is not supported: the scheduler cannot remove a node at runtime \u2014 a "
               "'removed' node would keep executing. Construct the scheduler without the node, or gate the node's "
               "work inside its own tick().")

CALLS = {
    "status": lambda s: s.status(),
    "repr": repr,
    "has_node": lambda s: s.has_node("beta"),
    "has_node_unknown": lambda s: s.has_node("gamma"),
    "has_full_rt": lambda s: s.has_full_rt(),
    "remove_node": lambda s: s.remove_node("beta"),
    "capabilities": lambda s: s.capabilities(),
    "current_tick": lambda s: s.current_tick(),
    "degradations": lambda s: s.degradations(),
    "safety_stats": lambda s: s.safety_stats(),
    "get_all_nodes": lambda s: s.get_all_nodes(),
    "get_node_info": lambda s: s.get_node_info("beta"),
    "get_node_info_unknown": lambda s: s.get_node_info("gamma"),
    "get_node_count": lambda s: s.get_node_count(),
    "get_node_names": lambda s: s.get_node_names(),
    "get_node_stats": lambda s: s.get_node_stats(node_name="beta"),
    "get_node_stats_unknown": lambda s: s.get_node_stats("gamma"),
    "scheduler_name": lambda s: s.scheduler_name(),
}


def answers(sched):
    out = {}
    for key, call in CALLS.items():
        try:
            out[key] = ("ok", call(sched))
        except Exception as e:  # noqa: BLE001 - the table compares the exception
            out[key] = ("raise", type(e), str(e))
    return out


@pytest.fixture(scope="module")
def phases():
    """The answers of every method before a run, from a node's tick during
    it, and after it."""
    sched = tavik.Scheduler(name="robot")
    seen = {}
    beta = Counter("beta", rate=50.0)

    def probe(node):
        if node.ticks == 3:
            seen["during"] = answers(sched)
        # The run ends once beta has ticked too: at half the loop's rate it is
        # first due a whole period of its own after the run's first cycle,
        # which a loaded machine may put after probe's third tick. The count
        # only bounds a run in which beta never ticks (the table then says so).
        if node.ticks >= 3 and (beta.ticks > 0 or node.ticks >= 1000):
            sched.stop()

    sched.add(Counter("alpha"), order=0)
    sched.add(Counter("probe", on_tick=probe), order=1)
    sched.add(beta, order=3)
    seen["before"] = answers(sched)
    sched.run()
    seen["after"] = answers(sched)
    return seen


def ok(value):
    return lambda got, phase: got == ("ok", value)


def raises(cls, text):
    return lambda got, phase: got == ("raise", cls, text)


def ok_that(check):
    return lambda got, phase: got[0] == "ok" and check(got[1], phase)


def status_text(text, phase):
    lines = text.split("\n")
    monitor = "  [x] Safety Monitor" if phase["safety_stats"][1] else "  [ ] Safety Monitor"
    return (lines[:3] == ["=" * 66, "SCHEDULER STATUS: robot", "=" * 66] and lines[-1] == "=" * 66
            and monitor in lines and "Node Health:" in lines)


def node_dicts(ticked):
    def check(nodes, phase):
        return ([list(d) for d in nodes] == [METRIC_KEYS] * 3
                and [d["name"] for d in nodes] == ["alpha", "probe", "beta"]
                and [d["order"] for d in nodes] == [0, 1, 3]
                and [d["rate_hz"] for d in nodes] == [100.0, 100.0, 100.0]
                and all((d["total_ticks"] > 0) == ticked for d in nodes))
    return check


def beta_stats(ticked):
    def check(d, phase):
        fresh = d["min_tick_duration_ms"] == sys.float_info.max and d["total_ticks"] == 0
        return list(d) == METRIC_KEYS and d["name"] == "beta" and d["rate_hz"] == 100.0 and fresh != ticked
    return check


def capability_dict(caps, phase):
    return list(caps) == CAPABILITY_KEYS and isinstance(caps["max_rt_priority"], int)


def no_high_degradation(full, phase):
    return full == all(d["severity"] != "High" for d in phase["degradations"][1])


def degradation_dicts(items, phase):
    return all(list(d) == ["feature", "reason", "severity"] and d["severity"] in ("High", "Medium", "Low")
               for d in items)


NOT_FOUND = raises(tavik.TavikNotFoundError, "Node 'gamma' not found")
STATS_BUSY = raises(RuntimeError, "Stats unavailable while scheduler is running")

TABLE = [
    # method, before the run, during it (from a tick), after it
    ("status", ok_that(status_text), ok("running"), ok_that(status_text)),
    ("repr", ok("Scheduler(nodes=3, tick_rate=100Hz)"), ok("Scheduler(nodes=0, tick_rate=100Hz)"),
     ok("Scheduler(nodes=3, tick_rate=100Hz)")),
    ("has_node", ok(True), ok(False), ok(True)),
    ("has_node_unknown", ok(False), ok(False), ok(False)),
    ("has_full_rt", ok_that(no_high_degradation), ok(False), ok_that(no_high_degradation)),
    ("remove_node", raises(NotImplementedError, REMOVE_TEXT), raises(NotImplementedError, REMOVE_TEXT),
     raises(NotImplementedError, REMOVE_TEXT)),
    ("capabilities", ok_that(capability_dict), ok(None), ok_that(capability_dict)),
    ("current_tick", ok(0), ok(0), ok_that(lambda t, p: t >= 3)),
    ("degradations", ok([]), ok([]), ok_that(degradation_dicts)),
    ("safety_stats", ok(None), ok(None),
     ok_that(lambda d, p: list(d) == SAFETY_KEYS and d["state"] == "Normal")),
    ("get_all_nodes", ok_that(node_dicts(False)),
     raises(RuntimeError, "Node list unavailable while scheduler is running"), ok_that(node_dicts(True))),
    ("get_node_info", ok(3), ok(None), ok(3)),
    ("get_node_info_unknown", ok(None), ok(None), ok(None)),
    ("get_node_count", ok(3), ok(0), ok(3)),
    ("get_node_names", ok(["alpha", "probe", "beta"]), ok([]), ok(["alpha", "probe", "beta"])),
    ("get_node_stats", ok_that(beta_stats(False)), STATS_BUSY, ok_that(beta_stats(True))),
    ("get_node_stats_unknown", NOT_FOUND, STATS_BUSY, NOT_FOUND),
    ("scheduler_name", ok("robot"), ok("PythonScheduler"), ok("robot")),
]


@pytest.mark.parametrize("method, before, during, after", TABLE, ids=[row[0] for row in TABLE])
def test_each_method_before_during_and_after_a_run(phases, method, before, during, after):
    for phase, expect in (("before", before), ("during", during), ("after", after)):
        got = phases[phase][method]
        assert expect(got, phases[phase]), f"{phase}: {got}"


def test_a_new_scheduler_has_nothing_to_report():
    sched = tavik.Scheduler()
    assert sched.get_node_count() == 0
    assert sched.get_node_names() == [] and sched.get_all_nodes() == []
    assert sched.has_node("x") is False and sched.get_node_info("x") is None
    with pytest.raises(tavik.TavikNotFoundError, match="^Node 'x' not found$"):
        sched.get_node_stats("x")
    assert sched.current_tick() == 0 and sched.safety_stats() is None


def test_each_failed_tick_counts_one_error_and_no_success_keeps_the_largest_minimum():
    def fail(node):
        raise ValueError("jammed")

    sched = tavik.Scheduler()
    sched.add(Counter("bad", on_tick=fail))
    for _ in range(3):
        sched.tick_once()
    stats = sched.get_node_stats("bad")
    assert (stats["failed_ticks"], stats["errors_count"], stats["successful_ticks"]) == (3, 3, 0)
    assert stats["min_tick_duration_ms"] == sys.float_info.max  # the largest finite double


def test_two_nodes_of_one_name_report_the_first():
    sched = tavik.Scheduler()
    sched.add(Counter("twin"), order=4)
    sched.add(Counter("twin"), order=9)
    assert sched.get_node_count() == 2
    assert sched.get_node_info("twin") == 4
    assert sched.get_node_stats("twin")["order"] == 4


def test_rate_hz_is_the_schedulers_tick_rate():
    sched = tavik.Scheduler(config=tavik.SchedulerConfig().rate(12.5))
    sched.add(Counter("plain"))
    assert sched.get_node_stats("plain")["rate_hz"] == 12.5
    sched.add(Counter("fast", rate=200.0))
    sched.add(Counter("slow", rate=5.0))
    # Whatever the node's own rate, and the loop's once it follows the
    # fastest node.
    assert [d["rate_hz"] for d in sched.get_all_nodes()] == [12.5, 12.5, 12.5]
    sched.set_node_rate("slow", 2.5)
    assert sched.get_node_stats("slow")["rate_hz"] == 12.5
    assert repr(sched) == "Scheduler(nodes=3, tick_rate=12.5Hz)"


# The rate as the shortest decimal that reads back to it, never with an
# exponent, without a fraction when whole.
@pytest.mark.parametrize("rate, shown", [(100.0, "100"), (12.5, "12.5"), (1e-7, "0.0000001"),
                                         (2.5e-5, "0.000025"), (1e20, "100000000000000000000")])
def test_repr_shows_the_rate_in_plain_notation(rate, shown):
    sched = tavik.Scheduler(config=tavik.SchedulerConfig().rate(rate))
    assert repr(sched) == f"Scheduler(nodes=0, tick_rate={shown}Hz)"


@pytest.mark.parametrize("call", [lambda s: s.has_node(1), lambda s: s.remove_node(1), lambda s: s.get_node_info(None),
                                  lambda s: s.get_node_stats(b"x")])
def test_names_must_be_str(call):
    with pytest.raises(TypeError):
        call(tavik.Scheduler())


def test_signatures():
    sched = tavik.Scheduler
    assert sched.status.__text_signature__ == "($self)"
    assert sched.get_node_stats.__text_signature__ == "($self, node_name)"
    assert sched.status.__doc__ == "Get scheduler status string."
    assert sched.get_node_info.__doc__ == "Get node order (execution priority)."
