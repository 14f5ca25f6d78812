"""A child that a node's tick forked out of a `tick_once()` loop gets `{}` from
that call, then runs the scheduler it inherited: the node its parent
initialised stays the parent's - the child's call never shuts it down, nor
removes or rewrites its presence file, while the parent goes on ticking it -
and the child initialises, shuts down and cleans up after a node of its own.
Each program runs as a process of its own, in a namespace of its own; every
callback writes a line naming its process to a log file the test reads."""

import os
import shutil
import subprocess
import sys
import uuid

import pytest

from helpers import held_files_left, run_in_own_namespace

PROGRAM = r"""
import json, os, sys, time
import tavik

call, log_path = sys.argv[1:3]
PARENT = os.getpid()
shm = f"/dev/shm/tavik_{os.environ['TAVIK_NAMESPACE']}"
log = os.open(log_path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o600)

def note(event):
    os.write(log, f"{'parent' if os.getpid() == PARENT else 'child'} {event}\n".encode())

def presence_pid(name):
    try:
        with open(f"{shm}/nodes/{name}.json") as f:
            return json.load(f)["pid"]
    except OSError:
        return None

child = []

class Node:
    def __init__(self, name): self.name = name
    def init(self): note(f"init {self.name}")
    def tick(self):
        if self.name == "forker" and os.getpid() == PARENT and not child:
            pid = os.fork()
            if pid:
                child.append(pid)
    def shutdown(self): note(f"shutdown {self.name}")

s = tavik.Scheduler(name="inherited", verbose=False)
s.add(Node("forker"))
while os.getpid() == PARENT and not child:
    s.tick_once()
if os.getpid() != PARENT:
    s.add(Node("own"))
    if call == "run_for":
        s.run_for(0.2)
    elif call == "tick_for":
        s.tick_for(["forker", "own"], 0.2)
    else:
        for _ in range(3):
            s.tick_once()
    note(f"sees the parent's presence file {presence_pid('forker') == PARENT}")
    sys.exit(0)

_, status = os.waitpid(child[0], 0)
note(f"child status {os.waitstatus_to_exitcode(status)}")
note(f"sees its presence file {presence_pid('forker') == PARENT}")
s.tick_once()
"""

CALLS = ["run_for", "tick_for", "tick_once"]


@pytest.mark.parametrize("call", CALLS)
def test_a_child_running_the_scheduler_it_inherited_leaves_its_parents_node_alone(call, tmp_path):
    ns = "forkrun_" + uuid.uuid4().hex[:10]
    directory = f"/dev/shm/tavik_{ns}"
    log = tmp_path / "callbacks.log"
    try:
        out = subprocess.run([sys.executable, "-c", PROGRAM, call, str(log)],
                             env=dict(os.environ, TAVIK_NAMESPACE=ns), capture_output=True, text=True, timeout=120)
        left = held_files_left(directory)
    finally:
        shutil.rmtree(directory, ignore_errors=True)
    report = f"{out.stdout}{out.stderr[-3000:]}"
    assert out.returncode == 0, report
    assert sorted(log.read_text().splitlines()) == sorted([
        "parent init forker",
        "child init own",
        "child shutdown own",
        "child sees the parent's presence file True",
        "parent child status 0",
        "parent sees its presence file True",
        "parent shutdown forker",
    ]), report
    assert left == [], left


# The scheduler `s` (a main-thread node "holder", a real-time and a compute
# node) runs on one thread while another forks at the moment named: while
# the run's thread is inside the holder's init, its tick or its shutdown, or
# inside the tick of a node "inner" of a second scheduler that the holder's
# tick runs ("nested"), or once the holder has ticked a few times
# ("between"), or inside the holder's tick in a loop of tick_once() instead
# of the run ("tick_once"). The holder says where it is through a pipe and waits on
# another until the fork is made. The child adds a node of its own to each
# scheduler it inherited, runs each for a while and says what it saw; the
# parent waits for it, lets its run go on and stops it.
FORKED_BESIDE_A_RUN = r"""
import os, sys, threading, tavik

moment, run_on, log_path = sys.argv[1:4]
PARENT = os.getpid()
log = os.open(log_path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o600)
here_r, here_w = os.pipe()
go_r, go_w = os.pipe()
ticks = {}

def note(event):
    os.write(log, f"{'parent' if os.getpid() == PARENT else 'child'} {event}\n".encode())

def hold(at):
    if at == moment and os.getpid() == PARENT and not held:
        held.append(at)
        os.write(here_w, b"h")
        os.read(go_r, 1)

held = []

class Node:
    def __init__(self, name): self.name = name
    def init(self):
        note(f"init {self.name}")
        if self.name == "holder": hold("init")
    def tick(self):
        ticks[self.name] = ticks.get(self.name, 0) + 1
        if self.name == "holder":
            hold("tick" if moment != "tick_once" else "tick_once")
            if moment == "between" and ticks["holder"] == 5 and not held:
                held.append("between")
                os.write(here_w, b"h")
            if moment == "nested" and os.getpid() == PARENT:
                inner.run_for(0.05)
        if self.name == "inner": hold("nested")
    def shutdown(self):
        note(f"shutdown {self.name}")
        if self.name == "holder": hold("shutdown")

inner = tavik.Scheduler(name="inner", verbose=False)
inner.add(Node("inner"))
s = tavik.Scheduler(name="outer", verbose=False)
s.add(Node("holder"))
s.node(Node("rt")).rate(100).build()
s.node(Node("compute")).compute().rate(100).build()

def in_child():
    ticks.clear()
    for sched, own in ((s, "own"), (inner, "own_inner")):
        try:
            sched.add(Node(own))
            out = sched.run_for(0.2)
            note(f"ran {own}: {out}, ticked {own} {ticks.get(own, 0) > 0}")
        except Exception as e:
            note(f"could not run ({own}): {e!r}")
    os._exit(0)

def fork_when_held():
    os.read(here_r, 1)
    pid = os.fork()
    if pid == 0:
        in_child()
    status = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
    note(f"child status {status}")
    if moment != "between":
        os.write(go_w, b"g")
    if moment != "shutdown":
        s.stop()
        done.set()

done = threading.Event()

def run():
    if moment != "tick_once":
        s.run_for(60.0 if moment != "shutdown" else 0.1)
        return
    while not done.is_set():
        s.tick_once()

other = threading.Thread(target=run if run_on == "thread" else fork_when_held)
other.start()
(fork_when_held if run_on == "thread" else run)()
other.join()
note("done")
"""


@pytest.mark.parametrize("run_on", ["main", "thread"])
@pytest.mark.parametrize("moment", ["init", "tick", "between", "shutdown", "nested", "tick_once"])
def test_a_child_forked_beside_a_run_runs_its_copy_of_the_scheduler(moment, run_on, tmp_path):
    log = tmp_path / "callbacks.log"
    out = run_in_own_namespace(FORKED_BESIDE_A_RUN, moment, run_on, str(log), timeout=120, inspect=held_files_left)
    report = f"{out.stdout}{out.stderr[-3000:]}"
    assert out.returncode == 0, report
    lines = log.read_text().splitlines()
    child = [line for line in lines if line.startswith("child ")]
    # Each copy runs, ticks the node the child added, initialises and shuts
    # that node down; the parent's nodes stay the parent's.
    assert [line for line in child if line.startswith("child ran") or "could not" in line] == [
        "child ran own: None, ticked own True", "child ran own_inner: None, ticked own_inner True"], report
    for own in ("own", "own_inner"):
        assert child.count(f"child init {own}") == child.count(f"child shutdown {own}") == 1, lines
    assert not [line for line in child if line.startswith("child shutdown") and "own" not in line], lines
    assert "parent child status 0" in lines and "parent done" in lines, lines
    for name in ("holder", "rt", "compute"):
        assert lines.count(f"parent shutdown {name}") == 1, lines
    assert out.inspected == [], out.inspected
