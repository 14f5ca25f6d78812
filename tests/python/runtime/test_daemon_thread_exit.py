"""A daemon thread busy in tavik when the main thread returns: the
interpreter ends the thread wherever it next waits for the interpreter lock
(inside a send or a receive, a blocking send's wait, a numpy call, a node
report), and the program still exits with status 0, prints no failure, and
leaves no topic or pool file behind, as any program that exits normally. Each case runs as many short
programs, each in a namespace of its own, since where the thread is when the
interpreter ends it differs from run to run."""

import os
import shutil
import signal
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


# Programs that end while a thread of theirs is at a given moment of a
# scheduler's call. Each writes lines to the file named by its first
# argument; an atexit handler registered before tavik is imported runs after
# tavik's exit step. What the interpreter's exit does to a callback it
# interrupts ends that callback only: no call raises it, the code after a
# run() goes on, a shutdown() under way (a run's or an object's end on a
# daemon thread) runs to its end, and each node is shut down once.
EXIT_PRELUDE = """
import atexit, os, sys, threading, time
mark = sys.argv[1]

def write(line):
    with open(mark, "a") as f:
        f.write(line + "\\n")

returned = threading.Event()
returns = False  # whether the thread's call returns: the program says

def after_the_exit_step():
    if returns:
        write(f"returned: {returned.wait(20)}")

atexit.register(after_the_exit_step)
import tavik

class Node:
    def __init__(self, name, tick=None, shutdown_s=0.0):
        self.name, self.tick_body, self.shutdown_s = name, tick, shutdown_s
        self.in_shutdown = threading.Event()
    def init(self): pass
    def tick(self):
        if self.tick_body:
            self.tick_body()
    def shutdown(self):
        self.in_shutdown.set()
        time.sleep(self.shutdown_s)
        write(f"shut down {self.name}")

def on_a_thread(body, daemon=True):
    def guarded():
        try:
            body()
        except BaseException as e:
            write(f"raised {type(e).__name__}")
            raise
        returned.set()
    threading.Thread(target=guarded, daemon=daemon).start()
"""

# A tick inside Python (a busy loop) when the program ends: the exit step's
# interruption cuts it short.
BUSY_TICK = """
in_tick = threading.Event()
def busy():
    in_tick.set()
    while True:
        pass
s = tavik.Scheduler(verbose=False)
s.add(Node("busy", tick=busy))
"""

# A loop of tick_once() on a thread when the program ends (normally, by
# sys.exit(3), by an uncaught exception).
TICK_ONCE_LOOP = """
looping = threading.Event()
def loop():
    s = tavik.Scheduler(verbose=False)
    s.add(Node("a", tick=lambda: time.sleep(0.001)))
    s.add(Node("b"))
    while True:
        s.tick_once()
        looping.set()
"""

EXIT_CASES = {
    # (program, exit status, lines written)
    "run_with_a_tick_in_python": (BUSY_TICK + """
returns = True
on_a_thread(s.run)
in_tick.wait(20)
""", 0, ["returned: True", "shut down busy"]),
    "tick_once_with_a_tick_in_python": (BUSY_TICK + """
def loop():
    while True:
        s.tick_once()
on_a_thread(loop)
in_tick.wait(20)
""", 0, ["shut down busy"]),
    "run_in_its_shutdown": ("""
node = Node("slow", shutdown_s=0.5)
s = tavik.Scheduler(verbose=False)
s.add(node)
returns = True
on_a_thread(lambda: s.run_for(0.05))
node.in_shutdown.wait(20)
""", 0, ["returned: True", "shut down slow"]),
    # The last reference to a scheduler whose nodes tick_once() left
    # initialised goes on a daemon thread as the program ends: the object's
    # end shuts them down there, and the exit step waits for it.
    "scheduler_dropped_on_a_thread": ("""
node = Node("slow", shutdown_s=0.5)
go = threading.Event()
def drop():
    s = tavik.Scheduler(verbose=False)
    s.add(node)
    s.tick_once()
    go.wait(20)
    del s
returns = True
on_a_thread(drop)
atexit.register(lambda: (go.set(), node.in_shutdown.wait(20)))   # runs before tavik's exit step
""", 0, ["returned: True", "shut down slow"]),
    "tick_once_loop_then_normal_end": (TICK_ONCE_LOOP + """
on_a_thread(loop)
looping.wait(20)
""", 0, ["shut down a", "shut down b"]),
    "tick_once_loop_then_sys_exit": (TICK_ONCE_LOOP + """
on_a_thread(loop)
looping.wait(20)
sys.exit(3)
""", 3, ["shut down a", "shut down b"]),
    "tick_once_loop_then_uncaught_exception": (TICK_ONCE_LOOP + """
on_a_thread(loop)
looping.wait(20)
raise RuntimeError("the program fails")
""", 1, ["shut down a", "shut down b"]),
}

# The tick_once() loops ended the old way in most runs, not all.
EXIT_CASE_RUNS = {"tick_once_loop_then_normal_end": 4, "tick_once_loop_then_sys_exit": 4,
                  "tick_once_loop_then_uncaught_exception": 4}
# What standard error must not hold: a traceback of a thread or of the exit
# step, the interruption, a refused run.
THREAD_RAISED = ("Exception in thread", "Exception ignored", "InterpreterExit", "SystemExit",
                 "Cannot run a scheduler")


def run_exit_case(program, tmp_path, signals=None):
    ns = "daemon_" + uuid.uuid4().hex[:10]
    directory = f"/dev/shm/tavik_{ns}"
    mark = tmp_path / f"mark_{ns}"
    env = dict(os.environ, TAVIK_NAMESPACE=ns, HOME=str(tmp_path))
    child = subprocess.Popen([sys.executable, "-c", EXIT_PRELUDE + program, str(mark)], env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        if signals:
            signals(child)
        out, err = child.communicate(timeout=60)
        written = sorted(mark.read_text().splitlines()) if mark.exists() else []
        return child.returncode, written, [line for line in err.splitlines() if any(w in line for w in THREAD_RAISED)], \
            held_files_left(directory)
    finally:
        # A program that did not end is ended before its files are removed.
        if child.poll() is None:
            child.kill()
            child.communicate()
        shutil.rmtree(directory, ignore_errors=True)


def test_the_exit_ends_a_call_under_way_on_another_thread_without_raising_from_it(tmp_path):
    runs = [case for case in EXIT_CASES for _ in range(EXIT_CASE_RUNS.get(case, 1))]
    with ThreadPoolExecutor(EXIT_AT_ONCE) as pool:
        outcomes = list(pool.map(lambda case: run_exit_case(EXIT_CASES[case][0], tmp_path), runs))
    for case, outcome in zip(runs, outcomes):
        _, status, lines = EXIT_CASES[case]
        assert outcome == (status, sorted(lines), [], []), (case, outcome)


# A non-daemon thread's tick_once() loop in a program that Ctrl+C ends: the
# first Ctrl+C ends the main thread, the second the interpreter's wait for
# that thread; the exit step then ends the loop's call as for a daemon
# thread.
def test_a_tick_once_loop_on_a_thread_ends_with_a_program_that_ctrl_c_ended_twice(tmp_path):
    program = TICK_ONCE_LOOP + """
threading._register_atexit(lambda: print("joining", flush=True))
on_a_thread(loop, daemon=False)
looping.wait(20)
print("looping", flush=True)
threading.Event().wait()
"""

    def ctrl_c_twice(child):
        for line in ("looping", "joining"):
            assert child.stdout.readline().strip() == line
            child.send_signal(signal.SIGINT)
        # A Ctrl+C that comes after the interpreter let go of its lock to
        # wait for the thread, but before the wait blocks, is taken by
        # Python's handler and wakes nothing: the interpreter waits on, in
        # any program, until the next Ctrl+C. It is pressed again, as a
        # user would, only once the program has gone a while without ending.
        for _ in range(3):
            try:
                child.wait(10)
                return
            except subprocess.TimeoutExpired:
                child.send_signal(signal.SIGINT)

    status, written, raised, left = run_exit_case(program, tmp_path, ctrl_c_twice)
    # The interpreter says the second Ctrl+C ended its wait for the thread.
    raised = [line for line in raised if not line.startswith("Exception ignored in: <module 'threading'")]
    assert (written, raised, left) == (["shut down a", "shut down b"], [], [])
    assert status in (-signal.SIGINT, 130), status


# A run on a daemon thread when the program ends: the exit step lets its
# node's shutdown finish there, and that shutdown forks. The child runs a
# scheduler of its own as any process does.
FORK_IN_A_SHUTDOWN_AT_THE_EXIT = """
ticking = threading.Event()

class Forker(Node):
    def shutdown(self):
        pid = os.fork()
        if pid == 0:
            ticks = []
            s = tavik.Scheduler(verbose=False)
            s.add(Node("counter", tick=lambda: ticks.append(1)))
            s.run_for(0.3)
            write(f"the child ticked: {len(ticks) > 0}")
            os._exit(0)
        os.waitpid(pid, 0)
        write("shut down forker")

s = tavik.Scheduler(verbose=False)
s.add(Forker("forker", tick=ticking.set))
on_a_thread(s.run)
ticking.wait(20)
"""


def test_a_child_forked_by_a_shutdown_during_the_exit_runs_schedulers(tmp_path):
    with ThreadPoolExecutor(EXIT_AT_ONCE) as pool:
        outcomes = list(pool.map(lambda _: run_exit_case(FORK_IN_A_SHUTDOWN_AT_THE_EXIT, tmp_path), range(3)))
    for outcome in outcomes:
        assert outcome == (0, ["shut down counter", "shut down forker", "the child ticked: True"], [], []), outcome
