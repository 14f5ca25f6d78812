"""A subscriber that falls behind catches up: on a serialized topic with two
subscribers (fan-out), one subscriber polls (receives until None) after every
ten messages, the other pauses for a while and then polls the same way. The
first receive after the pause passes over the messages that were lost (counted
in missed_count()) and hands over the next one waiting; the paused subscriber
then has every message again. Its publisher keeps its spilled messages (5000
bytes each, above 4096 once encoded) while the channels hold them unread,
within three quarters of its topic's pool (768 of its 1024 slots), so a
subscriber less far behind loses none; a spilled message gives its room in
the pool back once no subscriber can read it any more. Real processes,
driven in lockstep: nothing depends on timing."""

import json
import mmap
import os
import subprocess
import sys
import struct
import threading
import uuid

import pytest

from helpers import end_peers

PEER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "catch_up_peer.py")
WATCHDOG_S = 120
ROUND = 10
KEPT = 768  # spilled messages a publisher keeps in a pool of 1024 slots


class Peers:
    """A publisher and subscriber processes of one topic, in a namespace of
    their own; killed by a watchdog when the test runs past its bound."""

    def __init__(self, cls, size, subscribers, pool=()):
        self.namespace = "catchup_" + uuid.uuid4().hex[:10]
        self.procs = []
        self.watchdog = threading.Timer(WATCHDOG_S, lambda: [p.kill() for p in self.procs])
        self.watchdog.start()
        # The publisher first, so that its pool is the topic's.
        self.pub = self.start("pub", "cams", cls, str(size), *map(str, pool))
        self.subs = [self.start("sub", "cams", cls) for _ in range(subscribers)]

    def start(self, *argv):
        p = subprocess.Popen([sys.executable, PEER, *argv], env=dict(os.environ, TAVIK_NAMESPACE=self.namespace),
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.procs.append(p)
        assert p.stdout.readline().strip() == "ready", p.stderr.read() if p.poll() is not None else ""
        return p

    @staticmethod
    def ask(p, line):
        p.stdin.write(line + "\n")
        p.stdin.flush()
        out = p.stdout.readline()
        assert out, p.stderr.read() if p.poll() is not None else "no answer"
        return json.loads(out)

    def send(self, count):
        return self.ask(self.pub, f"send {count}")

    def poll(self, i):
        return self.ask(self.subs[i], "poll")

    def close(self):
        self.watchdog.cancel()
        end_peers(self.procs, self.namespace)


@pytest.fixture
def peers():
    made = []
    yield lambda *args: made.append(Peers(*args)) or made[-1]
    for p in made:
        p.close()


def run(p, before, pause, after):
    """Rounds of ROUND messages: both subscribers poll after each of `before`
    rounds, only the first during `pause` rounds, both again after each of
    `after` rounds. The polls of each subscriber, and the publisher's last
    answer."""
    polls = [[], []]
    sent = None
    for r in range(before + pause + after):
        sent = p.send(ROUND)
        polls[0].append(p.poll(0))
        if r < before or r >= before + pause:
            polls[1].append(p.poll(1))
    return polls, sent


def received(polls):
    return [n for poll in polls for n in poll["got"]]


@pytest.mark.parametrize("pause", [30, 100])
def test_a_subscriber_that_paused_catches_up_while_the_other_polls(peers, pause):
    p = peers("CompressedImage", 5000, 2)
    before, after = 3, 5
    polls, sent = run(p, before, pause, after)
    total = ROUND * (before + pause + after)
    assert sent == {"dropped": 0, "mode": "FanoutShm"}, sent
    # The one that polled got every message, in order.
    assert received(polls[0]) == list(range(total)) and polls[0][-1]["missed"] == 0, polls[0][-1]
    # The one that paused: what it received before, then, from its first
    # poll after the pause on, every message the publisher still kept.
    behind = ROUND * (pause + 1)
    lost = max(0, behind - KEPT)
    resumed = ROUND * before
    assert received(polls[1]) == list(range(resumed)) + list(range(resumed + lost, total)), polls[1]
    first = polls[1][before]
    assert first["got"][:1] == [resumed + lost], first
    assert first["missed"] == lost and polls[1][-1]["missed"] == lost, polls[1]
    # Every poll ends with one receive that found nothing waiting.
    assert all(poll["calls"] == len(poll["got"]) + 1 for poll in polls[1]), polls[1]


def test_a_publisher_whose_pool_has_no_room_lets_its_oldest_spilled_messages_go_first(peers):
    # The topic's pool has 64 slots, 40 of them held by the publisher's
    # own tensors: it keeps what the other 24 hold, giving back its oldest
    # ones when none is left, and places every message.
    p = peers("CompressedImage", 5000, 2, (64, 40))
    before, pause, after = 2, 6, 3
    polls, sent = run(p, before, pause, after)
    total = ROUND * (before + pause + after)
    assert sent == {"dropped": 0, "mode": "FanoutShm"}, sent
    assert received(polls[0]) == list(range(total)) and polls[0][-1]["missed"] == 0, polls[0][-1]
    got = received(polls[1])
    resumed = ROUND * before
    first = polls[1][before]["got"]
    # At least the last half of the 24 it could keep, and no more than 24.
    assert first and 12 <= ROUND * (pause + 1) - (first[0] - resumed) <= 24, polls[1]
    assert got == list(range(resumed)) + list(range(first[0], total)), polls[1]
    assert polls[1][-1]["missed"] == first[0] - resumed, polls[1]


def test_publishers_that_keep_their_spilled_messages_leave_room_for_one_that_keeps_none(peers):
    # Messages of 10,000 bytes, larger than a fan-out channel's slot: each
    # must be spilled to the topic's pool (1024 slots). The first publisher
    # keeps its last 768 and goes quiet, a second sends the 256 the pool has
    # left and goes quiet too; a third that comes then still places every
    # message.
    p = peers("CompressedImage", 10000, 2)
    later = [p.start("pub", "cams", "CompressedImage", "10000") for _ in range(2)]
    for pub, count in zip([p.pub] + later, (800, 256, 20)):
        sent = p.ask(pub, f"send {count}")
        assert sent["mode"] == "FanoutShm", sent
        for i in range(2):
            p.poll(i)
    assert sent["dropped"] == 0, sent
    # And a subscriber that polls after every message gets each of them.
    for _ in range(5):
        assert p.ask(later[1], "send 1")["dropped"] == 0
        for i in range(2):
            assert len(p.poll(i)["got"]) == 1



# How the third subscriber of the topic ends: once it has read what it was
# sent, without reading it, or killed without reading it (a fourth that
# joins then takes its endpoint over).
@pytest.mark.parametrize("third", ["reads", "leaves unread", "killed unread"])
def test_a_spilled_message_gives_its_room_back_once_no_subscriber_can_read_it(peers, third):
    p = peers("CompressedImage", 5000, 1)
    held = lambda: p.ask(p.pub, "held")["held"]  # noqa: E731
    # Sent to the one subscriber through the ring, which it reads only once
    # a second one moved the topic to fan-out (and which the second does not
    # read: it came after them).
    p.send(6)
    p.subs.append(p.start("sub", "cams", "CompressedImage"))
    assert p.poll(0)["got"] == list(range(6))
    assert held() == 0
    # Sent to three subscribers' channels.
    x = p.start("sub", "cams", "CompressedImage")
    assert p.send(3) == {"dropped": 0, "mode": "FanoutShm"}
    for i in range(2):
        assert p.poll(i)["got"] == [6, 7, 8]
    if third == "reads":
        assert p.ask(x, "poll")["got"] == [6, 7, 8]
    assert held() == (0 if third == "reads" else 3)
    if third == "killed unread":
        x.kill()
        x.wait()
        p.subs.append(p.start("sub", "cams", "CompressedImage"))
    else:
        x.stdin.close()
        assert x.wait() == 0
    assert held() == 0
    assert p.send(1)["dropped"] == 0
    assert [p.poll(i) for i in range(len(p.subs))] == [{"got": [9], "missed": 0, "calls": 2}] * len(p.subs)
    assert held() == 0
    # The others leave, and a second publisher moves the topic back to the
    # ring as it joins.
    for sub in p.subs[1:]:
        sub.stdin.close()
        assert sub.wait() == 0
    second = p.start("pub", "cams", "CompressedImage", "5000")
    assert p.ask(second, "send 1") == {"dropped": 0, "mode": "MpscShm"}
    assert p.send(2)["dropped"] == 0
    got = p.poll(0)
    assert sorted(got["got"]) == [0, 10, 11] and got["missed"] == 0, got
    assert held() == 0


HOSTILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "hostile_peer.py")
# Values another process writes into the low halves of the ring's head
# (offset 64) and tail (offset 128): negative 32-bit numbers, about 2^32
# positions ahead of where the topic stands.
FORGED = [(1 << 32) - k for k in (1, 5000, 13389, 20000)]


def forge_once(path):
    """Writes the head's and the tail's low halves once, between two rounds."""
    with open(path, "r+b") as f:
        m = mmap.mmap(f.fileno(), 640)
        struct.pack_into("<I", m, 64, FORGED[2])
        struct.pack_into("<I", m, 128, FORGED[2] - 3)
        m.close()


def forge_in_a_loop(p, path):
    """A peer that keeps writing them, one forged value after another."""
    plan = json.dumps({"path": path, "writes": [[64, 4, FORGED], [128, 4, [v - 3 for v in FORGED]]]})
    hostile = subprocess.Popen([sys.executable, HOSTILE, plan], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               text=True)
    p.procs.append(hostile)
    assert hostile.stdout.readline().strip() == "ready"
    return hostile


@pytest.mark.parametrize("how", ["once", "loop"])
@pytest.mark.parametrize("cls, subscribers", [("generic", 1), ("generic", 2), ("CompressedImage", 1)])
def test_a_peer_that_rewrites_the_ring_cursors_never_makes_a_count_jump(peers, cls, subscribers, how):
    p = peers(cls, 100, subscribers)
    p.send(ROUND)
    for i in range(subscribers):
        p.poll(i)
    path = f"/dev/shm/tavik_{p.namespace}/topics/cams"
    hostile = forge_in_a_loop(p, path) if how == "loop" else forge_once(path)
    rounds = 60
    polls = [[] for _ in range(subscribers)]
    for r in range(rounds):
        sent = p.send(ROUND)
        for i in range(subscribers):
            # The last subscriber pauses for the middle third of the rounds.
            if i == 0 or subscribers == 1 or not rounds // 3 <= r < 2 * rounds // 3:
                polls[i].append(p.poll(i))
    if hostile:
        hostile.stdin.close()
        hostile.wait(timeout=30)
    total = ROUND * (rounds + 1)
    # Written once, the cursors moved ahead by about 2^32 positions that
    # held no message: nothing is counted for the jump, and a reader that
    # lands within a ring of the new head counts at most a ring of them (1024
    # positions). Written over and over, they move back and forth among the
    # forged values: each move forward, up to their spread, looks like
    # messages sent and may be counted, as often as a reader or the sender
    # happens to see one, but no move backward is ever counted, which would
    # add about 2^32.
    spread = 1024 if how == "once" else 1 << 31
    assert sent["dropped"] <= total + spread, sent
    for subscriber in polls:
        got = received(subscriber)
        # What arrived, arrived once and in order.
        assert got == sorted(set(got)), got
        assert subscriber[-1]["missed"] + len(got) <= total + spread, subscriber[-1]
