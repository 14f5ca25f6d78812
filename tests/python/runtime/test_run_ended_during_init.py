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
