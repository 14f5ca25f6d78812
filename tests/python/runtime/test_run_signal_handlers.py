"""The program's own signal handlers run while a run blocks the main thread,
also when every node ticks on an executor thread: a handler may stop the
run, and an exception it raises ends the run and comes out of run(); every
exception handlers raise during a run or tick_once comes out of it, chained,
and one raised inside a nested run ends that run. A run on another thread
leaves the handlers to the main thread. Each case runs in a process of its
own."""

import os
import subprocess
import sys

import pytest

# The rated node ticks on a real-time chain, so the main thread runs no
# Python during the run; its third tick sends SIGUSR1 to the process.
HANDLED_DURING_A_RUN = r"""
import os, signal, sys, threading, tavik

mode = sys.argv[1]

class Pinger:
    name = "pinger"
    rate = 50.0
    ticks = 0
    shutdowns = 0
    def init(self): pass
    def tick(self):
        self.ticks += 1
        if self.ticks == 3:
            os.kill(os.getpid(), signal.SIGUSR1)
    def shutdown(self):
        self.shutdowns += 1

s = tavik.Scheduler()
node = Pinger()
s.add(node)

def handler(signo, frame):
    print("handler on", threading.current_thread().name, flush=True)
    if mode == "raise":
        raise ValueError("raised by the handler")
    s.stop()

signal.signal(signal.SIGUSR1, handler)
if mode == "thread":
    runner = threading.Thread(target=s.run, name="runner")
    runner.start()
    while runner.is_alive():
        runner.join(0.05)
    result = "run ended on its thread"
else:
    try:
        result = s.run()
    except ValueError as e:
        result = f"{type(e).__name__}: {e}"
        print(s.status(), flush=True)
print("result:", result, flush=True)
print("shutdowns:", node.shutdowns, "nodes:", s.get_node_count(), flush=True)
"""


@pytest.mark.parametrize(
    "mode, result",
    [
        ("stop", "None"),
        ("raise", "ValueError: raised by the handler"),
        ("thread", "run ended on its thread"),
    ],
)
def test_a_signal_handler_runs_during_the_run(mode, result):
    # Without the handler running, the run would never end: the limit only
    # turns that hang into a failure.
    child = subprocess.run([sys.executable, "-c", HANDLED_DURING_A_RUN, mode], capture_output=True, text=True,
                           timeout=120)
    assert child.returncode == 0, child.stdout + child.stderr
    out = child.stdout
    assert "handler on MainThread" in out
    assert f"result: {result}\n" in out
    # The run ended as every run ends: its node shut down, the scheduler back.
    assert "shutdowns: 1 nodes: 1\n" in out
    assert "Scheduler shutdown complete" in out
    if mode == "raise":
        assert "Last run ended: ValueError raised in a signal handler" in out


# The handler runs inside a callback of a node that ticks on the main thread
# (CPython runs it between two bytecodes of whatever Python code runs there):
# the callback sends SIGUSR1 to the main thread and goes on in a Python loop.
# Eight runs in a row, each with a scheduler of its own.
INSIDE_A_CALLBACK = r"""
import os, signal, sys, threading, tavik

where = sys.argv[1]
main_thread = threading.main_thread().ident

def interrupted_here():
    signal.pthread_kill(main_thread, signal.SIGUSR1)
    total = 0
    for i in range(200000):
        total += i
    return total

class Node:
    name = "n"
    def __init__(self):
        self.ticks = 0
        self.caught = 0
    def init(self):
        if where == "init":
            interrupted_here()
    def tick(self):
        self.ticks += 1
        if self.ticks != 3:
            return
        if where == "tick":
            interrupted_here()
        elif where == "tick that catches":
            try:
                interrupted_here()
            except BaseException:
                self.caught += 1
    def shutdown(self):
        if where == "shutdown":
            interrupted_here()

interrupted = []
def handler(signo, frame):
    interrupted.append(frame.f_code.co_name)
    raise ValueError("raised by the handler")

signal.signal(signal.SIGUSR1, handler)
print("pid", os.getpid(), flush=True)
for run in range(8):
    s = tavik.Scheduler()
    node = Node()
    s.add(node)
    try:
        s.run_for(0.2 if where == "shutdown" else 3.0)
        outcome = "returned"
    except ValueError as e:
        outcome = f"{type(e).__name__}: {e}"
    stats = s.get_node_stats("n")
    print(f"run {run}: {outcome} | in {interrupted[-1:]} | failed ticks {stats['failed_ticks']} | "
          f"state {stats['state']} | caught {node.caught} | handler {signal.getsignal(signal.SIGUSR1).__name__}",
          flush=True)
    if outcome == "returned":
        break
"""


@pytest.mark.parametrize("where", ["tick", "tick that catches", "init", "shutdown"])
def test_an_exception_a_handler_raises_inside_a_callback_ends_the_run_without_failing_the_node(where, tmp_path):
    # A temporary directory of its own: a crash report an earlier process of
    # the same pid left in the shared one is not this child's.
    child = subprocess.run([sys.executable, "-c", INSIDE_A_CALLBACK, where], capture_output=True, text=True,
                           timeout=120, env=dict(os.environ, TMPDIR=str(tmp_path)))
    assert child.returncode == 0, child.stdout + child.stderr
    lines = child.stdout.splitlines()
    pid = int(lines[0].split()[1])
    runs = [line for line in lines if line.startswith("run ")]
    # Eight of eight: the exception comes out of run_for, the callback it
    # interrupted went on as if the handler had returned, the node did not
    # fail, and the program's handler is its own again after the run.
    expected = [f"run {i}: ValueError: raised by the handler | in ['interrupted_here'] | failed ticks 0 | "
                f"state Stopped | caught 0 | handler handler" for i in range(8)]
    assert runs == expected, child.stdout + child.stderr
    assert "panicked" not in child.stdout + child.stderr
    assert "Error shutting down" not in child.stdout + child.stderr
    assert not os.path.exists(os.path.join(tmp_path, f"tavik_crash_{pid}.log"))


# Two handlers raise inside one tick: SIGUSR1's a ValueError, SIGUSR2's a
# SystemExit(3). "at once": both signals are pending together when the tick
# unblocks them (the interpreter runs SIGUSR1's handler first); "exit first":
# SIGUSR2 is sent and handled first, then SIGUSR1.
TWO_HANDLERS = r"""
import os, signal, sys, tavik

call, delivery = sys.argv[1], sys.argv[2]
both = {signal.SIGUSR1, signal.SIGUSR2}

def usr1(signo, frame):
    raise ValueError("from SIGUSR1")

def usr2(signo, frame):
    raise SystemExit(3)

signal.signal(signal.SIGUSR1, usr1)
signal.signal(signal.SIGUSR2, usr2)

class Node:
    name = "n"
    ticks = 0
    def init(self): pass
    def tick(self):
        self.ticks += 1
        if self.ticks != 2:
            return
        if delivery == "at once":
            signal.pthread_sigmask(signal.SIG_BLOCK, both)
            os.kill(os.getpid(), signal.SIGUSR1)
            os.kill(os.getpid(), signal.SIGUSR2)
            signal.pthread_sigmask(signal.SIG_UNBLOCK, both)
        else:
            os.kill(os.getpid(), signal.SIGUSR2)
            os.kill(os.getpid(), signal.SIGUSR1)
        total = 0
        for i in range(100000):
            total += i
        print("the tick went on", flush=True)
    def shutdown(self):
        print("shutdown", flush=True)

s = tavik.Scheduler()
s.add(Node())
try:
    if call == "run_for":
        s.run_for(30.0)
    else:
        for _ in range(1000):
            s.tick_once()
except BaseException as e:
    chain, at = [], e
    while at is not None:
        chain.append(f"{type(at).__name__}({at})")
        at = at.__context__
    print("raised:", " <- ".join(chain), flush=True)
    raise
print("the call returned", flush=True)
"""


@pytest.mark.parametrize("delivery", ["at once", "exit first"])
@pytest.mark.parametrize("call", ["run_for", "tick_once"])
def test_every_exception_two_handlers_raise_in_one_tick_comes_out_and_the_exit_wins(call, delivery):
    child = subprocess.run([sys.executable, "-c", TWO_HANDLERS, call, delivery], capture_output=True, text=True,
                           timeout=120)
    out = child.stdout + child.stderr
    # The program ends with the status its SIGUSR2 handler asked for, and the
    # ValueError is in the chain the call raised.
    assert child.returncode == 3, out
    assert "raised: SystemExit(3) <- ValueError(from SIGUSR1)\n" in child.stdout, out
    assert "the tick went on" in child.stdout
    assert "the call returned" not in child.stdout
    if call == "run_for":
        assert "shutdown" in child.stdout.splitlines()  # the run ended as every run ends


# A stream of SIGUSR1 from another process while the program calls run_for or
# tick_once over and over; the handler raises while a call is under way. Every
# exception raised must be caught by the program: from the call (alone or in
# the chain it raises) or from its own code around the call.
SIGNAL_STREAM = r"""
import os, signal, subprocess, sys, time, tavik

call = sys.argv[1]

class Boom(Exception):
    pass

raised = 0
inside = False

def handler(signo, frame):
    global raised
    if inside:
        raised += 1
        raise Boom(raised)

signal.signal(signal.SIGUSR1, handler)

class Node:
    name = "n"
    def init(self): pass
    def tick(self):
        time.sleep(0.001)
        total = 0
        for i in range(2000):
            total += i
    def shutdown(self): pass

def booms(e):
    seen, at, n = set(), e, 0
    while at is not None and id(at) not in seen:
        seen.add(id(at))
        n += isinstance(at, Boom)
        at = at.__context__
    return n

s = tavik.Scheduler()
s.add(Node())
sender = subprocess.Popen([sys.executable, "-c",
    "import os, signal, sys, time\n"
    "for _ in range(2500):\n"
    "    os.kill(int(sys.argv[1]), signal.SIGUSR1)\n"
    "    time.sleep(0.0007)\n", str(os.getpid())])
caught = calls = chained = 0
while sender.poll() is None:
    try:
        inside = True
        if call == "run_for":
            s.run_for(0.005)
        else:
            s.tick_once()
        inside = False
    except BaseException as e:
        inside = False
        n = booms(e)
        caught += n
        chained += n > 1
    calls += 1
print(f"raised {raised} caught {caught} calls {calls} chained {chained}", flush=True)
"""


@pytest.mark.parametrize("call", ["run_for", "tick_once"])
def test_no_exception_a_handler_raises_under_a_stream_of_signals_is_lost(call):
    child = subprocess.run([sys.executable, "-c", SIGNAL_STREAM, call], capture_output=True, text=True,
                           timeout=300)
    assert child.returncode == 0, child.stdout + child.stderr
    words = child.stdout.split()
    raised, caught = int(words[words.index("raised") + 1]), int(words[words.index("caught") + 1])
    assert raised >= 100, child.stdout  # the stream reached the calls
    assert caught == raised, child.stdout
    assert "Exception ignored" not in child.stderr, child.stderr


# A node of an outer run ticks an inner run of another scheduler on the main
# thread; the inner node's third tick sends SIGUSR1, whose handler raises.
NESTED = r"""
import os, signal, sys, tavik

def handler(signo, frame):
    raise ValueError("from the handler")

signal.signal(signal.SIGUSR1, handler)

class Inner:
    name = "inner_node"
    ticks = 0
    def init(self): pass
    def tick(self):
        self.ticks += 1
        if self.ticks == 3:
            os.kill(os.getpid(), signal.SIGUSR1)
    def shutdown(self):
        print("inner shutdown", flush=True)

inner = tavik.Scheduler(name="inner")
inner_node = Inner()
inner.add(inner_node)

class Outer:
    name = "outer_node"
    def init(self): pass
    def tick(self):
        try:
            inner.run_for(20.0)
            print("inner returned", flush=True)
        except ValueError as e:
            print(f"inner raised {type(e).__name__}: {e} after {inner_node.ticks} ticks", flush=True)
        outer.stop()
    def shutdown(self): pass

outer = tavik.Scheduler(name="outer")
outer.add(Outer())
try:
    outer.run_for(60.0)
    print("outer returned", flush=True)
except ValueError as e:
    print(f"outer raised {e}", flush=True)
print(outer.get_node_stats("outer_node")["failed_ticks"], "failed outer ticks", flush=True)
"""


def test_a_handler_exception_inside_a_nested_run_ends_the_inner_run():
    child = subprocess.run([sys.executable, "-c", NESTED], capture_output=True, text=True, timeout=120)
    assert child.returncode == 0, child.stdout + child.stderr
    lines = child.stdout.splitlines()
    # The inner run ended at its check after the handler raised (a few ticks,
    # not 20 s of them), shut its node down and raised into the outer tick,
    # which caught it; the outer run ended as the tick asked.
    raised = [line for line in lines if line.startswith("inner raised")]
    assert len(raised) == 1 and raised[0].startswith("inner raised ValueError: from the handler after "), child.stdout
    assert int(raised[0].split()[-2]) < 1000, child.stdout  # of the 2000 of a full run
    assert "inner shutdown" in lines
    assert "inner returned" not in lines
    assert "outer returned" in lines
    assert "0 failed outer ticks" in lines


# A thread of the program forks while the main thread is in a run. In the
# child that thread is the main thread, and no run is under way: the handler
# it sets is its own, and what it raises reaches the child's code.
FORKED_BESIDE_A_RUN = r"""
import os, signal, threading, time, tavik

ticking = threading.Event()

class Idle:
    name = "idle"
    def init(self): pass
    def tick(self):
        ticking.set()
    def shutdown(self): pass

def handler(signo, frame):
    raise ValueError("from the child's handler")

def fork():
    ticking.wait(30)
    pid = os.fork()
    if pid == 0:
        signal.signal(signal.SIGUSR1, handler)
        try:
            os.kill(os.getpid(), signal.SIGUSR1)
            time.sleep(5)
            os._exit(1)
        except ValueError:
            os._exit(0)
    _, status = os.waitpid(pid, 0)
    print(f"child status {os.waitstatus_to_exitcode(status)}", flush=True)
    s.stop()

s = tavik.Scheduler(verbose=False)
s.add(Idle())
threading.Thread(target=fork).start()
s.run_for(30.0)
"""


def test_a_child_forked_by_another_thread_during_a_run_has_its_own_handlers():
    child = subprocess.run([sys.executable, "-c", FORKED_BESIDE_A_RUN], capture_output=True, text=True, timeout=60)
    assert child.returncode == 0, child.stdout + child.stderr
    assert child.stdout.splitlines() == ["child status 0"], child.stdout + child.stderr
