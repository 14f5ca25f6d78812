"""Changing nodes between runs (rates, tick budgets, critical nodes) and
restoring pickled state: all refused while a run holds the scheduler, and a
refused restore leaves stop() able to end the run."""

import copy
import re
import time

import pytest

import tavik
from scheduler_nodes import Counter

NO_MONITOR = ("Configuration error: Safety monitor not enabled. The scheduler sets it up when it first runs: call "
              "this after run(), run_for() or tick_once().")


@pytest.mark.parametrize("rate, shown", [(2.5, "2.5"), (30, "30.0"), (10000, "10000.0")])
def test_a_new_rate_is_announced_with_one_decimal(capfd, rate, shown):
    sched = tavik.Scheduler()
    sched.add(Counter("n"))
    capfd.readouterr()
    assert sched.set_node_rate(node_name="n", rate=rate) is None
    assert capfd.readouterr().out == f"Set node 'n' rate to {shown} Hz\n"


def test_an_unknown_node_is_refused_and_changes_nothing(capfd):
    sched = tavik.Scheduler()
    sched.add(Counter("n", rate=2.0))
    capfd.readouterr()
    with pytest.raises(tavik.TavikNotFoundError, match="^Node 'ghost' not found$"):
        sched.set_node_rate("ghost", 5.0)
    assert capfd.readouterr().out == ""


def test_a_new_rate_paces_the_next_run():
    sched = tavik.Scheduler()
    node = Counter("n", rate=2.0)
    sched.add(node)
    sched.set_node_rate("n", 100.0)
    stamps = []
    node.on_tick = lambda n: stamps.append(time.monotonic()) or (n.ticks == 10 and sched.stop())
    sched.run_for(30.0)  # ends at the tenth tick
    # At 2 Hz ten ticks would span 4.5 s; at 100 Hz they span 90 ms.
    assert node.ticks == 10 and stamps[-1] - stamps[0] < 9 * 0.5


@pytest.mark.parametrize("call", [lambda s: s.set_tick_budget("n", 100), lambda s: s.add_critical_node("n", 50)])
def test_budgets_and_critical_nodes_need_the_monitor_of_a_first_run(call):
    sched = tavik.Scheduler(config=tavik.SchedulerConfig().with_watchdog())
    sched.add(Counter("n"))
    with pytest.raises(RuntimeError) as info:
        call(sched)
    assert str(info.value) == NO_MONITOR
    sched.tick_once()
    assert call(sched) is None


def test_a_budget_set_between_runs_reaches_the_monitor(capfd):
    sched = tavik.Scheduler()
    sched.add(Counter("n"))
    sched.tick_once()
    assert sched.set_tick_budget("n", 0) is None
    assert sched.set_tick_budget(node_name="n", us=250) is None
    assert sched.add_critical_node("n", timeout_ms=0) is None
    assert sched.add_critical_node("n", 10**6) is None
    assert sched.set_tick_budget("n", 2**64 - 1) is None  # saturates instead of wrapping
    sched.set_tick_budget("n", 250)
    capfd.readouterr()
    sched.run_for(0.05)
    report = capfd.readouterr().err + capfd.readouterr().out
    assert re.search(r"^n\s+\d+\s+\S+\s+\d+\s+\S+\s+250\s", report, re.M), report


@pytest.mark.parametrize("call", [lambda s: s.set_tick_budget("n", -1), lambda s: s.add_critical_node("n", 2**64),
                                  lambda s: s.set_tick_budget("n", 1.5), lambda s: s.set_node_rate(1, 5.0),
                                  lambda s: s.set_node_rate("n", "fast")])
def test_arguments_are_converted_first(call):
    with pytest.raises((TypeError, OverflowError)):
        call(tavik.Scheduler())


def test_during_a_run_every_change_is_refused():
    sched = tavik.Scheduler()
    seen = []

    def attempt(call):
        try:
            call()
            seen.append(None)
        except (RuntimeError, ValueError) as e:
            seen.append(str(e))

    def tick(node):
        attempt(lambda: sched.set_node_rate("n", 5.0))
        attempt(lambda: sched.set_node_rate("n", 0.0))  # the range check comes first
        attempt(lambda: sched.set_tick_budget("n", 10))
        attempt(lambda: sched.add_critical_node("n", 10))
        attempt(lambda: sched.__setstate__({"tick_rate_hz": 7.0}))
        sched.stop()

    sched.add(Counter("n", on_tick=tick))
    sched.run()  # ends: the refused restore left the run's flag in place
    assert seen == ["Cannot modify while scheduler is running",
                    "Rate must be between 0 and 10000 Hz: rate must be greater than 0 (at least 1e-09 Hz) and at most "
                    "10000 Hz (got 0)",
                    "Cannot set tick budget while scheduler is running",
                    "Cannot add critical node while scheduler is running",
                    "Cannot restore pickled state while scheduler is running"]
    assert sched.__getstate__() == {"tick_rate_hz": 100.0}
    assert sched.get_node_count() == 1


def test_restored_state_is_a_fresh_default_scheduler(monkeypatch):
    monkeypatch.delenv("TAVIK_NODE_NAME", raising=False)
    sched = tavik.Scheduler(config=tavik.SchedulerConfig().rate(50.0), name="robot")
    sched.add(Counter("n"))
    sched.__setstate__(state={"tick_rate_hz": 50})
    assert sched.get_node_count() == 0
    assert sched.scheduler_name() == "Scheduler"
    assert repr(sched) == "Scheduler(nodes=0, tick_rate=50Hz)"
    assert sched.is_running() is True


def test_a_copy_is_independent():
    sched = tavik.Scheduler(config=tavik.SchedulerConfig().rate(50.0))
    sched.add(Counter("n"))
    twin = copy.copy(sched)
    twin.add(Counter("m"))
    twin.stop()
    assert twin.__getstate__() == {"tick_rate_hz": 50.0}
    assert sched.get_node_names() == ["n"] and twin.get_node_names() == ["m"]
    assert sched.is_running() is True and twin.is_running() is False


def test_a_replaced_node_may_use_its_scheduler_while_it_is_dropped():
    sched = tavik.Scheduler()
    seen = []

    class Watcher(Counter):
        def __del__(self):
            try:
                seen.append(sched.get_node_count())
                sched.status()
            except RuntimeError as e:
                seen.append(str(e))

    sched.add(Watcher("n"))
    sched.__setstate__({"tick_rate_hz": 100.0})
    assert seen == [0]
