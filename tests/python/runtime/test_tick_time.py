"""The tick-time functions inside and outside ticks, deterministic runs,
Priority and Rate."""

import inspect
import json
import math
import pathlib
import subprocess
import sys
import threading
import time

import pytest

import tavik
from scheduler_nodes import Counter, Sampler


def outside(fn, results):
    results.append(fn())


def test_outside_a_tick():
    results = {}

    def probe():
        results["first_now"] = tavik.time_now()
        time.sleep(0.01)
        results["later_now"] = tavik.time_now()
        results["rest"] = (tavik.time_dt(), tavik.time_elapsed(), tavik.time_tick(), tavik.time_budget_remaining())
        results["rng"] = [tavik.time_rng_float() for _ in range(100)]

    t = threading.Thread(target=probe)
    t.start()
    t.join()
    assert results["first_now"] < 0.005
    assert results["later_now"] > results["first_now"]
    assert results["rest"] == (0.0, 0.0, 0, math.inf)
    assert all(0.0 <= x < 1.0 for x in results["rng"]) and len(set(results["rng"])) == 100


@pytest.mark.parametrize("name", ["time_now", "time_dt", "time_elapsed", "time_tick", "time_budget_remaining",
                                  "time_rng_float"])
def test_signatures(name):
    fn = getattr(tavik, name)
    assert str(inspect.signature(fn)) == "()"
    with pytest.raises(TypeError):
        fn(1)


def deterministic_samples(rate=None, ticks=5, tick_rate=100.0):
    sched = tavik.Scheduler(config=tavik.SchedulerConfig().rate(tick_rate), deterministic=True)
    node = Sampler(rate=rate)
    sched.add(node)
    for _ in range(ticks):
        sched.tick_once()
    return node.samples


@pytest.mark.parametrize(
    "tick_rate, rate, times, dt",
    [(100.0, None, [0.0, 0.01, 0.02, 0.03, 0.04], 0.01),
     (50.0, None, [0.0, 0.02, 0.04, 0.06, 0.08], 0.02),
     (100.0, 50.0, [0.02, 0.04], 0.02),  # every other cycle
     (100.0, 200.0, [0.005, 0.01, 0.015, 0.02], 0.005)],  # the loop follows the faster node
)
def test_deterministic_time_steps_one_period_per_cycle(tick_rate, rate, times, dt):
    # The clock moves one loop period per cycle; a node with a rate ticks at
    # it on that clock, the first time one period after the start.
    samples = deterministic_samples(rate, tick_rate=tick_rate)
    assert [s[0] for s in samples] == pytest.approx(times, abs=1e-12)
    assert all(s[1] == pytest.approx(dt) for s in samples)
    assert [s[2] for s in samples] == list(range(len(times)))
    assert [s[6] for s in samples] == pytest.approx(times, abs=1e-12)


class ThreadNoting(Counter):
    """Notes the thread of each tick and the simulated time it saw."""

    def __init__(self, name):
        super().__init__(name)
        self.threads, self.times = set(), []

    def tick(self):
        super().tick()
        self.threads.add(threading.current_thread())
        self.times.append(round(tavik.time_now(), 6))


def test_deterministic_mode_is_in_the_readme_and_ticks_every_class_on_the_calling_thread():
    sched = tavik.Scheduler(deterministic=True)
    rated, computing, waiting, plain = (ThreadNoting(n) for n in ("rated", "computing", "waiting", "plain"))
    sched.add(rated, rate=20.0)  # a real-time node outside deterministic mode
    sched.node(computing).compute().build()
    sched.node(waiting).async_io().build()
    sched.add(plain)
    sched.run_for(0.2)
    for node in (rated, computing, waiting, plain):
        assert node.threads == {threading.main_thread()}, node.name
    # The loop's 10 ms cycles on the simulated clock; the 20 Hz node ticks
    # once in five of them.
    assert plain.times == [round(i * 0.01, 6) for i in range(20)]
    assert rated.times == [0.05, 0.1, 0.15]
    readme = " ".join((pathlib.Path(__file__).resolve().parents[3] / "README.md").read_text().split())
    assert "`tavik.Scheduler(deterministic=True)` makes a scheduler that runs on a simulated clock" in readme
    assert ("Every node, whatever its class, ticks on the calling thread, one after another in a fixed order "
            in readme)
    assert "Nodes keep their rates on the simulated clock (a 10 Hz node ticks once in 10 cycles at 100 Hz)." in readme


def test_deterministic_steps_add_up_to_the_simulated_time():
    # A 30 Hz node under a 100 Hz loop ticks on 10 ms cycles, 30 or 40 ms
    # apart: integrating 1 m/s over its steps covers the time that passed.
    class Integrator:
        name = "integrator"
        rate = 30.0

        def __init__(self):
            self.x = 0.0
            self.stamps = []
            self.steps = []

        def init(self):
            pass

        def tick(self):
            self.x += 1.0 * tavik.time_dt()
            self.stamps.append(tavik.time_now())
            self.steps.append(tavik.time_dt())

        def shutdown(self):
            pass

    sched = tavik.Scheduler(deterministic=True)
    node = Integrator()
    sched.add(node)
    for _ in range(100):  # one simulated second
        sched.tick_once()
    assert len(node.stamps) == 29  # at 30 Hz, the first one period after the start
    assert node.steps[0] == pytest.approx(1 / 30)
    assert node.steps[1:] == pytest.approx([b - a for a, b in zip(node.stamps, node.stamps[1:])], abs=1e-12)
    assert set(round(s, 9) for s in node.steps[1:]) == {0.03, 0.04}
    assert node.x == pytest.approx(node.stamps[-1] - node.stamps[0] + 1 / 30)
    assert abs(node.x - 1.0) < 1 / 30


@pytest.mark.parametrize("execution_class", ["compute", "async_io"])
def test_an_executor_node_steps_by_the_time_since_its_previous_tick(execution_class):
    # On its executor's thread a node's time_dt() is the scheduler clock's
    # time since its previous tick (its period at the first), so integrating
    # over the steps covers the time that passed however late a tick came.
    sched = tavik.Scheduler()
    node = Sampler(rate=100.0)
    getattr(sched.node(node), execution_class)().build()
    stopper = Counter("stopper", on_tick=lambda n: len(node.samples) >= 20 and sched.stop())
    sched.add(stopper)
    sched.run_for(30.0)  # a limit only for a run in which the node never gets there
    starts = [s[6] for s in node.samples]  # time_elapsed(): the clock at each tick's start
    steps = [s[1] for s in node.samples]
    assert len(steps) >= 20
    assert steps[0] == pytest.approx(0.01)
    assert steps[1:] == pytest.approx([b - a for a, b in zip(starts, starts[1:])], abs=1e-9)


def test_deterministic_random_numbers_repeat_on_every_run():
    first, second = deterministic_samples(), deterministic_samples()
    assert [(s[3], s[4]) for s in first] == [(s[3], s[4]) for s in second]
    values = [v for s in first for v in (s[3], s[4])]
    assert len(set(values)) == len(values) and all(0.0 <= v < 1.0 for v in values)


class LoopNode:
    """One side of a closed control loop: reads one CmdVel topic, sends on
    another, and records when it ticked and what it read."""

    def __init__(self, name, reads, sends, gain):
        self.name, self.reads, self.sends, self.gain = name, reads, sends, gain
        self.seen = []

    def init(self):
        self.inp = tavik.Topic(tavik.CmdVel, endpoint=self.reads)
        self.out = tavik.Topic(tavik.CmdVel, endpoint=self.sends)

    def tick(self):
        msg = self.inp.recv()
        value = msg.linear if msg is not None else 0.0
        self.out.send(tavik.CmdVel(self.gain * (1.0 - value) * tavik.time_dt() + value, 0.0))
        self.seen.append((tavik.time_now(), value))

    def shutdown(self):
        pass


def test_a_deterministic_closed_loop_runs_to_its_simulated_limit_and_repeats():
    # The controller reads what the plant sends and the plant what the
    # controller sends: no dependency graph, so the nodes tick one after the
    # other, and the simulated clock still moves one period per cycle.
    def run(topics):  # fresh topics for each run, as two programs would have
        sched = tavik.Scheduler(deterministic=True)
        controller = LoopNode("controller", f"{topics}_odom", f"{topics}_cmd", 2.0)
        plant = LoopNode("plant", f"{topics}_cmd", f"{topics}_odom", 1.0)
        sched.add(controller)
        sched.add(plant)
        # Bounds a run whose clock stands still.
        sched.add(Counter("guard", on_tick=lambda n: n.ticks == 300 and sched.stop()))
        sched.run_for(1.0)
        return controller.seen, plant.seen

    first, second = run("loop_a"), run("loop_b")
    controller, plant = first
    assert [t for t, _ in controller] == pytest.approx([i * 0.01 for i in range(100)], abs=1e-12)
    assert [t for t, _ in plant] == [t for t, _ in controller]
    assert plant[-1][1] > 0.0 and controller[-1][1] > 0.0  # the loop carries values around
    assert first == second


# A plant and a P-controller closing a loop over two topics, the controller
# first by its `order`; `trace()` runs the program once and answers who
# ticked when and what it read. Run here and, as a program, in a process of
# its own.
CLOSED_LOOP_PROGRAM = """
import tavik

def trace():
    seen = []

    class Plant:
        name = "plant"

        def init(self):
            self.cmd = tavik.Topic(tavik.CmdVel, endpoint="det_loop_cmd")
            self.pose = tavik.Topic(tavik.Pose2D, endpoint="det_loop_pose")
            self.x, self.v = 0.0, 0.0

        def tick(self):
            msg = self.cmd.recv()
            if msg is not None:
                self.v = msg.linear
            self.x += self.v * tavik.time_dt()
            self.pose.send(tavik.Pose2D(self.x, 0.0, 0.0))
            seen.append(("plant", tavik.time_tick(), tavik.time_now(), self.v))

        def shutdown(self):
            pass

    class Controller:
        name = "controller"

        def init(self):
            self.pose = tavik.Topic(tavik.Pose2D, endpoint="det_loop_pose")
            self.cmd = tavik.Topic(tavik.CmdVel, endpoint="det_loop_cmd")
            self.x = 0.0

        def tick(self):
            msg = self.pose.recv()
            while msg is not None:
                self.x = msg.x
                msg = self.pose.recv()
            self.cmd.send(tavik.CmdVel(2.0 * (1.0 - self.x), 0.0))
            seen.append(("controller", tavik.time_tick(), tavik.time_now(), self.x))

        def shutdown(self):
            pass

    sched = tavik.Scheduler(deterministic=True, verbose=False)
    sched.add(Plant(), rate=100, order=1)
    sched.add(Controller(), rate=50, order=0)
    sched.run_for(2)
    return [list(entry) for entry in seen]
"""


def test_a_deterministic_program_repeats_its_trace_in_the_process_and_in_a_fresh_one():
    # The nodes' topics are known to the process once the first run has used
    # them: the second run and a fresh process must still tick as the first,
    # the controller before the plant in every cycle that ticks both.
    program = {}
    exec(CLOSED_LOOP_PROGRAM, program)
    first, second = program["trace"](), program["trace"]()
    fresh = subprocess.run([sys.executable, "-c", CLOSED_LOOP_PROGRAM + "print(__import__('json').dumps(trace()))"],
                           capture_output=True, text=True, timeout=60)
    assert fresh.returncode == 0, fresh.stderr
    assert len(first) == 298
    assert second == first
    assert json.loads(fresh.stdout.splitlines()[-1]) == first
    by_time = {}
    for name, _, at, _ in first:
        by_time.setdefault(round(at, 9), []).append(name)
    both = [names for names in by_time.values() if len(names) == 2]
    assert len(both) == 99 and all(names == ["controller", "plant"] for names in both)
    assert [e for e in first if e[0] == "controller"][-1][3] > 0.9  # the loop drove the plant near 1.0


def test_budget_remaining_inside_a_tick():
    seen = []

    class Budgeted:
        name = "budgeted"

        def init(self):
            pass

        def tick(self):
            seen.append(tavik.time_budget_remaining())
            time.sleep(0.004)
            seen.append(tavik.time_budget_remaining())

        def shutdown(self):
            pass

    sched = tavik.Scheduler()
    sched.add(Budgeted(), budget=0.002, deadline=0.5)
    sched.tick_once()
    assert 0.0 < seen[0] <= 0.002 and seen[1] == 0.0
    plain = Sampler()
    sched2 = tavik.Scheduler()
    sched2.add(plain)
    sched2.tick_once()
    assert plain.samples[0][5] == math.inf


@pytest.mark.parametrize("text, value", [("Normal", 50), ("CRITICAL", 0), ("high", 10), ("low", 80),
                                         ("Background", 100), ("+7", 7), ("300", 300), ("007", 7),
                                         ("4294967295", 4294967295)])
def test_priority_from_string(text, value):
    assert tavik.Priority.from_string(text) == value


@pytest.mark.parametrize("text", ["", "+", "-1", " 5", "4294967296", "1_0", "Fast"])
def test_priority_from_string_refusals(text):
    with pytest.raises(ValueError) as info:
        tavik.Priority.from_string(priority=text)
    assert str(info.value) == (f"Invalid priority '{text}'. Use 'critical', 'high', 'normal', 'low', 'background', "
                               "or a numeric value (0-4294967295)")


@pytest.mark.parametrize("value, text", [(0, "critical"), (10, "high"), (50, "normal"), (80, "low"),
                                         (100, "background"), (7, "custom(7)"), (4294967295, "custom(4294967295)")])
def test_priority_to_string(value, text):
    assert tavik.Priority.to_string(value) == text


def test_priority_class():
    assert (tavik.Priority.CRITICAL, tavik.Priority.HIGH, tavik.Priority.NORMAL, tavik.Priority.LOW,
            tavik.Priority.BACKGROUND) == (0, 10, 50, 80, 100)
    with pytest.raises(TypeError):
        tavik.Priority()
    with pytest.raises(OverflowError):
        tavik.Priority.to_string(-1)
    with pytest.raises(TypeError):
        tavik.Priority.from_string(5)
    assert tavik.Priority.__module__ == "builtins"


# The refused value in plain decimal notation, with the fewest digits that
# read back to it.
@pytest.mark.parametrize("hz, text", [(0, "0"), (-1, "-1"), (float("inf"), "inf"), (float("-inf"), "-inf"),
                                      (float("nan"), "NaN"), (-0.00001, "-0.00001"), (-1e20, "-100000000000000000000"),
                                      (-2.5e-7, "-0.00000025")])
def test_rate_refusals(hz, text):
    with pytest.raises(ValueError) as info:
        tavik.Rate(hz)
    assert str(info.value) == f"Rate: frequency must be positive and finite (got {text})"


# A period longer than the runtime can wait (about 291 years) is refused,
# saying the bound; one just inside it is accepted.
@pytest.mark.parametrize("hz, text", [(1e-10, "0.0000000001"), (1e-12, "0.000000000001"),
                                      (5e-324, "0." + "0" * 323 + "5")])
def test_rate_too_low(hz, text):
    with pytest.raises(ValueError) as info:
        tavik.Rate(hz)
    assert str(info.value) == (f"Rate: frequency too low (got {text}): its period must be at most 9200000000 "
                               "seconds (about 291 years), a frequency of at least about 0.000000000109 Hz")


def test_rate_lowest_frequency():
    r = tavik.Rate(1.1e-10)
    assert r.period() == 9090909090.909091
    assert "at least about 0.000000000109" in tavik.Rate.__doc__


def test_rate_basics():
    r = tavik.Rate(30)
    assert r.period() == 0.033333333
    assert r.target_hz() == 1 / 0.033333333
    assert r.actual_hz() == r.target_hz()
    assert repr(r) == "Rate(target=30.0Hz, actual=30.0Hz)"
    with pytest.raises(TypeError):
        tavik.Rate("fast")


# One decimal, as "{:.1}" writes it: the binary value rounded half to even.
@pytest.mark.parametrize("hz, shown", [(0.05, "0.1"), (0.001, "0.0"), (0.25, "0.2"), (12.34, "12.3"), (30, "30.0"),
                                       (1e9, "1000000000.0"), (3e9, "inf")])
def test_rate_repr_has_one_decimal(hz, shown):
    assert repr(tavik.Rate(hz)) == f"Rate(target={shown}Hz, actual={shown}Hz)"


def test_rate_is_late_and_reset():
    r = tavik.Rate(10)
    assert r.is_late() is False
    time.sleep(0.11)
    assert r.is_late() is True
    r.reset()
    assert r.is_late() is False


def test_rate_keeps_its_frequency_and_reports_the_achieved_one():
    r = tavik.Rate(50)
    started = time.monotonic()
    # The achieved cycles as this loop sees them, smoothed as the rate does
    # (nine parts old, one part new): a loaded machine lengthens or, when the
    # rate catches up, shortens them, and the rate must report what it did.
    smoothed = None
    last = started
    for _ in range(25):
        time.sleep(0.01)  # work of half a period
        r.sleep()
        now = time.monotonic()
        smoothed = now - last if smoothed is None else 0.9 * smoothed + 0.1 * (now - last)
        last = now
    elapsed = time.monotonic() - started
    assert 0.45 < elapsed < 30.0  # never faster than its frequency
    # The achieved frequency (50 Hz on an idle machine), not 1 / work time
    # (100 Hz).
    assert abs(1.0 / r.actual_hz() - smoothed) < 0.25 * smoothed, (r.actual_hz(), 1.0 / smoothed)


def test_rate_sleep_releases_the_interpreter_lock_and_refuses_sharing():
    r = tavik.Rate(5)
    errors = []

    def other():
        time.sleep(0.05)
        try:
            r.actual_hz()
        except RuntimeError as e:
            errors.append(str(e))

    t = threading.Thread(target=other)
    t.start()
    r.sleep()  # about 0.2 s
    t.join()
    assert errors == ["Already mutably borrowed"]
