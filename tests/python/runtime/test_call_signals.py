"""Ctrl+C, SIGTERM and the program's signal handlers at every moment of a
call that runs a scheduler: while its nodes initialise (the first run's or a
later one's, an init of any length), while it stops, and under tick_once().
A run takes Ctrl+C and SIGTERM from its call's first step to its return: the
init under way finishes, no further node is initialised, the nodes
initialised are shut down, the call returns and status() names the signal.
A handler the program sets during a call behaves as one set before it. Each
program runs as a process of its own, in a namespace of its own."""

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

from helpers import held_files_left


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
print(f"the handler ran after it: {bool(ran)}", flush=True)
"""


@pytest.mark.parametrize("signo", [signal.SIGINT, signal.SIGTERM])
def test_a_sigint_or_sigterm_handler_set_during_a_run_is_the_programs_once_the_run_has_ended(signo):
    child = subprocess.run([sys.executable, "-c", SIGNAL_HANDLER_SET_IN_INIT, signo.name], capture_output=True,
                           text=True, timeout=60)
    assert child.returncode == 0, child.stdout + child.stderr
    lines = child.stdout.splitlines()
    assert "the handler ran during the run: False" in lines, child.stdout
    assert STOP_REASON[signo] in lines, child.stdout
    assert "the handler ran after it: True" in lines, child.stdout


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
