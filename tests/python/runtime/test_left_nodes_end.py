"""Nodes left initialised outside a run - by tick_once(), which has no stop
sequence, or by a run filtered to other nodes - are shut down when their
scheduler goes away, replaces its scheduler (restoring pickled state) or the
program ends normally, in the process that ran them: their shutdown() runs once and no presence file outlives the program.
Each program runs as a process of its own, in a namespace of its own."""

import pytest

from helpers import held_files_left, run_in_own_namespace

NODES = """
import gc, os, sys, tavik

class Node:
    def __init__(self, name):
        self.name = name
    def init(self): pass
    def tick(self): pass
    def shutdown(self):
        print(f"shutdown {self.name} in {'child' if os.getpid() != PARENT else 'parent'}", flush=True)

PARENT = os.getpid()
s = tavik.Scheduler(verbose=False)
s.add(Node("a"))
s.add(Node("b"))
"""

# What each program does after NODES, and the lines it prints, in order.
CASES = {
    "tick_once_then_exit": ("""
for _ in range(5):
    s.tick_once()
print("end", flush=True)
""", ["end", "shutdown a in parent", "shutdown b in parent"]),
    "tick_once_then_dropped": ("""
s.tick_once()
del s
gc.collect()
print("end", flush=True)
""", ["shutdown a in parent", "shutdown b in parent", "end"]),
    "tick_once_in_a_cycle_collected": ("""
class Stopper:
    name = "stopper"
    def __init__(self, sched): self.sched = sched   # the node holds its scheduler
    def init(self): pass
    def tick(self): pass
    def shutdown(self): print("shutdown stopper", flush=True)
s.add(Stopper(s))
s.tick_once()
del s
gc.collect()
print("end", flush=True)
""", ["shutdown a in parent", "shutdown b in parent", "shutdown stopper", "end"]),
    "tick_once_then_uncaught_error": ("""
s.tick_once()
raise RuntimeError("the program fails")
""", ["shutdown a in parent", "shutdown b in parent"]),
    "filtered_run_then_exit": ("""
s.tick_for(["a"], 0.05)
print("end", flush=True)
""", ["shutdown a in parent", "end", "shutdown b in parent"]),
    "tick_once_after_a_run": ("""
s.run_for(0.05)
s.tick_once()
print("end", flush=True)
""", ["shutdown a in parent", "shutdown b in parent", "end", "shutdown a in parent", "shutdown b in parent"]),
    # Restoring pickled state replaces the scheduler: the one replaced goes
    # as a dropped one does.
    "tick_once_then_replaced": ("""
s.tick_once()
s.__setstate__({"tick_rate_hz": 100.0})
print("end", flush=True)
""", ["shutdown a in parent", "shutdown b in parent", "end"]),
    "filtered_run_then_replaced": ("""
s.tick_for(["a"], 0.05)
s.__setstate__({"tick_rate_hz": 100.0})
print("end", flush=True)
""", ["shutdown a in parent", "shutdown b in parent", "end"]),
    # A child the program forks leaves its parent's nodes to the parent.
    "fork_child_replaces": ("""
s.tick_once()
pid = os.fork()
if pid == 0:
    s.__setstate__({"tick_rate_hz": 100.0})
    sys.exit(0)
os.waitpid(pid, 0)
print("end", flush=True)
""", ["end", "shutdown a in parent", "shutdown b in parent"]),
    "fork_child_exits": ("""
s.tick_once()
pid = os.fork()
if pid == 0:
    sys.exit(0)
os.waitpid(pid, 0)
print("end", flush=True)
""", ["end", "shutdown a in parent", "shutdown b in parent"]),
}


@pytest.mark.parametrize("case", list(CASES))
def test_nodes_left_initialised_outside_a_run_are_shut_down_at_the_end(case):
    program, lines = CASES[case]
    child = run_in_own_namespace(NODES + program, inspect=held_files_left)
    assert child.stdout.splitlines() == lines, child.stdout + child.stderr
    assert child.inspected == [], child.inspected
    assert "Fatal Python error" not in child.stderr and "Exception ignored" not in child.stderr, child.stderr
