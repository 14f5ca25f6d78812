"""A Topic that both sends and receives, as a node that publishes and listens
on one topic uses it, and is the topic's only participant: another one that
passes through (it subscribes, publishes more than a ring and lets both go)
in this process, a fork child or another program leaves it every message
placed after it joined, received or counted in `missed_count()`, before a
`recv()` answers None, on a topic of a fixed-size class, a generic one and a
pool-backed one, whatever modes the topic went through meanwhile; and
`read_latest()` gives the newest message placed, its own read one included."""

import os
import subprocess
import sys
import uuid

import pytest

from helpers import run_child
from passing_peer import CAPACITY, COUNT, KINDS, make, number, open_topic, pass_through
from tavik import CmdVel, Topic

PEER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "passing_peer.py")


def unique(prefix):
    return f"{prefix}_{uuid.uuid4().hex[:10]}"


@pytest.mark.parametrize("where", ["this_process", "fork_child", "another_program"])
@pytest.mark.parametrize("kind", KINDS)
def test_what_a_passing_participant_sent_is_received_or_counted_before_recv_answers_none(kind, where):
    name = unique("passed")
    both = open_topic(kind, name)
    both.send(make(kind, 1000))
    assert number(kind, both.recv()) == 1000
    if where == "this_process":
        pass_through(kind, name)
    elif where == "fork_child":
        assert run_child(lambda: pass_through(kind, name)) == 0
    else:
        assert subprocess.run([sys.executable, PEER, kind, name], timeout=60).returncode == 0
    got = []
    while (m := both.recv()) is not None:
        got.append(number(kind, m))
    assert both.pending_count() == 0
    # The newest ring of them, each once and in order; the others counted.
    assert got == list(range(COUNT - CAPACITY, COUNT)), got
    assert both.missed_count() == COUNT - CAPACITY


def test_read_latest_of_a_handle_that_sends_and_receives_gives_its_newest_message_once_read():
    topic = Topic(CmdVel, capacity=CAPACITY, endpoint=unique("latest"))
    assert topic.read_latest() is None
    for n in (1.0, 2.0):
        topic.send(CmdVel(n, 0.0))
        assert topic.recv().linear == n
        assert topic.read_latest().linear == n
