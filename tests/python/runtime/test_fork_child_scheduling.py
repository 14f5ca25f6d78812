"""A child a node forks in a tick starts as the program's threads run: their
scheduling policy and priority, niceness and CPUs, whichever executor's
thread forked it (a real-time chain's SCHED_FIFO thread pinned to its CPU, a
compute worker's thread at a higher niceness, an async-I/O thread of a run
made in a real-time tick, which started as that chain's thread), and so does
every thread of a run the child then makes. The program here runs on all its
CPUs but its last at niceness 2, which no executor's thread has."""

import json
import os
import shutil
import subprocess
import sys
import uuid

import pytest

PROGRAM = r"""
import json, os, sys, tavik

kind = sys.argv[1]
cpus = sorted(os.sched_getaffinity(0))
os.sched_setaffinity(0, cpus[:-1])
os.setpriority(os.PRIO_PROCESS, 0, 2)

def scheduling():
    return {"policy": os.sched_getscheduler(0), "priority": os.sched_getparam(0).sched_priority,
            "cpus": sorted(os.sched_getaffinity(0)), "nice": os.getpriority(os.PRIO_PROCESS, 0)}

class Idle:
    def __init__(self, name): self.name = name
    def init(self): pass
    def tick(self): pass
    def shutdown(self): pass

class Probe(Idle):
    # Notes the scheduling of the thread it ticks on, then ends its run.
    def __init__(self, name, sched):
        super().__init__(name)
        self.sched, self.seen = sched, None
    def tick(self):
        if self.seen is None:
            self.seen = scheduling()
        self.sched.stop()

class Forker(Idle):
    done = False
    def __init__(self, name, sched):
        super().__init__(name)
        self.sched = sched
    def tick(self):
        if Forker.done:
            return
        Forker.done = True
        tick = scheduling()
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:
            child = scheduling()
            own = tavik.Scheduler(verbose=False)
            probe = Probe("probe", own)
            own.node(probe).async_io().rate(100).build()
            own.run_for(60.0)
            os.write(w, json.dumps({"tick": tick, "child": child, "child_run": probe.seen}).encode())
            os._exit(0)
        os.close(w)
        with os.fdopen(r) as f:
            print(f.read(), flush=True)
        os.waitpid(pid, 0)
        self.sched.stop()

class Nested(Idle):
    # Runs a scheduler of its own, whose async-I/O node forks, in its tick.
    def tick(self):
        inner = tavik.Scheduler(verbose=False)
        inner.node(Forker("forker", inner)).async_io().rate(100).build()
        inner.run_for(60.0)
        sched.stop()

program = scheduling()
print(json.dumps(program), flush=True)
sched = tavik.Scheduler(verbose=False)
forker = sched.node(Forker("forker", sched))
if kind == "rt":
    forker.rate(100).build()
elif kind == "rt_core":
    forker.rate(100).core(1).build()
elif kind == "compute_pool":
    forker.compute().rate(100).build()
    sched.node(Idle("other")).compute().rate(100).build()
elif kind == "async_io_in_rt_tick":
    sched.node(Nested("nested")).rate(100).build()
sched.run_for(60.0)
"""


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 3, reason="needs a CPU to leave the program and two besides")
@pytest.mark.parametrize("kind", ["rt", "rt_core", "compute_pool", "async_io_in_rt_tick"])
def test_a_child_forked_in_a_tick_runs_as_the_programs_threads(host_tree, kind):
    if kind == "compute_pool" and os.geteuid() != 0:
        pytest.skip("a worker's niceness comes back down only with the privilege to lower it")
    ns = f"forksched_{uuid.uuid4().hex[:8]}"
    try:
        done = subprocess.run([sys.executable, "-c", PROGRAM, kind], env=dict(os.environ, TAVIK_NAMESPACE=ns),
                              capture_output=True, text=True, timeout=120)
    finally:
        shutil.rmtree(f"/dev/shm/tavik_{ns}", ignore_errors=True)
    assert done.returncode == 0, done.stdout + done.stderr
    lines = [line for line in done.stdout.splitlines() if line.startswith("{")]
    program, seen = json.loads(lines[0]), json.loads(lines[1])
    assert seen["child"] == program, seen
    assert seen["child_run"] == program, seen
