"""A tick on an executor thread that has not returned when its run ends: the
run stops waiting for the thread 3 s after its stop began, one deadline for
every executor, and leaves it behind. That thread
never ticks again, in this run or a later one, nor ends one; when the tick
returns, it shuts its node down, once, and gives it back to the scheduler,
which lists the node meanwhile with a state saying why it is gone; that tick
counts as failed, and the node's health says what happened to it. Each
case is a program of its own, in a namespace of its own; the cases run side
by side, as each waits out the 3 s."""

import concurrent.futures
import os
import re

import pytest

from helpers import RUN_WHERE, run_in_own_namespace

ROOT = os.geteuid() == 0

# What every program below shares: a main-thread node that sends on the
# topic an event node waits on, and the slow node's place - the executor its
# first argument names.
PRELUDE = r"""
import builtins, sys, time, tavik

class Fast:
    name = "fast"
    def __init__(self):
        self.at = []  # when it ticked
    def init(self):
        self.topic = tavik.Topic("wake")
    def tick(self):
        self.at.append(time.monotonic())
        self.topic.send(1)  # an event node's tick
    def shutdown(self): pass

def place(s, node, kind, watchdog=0):
    builder = s.node(node)
    if watchdog:
        builder.watchdog(watchdog)
    if kind == "event":
        builder.on("wake")
    else:
        builder.rate(20)
        if kind == "compute":
            builder.compute()
        elif kind == "async_io":
            builder.async_io()
    builder.build()
"""

# The node's first tick sleeps past the first run and the 3 s the run waits
# for its thread; it returns during the second run (or soon after). The
# third run has the node again.
STALLED = PRELUDE + r"""
class Slow:
    name = "slow"
    def __init__(self):
        self.inits = self.ticks = self.shutdowns = 0
    def init(self):
        self.inits += 1
    def tick(self):
        self.ticks += 1
        if self.ticks == 1:
            time.sleep(4.5)
    def shutdown(self):
        self.shutdowns += 1

def listing(s):
    return [(n["name"], n["state"], n["stopped"]) for n in s.get_all_nodes()]

s = tavik.Scheduler()
slow = Slow()
place(s, slow, sys.argv[1])
s.add(Fast())
s.run_for(0.3)
print("first:", slow.ticks, slow.shutdowns, s.get_node_names(), listing(s), flush=True)
s.run_for(2.5)
for _ in range(2000):  # at most 20 s more: the tick returns at 4.5 s
    if slow.shutdowns:
        break
    time.sleep(0.01)
print("second:", slow.ticks, slow.shutdowns, s.get_node_names(), listing(s), flush=True)
s.run_for(0.3)
print("third:", slow.inits, slow.ticks > 1, slow.shutdowns, listing(s), flush=True)
"""

AWAY = ("Stopping: its tick had not returned when the run ended; it is shut down and comes back when that tick "
        "returns")

CASES = [("compute", "Compute"), ("async_io", "Async I/O"), ("real-time", "RT-thread 0"), ("event", "Event")]


# The stalled tick (or the node's shutdown once that tick has returned)
# raises KeyboardInterrupt or SystemExit during the second run, 1.2 s into
# it: the run that tick belonged to has ended, so it ends nothing - neither
# the second run nor the ticks of the Python nodes in it, nor the third run.
ENDING = PRELUDE + r"""
kind, where, raised = sys.argv[1:4]

class Slow:
    name = "slow"
    def __init__(self):
        self.ticks = 0
    def init(self): pass
    def tick(self):
        self.ticks += 1
        if self.ticks == 1:
            time.sleep(4.5)
            if where == "tick":
                raise getattr(builtins, raised)()
    def shutdown(self):
        if where == "shutdown":
            raise getattr(builtins, raised)()

s = tavik.Scheduler()
place(s, Slow(), kind)
fast = Fast()
s.add(fast)
s.run_for(0.3)
start = time.monotonic()
s.run_for(2.5)
print("second:", round(time.monotonic() - start, 1) >= 2.5, any(t > start + 1.8 for t in fast.at), flush=True)
start = time.monotonic()
s.run_for(0.3)
print("third:", round(time.monotonic() - start, 1) >= 0.3, any(t > start for t in fast.at), flush=True)
"""

ENDING_CASES = [("compute", "tick", "KeyboardInterrupt"), ("async_io", "tick", "SystemExit"),
                ("event", "tick", "KeyboardInterrupt"), ("real-time", "tick", "SystemExit"),
                ("compute", "shutdown", "KeyboardInterrupt")]


# The node's tenth tick stops the run and hangs until the run has left it
# behind (run_for has returned); then it returns, and the node comes back.
# The program prints the node's statistics once it is back.
LATE = PRELUDE + r"""
import threading
AWAY = 'Stopping: its tick had not returned when the run ended; it is shut down and comes back when that tick returns'
kind, watchdog = sys.argv[1], float(sys.argv[2])
release = threading.Event()

class Slow:
    name = "slow"
    def __init__(self):
        self.ticks = 0
    def init(self): pass
    def tick(self):
        self.ticks += 1
        if self.ticks == 10:
            s.stop()
            release.wait(60)
    def shutdown(self): pass

def slow_stats():
    return next(n for n in s.get_all_nodes() if n["name"] == "slow")

s = tavik.Scheduler()
slow = Slow()
place(s, slow, kind, watchdog)
s.add(Fast())
s.run_for(60)
print("away:", slow_stats()["state"] == AWAY, flush=True)
release.set()
for _ in range(2000):  # at most 20 s: the node comes back once its tick has returned
    if slow_stats()["state"] != AWAY:
        break
    time.sleep(0.01)
n = slow_stats()
print("back:", n["successful_ticks"], n["failed_ticks"], n["health"], flush=True)
"""

# The kind of executor, the node's watchdog (0: none), and its health once
# back: a watched node's hang is what its watchdog catches.
LATE_CASES = [("real-time", 0.1, "Isolated"), ("compute", 0.1, "Isolated"), ("compute", 0, "Unhealthy"),
              ("async_io", 0, "Unhealthy"), ("event", 0.1, "Isolated")]


# One node's third tick hangs (on an event, in a sleep, in a Python loop)
# beside two innocent nodes of its executor. With "estop" its watchdog
# latches the emergency stop: both innocent nodes enter their safe state,
# once, before the run returns, and are back with the scheduler at once,
# while the hung node alone is away until its tick returns; the watchdog's
# expiration is counted. With "stop" the hung tick stops its run before it
# hangs: the next run ticks both innocent nodes (and ends once they have)
# while the hung one is still away. `where`: the runs on the main thread, on
# a worker thread, or in a fork() child.
HUNG_BESIDE = PRELUDE + RUN_WHERE + r"""
import threading
kind, hang, ending, where = sys.argv[1:5]
release = threading.Event()
AWAY = 'Stopping: its tick had not returned when the run ended; it is shut down and comes back when that tick returns'

class Node:
    def __init__(self, s, name, hangs=False):
        self.s, self.name, self.hangs = s, name, hangs
        self.ticks = self.safed = self.shutdowns = 0
        self.stop_once_ticked = []  # nodes whose next tick ends the run once all ticked
    def init(self): pass
    def tick(self):
        self.ticks += 1
        if self.stop_once_ticked and all(n.ticks > seen for n, seen in self.stop_once_ticked):
            self.stop_once_ticked = []
            self.s.stop()
        if self.hangs and self.ticks == 3:
            if ending == "stop":
                self.s.stop()
            if hang == "event":
                release.wait(30)
            elif hang == "sleep":
                time.sleep(8)
            else:
                end = time.monotonic() + 30
                while not release.is_set() and time.monotonic() < end:
                    pass
    def enter_safe_state(self): self.safed += 1
    def shutdown(self): self.shutdowns += 1

def listing(s):
    return sorted((n["name"], n["stopped"], n["state"] == AWAY) for n in s.get_all_nodes())

def say(*parts):
    # One write: the runtime's own lines never land inside it.
    sys.stdout.write(" ".join(map(str, parts)) + "\n")
    sys.stdout.flush()

def program():
    s = tavik.Scheduler()
    hung, innocent, other = Node(s, "hung", True), Node(s, "innocent"), Node(s, "other")
    for n in (innocent, hung, other):
        place(s, n, kind, 0.5 if n is hung and ending == "estop" else 0)
    if ending == "estop":
        s.run_for(30)  # the emergency stop ends it
        say("estop:", innocent.safed, other.safed, hung.safed, s.safety_stats()["watchdog_expirations"], listing(s))
    else:
        s.run_for(30)  # the hung tick stops it
        say("first:", listing(s))
        before = (innocent.ticks, other.ticks)
        innocent.stop_once_ticked = [(innocent, before[0]), (other, before[1])]
        s.run_for(30)  # until both innocent nodes have ticked
        say("second:", innocent.ticks > before[0], other.ticks > before[1], listing(s))
    release.set()
    for _ in range(2000):  # at most 20 s: the hung tick returns
        if hung.shutdowns:
            break
        time.sleep(0.01)
    say("back:", hung.safed, hung.shutdowns, innocent.shutdowns, other.shutdowns, listing(s))

run_where(where, program)
"""

HUNG_CASES = [("compute", "event", "estop", "main"), ("compute", "sleep", "estop", "main"),
              ("compute", "loop", "estop", "main"), ("async_io", "event", "estop", "main"),
              ("async_io", "sleep", "estop", "main"), ("compute", "event", "estop", "thread"),
              ("async_io", "event", "estop", "fork"), ("compute", "event", "stop", "main"),
              ("async_io", "event", "stop", "thread")]


# One hung node on each executor named: each hangs in its first tick, and
# the last of them to get there stops the run. The program prints how long
# after that stop the run returned, once every hung node is back.
HELD = PRELUDE + r"""
import threading
kinds = sys.argv[1:]
release = threading.Event()
lock = threading.Lock()
stopped_at = []

class Hung:
    def __init__(self, kind):
        self.name = "hung_" + kind
        self.ticks = self.shutdowns = 0
    def init(self): pass
    def tick(self):
        self.ticks += 1
        if self.ticks != 1:
            return
        with lock:
            stopped_at.append(time.monotonic())
            if len(stopped_at) == len(kinds):
                s.stop()
        release.wait(60)
    def shutdown(self):
        self.shutdowns += 1

s = tavik.Scheduler()
hung = [Hung(kind) for kind in kinds]
for node, kind in zip(hung, kinds):
    place(s, node, kind)
s.add(Fast())
s.run_for(60)
held = time.monotonic() - stopped_at[-1]
release.set()
for _ in range(2000):  # at most 20 s: the hung ticks return at once
    if all(n.shutdowns for n in hung):
        break
    time.sleep(0.01)
print(f"held: {held:.3f} {[n.shutdowns for n in hung]}", flush=True)
"""

HELD_ALONE = [kind for kind, _ in CASES if kind != "real-time" or ROOT]
HELD_TOGETHER = tuple(HELD_ALONE)


@pytest.fixture(scope="module")
def programs():
    """Every case's program, started side by side; each answers when done."""
    runs = {kind: (STALLED, kind) for kind, _ in CASES if kind != "real-time" or ROOT}
    runs.update({case: (ENDING, *case) for case in ENDING_CASES if case[0] != "real-time" or ROOT})
    runs.update({("late", *case): (LATE, case[0], str(case[1])) for case in LATE_CASES
                 if case[0] != "real-time" or ROOT})
    runs.update({("held", kind): (HELD, kind) for kind in HELD_ALONE})
    runs[("held", *HELD_TOGETHER)] = (HELD, *HELD_TOGETHER)
    with concurrent.futures.ThreadPoolExecutor(len(runs)) as pool:
        yield {key: pool.submit(run_in_own_namespace, *program, timeout=120) for key, program in runs.items()}


def finished(programs, key):
    """The lines the program of `key` printed and all it wrote, once it has
    ended well."""
    if key not in programs:
        pytest.skip("only root's rated nodes run on a real-time thread")
    child = programs[key].result()
    out = child.stdout + child.stderr
    assert child.returncode == 0, out
    return child.stdout.splitlines(), out


@pytest.mark.parametrize("kind, label", CASES)
def test_a_thread_left_in_a_tick_never_ticks_again_and_gives_its_node_back_shut_down(kind, label, programs):
    lines, out = finished(programs, kind)
    # Left behind, the node is listed with why it is gone, not shut down yet.
    assert (f"first: 1 0 ['fast', 'slow'] [('fast', 'Stopped', False), ('slow', '{AWAY}', True)]") in lines, out
    if kind == "async_io":
        # The executor's own thread ticks no node: it goes back without this
        # one, which the pool thread still in its tick keeps.
        assert ("[AsyncIO] Node 'slow' is still in a tick its run has let go of: that tick's thread ticks no more, "
                "and the node is shut down and given back to the scheduler when the tick returns.") in lines, out
    else:
        assert (f"[{label}] thread did not exit within 3s — detaching (possible stalled tick); it ticks no more, "
                "and its nodes are shut down and given back to the scheduler when that tick returns.") in lines, out
    assert ("[SCHEDULER] Node 'slow' is still in a tick on a thread the run has left behind: it is listed as "
            "stopping, and is shut down and given back to the scheduler when that tick returns") in lines, out
    # The second run neither ticks it on the old thread nor mistakes that
    # thread's registry for another scheduler's; the tick's return shuts the
    # node down once and gives it back.
    assert "second: 1 1 ['fast', 'slow'] [('fast', 'Stopped', False), ('slow', 'Stopped', False)]" in lines, out
    assert (f"[{label}] A tick that had not returned when its run ended has returned: node 'slow' shut down and "
            "given back to the scheduler") in lines, out
    assert "in use by another running scheduler" not in out
    # The third run has it again, initialised and shut down as every node.
    assert "third: 2 True 2 [('fast', 'Stopped', False), ('slow', 'Stopped', False)]" in lines, out


@pytest.mark.parametrize("case", ENDING_CASES, ids=["-".join(c) for c in ENDING_CASES])
def test_a_stop_raised_once_its_run_has_ended_ends_no_later_run(case, programs):
    lines, out = finished(programs, case)
    assert "second: True True" in lines, out
    assert "third: True True" in lines, out
    assert "given back to the scheduler" in out
    assert ("[SCHEDULER] Node 'slow' asked to end its run (KeyboardInterrupt or SystemExit) after that run had "
            "ended: it ends no later run") in lines, out


@pytest.mark.parametrize("case", LATE_CASES, ids=[f"{kind}-{health}" for kind, _, health in LATE_CASES])
def test_a_tick_left_behind_counts_as_failed_once_it_returns(case, programs):
    kind, _, health = case
    lines, out = finished(programs, ("late", *case))
    assert "away: True" in lines, out
    # Nine ticks returned within the run; the tenth returned after the run had
    # ended without it.
    assert f"back: 9 1 {health}" in lines, out
    if health == "Isolated":
        assert re.search(r"Watchdog: tick ran \S+, more than 3x its 100ms time-out", out), out
    else:
        assert re.search(r"Tick ran \S+: its run ended without it", out), out


def held_for(programs, kinds):
    """How long the run of the HELD program with `kinds` took to return after
    its stop; each hung node came back shut down once."""
    lines, out = finished(programs, ("held", *kinds))
    line = next((l for l in lines if l.startswith("held: ")), None)
    assert line, out
    held, shutdowns = line[len("held: "):].split(" ", 1)
    assert shutdowns == repr([1] * len(kinds)), out
    return float(held), out


def test_every_executor_leaves_a_hung_tick_behind_at_one_deadline_after_its_run(programs):
    """Programs that ran side by side, so that a loaded machine holds them
    alike: the compute executor leaves its hung tick behind when the others
    leave theirs, and a run with a hung tick on every executor returns when a
    run with one does, not once per executor."""
    alone = {kind: held_for(programs, [kind]) for kind in HELD_ALONE}
    for kind, (held, out) in alone.items():
        # Never before the deadline: 3 s after the run's stop.
        assert held >= 3.0, (kind, out)
    earliest = min(held for held, _ in alone.values())
    for kind, (held, out) in alone.items():
        assert held - earliest < 0.5, (kind, {k: h for k, (h, _) in alone.items()}, out)
    together, out = held_for(programs, HELD_TOGETHER)
    assert 3.0 <= together < earliest + 2.0, (together, earliest, out)


@pytest.fixture(scope="module")
def hung_programs():
    """The programs of HUNG_CASES, started side by side once the others have
    ended (a Python loop that hangs keeps a CPU busy)."""
    with concurrent.futures.ThreadPoolExecutor(len(HUNG_CASES)) as pool:
        yield {case: pool.submit(run_in_own_namespace, HUNG_BESIDE, *case, timeout=120) for case in HUNG_CASES}


@pytest.mark.parametrize("case", HUNG_CASES, ids=["-".join(c) for c in HUNG_CASES])
def test_a_hung_tick_holds_only_its_own_node(case, hung_programs):
    kind, hang, ending, _ = case
    lines, out = finished(hung_programs, case)
    label = {"compute": "Compute", "async_io": "Async I/O"}[kind]
    # Only the hung node is left behind, said once; its neighbours are back.
    assert out.count("[SCHEDULER] Node 'hung' is still in a tick on a thread the run has left behind") == 1, out
    assert "Node 'innocent' is still in a tick" not in out and "Node 'other' is still in a tick" not in out, out
    assert f"[{label}] thread did not exit within" not in out, out
    away = "[('hung', True, True), ('innocent', False, False), ('other', False, False)]"
    if ending == "estop":
        # Both neighbours entered their safe state, once, before the run
        # returned; the hung node's watchdog expiration is counted.
        assert f"estop: 1 1 0 1 {away}" in lines, out
    else:
        assert f"first: {away}" in lines, out
        assert f"second: True True {away}" in lines, out
    # Once its tick has returned, the hung node is shut down once and back
    # (after an emergency stop, safed there first); the others were shut
    # down as each run ended.
    safed, runs = (1, 1) if ending == "estop" else (0, 2)
    assert (f"back: {safed} 1 {runs} {runs} [('hung', False, False), ('innocent', False, False), "
            "('other', False, False)]") in lines, out
    assert (f"[{label}] A tick that had not returned when its run ended has returned: node 'hung' shut down and "
            "given back to the scheduler") in lines, out
