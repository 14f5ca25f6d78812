"""Ctrl+C, SIGTERM and the program's signal handlers at every moment of a
call that runs a scheduler: while its nodes initialise (the first run's or a
later one's, an init of any length), while it stops, and under tick_once().
A run takes Ctrl+C and SIGTERM from its call's first step to its return: the
init under way finishes, no further node is initialised, the nodes
initialised are shut down, the call returns and status() names the signal.
A handler the program sets during a call behaves as one set before it,
whatever thread runs the call. A signal is judged by the calls it reached: a
run begun after it is neither waited for nor ended by its forced exit. The
end of the nodes left initialised at the program's end takes both signals
too. Each program runs as a process of its own, in a namespace of its own."""

import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import uuid
from concurrent.futures import ThreadPoolExecutor

import pytest

from helpers import held_files_left, run_in_own_namespace


def run_and_signal(code, args, marker, signo, delay=0.0, timeout=60):
    """Runs `code` with `args` in a namespace of its own; once it prints the
    line `marker`, waits `delay`, sends `signo` and then makes the gate file
    whose path is the program's first argument. Answers the exit status, the
    output lines (standard output and error) and the files left in the
    namespace."""
    ns = "call_" + uuid.uuid4().hex[:10]
    gate = os.path.join(tempfile.gettempdir(), ns + ".gate")
    child = subprocess.Popen([sys.executable, "-c", code, gate, *args], env=dict(os.environ, TAVIK_NAMESPACE=ns),
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    lines, seen = [], threading.Event()

    def drain():
        for line in child.stdout:
            lines.append(line.rstrip("\n"))
            if lines[-1] == marker:
                seen.set()

    reader = threading.Thread(target=drain, daemon=True)
    reader.start()
    try:
        if seen.wait(timeout):
            if delay:
                threading.Event().wait(delay)
            child.send_signal(signo)
            with open(gate, "w"):
                pass
        child.wait(timeout=timeout)
        reader.join(timeout=timeout)
        return child.returncode, lines, held_files_left(f"/dev/shm/tavik_{ns}")
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
        shutil.rmtree(f"/dev/shm/tavik_{ns}", ignore_errors=True)
        if os.path.exists(gate):
            os.remove(gate)


# What the programs below share: `gate` is their first argument, and
# `signalled(signo)` waits until the test has sent `signo` (it makes the gate
# once it has) and the process has taken it.
SIGNALLED = r"""
import os, sys, time

gate = sys.argv.pop(1)

def signalled(signo):
    def pending():
        with open("/proc/self/status") as f:
            return any(line.startswith(("SigPnd:", "ShdPnd:")) and int(line.split()[1], 16) & (1 << (signo - 1))
                       for line in f)
    deadline = time.monotonic() + 30
    while (not os.path.exists(gate) or pending()) and time.monotonic() < deadline:
        time.sleep(0.005)
"""


SIGNAL_LINE = {signal.SIGINT: "Ctrl+C received! Shutting down TAVIK scheduler...",
               signal.SIGTERM: "SIGTERM received! Shutting down TAVIK scheduler..."}
STOP_REASON = {signal.SIGINT: "  Last run ended: Ctrl+C received", signal.SIGTERM: "  Last run ended: SIGTERM received"}

# Three nodes whose init, in the run the program names (1 or 2), prints
# "loading", waits for the signal named and goes on for the seconds named; a
# first run, when the signal comes in the second, is quick. With "own", the
# program has its own SIGINT and SIGTERM handlers, which must not run during
# the calls.
SLOW_INIT = SIGNALLED + r"""
import signal, tavik

call, slow_run, signo, seconds, handlers = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]), \
    sys.argv[5]

def own(signo, frame):
    print("the program's handler ran", flush=True)

if handlers == "own":
    signal.signal(signal.SIGINT, own)
    signal.signal(signal.SIGTERM, own)

class Node:
    def __init__(self, name):
        self.name = name
        self.inits = 0
    def init(self):
        self.inits += 1
        print(f"init {self.name} {self.inits}", flush=True)
        if self.inits == slow_run:
            print("loading", flush=True)
            signalled(signo)
            time.sleep(seconds)
    def tick(self):
        pass
    def shutdown(self):
        print(f"shutdown {self.name}", flush=True)

s = tavik.Scheduler(verbose=False)
for name in ("a", "b", "c"):
    s.add(Node(name))
if slow_run == 2:
    s.run_for(0.2)
names = ["a", "b", "c"]
{"run_for": lambda: s.run_for(30.0), "run": s.run, "tick": lambda: s.tick(names),
 "tick_for": lambda: s.tick_for(names, 30.0)}[call]()
print("call returned", flush=True)
print(s.status(), flush=True)
"""


def check_ended_during_init(code, lines, left, signo, slow_run):
    # The init under way finished, no further node was initialised, the node
    # initialised was shut down, the call returned: as in the loop.
    assert code == 0, lines
    events = [line for line in lines if line.startswith(("init ", "shutdown ", "call returned"))]
    first_run = ["init a 1", "init b 1", "init c 1", "shutdown a", "shutdown b", "shutdown c"]
    assert events == (first_run if slow_run == 2 else []) + [f"init a {slow_run}", "shutdown a", "call returned"], lines
    assert SIGNAL_LINE[signo] in lines
    assert STOP_REASON[signo] in lines
    assert "the program's handler ran" not in lines
    assert not any(line.startswith("Force terminating") for line in lines), lines
    assert left == [], left


@pytest.mark.parametrize(
    "call, slow_run, signo, handlers",
    [
        ("run_for", 2, signal.SIGINT, "default"),  # a later run's init, Ctrl+C
        ("tick", 2, signal.SIGINT, "own"),
        ("run_for", 1, signal.SIGINT, "own"),  # the first run's init, with the program's handler
        ("run", 1, signal.SIGINT, "default"),
        ("tick_for", 2, signal.SIGTERM, "own"),
    ],
)
def test_a_signal_during_init_ends_the_call_after_that_init(call, slow_run, signo, handlers):
    code, lines, left = run_and_signal(SLOW_INIT, [call, str(slow_run), str(int(signo)), "0", handlers], "loading",
                                       signo)
    check_ended_during_init(code, lines, left, signo, slow_run)


def test_an_init_longer_than_the_forced_exit_delay_still_has_its_nodes_shut_down():
    # The init under way goes on 7 s after the signal, beyond the 6 s after
    # which a stop sequence that does not end is cut short: the count starts
    # when that init returns.
    cases = [("run_for", 1, signal.SIGTERM), ("tick_for", 2, signal.SIGINT)]
    with ThreadPoolExecutor(max_workers=len(cases)) as pool:
        results = list(pool.map(lambda c: run_and_signal(SLOW_INIT, [c[0], str(c[1]), str(int(c[2])), "7.0",
                                                                     "default"], "loading", c[2]), cases))
    for (call, slow_run, signo), (code, lines, left) in zip(cases, results):
        check_ended_during_init(code, lines, left, signo, slow_run)


# A run whose node takes half a second to shut down (with "wait", until the
# signal named has come), called over and over until status() says a signal
# ended the last run. A signal that comes between two calls reaches the
# program's own handler, which says so.
STOPPING = SIGNALLED + r"""
import signal, tavik

call, signo, wait = sys.argv[1], int(sys.argv[2]), sys.argv[3] == "wait"
outside = []
signal.signal(signal.SIGINT, lambda signo, frame: outside.append(signo))
signal.signal(signal.SIGTERM, lambda signo, frame: outside.append(signo))

class Slow:
    name = "slow"
    def init(self): pass
    def tick(self): pass
    def shutdown(self):
        print("shutting down", flush=True)
        if wait:
            signalled(signo)
        else:
            time.sleep(0.5)

s = tavik.Scheduler(verbose=False)
s.add(Slow())
print("ready", flush=True)
deadline = time.monotonic() + 10.0
while time.monotonic() < deadline:
    if call == "run_for":
        result = s.run_for(0.3)
    else:
        result = s.tick_for(["slow"], 0.3)
    if outside:
        print("between two calls", flush=True)
        break
    ended = [line for line in s.status().splitlines() if line.startswith("  Last run ended: ")]
    if ended:
        print(f"returned {result}", flush=True)
        print(ended[0], flush=True)
        break
else:
    print("no call saw the signal", flush=True)
"""


@pytest.mark.parametrize("signo", [signal.SIGINT, signal.SIGTERM])
@pytest.mark.parametrize("call", ["run_for", "tick_for"])
def test_a_signal_while_the_nodes_shut_down_is_the_runs(call, signo):
    code, lines, left = run_and_signal(STOPPING, [call, str(int(signo)), "wait"], "shutting down", signo)
    assert code == 0, lines
    assert "returned None" in lines, lines
    assert STOP_REASON[signo] in lines
    assert left == [], left


def test_a_signal_at_any_moment_of_a_call_is_the_calls():
    # Signals at random moments of the loop above: in the run, in its stop
    # sequence, in the call's last steps, or between two calls.
    rng = random.Random(70)
    cases = [(call, signo, rng.uniform(0.0, 0.8)) for call in ("run_for", "tick_for")
             for signo in (signal.SIGINT, signal.SIGTERM) for _ in range(2)]
    with ThreadPoolExecutor(max_workers=4) as pool:
        results = list(pool.map(lambda c: run_and_signal(STOPPING, [c[0], str(int(c[1])), "sleep"], "ready", c[1],
                                                         c[2]), cases))
    for (call, signo, delay), (code, lines, left) in zip(cases, results):
        assert code == 0, (call, signo, delay, lines)
        assert "between two calls" in lines or STOP_REASON[signo] in lines, (call, signo, delay, lines)
        assert left == [], left


# The program sets its SIGUSR1 handler, which raises, before the call, in
# its node's init or in its first tick; that tick then sends SIGUSR1 to the
# main thread and goes on in Python, where the handler runs.
SET_DURING_THE_CALL = r"""
import signal, sys, threading, tavik

where, call = sys.argv[1], sys.argv[2]
main_thread = threading.main_thread().ident

def handler(signo, frame):
    raise ValueError("raised by the handler")

class Node:
    name = "n"
    ticks = 0
    def init(self):
        if where == "init":
            signal.signal(signal.SIGUSR1, handler)
    def tick(self):
        Node.ticks += 1
        if Node.ticks == 1:
            if where == "tick":
                signal.signal(signal.SIGUSR1, handler)
            signal.pthread_kill(main_thread, signal.SIGUSR1)
            total = 0
            for i in range(200000):
                total += i
            print("the tick went on", flush=True)
    def shutdown(self): pass

if where == "before":
    signal.signal(signal.SIGUSR1, handler)
s = tavik.Scheduler(verbose=False)
s.add(Node(), failure_policy="fatal")
try:
    if call == "run_for":
        s.run_for(5.0)
    else:
        for _ in range(1000):
            s.tick_once()
    outcome = "returned"
except ValueError as e:
    outcome = f"ValueError: {e}"
stats = s.get_node_stats("n")
print(f"{outcome} | ticks {Node.ticks} | failed ticks {stats['failed_ticks']} | state {stats['state']} | "
      f"handler back {signal.getsignal(signal.SIGUSR1) is handler}", flush=True)
"""


@pytest.mark.parametrize("call", ["run_for", "tick_once"])
@pytest.mark.parametrize("where", ["before", "init", "tick"])
def test_a_handler_set_during_a_call_behaves_as_one_set_before_it(where, call):
    child = subprocess.run([sys.executable, "-c", SET_DURING_THE_CALL, where, call], capture_output=True, text=True,
                           timeout=60)
    assert child.returncode == 0, child.stdout + child.stderr
    lines = child.stdout.splitlines()
    # The exception comes out of the call, which it ended; the tick it
    # interrupted went on and is no failure of the node.
    assert "the tick went on" in lines, child.stdout + child.stderr
    (result,) = [line for line in lines if line.startswith(("returned", "ValueError"))]
    assert result.startswith("ValueError: raised by the handler | ticks 1 | failed ticks 0 | state "), result
    assert "Crashed" not in result and result.endswith("handler back True"), result
    assert "Crash Report" not in child.stderr, child.stderr


# The program's own SIGINT or SIGTERM handler, set in a node's first tick:
# during the run the signal is the run's, after it the program's handler has
# it.
SIGNAL_HANDLER_SET_IN_INIT = r"""
import os, signal, sys, time, tavik

signo = getattr(signal, sys.argv[1])
ran = []

def handler(got, frame):
    ran.append(got)

class Node:
    name = "n"
    ticks = 0
    def init(self): pass
    def tick(self):
        Node.ticks += 1
        if Node.ticks == 1:
            signal.signal(signo, handler)
        if Node.ticks == 3:
            os.kill(os.getpid(), signo)
    def shutdown(self): pass

s = tavik.Scheduler(verbose=False)
s.add(Node())
s.run_for(10.0)
print(f"the handler ran during the run: {bool(ran)}", flush=True)
print(s.status(), flush=True)
os.kill(os.getpid(), signo)
deadline = time.monotonic() + 10
while not ran and time.monotonic() < deadline:
    time.sleep(0.01)
print(f"the handler ran after it: {bool(ran)} | its own: {signal.getsignal(signo) is handler}", flush=True)
"""

# A run on a thread of its own; the main thread then sets its own handler of
# the signal named, and the process sends it that signal.
HANDLER_SET_WHILE_A_THREAD_RUNS = r"""
import os, signal, sys, threading, time, tavik

signo, call = getattr(signal, sys.argv[1]), sys.argv[2]
ran = []
ticking = threading.Event()

def handler(got, frame):
    ran.append(got)

class Node:
    name = "n"
    def init(self): pass
    def tick(self):
        ticking.set()
    def shutdown(self): pass

s = tavik.Scheduler(verbose=False)
s.add(Node())
run = {"run_for": lambda: s.run_for(10.0), "tick_for": lambda: s.tick_for(["n"], 10.0)}[call]
thread = threading.Thread(target=run)
thread.start()
ticking.wait(30)
signal.signal(signo, handler)
os.kill(os.getpid(), signo)
thread.join()
print(f"the handler ran during the run: {bool(ran)}", flush=True)
print(s.status(), flush=True)
os.kill(os.getpid(), signo)
deadline = time.monotonic() + 10
while not ran and time.monotonic() < deadline:
    time.sleep(0.01)
print(f"the handler ran after it: {bool(ran)} | its own: {signal.getsignal(signo) is handler}", flush=True)
"""


@pytest.mark.parametrize("program, args", [(SIGNAL_HANDLER_SET_IN_INIT, []),
                                           (HANDLER_SET_WHILE_A_THREAD_RUNS, ["run_for"]),
                                           (HANDLER_SET_WHILE_A_THREAD_RUNS, ["tick_for"])],
                         ids=["in_a_tick", "while_run_for_goes_on_elsewhere", "while_tick_for_goes_on_elsewhere"])
@pytest.mark.parametrize("signo", [signal.SIGINT, signal.SIGTERM])
def test_a_sigint_or_sigterm_handler_set_during_a_run_is_the_programs_once_the_run_has_ended(signo, program, args):
    child = subprocess.run([sys.executable, "-c", program, signo.name, *args], capture_output=True, text=True,
                           timeout=60)
    assert child.returncode == 0, child.stdout + child.stderr
    lines = child.stdout.splitlines()
    assert "the handler ran during the run: False" in lines, child.stdout
    assert STOP_REASON[signo] in lines, child.stdout
    assert "the handler ran after it: True | its own: True" in lines, child.stdout


# A loop of tick_once() whose program has its own SIGINT or SIGTERM handler,
# which raises; its node ticks Python code almost all the time.
TICK_ONCE_WITH_OWN_HANDLER = SIGNALLED + r"""
import signal, tavik

class Stop(Exception):
    pass

def handler(signo, frame):
    raise Stop("from the handler")

signal.signal(getattr(signal, sys.argv[1]), handler)

class Busy:
    name = "busy"
    def init(self): pass
    def tick(self):
        total = 0
        for i in range(20000):
            total += i
    def shutdown(self): pass

s = tavik.Scheduler(verbose=False)
s.add(Busy(), failure_policy="ignore")
where = "nowhere: the loop went on"
deadline = time.monotonic() + 8.0
try:
    print("ready", flush=True)
    while time.monotonic() < deadline:
        try:
            s.tick_once()
        except Stop:
            where = "tick_once"
            break
except Stop:
    where = "the program's own code"
print(f"Stop came out of {where} | failed ticks {s.get_node_stats('busy')['failed_ticks']}", flush=True)
"""


def test_tick_once_raises_what_the_programs_sigint_or_sigterm_handler_raises():
    rng = random.Random(7)
    cases = [(signo, rng.uniform(0.0, 0.3)) for signo in (signal.SIGINT, signal.SIGTERM) for _ in range(3)]
    with ThreadPoolExecutor(max_workers=3) as pool:
        results = list(pool.map(lambda c: run_and_signal(TICK_ONCE_WITH_OWN_HANDLER, [c[0].name], "ready", c[0],
                                                         c[1]), cases))
    for (signo, delay), (code, lines, _) in zip(cases, results):
        assert code == 0, (signo, delay, lines)
        (result,) = [line for line in lines if line.startswith("Stop came out of ")]
        assert result in ("Stop came out of tick_once | failed ticks 0",
                          "Stop came out of the program's own code | failed ticks 0"), (signo, delay, result)


# Runs of one or two schedulers (named "a0", "a1") on threads of their own,
# each until a signal; the program then runs scheduler b for 7 s, past the
# 6 s after which the signal's forced exit would come. The nodes the signal
# stopped shut down once b's run has begun.
SIGNAL_THEN_A_NEW_RUN = SIGNALLED + r"""
import threading, tavik

signo, runs = int(sys.argv[1]), int(sys.argv[2])
b_began = threading.Event()

class Node:
    def __init__(self, name):
        self.name = name
        self.ticking = threading.Event()
    def init(self):
        if self.name == "b":
            b_began.set()
    def tick(self):
        self.ticking.set()
    def shutdown(self):
        b_began.wait(30)
        print(f"shutdown {self.name}\n", end="", flush=True)  # one write: two threads print at once

firsts = [Node(f"a{i}") for i in range(runs)]
threads = []
for node in firsts:
    s = tavik.Scheduler(verbose=False)
    s.add(node)
    threads.append(threading.Thread(target=s.run))
    threads[-1].start()
for node in firsts:
    node.ticking.wait(30)
print("ready", flush=True)
signalled(signo)
b = tavik.Scheduler(verbose=False)
b.add(Node("b"))
b.run_for(7.0)
for t in threads:
    t.join()
print("b returned", flush=True)
"""


def test_a_signals_forced_exit_neither_waits_for_nor_ends_a_run_opened_after_it():
    cases = [(signal.SIGTERM, 1), (signal.SIGINT, 1), (signal.SIGINT, 2)]
    with ThreadPoolExecutor(max_workers=len(cases)) as pool:
        results = list(pool.map(lambda c: run_and_signal(SIGNAL_THEN_A_NEW_RUN, [str(int(c[0])), str(c[1])], "ready",
                                                         c[0]), cases))
    for (signo, runs), (code, lines, left) in zip(cases, results):
        assert code == 0, (signo, runs, lines)
        shutdowns = [line for line in lines if line.startswith("shutdown ")]
        assert sorted(shutdowns) == [f"shutdown a{i}" for i in range(runs)] + ["shutdown b"], lines
        assert lines[-1] == "b returned", lines
        assert not any(line.startswith("Force terminating") for line in lines), lines
        assert left == [], left


# A run on a thread of its own whose node's shutdown never returns once a
# signal has ended it, while the main thread runs another scheduler again
# and again.
SIGNAL_THEN_RUNS_IN_A_LOOP = SIGNALLED + r"""
import threading, tavik

signo = int(sys.argv[1])
ticking = threading.Event()

class Stuck:
    name = "stuck"
    def init(self): pass
    def tick(self):
        ticking.set()
    def shutdown(self):
        print("stuck in shutdown", flush=True)
        threading.Event().wait()

class Quick:
    name = "quick"
    def init(self): pass
    def tick(self): pass
    def shutdown(self): pass

a = tavik.Scheduler(verbose=False)
a.add(Stuck())
threading.Thread(target=a.run, daemon=True).start()
ticking.wait(30)
print("ready", flush=True)
signalled(signo)
b = tavik.Scheduler(verbose=False)
b.add(Quick())
deadline = time.monotonic() + 20
while time.monotonic() < deadline:
    b.run_for(0.3)
print("still running 20 s after the signal", flush=True)
"""


@pytest.mark.parametrize("signo", [signal.SIGINT, signal.SIGTERM])
def test_runs_opened_after_a_signal_do_not_put_its_forced_exit_off(signo):
    code, lines, _ = run_and_signal(SIGNAL_THEN_RUNS_IN_A_LOOP, [str(int(signo))], "ready", signo)
    assert code == {signal.SIGINT: 130, signal.SIGTERM: 143}[signo], lines
    assert "Force terminating - cleaning up session... (node 'stuck' did not finish its shutdown)" in lines, lines
    assert "still running 20 s after the signal" not in lines


# A compute node and a real-time node whose ticks hang past the run's end: the
# run leaves them behind 3 s after Ctrl+C and returns. The compute node's tick
# returns as the run has (its shutdown follows at once), the real-time node's
# only 20 s on.
TICKS_LEFT_BEHIND = r"""
import sys, threading, time, tavik

started = {"on_compute": threading.Event(), "on_rt": threading.Event()}
run_returned = threading.Event()

class Hung:
    def __init__(self, name, until):
        self.name, self.until = name, until
    def init(self): pass
    def tick(self):
        started[self.name].set()
        self.until()
    def shutdown(self):
        print(f"{self.name} shut down", flush=True)

def ready():
    for ticking in started.values():
        ticking.wait(30)
    print("ready", flush=True)

s = tavik.Scheduler(verbose=False)
s.node(Hung("on_compute", lambda: run_returned.wait(30))).compute().build()
s.node(Hung("on_rt", lambda: time.sleep(20))).rate(50.0).build()
threading.Thread(target=ready, daemon=True).start()
s.run()
print("run returned", flush=True)
run_returned.set()
time.sleep(30)  # the program goes on
print("still running 30 s after its run", flush=True)
"""


def test_a_tick_left_behind_is_waited_for_by_the_forced_exit():
    code, lines, _ = run_and_signal(TICKS_LEFT_BEHIND, [], "ready", signal.SIGINT)
    assert code == 130, lines
    forced = "Force terminating - cleaning up session... (node 'on_rt' did not finish its shutdown)"
    assert [line for line in lines if line.startswith("Force terminating")] == [forced], lines
    # The run came back without them; the node whose tick returned was shut
    # down and held the forced exit no more, the other was not.
    assert lines.index("run returned") < lines.index("on_compute shut down") < lines.index(forced), lines
    assert "on_rt shut down" not in lines
    assert "still running 30 s after its run" not in lines

# Three nodes; the first one's init is an object whose signature the runtime
# looks up before it calls it: the signal comes during that look-up, before
# the node's own init begins.
SIGNAL_BEFORE_THE_INIT_BEGINS = SIGNALLED + r"""
import inspect, signal, tavik

call, signo = sys.argv[1], int(sys.argv[2])

class Init:
    def __init__(self, name):
        self.name = name
    @property
    def __signature__(self):
        print("looking the init up", flush=True)
        signalled(signo)
        return inspect.Signature()
    def __call__(self):
        print(f"init {self.name} began", flush=True)

class Node:
    def __init__(self, name):
        self.name = name
        self.init = Init(name)
    def tick(self): pass
    def shutdown(self):
        print(f"shutdown {self.name}", flush=True)

s = tavik.Scheduler(verbose=False)
for name in ("a", "b", "c"):
    s.add(Node(name))
result = {"run_for": lambda: s.run_for(30.0), "tick_for": lambda: s.tick_for(["a", "b", "c"], 30.0)}[call]()
print(f"call returned {result}", flush=True)
print(s.status(), flush=True)
"""


@pytest.mark.parametrize("call, signo", [("run_for", signal.SIGINT), ("tick_for", signal.SIGTERM)])
def test_a_signal_before_the_first_init_begins_lets_no_init_begin(call, signo):
    code, lines, left = run_and_signal(SIGNAL_BEFORE_THE_INIT_BEGINS, [call, str(int(signo))], "looking the init up",
                                       signo)
    assert code == 0, lines
    assert not any(line.startswith(("init ", "shutdown ")) for line in lines), lines
    assert "call returned None" in lines
    assert SIGNAL_LINE[signo] in lines
    assert STOP_REASON[signo] in lines
    assert left == [], left


# A node's tick sends the process two signals, one after the other, in the
# order named.
TWO_SIGNALS = r"""
import os, signal, sys, tavik

first, second = getattr(signal, sys.argv[1]), getattr(signal, sys.argv[2])

class Node:
    name = "n"
    ticks = 0
    def init(self): pass
    def tick(self):
        Node.ticks += 1
        if Node.ticks == 3:
            os.kill(os.getpid(), first)
            os.kill(os.getpid(), second)
    def shutdown(self):
        print("shutdown n", flush=True)

s = tavik.Scheduler(verbose=False)
s.add(Node())
s.run_for(30.0)
print(s.status(), flush=True)
"""


@pytest.mark.parametrize("first, second", [(signal.SIGTERM, signal.SIGINT), (signal.SIGINT, signal.SIGTERM)])
def test_the_first_of_two_signals_names_the_end_of_the_call(first, second):
    child = run_in_own_namespace(TWO_SIGNALS, first.name, second.name)
    assert child.returncode == 0, child.stdout + child.stderr
    lines = child.stdout.splitlines()
    assert STOP_REASON[first] in lines, child.stdout
    assert lines.index(SIGNAL_LINE[first]) < lines.index(SIGNAL_LINE[second]) < lines.index("shutdown n"), lines


# The program's SIGUSR1 handler; during the call a node asks for it, sets
# another one and puts back the one it was given.
HANDLER_ASKED_FOR_DURING_A_CALL = r"""
import signal, sys, tavik

call = sys.argv[1]

def handler(signo, frame):
    pass

def other(signo, frame):
    pass

signal.signal(signal.SIGUSR1, handler)

class Node:
    name = "n"
    ticks = 0
    def init(self): pass
    def tick(self):
        Node.ticks += 1
        if Node.ticks == 1:
            asked = signal.getsignal(signal.SIGUSR1)
            saved = signal.signal(signal.SIGUSR1, other)
            replaced = signal.signal(signal.SIGUSR1, saved)
            print(f"asked: {asked is handler} | saved: {saved is handler} | replaced: {replaced is other}", flush=True)
    def shutdown(self): pass

s = tavik.Scheduler(verbose=False)
s.add(Node())
s.run_for(0.2) if call == "run_for" else s.tick_once()
print(f"after the call: {signal.getsignal(signal.SIGUSR1) is handler}", flush=True)
"""


@pytest.mark.parametrize("call", ["run_for", "tick_once"])
def test_the_program_meets_its_own_handlers_during_a_call(call):
    child = run_in_own_namespace(HANDLER_ASKED_FOR_DURING_A_CALL, call)
    assert child.returncode == 0, child.stdout + child.stderr
    assert child.stdout.splitlines() == ["asked: True | saved: True | replaced: True", "after the call: True"], \
        child.stdout + child.stderr


# A program whose node "arm" is shut down at its end: tick_once() left it
# initialised, or tick() did not name it. Its shutdown prints "stopping",
# then, as named, waits for the test's signal and finishes, waits for ever,
# or raises.
ENDS_WHILE_THE_ARM_STOPS = SIGNALLED + r"""
import signal, tavik

how, ending = sys.argv[1], sys.argv[2]

class Arm:
    name = "arm"
    def init(self): pass
    def tick(self): pass
    def shutdown(self):
        print("stopping", flush=True)
        if ending == "exit":
            sys.exit(4)
        if ending == "interrupt":
            raise KeyboardInterrupt
        if ending == "hang":
            while True:
                time.sleep(1)
        signalled(int(ending))
        print("the arm stopped", flush=True)

class Other:
    name = "other"
    def init(self): pass
    def tick(self): pass
    def shutdown(self): pass

s = tavik.Scheduler(verbose=True)
s.add(Arm())
s.add(Other())
if how == "tick_once":
    s.tick_once()
else:
    s.tick_for(["other"], 0.2)
print("end of the program", flush=True)
"""


@pytest.mark.parametrize("how, signo", [("tick_once", signal.SIGINT), ("tick_once", signal.SIGTERM),
                                        ("tick", signal.SIGINT)])
def test_a_signal_while_the_programs_end_shuts_a_node_down_lets_it_finish(how, signo):
    code, lines, left = run_and_signal(ENDS_WHILE_THE_ARM_STOPS, [how, str(int(signo))], "stopping", signo)
    assert code == {signal.SIGINT: 130, signal.SIGTERM: 143}[signo], lines
    assert lines.index("the arm stopped") < lines.index("Shutdown node 'arm' successfully"), lines
    assert SIGNAL_LINE[signo] in lines
    assert not any("Traceback" in line or line.startswith("Force terminating") for line in lines), lines
    assert left == [], left


# The forced exit names the node that held the end up, and removes the
# presence files, as a run's forced exit does.
@pytest.mark.parametrize("how, signo", [("tick_once", signal.SIGTERM), ("tick_once", signal.SIGINT),
                                        ("tick", signal.SIGTERM)])
def test_a_signal_while_the_programs_end_shuts_a_node_down_that_never_finishes_ends_the_process(how, signo):
    code, lines, left = run_and_signal(ENDS_WHILE_THE_ARM_STOPS, [how, "hang"], "stopping", signo)
    assert code == {signal.SIGINT: 130, signal.SIGTERM: 143}[signo], lines
    assert "Force terminating - cleaning up session... (node 'arm' did not finish its shutdown)" in lines, lines
    assert not any(line.startswith("Shutdown node 'arm'") for line in lines), lines
    assert left == [], left


@pytest.mark.parametrize("how", ["tick_once", "tick"])
@pytest.mark.parametrize("ending, status", [("exit", 4), ("interrupt", 130)])
def test_a_nodes_exit_while_the_programs_end_shuts_it_down_gives_the_programs_status(how, ending, status):
    child = run_in_own_namespace(ENDS_WHILE_THE_ARM_STOPS, "", how, ending, inspect=held_files_left)
    assert child.returncode == status, child.stdout + child.stderr
    lines = child.stdout.splitlines()
    assert "Shutdown node 'arm' successfully" not in lines, lines
    raised = "SystemExit" if ending == "exit" else "KeyboardInterrupt"
    assert f"Error shutting down node 'arm': Node error: Node 'arm' error: shutdown did not finish: {raised} was " \
           "raised in it" in lines, lines
    assert "Traceback" not in child.stderr, child.stderr
    assert child.inspected == [], child.inspected


# Forty runs, one after another, each on a thread of its own while the main
# thread sets its own handler of the signal named again and again; another
# process sends that signal a moment after each run has begun and the handler
# was first set in it. Between two
# runs the signal is ignored (SIGTERM) or raises KeyboardInterrupt (SIGINT).
# Once they are over, the process is sent the signal once more.
HANDLER_SET_AGAIN_AND_AGAIN = r"""
import os, signal, subprocess, sys, threading, time, tavik

signo = getattr(signal, sys.argv[1])
between = signal.default_int_handler if signo == signal.SIGINT else signal.SIG_IGN
ran = []

def handler(got, frame):
    ran.append(got)

class Node:
    name = "n"
    def __init__(self):
        self.ticking = threading.Event()
    def init(self): pass
    def tick(self):
        self.ticking.set()
    def shutdown(self): pass

sender = subprocess.Popen([sys.executable, "-c",
    "import os, random, sys, time\n"
    "rng = random.Random(7)\n"
    "for line in sys.stdin:\n"
    "    time.sleep(rng.uniform(0.0, 0.01))\n"
    "    os.kill(int(sys.argv[1]), int(sys.argv[2]))\n",
    str(os.getpid()), str(int(signo))], stdin=subprocess.PIPE, text=True)
taken = 0
for _ in range(40):
    s = tavik.Scheduler(verbose=False)
    node = Node()
    s.add(node)
    thread = threading.Thread(target=s.run_for, args=(30.0,))
    thread.start()
    node.ticking.wait(30)
    # SIGTERM stops being ignored before the signal is sent: one that came
    # while it still was would be ignored, as the program asked.
    signal.signal(signo, handler)
    sender.stdin.write("go\n")
    sender.stdin.flush()
    while thread.is_alive():
        signal.signal(signo, handler)
    taken += f"  Last run ended: {'Ctrl+C' if signo == signal.SIGINT else 'SIGTERM'} received" in s.status()
    signal.signal(signo, between)
print(f"runs that took their signal: {taken} | the handler ran during them: {bool(ran)}", flush=True)
signal.signal(signo, handler)
sender.stdin.write("go\n")
sender.stdin.close()
sender.wait()
deadline = time.monotonic() + 10
while not ran and time.monotonic() < deadline:
    time.sleep(0.01)
print(f"the handler ran after them: {bool(ran)} | its own: {signal.getsignal(signo) is handler}", flush=True)
"""


@pytest.mark.parametrize("signo", [signal.SIGINT, signal.SIGTERM])
def test_a_handler_the_program_sets_again_and_again_during_runs_never_takes_their_signal(signo):
    child = run_in_own_namespace(HANDLER_SET_AGAIN_AND_AGAIN, signo.name)
    assert child.returncode == 0, child.stdout + child.stderr
    lines = [line for line in child.stdout.splitlines() if line and SIGNAL_LINE[signo] != line]
    assert lines == ["runs that took their signal: 40 | the handler ran during them: False",
                     "the handler ran after them: True | its own: True"], child.stdout + child.stderr


# Ctrl+C and SIGTERM, in the order named, 50 ms apart during a node's 1 s
# init; the other node's shutdown never returns, so the forced exit ends the
# process.
TWO_SIGNALS_THEN_A_HUNG_SHUTDOWN = r"""
import os, signal, sys, threading, time, tavik

first, second = getattr(signal, sys.argv[1]), getattr(signal, sys.argv[2])

class Stuck:
    name = "a_stuck"
    def init(self): pass
    def tick(self): pass
    def shutdown(self):
        threading.Event().wait()

class Slow:
    name = "b_slow"
    def init(self):
        os.kill(os.getpid(), first)
        time.sleep(0.05)
        os.kill(os.getpid(), second)
        time.sleep(1.0)
    def tick(self): pass
    def shutdown(self): pass

s = tavik.Scheduler(verbose=False)
s.add(Stuck())
s.add(Slow())
s.run_for(30.0)
"""


def test_the_forced_exit_after_two_signals_gives_the_first_ones_status_once():
    cases = [(signal.SIGINT, signal.SIGTERM), (signal.SIGTERM, signal.SIGINT)] * 3
    with ThreadPoolExecutor(len(cases)) as pool:
        children = list(pool.map(lambda c: run_in_own_namespace(TWO_SIGNALS_THEN_A_HUNG_SHUTDOWN, c[0].name,
                                                                 c[1].name), cases))
    for (first, second), child in zip(cases, children):
        assert child.returncode == 128 + first, (first, second, child.stdout + child.stderr)
        lines = child.stdout.splitlines()
        assert lines.count("Force terminating - cleaning up session... (node 'a_stuck' did not finish its shutdown)") \
            == 1, (first, second, lines)
        assert lines.index(SIGNAL_LINE[first]) < lines.index(SIGNAL_LINE[second]), lines
