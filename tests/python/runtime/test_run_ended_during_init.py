"""A run whose call ends while its nodes initialise - Ctrl+C, SIGTERM, a node's
SystemExit or KeyboardInterrupt, a signal handler's exception - starts none of
its executors: no real-time thread, so no governor or interrupt of the
session's private host tree is touched, and no compute, async-I/O or event
thread; the nodes initialised are shut down and the call ends as it does
anywhere else. Each program runs as a process of its own, in a namespace of
its own."""

import os
import signal

import pytest

from helpers import held_files_left, run_in_own_namespace
from test_call_signals import SIGNALLED, run_and_signal

# A node "loading" whose init, in the program's first run or (with "later")
# in its second, ends the call by the cause named; in that run it is the first
# node initialised, and the others are a pinned real-time node, a compute, an
# async-I/O and an event node. A first run, when the cause comes in the
# second, has only the loading node.
ENDS_DURING_INIT = SIGNALLED + r"""
import signal, tavik

cause, later = sys.argv[1], sys.argv[2] == "later"
position = len(os.sched_getaffinity(0)) - 1

def raising(signo, frame):
    raising.ran = True
    raise ValueError("from the handler")

raising.ran = False
signal.signal(signal.SIGUSR1, raising)

class Node:
    def __init__(self, name):
        self.name = name
        self.inits = 0
    def init(self):
        self.inits += 1
        print(f"init {self.name}", flush=True)
        if self.name != "loading" or self.inits != (2 if later else 1):
            return
        print("loading", flush=True)
        if cause in ("SIGINT", "SIGTERM"):
            signalled(getattr(signal, cause))
        elif cause == "SystemExit":
            sys.exit(3)
        elif cause == "KeyboardInterrupt":
            raise KeyboardInterrupt
        else:
            os.kill(os.getpid(), signal.SIGUSR1)
            deadline = time.monotonic() + 30
            while not raising.ran and time.monotonic() < deadline:
                time.sleep(0.001)
    def tick(self):
        pass
    def shutdown(self):
        print(f"shutdown {self.name}", flush=True)

s = tavik.Scheduler(verbose=True)
s.add(Node("loading"))
if later:
    s.run_for(0.1)
s.node(Node("rt")).rate(100).budget(0.002).core(position).build()
s.node(Node("compute")).compute().build()
s.node(Node("io")).async_io().build()
s.node(Node("event")).on("init_stop.scan").build()
try:
    s.run_for(30.0)
    print("call returned", flush=True)
except ValueError as e:
    print(f"raised {e!r}", flush=True)
"""

# What the program says after the cause: the loading node is shut down when
# its init returned, not when it raised; then the call ends.
AFTER = {
    "SIGINT": ["shutdown loading", "call returned"],
    "SIGTERM": ["shutdown loading", "call returned"],
    "SystemExit": [],
    "KeyboardInterrupt": ["call returned"],
    "handler": ["shutdown loading", "raised ValueError('from the handler')"],
}


@pytest.mark.parametrize("cause, run", [
    ("SIGINT", "first"),
    ("SIGTERM", "later"),
    ("SystemExit", "first"),
    ("KeyboardInterrupt", "later"),
    ("handler", "first"),
])
def test_a_run_ended_during_init_starts_no_executor_and_steers_nothing(host_tree, cause, run):
    if cause in ("SIGINT", "SIGTERM"):
        signo = getattr(signal, cause)
        code, lines, left = run_and_signal(ENDS_DURING_INIT, [cause, run], "loading", signo)
    else:
        child = run_in_own_namespace(ENDS_DURING_INIT, "no gate", cause, run, inspect=held_files_left)
        code, lines, left = child.returncode, (child.stdout + child.stderr).splitlines(), child.inspected
    assert code == (3 if cause == "SystemExit" else 0), lines
    events = [line for line in lines if line.startswith(("init ", "shutdown ", "call returned", "raised "))]
    first_run = ["init loading", "shutdown loading"] if run == "later" else []
    assert events == first_run + ["init loading"] + AFTER[cause], lines
    assert not any(line.startswith("Starting ") for line in lines), lines
    # The steering account of the private tree was never made: no governor
    # or interrupt was moved, nor put back.
    assert not os.path.exists(os.path.join(host_tree.root, "run")), lines
    for cpu in host_tree.numbers:
        rel = f"sys/devices/system/cpu/cpu{cpu}/cpufreq/scaling_governor"
        assert host_tree.read(rel) == host_tree.first(rel)
    assert left == [], left


# A node that forks in its second run's init, beside a compute node. The child
# leaves the run to its parent at once, then waits until the parent's runs have
# ended (its holds on the run's files last until then) and ends. The parent
# lists its namespace's scheduler registries at the end.
FORKS_IN_A_LATER_INIT = r"""
import os, tavik

r, w = os.pipe()
child = False

class Forker:
    name = "forker"
    inits = 0
    def init(self):
        global child
        Forker.inits += 1
        if Forker.inits == 2:
            child = os.fork() == 0
    def tick(self): pass
    def shutdown(self): pass

class Worker:
    name = "worker"
    def init(self): pass
    def tick(self): pass
    def shutdown(self): pass

s = tavik.Scheduler(verbose=True)
s.add(Forker())
s.node(Worker()).compute().build()
s.run_for(0.1)
s.run_for(0.1)
os.close(w)
if child:
    os.read(r, 1)
    os._exit(0)
os.wait()
print("registries", sorted(os.listdir(f"/dev/shm/tavik_{os.environ['TAVIK_NAMESPACE']}/scheduler")), flush=True)
"""


def test_the_child_of_an_init_that_forked_in_a_later_run_starts_no_executor():
    child = run_in_own_namespace(FORKS_IN_A_LATER_INIT, inspect=held_files_left)
    lines = child.stdout.splitlines()
    assert child.returncode == 0, child.stdout + child.stderr
    assert any(line.startswith("[SCHEDULER] Process ") and "was forked during the run" in line for line in lines), lines
    # The parent's two runs started their compute executor; the child none,
    # and it published no registry of its own nor held the run's control topic.
    assert lines.count("Starting compute executor with 1 nodes on thread pool") == 2, lines
    assert "registries ['Scheduler']" in lines, lines
    assert child.inspected == [], child.inspected
