"""A fork() child and the signals it takes. A signal sent to a child at once
after the fork is the child's, with the disposition the child has once it is
made (the default ends it): it never reaches its parent's runs, whose calls
go on. A child ends once its program's threads have ended: no thread of the
runtime (the signal thread, the executors' line drain, a telemetry export
thread) keeps it alive. A child forked inside a call prints one line per
signal it takes, and a child a signal handler forks inside a call leaves the
call's code to its parent: it ticks none of its parent's nodes and prints no
crash report for them. Each program runs as a process of its own, in a
namespace of its own."""

import json
import os
import random
import shutil
import signal
import subprocess
import sys
import uuid
from concurrent.futures import ThreadPoolExecutor

import pytest

from helpers import PID_NAMESPACES, held_files_left, run_in_own_namespace, skip_without_pid_namespace

# Runs the scheduler `s`, whose node sets `ticking`, as named: "thread" on a
# thread of its own while the main thread forks, "main" on the main thread
# while a thread forks, "two" two schedulers on threads while the main thread
# forks. `forks()` is called once the runs tick and returns what to print;
# the runs are then stopped. Printed last: whether each run was still going
# when stopped, and the end each status names.
BESIDE_RUNS = r"""
import os, signal, sys, threading, time, tavik

where = sys.argv[1]
ticking = []

class Node:
    def __init__(self, name):
        self.name = name
        self.ticking = threading.Event()
        ticking.append(self.ticking)
    def init(self): pass
    def tick(self):
        self.ticking.set()
    def shutdown(self): pass

schedulers = [tavik.Scheduler(verbose=False, name=f"s{i}") for i in range(2 if where == "two" else 1)]
for i, s in enumerate(schedulers):
    s.add(Node(f"n{i}"))
running = []
out = []

def fork_when_ticking():
    for t in ticking:
        t.wait(30)
    out.append(forks())
    running.extend(s.is_running() for s in schedulers)
    for s in schedulers:
        s.stop()

def run():
    if where == "main":
        forker = threading.Thread(target=fork_when_ticking)
        forker.start()
        schedulers[0].run_for(120.0)
        forker.join()
        return
    threads = [threading.Thread(target=s.run_for, args=(120.0,)) for s in schedulers]
    for t in threads:
        t.start()
    fork_when_ticking()
    for t in threads:
        t.join()

def report():
    print(out[0], flush=True)
    print(f"runs going on until stopped: {running}", flush=True)
    for s in schedulers:
        ended = [line.strip() for line in s.status().splitlines() if line.startswith("  Last run ended: ")]
        print(f"status: {ended}", flush=True)
"""

# Forks ten children, each sent the signal named at once; a child that lives
# on ends itself after 30 s. The program's own SIGINT disposition is the
# default one (a child that keeps it dies of SIGINT), its SIGTERM one too.
SIGNALLED_AT_ONCE = BESIDE_RUNS + r"""
signo = getattr(signal, sys.argv[2])
signal.signal(signal.SIGINT, signal.SIG_DFL)

def forks():
    ends = []
    for _ in range(10):
        pid = os.fork()
        if pid == 0:
            time.sleep(30)
            os._exit(7)
        os.kill(pid, signo)
        _, status = os.waitpid(pid, 0)
        ends.append(os.waitstatus_to_exitcode(status))
    return f"children ended: {sorted(set(ends))}"

run()
report()
"""


@pytest.mark.parametrize("where", ["thread", "main", "two"])
@pytest.mark.parametrize("signo", [signal.SIGTERM, signal.SIGINT])
def test_a_signal_sent_to_a_child_at_once_ends_the_child_and_not_the_parents_runs(signo, where):
    child = run_in_own_namespace(SIGNALLED_AT_ONCE, where, signo.name, timeout=120, inspect=held_files_left)
    assert child.returncode == 0, child.stdout + child.stderr
    runs = 2 if where == "two" else 1
    assert child.stdout.splitlines() == [f"children ended: [{-signo}]", f"runs going on until stopped: {[True] * runs}",
                                         *["status: []"] * runs], child.stdout + child.stderr
    assert "received" not in child.stderr
    assert child.inspected == [], child.inspected


# A program with an idle thread forks, again and again, from a
# threading.Thread; each child's thread returns at once, and the child sends
# itself the signal named at its n-th Python event (a call or a line: of the
# interpreter's fork steps, threading's first, then of its end), one child
# for each n, until a child ends before its n-th. Printed: each child's n
# and exit status ("hung" for one still alive 60 s on, which ends the sweep).
# The SIGTERM handler calls sys.exit(), the SIGHUP one raises.
SIGNALLED_AT_EACH_STEP = r"""
import json, os, signal, sys, threading, time

plain, signame = sys.argv[1] == "plain", sys.argv[2]
if not plain:
    import tavik

idle = threading.Event()
threading.Thread(target=idle.wait).start()
if signame == "SIGTERM":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(3))
if signame == "SIGHUP":
    def fail(*_):
        raise RuntimeError("the handler fails")
    signal.signal(signal.SIGHUP, fail)
signo = getattr(signal, signame)

def fork_signalled_at(n, sent):
    parent, events = os.getpid(), [0]
    def trace(frame, event, arg):
        if os.getpid() == parent:
            return None
        if events[0] == n:
            sys.settrace(None)
            os.write(sent, b"s")
            os.kill(os.getpid(), signo)
            return None
        events[0] += 1
        return trace
    sys.settrace(trace)
    pid = os.fork()
    if pid:
        sys.settrace(None)
    return pid

def sweep():
    ends = []
    for n in range(5000):
        r, w = os.pipe()
        pid = fork_signalled_at(n, w)
        if pid == 0:
            return
        os.close(w)
        deadline, status = time.monotonic() + 60, "hung"
        while time.monotonic() < deadline:
            done, raw = os.waitpid(pid, os.WNOHANG)
            if done:
                status = os.waitstatus_to_exitcode(raw)
                break
            time.sleep(0.005)
        if status == "hung":
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
        sent = os.read(r, 1) == b"s"
        os.close(r)
        if not sent and status != "hung":
            break
        ends.append([n, status])
        if status == "hung":
            break
    print(json.dumps(ends), flush=True)

forker = threading.Thread(target=sweep)
forker.start()
forker.join()
idle.set()
"""


@pytest.mark.parametrize("signame", ["SIGINT", "SIGTERM", "SIGHUP"])
def test_a_child_forked_on_a_thread_ends_as_a_plain_child_whatever_step_a_signal_reaches(signame):
    with ThreadPoolExecutor(2) as pool:
        tavik_run, plain_run = pool.map(
            lambda kind: run_in_own_namespace(SIGNALLED_AT_EACH_STEP, kind, signame, timeout=900), ["tavik", "plain"])
    ends = {}
    for kind, run in (("tavik", tavik_run), ("plain", plain_run)):
        assert run.returncode == 0, run.stdout + run.stderr[-4000:]
        ends[kind] = json.loads(run.stdout.splitlines()[-1])
    # The plain child ends alike at every step; the runtime's child has the
    # steps of its end (the interpreter finalises) on top.
    plain_statuses = {status for _, status in ends["plain"]}
    assert len(plain_statuses) == 1 and "hung" not in plain_statuses, ends["plain"]
    differing = [[n, status] for n, status in ends["tavik"] if status not in plain_statuses]
    assert differing == [], (plain_statuses, differing, tavik_run.stderr[-4000:])
    assert len(ends["tavik"]) > len(ends["plain"]) > 20, ends


# Children forked on a thread whose code returns at once, each sent the signal
# the case names 0-4 ms after the fork, most of them as their end is under
# way: with a Python handler of the signal (Ctrl+C's, or one that calls
# sys.exit), with the default disposition, or with none (the signal ignored).
# Prints the children's exit statuses and how often each came.
SIGNALLED_AS_IT_ENDS = r"""
import collections, json, os, random, signal, sys, threading, time
kind, signame, disposition = sys.argv[1:4]
if kind == "tavik":
    import tavik  # noqa: F401
signo = getattr(signal, signame)
if disposition == "exits":
    signal.signal(signo, lambda *_: sys.exit(3))
elif disposition == "default":
    signal.signal(signo, signal.SIG_DFL)
idle = threading.Event()
threading.Thread(target=idle.wait).start()
ends = collections.Counter()

def fork_each():
    for _ in range(100):
        pid = os.fork()
        if pid == 0:
            return  # the child's only thread ends
        time.sleep(random.randrange(4000) / 1e6)
        os.kill(pid, signo)
        ends[os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])] += 1

forker = threading.Thread(target=fork_each)
forker.start()
forker.join()
idle.set()
print(json.dumps(ends), flush=True)
"""


@pytest.mark.parametrize("signame, disposition", [("SIGINT", "python"), ("SIGTERM", "exits"), ("SIGTERM", "default")])
def test_a_child_forked_on_a_thread_ends_as_a_plain_child_whenever_in_its_end_a_signal_comes(signame, disposition):
    runs = {kind: run_in_own_namespace(SIGNALLED_AS_IT_ENDS, kind, signame, disposition, timeout=300)
            for kind in ("tavik", "plain")}
    ends = {}
    for kind, run in runs.items():
        assert run.returncode == 0, run.stdout + run.stderr[-4000:]
        ends[kind] = {int(status) for status in json.loads(run.stdout.splitlines()[-1])}
    # A plain child never finalises: a signal its Python handler takes ends
    # nothing; the default disposition ends it by the signal, or comes after
    # its end. The runtime's child, which finalises, ends with the same.
    assert ends["tavik"] <= ends["plain"], ends
    if disposition != "default":
        assert ends["plain"] == {0}, ends


# Pools of forked workers, each worker doing one task, one after another
# beside a run; leaving each pool's `with` block terminates its workers
# (SIGTERM to each, some of them just forked).
POOLS_BESIDE_A_RUN = BESIDE_RUNS + r"""
import multiprocessing

def square(x):
    return x * x

def forks():
    context = multiprocessing.get_context("fork")
    for _ in range(30):
        with context.Pool(2, maxtasksperchild=1) as pool:
            assert pool.map(square, range(4)) == [0, 1, 4, 9]
    return "30 pools done"

run()
report()
"""


@pytest.mark.parametrize("where", ["thread", "main"])
def test_pools_of_forked_workers_beside_a_run_end_their_workers(where):
    child = run_in_own_namespace(POOLS_BESIDE_A_RUN, where, timeout=120, inspect=held_files_left)
    assert child.returncode == 0, child.stdout + child.stderr
    assert child.stdout.splitlines() == ["30 pools done", "runs going on until stopped: [True]", "status: []"], \
        child.stdout + child.stderr
    assert child.inspected == [], child.inspected


# A run on a threading.Thread; its node's init or shutdown forks, and the
# child runs a scheduler of its own, whose node is of the kind named, and
# returns into its parent's call, which returns there; the thread's target
# then ends, the child's only thread. The parent waits for the child.
CHILD_WHOSE_THREAD_ENDS = r"""
import os, sys, threading, time, tavik

where, kind = sys.argv[1], sys.argv[2]
parent = os.getpid()

kept = []

class Own:
    name = "own"
    def init(self): pass
    def tick(self): pass
    def shutdown(self): pass

class Forker:
    name = "forker"
    def init(self):
        if where == "init":
            self.fork()
    def tick(self): pass
    def shutdown(self):
        if where == "shutdown":
            self.fork()
    def fork(self):
        pid = os.fork()
        if pid == 0:
            if kind == "telemetry":
                os.environ["TAVIK_TELEMETRY_ENDPOINT"] = "http://127.0.0.1:9/metrics"
            s = tavik.Scheduler(verbose=False, name="child")
            node = Own()
            if kind == "rated":
                node.rate = 50.0
            s.add(node)
            s.run_for(0.3)
            kept.append(s)  # the scheduler outlives the thread
            return
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                print(f"child ended: {os.waitstatus_to_exitcode(status)}", flush=True)
                return
            time.sleep(0.02)
        os.kill(pid, 9)
        os.waitpid(pid, 0)
        print("child still alive 30 s after", flush=True)

s = tavik.Scheduler(verbose=False)
s.add(Forker())
thread = threading.Thread(target=s.run_for, args=(0.3,))
thread.start()
thread.join()
if os.getpid() == parent:
    print("parent ended", flush=True)
"""


@pytest.mark.parametrize("kind", ["plain", "rated", "telemetry"])
@pytest.mark.parametrize("where", ["init", "shutdown"])
def test_a_child_whose_only_thread_ends_ends(where, kind):
    child = run_in_own_namespace(CHILD_WHOSE_THREAD_ENDS, where, kind, timeout=90, inspect=held_files_left)
    assert child.returncode == 0, child.stdout + child.stderr
    assert child.stdout.splitlines()[-2:] == ["child ended: 0", "parent ended"], child.stdout + child.stderr
    assert child.inspected == [], child.inspected


# The same in a container's pid namespace, with a /proc of its own and over
# the host's /proc (where a thread's number in its namespace is not the one
# /proc lists): the runtime's threads still tell the program's have ended.
@pytest.mark.parametrize("kind", ["rated", "telemetry"])
@pytest.mark.parametrize("container", sorted(PID_NAMESPACES))
def test_a_child_whose_only_thread_ends_ends_in_a_pid_namespace(container, kind):
    prefix = PID_NAMESPACES[container]
    skip_without_pid_namespace(prefix)
    ns = "forkend_" + uuid.uuid4().hex[:10]
    try:
        child = subprocess.run([*prefix, sys.executable, "-c", CHILD_WHOSE_THREAD_ENDS, "init", kind],
                               env=dict(os.environ, TAVIK_NAMESPACE=ns), capture_output=True, text=True, timeout=90)
    finally:
        shutil.rmtree(f"/dev/shm/tavik_{ns}", ignore_errors=True)
    assert child.returncode == 0, child.stdout + child.stderr
    assert child.stdout.splitlines()[-2:] == ["child ended: 0", "parent ended"], child.stdout + child.stderr


# A node's shutdown forks, on the thread named; the child runs a scheduler
# of its own until a SIGTERM the parent sends it once it ticks, then returns
# into its parent's call, which returns there, and says what it saw.
CHILD_TAKES_ONE_SIGNAL = r"""
import os, signal, sys, threading, time, tavik

where = sys.argv[1]
parent = os.getpid()
r, w = os.pipe()

class Own:
    name = "own"
    def init(self): pass
    def tick(self):
        os.write(w, b"t")
    def shutdown(self): pass

class Forker:
    name = "forker"
    def init(self): pass
    def tick(self): pass
    def shutdown(self):
        pid = os.fork()
        if pid == 0:
            s = tavik.Scheduler(verbose=False, name="child")
            s.add(Own())
            s.run()
            return
        os.read(r, 1)
        os.kill(pid, signal.SIGTERM)
        _, status = os.waitpid(pid, 0)
        print(f"child ended: {os.waitstatus_to_exitcode(status)}", flush=True)

def go():
    s.run_for(0.3)
    print(f"{'parent' if os.getpid() == parent else 'child'} at its end", flush=True)

s = tavik.Scheduler(verbose=False)
s.add(Forker())
if where == "thread":
    thread = threading.Thread(target=go)
    thread.start()
    thread.join()
else:
    go()
"""


@pytest.mark.parametrize("where", ["main", "thread"])
def test_a_child_forked_in_a_shutdown_prints_one_line_for_its_signal(where):
    child = run_in_own_namespace(CHILD_TAKES_ONE_SIGNAL, where, timeout=60, inspect=held_files_left)
    assert child.returncode == 0, child.stdout + child.stderr
    lines = child.stdout.splitlines()
    assert lines.count("SIGTERM received! Shutting down TAVIK scheduler...") == 1, lines
    assert [line for line in lines if line.endswith("at its end") or line.startswith("child ended")] == \
        ["child at its end", "child ended: 0", "parent at its end"], lines
    assert child.inspected == [], child.inspected


# The program's SIGUSR1 handler forks, once per run, while the scheduler
# runs on the main thread: a thread sends SIGUSR1 at a random moment of the
# run call, so the handler runs in the node's init, between the loop's waits
# or inside a tick, often at its very start, or in the node's shutdown. The
# moment lies inside the call whatever the load: the thread waits for the
# node's init to begin, and the node's shutdown waits until the signal was
# sent (a handler that ran before or after the call, in the program's own
# code, would fork a child that goes on with the program, as any fork()
# child does). They wait on pipes, not on a threading.Event, whose lock a
# child forked while the sending thread held it could never take. The
# child goes on from the handler; once its call has returned it ends. The
# node's tick sends on a topic its process inherited when it runs in a
# child. With "nested" the node ticks another scheduler's run on the main
# thread, whose node is the one the handler may interrupt.
HANDLER_FORKS = r"""
import os, random, signal, sys, threading, time, tavik

how, seed = sys.argv[1], int(sys.argv[2])
rng = random.Random(seed)
parent = os.getpid()
main = threading.main_thread().ident
topic = tavik.Topic("generic", endpoint="inherited")
forked = []
where = []
began_r, began_w = os.pipe()
sent_r, sent_w = os.pipe()

def handler(signo, frame):
    if os.getpid() != parent:
        return
    where.append(frame.f_code.co_name)
    pid = os.fork()
    if pid:
        forked.append(pid)

signal.signal(signal.SIGUSR1, handler)

class Node:
    def __init__(self, name):
        self.name = name
    def init(self): pass
    def tick(self):
        if os.getpid() != parent:
            print(f"node {self.name} ticked in the child", flush=True)
            topic.send({"from": "child"})
        total = 0
        for i in range(20000):
            total += i
    def shutdown(self): pass

class Outer:
    name = "outer"
    def tick(self):
        inner.run_for(0.05)
        if os.getpid() != parent:
            print("the outer tick went on in the child", flush=True)

# The node of the run call: the signal is sent once its init has begun,
# and the call ends once it was sent.
class Called:
    def init(self):
        os.write(began_w, b"b")
    def shutdown(self):
        os.read(sent_r, 1)

class Plain(Called, Node):
    pass

class Nested(Called, Outer):
    pass

def send():
    os.read(began_r, 1)
    time.sleep(rng.uniform(0, 0.25))
    signal.pthread_kill(main, signal.SIGUSR1)
    os.write(sent_w, b"s")

for run in range(12):
    inner = tavik.Scheduler(verbose=False, name="inner")
    inner.add(Node("inner"))
    s = tavik.Scheduler(verbose=False)
    s.add(Nested() if how == "nested" else Plain("n"))
    sender = threading.Thread(target=send)
    sender.start()
    s.run_for(0.3)
    if os.getpid() != parent:
        os._exit(0)
    sender.join()
ends = [os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) for pid in forked]
print(f"children: {len(forked)}, ended: {sorted(set(ends))}", flush=True)
print(f"handled in a tick: {where.count('tick') > 0}", flush=True)
"""


@pytest.mark.parametrize("how", ["plain", "nested"])
def test_a_child_a_signal_handler_forks_in_a_call_leaves_the_call_to_its_parent(how):
    seeds = [random.Random(how).randrange(1 << 30) + i for i in range(3)]
    with ThreadPoolExecutor(len(seeds)) as pool:
        children = list(pool.map(lambda seed: run_in_own_namespace(HANDLER_FORKS, how, str(seed), timeout=120),
                                 seeds))
    in_a_tick = False
    for child in children:
        assert child.returncode == 0, child.stdout + child.stderr
        lines = child.stdout.splitlines()
        assert "children: 12, ended: [0]" in lines, child.stdout + child.stderr
        assert not any("in the child" in line for line in lines), child.stdout
        assert "Crash Report" not in child.stderr, child.stderr
        in_a_tick = in_a_tick or "handled in a tick: True" in lines
    assert in_a_tick  # the handler forked inside a tick at least once


# The same at set moments of a call, one run each: the program's code
# raises SIGUSR1 there, and the handler forks at once. "inner ..." moments
# are those of a scheduler that the outer node's tick runs on the main
# thread, before or after which the tick's own code may be the one left.
# What ran in a child (none of it should) says so and sends on an inherited
# topic.
HANDLER_FORKS_AT = r"""
import os, signal, sys, tavik

parent = os.getpid()
topic = tavik.Topic("generic", endpoint="inherited")
forked = []
moment = None

def handler(signo, frame):
    if os.getpid() == parent:
        pid = os.fork()
        if pid:
            forked.append(pid)

signal.signal(signal.SIGUSR1, handler)

# One write per line: the children's lines do not mix.
def say(line):
    os.write(1, (line + "\n").encode())

def at(here):
    global moment
    if os.getpid() != parent:
        say(f"{here} ran in the child")
        topic.send({"from": "child"})
    if here != moment:
        return
    moment = None
    signal.raise_signal(signal.SIGUSR1)
    if os.getpid() != parent:
        say(f"{here} went on in the child")

class Node:
    def __init__(self, name):
        self.name = name
    def init(self): at(f"{self.name} init")
    def tick(self): at(f"{self.name} tick")
    def shutdown(self): at(f"{self.name} shutdown")

class Outer(Node):
    def tick(self):
        at("outer tick before")
        inner.run_for(0.05)
        at("outer tick after")

for asked in sys.argv[1:]:
    moment = asked
    inner = tavik.Scheduler(verbose=False, name="inner")
    inner.add(Node("inner"))
    s = tavik.Scheduler(verbose=False)
    s.add(Node("plain") if asked.startswith("plain") else Outer("outer"))
    s.run_for(0.2)
    if os.getpid() != parent:
        say(f"the call returned in the child forked at {asked}")
        os._exit(0)
    assert moment is None, f"no signal at {asked}"
ends = [os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) for pid in forked]
say(f"children: {len(forked)}, ended: {sorted(set(ends))}")
"""

MOMENTS = ["plain init", "plain tick", "plain shutdown", "outer init", "outer tick before", "inner init", "inner tick",
           "inner shutdown", "outer tick after", "outer shutdown"]


def test_a_child_a_signal_handler_forks_at_each_moment_of_a_call_leaves_the_call_to_its_parent():
    child = run_in_own_namespace(HANDLER_FORKS_AT, *MOMENTS, timeout=120, inspect=held_files_left)
    assert child.returncode == 0, child.stdout + child.stderr
    lines = [line for line in child.stdout.splitlines() if not line.startswith("[SCHEDULER] Process ")]
    # A child's line may come after a later child's.
    assert sorted(lines[:-1]) == sorted(f"the call returned in the child forked at {m}" for m in MOMENTS), \
        child.stdout + child.stderr
    assert lines[-1] == f"children: {len(MOMENTS)}, ended: [0]", child.stdout + child.stderr
    assert "Crash Report" not in child.stderr and "Traceback" not in child.stderr, child.stderr
    assert child.inspected == [], child.inspected


# A node's tick forks on the scheduler's thread; in the child the tick goes
# on, sends on a topic its process inherited, which raises, and returns.
TICK_FORKS_AND_RAISES_IN_THE_CHILD = r"""
import os, sys, tavik

parent = os.getpid()
topic = tavik.Topic("generic", endpoint="inherited")
child = []

class Forker:
    name = "forker"
    def init(self): pass
    def tick(self):
        if child or os.getpid() != parent:
            return
        pid = os.fork()
        if pid:
            child.append(pid)
            return
        topic.send({"from": "child"})
    def shutdown(self): pass

s = tavik.Scheduler(verbose=False)
s.add(Forker())
s.run_for(0.3)
if os.getpid() != parent:
    sys.stdout.flush()
    os._exit(0)
print(f"child ended: {os.waitstatus_to_exitcode(os.waitpid(child[0], 0)[1])}", flush=True)
print(f"failed ticks: {s.get_node_stats('forker')['failed_ticks']}", flush=True)
"""


def test_what_a_tick_raises_in_its_fork_child_is_no_failure_of_the_parents_node():
    child = run_in_own_namespace(TICK_FORKS_AND_RAISES_IN_THE_CHILD, inspect=held_files_left)
    assert child.returncode == 0, child.stdout + child.stderr
    assert child.stdout.splitlines()[-2:] == ["child ended: 0", "failed ticks: 0"], child.stdout + child.stderr
    assert "Crash Report" not in child.stderr and "tick failed" not in child.stderr, child.stderr
    assert "RuntimeError" in child.stderr, child.stderr  # printed as an uncaught exception is
    assert child.inspected == [], child.inspected


# The program runs as the first process of a pid namespace of its own; its
# node's tick makes another pid namespace and forks into it, so that the
# child's pid is its parent's (1). The child, told from its parent all the
# same, leaves the run to it: no further tick, and its call returns.
FORKED_INTO_A_PID_NAMESPACE = r"""
import ctypes, os, sys, tavik

CLONE_NEWPID = 0x20000000
parent = os.getpid()
child = []

class Forker:
    name = "forker"
    def init(self): pass
    def tick(self):
        if child:
            return
        if os.environ.get("FORKED"):
            print("the parent's node ticked in the child", flush=True)
            return
        if ctypes.CDLL(None, use_errno=True).unshare(CLONE_NEWPID) != 0:
            print(f"unshare failed: {ctypes.get_errno()}", flush=True)
            return
        pid = os.fork()
        if pid:
            child.append(pid)
            return
        os.environ["FORKED"] = "1"
        print(f"the child's pid: {os.getpid()}, its parent's: {parent}", flush=True)
    def shutdown(self): pass

s = tavik.Scheduler(verbose=False)
s.add(Forker())
s.run_for(0.3)
if os.environ.get("FORKED"):
    print("the child's call returned", flush=True)
    os._exit(0)
print(f"child ended: {os.waitstatus_to_exitcode(os.waitpid(child[0], 0)[1])}", flush=True)
os._exit(0)  # no thread can be made here any more, which the interpreter's exit would want
"""


@pytest.mark.parametrize("container", sorted(PID_NAMESPACES))
def test_a_child_with_its_parents_pid_leaves_the_run_to_it(container):
    prefix = PID_NAMESPACES[container]
    skip_without_pid_namespace(prefix)
    ns = "forkpid_" + uuid.uuid4().hex[:10]
    try:
        child = subprocess.run([*prefix, sys.executable, "-c", FORKED_INTO_A_PID_NAMESPACE],
                               env=dict(os.environ, TAVIK_NAMESPACE=ns), capture_output=True, text=True, timeout=60)
    finally:
        shutil.rmtree(f"/dev/shm/tavik_{ns}", ignore_errors=True)
    assert child.returncode == 0, child.stdout + child.stderr
    lines = [line for line in child.stdout.splitlines() if not line.startswith("[SCHEDULER] Process ")]
    assert lines == ["the child's pid: 1, its parent's: 1", "the child's call returned", "child ended: 0"], \
        child.stdout + child.stderr


# A node's tick on the scheduler's own thread forks, under the call named;
# the child does its work right there, and the parent sends it the signal
# named once it is ready and prints how it ended. With "raises", the
# program's handler of the signal, set before the call, raises and the child
# ends with 5 when that reaches it; with "faulthandler", the tick registers
# the signal with faulthandler before it forks.
CHILD_WORKS_IN_THE_TICK = r"""
import faulthandler, os, signal, sys, time, tavik

how, call, signo = sys.argv[1], sys.argv[2], getattr(signal, sys.argv[3])
parent = os.getpid()
ready_r, ready_w = os.pipe()

class Caught(Exception):
    pass

def handler(signo, frame):
    raise Caught()

if how == "raises":
    signal.signal(signo, handler)

class Forker:
    name = "forker"
    forked = False
    def init(self): pass
    def tick(self):
        if self.forked or os.getpid() != parent:
            return
        self.forked = True
        if how == "faulthandler":
            faulthandler.register(signo)
        pid = os.fork()
        if pid == 0:
            try:
                os.write(ready_w, b"r")
                time.sleep(0.5 if how == "faulthandler" else 30)
                print("the child went on", flush=True)
            except Caught:
                os._exit(5)
            except KeyboardInterrupt:
                print("KeyboardInterrupt in the child", flush=True)
            os._exit(0)
        os.read(ready_r, 1)
        os.kill(pid, signo)
        print(f"child ended: {os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])}", flush=True)
    def shutdown(self): pass

s = tavik.Scheduler(verbose=False)
s.add(Forker())
if call == "run_for":
    s.run_for(0.2)
else:
    s.tick_once()
"""


# What the handler raises reaches the child's code, as in a program without
# a scheduler (which ends with 5 here).
@pytest.mark.parametrize("call, signame", [("run_for", "SIGUSR1"), ("run_for", "SIGHUP"), ("run_for", "SIGTERM"),
                                           ("tick_once", "SIGUSR1"), ("tick_once", "SIGTERM"),
                                           ("tick_once", "SIGINT")])
def test_what_a_handler_raises_in_a_child_forked_in_a_tick_reaches_the_childs_code(call, signame):
    child = run_in_own_namespace(CHILD_WORKS_IN_THE_TICK, "raises", call, signame, inspect=held_files_left)
    assert child.returncode == 0, child.stdout + child.stderr
    assert child.stdout.splitlines() == ["child ended: 5"], child.stdout + child.stderr
    assert child.inspected == [], child.inspected


# The child keeps the handler its program installed below Python during the
# run, as in a program without a scheduler: faulthandler prints the
# traceback and the child goes on.
@pytest.mark.parametrize("signame", ["SIGINT", "SIGTERM"])
def test_a_child_forked_during_a_run_keeps_a_faulthandler_handler_of_its_program(signame):
    child = run_in_own_namespace(CHILD_WORKS_IN_THE_TICK, "faulthandler", "run_for", signame,
                                 inspect=held_files_left)
    assert child.returncode == 0, child.stdout + child.stderr
    assert child.stdout.splitlines() == ["the child went on", "child ended: 0"], child.stdout + child.stderr
    assert "most recent call first" in child.stderr, child.stderr
    assert child.inspected == [], child.inspected
