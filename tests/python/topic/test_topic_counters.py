"""The counters of `Topic.stats()`: every message placed by a send and every
message a receive hands over counts, on every kind of topic, in each process
for its own handles; a send that placed nothing does not count."""

import json
import os
import subprocess
import sys
import threading
import time
import uuid

import pytest

from counter_peer import COUNT, KINDS, open_topic
from helpers import finish_peer

PEER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "counter_peer.py")
WATCHDOG_S = 60


def test_both_sides_count_every_message_that_crossed_processes():
    names = {kind: f"count_{kind.lower()}_{uuid.uuid4().hex[:8]}" for kind in KINDS}
    subs = {kind: open_topic(kind, name) for kind, name in names.items()}
    for t in subs.values():
        assert t.recv() is None  # subscribed before anything is sent
    child = subprocess.Popen([sys.executable, PEER, json.dumps(names)], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    watchdog = threading.Timer(WATCHDOG_S, child.kill)
    watchdog.start()
    try:
        line = child.stdout.readline()
        assert line, child.stderr.read()
        sent = json.loads(line)
        received = {kind: 0 for kind in KINDS}
        deadline = time.monotonic() + 30
        while any(n < COUNT for n in received.values()) and time.monotonic() < deadline:
            for kind, t in subs.items():
                while t.recv() is not None:
                    received[kind] += 1
        assert received == {kind: COUNT for kind in KINDS}
        assert all(t.recv() is None for t in subs.values())
        for kind in KINDS:
            assert (sent[kind]["messages_sent"], sent[kind]["messages_received"]) == (COUNT, 0), kind
            stats = subs[kind].stats()
            assert (stats["messages_sent"], stats["messages_received"]) == (0, COUNT), kind
    finally:
        watchdog.cancel()
        finish_peer(child)


@pytest.mark.parametrize("kind", ["CmdVel", "generic", "Image"])
def test_a_send_that_places_nothing_is_not_counted(kind):
    name = f"full_{kind.lower()}_{uuid.uuid4().hex[:8]}"
    pub, sub = open_topic(kind, name, capacity=2), open_topic(kind, name, capacity=2)
    assert sub.recv() is None  # a subscriber that does not drain
    results = [pub.try_send(KINDS[kind][1](i)) for i in range(6)]
    placed = results.count(True)
    assert results[0] is True and results[-1] is False
    assert pub.stats()["messages_sent"] == placed
    while sub.recv() is not None:
        pass
    assert sub.stats()["messages_received"] == placed
