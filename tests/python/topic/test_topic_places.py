"""A topic has 16 participant places. A Topic object that needs one (its first
send or receive) and finds none free raises RuntimeError from that call,
naming the topic, the limit and how many places this program holds, and
sends or receives nothing; each later call tries again and takes the first
place that frees. A node whose tick meets that fails visibly. The counts leave
out a process that has ended by the time they are asked, and a count that took
such a place back leaves the topic's next throttled reap due at once."""

import os
import signal
import struct
import time
import uuid

import pytest

import tavik
from helpers import Participant
from scheduler_nodes import Counter
from tavik import CmdVel, Topic

SHM = f"/dev/shm/tavik_{os.environ['TAVIK_NAMESPACE']}/topics"
LAST_REAP_MS = 252  # the header word of the last throttled reap's time (0: reap at the next chance)


def unique(prefix):
    return f"{prefix}_{uuid.uuid4().hex[:10]}"


def refusal(stage, name, held):
    return (f"Cannot {stage} topic '{name}': no free participant place (16 per topic, one for each Topic "
            f"that sends or receives; {held} of them held by this program; a later call tries again): "
            "Communication error: Communication serialization failed: No available participant slots (16/16 "
            "active).")


def fill_places(name):
    """One subscriber and 15 publishers: all 16 places, and nothing waiting."""
    sub = Topic(CmdVel, endpoint=name)
    assert sub.recv() is None
    pubs = [Topic(CmdVel, endpoint=name) for _ in range(15)]
    for p in pubs:
        p.send(CmdVel(0.0, 0.0))
    assert [m.linear for m in iter(sub.recv, None)] == [0.0] * 15
    return sub, pubs


def sent_and_received(late, sub, pubs, answer):
    assert answer in (None, True)
    return [m.linear for m in iter(sub.recv, None)] == [7.0]


def received_later(late, sub, pubs, answer):
    list(iter(late.recv, None))  # what a late subscriber is offered of what was sent before
    pubs[0].send(CmdVel(7.0, 0.0))
    return [m.linear for m in iter(late.recv, None)] == [7.0]


def read_the_newest(late, sub, pubs, answer):
    pubs[0].send(CmdVel(7.0, 0.0))
    return late.read_latest().linear == 7.0


# A thread of its own: a blocking send there waits in slices without taking
# signals, as on the main thread it takes them between slices.
OTHER_THREAD = Participant()

# Each call of a Topic object that holds no place yet: what it does, the stage
# its refusal names, and how it does once a place has freed.
CALLS = {
    "send": (lambda t: t.send(CmdVel(7.0, 0.0)), "publish to", sent_and_received),
    "try_send": (lambda t: t.try_send(CmdVel(7.0, 0.0)), "publish to", sent_and_received),
    "send_blocking": (lambda t: t.send_blocking(CmdVel(7.0, 0.0), 30.0), "publish to", sent_and_received),
    "send_blocking on another thread": (
        lambda t: OTHER_THREAD(lambda: t.send_blocking(CmdVel(7.0, 0.0), 30.0)), "publish to", sent_and_received),
    "recv": (lambda t: t.recv(), "subscribe to", received_later),
    "read_latest": (lambda t: t.read_latest(), "subscribe to", read_the_newest),
}


@pytest.mark.parametrize("call", CALLS)
def test_a_call_that_finds_no_free_place_raises_each_time_until_one_frees(call):
    act, stage, works = CALLS[call]
    name = unique("places")
    sub, pubs = fill_places(name)
    late = Topic(CmdVel, endpoint=name)
    for _ in range(2):
        start = time.monotonic()
        with pytest.raises(RuntimeError) as info:
            act(late)
        assert time.monotonic() - start < 10.0  # at once, not at a blocking send's timeout (wide: a loaded machine)
        assert str(info.value).startswith(refusal(stage, name, 16)), str(info.value)
    assert sub.recv() is None  # nothing was sent
    assert (late.dropped_count(), late.missed_count()) == (0, 0)
    assert (sub.pub_count(), sub.sub_count()) == (15, 1)
    pubs.pop()  # its place comes back as it goes
    assert works(late, sub, pubs, act(late))
    assert (sub.pub_count(), sub.sub_count()) == ((15, 1) if stage == "publish to" else (14, 2))


class Consumer(Counter):
    """Opens the topic in init, receives from it at each tick."""

    def __init__(self, name, topic):
        super().__init__(name)
        self.topic_name = topic

    def init(self):
        super().init()
        self.sub = Topic(CmdVel, endpoint=self.topic_name)

    def tick(self):
        super().tick()
        self.sub.recv()


# The seventeenth Topic is a node's: its tick raises, the scheduler says so
# and counts the failed ticks, while the program's 16 others hold their places.
def test_a_node_whose_topic_finds_no_free_place_fails_its_ticks_visibly(capfd):
    name = unique("node_places")
    sub, pubs = fill_places(name)
    sched = tavik.Scheduler()
    consumer = Consumer("late_consumer", name)
    sched.add(consumer, failure_policy="ignore")
    sched.add(Counter("driver", on_tick=lambda n: consumer.ticks >= 3 and sched.stop()))
    sched.run_for(30.0)  # a limit only for a run in which the consumer never ticks three times
    info = next(n for n in sched.get_all_nodes() if n["name"] == "late_consumer")
    assert info["failed_ticks"] >= 3
    out = capfd.readouterr()
    assert f"Python node 'late_consumer' tick failed: RuntimeError: {refusal('subscribe to', name, 16)}" in (
        out.out + out.err)
    assert (sub.pub_count(), sub.sub_count()) == (15, 1)


def holder(name, role):
    """A process of its own that sends or receives once on the topic, says so,
    and waits to be killed; answers its pid."""
    ready_r, ready_w = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            topic = Topic(CmdVel, endpoint=name)
            if role == "publisher":
                topic.send(CmdVel(1.0, 0.0))
            else:
                topic.recv()
            os.write(ready_w, b"r")
            signal.pause()
        finally:
            os._exit(1)
    os.close(ready_w)
    try:
        assert os.read(ready_r, 1) == b"r"
    finally:
        os.close(ready_r)
    return pid


def count(topic, role):
    return topic.pub_count() if role == "publisher" else topic.sub_count()


def end(pid):
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)  # its end can be seen from here on


# The counts are right when asked: a holder killed right after a count was
# asked, its end seen, is no longer counted by the next, also when the asker
# has received since.
@pytest.mark.parametrize("after", ["count", "receive"])
@pytest.mark.parametrize("role", ["publisher", "subscriber"])
def test_a_count_leaves_out_a_process_that_ended_before_it_was_asked(role, after):
    name = unique("counts")
    asker = Topic(CmdVel, endpoint=name)
    assert asker.recv() is None
    pid = holder(name, role)
    mine = 1 if role == "subscriber" else 0
    try:
        assert count(asker, role) == 1 + mine
    finally:
        end(pid)
    if after == "receive":
        asker.recv()
    assert count(asker, role) == mine


def last_reap_word(name):
    with open(f"{SHM}/{name}", "rb") as f:
        f.seek(LAST_REAP_MS)
        return struct.unpack("<I", f.read(4))[0]


# A count whose scan took a dead publisher's place back leaves the word of the
# last reap 0, so that the next throttled reap runs at once; a scan that finds
# nothing stores its time.
def test_a_count_that_took_a_place_back_leaves_the_next_reap_due():
    name = unique("reap_word")
    asker = Topic(CmdVel, endpoint=name)
    assert asker.recv() is None
    pid = holder(name, "publisher")
    try:
        assert asker.pub_count() == 1
        assert last_reap_word(name) != 0
    finally:
        end(pid)
    counted = asker.pub_count()
    assert last_reap_word(name) == 0
    assert counted == 0
    assert asker.pub_count() == 0
    assert last_reap_word(name) != 0
