"""Every send on an event node's topic wakes it, the first of each run
included, whatever ticks the sender: a real-time node (whose thread starts
ticking as soon as the run starts its executors), a compute node or a node
of the scheduler's own thread; and an event node of the same name in another
scheduler of the process is woken by the same sends. Each case is a program
of its own, in a namespace of its own; its runs end as soon as the event
nodes have ticked, and within a few seconds otherwise."""

import os
import subprocess
import sys
import uuid

import pytest

from helpers import PID_NAMESPACES, RUN_WHERE, run_in_own_namespace, skip_without_pid_namespace

ROOT = os.geteuid() == 0
RUNS = 4

# The publisher sends one message per run, in its first tick; the event node
# ends the run when it ticks. Each run prints how often the event node ticked
# in it. `where`: the runs on the main thread, on a worker thread, or in a
# fork() child.
FIRST_SEND = RUN_WHERE + r"""
import sys, tavik
kind, where, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])

class Publisher:
    name = "pub"
    def init(self):
        self.topic = tavik.Topic("wake")
        self.sent = False
    def tick(self):
        if not self.sent:
            self.sent = True
            self.topic.send(1)
    def shutdown(self): pass

class Consumer:
    name = "consumer"
    def __init__(self, s):
        self.s, self.ticks = s, 0
    def init(self): pass
    def tick(self):
        self.ticks += 1
        self.s.stop()
    def shutdown(self): pass

def runs_of(s, consumer):
    for r in range(runs):
        before = consumer.ticks
        s.run_for(3.0)  # the consumer's tick ends it at once
        # One write: the runtime's own lines never land inside it.
        sys.stdout.write(f"run {r} ticks {consumer.ticks - before}\n")
        sys.stdout.flush()

s = tavik.Scheduler()
builder = s.node(Publisher())
if kind != "main":
    builder.rate(100)
if kind == "compute":
    builder.compute()
builder.build()
consumer = Consumer(s)
s.node(consumer).on("wake").build()
run_where(where, lambda: runs_of(s, consumer))
"""

CASES = [("real-time", "main"), ("compute", "main"), ("main", "main"), ("real-time", "thread"),
         ("real-time", "fork"), ("compute", "thread"), ("compute", "fork")]


def check_every_run_woke(child):
    out = child.stdout + child.stderr
    assert child.returncode == 0, out
    assert [line for line in child.stdout.splitlines() if line.startswith("run ")] == \
        [f"run {r} ticks 1" for r in range(RUNS)], out


@pytest.mark.parametrize("kind, where", CASES, ids=[f"{k}-{w}" for k, w in CASES])
def test_the_first_send_of_every_run_wakes_the_event_node(kind, where):
    if kind == "real-time" and not ROOT:
        pytest.skip("only root's rated nodes run on a real-time thread")
    check_every_run_woke(run_in_own_namespace(FIRST_SEND, kind, where, str(RUNS), timeout=120))


@pytest.mark.parametrize("prefix", ["own_proc", "user_namespace"])
def test_the_first_send_wakes_the_event_node_in_another_pid_namespace(prefix):
    skip_without_pid_namespace(PID_NAMESPACES[prefix])
    ns = "prog_" + uuid.uuid4().hex[:10]
    child = subprocess.run([*PID_NAMESPACES[prefix], sys.executable, "-c", FIRST_SEND, "compute", "main", str(RUNS)],
                           env=dict(os.environ, TAVIK_NAMESPACE=ns), capture_output=True, text=True, timeout=120)
    subprocess.run(["rm", "-rf", f"/dev/shm/tavik_{ns}"], check=False)
    check_every_run_woke(child)


# Two schedulers of one process each have an event node named "consumer" on
# the topic "wake"; a node of the first sends on it in every tick. Each run
# ends once both event nodes have ticked (the first stops its own scheduler,
# the second waits for it), within 5 s otherwise.
TWO_SCHEDULERS = r"""
import sys, threading, tavik
ticked = {"a": threading.Event(), "b": threading.Event()}

class Publisher:
    name = "pub"
    def init(self): self.topic = tavik.Topic("wake")
    def tick(self): self.topic.send(1)
    def shutdown(self): pass

class Consumer:
    name = "consumer"
    def __init__(self, key, s, stop_when):
        self.key, self.s, self.stop_when = key, s, stop_when
    def init(self): pass
    def tick(self):
        ticked[self.key].set()
        if all(ticked[k].is_set() for k in self.stop_when):
            self.s.stop()
    def shutdown(self): pass

a, b = tavik.Scheduler(name="a"), tavik.Scheduler(name="b")
b.node(Consumer("b", b, ["b"])).on("wake").build()
a.node(Consumer("a", a, ["a", "b"])).on("wake").build()
a.add(Publisher())
for order in ("b first", "a first"):
    for e in ticked.values():
        e.clear()
    first, second = (b, a) if order == "b first" else (a, b)
    t = threading.Thread(target=first.run_for, args=(5.0,))
    t.start()
    second.run_for(5.0)
    t.join()
    sys.stdout.write(f"{order} {ticked['a'].is_set()} {ticked['b'].is_set()}\n")
    sys.stdout.flush()
"""


def test_event_nodes_of_one_name_in_two_schedulers_are_each_woken():
    child = run_in_own_namespace(TWO_SCHEDULERS, timeout=120)
    out = child.stdout + child.stderr
    assert child.returncode == 0, out
    assert "b first True True" in child.stdout.splitlines(), out
    assert "a first True True" in child.stdout.splitlines(), out
