"""Running a Scheduler: runs release the interpreter lock, stop() ends them
from any thread or from a tick (and a stop() made between runs ends the next
one at once), a scheduler runs again after a run ended, initialising its nodes
anew, and a run's failures and refusals raise RuntimeError with the scheduler
put back. The interpreter's exit ends a run left on a daemon thread, even one
whose tick never returns; a process forked by a tick leaves the run to its
parent."""

import ctypes
import gc
import os
import threading
import time

import pytest

import tavik
from helpers import run_in_own_namespace
from scheduler_nodes import Counter


def test_a_node_ticks_at_its_rate_while_another_python_thread_runs():
    sched = tavik.Scheduler()
    counted = [0]
    stamps, counts = [], []

    def note(node):
        stamps.append(time.monotonic())
        counts.append(counted[0])
        # The run ends once the node has ticked ten times and the other
        # thread has counted on nine times since the first tick; were the
        # lock held while the node waits out its periods, it would never get
        # there and the limit below would end the run instead.
        if node.ticks >= 10 and counts[-1] - counts[0] >= 9:
            sched.stop()

    node = Counter("paced", rate=20.0, on_tick=note)
    sched.add(node)
    done = threading.Event()

    def spin():
        while not done.is_set():
            counted[0] += 1
            time.sleep(0.001)

    worker = threading.Thread(target=spin)
    worker.start()
    started = time.monotonic()
    try:
        assert sched.run_for(60.0) is None
    finally:
        done.set()
        worker.join()
    assert node.ticks >= 10 and counts[-1] - counts[0] >= 9, (node.ticks, counts)
    # Never faster than 20 Hz: the rate grid's slots lie 50 ms apart, the
    # first one at or after the run's start, and no tick comes before its
    # slot, so the k-th tick (from 0) comes at least k periods after the start
    # however late the ones before it ran.
    assert [k for k, at in enumerate(stamps) if at - started < k * 0.05] == [], [at - started for at in stamps]
    assert node.inits == 1 and node.shutdowns == 1


def test_stop_inside_tick_ends_the_run_and_a_second_run_ticks_again():
    sched = tavik.Scheduler()
    first = Counter("first", on_tick=lambda n: n.ticks == 3 and sched.stop())
    later = Counter("later")
    sched.add(first, order=0)
    sched.add(later, order=1)
    started = time.monotonic()
    assert sched.run() is None
    assert time.monotonic() - started < 20.0  # wide: a loaded machine runs late
    assert first.ticks == 3
    assert later.ticks == 2  # the rest of the stopping cycle is skipped
    assert sched.is_running() is False

    first.on_tick = lambda n: n.ticks == 5 and sched.stop()
    sched.run_for(30.0)  # ends at first's fifth tick
    assert first.ticks == 5 and later.ticks == 3
    # Each run initialises its nodes and shuts them down.
    assert (first.inits, first.shutdowns) == (2, 2)


def test_stop_from_another_thread_ends_a_run_at_once():
    sched = tavik.Scheduler()
    sched.add(Counter())
    timer = threading.Timer(0.2, sched.stop)
    timer.start()
    started = time.monotonic()
    sched.run()
    timer.join()
    assert 0.15 < time.monotonic() - started < 20.0  # wide: a loaded machine runs late


def test_stop_before_run_ends_that_run_at_once_and_the_next_one_ticks():
    sched = tavik.Scheduler()
    node = Counter()
    sched.add(node)
    sched.stop()
    started = time.monotonic()
    assert sched.run() is None  # would run for ever if the stop were forgotten
    assert time.monotonic() - started < 5.0
    assert node.ticks == 0
    node.on_tick = lambda n: sched.stop()
    sched.run_for(30.0)  # ends at the first tick
    assert node.ticks == 1


def test_each_run_initialises_its_nodes_and_none_ticks_after_its_shutdown():
    trace = []

    class Traced:
        name = "traced"

        def init(self):
            trace.append("init")

        def tick(self):
            if trace[-1] != "tick":
                trace.append("tick")
            if in_run:
                sched.stop()  # each run ends at its first tick

        def shutdown(self):
            trace.append("shutdown")

    sched = tavik.Scheduler()
    sched.add(Traced())
    in_run = True
    sched.run_for(30.0)
    sched.run_for(30.0)
    in_run = False
    sched.tick_once()
    assert trace == ["init", "tick", "shutdown", "init", "tick", "shutdown", "init", "tick"]


def test_is_running_follows_the_run():
    sched = tavik.Scheduler()
    seen = []
    sched.add(Counter(on_tick=lambda n: seen.append(sched.is_running()) or (n.ticks == 3 and sched.stop())))
    assert sched.is_running() is True
    sched.run_for(30.0)  # ends at the third tick
    assert seen and all(seen)
    assert sched.is_running() is False
    sched.stop()
    assert sched.is_running() is False


def test_tick_once_ticks_every_node_once():
    sched = tavik.Scheduler()
    nodes = [Counter(f"n{i}") for i in range(3)]
    for n in nodes:
        sched.add(n)
    for expected in (1, 2, 3):
        assert sched.tick_once() is None
        assert [n.ticks for n in nodes] == [expected] * 3
    assert all(n.inits == 1 for n in nodes)


def test_tick_filters_by_name_and_initialises_every_node():
    sched = tavik.Scheduler()
    camera, lidar = Counter("camera"), Counter("lidar")
    sched.add(camera)
    sched.add(lidar)
    camera.on_tick = lambda n: n.ticks == 3 and sched.stop()
    sched.tick_for(["camera"], 30.0)  # ends at camera's third tick
    assert camera.ticks > 0 and lidar.ticks == 0
    assert camera.inits == 1 and lidar.inits == 1


TOO_BIG = ("cannot convert float seconds to Duration: value is either too big or NaN: expected a number of seconds "
           "above 0 and below 2^64 (about 1.8e19), got ")


@pytest.mark.parametrize(
    "call, error, text",
    [
        (lambda s: s.run_for(0), RuntimeError, "Duration must be positive"),
        (lambda s: s.run_for(-1), RuntimeError, "Duration must be positive"),
        (lambda s: s.run_for(-0.0), RuntimeError, "Duration must be positive"),
        (lambda s: s.tick_for(["a"], float("-inf")), RuntimeError, "Duration must be positive"),
        (lambda s: s.run_for(float("nan")), ValueError, TOO_BIG + "NaN"),
        (lambda s: s.run_for(float("inf")), ValueError, TOO_BIG + "inf"),
        (lambda s: s.run_for(2.0 ** 64), ValueError, TOO_BIG + "1.8446744073709552e+19"),
        (lambda s: s.tick_for(["a"], 1e30), ValueError, TOO_BIG + "1e+30"),
    ],
)
def test_duration_refusals(call, error, text):
    sched = tavik.Scheduler()
    node = Counter()
    sched.add(node)
    with pytest.raises(error) as info:
        call(sched)
    assert type(info.value) is error
    assert str(info.value) == text
    assert info.value.__notes__ == ["while processing 'duration_seconds'"]
    assert node.inits == 0


@pytest.mark.parametrize("call", [lambda s: s.tick("camera"), lambda s: s.tick([1]), lambda s: s.run_for("x"),
                                  lambda s: s.tick_for("camera", 1.0)])
def test_argument_types_are_refused(call):
    with pytest.raises(TypeError):
        call(tavik.Scheduler())


def test_a_second_run_or_add_during_a_run_is_refused_at_once():
    sched = tavik.Scheduler()
    outcomes = {}

    def probe(node):
        if node.ticks == 2:
            def other():
                for name, call in (("run", sched.run), ("tick_once", sched.tick_once),
                                   ("add", lambda: sched.add(Counter("late")))):
                    try:
                        call()
                    except RuntimeError as e:
                        outcomes[name] = str(e)
            t = threading.Thread(target=other)
            t.start()
            t.join()
            sched.stop()

    sched.add(Counter(on_tick=probe))
    sched.run()
    assert outcomes == {
        "run": "Scheduler already running or not initialized",
        "tick_once": "Scheduler already running or not initialized",
        "add": "Cannot add nodes while scheduler is running",
    }
    assert repr(sched) == "Scheduler(nodes=1, tick_rate=100Hz)"


def test_a_refused_run_puts_the_scheduler_back():
    sched = tavik.Scheduler()
    a, b = Counter("twin"), Counter("twin")
    sched.add(a)
    sched.add(b)
    with pytest.raises(RuntimeError) as info:
        sched.run_for(0.05)
    assert "duplicate node name" in str(info.value)
    assert a.inits == 0 and b.inits == 0
    assert repr(sched) == "Scheduler(nodes=2, tick_rate=100Hz)"
    with pytest.raises(RuntimeError):
        sched.tick_once()


def test_a_failing_tick_follows_its_failure_policy(capfd):
    class Failing(Counter):
        def tick(self):
            self.ticks += 1
            raise ValueError("boom")

    sched = tavik.Scheduler()
    ignored = Failing("ignored")
    healthy = Counter("healthy")
    sched.add(ignored, failure_policy="ignore")
    sched.add(healthy)
    healthy.on_tick = lambda n: n.ticks == 4 and sched.stop()
    sched.run_for(30.0)  # ends at healthy's fourth tick
    assert ignored.ticks > 3 and healthy.ticks > 3
    out = capfd.readouterr()
    text = out.out + out.err
    assert "Python node 'ignored' tick failed: ValueError: boom" in text
    assert 'raise ValueError("boom")' in text  # the traceback travels with the failure


def test_a_fatal_tick_failure_ends_the_run():
    class Failing(Counter):
        def tick(self):
            self.ticks += 1
            raise RuntimeError("fatal")

    sched = tavik.Scheduler()
    node = Failing("doomed")
    sched.add(node, failure_policy="fatal")
    started = time.monotonic()
    sched.run_for(60.0)
    assert time.monotonic() - started < 20.0  # wide: a loaded machine runs late
    assert node.ticks == 1
    assert node.shutdowns == 1


def test_keyboard_interrupt_in_tick_ends_the_run():
    def interrupt(node):
        if node.ticks == 2:
            raise KeyboardInterrupt

    sched = tavik.Scheduler()
    node = Counter(on_tick=interrupt)
    sched.add(node)
    started = time.monotonic()
    assert sched.run() is None
    assert time.monotonic() - started < 20.0  # wide: a loaded machine runs late
    assert node.ticks == 2 and sched.is_running() is False


def test_keyboard_interrupt_in_init_ends_the_run():
    class Interrupting(Counter):
        def init(self):
            raise KeyboardInterrupt

    sched = tavik.Scheduler()
    node = Interrupting()
    other = Counter("other")
    sched.add(node)
    sched.add(other)
    started = time.monotonic()
    assert sched.run() is None
    assert time.monotonic() - started < 20.0  # wide: a loaded machine runs late
    assert node.ticks == 0


def test_a_failing_init_is_reported(capfd):
    class BadInit(Counter):
        def init(self):
            raise ValueError("no device")

    sched = tavik.Scheduler()
    sched.add(BadInit("bad"))
    sched.run_for(0.05)
    out = capfd.readouterr()
    assert "init failed: ValueError: no device" in out.out + out.err


class MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                 "keepcost")]


def native_heap():
    """The bytes the C heap has handed out and not had back, every arena's."""
    libc = ctypes.CDLL(None)
    libc.mallinfo2.restype = MallInfo2
    info = libc.mallinfo2()
    return info.uordblks + info.hblkhd


def test_runs_whose_init_fails_keep_no_native_memory(capfd):
    """A scheduler whose node's init raises, run briefly and dropped, over
    and over: the C heap stays flat. (The shared log rings the failures are
    written to are mapped files of a fixed size, not heap.)"""
    class Node(Counter):
        def init(self):
            super().init()
            raise ValueError("no device")

    def once(policy):
        sched = tavik.Scheduler()
        sched.add(Node("bad"), failure_policy=policy)
        sched.run_for(0.01)

    for _ in range(50):
        once("skip")
    gc.collect()
    before = native_heap()
    runs = 200
    for i in range(runs):
        once(("skip", "ignore")[i % 2])
    gc.collect()
    grown = native_heap() - before
    capfd.readouterr()
    # Noise is a few bytes a run; a record kept per failed init is hundreds.
    assert grown < 64 * runs, grown


def test_a_python_run_can_run_on_a_thread_and_be_stopped_from_the_main_thread():
    sched = tavik.Scheduler()
    node = Counter(rate=100.0)
    sched.add(node)
    worker = threading.Thread(target=sched.run)
    worker.start()
    deadline = time.monotonic() + 5
    while node.ticks < 5 and time.monotonic() < deadline:
        time.sleep(0.01)
    sched.stop()
    worker.join(5)
    assert not worker.is_alive()
    assert node.ticks >= 5


EXIT_CHILD = r"""
import threading, tavik
SPIN = {spin}
ticked = threading.Event()
class N:
    name = "daemon_node"
    def init(self): pass
    def tick(self):
        ticked.set()
        while SPIN:  # a tick that never returns by itself
            pass
    def shutdown(self): print("shut down before exit", flush=True)
s = tavik.Scheduler()
{add}
threading.Thread(target=s.run, daemon=True).start()
ticked.wait(20)  # the interpreter exits while the run goes on
"""


@pytest.mark.parametrize("spin, add", [
    (False, "s.add(N())"),
    (True, "s.add(N())"),                                   # on the scheduler's thread
    (True, "s.node(N()).compute().rate(50).build()"),      # on a compute thread
], ids=["tick_returns", "tick_spins_on_the_scheduler_thread", "tick_spins_on_a_compute_thread"])
def test_a_run_on_a_daemon_thread_is_stopped_before_the_interpreter_exits(spin, add):
    import subprocess
    import sys

    child = EXIT_CHILD.format(spin=spin, add=add)
    out = subprocess.run([sys.executable, "-c", child], capture_output=True, text=True, timeout=30)
    assert out.returncode == 0, out.stderr
    assert "shut down before exit" in out.stdout
    assert "Scheduler shutdown complete" in out.stdout


# The end of a program whose node forked: the parent waits for its child and
# prints "child <pid> <exit status>", or "child hung" once it had to kill it.
WAIT_FOR_THE_CHILD = r"""
deadline = time.monotonic() + 20
while time.monotonic() < deadline:
    done, status = os.waitpid(Forker.child, os.WNOHANG)
    if done:
        print("child", Forker.child, os.waitstatus_to_exitcode(status), flush=True)
        break
    time.sleep(0.02)
else:
    os.kill(Forker.child, 9)
    os.waitpid(Forker.child, 0)
    print("child hung", flush=True)
"""

FORK_CHILD = r"""
import os, time, tavik
class Forker:
    name = "forker"
    ticks = 0
    shut_down = 0
    child = None
    def init(self): pass
    def tick(self):
        Forker.ticks += 1
        if Forker.ticks == 3:
            Forker.child = os.fork()
    def shutdown(self): Forker.shut_down += 1
class Other:
    name = "other"
    def init(self): pass
    def tick(self): pass
    def shutdown(self): pass
s = tavik.Scheduler()
{add}
# Short runs until the node has forked, however slowly a busy machine ticks
# it; each run shuts its nodes down once.
runs = 0
deadline = time.monotonic() + 30
while Forker.child is None and time.monotonic() < deadline:
    s.run_for(0.5)
    runs += 1
if Forker.child == 0:
    # Back from run_for in the child: the run stayed with the parent, which
    # still runs it; nothing was shut down or removed here.
    presence = f"/dev/shm/tavik_{{os.environ['TAVIK_NAMESPACE']}}/nodes/forker.json"
    os._exit(0 if Forker.shut_down == runs - 1 and os.path.exists(presence) else 3)
""" + WAIT_FOR_THE_CHILD + r"""
print("parent shut down", Forker.shut_down, "of", runs, flush=True)
"""


@pytest.mark.parametrize("add", [
    "s.add(Forker())",
    "s.node(Forker()).watchdog(5.0).build()",
    "s.add(Forker()); s.node(Other()).compute().rate(50).build()",
], ids=["alone", "with_a_watchdog", "beside_a_compute_node"])
def test_a_process_forked_by_a_tick_leaves_the_run_to_its_parent(tmp_path, add):
    out = run_in_own_namespace(FORK_CHILD.format(add=add))
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert [line.split()[-1] for line in lines if line.startswith("child ")] == ["0"], out.stdout
    shut = [line.split() for line in lines if line.startswith("parent shut down")]
    assert len(shut) == 1 and shut[0][3] == shut[0][5], out.stdout


FORK_ON_EXECUTOR = r"""
import os, sys, time, tavik
log = os.open(sys.argv[1], os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o600)
class Forker:
    name = "forker"
    ticks = 0
    child = None
    def init(self): pass
    def tick(self):
        os.write(log, f"{{os.getpid()}}\n".encode())
        Forker.ticks += 1
        if Forker.ticks == 3:
            Forker.child = os.fork()  # the child returns from this tick
    def shutdown(self): pass
s = tavik.Scheduler()
{add}
# Short runs until the node has forked and ticked twice more in the parent,
# however slowly a busy machine ticks it.
deadline = time.monotonic() + 30
while (Forker.child is None or Forker.ticks < 5) and time.monotonic() < deadline:
    s.run_for(0.5)
""" + WAIT_FOR_THE_CHILD


# A tick on an executor thread (a rated node's real-time chain, a compute or
# an asynchronous-I/O node) that forks and returns in the child: the child
# holds only that thread, so it ends there instead of ticking the parent's
# nodes again for ever.
@pytest.mark.parametrize("add", [
    "s.add(Forker(), rate=50.0)",
    "s.node(Forker()).compute().rate(50).build()",
    "s.node(Forker()).async_io().rate(50).build()",
], ids=["real_time", "compute", "async_io"])
def test_a_process_forked_by_a_tick_on_an_executor_thread_ends_when_the_tick_returns(tmp_path, add):
    log = tmp_path / "ticks"
    out = run_in_own_namespace(FORK_ON_EXECUTOR.format(add=add), str(log))
    assert out.returncode == 0, out.stderr
    ended = [line.split() for line in out.stdout.splitlines() if line.startswith("child")]
    assert len(ended) == 1 and ended[0][0] == "child" and ended[0][2] == "0", out.stdout
    child = ended[0][1]
    assert f"[Executor] Process {child} was forked by node 'forker' on an executor thread" in out.stdout
    # No tick started in the child: the parent's node ticked only in the parent.
    ticked_in = log.read_text().split()
    assert child not in ticked_in and len(ticked_in) > 3, ticked_in


def test_a_node_holding_its_scheduler_is_collected():
    import gc
    import weakref

    class Owner(Counter):
        def __init__(self, sched):
            super().__init__("owner")
            self.sched = sched

    sched = tavik.Scheduler()
    node = Owner(sched)
    sched.add(node)
    builder = sched.node(node)
    sched.tick_once()
    alive = weakref.ref(node)
    del sched, node, builder
    gc.collect()
    assert alive() is None
