"""A node with a rate and no execution class is a real-time node with a
budget of 80 % and a deadline of 95 % of its period, however the rate is
given; such nodes keep their rates in simulated time, and more of them than
real-time CPUs still run (sharing CPUs, with one warning per CPU). Every way
of giving a rate takes the same range."""

import math
import os

import pytest

import tavik
from scheduler_nodes import Counter


class Stamped(Counter):
    """Counts its ticks and records the scheduler's time of each."""

    def __init__(self, name, rate):
        super().__init__(name, rate)
        self.stamps = []

    def tick(self):
        super().tick()
        self.stamps.append(tavik.time_now())


@pytest.mark.parametrize(
    "how, source",
    [(lambda s, name: s.add(Counter(name), rate=30.0), "add(rate=)"),
     (lambda s, name: s.add(Counter(name, rate=30.0)), "its rate attribute"),  # the object's own `rate`
     (lambda s, name: s.node(Counter(name)).rate(30.0).build(), ".rate()")],
    ids=["add", "attribute", "builder"],
)
def test_a_rate_without_a_class_makes_a_real_time_node(capfd, how, source):
    sched = tavik.Scheduler()
    for i in range(10):
        how(sched, f"cam{i}")
    out = capfd.readouterr().out
    assert out.count("Added RT node 'cam") == 10
    assert "Added RT node 'cam9' with priority 0 at 30.0Hz" in out
    # Said for every node, naming where its rate came from.
    assert out.count("Note:") == 10
    for i in range(10):
        assert (f"  Note: 'cam{i}' is real-time (from {source}). Budget 26.7ms, deadline 31.7ms were derived, and "
                "sustained misses will reduce its rate and then isolate it. Set .budget()/.deadline() to choose "
                "them, or an execution class (.compute(), .async_io()) to opt out.\n") in out
    assert sched.get_node_stats("cam9")["rate_hz"] == 100.0  # its statistics show the scheduler's tick rate


@pytest.mark.parametrize(
    "timing, said",
    [({}, "Budget 16.0ms, deadline 19.0ms were derived"),
     ({"budget": 0.005}, "Deadline 19.0ms was derived (budget 5.0ms given)"),
     ({"deadline": 0.018}, "Budget 16.0ms was derived (deadline 18.0ms given)")],
    ids=["both", "deadline", "budget"],
)
def test_the_note_says_which_timing_the_rate_gave(capfd, timing, said):
    # Said whatever `verbose` is: the scheduler's progress lines are not.
    tavik.Scheduler(verbose=False).add(Counter("cam"), rate=50.0, **timing)
    out = capfd.readouterr().out
    assert f"{said}, and sustained misses will reduce its rate" in out
    assert "Added" not in out


def test_a_rate_with_a_class_keeps_the_class_and_derives_nothing(capfd):
    sched = tavik.Scheduler()
    sched.node(Counter("cam")).rate(30.0).compute().build()
    out = capfd.readouterr().out
    assert "Added node 'cam' with priority 0 at 30.0Hz" in out
    assert "Note:" not in out


def test_the_scheduler_watchdog_covers_nodes_with_a_rate(capfd):
    sched = tavik.Scheduler(config=tavik.SchedulerConfig().watchdog_ms(500))
    sched.add(Counter("arm", rate=100.0))
    sched.add(Counter("logger"))
    sched.tick_once()
    err = capfd.readouterr().err
    assert "1 node(s) are NOT watched: logger." in err


# Every way a node gets a rate, each returning what the call returned.
RATE_ENTRY_POINTS = {
    "add": lambda s, r: s.add(Counter("n"), rate=r),
    "attribute": lambda s, r: s.add(Counter("n", rate=r)),
    "builder": lambda s, r: s.node(Counter("n")).rate(r),
    "set_node_rate": lambda s, r: s.set_node_rate("n", r),
}


@pytest.mark.parametrize("entry", RATE_ENTRY_POINTS)
@pytest.mark.parametrize("rate, shown", [(0, "0"), (-0.0, "-0"), (-1.5, "-1.5"), (10000.5, "10000.5"),
                                         (1e6, "1000000"), (math.nan, "NaN"), (math.inf, "inf"),
                                         (-math.inf, "-inf"), (1e-10, "1e-10"), (1e-12, "1e-12"),
                                         (5e-324, "5e-324"), (1e20, "1e+20")])
def test_every_entry_point_refuses_a_rate_outside_the_one_range(entry, rate, shown):
    # set_node_rate's refusal is a RuntimeError whose text begins with its
    # own words; the range's text follows them. Elsewhere a value that is no
    # frequency at all (not above 0, or not finite) is first said to be none.
    sched = tavik.Scheduler()
    raised, head = ValueError, ""
    if entry == "set_node_rate":
        raised, head = RuntimeError, "Rate must be between 0 and 10000 Hz: "
    elif not 0 < rate < math.inf:
        head = f"frequency must be finite and positive (got {shown}): "
    with pytest.raises(raised) as info:
        RATE_ENTRY_POINTS[entry](sched, rate)
    assert type(info.value) is raised
    assert str(info.value) == f"{head}rate must be greater than 0 (at least 1e-09 Hz) and at most 10000 Hz (got {shown})"
    assert sched.get_node_count() == 0


@pytest.mark.parametrize("entry", RATE_ENTRY_POINTS)
@pytest.mark.parametrize("rate, shown", [(10000, "10000.0"), (1e-9, "1e-09"), (5, "5.0")])
def test_every_entry_point_takes_the_edges_of_the_range(capfd, entry, rate, shown):
    sched = tavik.Scheduler()
    if entry == "set_node_rate":
        sched.add(Counter("n"))
    capfd.readouterr()
    made = RATE_ENTRY_POINTS[entry](sched, rate)
    if entry == "builder":
        made.build()
    out = capfd.readouterr().out
    # The node's own rate, as its line says it (its statistics show the
    # scheduler's tick rate).
    assert (f"Set node 'n' rate to {shown} Hz" if entry == "set_node_rate" else f" at {shown}Hz") in out, out


def _set_rate(rate):
    sched = tavik.Scheduler()
    sched.add(Counter("n"))
    sched.set_node_rate("n", rate)


# Rates and durations in texts are short: the shortest digits that read back
# (an exponent for the tiny and the huge), and a unit that fits.
@pytest.mark.parametrize(
    "action, said",
    [(lambda: tavik.Scheduler().add(Counter("slow"), rate=1e-9),
      "Added RT node 'slow' with priority 0 at 1e-09Hz"),
     (lambda: tavik.Scheduler().add(Counter("slow"), rate=1e-9),
      "Note: 'slow' is real-time (from add(rate=)). Budget 800000000s, deadline 950000000s were derived"),
     (lambda: tavik.Scheduler().add(Counter("fast"), rate=1000, budget=5e-6),  # 0.95 ms, shown as it reads
      "Deadline 1.0ms was derived (budget 5\u00b5s given)"),
     (lambda: tavik.Scheduler().node(Counter("cam")).rate(0.05).compute().build(),
      "Added node 'cam' with priority 0 at 0.05Hz"),
     (lambda: _set_rate(1e-9), "Set node 'n' rate to 1e-09 Hz")],
    ids=["added", "note", "microseconds", "compute", "set_rate"],
)
def test_rates_and_durations_in_texts_are_short(capfd, action, said):
    action()
    assert said in capfd.readouterr().out


MIXED = (7.0, 20.0, 30.0, 50.0, 60.0, 100.0, 150.0, 500.0)


def test_the_mixed_rate_set_ticks_each_node_at_its_rate_in_simulated_time(capfd):
    sched = tavik.Scheduler(deterministic=True)
    nodes = [Stamped(f"at_{r:g}", r) for r in MIXED]
    for node in nodes:
        sched.add(node)
    assert capfd.readouterr().out.count("Added RT node") == len(MIXED)
    for _ in range(5000):  # 10 s of simulated time at the fastest node's 500 Hz
        sched.tick_once()
    for node in nodes:
        # The first tick one period after the start: 10 s hold 10 r - 1 ticks.
        assert node.ticks == round(10 * node.rate) - 1, node.name
        s = node.stamps
        achieved = (len(s) - 1) / (s[-1] - s[0])
        assert achieved == pytest.approx(node.rate, rel=0.01), node.name


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="a single CPU pins no real-time chain")
def test_more_real_time_nodes_than_real_time_cpus_still_run(capfd, host_tree):
    # Without a CPU list of its own the scheduler gives its real-time chains
    # the last CPU: three chains share it. (A `cores` list would also pin
    # this thread, the one that runs the scheduler.)
    sched = tavik.Scheduler()

    def end_once_all_ticked(node):
        if all(n.ticks > 0 for n in nodes):
            sched.stop()

    nodes = [Counter(f"at_{r:g}", rate=r, on_tick=end_once_all_ticked) for r in (50.0, 100.0, 200.0)]
    for node in nodes:
        sched.add(node)
    # The run ends once every node has ticked, however long the shared CPU
    # takes to give each its turn; the limit only bounds a run where one never
    # does.
    assert sched.run_for(60.0) is None
    out = capfd.readouterr().out
    assert "Starting RT executor with 3 RT nodes on dedicated thread" in out
    cpu = host_tree.numbers[-1]  # the last CPU the process may use
    # One warning for the CPU, naming the chains that share it.
    assert out.count("[RT] WARNING: RT chains") == 1
    assert (f"[RT] WARNING: RT chains 'at_50', 'at_100' and 'at_200' are all pinned to CPU {cpu} (there are more RT "
            "chains than RT CPUs, so the round-robin wrapped).") in out
    assert "Scheduler reached time limit" not in out
    assert all(node.ticks > 0 for node in nodes), [node.ticks for node in nodes]
    assert all((node.inits, node.shutdowns) == (1, 1) for node in nodes)
