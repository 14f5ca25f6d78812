"""Python nodes of the compute, asynchronous-I/O and event classes tick on
their executors' threads during a run, take the interpreter lock there, and
are initialised and shut down once, like nodes on the scheduler's thread."""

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
