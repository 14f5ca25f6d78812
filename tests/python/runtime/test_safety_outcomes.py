"""What the safety side did is visible after it acted: the degradation ladder,
failure policies that end the run and the emergency stop show in status(),
safety_stats(), the node statistics and the node's state; every node enters
its safe state on an emergency stop; the black box and the telemetry record
what happened, and a FIFO put in place of a black-box file holds no run;
every class of node's watchdog is fed and catches a hung tick."""

import gc
import json
import re
import subprocess
import sys
import textwrap
import time

import pytest

import tavik
from scheduler_nodes import Counter


class Guarded(Counter):
    """Counts its safe-state calls; its tick sleeps `sleep` seconds when
    `late` says so for the tick count, and raises when `fails` says so."""

    def __init__(self, name, sleep=0.0, late=lambda n: False, fails=lambda n: False):
        super().__init__(name)
        self.sleep, self.late, self.fails = sleep, late, fails
        self.safed = 0
        self.safed_at = []  # its tick count at each safe-state call

    def tick(self):
        super().tick()
        if self.late(self.ticks):
            time.sleep(self.sleep)
        if self.fails(self.ticks):
            raise ValueError(f"jammed at {self.ticks}")

    def enter_safe_state(self):
        self.safed += 1
        self.safed_at.append(self.ticks)


def health_lines(sched):
    lines = sched.status().split("\n")
    start = lines.index("Node Health:")
    return lines[start + 1:-1]


# --- the degradation ladder on a real-time thread: a node whose ticks take
# 3 ms misses every deadline while `late` says so. 10 misses in a row isolate
# it and drive it into its safe state; from then on it ticks only in every
# 100th cycle of its thread (a probe tick), and 10 more misses in a row - its
# first 10 probes - kill it. A main-thread watcher ends the run once the node
# is isolated (the first row: before its 100th cycle since, so at most one
# probe came) or killed (shut down); 30 s bound only a hang.
@pytest.mark.parametrize(
    "late, rate, ends_at, probes, stopped, state",
    [(lambda n: n <= 12, 500, lambda node: node.safed, (0, 1), False, "Stopped"),
     (lambda n: True, 2000, lambda node: node.shutdowns, (10,), True,
      "Crashed: killed by the safety monitor after sustained deadline misses")],
    ids=["isolated", "killed"],
)
def test_the_ladder_shows_in_every_report(late, rate, ends_at, probes, stopped, state):
    node = Guarded("arm", sleep=0.003, late=late)
    sched = tavik.Scheduler()
    sched.add(node, rate=rate, budget=0.8 / rate, deadline=0.95 / rate)
    sched.add(Counter("watch", on_tick=lambda w: ends_at(node) and sched.stop()))
    sched.run_for(30.0)
    assert node.safed_at == [10]
    assert node.ticks - 10 in probes
    stats = sched.get_node_stats("arm")
    assert (stats["health"], stats["stopped"], stats["state"]) == ("Isolated", stopped, state), (stats, sched.status())
    # Isolation and a kill leave the safety state alone (only the safe-state
    # hook moves it), and status() shows no state for a normal one.
    assert sched.safety_stats()["state"] == "Normal"
    assert not [line for line in sched.status().split("\n") if line.startswith("Safety State:")]
    assert health_lines(sched)[0] == f"  1 healthy, 0 warning, 0 unhealthy, 1 isolated, {int(stopped)} stopped"
    assert health_lines(sched)[1] == (f"    - arm: STOPPED ({state})" if stopped else "    - arm: ISOLATED")


def restart_once(builder):
    return builder.failure_policy("restart", max_retries=1, backoff_ms=1)


@pytest.mark.parametrize(
    "policy, failures, reason",
    [(lambda b: b.failure_policy("fatal"), 1, "fatal"),
     (restart_once, 2, "restart, retries exhausted")],
    ids=["fatal", "restart"],
)
def test_a_failure_policy_that_ends_the_run_says_so(policy, failures, reason):
    node = Guarded("arm", fails=lambda n: True)
    other = Guarded("other")
    sched = tavik.Scheduler()
    policy(sched.node(node)).build()
    sched.add(other, order=1)
    assert sched.run_for(5.0) is None  # the run ends at the failure, well before its limit
    assert node.ticks == failures
    stats = sched.get_node_stats("arm")
    assert stats["stopped"] is True
    assert stats["state"].startswith(f"Crashed: stopped by its failure policy ({reason}) after: ")
    assert f"ValueError: jammed at {failures}" in stats["state"]
    assert sched.get_node_stats("other")["state"] == "Stopped"
    assert sched.safety_stats()["state"] == "Normal"
    status = sched.status().split("\n")
    assert "  Last run ended: Node 'arm' stopped by its failure policy" in status
    assert health_lines(sched)[1].startswith("    - arm: STOPPED (Crashed: stopped by its failure policy")


def test_an_emergency_stop_safes_every_node_and_ends_the_run():
    # The real-time node misses its deadline on its own thread; its miss
    # policy latches the emergency stop. Every node, on whatever thread, then
    # enters its safe state once.
    arm = Guarded("arm", sleep=0.01, late=lambda n: n == 5)
    cpu = Guarded("cpu")
    main = Guarded("main")
    sched = tavik.Scheduler()
    sched.add(arm, rate=100, budget=0.002, deadline=0.003, on_miss=tavik.Miss.STOP)
    sched.node(cpu).compute().build()
    sched.add(main)
    assert sched.run_for(5.0) is None
    assert (arm.safed, cpu.safed, main.safed) == (1, 1, 1)
    assert sched.safety_stats()["state"] == "EmergencyStop"
    status = sched.status().split("\n")
    assert "Safety State: EmergencyStop" in status
    assert "  Last run ended: Emergency stop: RT node 'arm' deadline miss escalated to emergency stop" in status


def test_a_run_after_a_latched_emergency_stop_does_not_start_and_says_why(capfd):
    # An emergency stop is final for its scheduler: the next run initialises,
    # ticks and shuts down nothing, and one line says why it ended at once.
    arm = Guarded("arm", sleep=0.01, late=lambda n: n == 5)
    main = Guarded("main")
    sched = tavik.Scheduler(name="stopped_arm")
    sched.add(arm, rate=100, budget=0.002, deadline=0.003, on_miss=tavik.Miss.STOP)
    sched.add(main)
    sched.run_for(5.0)
    assert sched.safety_stats()["state"] == "EmergencyStop"
    counts = [(n.inits, n.ticks, n.shutdowns, n.safed) for n in (arm, main)]
    capfd.readouterr()
    assert sched.run_for(5.0) is None
    out = capfd.readouterr().out
    assert [(n.inits, n.ticks, n.shutdowns, n.safed) for n in (arm, main)] == counts
    cause = "RT node 'arm' deadline miss escalated to emergency stop"
    assert out.splitlines() == [
        f"[SCHEDULER] 'stopped_arm' did not start this run: its emergency stop is latched ({cause}), and an emergency "
        "stop is final. No node was initialised or ticked; make a new Scheduler to run again."]
    status = sched.status().split("\n")
    assert f"  Last run ended: Not started: the emergency stop is latched ({cause})" in status


def test_tick_once_after_a_latched_emergency_stop_ticks_nothing_and_says_why_once(capfd):
    # The cycle that latches the emergency stop acts on it (every node safed
    # once), even though the latching failure cuts it short. As a run does not
    # start, a cycle then ticks nothing: every later call fails without a
    # tick, the first one says why, and the status says so.
    # A scheduler an earlier test left to the garbage collector shuts its
    # nodes down when collected, with a line of its own: gone before this
    # test reads its lines.
    gc.collect()
    arm = Guarded("arm", sleep=0.01, late=lambda n: n == 2)
    main = Guarded("main")
    sched = tavik.Scheduler(name="stepped_arm")
    sched.add(arm, budget=0.002, deadline=0.003, on_miss=tavik.Miss.STOP)
    sched.add(main)
    sched.tick_once()
    capfd.readouterr()
    # The deadline miss latches the emergency stop and fails the cycle, which
    # acts on the stop at once: every node safed before the call returns.
    with pytest.raises(RuntimeError, match="Fatal node failure during tick_once"):
        sched.tick_once()
    assert sched.safety_stats()["state"] == "EmergencyStop"
    assert (arm.safed, main.safed) == (1, 1)
    assert "Emergency stop activated - shutting down scheduler" in capfd.readouterr().out.splitlines()
    ticks = (arm.ticks, main.ticks)
    cause = r"Deadline miss in 'arm': \S+ > 3ms"
    for _ in range(3):
        # A documented condition, not an internal error: no source location.
        with pytest.raises(RuntimeError, match=rf"^Resource error: Scheduler 'stepped_arm' ticks no node: its "
                                               rf"emergency stop is latched \({cause}\), and an emergency stop is "
                                               r"final\. Make a new Scheduler to run again\.$"):
            sched.tick_once()
    assert (arm.ticks, main.ticks) == ticks
    assert (arm.safed, main.safed) == (1, 1)
    out = capfd.readouterr().out.splitlines()
    assert len(out) == 1, out
    assert re.fullmatch(
        rf"\[SCHEDULER\] 'stepped_arm' did not tick this cycle: its emergency stop is latched \({cause}\), and an "
        r"emergency stop is final\. No node was initialised or ticked; make a new Scheduler to run again\.", out[0])
    assert any(re.fullmatch(rf"  Last run ended: Not started: the emergency stop is latched \({cause}\)", line)
               for line in sched.status().split("\n"))


def test_the_black_box_records_what_happened(project_dir):
    # Configured with the scheduler, before any node is added.
    sched = tavik.Scheduler(config=tavik.SchedulerConfig().blackbox_mb(1))
    arm = Guarded("arm", sleep=0.01, late=lambda n: n == 3)
    sched.add(arm, rate=200, budget=0.002, deadline=0.003, on_miss=tavik.Miss.STOP)
    sched.add(Guarded("other", ), rate=200)
    sched.run_for(5.0)
    with open(project_dir / ".tavik" / "blackbox" / "blackbox.json") as f:
        events = [record["event"] for record in json.load(f)["events"]]
    kinds = [next(iter(e)) for e in events]
    assert kinds[0] == "SchedulerStart" and kinds[-1] == "SchedulerStop"
    assert events[0]["SchedulerStart"]["node_count"] == 2
    assert events[0]["SchedulerStart"]["config"] == "rate=200Hz"
    cause = "RT node 'arm' deadline miss escalated to emergency stop"
    assert {"EmergencyStop": {"reason": f"Safety monitor triggered emergency stop: {cause}"}} in events
    assert events[-1]["SchedulerStop"]["reason"] == f"Emergency stop: {cause}"


# Puts a FIFO at .tavik/blackbox/<argv[1]>, then runs a scheduler with a
# black box until its node's first tick stops it.
BLACK_BOX_FIFO = """
    import os, sys, tavik
    os.makedirs(".tavik/blackbox")
    os.mkfifo(os.path.join(".tavik/blackbox", sys.argv[1]))
    class Once:
        name = "once"
        def init(self): pass
        def tick(self): sched.stop()
        def shutdown(self): pass
    sched = tavik.Scheduler(config=tavik.SchedulerConfig().blackbox_mb(1))
    sched.add(Once())
    sched.run()
    print("ran")
"""


@pytest.mark.parametrize("fifo", ["blackbox.wal", "blackbox.json"])
def test_a_fifo_in_place_of_a_black_box_file_holds_no_run(project_dir, fifo):
    try:
        done = subprocess.run([sys.executable, "-c", textwrap.dedent(BLACK_BOX_FIFO), fifo], cwd=project_dir,
                              capture_output=True, text=True, timeout=60)
    except subprocess.TimeoutExpired:
        pytest.fail(f"a run waits for good on a FIFO at .tavik/blackbox/{fifo}")
    assert done.returncode == 0, done.stdout + done.stderr
    lines = done.stdout.splitlines()
    assert lines[-1] == "ran", lines
    refusal = (f"[BLACKBOX] Failed to save: Black box file {project_dir}/.tavik/blackbox/blackbox.json is a FIFO, "
               "not a regular file; refusing to use it")
    if fifo == "blackbox.json":
        assert refusal in lines, lines
    else:
        # The log is not written; the dump is.
        assert not any("[BLACKBOX]" in line for line in lines), lines
        with open(project_dir / ".tavik" / "blackbox" / "blackbox.json") as f:
            assert next(iter(json.load(f)["events"][-1]["event"])) == "SchedulerStop"


# --- watchdogs: fed on every class of node, and a hung tick is caught while
# it hangs; afterwards every report blames the node that hung.
@pytest.mark.parametrize(
    "build",
    [lambda s, n: s.node(n).watchdog(0.05).build(),
     lambda s, n: s.node(n).compute().watchdog(0.05).build(),
     lambda s, n: (s.tick_once(), s.node(n).watchdog(0.05).build())],
    ids=["main_thread", "compute", "added_after_a_first_cycle"],
)
def test_a_hung_tick_trips_its_watchdog(capfd, project_dir, build):
    hung = Guarded("hung", sleep=0.6, late=lambda n: n == 3)
    sched = tavik.Scheduler(config=tavik.SchedulerConfig().blackbox_mb(1))
    build(sched, hung)
    started = time.monotonic()
    sched.run_for(60.0)
    assert time.monotonic() - started < 30.0  # ended by the emergency stop, not the limit
    assert hung.ticks == 3
    assert hung.safed == 1
    assert sched.safety_stats()["state"] == "EmergencyStop"
    assert " Watchdog critical: 'hung' (3x timeout)" in capfd.readouterr().out

    # The hung tick is a failed tick of an isolated node, and its watchdog
    # stays expired: the README's loop over get_all_nodes() finds it.
    found = [(n["name"], n["health"], n["successful_ticks"], n["failed_ticks"])
             for n in sched.get_all_nodes() if n["stopped"] or n["health"] != "Healthy"]
    assert found == [("hung", "Isolated", 2, 1)]
    assert sched.safety_stats()["watchdog_expirations"] == 1
    assert health_lines(sched) == ["  0 healthy, 0 warning, 0 unhealthy, 1 isolated, 0 stopped", "    - hung: ISOLATED"]
    with open(project_dir / ".tavik" / "blackbox" / "blackbox.json") as f:
        events = [record["event"] for record in json.load(f)["events"]]
    errors = [e["NodeError"] for e in events if "NodeError" in e]
    assert [(e["name"], e["severity"]) for e in errors] == [("hung", "Fatal")]
    assert re.fullmatch(r"Watchdog: tick ran \S+, more than 3x its 50ms time-out", errors[0]["error"])


@pytest.mark.parametrize("setup", [lambda b: b, lambda b: b.compute()], ids=["main_thread", "compute"])
def test_a_critical_node_that_ticks_is_fed(capfd, setup):
    node = Counter("steady")
    sched = tavik.Scheduler()
    setup(sched.node(node)).build()
    sched.tick_once()  # the monitor exists from the first cycle on
    sched.add_critical_node("steady", 100)
    capfd.readouterr()
    # Sixty ticks at 100 Hz outlast the critical point (three timeouts) twice
    # over, so an unfed watchdog would be reported; a timeout of 100 ms lets a
    # loaded machine run a tick a good while late. The limit only bounds a
    # run that never gets there.
    node.on_tick = lambda n: n.ticks == 61 and sched.stop()
    sched.run_for(30.0)
    out = capfd.readouterr().out
    assert node.ticks >= 61
    assert " Watchdog" not in out, out
    assert sched.safety_stats()["state"] == "Normal"


def critical_after_a_cycle(sched, node):
    sched.add(node)
    sched.tick_once()  # the monitor exists from the first cycle on
    sched.add_critical_node(node.name, 50)


# A run filtered to some nodes (tick_for) never ticks the others, whatever
# their class: their watchdogs rest through it, and are graded again in a run
# that ticks them, where a hung tick trips them.
@pytest.mark.parametrize(
    "watch",
    [lambda s, n: s.node(n).watchdog(0.05).build(),
     critical_after_a_cycle,
     lambda s, n: s.node(n).compute().watchdog(0.05).build()],
    ids=["main_thread", "critical", "compute"],
)
def test_a_node_kept_out_of_a_run_has_its_watchdog_rest(capfd, watch):
    idle = Guarded("idle", sleep=0.6)
    busy = Guarded("busy")
    sched = tavik.Scheduler()
    watch(sched, idle)
    sched.add(busy)
    ticks = idle.ticks
    idle.late = lambda n: n == ticks + 3  # its third tick from here hangs
    # A hundred ticks at 100 Hz: twenty time-outs of the idle node's watchdog.
    busy.on_tick = lambda n: n.ticks == 100 and sched.stop()
    sched.tick_for(["busy"], 10.0)
    out, err = capfd.readouterr()
    assert "EMERGENCY STOP" not in err, err
    assert " Watchdog" not in out and "Emergency stop activated" not in out, out
    assert (idle.ticks, idle.safed) == (ticks, 0)
    assert sched.safety_stats()["state"] == "Normal"
    assert (busy.ticks, busy.safed, sched.safety_stats()["watchdog_expirations"]) == (100, 0, 0)

    sched.run_for(5.0)
    assert idle.safed == 1
    assert sched.safety_stats()["state"] == "EmergencyStop"
    assert " Watchdog critical: 'idle' (3x timeout)" in capfd.readouterr().out


def test_telemetry_reports_every_node_with_its_misses_and_overruns(project_dir):
    path = project_dir / "telemetry.json"
    sched = tavik.Scheduler(config=tavik.SchedulerConfig().telemetry(str(path)))
    late = Guarded("late", sleep=0.004, late=lambda n: n % 2 == 0)
    sched.add(late, rate=100, budget=0.002, deadline=0.003)
    cpu = Guarded("cpu")
    sched.node(cpu).compute().build()
    # The run ends once the executors' nodes have ticked ten times each,
    # however late a loaded machine runs their threads; the limit only bounds
    # a run in which one never does.
    main = Guarded("main")
    main.on_tick = lambda n: cpu.ticks >= 10 and late.ticks >= 10 and sched.stop()
    sched.add(main)
    sched.run_for(30.0)
    assert cpu.ticks >= 10 and late.ticks >= 10
    with open(path) as f:
        metrics = json.load(f)["metrics"]
    by_node = {}
    for m in metrics:
        if "node" in m["labels"]:
            by_node.setdefault(m["labels"]["node"], {})[m["name"]] = next(iter(m["value"].values()))
    nodes_active = [m for m in metrics if m["name"] == "nodes_active"]
    assert nodes_active[0]["value"] == {"Gauge": 3.0}
    assert sorted(by_node) == ["cpu", "late", "main"]
    for name, values in by_node.items():
        assert values["node_tick_count"] > 0, name
        assert {"node_deadline_misses", "node_budget_overruns"} <= set(values), name
    assert by_node["late"]["node_deadline_misses"] > 0
    assert by_node["late"]["node_budget_overruns"] > 0
    assert by_node["main"]["node_deadline_misses"] == 0
