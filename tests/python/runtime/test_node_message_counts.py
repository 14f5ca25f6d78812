"""A node's statistics count the messages it sends and receives during its
ticks, on whichever thread ticks it: "messages_sent" and "messages_received"
of `get_node_stats()`. What it sends or receives outside a tick (in `init`)
is not its tick's."""

import uuid

import pytest

import tavik
from scheduler_nodes import Counter

TICKS = 100


class Chatter:
    """Sends one CmdVel and receives it back in each of its first `TICKS`
    ticks, then calls `on_done` once; `init` also sends and receives one."""

    def __init__(self, name="chatter", on_done=None):
        self.name = name
        self.on_done = on_done
        self.sent = self.received = 0

    def init(self):
        topic = "chat_" + uuid.uuid4().hex[:10]
        self.pub = tavik.Topic(tavik.CmdVel, capacity=16, endpoint=topic)
        self.sub = tavik.Topic(tavik.CmdVel, capacity=16, endpoint=topic)
        self.pub.send(tavik.CmdVel(0.0, 0.0))
        assert self.sub.recv() is not None

    def tick(self):
        if self.sent == TICKS:
            return
        self.pub.send(tavik.CmdVel(1.0, 0.0))
        self.sent += 1
        if self.sub.recv() is not None:
            self.received += 1
        if self.sent == TICKS and self.on_done:
            self.on_done()

    def shutdown(self):
        pass


def counts(sched, name):
    stats = sched.get_node_stats(name)
    return stats["messages_sent"], stats["messages_received"]


def test_single_steps_count_each_ticks_messages():
    sched = tavik.Scheduler()
    node = Chatter()
    sched.add(node)
    for _ in range(TICKS):
        sched.tick_once()
    assert (node.sent, node.received) == (TICKS, TICKS)
    assert counts(sched, "chatter") == (TICKS, TICKS)
    # The handles count the message of init as well.
    assert node.pub.stats()["messages_sent"] == TICKS + 1
    assert node.sub.stats()["messages_received"] == TICKS + 1


@pytest.mark.parametrize(
    "setup",
    [lambda b, topic: b,  # the scheduler's own thread, dispatched beside the trigger
     lambda b, topic: b.rate(100.0),  # a real-time thread
     lambda b, topic: b.compute(),
     lambda b, topic: b.async_io(),
     lambda b, topic: b.on(topic)],
    ids=["main", "real_time", "compute", "async_io", "event"],
)
def test_a_run_counts_a_nodes_messages_on_every_executor(setup):
    topic = "trigger_" + uuid.uuid4().hex[:10]
    sched = tavik.Scheduler()
    node = Chatter(on_done=sched.stop)
    setup(sched.node(node), topic).build()
    trigger = tavik.Topic(topic)
    # Wakes an event node; on the other paths a second main-thread node.
    sender = Counter("trigger", on_tick=lambda n: trigger.send(n.ticks))
    sched.add(sender)
    sched.run_for(30.0)  # ends at the node's last counted tick; the limit only bounds a run that never gets there
    assert (node.sent, node.received) == (TICKS, TICKS)
    assert counts(sched, "chatter") == (TICKS, TICKS)
    assert counts(sched, "trigger") == (sender.ticks, 0)
