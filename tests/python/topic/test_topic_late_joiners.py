"""Subscribers that join a busy image topic count as missed exactly the
images they did not receive from their first one on, and before it only
what they were offered. A publisher process sends numbered images at a high
rate while dozens of joiner processes come, a few at a time: each notes how
many images were sent before it subscribed, then receives its first image
and a run after it. Every image after its first that it did not receive is
counted (whether sent before it joined, in its backlog, or after); before
its first, nothing older than its backlog, which begins at most a ring
(CAPACITY images) before the images sent as it joined. And a late subscriber
of a serialized topic that is its only live one gets what a fixed-size
topic's would, but for the spilled messages a subscriber before it read,
which it counts as missed."""

import json
import os
import shutil
import signal
import subprocess
import sys
import threading
import time
import uuid
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import tavik

PEER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "late_joiner_peer.py")
WATCHDOG_S = 150
CAPACITY = 8  # the peers' ring
BATCHES = 6
PER_BATCH = 6


def start(role, namespace, board):
    env = dict(os.environ, TAVIK_NAMESPACE=namespace)
    return subprocess.Popen([sys.executable, PEER, role, board], env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def test_late_joiners_of_a_busy_image_topic_count_only_their_own_losses(tmp_path):
    namespace = "joiners_" + uuid.uuid4().hex[:10]
    board = tmp_path / "board"
    board.write_bytes(bytes(16))
    words = np.memmap(board, dtype=np.uint64, mode="r+", shape=(2,))
    procs = []
    watchdog = threading.Timer(WATCHDOG_S, lambda: [p.kill() for p in procs])
    watchdog.start()
    reports = []
    try:
        pub = start("pub", namespace, str(board))
        procs.append(pub)
        while words[0] < 100:  # busy before anyone joins
            assert pub.poll() is None, pub.stderr.read()
            time.sleep(0.01)
        for _ in range(BATCHES):
            batch = [start("join", namespace, str(board)) for _ in range(PER_BATCH)]
            procs.extend(batch)
            for joiner in batch:
                out, err = joiner.communicate()
                assert joiner.returncode == 0, err
                reports.append(json.loads(out))
        words[1] = 1
        out, err = pub.communicate()
        assert pub.returncode == 0, err
        print(out)
    finally:
        watchdog.cancel()
        words[1] = 1
        for p in procs:
            if p.poll() is None:
                p.kill()
                p.wait()
        shutil.rmtree(f"/dev/shm/tavik_{namespace}", ignore_errors=True)

    assert len(reports) == BATCHES * PER_BATCH
    for r in reports:
        ids = r["ids"]
        assert None not in ids, r
        assert ids == sorted(set(ids)), r
        first, last = ids[0], ids[-1]
        # Images it did not receive between its first and its last: each
        # counted, once.
        lost = set(range(first, last + 1)) - set(ids)
        assert r["missed"] - r["missed_at_first"] == len(lost), r
        # Before its first: at most the images of its backlog and those sent
        # as it joined.
        assert r["missed_at_first"] <= max(0, first - (r["sent_before"] - CAPACITY)), r


def only_subscriber(cls_name, name, stay=False):
    argv = [sys.executable, PEER, "only", cls_name, name] + (["stay"] if stay else [])
    proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    line = proc.stdout.readline()
    assert line, proc.stderr.read()
    return proc, json.loads(line)


def late_subscriber_after_one_that_ended(cls, first_ends):
    """A publisher sends 1..10; a subscriber process receives them and ends;
    what a second one, then the topic's only live subscriber, receives."""
    name = f"late_{first_ends}_{cls.__name__}_{uuid.uuid4().hex[:8]}"
    pub = tavik.Topic(cls, endpoint=name)
    for k in range(1, 11):
        if cls is tavik.CmdVel:
            pub.send(tavik.CmdVel(float(k), 0.0))
        else:
            msg = cls()
            msg.timestamp_ns = k
            pub.send(msg)
    first, got = only_subscriber(cls.__name__, name, stay=True)
    assert got["numbers"] == list(range(1, 11)), got
    if first_ends == "exits":
        first.stdin.close()
    else:
        first.kill()
    first.wait()
    second, report = only_subscriber(cls.__name__, name)
    assert second.wait() == 0, second.stderr.read()
    return report


@pytest.mark.parametrize("first_ends", ["exits", "killed"])
def test_a_late_serialized_subscriber_alone_on_its_topic_gets_what_a_fixed_size_one_gets(first_ends):
    with ThreadPoolExecutor(2) as pool:
        fixed, serialized = pool.map(lambda cls: late_subscriber_after_one_that_ended(cls, first_ends),
                                     [tavik.CmdVel, tavik.CompressedImage])
    # The ended subscriber no longer counts: the second is the only one, and
    # gets what is still in the ring from where the subscribers stand.
    assert serialized["subscribers"] == 1 and serialized["mode"] != "FanoutShm", serialized
    assert serialized["numbers"] == fixed["numbers"], (serialized, fixed)
    assert serialized["numbers"] and serialized["numbers"][-1] == 10, serialized



def numbered_image(k):
    """Odd numbers travel in the ring's slot, even ones (above 4096 bytes
    once encoded) spilled to the topic's pool."""
    msg = tavik.CompressedImage(data=bytes(6000 if k % 2 == 0 else 10))
    msg.timestamp_ns = k
    return msg


def in_child(body, then_wait=False):
    """A forked child that runs `body()`, writes the JSON of its answer to a
    pipe and ends (or, `then_wait`, waits to be killed); answers its pid and
    that answer."""
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(r)
            os.write(w, (json.dumps(body()) + "\n").encode())
            if then_wait:
                time.sleep(WATCHDOG_S)
        finally:
            os._exit(0)
    os.close(w)
    with os.fdopen(r) as answer:
        line = answer.readline()
    assert line, "the child ended without an answer"
    return pid, json.loads(line)


def test_a_lone_joiner_gets_the_ring_from_where_a_killed_subscriber_freed_it_counting_what_that_one_took():
    # Capacity 16: a subscriber frees the places it has read once every half
    # ring, so the first, killed after reading 1 to 12, leaves the
    # subscribers standing at 9.
    name = f"lone_{uuid.uuid4().hex[:8]}"
    pub = tavik.Topic(tavik.CompressedImage, capacity=16, endpoint=name)
    for k in range(1, 13):
        pub.send(numbered_image(k))

    def read(count=None):
        """Receives `count` messages, or (None) until nothing waits."""
        sub = tavik.Topic(tavik.CompressedImage, capacity=16, endpoint=name)
        got, end = [], time.monotonic() + 10
        while (count is None or len(got) < count) and time.monotonic() < end:
            m = sub.recv()
            if m is not None:
                got.append(m.timestamp_ns)
            elif count is None:
                break
        return {"numbers": got, "missed": sub.missed_count()}

    first, answer = in_child(lambda: read(12), then_wait=True)
    assert answer["numbers"] == list(range(1, 13))
    os.kill(first, signal.SIGKILL)
    os.waitpid(first, 0)
    for k in range(13, 21):
        pub.send(numbered_image(k))
    second, answer = in_child(read)
    os.waitpid(second, 0)
    # One unbroken run from 9: the spilled 10 and 12, whose bytes the killed
    # one took, are counted; what it never read comes whole.
    assert answer == {"numbers": [9, 11] + list(range(13, 21)), "missed": 2}
