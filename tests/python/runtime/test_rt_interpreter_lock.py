"""Python real-time nodes share the interpreter lock with the program's other
Python threads: while a run has real-time nodes the switch interval is a
quarter of their shortest period, so a busy thread delays a tick by a
fraction of its period, and the interval comes back when the run ends."""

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


def spin(stop):
    x = 0
    while not stop.is_set():
        x += 1


def test_a_busy_python_thread_leaves_a_500_hz_node_its_deadlines():
    # Measured as deadline misses over 2 s of real time. With the default
    # interval every tick waited about 5 ms for the lock, missed its 1.9 ms
    # deadline, and the node was killed by the degradation ladder after 20.
    node = Counter("arm_ctl")
    sched = tavik.Scheduler()
    sched.add(node, rate=500, budget=0.0016, deadline=0.0019)
    stop = threading.Event()
    busy = threading.Thread(target=spin, args=(stop,))
    busy.start()
    try:
        sched.run_for(2.0)
    finally:
        stop.set()
        busy.join()
    stats = sched.safety_stats()
    misses = stats["deadline_misses"]
    assert node.ticks > 500, (node.ticks, stats)
    # A few misses on a loaded machine, none in a row long enough to degrade it.
    assert misses <= node.ticks // 5, (node.ticks, stats)
    assert sched.get_node_stats("arm_ctl")["health"] == "Healthy", (node.ticks, stats)
    assert sys.getswitchinterval() == pytest.approx(DEFAULT)
