"""A fork() child made by a node's callback on an executor thread (real-time,
compute, async-I/O, event) ends, once that callback returns in it, as a
program ends: the threads it started are waited for, its atexit functions and
the shutdown of the nodes it initialised run, and it leaves none of its files
(those it opened, those it kept on the parent's node, the pool of its values,
the presence files of the nodes it ticked, and - when it outlives its parent -
the topic it inherited). The callback is a tick, the init or
enter_safe_state the executor calls after a tick failed, or the shutdown it
calls once a tick its run left behind returns. Each program runs as
a process of its own, in a namespace of its own; its files are looked at once
parent and child have ended."""

import os
import shutil
import subprocess
import sys
import uuid
from concurrent.futures import ThreadPoolExecutor

import pytest

from helpers import ON_EXECUTOR, held_files_left

# argv: the executor, the callback that forks, which process ends last. The
# child, on the executor's thread, opens a topic and makes an image (both
# kept on the parent's node, which the child never lets go of), ticks a node
# of another scheduler with tick_once() and starts a thread; then, when it is
# to end last, it waits until its parent has ended and returns, else it
# raises. A parent that ends first stops its run at once; the other prints
# the child's status.
PROGRAM = ON_EXECUTOR + r"""
import atexit, os, sys, threading, time
import tavik

kind, callback, last = sys.argv[1:4]
PARENT = os.getpid()
inherited = tavik.Topic(tavik.CmdVel, endpoint="inherited")
inherited.send(tavik.CmdVel(1.0, 0.0))
image = tavik.Image(8, 8)

class Kid:
    name = "kid"
    def init(self): pass
    def tick(self): pass
    def shutdown(self): print("child shutdown kid", flush=True)

other = tavik.Scheduler(name="other", verbose=False)
other.add(Kid())

def in_child(node):
    atexit.register(print, "child atexit", flush=True)
    node.topic = tavik.Topic(tavik.CmdVel, endpoint="mine")
    node.topic.send(tavik.CmdVel(2.0, 0.0))
    node.image = tavik.Image(16, 16)
    other.tick_once()
    threading.Thread(target=lambda: (time.sleep(0.2), print("child thread done", flush=True))).start()
    if last == "parent":
        raise RuntimeError("the child's callback fails")
    while os.getppid() == PARENT:
        time.sleep(0.01)

released, done = threading.Event(), threading.Event()

class Forker:
    name = "forker"
    inits = 0
    forked = False
    def init(self):
        Forker.inits += 1
        if callback == "init" and Forker.inits == 2:  # the restart's
            self.fork()
    def tick(self):
        if callback == "tick":
            self.fork()
        elif callback == "shutdown":
            released.wait(60)  # the run leaves this tick behind
        elif not Forker.forked and os.getpid() == PARENT:
            raise RuntimeError("the tick fails")
    def enter_safe_state(self):
        if callback == "enter_safe_state":
            self.fork()
    def shutdown(self):
        if callback == "shutdown":
            self.fork()
    def fork(self):
        if Forker.forked or os.getpid() != PARENT:
            return
        Forker.forked = True
        pid = os.fork()
        if pid == 0:
            in_child(self)
            return
        if last == "parent":
            print("child status", os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]), flush=True)
        s.stop()
        done.set()

class Trigger:
    name = "trigger"
    def init(self): self.topic = tavik.Topic(tavik.CmdVel, endpoint="trigger")
    def tick(self): self.topic.send(tavik.CmdVel(0.0, 0.0))
    def shutdown(self): pass

s = tavik.Scheduler(name="forky", verbose=False)
builder = on_executor(s, Forker(), kind)
if kind == "event":
    s.add(Trigger())
if callback == "init":
    builder = builder.failure_policy("restart")
elif callback == "enter_safe_state":
    builder = builder.failure_policy("fatal")
builder.build()
if callback == "shutdown":
    s.run_for(0.2)  # returns once it has left the tick behind
    released.set()
    done.wait(60)
else:
    s.run_for(60.0)
"""


def run_case(kind, callback, last):
    ns = "execend_" + uuid.uuid4().hex[:10]
    directory = f"/dev/shm/tavik_{ns}"
    try:
        # The output ends once the child, which holds it too, has ended.
        out = subprocess.run([sys.executable, "-c", PROGRAM, kind, callback, last],
                             env=dict(os.environ, TAVIK_NAMESPACE=ns), capture_output=True, text=True, timeout=120)
        return out, held_files_left(directory)
    finally:
        shutil.rmtree(directory, ignore_errors=True)


@pytest.mark.parametrize("callback", ["tick", "init", "enter_safe_state", "shutdown"])
@pytest.mark.parametrize("kind", ["rt", "compute", "async_io", "event"])
def test_a_child_forked_on_an_executor_thread_ends_as_a_program(kind, callback):
    with ThreadPoolExecutor(2) as pool:
        outcomes = dict(zip(["parent", "child"],
                            pool.map(lambda last: run_case(kind, callback, last), ["parent", "child"])))
    for last, (out, left) in outcomes.items():
        shown = f"{last} ends last: {out.stdout}{out.stderr[-3000:]}"
        assert out.returncode == 0, shown
        lines = [line for line in out.stdout.splitlines() if line.startswith("child ")]
        ended = ["child thread done", "child atexit", "child shutdown kid"]
        assert lines == ended + (["child status 0"] if last == "parent" else []), shown
        if last == "parent":
            assert "RuntimeError: the child's callback fails" in out.stderr, shown
        assert left == [], (shown, left)
