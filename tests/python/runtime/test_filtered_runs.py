"""A run told which nodes to tick (`tick(names)`, `tick_for(names, seconds)`)
ticks those only, whatever the class of the others: a node it does not name
rests on the scheduler's thread through the run, not ticked, not initialised
by the run's cycles and not shut down at its end, in deterministic mode and
out of it."""

import threading
import uuid

import pytest

import tavik
from scheduler_nodes import Counter

PLACES = {
    "main": lambda b, topic: b,
    "real-time": lambda b, topic: b.rate(100),
    "compute": lambda b, topic: b.compute(),
    "async_io": lambda b, topic: b.async_io(),
    "event": lambda b, topic: b.on(topic),
}

CALLS = {
    "tick": lambda s, names: s.tick(names),
    "tick_for": lambda s, names: s.tick_for(names, 30.0),
}


def filtered_run(kind, call, deterministic, other):
    """A scheduler with a named node and `other` of the same class, and a
    named main-thread node that sends on the event nodes' topic; the run
    ends at the named node's tenth tick (a timer ends one in which it never
    gets there)."""
    topic = "filtered_" + uuid.uuid4().hex[:10]
    sched = tavik.Scheduler(deterministic=deterministic)
    pub = tavik.Topic(topic)
    sched.add(Counter("sender", on_tick=lambda n: pub.send(n.ticks)))
    named = Counter("named", on_tick=lambda n: n.ticks == 10 and sched.stop())
    for node in (named, other):
        PLACES[kind](sched.node(node), topic).build()
    guard = threading.Timer(20.0, sched.stop)
    guard.start()
    try:
        CALLS[call](sched, ["named", "sender"])
    finally:
        guard.cancel()
    return sched, named


@pytest.mark.parametrize("deterministic", [False, True], ids=["threads", "deterministic"])
@pytest.mark.parametrize("call", list(CALLS))
@pytest.mark.parametrize("kind", list(PLACES))
def test_a_filtered_run_ticks_only_the_nodes_it_names(kind, call, deterministic):
    other = Counter("other")
    sched, named = filtered_run(kind, call, deterministic, other)
    assert named.ticks >= 10
    assert (named.inits, named.shutdowns) == (1, 1)
    # The scheduler's first run initialised every node; the run left the
    # other as it was, initialised and not shut down.
    assert (other.ticks, other.inits, other.shutdowns) == (0, 1, 0)
    assert sorted(sched.get_node_names()) == ["named", "other", "sender"]


class FailsFirstInit(Counter):
    """A node whose first init raises."""

    def init(self):
        super().init()
        if self.inits == 1:
            raise RuntimeError("not ready yet")


@pytest.mark.parametrize("kind", list(PLACES))
def test_a_node_a_filtered_run_does_not_name_is_not_initialised_again_by_it(kind, capfd):
    other = FailsFirstInit("other")
    sched, _ = filtered_run(kind, "tick_for", False, other)
    # Its init failed as the first run began; the run's cycles left it alone.
    assert (other.inits, other.ticks) == (1, 0)
    assert "re-initialize node 'other'" not in capfd.readouterr().out
    # A run that names it initialises and ticks it.
    other.on_tick = lambda n: sched.stop()
    sched.run_for(30.0)
    assert (other.inits, other.shutdowns) == (2, 1)
    assert other.ticks >= 1
