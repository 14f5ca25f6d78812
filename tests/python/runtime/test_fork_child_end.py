"""A process that a node's callback forks leaves its parent's scheduler alone,
however it ends (sys.exit(), an uncaught exception, the end of the program,
os._exit()): it runs none of the parent's nodes' callbacks - no init, tick or
shutdown - and removes none of the parent's files (the presence files, the
registry a run publishes its counters to), while the parent's run goes on and
ends as it would have. Each program runs as a process of its own, in a
namespace of its own; every callback writes a line naming its process to a
log file the test reads. A child whose only thread is one its parent started
ends, when that thread ends, as a program whose main thread returns: it
leaves none of its own files. A child whose parent was killed removes the
topic files it was the last to hold as it ends."""

import os
import select
import shutil
import subprocess
import sys
import uuid
from concurrent.futures import ThreadPoolExecutor

import pytest

from helpers import ON_EXECUTOR, held_files_left, run_in_own_namespace

# argv: where the node forks, how the child ends, the log file. The program
# runs a second scheduler of the same name first, so that the forking run
# publishes its counters to "forky.<pid>" (a file that goes with its run).
# A thread of the parent waits for the child to end, looks at the parent's
# files, and ends the parent's run; the parent then prints what it saw.
PROGRAM = r"""
import os, sys, threading, time
import tavik

where, how, log_path = sys.argv[1:4]
PARENT = os.getpid()
shm = f"/dev/shm/tavik_{os.environ['TAVIK_NAMESPACE']}"
log = os.open(log_path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o600)

def note(event):
    os.write(log, f"{'parent' if os.getpid() == PARENT else 'child'} {event}\n".encode())

child = []
forked = threading.Event()

def fork_here():
    if child or forked.is_set() or os.getpid() != PARENT:
        return  # once, by the parent
    pid = os.fork()
    if pid:
        child.append(pid)
        forked.set()
        return
    if how == "sys_exit":
        sys.exit(5)
    if how == "os_exit":
        os._exit(7)
    if how == "raise":
        raise RuntimeError("the child fails")
    # "end": the callback returns and the child's program goes on

class Forker:
    name = "forker"
    ticks = 0
    def init(self):
        note("init forker")
        if where == "init":
            fork_here()
    def tick(self):
        if os.getpid() == PARENT:
            Forker.ticks += 1
        note("tick forker")
        if where in ("tick", "tick_once", "compute") and Forker.ticks == 3:
            fork_here()
    def shutdown(self):
        note("shutdown forker")
        if where == "shutdown":
            fork_here()

class Other:
    name = "other"
    def init(self): note("init other")
    def tick(self): note("tick other")
    def shutdown(self): note("shutdown other")

class Idle:
    name = "idle"
    def init(self): pass
    def tick(self): time.sleep(0.005)
    def shutdown(self): pass

holder = tavik.Scheduler(name="forky", verbose=False)
holder.add(Idle())
holding = threading.Thread(target=holder.run_for, args=(60.0,))
holding.start()
while not os.path.exists(f"{shm}/scheduler/forky"):
    time.sleep(0.01)

s = tavik.Scheduler(name="forky", verbose=False)
if where == "compute":
    s.node(Forker()).compute().rate(50).build()
else:
    s.add(Forker(), order=0)
s.add(Other(), order=1)
seen = {}

def watch():
    forked.wait(60)
    _, status = os.waitpid(child[0], 0)
    seen["status"] = os.waitstatus_to_exitcode(status)
    if where != "shutdown":
        # Ticked after the fork: its presence file and registry are written.
        while Forker.ticks < 5:
            time.sleep(0.01)
        # The parent's run still goes on: its files must still be there.
        seen["presence"] = os.path.exists(f"{shm}/nodes/forker.json")
        if where != "tick_once":
            seen["registry"] = os.path.exists(f"{shm}/scheduler/forky.{PARENT}")
    s.stop()

watcher = threading.Thread(target=watch)
watcher.start()
if where == "tick_once":
    cycles = 0
    while os.getpid() != PARENT or "status" not in seen or Forker.ticks < 5:
        s.tick_once()
        if os.getpid() != PARENT:  # the child's copy of the loop goes on a while
            cycles += 1
            if cycles > 4:
                break
        time.sleep(0.005)
elif where == "shutdown":
    s.run_for(0.1)
else:
    s.run_for(60.0)
if os.getpid() != PARENT:
    note("after the call")
    if how == "raise":
        raise RuntimeError("the child's program fails")
    sys.exit(0)
watcher.join()
holder.stop()
holding.join()
print("seen", sorted(seen.items()), flush=True)
"""

WHERE = ["init", "tick", "tick_once", "shutdown", "compute"]
HOW = ["sys_exit", "raise", "end", "os_exit"]


def child_status(where, how):
    if how == "os_exit":
        return 7
    if where == "compute":
        return 0  # the child ends where its executor thread's tick returns
    return {"sys_exit": 5, "raise": 1, "end": 0}[how]


def child_lines(where, how):
    """What the child may log: its own end of the call, and the four cycles
    of the copy of a tick_once() loop it goes on with."""
    lines = []
    if where == "tick_once" and how in ("raise", "end"):
        lines += ["child tick forker", "child tick other"] * 4
    if where != "compute" and how in ("raise", "end"):
        lines.append("child after the call")
    return lines


def run_case(where, how, tmp_path):
    ns = "forkend_" + uuid.uuid4().hex[:10]
    directory = f"/dev/shm/tavik_{ns}"
    log = tmp_path / f"{where}_{how}.log"
    env = dict(os.environ, TAVIK_NAMESPACE=ns)
    try:
        out = subprocess.run([sys.executable, "-c", PROGRAM, where, how, str(log)], env=env,
                             capture_output=True, text=True, timeout=120)
        return out, log.read_text().splitlines() if log.exists() else [], held_files_left(directory)
    finally:
        shutil.rmtree(directory, ignore_errors=True)


CASES = [(where, how) for where in WHERE for how in HOW]


def test_a_fork_child_leaves_its_parents_scheduler_alone_however_it_ends(tmp_path):
    with ThreadPoolExecutor(6) as pool:
        outcomes = list(pool.map(lambda case: run_case(*case, tmp_path), CASES))
    for (where, how), (out, lines, left) in zip(CASES, outcomes):
        case = f"{where}/{how}: {out.stdout}{out.stderr[-3000:]}"
        assert out.returncode == 0, case
        seen = dict(status=child_status(where, how))
        if where != "shutdown":
            seen["presence"] = True
        if where not in ("shutdown", "tick_once"):
            seen["registry"] = True
        assert f"seen {sorted(seen.items())}" in out.stdout.splitlines(), case
        assert sorted(line for line in lines if line.startswith("child")) == sorted(child_lines(where, how)), \
            (case, lines)
        parent = [line for line in lines if line.startswith("parent") and not line.startswith("parent tick")]
        assert sorted(parent) == ["parent init forker", "parent init other",
                                  "parent shutdown forker", "parent shutdown other"], (case, lines)
        assert left == [], (case, left)


# A threading.Thread of the program forks. The child, on that thread, opens
# a topic and sends on it, ticks a node with tick_once() and starts a thread
# of its own that ends a moment later (each keeping its objects in globals,
# with an atexit function that prints), then ends as `how` says. The program
# prints the child's status and the files left.
THREAD_FORKS = r"""
import atexit, os, sys, threading, time
import tavik
how = sys.argv[1]
shm = f"/dev/shm/tavik_{os.environ['TAVIK_NAMESPACE']}"
kept = []

class Node:
    name = "kidnode"
    def init(self): pass
    def tick(self): pass
    def shutdown(self): print("child shutdown kidnode", flush=True)

def body():
    pid = os.fork()
    if pid == 0:
        atexit.register(print, "child atexit")
        topic = tavik.Topic(tavik.CmdVel, endpoint="kidtopic")
        topic.send(tavik.CmdVel(1.0, 0.0))
        s = tavik.Scheduler(name="kid", verbose=False)
        s.add(Node())
        s.tick_once()
        late = threading.Thread(target=lambda: (time.sleep(0.2), print("child thread done")))
        late.start()
        kept.extend([topic, s, late])
        if how == "sys_exit":
            sys.exit(3)
        if how == "raise":
            raise RuntimeError("the child's thread fails")
        return
    _, status = os.waitpid(pid, 0)
    print("child status", os.waitstatus_to_exitcode(status), flush=True)

thread = threading.Thread(target=body)
thread.start()
thread.join()
left = [os.path.relpath(os.path.join(r, n), shm) for r, _, names in os.walk(shm) for n in names]
print("left", sorted(f for f in left if f.split("/")[0] in ("topics", "nodes")), flush=True)
"""


@pytest.mark.parametrize("how", ["returns", "sys_exit", "raise"])
def test_a_child_forked_on_a_thread_ends_as_a_program_when_that_thread_ends(how):
    ns = "threadfork_" + uuid.uuid4().hex[:10]
    try:
        out = subprocess.run([sys.executable, "-c", THREAD_FORKS, how], env=dict(os.environ, TAVIK_NAMESPACE=ns),
                             capture_output=True, text=True, timeout=120)
        assert out.returncode == 0, out.stderr
        lines = out.stdout.splitlines()
        # Its nodes shut down, its threads waited for, its atexit functions
        # run, its output flushed: as when a program's main thread returns.
        assert lines == ["child thread done", "child atexit", "child shutdown kidnode", "child status 0",
                         "left []"], out.stdout + out.stderr[-3000:]
    finally:
        shutil.rmtree(f"/dev/shm/tavik_{ns}", ignore_errors=True)


# Opens topics of three kinds and sends on them, forks a child that waits
# until its parent is gone and exits normally, and is killed with SIGKILL.
PARENT_KILLED = r"""
import os, signal, sys, time
import tavik
cmd = tavik.Topic(tavik.CmdVel, endpoint="parent_cmd")
cmd.send(tavik.CmdVel(1.0, 0.0))
events = tavik.Topic("parent_events")
events.send({"n": 1})
camera = tavik.Topic(tavik.Image, endpoint="parent_camera")
camera.send(tavik.Image(8, 8))
parent = os.getpid()
if os.fork() == 0:
    while os.getppid() == parent:
        time.sleep(0.005)
    sys.exit(0)
os.kill(parent, signal.SIGKILL)
"""


# The child is the last holder of its killed parent's topic files: its exit
# removes them, as the parent's own exit would have.
def test_a_child_removes_the_topic_files_of_its_killed_parent_as_it_ends():
    ns = "killedparent_" + uuid.uuid4().hex[:10]
    directory = f"/dev/shm/tavik_{ns}"
    try:
        program = subprocess.Popen([sys.executable, "-c", PARENT_KILLED], env=dict(os.environ, TAVIK_NAMESPACE=ns),
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        # The output closes once the child, which holds it too, has ended.
        assert select.select([program.stdout], [], [], 60)[0] and program.stdout.read() == ""
        program.wait(60)
        left = [f for f in held_files_left(directory) if f.split("/")[0] in ("topics", "tensors")]
        assert left == [], program.stderr.read()
    finally:
        shutil.rmtree(directory, ignore_errors=True)


# A node on the thread named starts a multiprocessing child with the fork
# start method from its tick; with "asked", its tick has asked for the
# current thread first (as logging does). The target prints without flushing
# and ends with status 3. The parent prints the child's status. tavik is
# imported first: its fork steps then come before the threading module's.
MULTIPROCESSING_FROM_A_TICK = r"""
import tavik
import multiprocessing, os, sys, threading

where, asked = sys.argv[1], sys.argv[2] == "asked"
statuses = []

def target():
    print("the target ran")
    sys.exit(3)

class Starter:
    name = "starter"
    def init(self): pass
    def tick(self):
        if statuses:
            return
        if asked:
            threading.current_thread()
        child = multiprocessing.get_context("fork").Process(target=target)
        child.start()
        child.join()
        statuses.append(child.exitcode)
    def shutdown(self): pass

s = tavik.Scheduler(verbose=False)
if where == "real-time":
    s.node(Starter()).rate(20.0).build()
elif where == "compute":
    s.node(Starter()).compute().build()
else:
    s.add(Starter())
s.run_for(0.5)
print(f"child status: {statuses}", flush=True)
"""


# The child ends as a child forked on a thread of the program's own does:
# its target's status, its output flushed, whatever thread of the run forked.
@pytest.mark.parametrize("asked", ["asked", "not asked"])
@pytest.mark.parametrize("where", ["real-time", "compute", "main"])
def test_a_multiprocessing_child_started_from_a_tick_ends_with_its_targets_status(where, asked):
    child = run_in_own_namespace(MULTIPROCESSING_FROM_A_TICK, where, asked, timeout=90, inspect=held_files_left)
    assert child.returncode == 0, child.stdout + child.stderr
    assert [line for line in child.stdout.splitlines() if line.startswith(("the target", "child status"))] == \
        ["the target ran", "child status: [3]"], child.stdout + child.stderr
    assert "Traceback" not in child.stderr, child.stderr
    assert child.inspected == [], child.inspected


# A node forks in its init or shutdown; the child raises there, then its
# program goes on after the call. argv: where, the node's executor, what the
# child raises, and "plain" to call the node's methods one after the other
# without tavik instead.
RAISED_IN_CHILD = ON_EXECUTOR + r"""
import os, sys
where, kind, raised, plain = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4] == "plain"
PARENT = os.getpid()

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
        if os.getpid() != PARENT:
            return
        pid = os.fork()
        if pid == 0:
            if raised == "SystemExit":
                sys.exit(4)
            raise RuntimeError(f"the child fails in {where}")
        print("child status", os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]), flush=True)

if plain:
    node = Forker()
    node.init()
    node.tick()
    node.shutdown()
else:
    import tavik
    s = tavik.Scheduler(verbose=False)
    on_executor(s, Forker(), kind).build()
    s.run_for(0.05)
if os.getpid() != PARENT:
    print("the child goes on", flush=True)
"""


# What the child's code raises in an init or shutdown (which run on the
# scheduler's thread, whatever the node's executor) is said as the plain
# program says it; the child then goes on after the call, as its program
# says: an exception is printed, a SystemExit comes out of the call.
@pytest.mark.parametrize("raised", ["RuntimeError", "SystemExit"])
@pytest.mark.parametrize("where", ["init", "shutdown"])
def test_what_a_child_raises_in_an_init_or_shutdown_is_said(where, raised):
    kinds = ["plain", "main", "rt", "compute", "async_io", "event"]
    with ThreadPoolExecutor(3) as pool:
        outs = dict(zip(kinds, pool.map(
            lambda kind: run_in_own_namespace(RAISED_IN_CHILD, where, kind, raised, "plain" if kind == "plain" else "",
                                              timeout=120, inspect=held_files_left), kinds)))
    plain = outs.pop("plain")
    said = f"RuntimeError: the child fails in {where}"
    plain_status = 1 if raised == "RuntimeError" else 4
    assert plain.stdout.splitlines() == [f"child status {plain_status}"], plain.stdout + plain.stderr
    assert (said in plain.stderr) == (raised == "RuntimeError"), plain.stderr
    for kind, out in outs.items():
        shown = f"{kind}: {out.stdout}{out.stderr[-3000:]}"
        assert out.returncode == 0, shown
        lines = [line for line in out.stdout.splitlines() if line.startswith(("child", "the child"))]
        if raised == "RuntimeError":
            assert lines == ["the child goes on", "child status 0"], shown
            assert "Traceback (most recent call last):" in out.stderr and said in out.stderr, shown
        else:
            assert lines == ["child status 4"], shown
            assert "Traceback" not in out.stderr, shown
        assert out.inspected == [], (shown, out.inspected)
