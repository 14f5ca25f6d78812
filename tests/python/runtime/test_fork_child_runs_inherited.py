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

from helpers import held_files_left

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
