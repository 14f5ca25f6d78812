"""A peer process of the mode tests (test_topic_modes.py): a subscriber of a
topic, driven through its standard input, each answer one line of JSON on
its standard output.

    python modes_peer.py NAME CLASS poll
        opens the topic NAME of CLASS ("CompressedImage" or "CmdVel",
        capacity 16), receives once (None) and prints "ready"; then for each
        "poll" receives until a receive returns None and prints the numbers
        received, those whose bytes were not the ones sent, and its missed
        count; anything else (or the end of its input) ends it.
    python modes_peer.py NAME CLASS latest
        opens the topic NAME of CLASS and prints "ready" (it neither
        receives nor sends); then for each "latest" prints the number of the
        message read_latest() answers (null for None); anything else (or the
        end of its input) ends it.
    python modes_peer.py NAME CLASS follow
        the same (its first receive may get a message, sent as it joined),
        but receives all along on its own, printing the number of each
        message it receives, whether its bytes were not the ones sent, and
        its missed count, until a line comes on its input.

A CompressedImage k carries its number (`timestamp_ns`), its size (`width`)
and that many bytes of data, `payload(k, size)`; a CmdVel k has linear speed
k. The environment gives the shared-memory namespace (TAVIK_NAMESPACE)."""

import json
import random
import sys
import threading
import time

import tavik

CAPACITY = 16
# Sizes that take a serialized topic through its slot growths where its pool
# takes no message (within a slot, in slots grown for them, much larger).
SIZES = (100, 5000, 20000, 100, 300_000)


def pool_id(name):
    """The id of the topic pool of `name` (its name's FNV-1a hash)."""
    h = 0x811C9DC5
    for b in name.encode():
        h = ((h ^ b) * 0x01000193) & 0xFFFFFFFF
    return 1 if h <= 1 else h


def size_of(k):
    return SIZES[k % len(SIZES)]


def payload(k, size):
    return random.Random(k).randbytes(size)


def message(cls, k, size=None):
    if cls is tavik.CmdVel:
        return tavik.CmdVel(float(k), 0.0)
    msg = tavik.CompressedImage()
    msg.timestamp_ns = k
    msg.width = size_of(k) if size is None else size
    msg.data = payload(k, msg.width)
    return msg


def number_of(msg):
    return int(msg.linear) if isinstance(msg, tavik.CmdVel) else msg.timestamp_ns


def intact(msg):
    """Whether `msg` holds the bytes its sender sent."""
    return isinstance(msg, tavik.CmdVel) or msg.data == payload(msg.timestamp_ns, msg.width)


def open_topic(cls, name):
    return tavik.Topic(cls, capacity=CAPACITY, endpoint=name)


def answer(value):
    print(json.dumps(value), flush=True)


def poll(topic):
    got, torn = [], []
    while (msg := topic.recv()) is not None:
        got.append(number_of(msg))
        if not intact(msg):
            torn.append(number_of(msg))
    answer({"got": got, "torn": torn, "missed": topic.missed_count()})


def follow(topic, msg):
    told = threading.Event()
    threading.Thread(target=lambda: (sys.stdin.readline(), told.set()), daemon=True).start()
    while not told.is_set():
        if msg is None:
            time.sleep(0.0002)
        else:
            answer({"k": number_of(msg), "torn": not intact(msg), "missed": topic.missed_count()})
        msg = topic.recv()


def latest(topic):
    print("ready", flush=True)
    for line in sys.stdin:
        if line.strip() != "latest":
            break
        msg = topic.read_latest()
        answer(None if msg is None else number_of(msg))


def main(name, cls_name, how):
    topic = open_topic(getattr(tavik, cls_name), name)
    if how == "latest":
        latest(topic)
        return
    first = topic.recv()  # a follower may join as messages come
    print("ready", flush=True)
    if how == "follow":
        follow(topic, first)
        return
    assert first is None
    for line in sys.stdin:
        if line.strip() != "poll":
            break
        poll(topic)


if __name__ == "__main__":
    main(*sys.argv[1:4])
