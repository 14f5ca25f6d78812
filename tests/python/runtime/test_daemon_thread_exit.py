"""A daemon thread busy in tavik when the main thread returns: the
interpreter ends the thread wherever it next waits for the interpreter lock
(inside a send or a receive, a blocking send's wait, a numpy call, a node
report), and the program still exits with status 0, prints no failure, and
leaves no topic or pool file behind, as any program that exits normally. Each case runs as many short
programs, each in a namespace of its own, since where the thread is when the
interpreter ends it differs from run to run."""

import os
import shutil
import subprocess
import sys
import textwrap
import uuid
from concurrent.futures import ThreadPoolExecutor

import pytest

from helpers import held_files_left

PROGRAM = """
import threading, time
import numpy as np
import tavik

looping = threading.Event()

def loop():
{body}

threading.Thread(target=loop, daemon=True).start()
assert looping.wait(20), "the thread never looped"
time.sleep(0.02)
"""

# The body of the daemon thread's loop: it sets `looping` once it has gone
# round at least once, and never ends.
CASES = {
    "generic_topic": """
        t = tavik.Topic("generic")
        while True:
            t.send({"n": 1, "s": "x" * 200}); t.recv(); looping.set()
    """,
    "cmd_vel_topic": """
        t = tavik.Topic(tavik.CmdVel)
        while True:
            t.send(tavik.CmdVel(1.0, 0.5)); t.recv(); looping.set()
    """,
    "image_topic": """
        t = tavik.Topic(tavik.Image)
        while True:
            t.send(tavik.Image(48, 64, "rgb8")); t.recv(); looping.set()
    """,
    "tensor_allocation": """
        while True:
            x = tavik.Tensor([64, 64], dtype="float32"); looping.set()
    """,
    "image_from_numpy": """
        a = np.zeros((48, 64, 3), np.uint8)
        while True:
            img = tavik.Image.from_numpy(a); view = img.to_numpy(); looping.set()
    """,
    "pointcloud_from_numpy": """
        a = np.zeros((500, 3), np.float32)
        while True:
            cloud = tavik.PointCloud.from_numpy(a); looping.set()
    """,
    "tensor_arithmetic": """
        t = tavik.Tensor([128, 128], dtype="float32")
        while True:
            u = t + 1.0; looping.set()
    """,
    "blocking_send_to_a_full_ring": """
        t = tavik.Topic(tavik.CmdVel, capacity=2)
        reader = tavik.Topic(tavik.CmdVel, capacity=2)
        reader.recv()                                   # a subscriber that never reads again
        while True:
            looping.set(); t.send_blocking(tavik.CmdVel(1.0, 0.5), 30.0)
    """,
    "send_reported_to_a_node": """
        class Info:
            def log_pub(self, topic, summary, ipc_ns): pass
            def log_sub(self, topic, summary, ipc_ns): pass
        class Node:
            info = Info()
        t, node = tavik.Topic(tavik.CmdVel), Node()
        while True:
            t.send(tavik.CmdVel(1.0, 0.5), node=node); t.recv(node=node); looping.set()
    """,
}

RUNS = 12  # per case: a fault that shows in 1 run of 10 shows here almost always
AT_ONCE = 4


def run_once(body, tmp_path):
    ns = "daemon_" + uuid.uuid4().hex[:10]
    directory = f"/dev/shm/tavik_{ns}"
    program = PROGRAM.format(body=textwrap.indent(textwrap.dedent(body), " " * 4))
    env = dict(os.environ, TAVIK_NAMESPACE=ns, HOME=str(tmp_path))
    try:
        child = subprocess.run([sys.executable, "-c", program], env=env, capture_output=True, text=True, timeout=60)
        return child.returncode, child.stderr, held_files_left(directory)
    finally:
        shutil.rmtree(directory, ignore_errors=True)


@pytest.mark.parametrize("case", list(CASES))
def test_a_daemon_thread_in_tavik_lets_the_program_exit_cleanly(case, tmp_path):
    with ThreadPoolExecutor(AT_ONCE) as pool:
        outcomes = list(pool.map(lambda _: run_once(CASES[case], tmp_path), range(RUNS)))
    for status, err, left in outcomes:
        assert (status, err, left) == (0, "", []), err[-2000:]


# Schedulers that run on daemon threads when the main thread returns. Each
# node ticks either in Python (it sends an image every tick) or outside it
# (in C, without the interpreter lock: the interpreter's exit finds it there,
# and it returns without running another Python instruction). The program
# has two atexit handlers that write to a file: one registered before tavik
# is imported (it runs after tavik's exit step, once every run() has
# returned on its thread), one after the runs started (it runs before that
# step, while the runs go on). The interpreter's exit stops the runs without
# raising anything into the main thread, its atexit handlers or the code
# after run() on the daemon threads; each node's shutdown runs to its end;
# the runs' presence files and control topics go with them.
SCHEDULERS_ON_DAEMON_THREADS = """
import atexit, functools, sys, threading, time
mark, schedulers, kind = sys.argv[1], int(sys.argv[2]), sys.argv[3]
returned = [threading.Event() for _ in range(schedulers)]

def write(line):
    with open(mark, "a") as f:
        f.write(line + "\\n")

def after_the_runs():
    write(f"runs returned: {all(r.wait(20) for r in returned)}")

atexit.register(after_the_runs)
import tavik

ticking = threading.Barrier(schedulers + 1)

class Camera:
    def __init__(self, name):
        self.name, self.ticks = name, 0
    def init(self):
        self.topic = tavik.Topic(tavik.Image, endpoint=self.name + "_image")
    def tick(self):
        self.topic.send(tavik.Image(16, 16, "rgb8"))
        self.ticks += 1
        if self.ticks == 3:
            ticking.wait(20)
    def shutdown(self):
        write(f"shut down {self.name}")

class Waiter:
    tick = functools.partial(time.sleep, 0.3)
    def __init__(self, name):
        self.name = name
    def init(self):
        ticking.wait(20)
    def shutdown(self):
        write(f"shut down {self.name}")

def serve(i):
    s = tavik.Scheduler(name=f"daemon_{i}")
    s.add((Camera if kind == "python" else Waiter)(f"node_{i}"))
    s.run()
    returned[i].set()

for i in range(schedulers):
    threading.Thread(target=serve, args=(i,), daemon=True).start()
ticking.wait(20)
atexit.register(write, "before the exit step")
time.sleep(0.3)
"""

EXIT_RUNS = 24  # per case: a fault that shows in 1 run of 4 on a busy machine shows here almost always
EXIT_AT_ONCE = 6
# What a program's standard error must not hold: a traceback, an exception
# ignored or raised, wherever it came from.
RAISED = ("Traceback", "Exception", "SystemExit", "Error")


def run_schedulers_once(schedulers, kind, tmp_path):
    ns = "daemon_" + uuid.uuid4().hex[:10]
    directory = f"/dev/shm/tavik_{ns}"
    mark = tmp_path / f"mark_{ns}"
    env = dict(os.environ, TAVIK_NAMESPACE=ns, HOME=str(tmp_path))
    try:
        child = subprocess.run([sys.executable, "-c", SCHEDULERS_ON_DAEMON_THREADS, str(mark), str(schedulers), kind],
                               env=env, capture_output=True, text=True, timeout=60)
        raised = [line for line in child.stderr.splitlines() if any(word in line for word in RAISED)]
        written = sorted(mark.read_text().splitlines()) if mark.exists() else []
        return child.returncode, raised, written, held_files_left(directory)
    finally:
        shutil.rmtree(directory, ignore_errors=True)


@pytest.mark.parametrize("schedulers, kind", [(1, "python"), (2, "python"), (2, "outside_python")])
def test_schedulers_on_daemon_threads_end_with_the_program_without_raising_into_it(schedulers, kind, tmp_path):
    with ThreadPoolExecutor(EXIT_AT_ONCE) as pool:
        outcomes = list(pool.map(lambda _: run_schedulers_once(schedulers, kind, tmp_path), range(EXIT_RUNS)))
    expected = sorted(["before the exit step", "runs returned: True"] + [f"shut down node_{i}" for i in range(schedulers)])
    for outcome in outcomes:
        assert outcome == (0, [], expected, []), outcome
