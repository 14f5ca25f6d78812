"""What each mode of a topic does, and how its mode follows its subscribers.

A topic with one subscriber or none has it read its ring as the single
consumer (mode 9); several subscribers of a fixed-size class read a
broadcast ring (mode 6), of a serialized class a fan-out region with a
channel per publisher and subscriber pair (mode 11). The sends answer as the
mode calls for, and say so (the first table); the mode goes back once a
subscriber leaves, its handle dropped or its process killed; and a
serialized message the topic's pool cannot take reaches every subscriber in
every mode, the ring's slots growing for it as the fan-out channels' do,
also while subscribers come and go. Peer processes: modes_peer.py."""

import gc
import json
import os
import queue
import signal
import subprocess
import sys
import threading
import time
import uuid

import pytest

import tavik
from tavik import CmdVel, CompressedImage, Image, Topic

from helpers import PID_NAMESPACES, skip_without_pid_namespace
from modes_peer import CAPACITY, intact, message, number_of, open_topic, pool_id, size_of

PEER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "modes_peer.py")
SINGLE, BROADCAST, FANOUT = 9, 6, 11
SEVERAL = {CmdVel: BROADCAST, CompressedImage: FANOUT, Image: BROADCAST}
LARGE = 1_500_000  # larger than a slot of the topic's pool, and than a ring slot of 8 KB


def unique(prefix):
    return f"{prefix}_{uuid.uuid4().hex[:8]}"


def header(name):
    """The mode and the slot size in the topic's header."""
    with open(f"/dev/shm/tavik_{os.environ['TAVIK_NAMESPACE']}/topics/{name}", "rb") as f:
        b = f.read(84)
    return b[21], int.from_bytes(b[80:84], "little")


def mode(name):
    return header(name)[0]


def sample(cls, k):
    return Image(4, 4, "rgb8") if cls is Image else message(cls, k)


def numbers(topic):
    """The numbers of every message waiting for `topic`, none of them torn."""
    got = []
    while (msg := topic.recv()) is not None:
        assert intact(msg), number_of(msg)
        got.append(number_of(msg))
    return got


def drained(topic):
    return sum(1 for _ in iter(topic.recv, None))


def subscribed(cls, name, count, capacity=CAPACITY):
    subs = [Topic(cls, capacity=capacity, endpoint=name) for _ in range(count)]
    for s in subs:
        assert s.recv() is None
    return subs


@pytest.fixture
def blocked_pool():
    """Makes the topic pool of a name take no message (its one slot held), as
    for a message larger than its slots: such a message is carried only in
    grown ring slots or fan-out channel slots."""
    kept = []

    def block(name):
        pool = tavik.TensorPool(pool_id(name), size_mb=1, max_slots=1)
        kept.append((pool, pool.alloc([100], "uint8")))

    yield block
    kept.clear()


# ---- what each mode does ------------------------------------------------------------

MODES = [(cls, n) for cls in (CmdVel, CompressedImage, Image) for n in (1, 2)]


@pytest.mark.parametrize("cls, subscribers", MODES)
def test_send_blocking_answers_every_call_alike(cls, subscribers):
    assert "first included" in Topic.send_blocking.__doc__
    name = unique("blocking")
    pub = Topic(cls, capacity=CAPACITY, endpoint=name)
    subs = subscribed(cls, name, subscribers)
    if cls is Image:  # no blocking send on a pool-backed topic, whatever its mode
        with pytest.raises(NotImplementedError):
            pub.send_blocking(sample(cls, 0), 1.0)
        return
    if subscribers == 1:
        for k in range(3):
            assert pub.send_blocking(sample(cls, k), 1.0) is None
        assert numbers(subs[0]) == [0, 1, 2]
        return
    # Several subscribers: every call, the first included, sends nothing and
    # says why at once, after the text of a timeout.
    for k in range(3):
        with pytest.raises(tavik.TavikTimeoutError) as raised:
            pub.send_blocking(sample(cls, k), 1.0)
        text = str(raised.value)
        assert text.startswith(f"Timeout: Timeout waiting for 'send_blocking on topic {name}' after "), text
        assert " (deadline: 1s)\n  hint: Operation timed out." in text, text
        assert f"\n  detail: topic '{name}' has several subscribers, and in that mode " in text, text
        assert "send_blocking has no blocking send: nothing was sent" in text, text
    assert [numbers(s) for s in subs] == [[], []]
    assert mode(name) == SEVERAL[cls]


@pytest.mark.parametrize("cls, subscribers", MODES)
def test_try_send_finds_the_ring_full_only_with_one_subscriber(cls, subscribers):
    name = unique("try")
    pub = Topic(cls, capacity=CAPACITY, endpoint=name)
    subs = subscribed(cls, name, subscribers)
    answers = [pub.try_send(sample(cls, k)) for k in range(CAPACITY + 4)]
    if subscribers == 1:
        # Full: the last four are not sent, and counted nowhere.
        assert answers == [True] * CAPACITY + [False] * 4
        assert drained(subs[0]) == CAPACITY and subs[0].missed_count() == 0
    else:
        # Never full: each written over the oldest, which each subscriber
        # counts as missed (one lapped on a broadcast ring moves on to half a
        # ring behind the newest).
        assert answers == [True] * (CAPACITY + 4)
        got = [drained(s) for s in subs]
        missed = [s.missed_count() for s in subs]
        assert [g + m for g, m in zip(got, missed)] == [CAPACITY + 4] * 2 and min(missed) >= 4, (got, missed)
    assert pub.dropped_count() == 0
    doc = Topic.try_send.__doc__
    assert "one subscriber or none" in doc and "several subscribers" in doc and "missed_count()" in doc


@pytest.mark.parametrize("cls, subscribers", MODES)
def test_dropped_count_counts_what_a_full_ring_did_not_take(cls, subscribers):
    name = unique("dropped")
    pub = Topic(cls, capacity=CAPACITY, endpoint=name)
    subs = subscribed(cls, name, subscribers)
    for k in range(CAPACITY + 4):
        pub.send(sample(cls, k))
    got = [drained(s) for s in subs]
    missed = [s.missed_count() for s in subs]
    if subscribers == 1 and cls is not Image:
        # The ring stayed full while its subscriber read it: the last four
        # are dropped.
        assert (pub.dropped_count(), got, missed) == (4, [CAPACITY], [0])
    elif subscribers == 1:
        # A pool-backed topic's send discards the oldest instead, counted by
        # both.
        assert (pub.dropped_count(), got, missed) == (4, [CAPACITY], [4])
    else:
        # Several subscribers: never full, nothing dropped; each subscriber
        # counts the oldest, written over, as missed (above).
        assert pub.dropped_count() == 0
        assert [g + m for g, m in zip(got, missed)] == [CAPACITY + 4] * 2 and min(missed) >= 4, (got, missed)
    assert "several subscribers" in Topic.dropped_count.__doc__


# Where a Topic that only reads the newest message runs (None: there is none;
# "here", or a peer process in this pid namespace or another), and who else
# reads the topic: subscribers that receive here and in peer processes, and
# how many of those here leave half way through the sends.
LATEST = {
    "alone": (0, 0, 0, "here"),
    "beside a subscriber here": (1, 0, 0, "here"),
    "beside a subscriber in another process": (0, 1, 0, "here"),
    "beside two subscribers, one leaving": (2, 0, 1, "here"),
    "alone, in another process": (0, 0, 0, "peer"),
    "beside a subscriber, in another pid namespace": (1, 0, 0, "own_proc"),
}
LATEST_SENDS = 120


class LatestReader:
    """A Topic that only calls read_latest(), here or in a peer process
    (modes_peer.py latest); each call answers the number of what it read."""

    def __init__(self, name, where):
        self.topic = self.peer = None
        if where == "here":
            self.topic = Topic(CmdVel, capacity=CAPACITY, endpoint=name)
        else:
            prefix = [] if where == "peer" else PID_NAMESPACES[where]
            self.peer = subprocess.Popen([*prefix, sys.executable, PEER, name, "CmdVel", "latest"],
                                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            assert self.peer.stdout.readline().strip() == "ready"

    def __call__(self):
        if self.topic is not None:
            msg = self.topic.read_latest()
            return None if msg is None else number_of(msg)
        self.peer.stdin.write("latest\n")
        self.peer.stdin.flush()
        return json.loads(self.peer.stdout.readline())

    def end(self):
        if self.peer is not None:
            end(self.peer)


def latest_scene(row, where):
    """What the senders and the subscribers of a CmdVel topic did, read by
    the subscribers of a LATEST row, beside a Topic that only reads the
    newest message (where it runs) or none; and what that one read after
    each send."""
    here, peers, leaving, _ = LATEST[row]
    name = unique("latest")
    pub = Topic(CmdVel, capacity=CAPACITY, endpoint=name)
    subs = subscribed(CmdVel, name, here)
    others = [start_peer(CmdVel, name) for _ in range(peers)]
    reader = LatestReader(name, where) if where else None
    try:
        got = {k: [] for k in range(here + peers)}
        missed = {}
        seen = {"latest": [reader()] if reader else [], "modes": []}
        subscribers = pub.sub_count()
        for k in range(LATEST_SENDS):
            if k == LATEST_SENDS // 2:
                for _ in range(leaving):
                    gone = subs.pop()
                    got[len(subs)] += numbers(gone)
                    missed[len(subs)] = gone.missed_count()
                    del gone
                    gc.collect()
            pub.send(CmdVel(float(k), 0.0))
            if reader:
                seen["latest"].append(reader())
            if k % 8 == 7:  # the subscribers that receive keep up
                for i, s in enumerate(subs):
                    got[i] += numbers(s)
                for i, p in enumerate(others):
                    got[here + i] += poll(p)["got"]
                seen["modes"].append(mode(name))
        try:
            pub.send_blocking(CmdVel(float(LATEST_SENDS), 0.0), 0.2)
            blocking = "sent"
        except tavik.TavikTimeoutError as e:
            blocking = "several subscribers" if "several subscribers" in str(e) else "timed out"
        missed.update({i: s.missed_count() for i, s in enumerate(subs)})
        missed.update({here + i: poll(p)["missed"] for i, p in enumerate(others)})
        seen.update(got=got, missed=missed, dropped=pub.dropped_count(), blocking=blocking,
                    subscribers=(subscribers, pub.sub_count()))
        return seen
    finally:
        for p in others:
            end(p)
        if reader:
            reader.end()


@pytest.mark.parametrize("row", LATEST)
def test_a_topic_that_only_reads_the_newest_message_holds_no_sender_back(row):
    where = LATEST[row][3]
    if where in PID_NAMESPACES:
        skip_without_pid_namespace(PID_NAMESPACES[where])
    without = latest_scene(row, None)
    seen = latest_scene(row, where)
    # It reads the message just sent, every time, and counts in sub_count()
    # (from its first call on) ...
    assert seen.pop("latest") == [None, *range(LATEST_SENDS)]
    assert seen.pop("subscribers") == tuple(n + 1 for n in without.pop("subscribers"))
    without.pop("latest")
    # ... but the senders and the subscribers that receive do as they do
    # without it: the same modes, nothing more dropped or missed, the same
    # answer of send_blocking.
    assert seen == without
    assert "takes nothing from the ring" in Topic.read_latest.__doc__


# ---- the mode follows the subscribers --------------------------------------------------


@pytest.mark.parametrize("cls", [CmdVel, CompressedImage])
def test_the_mode_returns_once_a_subscriber_drops_its_topic(cls):
    name = unique("dropped_sub")
    pub = Topic(cls, capacity=CAPACITY, endpoint=name)
    a, b = subscribed(cls, name, 2)
    pub.send(sample(cls, 0))
    assert mode(name) == SEVERAL[cls]
    assert numbers(b) == [0]
    del b
    gc.collect()
    assert mode(name) == SINGLE
    pub.send(sample(cls, 1))
    assert numbers(a) == [0, 1] and a.missed_count() == 0


def start_peer(cls, name, how="poll"):
    peer = subprocess.Popen([sys.executable, PEER, name, cls.__name__, how], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    line = peer.stdout.readline().strip()
    assert line == "ready", (line, peer.stderr.read() if peer.poll() is not None else "")
    return peer


def poll(peer):
    peer.stdin.write("poll\n")
    peer.stdin.flush()
    return json.loads(peer.stdout.readline())


def end(peer):
    if peer.poll() is None:
        peer.kill()
    peer.wait()
    for pipe in (peer.stdin, peer.stdout, peer.stderr):
        if pipe is not None:
            pipe.close()


def test_a_subscriber_that_follows_the_move_to_fan_out_takes_nothing_from_the_one_before():
    # The topic's one subscriber has messages still to read when a second one
    # subscribes in another process, moving the topic to fan-out, and a third
    # one subscribes here, which follows that move after it has taken its
    # place (opened before it): the first still receives each of them, none
    # counted as missed.
    name = unique("follows_move")
    pub = open_topic(CompressedImage, name)
    [a] = subscribed(CompressedImage, name, 1)
    for k in range(3):
        pub.send(message(CompressedImage, k, 100))
    assert number_of(a.recv()) == 0
    c = open_topic(CompressedImage, name)
    peer = start_peer(CompressedImage, name)
    try:
        assert mode(name) == FANOUT
        for _ in range(8):
            assert c.recv() is None
        assert numbers(a) == [1, 2] and a.missed_count() == 0
    finally:
        end(peer)


@pytest.mark.parametrize("cls", [CmdVel, CompressedImage])
def test_the_mode_returns_once_a_killed_subscriber_is_taken_back(cls, blocked_pool):
    name = unique("killed_sub")
    blocked_pool(name)
    pub = open_topic(cls, name)
    [a] = subscribed(cls, name, 1)
    peer = start_peer(cls, name)
    try:
        pub.send(message(cls, 0))
        assert mode(name) == SEVERAL[cls]
        assert poll(peer)["got"] == [0]
        peer.kill()
        peer.wait()
        # Its place is taken back once another participant looks (at most
        # every quarter lease), and the topic goes back to one subscriber's
        # mode.
        got, sent, deadline = numbers(a), 1, time.monotonic() + 20
        while mode(name) != SINGLE and time.monotonic() < deadline:
            pub.send(message(cls, sent, 100) if cls is CompressedImage else message(cls, sent))
            sent += 1
            got += numbers(a)
            time.sleep(0.001)
        assert mode(name) == SINGLE
        if cls is CompressedImage:
            # A message its pool cannot take (the publisher goes on through
            # the channels while the killed one's holds what it did not read).
            pub.send(message(cls, sent, LARGE))
            sent += 1
        got += numbers(a)
        assert got == list(range(sent)) and a.missed_count() == 0 and pub.dropped_count() == 0
    finally:
        end(peer)


def grown(prefix, blocked_pool):
    """A serialized topic whose pool takes no message, its publisher and its
    one subscriber, which received message 0, large: the ring's slots grew
    for it."""
    name = unique(prefix)
    blocked_pool(name)
    pub = open_topic(CompressedImage, name)
    [a] = subscribed(CompressedImage, name, 1)
    pub.send(message(CompressedImage, 0, LARGE))
    assert numbers(a) == [0] and header(name)[1] >= 2 << 20
    return name, pub, a


def test_a_large_message_reaches_the_subscriber_left_after_a_second_one_went(blocked_pool):
    name, pub, a = grown("left", blocked_pool)
    [b] = subscribed(CompressedImage, name, 1)
    pub.send(message(CompressedImage, 1, 100))
    assert numbers(a) == numbers(b) == [1] and mode(name) == FANOUT
    del b
    gc.collect()
    pub.send(message(CompressedImage, 2, LARGE))
    assert numbers(a) == [2] and mode(name) == SINGLE
    assert pub.dropped_count() == 0 and a.missed_count() == 0


@pytest.mark.parametrize("where", ["here", "peer"])
def test_a_large_message_after_growth_reaches_both_fan_out_subscribers(where, blocked_pool):
    name, pub, a = grown("grown", blocked_pool)
    peer = start_peer(CompressedImage, name) if where == "peer" else None
    [b] = subscribed(CompressedImage, name, 1) if peer is None else [None]
    try:
        pub.send(message(CompressedImage, 1, LARGE))
        pub.send(message(CompressedImage, 2, 100))
        assert mode(name) == FANOUT
        assert numbers(a) == [1, 2]
        if peer is None:
            assert numbers(b) == [1, 2] and b.missed_count() == 0
        else:
            assert poll(peer) == {"got": [1, 2], "torn": [], "missed": 0}
        assert pub.dropped_count() == 0 and a.missed_count() == 0
    finally:
        if peer is not None:
            end(peer)


# A message the largest slots a ring of its capacity may grow to hold (64 MiB
# of slots in all), on a topic whose pool takes no message: the capacity, the
# sizes sent before it and its size.
FITS = [
    (64, [], 1_000_000),
    (64, [300_000], 1_000_000),
    (16, [], 4_000_000),
    (16, [1_000_000], 4_000_000),
]


@pytest.mark.parametrize("capacity, before, size", FITS)
def test_a_message_that_fits_the_largest_slots_is_placed_whatever_came_before(capacity, before, size,
                                                                              blocked_pool):
    name = unique("fits")
    blocked_pool(name)
    pub = Topic(CompressedImage, capacity=capacity, endpoint=name)
    [sub] = subscribed(CompressedImage, name, 1, capacity)
    sizes = [*before, size, 100]
    for k, n in enumerate(sizes):
        pub.send(message(CompressedImage, k, n))
    assert numbers(sub) == list(range(len(sizes)))
    assert pub.dropped_count() == 0 and sub.missed_count() == 0
    # The slots took the largest size within the bound, not twice the
    # message.
    assert header(name)[1] == (64 << 20) // capacity


# ---- growths and mode changes meeting ------------------------------------------------


def test_nothing_is_lost_or_torn_as_slots_grow_while_subscribers_come_and_go_here(blocked_pool):
    # One subscriber all along and others that come and go, each polled after
    # every four messages of sizes that grow the ring's and the channels'
    # slots, in every mode the topic goes through.
    name = unique("churn")
    blocked_pool(name)
    pub = open_topic(CompressedImage, name)
    [first] = subscribed(CompressedImage, name, 1)
    subs = {"first": (first, 0)}
    got = {"first": []}
    plan = {1: "join a", 2: "join b", 4: "leave a", 5: "join c", 7: "leave b", 8: "leave c", 9: "join d"}
    k = 0
    for step in range(12):
        what = plan.get(step, "")
        if what.startswith("join"):
            key = what[-1]
            subs[key] = (subscribed(CompressedImage, name, 1)[0], k)
            got[key] = []
        elif what.startswith("leave"):
            key = what[-1]
            topic, since = subs.pop(key)
            got[key] += numbers(topic)
            assert got[key] == list(range(since, k)) and topic.missed_count() == 0, (key, got[key])
            del topic
            gc.collect()
        for _ in range(4):
            pub.send(message(CompressedImage, k))
            k += 1
        for key, (topic, _) in subs.items():
            got[key] += numbers(topic)
    for key, (topic, since) in subs.items():
        assert got[key] == list(range(since, k)) and topic.missed_count() == 0, (key, got[key])
    assert pub.dropped_count() == 0


class Follower:
    """A peer that receives all along (modes_peer.py follow), and what it said
    so far."""

    def __init__(self, name):
        self.peer = subprocess.Popen([sys.executable, PEER, name, "CompressedImage", "follow"],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.lines = queue.Queue()
        self.ready = threading.Event()
        threading.Thread(target=self.read, daemon=True).start()
        self.got, self.torn, self.missed = [], [], 0
        self.since = None  # how many messages were sent when it was seen subscribed

    def read(self):
        for line in self.peer.stdout:
            if line.strip() == "ready":
                self.ready.set()
            else:
                self.lines.put(json.loads(line))

    def take(self):
        while True:
            try:
                said = self.lines.get_nowait()
            except queue.Empty:
                return
            self.got.append(said["k"])
            self.missed = said["missed"]
            if said["torn"]:
                self.torn.append(said["k"])

    def until(self, k, deadline):
        """Waits until it received message k."""
        while time.monotonic() < deadline:
            self.take()
            if self.got and self.got[-1] >= k:
                return
            time.sleep(0.002)
        raise AssertionError(f"message {k} not received (got {self.got[-5:]})")

    def end(self, kill=False):
        if kill:
            self.peer.kill()
        elif self.peer.poll() is None:
            self.peer.stdin.write("end\n")
            self.peer.stdin.flush()


def test_nothing_is_lost_or_torn_as_slots_grow_while_subscribers_come_and_go_across_processes(blocked_pool):
    # Subscriber processes that receive all along, while the publisher sends
    # four messages at a time of sizes that grow the slots: the ring's while
    # one subscriber is left, the channels' once a second one comes. Others
    # join while it sends, one ends and one is killed as it goes on. Each
    # gets, unbroken, every message from where it joined on.
    name = unique("churn_peers")
    blocked_pool(name)
    pub = open_topic(CompressedImage, name)
    deadline = time.monotonic() + 60
    first = Follower(name)
    assert first.ready.wait(30)
    followers, gone = {"first": first}, {}
    k = 0

    def batch():
        # Every message sent once a follower was seen subscribed reaches it.
        nonlocal k
        for f in followers.values():
            if f.since is None and f.ready.is_set():
                f.since = k
        for _ in range(4):
            pub.send(message(CompressedImage, k))
            k += 1
        for f in followers.values():
            if f.since is not None:
                f.until(k - 1, deadline)

    try:
        for what in ("join a", "", "join b", "end a", "", "join c", "kill b", "", "join d", ""):
            key = what[-1:]
            if what.startswith("join"):
                followers[key] = Follower(name)
                # Sends go on while it starts and subscribes.
                while not followers[key].ready.is_set() and followers[key].peer.poll() is None:
                    assert time.monotonic() < deadline
                    batch()
            elif what:
                gone[key] = followers.pop(key)
                gone[key].end(kill=what.startswith("kill"))
            batch()
        for key, f in list(followers.items()) + list(gone.items()):
            f.take()
            assert f.got and f.torn == [] and f.missed == 0, (key, f.torn, f.missed)
            # Unbroken, from the first message it got on (one sent before it
            # was seen subscribed, or the first sent after).
            assert f.got[0] <= f.since and f.got == list(range(f.got[0], f.got[0] + len(f.got))), (key, f.got)
        assert first.got == list(range(k))
        assert pub.dropped_count() == 0
        assert header(name)[1] >= 256 << 10
    finally:
        for f in list(followers.values()) + list(gone.values()):
            f.end()
            end(f.peer)
