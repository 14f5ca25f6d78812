"""Python nodes of the compute, asynchronous-I/O and event classes tick on
their executors' threads during a run, take the interpreter lock there, and
are initialised and shut down once, like nodes on the scheduler's thread. A
stop brings every node back from its executor at once, however long its
period."""

import json
import os
import subprocess
import sys
import threading
import uuid

import pytest

import tavik
from scheduler_nodes import Counter


def thread_name():
    with open(f"/proc/self/task/{threading.get_native_id()}/comm") as f:
        return f.read().strip()


class Traced(Counter):
    """Counts its ticks and notes the name of the thread that ran them."""

    def __init__(self, name):
        super().__init__(name)
        self.threads = set()

    def tick(self):
        super().tick()
        self.threads.add(thread_name())


@pytest.mark.parametrize(
    "setup, thread",
    [(lambda b, topic: b.compute(), "tavik-compute"),
     (lambda b, topic: b.async_io(), "tavik-aio-pool"),
     (lambda b, topic: b.on(topic), "tavik-event-ex")],
)
def test_a_node_ticks_on_its_executor_thread(setup, thread):
    topic = "ex_" + uuid.uuid4().hex[:10]
    sched = tavik.Scheduler()
    node = Traced("ex")
    setup(sched.node(node), topic).build()
    pub = tavik.Topic(topic)
    sender = Counter("sender", on_tick=lambda n: pub.send(n.ticks))
    sched.add(sender)
    # The run ends at the node's sixth tick, however late a loaded machine
    # starts its executor; the limit only bounds a run where it never gets there.
    node.on_tick = lambda n: n.ticks == 6 and sched.stop()
    sched.run_for(30.0)
    assert node.ticks >= 6
    assert node.threads and all(t.startswith(thread) for t in node.threads), node.threads
    assert (node.inits, node.shutdowns) == (1, 1)
    assert (sender.inits, sender.shutdowns) == (1, 1)


def test_event_ticks_follow_the_sends():
    # Every send wakes the node once: ten sends, ten ticks, and none in the
    # twenty cycles after the last.
    topic = "ev_" + uuid.uuid4().hex[:10]
    sched = tavik.Scheduler()
    node = Traced("listener")
    sched.node(node).on(topic).build()
    pub = tavik.Topic(topic)

    def send_ten(n):
        if n.ticks <= 10:
            pub.send(n.ticks)
        elif node.ticks >= 10 and n.ticks >= 30:
            sched.stop()  # twenty cycles without a send after the node's tenth tick

    sender = Counter("sender", on_tick=send_ten)
    sched.add(sender)
    sched.run_for(30.0)  # a limit only for a run in which the node never gets there
    assert sender.ticks >= 30
    assert node.ticks == 10


# A child process: a rated node at 0.1 Hz beside one at 100 Hz, each on a
# real-time thread of its own, runs for a second; it prints whether each was
# shut down and whether its presence file is left.
STOP_CHILD = r"""
import json, os, random, sys, threading, time
import tavik

case, tag = sys.argv[1], sys.argv[2]

class Node:
    def __init__(self, name, rate):
        self.name, self.rate, self.shut_down = name, rate, False
    def init(self): pass
    def tick(self): pass
    def shutdown(self): self.shut_down = True

sched = tavik.Scheduler()
nodes = [Node("slow_" + tag, 0.1), Node("fast_" + tag, 100.0)]
for n in nodes:
    sched.add(n)
if case == "slowest rate":
    sched.set_node_rate("fast_" + tag, 1e-9)  # one tick in about 31.7 years
base = "/dev/shm/tavik_" + os.environ["TAVIK_NAMESPACE"]

def forge():
    # Random bytes over the control topic's ring while the run reads it.
    path = os.path.join(base, "topics", "tavik.ctl." + os.environ["TAVIK_NODE_NAME"])
    while not os.path.exists(path):
        time.sleep(0.01)
    time.sleep(0.2)
    rnd = random.Random(7)
    with open(path, "r+b") as f:
        size = os.fstat(f.fileno()).st_size
        for _ in range(100):
            at = rnd.randrange(640, size)
            f.seek(at)
            f.write(rnd.randbytes(min(64, size - at)))

if case == "forged control topic":
    threading.Thread(target=forge, daemon=True).start()
sched.run_for(1.0)
print(json.dumps([[n.shut_down, os.path.exists(os.path.join(base, "nodes", n.name + ".json"))] for n in nodes]))
"""


@pytest.mark.parametrize("case", ["slow beside fast", "slowest rate", "forged control topic"])
def test_a_run_for_returns_with_every_rated_node_shut_down_whatever_its_rate(case):
    tag = uuid.uuid4().hex[:8]
    env = dict(os.environ, TAVIK_NODE_NAME="stop_" + tag)
    out = subprocess.run([sys.executable, "-c", STOP_CHILD, case, tag], capture_output=True, text=True, env=env,
                         timeout=60)
    assert out.returncode == 0, out.stderr
    assert "did not exit within" not in out.stdout
    # Each node shut down, its presence file gone.
    assert json.loads(out.stdout.strip().splitlines()[-1]) == [[True, False], [True, False]]


def test_a_thousand_rated_nodes_all_tick_in_a_short_run():
    # Every rated node is a real-time chain of its own, and on a small machine
    # they all share its one real-time CPU: their threads start cheaply enough
    # for each node to tick within a run of a few of their periods on an idle
    # machine. The run ends once every node has ticked; its limit only ends a
    # run that never gets there, and leaves a loaded machine ample time.
    sched = tavik.Scheduler()
    ticked = set()
    lock = threading.Lock()

    def first_tick(node):
        with lock:
            ticked.add(node.name)
            if len(ticked) == len(nodes):
                sched.stop()

    nodes = [Counter(f"many_{i}", rate=20.0, on_tick=first_tick) for i in range(1000)]
    for n in nodes:
        sched.add(n)
    sched.run_for(120.0)
    assert [n.name for n in nodes if n.ticks == 0] == []
    assert all((n.inits, n.shutdowns) == (1, 1) for n in nodes)


def test_a_rated_async_io_node_ticks_at_once_when_the_run_starts():
    # At 0.01 Hz its first slot after the start would be 100 s away: the run
    # ends at the node's first tick, which comes at once, long before the
    # limit.
    sched = tavik.Scheduler()
    node = Counter("slow_io", on_tick=lambda n: sched.stop())
    sched.node(node).rate(0.01).async_io().build()
    sched.run_for(30.0)
    assert node.ticks == 1
    assert (node.inits, node.shutdowns) == (1, 1)


class Raising(Counter):
    def tick(self):
        super().tick()
        raise ValueError("tick failed")


@pytest.mark.parametrize(
    "setup, health",
    [(lambda b, topic: b, "Healthy"),  # the scheduler's own thread
     (lambda b, topic: b.rate(100), "Unhealthy"),
     (lambda b, topic: b.compute(), "Unhealthy"),
     (lambda b, topic: b.async_io(), "Unhealthy"),
     (lambda b, topic: b.on(topic), "Unhealthy")],
    ids=["main thread", "real-time", "compute", "async_io", "event"],
)
def test_the_health_a_node_whose_ticks_raise_reads_follows_its_thread(setup, health):
    topic = "raise_" + uuid.uuid4().hex[:10]
    sched = tavik.Scheduler()
    node = Raising("raising")
    setup(sched.node(node), topic).failure_policy("ignore").build()
    pub = tavik.Topic(topic)

    def drive(n):
        pub.send(n.ticks)
        if node.ticks >= 3:
            sched.stop()

    sched.add(Counter("driver", on_tick=drive))
    sched.run_for(30.0)  # a limit only for a run in which the node never raises three times
    info = next(n for n in sched.get_all_nodes() if n["name"] == "raising")
    assert info["failed_ticks"] >= 3
    assert info["health"] == health
    assert ("raising: UNHEALTHY" in sched.status()) == (health == "Unhealthy")
