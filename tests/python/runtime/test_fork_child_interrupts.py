"""A fork() child made in a node's tick that gets Ctrl+C (SIGINT) while its
code runs there ends as the same child of a program without a scheduler
does: one made on the thread of the run call, as a child forked on the main
thread (the KeyboardInterrupt comes out of the call; uncaught, it is printed
and ends the child as SIGINT does), or on the thread of a threading.Thread
that runs the call; one made on an executor's thread (real-time, compute,
async-I/O, event), as a child forked on a threading.Thread (printed, status
0). Each child forks a child of its own the same way first. Each program
runs as a process of its own, in a namespace of its own; plain CPython runs
the same work for the reference."""

import subprocess
import sys

import pytest

from helpers import run_in_own_namespace

# work(depth): forks a child that, after forking its own child the same way
# while depth is left, says it is ready and sleeps; the forking process
# sends it SIGINT once it is ready and prints how it ended.
WORK = r"""
import os, signal, sys, threading, time

parent = os.getpid()

def work(depth):
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        if depth > 1:
            work(depth - 1)
        os.write(w, b"r")
        time.sleep(30)
        print("a child went on", flush=True)
        return
    os.read(r, 1)
    time.sleep(0.05)
    os.kill(pid, signal.SIGINT)
    print(f"child ended: {os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])}", flush=True)
"""

# Plain CPython: the work on the main thread or on a threading.Thread.
REFERENCE = WORK + r"""
DEPTH = int(sys.argv[2])
if sys.argv[1] == "main":
    work(DEPTH)
else:
    t = threading.Thread(target=work, args=(DEPTH,))
    t.start()
    t.join()
"""

# The work in the first tick of a node of the kind named.
IN_A_TICK = WORK + r"""
import tavik

kind, DEPTH = sys.argv[1], int(sys.argv[2])

class Forker:
    name = "forker"
    def init(self): pass
    def tick(self):
        work(DEPTH)
        s.stop()  # in the parent: the work is done
    def shutdown(self): pass

s = tavik.Scheduler(verbose=False)
node = Forker()
if kind in ("main", "thread"):
    s.add(node)
elif kind == "rt":
    s.add(node, rate=50)
elif kind == "compute":
    s.node(node).compute().build()
elif kind == "async":
    s.node(node).async_io().build()
elif kind == "event":
    s.node(node).on("wake").build()
    topic = tavik.Topic("generic", endpoint="wake")
    threading.Thread(target=lambda: [time.sleep(0.1), topic.send({"go": 1})]).start()
if kind == "thread":
    t = threading.Thread(target=s.run_for, args=(60.0,))
    t.start()
    t.join()
else:
    s.run_for(60.0)
"""


def ended(out):
    # What the children showed: how each ended, and each traceback's last
    # line; and whether one went on after the signal.
    lines = out.stdout.splitlines()
    return ([line for line in lines if line.startswith("child ended")],
            [line for line in out.stderr.splitlines() if line == "KeyboardInterrupt"],
            "a child went on" in lines)


@pytest.mark.parametrize("depth", [1, 2])
@pytest.mark.parametrize("kind, like", [("main", "main"), ("thread", "thread"), ("rt", "thread"),
                                        ("compute", "thread"), ("async", "thread"), ("event", "thread")])
def test_a_fork_child_of_a_tick_ends_on_ctrl_c_as_without_a_scheduler(kind, like, depth):
    reference = subprocess.run([sys.executable, "-c", REFERENCE, like, str(depth)], capture_output=True, text=True,
                               timeout=60)
    out = run_in_own_namespace(IN_A_TICK, kind, str(depth), timeout=120)
    assert out.returncode == 0, out.stdout + out.stderr
    want = ended(reference)
    assert want[0] == ["child ended: " + ("-2" if like == "main" else "0")] * depth  # the reference itself
    assert len(want[1]) == depth
    assert ended(out) == want, out.stdout + out.stderr
