"""Publishers that start after others ended, in processes of their own
(restart_peer.py): whatever the topic's mode, the size of the messages the
ended one sent and how it ended, the next one is heard as the first was."""

import json
import os
import subprocess
import sys
import uuid

import pytest

from helpers import end_peers

PEER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "restart_peer.py")
TIMEOUT_S = 30


class Peers:
    """The peer processes of one test, in a namespace of their own."""

    def __init__(self, kind, capacity):
        self.kind, self.capacity = kind, capacity
        self.namespace = "restart_" + uuid.uuid4().hex[:10]
        self.procs = []

    def start(self, role, *args):
        p = subprocess.Popen([sys.executable, PEER, role, self.kind, "topic", str(self.capacity), *map(str, args)],
                             env=dict(os.environ, TAVIK_NAMESPACE=self.namespace), stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.procs.append(p)
        assert p.stdout.readline() == "ready\n", p.stderr.read()
        return p

    def subscriber(self):
        return self.start("sub")

    def publisher(self, tag, size, count, period_s):
        return self.start("pub", tag, size, count, period_s)

    @staticmethod
    def report(p):
        line = p.stdout.readline()
        assert line, p.stderr.read()
        return json.loads(line)

    def received(self, sub, tag, count):
        """What `sub` received from publisher `tag` once it has `count` of
        its messages (or its deadline passed), and its missed count."""
        sub.stdin.write(f"{tag} {count}\n")
        sub.stdin.flush()
        return self.report(sub)

    @staticmethod
    def end(p, kill=False):
        if kill:
            p.kill()
        else:
            p.stdin.close()
        p.wait(TIMEOUT_S)
        assert kill or p.returncode == 0, p.stderr.read()

    def close(self):
        for p in self.procs:
            if p.poll() is None:
                p.stdin.close()
        for p in self.procs:
            try:
                p.wait(TIMEOUT_S)
            except subprocess.TimeoutExpired:
                pass
        end_peers(self.procs, self.namespace)


A, B1, B2 = 1, 2, 3
COUNT = 20


# Compressed images: one subscriber (the topic's ring) or two (fan-out
# channels), publisher A sending all along. B1 sends messages inline or
# spilled (above 4096 bytes once encoded), its subscribers read them all,
# and it ends (or is killed); B2 then starts and sends small ones.
@pytest.mark.parametrize("ending", ["exit", "kill"])
@pytest.mark.parametrize("size", [100, 20_000], ids=["inline", "spilled"])
@pytest.mark.parametrize("subscribers", [1, 2], ids=["ring", "fanout"])
def test_a_publisher_started_after_another_ended_is_heard(subscribers, size, ending):
    peers = Peers("image", 64)
    try:
        subs = [peers.subscriber() for _ in range(subscribers)]
        peers.publisher(A, 100, 0, 0.033)
        b1 = peers.publisher(B1, size, COUNT, 0.005)
        assert peers.report(b1) == {"sent": COUNT, "dropped": 0}
        for sub in subs:
            assert peers.received(sub, B1, COUNT) == {"received": list(range(COUNT)), "missed": 0}
        peers.end(b1, kill=ending == "kill")
        b2 = peers.publisher(B2, 100, COUNT, 0.005)
        assert peers.report(b2) == {"sent": COUNT, "dropped": 0}
        for sub in subs:
            assert peers.received(sub, B2, COUNT) == {"received": list(range(COUNT)), "missed": 0}
    finally:
        peers.close()


# A topic of plain values (capacity 64) with two subscribers: one reads all
# along, the other ends (or is killed) as publisher P1 sends at 200 Hz, and
# P1 sends on for more than a ring. The next publisher to start, P2, places
# every message: the ring was never full for the subscriber that lives.
@pytest.mark.parametrize("ending", ["exit", "kill"])
@pytest.mark.parametrize("kind", ["cmd_vel", "generic"])
def test_an_ended_subscriber_holds_no_later_publishers_message_back(kind, ending):
    peers = Peers(kind, 64)
    try:
        live, leaving = peers.subscriber(), peers.subscriber()
        peers.publisher(A, 8, 0, 0.005)
        assert peers.received(leaving, A, 10)["missed"] == 0
        peers.end(leaving, kill=ending == "kill")
        report = peers.received(live, A, 200)
        assert len(report["received"]) == 200 and report["missed"] == 0
        p2 = peers.publisher(B2, 8, COUNT, 0.001)
        assert peers.report(p2) == {"sent": COUNT, "dropped": 0}
        assert peers.received(live, B2, COUNT) == {"received": list(range(COUNT)), "missed": 0}
    finally:
        peers.close()
