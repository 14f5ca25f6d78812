"""The program's own signal handlers run while a run blocks the main thread,
also when every node ticks on an executor thread: a handler may stop the
run, and an exception it raises ends the run and comes out of run(). A run
on another thread leaves the handlers to the main thread. Each case runs in
a process of its own."""

import os
import subprocess
import sys
import tempfile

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
def test_an_exception_a_handler_raises_inside_a_callback_ends_the_run_without_failing_the_node(where):
    child = subprocess.run([sys.executable, "-c", INSIDE_A_CALLBACK, where], capture_output=True, text=True,
                           timeout=120)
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
    assert not os.path.exists(os.path.join(tempfile.gettempdir(), f"tavik_crash_{pid}.log"))
