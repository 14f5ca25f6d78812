"""Python real-time nodes share the interpreter lock with the program's other
Python threads: while a run has real-time nodes the switch interval is a
quarter of their shortest period, so a busy thread delays a tick by a
fraction of its period, and the interval comes back when the run ends."""

import statistics
import sys
import threading
import time

import pytest

import tavik
from scheduler_nodes import Counter

DEFAULT = 0.005


@pytest.fixture(autouse=True)
def default_interval():
    sys.setswitchinterval(DEFAULT)
    yield
    sys.setswitchinterval(DEFAULT)


class Reader(Counter):
    """Notes the switch interval in effect during its ticks."""

    def __init__(self, name="reader"):
        super().__init__(name)
        self.seen = []

    def tick(self):
        super().tick()
        self.seen.append(sys.getswitchinterval())


@pytest.mark.parametrize(
    "tick_rate, options, during",
    [(100, {"rate": 500, "budget": 0.001}, 0.0005),  # a quarter of 2 ms
     (100, {"budget": 0.001}, 0.0025),  # no rate: a quarter of the 10 ms tick period
     (10, {"budget": 0.001}, DEFAULT),  # a quarter of 100 ms is longer than the interval
     (100, {}, DEFAULT)],  # not a real-time node
    ids=["500Hz", "tick_period", "slow", "not_rt"],
)
def test_the_interval_during_a_cycle_and_after_it(tick_rate, options, during):
    node = Reader()
    sched = tavik.Scheduler(config=tavik.SchedulerConfig().rate(tick_rate))
    sched.add(node, **options)
    for _ in range(200):  # a node with a rate ticks once it is due
        sched.tick_once()
        if node.seen:
            break
        time.sleep(0.001)
    assert node.seen == [pytest.approx(during)]
    assert sys.getswitchinterval() == pytest.approx(DEFAULT)


def test_an_interval_the_program_sets_during_a_run_is_kept():
    node = Counter("setter", on_tick=lambda n: sys.setswitchinterval(0.001))
    sched = tavik.Scheduler()
    sched.add(node, budget=0.001)
    sched.tick_once()
    assert sys.getswitchinterval() == pytest.approx(0.001)


class LockWaits:
    """A 500 Hz real-time node ticking beside a busy Python thread. At each
    tick that found the busy thread running after the tick began (so it had
    to wait for the interpreter lock), it notes how long that thread went on
    running: the time the busy thread kept the lock from it. With `interval`
    it sets that switch interval in its init, which the run keeps. The run
    ends once `wanted` such ticks are noted."""

    name = "arm_ctl"

    def __init__(self, sched, busy_ran, interval=None, wanted=20):
        self.sched, self.busy_ran, self.interval, self.wanted = sched, busy_ran, interval, wanted
        self.kept, self.seen = [], set()

    def init(self):
        if self.interval is not None:
            sys.setswitchinterval(self.interval)

    def tick(self):
        # When this tick began, on the monotonic clock: the scheduler's clock
        # has run (time_now() - time_elapsed()) since the tick began.
        began = time.monotonic() - (tavik.time_now() - tavik.time_elapsed())
        if self.busy_ran[0] > began:
            self.kept.append(self.busy_ran[0] - began)
        self.seen.add(sys.getswitchinterval())
        if len(self.kept) >= self.wanted:
            self.sched.stop()

    def shutdown(self):
        pass


def lock_waits_beside_a_busy_thread(interval=None):
    """The node's notes over a run beside a thread that runs Python code
    without pause, noting when it last ran."""
    busy_ran, stop = [0.0], threading.Event()

    def busy():
        while not stop.is_set():
            busy_ran[0] = time.monotonic()

    sched = tavik.Scheduler(verbose=False)
    node = LockWaits(sched, busy_ran, interval)
    # A budget and deadline no wait reaches: no miss degrades the node, which
    # ticks on at 500 Hz in both runs; its period alone sets the interval.
    sched.add(node, rate=500, budget=0.1, deadline=0.1)
    thread = threading.Thread(target=busy)
    thread.start()
    try:
        # The run ends at the node's last note; the limit only bounds a run
        # that never gets there.
        sched.run_for(20.0)
    finally:
        stop.set()
        thread.join()
    assert len(node.kept) >= node.wanted, node.kept
    assert sys.getswitchinterval() == pytest.approx(DEFAULT)
    return node


def test_a_busy_python_thread_keeps_the_lock_from_a_500_hz_node_for_a_fraction_of_the_default_interval():
    # A thread holding the lock gives it up once the waiting tick has waited a
    # switch interval. With the default 5 ms every tick of a 2 ms period
    # waited about 5 ms behind the busy thread, missed its deadline, and the
    # node was killed by the degradation ladder. The same node with the
    # default interval set by the program is the measure here, run in turn
    # with the runtime's own, so that both meet the same load; medians leave
    # out the waits a loaded machine stretches by taking the CPU.
    ours, default = [], []
    for _ in range(3):
        node = lock_waits_beside_a_busy_thread()
        assert sorted(node.seen) == [pytest.approx(0.0005)]
        ours += node.kept
        node = lock_waits_beside_a_busy_thread(DEFAULT)
        assert sorted(node.seen) == [pytest.approx(DEFAULT)]
        default += node.kept
    assert statistics.median(ours) < statistics.median(default) / 2, (sorted(ours), sorted(default))
