"""The counters of `Topic.stats()`: every message placed by a send and every
message a receive hands over counts, on every kind of topic, in each process
for its own handles; a send that placed nothing does not count. What
`dropped_count()` and `missed_count()` count is what their docstrings and the
README say: a send to a ring full as its sender sees it (a subscriber frees
what it read once per half ring) drops its message unplaced, while a send to
a full ring nothing reads, and any to a full pool-backed ring, places it and
discards the oldest, received or not; a spilled message its pool cannot give
is passed over and counted as missed. `pending_count()` counts what the
receives would hand over before one answers None, never more than the ring
holds for the Topic asked."""

import json
import os
import pathlib
import signal
import struct
import subprocess
import sys
import threading
import time
import uuid

import numpy
import pytest

import tavik
from counter_peer import COUNT, KINDS, open_topic
from helpers import Participant, finish_peer

README = pathlib.Path(__file__).resolve().parents[3] / "README.md"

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


# ---- what dropped_count() and missed_count() count ----------------------------------------------

# How each kind carries the number i, and reads it back.
NUMBERED = {
    "CmdVel": (lambda i: tavik.CmdVel(float(i), 0.0), lambda m: int(m.linear)),
    "generic": (lambda i: {"seq": i}, lambda m: m["seq"]),
    "CompressedImage": (lambda i: tavik.CompressedImage(data=bytes([i])), lambda m: m.data[0]),
}


def numbered_tensor(i):
    t = tavik.Tensor([1], "float32")
    t.numpy()[0] = i
    return t


# The class a numbered kind's Topic carries, where the kind is not its name.
KIND_OF = {"spilled": "CompressedImage"}

NUMBERED["Tensor"] = (numbered_tensor, lambda m: int(m.numpy()[0]))


def numbered_image(i):
    img = tavik.Image(2, 2)
    img.set_timestamp_ns(i)
    return img


NUMBERED["Image"] = (numbered_image, lambda m: m.timestamp_ns)


def says(where, claim):
    """Whether the text `where` (a docstring, the README) makes `claim`,
    whatever its line breaks."""
    return " ".join(claim.split()) in " ".join(where.split())


def send_numbered(pub, kind, first, last):
    make = NUMBERED[kind][0]
    for i in range(first, last + 1):
        assert pub.send(make(i)) is True


def receive_all(sub, kind):
    read, out = NUMBERED[kind][1], []
    while (m := sub.recv()) is not None:
        out.append(read(m))
    return out


@pytest.mark.parametrize("kind", ["CmdVel", "generic", "CompressedImage"])
def test_a_send_to_a_ring_full_to_its_sender_is_dropped_though_half_of_it_was_read(kind):
    # Capacity 64: the subscriber frees what it read at 32 and 64 messages.
    name = f"half_{kind.lower()}_{uuid.uuid4().hex[:8]}"
    publisher, subscriber = Participant(), Participant()
    sub = subscriber(lambda: open_topic(kind, name, capacity=64))
    assert subscriber(sub.recv) is None
    pub = publisher(lambda: open_topic(kind, name, capacity=64))
    publisher(lambda: send_numbered(pub, kind, 1, 64))
    assert subscriber(lambda: [NUMBERED[kind][1](sub.recv()) for _ in range(60)]) == list(range(1, 61))
    # 28 places are free, but the sender sees 32: 8 of the 40 sends are
    # dropped, never placed.
    publisher(lambda: send_numbered(pub, kind, 65, 104))
    assert publisher(pub.dropped_count) == 8
    assert subscriber(lambda: receive_all(sub, kind)) == list(range(61, 97))
    assert subscriber(sub.missed_count) == 0
    for where in (tavik.Topic.dropped_count.__doc__, README.read_text()):
        assert says(where, "a subscriber frees the places it has read once every half ring"), where
        assert says(where, "so a ring can be full to its sender with up to half of it read already"), where
    assert says(tavik.Topic.missed_count.__doc__, "A message a send dropped was never placed: it counts in that "
                                                   "sender's dropped_count().")


@pytest.mark.parametrize("kind", ["CmdVel", "generic", "Tensor"])
def test_a_send_to_a_full_ring_nothing_reads_places_its_message_and_counts_the_oldest(kind):
    name = f"unread_{kind.lower()}_{uuid.uuid4().hex[:8]}"
    publisher, subscriber = Participant(), Participant()
    pub = publisher(lambda: open_topic(kind, name, capacity=8))
    publisher(lambda: send_numbered(pub, kind, 1, 12))
    assert publisher(pub.dropped_count) == 4
    # Every send was placed: the ring (the backlog of a pool-backed topic)
    # holds the newest eight for a subscriber that comes now.
    sub = subscriber(lambda: open_topic(kind, name, capacity=8))
    assert subscriber(lambda: receive_all(sub, kind)) == list(range(5, 13))
    assert subscriber(sub.missed_count) == 0
    doc = tavik.Topic.dropped_count.__doc__
    assert says(doc, "A send to a full ring that nothing reads (no subscriber, or one that freed no place for 5 s), "
                     "and any send to a full ring of a pool-backed topic"), doc
    assert says(README.read_text(), "A `send()` to a full ring that nothing reads (no subscriber, or one that has "
                                    "freed no place for 5 s) places its message in place of the oldest one, and the "
                                    "sender's `dropped_count()` counts that one too")


def subscriber_until_killed(kind, name, capacity):
    """A forked child that joins the topic as a subscriber and then waits to
    be killed; answers its pid once it has joined."""
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(r)
            sub = open_topic(kind, name, capacity)
            sub.recv()
            os.write(w, b"j")
            time.sleep(WATCHDOG_S)
        finally:
            os._exit(0)
    os.close(w)
    with os.fdopen(r, "rb") as ready:
        assert ready.read(1) == b"j"
    return pid


@pytest.mark.parametrize("kind, reader_left", [("Image", True), ("Image", False), ("CmdVel", False),
                                               ("generic", False)])
def test_subscribers_killed_on_a_broadcast_ring_count_nothing_against_a_later_publisher(kind, reader_left):
    # Two subscribers make a broadcast ring, whose readers keep positions of
    # their own: what the publisher sent there is behind the ring's tail
    # when the killed ones are gone and the ring has one reader, or none.
    name = f"killed_{kind.lower()}_{uuid.uuid4().hex[:8]}"
    publisher, later, reader = Participant(), Participant(), Participant()
    children = [subscriber_until_killed(kind, name, 8)]
    if reader_left:
        sub = reader(lambda: open_topic(kind, name, capacity=8))
        assert reader(sub.recv) is None
    else:
        children.append(subscriber_until_killed(kind, name, 8))
    pub = publisher(lambda: open_topic(kind, name, capacity=8))
    for first in range(1, 40, 4):
        publisher(lambda: send_numbered(pub, kind, first, first + 3))
        if reader_left:
            assert reader(lambda: receive_all(sub, kind)) == list(range(first, first + 4))
    assert publisher(pub.dropped_count) == 0
    for pid in children:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
    c = later(lambda: open_topic(kind, name, capacity=8))
    for i in range(100, 103):
        later(lambda: send_numbered(c, kind, i, i))
        if reader_left:
            assert reader(lambda: receive_all(sub, kind)) == [i]
    if reader_left:
        # The first send may find the ring full as its tail says, until the
        # reader follows the topic out of broadcast: it then lets one go.
        assert later(c.dropped_count) <= 1
        assert reader(sub.missed_count) == 0
    else:
        # A full ring nothing reads: each send lets the oldest go, and counts it.
        assert later(c.dropped_count) == 3


def test_a_pool_backed_send_to_a_full_ring_counts_the_oldest_it_discards_though_it_was_received():
    name = f"read_tensor_{uuid.uuid4().hex[:8]}"
    publisher, subscriber = Participant(), Participant()
    sub = subscriber(lambda: open_topic("Tensor", name, capacity=8))
    assert subscriber(sub.recv) is None
    pub = publisher(lambda: open_topic("Tensor", name, capacity=8))
    publisher(lambda: send_numbered(pub, "Tensor", 1, 8))
    assert subscriber(lambda: [NUMBERED["Tensor"][1](sub.recv()) for _ in range(6)]) == [1, 2, 3, 4, 5, 6]
    # The subscriber freed four places; of six sends, the last two discard
    # the messages 5 and 6, which it had received.
    publisher(lambda: send_numbered(pub, "Tensor", 9, 14))
    assert publisher(pub.dropped_count) == 2
    assert subscriber(lambda: receive_all(sub, "Tensor")) == list(range(7, 15))
    assert subscriber(sub.missed_count) == 0
    assert says(tavik.Topic.dropped_count.__doc__, "places its message in place of the oldest one instead, received "
                                                   "or not: each message so discarded counts here too.")
    assert says(README.read_text(), "`send` to a full ring drops the oldest, received or not, and counts it in the "
                                    "sender's `dropped_count()`")


@pytest.mark.parametrize("sent", [20, 200])
@pytest.mark.parametrize("kind", ["CmdVel", "generic"])
def test_a_lapped_subscriber_counts_what_it_passed_over_still_held_or_not(kind, sent):
    # Two subscribers: a broadcast ring, which a publisher laps.
    name = f"lapped_{kind.lower()}_{uuid.uuid4().hex[:8]}"
    publisher, first, second = Participant(), Participant(), Participant()
    subs = [side(lambda: open_topic(kind, name, capacity=8)) for side in (first, second)]
    for side, sub in zip((first, second), subs):
        assert side(sub.recv) is None
    pub = publisher(lambda: open_topic(kind, name, capacity=8))
    publisher(lambda: send_numbered(pub, kind, 1, sent))
    # Lapped, it moves on to half a ring behind the newest message: with 20
    # sent it passes over 1 to 16, of which the ring still held 13 to 16, and
    # the receive that does goes on to 17. With far more sent than can wait
    # for it (200), that receive passes over all it lost in one step too.
    assert first(lambda: receive_all(subs[0], kind)) == list(range(sent - 3, sent + 1))
    assert first(subs[0].missed_count) == sent - 4
    assert says(tavik.Topic.missed_count.__doc__, "(a lapped subscriber moves on, on some topics to half a ring "
                                                   "behind the newest message, passing over older ones still held too)")


def test_a_spilled_message_its_pool_cannot_give_is_passed_over_and_counted_missed(capfd):
    # One subscriber: the ring of a serialized class. A peer rewrites the
    # spill record of the first message to name another pool.
    name = f"forged_spill_{uuid.uuid4().hex[:8]}"
    publisher, subscriber = Participant(), Participant()
    sub = subscriber(lambda: open_topic("CompressedImage", name))
    assert subscriber(sub.recv) is None
    pub = publisher(lambda: open_topic("CompressedImage", name))
    publisher(lambda: pub.send(tavik.CompressedImage(data=bytes(6000))))  # above 4096 bytes: spilled
    publisher(lambda: pub.send(tavik.CompressedImage(data=bytes([7]) * 10)))
    path = f"/dev/shm/tavik_{os.environ['TAVIK_NAMESPACE']}/topics/{name}"
    with open(path, "r+b") as f:
        data = f.read()
        at = data.find(struct.pack("<Q", 0xDEAD5911CAFEBABE))  # the spill record's marker
        assert at > 0
        f.seek(at + 8)  # its pool id
        f.write(struct.pack("<I", 0x7FFF0001))
    capfd.readouterr()
    # Passed over, as a lost message in a fan-out channel is, by the receive
    # that goes on to the next message.
    got = subscriber(sub.recv)
    assert got is not None and got.data == bytes([7]) * 10
    assert subscriber(sub.missed_count) == 1
    assert capfd.readouterr() == ("", "")  # no line says why
    assert says(tavik.Topic.missed_count.__doc__, "a spilled message its pool cannot give")
    assert says(README.read_text(), "or whose record names bytes its pool does not hold, is passed over without a "
                                    "line saying why: the subscriber only counts it in `missed_count()`.")


def test_a_message_its_topics_pool_cannot_take_is_dropped_and_counted_by_its_sender():
    # A file where the topic's pool should be: the pool can be neither opened
    # nor made, and a message too large for the ring's slots to grow to has
    # nowhere to go.
    name = f"no_pool_{uuid.uuid4().hex[:8]}"
    pool_id = 0x811C9DC5
    for b in name.encode():
        pool_id = ((pool_id ^ b) * 0x01000193) & 0xFFFFFFFF
    os.makedirs(f"/dev/shm/tavik_{os.environ['TAVIK_NAMESPACE']}/tensors/tensor_pool_{pool_id}")
    sub = tavik.Topic(tavik.CompressedImage, endpoint=name)
    pub = tavik.Topic(tavik.CompressedImage, endpoint=name)
    assert sub.recv() is None
    pub.send(tavik.CompressedImage(data=bytes(100_000)))
    assert pub.dropped_count() == 1
    assert sub.recv() is None
    assert sub.missed_count() == 0
    assert says(tavik.Topic.dropped_count.__doc__, "a message above 4096 bytes once encoded could not be spilled to "
                                                   "the topic's pool (it cannot be opened, or has no room)")
    os.rmdir(f"/dev/shm/tavik_{os.environ['TAVIK_NAMESPACE']}/tensors/tensor_pool_{pool_id}")


# What waits for the Topic asked, and how many of them its receives hand over
# before one answers None: kind, subscribers beside it, whether it sends the
# messages itself (else another Topic does), how many it sends, and that many;
# and the scene:
#   "received"  it sent and received once, or joined as the others did,
#               before the messages were sent;
#   "new"       it has not received yet (nor sent, unless it sends them): its
#               first recv() joins and starts with what is waiting for a new
#               subscriber;
#   "left"      it joined alone and sent one message of its own; the others
#               and the publisher joined, the messages went to the channels
#               of a fan-out topic, and the others and the publisher left
#               before it read them: a publisher lets go of its spilled
#               messages as it leaves, so only its own message waits.
PENDING = {
    # It sent and received once; another publisher's messages wait.
    "sends_and_receives_CmdVel": ("CmdVel", 0, False, 5, 5, "received"),
    "sends_and_receives_generic": ("generic", 0, False, 5, 5, "received"),
    # Lapped on a broadcast ring: it goes on half a ring behind the newest.
    "broadcast_lapped": ("CmdVel", 1, False, 40, 8, "received"),
    # Lapped on a pool-backed ring, which keeps its newest values: the ring.
    "pool_backed_lapped": ("Tensor", 1, False, 40, 16, "received"),
    "Image_sends_and_receives": ("Image", 0, True, 40, 16, "received"),
    # Fan-out: its channel.
    "fan_out": ("CompressedImage", 1, False, 5, 5, "received"),
    "fan_out_lapped": ("CompressedImage", 1, False, 40, 16, "received"),
    "fan_out_spilled": ("spilled", 1, False, 5, 5, "received"),
    # Not received yet: the ring's unread messages, or a pool-backed topic's
    # backlog (its newest live values, up to a ring), or on a serialized
    # topic others subscribe to nothing (it starts with the next message).
    "new_CmdVel": ("CmdVel", 0, False, 5, 5, "new"),
    "new_CmdVel_beside_unread": ("CmdVel", 1, False, 5, 5, "new"),
    "new_generic": ("generic", 0, False, 5, 5, "new"),
    "new_spilled": ("spilled", 0, False, 5, 5, "new"),
    "new_spilled_beside": ("spilled", 1, False, 5, 0, "new"),
    "new_Tensor": ("Tensor", 0, False, 5, 5, "new"),
    "new_Tensor_beside": ("Tensor", 1, False, 40, 16, "new"),
    "new_Image": ("Image", 0, False, 5, 5, "new"),
    "new_Tensor_sender": ("Tensor", 1, True, 5, 5, "new"),
    "new_PointCloud_sender": ("PointCloud", 0, True, 5, 5, "new"),
    "new_spilled_sender": ("spilled", 0, True, 5, 5, "new"),
    # Spilled messages their publisher let go of as it left.
    "left_spilled": ("spilled", 1, False, 5, 1, "left"),
    "left_spilled_lapped": ("spilled", 1, False, 40, 1, "left"),
}

NUMBERED["spilled"] = (lambda i: tavik.CompressedImage(data=bytes([i]) * 5000), lambda m: m.data[0])
NUMBERED["PointCloud"] = (lambda i: tavik.PointCloud.from_numpy(numpy.full((2, 3), i, numpy.float32)),
                          lambda m: int(m.point_at(0)[0]))


def open_numbered(kind, name):
    if kind == "PointCloud":
        return tavik.Topic(tavik.PointCloud, capacity=16, endpoint=name)
    return open_topic(KIND_OF.get(kind, kind), name)


@pytest.mark.parametrize("case", list(PENDING))
def test_pending_count_is_what_the_receives_hand_over_before_none(case):
    kind, beside, own, sent, waiting, scene = PENDING[case]
    name = f"pending_{case.lower()}_{uuid.uuid4().hex[:8]}"
    asked = open_numbered(kind, name)
    if scene == "left":
        assert asked.recv() is None
        send_numbered(asked, kind, 0, 0)
        others = [open_numbered(kind, name) for _ in range(beside)]
        for t in others:
            t.recv()
        publisher = open_numbered(kind, name)
        send_numbered(publisher, kind, 1, sent)
        del others, publisher
        first = [0]
    else:
        if scene == "received" and not own and beside == 0:
            send_numbered(asked, kind, 0, 0)
            assert receive_all(asked, kind) == [0]
        others = [open_numbered(kind, name) for _ in range(beside)]
        for t in [asked, *others] if scene == "received" else others:
            t.recv()
        publisher = asked if own else open_numbered(kind, name)  # it lives on
        send_numbered(publisher, kind, 1, sent)
        first = []
    pending = asked.pending_count()
    got = receive_all(asked, kind)
    assert (pending, len(got), asked.pending_count()) == (waiting, waiting, 0), got
    assert got == first or got == list(range(sent - waiting + 1, sent + 1))
    assert says(tavik.Topic.pending_count.__doc__, "Those this Topic's recv() would hand over, one per call, before "
                                                   "it answers None")
    assert says(README.read_text(), "those its `recv()` would return, one per call, before it returns None, never "
                                    "more than the ring holds for it")


# A handle's calls, in order, beside the topic's one other subscriber, and the
# counts it then reads: read_latest() counts it as a subscriber, whatever else
# it did first or after.
@pytest.mark.parametrize("calls, counts", [
    (["read_latest"], (0, 2)),
    (["send", "read_latest"], (1, 2)),
    (["read_latest", "send"], (1, 2)),
    (["recv", "read_latest"], (0, 2)),
    (["send"], (1, 1)),
])
def test_read_latest_counts_its_handle_as_a_subscriber_in_any_order(calls, counts):
    name = f"latest_{uuid.uuid4().hex[:8]}"
    sub = tavik.Topic(tavik.CmdVel, capacity=64, endpoint=name)
    assert sub.recv() is None
    h = tavik.Topic(tavik.CmdVel, capacity=64, endpoint=name)
    for call in calls:
        if call == "send":
            assert h.send(tavik.CmdVel(1.0, 0.0)) is True
        else:
            getattr(h, call)()
    assert (h.pub_count(), h.sub_count()) == counts
    assert (sub.pub_count(), sub.sub_count()) == counts
