"""A blocking send gives way to Ctrl+C, and Topic objects survive fork():
a child cannot use or remove what its parent opened, and never hangs on a
mutex held by one of the parent's threads at the fork, whatever those threads
(or a run's executor threads) were doing with topics and pools."""

import os
import signal
import subprocess
import sys
import threading
import time
import uuid

import pytest

from helpers import FORK_BESIDE_BUSY_THREADS, run_child, run_in_own_namespace
from tavik import CmdVel, Topic

TOPICS_DIR = f"/dev/shm/tavik_{os.environ['TAVIK_NAMESPACE']}/topics"

BLOCKED_SENDER = """
import signal, sys
from tavik import CmdVel, Topic
name = sys.argv[1]
pub = Topic(CmdVel, capacity=2, endpoint=name)
sub = Topic(CmdVel, capacity=2, endpoint=name)
sub.try_recv()
while pub.try_send(CmdVel(1.0, 0.0)):
    pass
hits = []
def on_usr1(*args):
    hits.append(1)
    print("usr1", flush=True)
signal.signal(signal.SIGUSR1, on_usr1)
try:
    print("waiting", flush=True)
    pub.send_blocking(CmdVel(2.0, 0.0), 3600.0)
    print("sent", flush=True)
except KeyboardInterrupt:
    # The topic mutex was given back: the object still answers.
    print("interrupted", hits, pub.try_send(CmdVel(3.0, 0.0)), pub.pending_count(), flush=True)
"""


def unique(prefix):
    return f"{prefix}_{uuid.uuid4().hex[:10]}"


def test_ctrl_c_ends_a_blocking_send_at_once():
    child = subprocess.Popen([sys.executable, "-c", BLOCKED_SENDER, unique("sigint")], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    watchdog = threading.Timer(60, child.kill)  # a line that never comes ends the reads below
    watchdog.start()
    try:
        assert child.stdout.readline() == "waiting\n"
        wait_until_asleep(child.pid)  # inside the blocking send
        child.send_signal(signal.SIGUSR1)  # a handler that returns: the wait goes on
        # Handled before Ctrl+C is sent (both pending at once would run SIGINT's first).
        assert child.stdout.readline() == "usr1\n"
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=30)
        waited = time.monotonic() - sent
    finally:
        watchdog.cancel()
        child.kill()
        child.wait()
    assert out == "interrupted [1] False 2\n", err
    assert waited < 10.0  # about 20 ms of slice; generous for a loaded machine


def wait_until_asleep(pid, timeout=10.0):
    """Waits (bounded) until the process's main thread is seen sleeping in the
    kernel: after its "waiting" line the only sleep left is the blocking send's.
    On a starved machine the short sleeps may go unseen; the bound ends it."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        with open(f"/proc/{pid}/stat") as f:
            if f.read().rpartition(")")[2].split()[0] == "S":
                return
        time.sleep(0.001)


def full_pair(name, capacity=2):
    pub, sub = Topic(CmdVel, capacity=capacity, endpoint=name), Topic(CmdVel, capacity=capacity, endpoint=name)
    assert sub.try_recv() is None
    while pub.try_send(CmdVel(1.0, 0.0)):
        pass
    return pub, sub


def refused_here(call):
    try:
        call()
    except RuntimeError as e:
        return "cannot be used in this process" in str(e)
    return False


def test_a_child_dropping_an_inherited_topic_leaves_the_parents_file():
    name = unique("fork_drop")
    pub, sub = Topic(CmdVel, endpoint=name), Topic(CmdVel, endpoint=name)
    pub.send(CmdVel(1.0, 0.0))
    assert sub.recv().linear == 1.0

    def child():
        nonlocal pub, sub
        if not refused_here(lambda: pub.send(CmdVel(9.0, 0.0))):
            return 1
        del pub, sub
        return 0

    assert run_child(child) == 0
    assert os.path.exists(os.path.join(TOPICS_DIR, name))
    # A handle opened now still meets the parent's handles on the same file.
    late = Topic(CmdVel, endpoint=name)
    late.send(CmdVel(2.0, 0.0))
    got = [sub.recv() for _ in range(2)]
    assert 2.0 in [m.linear for m in got if m is not None]


def test_a_child_and_its_child_are_told_who_opened_the_topic():
    # The opener is named by its pid: the parent's, in a child and in that
    # child's own child alike.
    name = unique("fork_opener")
    pub = Topic(CmdVel, endpoint=name)
    expected = (f"Topic '{name}' was opened by process {os.getpid()} and cannot be used in this process (a child "
                "created by fork()): create a new Topic in the child")

    def told():
        try:
            pub.send(CmdVel(9.0, 0.0))
        except RuntimeError as e:
            return str(e) == expected
        return False

    assert run_child(lambda: 0 if told() and run_child(lambda: 0 if told() else 1) == 0 else 1) == 0


@pytest.mark.parametrize("use", ["send", "try_recv", "pub_count", "stats", "backend_type", "read_latest"])
def test_a_fork_during_a_blocking_send_leaves_the_child_a_refusing_handle(use):
    name = unique("fork_wait")
    pub, sub = full_pair(name)
    outcome = {}

    def blocking_send():
        try:
            pub.send_blocking(CmdVel(2.0, 0.0), 20.0)
            outcome["send"] = "sent"
        except Exception as e:
            outcome["send"] = repr(e)

    sender = threading.Thread(target=blocking_send)
    sender.start()
    time.sleep(0.2)  # the sender waits for room, holding the topic mutex

    def child():
        calls = {
            "send": lambda: pub.send(CmdVel(3.0, 0.0)),
            "try_recv": lambda: pub.try_recv(),
            "pub_count": lambda: pub.pub_count(),
            "stats": lambda: pub.stats(),
            "backend_type": lambda: pub.backend_type,
            "read_latest": lambda: pub.read_latest(),
        }
        if not refused_here(calls[use]):
            return 1
        if "Topic(name=" not in repr(pub):
            return 2
        # The child's own topics work.
        mine = Topic(CmdVel, endpoint=unique("fork_child"))
        mine.send(CmdVel(4.0, 0.0))
        return 0

    status = run_child(child)
    assert sub.recv() is not None  # frees a slot: the parent's wait ends
    sender.join(30)
    assert status == 0
    assert outcome["send"] == "sent"


# The forking loop of the programs below: `fork_one()` forks a child that
# opens the topic "frames", receives once and ends (or, `returning`, comes
# back from fork_one answering True and uses the topic later); the parent
# waits for it (10 s at most: a child that takes longer hangs, and is
# killed). The first hang ends the loop. `summary()` is the line the test
# reads.
FORK_LOOP = r"""
import os, signal, sys, time
from tavik import Image, Topic
N = int(sys.argv[1])
forks = hung = failed = 0

def use_topic():
    t = Topic(Image, endpoint="frames")
    t.recv()
    del t
    os._exit(0)

def fork_one(returning=False):
    global forks, hung, failed
    pid = os.fork()
    if pid == 0:
        if returning:
            return True
        use_topic()
    forks += 1
    deadline = time.monotonic() + 10
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            failed += os.waitstatus_to_exitcode(status) != 0
            return False
        if time.monotonic() > deadline:
            hung += 1
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            return False
        time.sleep(0.0002)

def summary():
    return f"forks {forks} hung {hung} failed {failed}"
"""

# Four threads send and receive Images on a pool-backed topic while the main
# thread forks.
BESIDE_BUSY_THREADS = FORK_LOOP + r"""
import threading
stop = threading.Event()

def busy(i):
    t = Topic(Image, endpoint="frames")
    while not stop.is_set():
        t.send(Image(8, 8))
        t.recv()
""" + FORK_BESIDE_BUSY_THREADS

# Four compute nodes send Images beside a main-thread node whose every tick
# forks; the child comes back from the tick, run_for returns in it (the run
# stays with the parent), and it uses the topic.
BESIDE_A_RUN = FORK_LOOP + r"""
import tavik

class Camera:
    def __init__(self, name): self.name = name
    def init(self): self.t = Topic(Image, endpoint="frames")
    def tick(self):
        for _ in range(64):
            self.t.send(Image(8, 8))
    def shutdown(self): pass

class Forker:
    name = "forker"
    in_child = False
    def init(self): pass
    def tick(self):
        if fork_one(returning=True):
            Forker.in_child = True
        elif forks >= N or hung:
            sched.stop()
    def shutdown(self): pass

sched = tavik.Scheduler()
sched.add(Forker())
for name in ("front", "back", "left", "right"):
    sched.node(Camera(name)).compute().rate(1000).build()
sched.run_for(1800)  # ended by the forker; the limit only ends a run that never gets there
if Forker.in_child:
    use_topic()
print(summary(), flush=True)
"""


# A thread of the parent may hold any of the process's locks (the pool's
# reference stripes, the pool registry, the topic registries) at the fork:
# thousands of forks beside busy threads, each child opening the topic and
# receiving once, none may hang.
@pytest.mark.parametrize("program, forks", [(BESIDE_BUSY_THREADS, 3000), (BESIDE_A_RUN, 4000)],
                         ids=["busy_threads", "inside_a_run"])
def test_fork_children_use_topics_and_pools_whatever_the_parents_threads_hold(program, forks):
    # Wide: thousands of forks on a loaded machine take minutes.
    out = run_in_own_namespace(program, str(forks), timeout=900)
    assert out.returncode == 0, out.stderr[-2000:]
    summary = [line for line in out.stdout.splitlines() if line.startswith("forks ")]
    assert summary == [f"forks {forks} hung 0 failed 0"], out.stdout[-2000:]
