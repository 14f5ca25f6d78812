"""What a run call does with the KeyboardInterrupt and SystemExit its nodes'
callbacks raise: a SystemExit ends the run and comes out of every run call
(run, run_for, tick, tick_for, tick_once) once the nodes are shut down, so the
program ends with the status it asked for; a KeyboardInterrupt (Ctrl+C landing
in a node's Python code) comes out of tick_once() once the cycle's remaining
steps have run, so a loop of single cycles ends at the first Ctrl+C wherever it
lands, while run() and its kin return None. A tick cut short so counts as no
success. Each program runs as a process of its own, in a namespace of its own."""

import os
import random
import shutil
import signal
import subprocess
import sys
import threading
import time
import uuid
from concurrent.futures import ThreadPoolExecutor

import pytest

import tavik
from helpers import held_files_left, run_in_own_namespace
from scheduler_nodes import Counter

# A node that calls sys.exit(3) in the callback the program names, on its
# second tick; the program calls the run the argument names and says what its
# node's statistics read once the SystemExit has come out of the call.
EXITING = """
import sys, tavik

WHERE, CALL = sys.argv[1], sys.argv[2]
LIMIT = 0.2 if WHERE == "shutdown" else 30.0  # nothing else ends that run

class Exiting:
    name = "exiting"
    ticks = 0
    def init(self):
        if WHERE == "init":
            sys.exit(3)
    def tick(self):
        Exiting.ticks += 1
        if WHERE == "tick" and Exiting.ticks == 2:
            sys.exit(3)
    def shutdown(self):
        print("shutdown", flush=True)
        if WHERE == "shutdown":
            sys.exit(3)

class Other:
    name = "other"
    def init(self): pass
    def tick(self): pass
    def shutdown(self): print("other shutdown", flush=True)

s = tavik.Scheduler(verbose=False)
if CALL == "compute":
    s.node(Exiting()).compute().build()
else:
    s.add(Exiting(), order=0, failure_policy="fatal")
s.add(Other(), order=1)
try:
    if CALL == "run":
        s.run()
    elif CALL in ("run_for", "compute"):
        s.run_for(LIMIT)
    elif CALL == "tick":
        s.tick(["exiting", "other"])
    elif CALL == "tick_for":
        s.tick_for(["exiting", "other"], LIMIT)
    else:
        for _ in range(1000):
            s.tick_once()
except SystemExit as e:
    stats = s.get_node_stats("exiting")
    print(f"SystemExit({e.code}) after {Exiting.ticks} ticks:", stats["successful_ticks"], stats["failed_ticks"],
          stats["health"], flush=True)
    raise
print("the call returned", flush=True)
"""

CALLS = ["run", "run_for", "tick", "tick_for", "tick_once", "compute"]


@pytest.mark.parametrize("call", CALLS)
def test_sys_exit_in_a_tick_ends_the_program_with_its_status_after_the_shutdown(call):
    child = run_in_own_namespace(EXITING, "tick", call, inspect=held_files_left)
    assert child.returncode == 3, child.stdout + child.stderr
    lines = child.stdout.splitlines()
    # The tick that raised is no success, nor a failure of the node.
    assert "SystemExit(3) after 2 ticks: 1 0 Healthy" in lines, child.stdout
    assert "the call returned" not in lines
    assert "shutdown" in lines and "other shutdown" in lines, child.stdout
    if call != "tick_once":
        # A run's stop sequence shuts the nodes down before the call raises.
        assert lines.index("shutdown") < lines.index("SystemExit(3) after 2 ticks: 1 0 Healthy")
    assert "Traceback" not in child.stderr, child.stderr
    assert child.inspected == [], child.inspected


@pytest.mark.parametrize("where", ["init", "shutdown"])
@pytest.mark.parametrize("call", ["run_for", "tick_once"])
def test_sys_exit_in_init_or_shutdown_ends_the_program_with_its_status(where, call):
    child = run_in_own_namespace(EXITING, where, call, inspect=held_files_left)
    assert child.returncode == 3, child.stdout + child.stderr
    if where == "shutdown" and call == "tick_once":
        # tick_once shuts its nodes down only at the program's end, which then
        # ends with the status the node's exit gives.
        assert "the call returned" in child.stdout
    else:
        assert "the call returned" not in child.stdout
    assert "shutdown" in child.stdout.splitlines() or where == "init", child.stdout
    assert child.inspected == [], child.inspected


# The second of three nodes raises SystemExit(3) or KeyboardInterrupt in its
# init; the scheduler says which nodes it initialised.
RAISES_IN_INIT = """
import sys, tavik

CALL, ERROR = sys.argv[1], sys.argv[2]

class Node:
    def __init__(self, name):
        self.name = name
    def init(self):
        print("init", self.name, flush=True)
        if self.name == "second":
            raise SystemExit(3) if ERROR == "SystemExit" else KeyboardInterrupt()
    def tick(self):
        print("tick", self.name, flush=True)
    def shutdown(self):
        print("shutdown", self.name, flush=True)

s = tavik.Scheduler(verbose=True)
for name in ("first", "second", "third"):
    s.add(Node(name))
names = ["first", "second", "third"]
try:
    {"run": s.run, "run_for": lambda: s.run_for(30.0), "tick": lambda: s.tick(names),
     "tick_for": lambda: s.tick_for(names, 30.0), "tick_once": s.tick_once}[CALL]()
    print("the call returned", flush=True)
except KeyboardInterrupt:
    print("KeyboardInterrupt", flush=True)
"""


@pytest.mark.parametrize("call, error", [(call, "SystemExit") for call in CALLS[:5]] +
                         [("run_for", "KeyboardInterrupt"), ("tick_once", "KeyboardInterrupt")])
def test_an_exit_from_init_stops_the_initialisation(call, error):
    child = run_in_own_namespace(RAISES_IN_INIT, call, error, inspect=held_files_left)
    lines = child.stdout.splitlines()
    # No further node is initialised, and none ticks; the node whose init
    # raised is not initialised either (as after any other exception from
    # init), so only the first is shut down (by tick_once's program at its
    # end), then the call raises the SystemExit; a run returns after a
    # KeyboardInterrupt, tick_once raises it.
    assert child.returncode == (3 if error == "SystemExit" else 0), child.stdout + child.stderr
    ended = {"SystemExit": [], "KeyboardInterrupt": ["KeyboardInterrupt" if call == "tick_once" else "the call returned"]}
    shutdowns = ["shutdown first"]
    expected = ["init first", "init second"] + (ended[error] + shutdowns if call == "tick_once" else
                                                shutdowns + ended[error])
    programs = [line for line in lines if line.startswith(("init ", "tick ", "shutdown ")) or line in ended[error]]
    assert programs == expected, child.stdout + child.stderr
    assert "Initialized node 'first'" in lines and "Initialized node 'second'" not in lines, child.stdout
    assert f"Failed to initialize node 'second': Node error: Node 'second' error: init failed: it raised {error}" \
        in lines, child.stdout
    assert child.inspected == [], child.inspected


# A node with the restart failure policy whose ticks fail. Its init raises
# the error named the second time: with "main" or "compute", that is its
# policy's restart after the first failed tick, on the scheduler's thread or
# a compute thread; with "reinit" its first init fails, and the second is the
# re-initialisation that tick_once tries. Its safe state ends the run.
INIT_AGAIN = """
import sys, tavik

WHERE, ERROR = sys.argv[1], sys.argv[2]
ERRORS = {"SystemExit": SystemExit(3), "KeyboardInterrupt": KeyboardInterrupt(), "ValueError": ValueError("bad")}

class Arm:
    name = "arm"
    inits = 0
    def init(self):
        Arm.inits += 1
        if Arm.inits == 1 and WHERE == "reinit":
            raise ValueError("not yet")
        if Arm.inits == 2:
            raise ERRORS[ERROR]
    def tick(self):
        raise RuntimeError("the tick fails")
    def enter_safe_state(self):
        print("safe state", flush=True)
        s.stop()
    def shutdown(self):
        print("shutdown", flush=True)

s = tavik.Scheduler(verbose=False)
if WHERE == "compute":
    s.node(Arm()).compute().failure_policy("restart").build()
else:
    s.add(Arm(), failure_policy="restart")
try:
    if WHERE == "reinit":
        for _ in range(3):
            s.tick_once()
    else:
        s.run_for(30.0)
except KeyboardInterrupt:
    print("KeyboardInterrupt", flush=True)
print("inits:", Arm.inits, flush=True)
"""


@pytest.mark.parametrize("error, text", [("SystemExit", "it raised SystemExit"),
                                         ("KeyboardInterrupt", "it raised KeyboardInterrupt"),
                                         ("ValueError", "ValueError: bad")])
@pytest.mark.parametrize("where", ["main", "compute", "reinit"])
def test_an_exit_from_a_restart_or_a_reinit_fails_it_as_any_exception_does(where, error, text):
    child = run_in_own_namespace(INIT_AGAIN, where, error, inspect=held_files_left)
    lines = child.stdout.splitlines()
    failure = f"Node error: Node 'arm' error: init failed: {text}"
    assert child.returncode == (3 if error == "SystemExit" else 0), child.stdout + child.stderr
    assert "inits: 2" in lines or error == "SystemExit", child.stdout
    if where == "reinit":
        # Never initialised: not shut down at the program's end.
        assert f"[CONTROL] Failed to re-initialize node 'arm': {failure}" in lines, child.stdout
        assert "shutdown" not in lines, child.stdout
    else:
        # A failed restart: driven to its safe state, and shut down at the
        # run's end, as its first init initialised it.
        assert f"[tavik] node 'arm' failed to restart: {failure}" in child.stderr, child.stderr
        assert [line for line in lines if line in ("safe state", "shutdown")] == ["safe state", "shutdown"], \
            child.stdout
    assert child.inspected == [], child.inspected


def test_keyboard_interrupt_in_a_tick_comes_out_of_tick_once_after_the_cycle():
    order = []

    def interrupt(node):
        order.append(node.name)
        if node.ticks == 2:
            raise KeyboardInterrupt

    sched = tavik.Scheduler(verbose=False)
    first, second = Counter("first", on_tick=interrupt), Counter("second", on_tick=lambda n: order.append(n.name))
    sched.add(first, order=0)
    sched.add(second, order=1)
    sched.tick_once()
    with pytest.raises(KeyboardInterrupt):
        sched.tick_once()
    # The rest of the cut-short cycle's Python ticks are skipped and count as
    # nothing; the next call ticks again.
    assert order == ["first", "second", "first"]
    assert sched.get_node_stats("first")["successful_ticks"] == 1
    assert sched.get_node_stats("second")["successful_ticks"] == 1
    assert sched.get_node_stats("first")["failed_ticks"] == 0
    sched.tick_once()
    assert order[-2:] == ["first", "second"]


def test_keyboard_interrupt_in_a_tick_still_ends_run_for_with_none():
    def interrupt(node):
        if node.ticks == 2:
            raise KeyboardInterrupt

    sched = tavik.Scheduler(verbose=False)
    node = Counter(on_tick=interrupt)
    sched.add(node)
    assert sched.run_for(30.0) is None
    assert node.ticks == 2 and node.shutdowns == 1
    assert sched.get_node_stats(node.name)["successful_ticks"] == 1


@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit])
def test_status_names_the_nodes_exit_that_ended_the_run(error):
    def interrupt(node):
        if node.ticks == 2:
            raise error

    sched = tavik.Scheduler(verbose=False)
    sched.add(Counter(on_tick=interrupt))
    if error is KeyboardInterrupt:
        assert sched.run_for(30.0) is None
    else:
        with pytest.raises(SystemExit):
            sched.run_for(30.0)
    assert f"  Last run ended: {error.__name__} raised by node 'counter'" in sched.status().splitlines()


# A program that drives its nodes with tick_once() in a loop, for as long as
# it takes. Its nodes sleep, compute in Python, fail (the scheduler then
# formats a long traceback) and do nothing, so Ctrl+C lands in a sleep, in
# Python code, in the description of a failure, in the scheduler's own code
# or in the program's loop. Before each cycle it looks whether SIGINT has arrived (the
# byte the interpreter writes at its arrival): a cycle begun after Ctrl+C is
# the fault.
TICK_ONCE_LOOP = """
import os, signal, time, tavik

class Sleeper:
    name = "sleeper"
    def init(self): pass
    def tick(self): time.sleep(0.005)
    def shutdown(self): print("shutdown sleeper", flush=True)

class Worker:
    name = "worker"
    def init(self): pass
    def tick(self):
        total = 0
        for i in range(3000):
            total += i * i
    def shutdown(self): print("shutdown worker", flush=True)

class Failer:
    name = "failer"
    def init(self): pass
    def tick(self):
        def down(n):
            if n == 0:
                raise RuntimeError("always fails")
            return down(n - 1)
        down(60)
    def shutdown(self): print("shutdown failer", flush=True)

class Idle:
    name = "idle"
    def init(self): pass
    def tick(self): pass
    def shutdown(self): print("shutdown idle", flush=True)

arrived_r, arrived_w = os.pipe()
os.set_blocking(arrived_r, False)
os.set_blocking(arrived_w, False)
signal.set_wakeup_fd(arrived_w, warn_on_full_buffer=False)
s = tavik.Scheduler(verbose=False)
s.add(Sleeper(), order=0)
s.add(Worker(), order=1)
s.add(Failer(), order=2)
s.add(Idle(), order=3)
cycles = 0
try:
    s.tick_once()
    print("ready", flush=True)
    while True:
        try:
            os.read(arrived_r, 16)
        except BlockingIOError:
            pass
        else:
            print(f"a cycle began after Ctrl+C ({cycles} cycles)", flush=True)
            os._exit(1)
        s.tick_once()
        cycles += 1
except KeyboardInterrupt:
    print("interrupted", flush=True)
"""


def interrupt_tick_once_loop(seed):
    """Runs the loop, sends SIGINT at a random moment once it is ready, and
    answers whether it got ready, its exit status, its output lines after
    "ready" (standard error included) and the files it left."""
    delay = random.Random(seed).uniform(0.0, 0.25)
    ns = "ctrlc_" + uuid.uuid4().hex[:10]
    child = subprocess.Popen([sys.executable, "-c", TICK_ONCE_LOOP], env=dict(os.environ, TAVIK_NAMESPACE=ns),
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    lines, ready = [], threading.Event()

    def drain():  # the failing node prints a lot: the pipe never fills
        for line in child.stdout:
            lines.append(line.rstrip("\n"))
            if lines[-1] == "ready":
                ready.set()

    reader = threading.Thread(target=drain, daemon=True)
    reader.start()
    try:
        if ready.wait(60):
            time.sleep(delay)
            child.send_signal(signal.SIGINT)
        child.wait(timeout=60)
        reader.join(timeout=60)
        after = lines[lines.index("ready") + 1:] if "ready" in lines else lines
        return ready.is_set(), child.returncode, after, held_files_left(f"/dev/shm/tavik_{ns}")
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
        shutil.rmtree(f"/dev/shm/tavik_{ns}", ignore_errors=True)


def test_ctrl_c_at_any_moment_ends_a_tick_once_loop_within_the_cycle_and_shuts_the_nodes_down():
    runs = 32
    with ThreadPoolExecutor(max_workers=8) as pool:
        results = list(pool.map(interrupt_tick_once_loop, range(runs)))
    for ready, code, out, left in results:
        assert ready, out
        assert code == 0, (code, out[-40:])
        lines = [line for line in out if line == "interrupted" or line.startswith(("shutdown ", "a cycle began"))]
        # Its end shuts the nodes down and leaves no presence file.
        assert lines == ["interrupted", "shutdown sleeper", "shutdown worker", "shutdown failer", "shutdown idle"], lines
        assert left == [], left


def test_a_nodes_sys_exit_and_a_handlers_exception_in_one_call_come_out_chained():
    # The program's handler raises during the tick that then calls
    # sys.exit(3): neither is lost, and the SystemExit is on top.
    def handler(signo, frame):
        raise ValueError("from the handler")

    def exit_after_signal(node):
        os.kill(os.getpid(), signal.SIGUSR1)
        for _ in range(1000):  # the handler runs between two of these
            pass
        sys.exit(3)

    previous = signal.signal(signal.SIGUSR1, handler)
    try:
        sched = tavik.Scheduler(verbose=False)
        sched.add(Counter(on_tick=exit_after_signal))
        with pytest.raises(SystemExit) as raised:
            sched.tick_once()
    finally:
        signal.signal(signal.SIGUSR1, previous)
    assert raised.value.code == 3
    chain, e = [], raised.value.__context__
    while e is not None:
        chain.append(e)
        e = e.__context__
    assert any(isinstance(c, ValueError) and str(c) == "from the handler" for c in chain), chain
