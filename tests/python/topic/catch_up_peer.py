"""A peer process of the catch-up tests (test_topic_catch_up.py): a publisher
or a subscriber of one topic, driven a line at a time through its standard
input, each answer one line of JSON on its standard output.

    python catch_up_peer.py sub NAME CLASS
        opens the topic, receives once (None), prints "ready"; then for each
        "poll" receives until a receive returns None and prints the numbers
        received, the missed count and how many receives it made; "end" ends it
    python catch_up_peer.py pub NAME CLASS SIZE [SLOTS HELD]
        opens the topic, prints "ready"; then for each "send K" sends the next
        K numbered messages of SIZE data bytes and prints its dropped count;
        for "held" prints how many slots of the topic's pool are in use;
        "end" ends it. With SLOTS and HELD, first makes the topic's pool with
        SLOTS slots and holds HELD tensors in it

CLASS is "CompressedImage" (a serialized class; data above 4096 bytes is
spilled to the topic's pool) or "generic". Every message carries its number
(`timestamp_ns`, or the value itself). The environment gives the
shared-memory namespace (TAVIK_NAMESPACE)."""

import json
import sys

import tavik


def open_topic(name, cls):
    if cls == "generic":
        return tavik.Topic(name)
    return tavik.Topic(getattr(tavik, cls), endpoint=name)


def number_of(msg):
    return msg["n"] if isinstance(msg, dict) else msg.timestamp_ns


def message(cls, k, size):
    if cls == "generic":
        return {"n": k, "pad": "x" * size}
    msg = tavik.CompressedImage()
    msg.timestamp_ns = k
    msg.data = bytes(size)
    return msg


def answer(value):
    print(json.dumps(value), flush=True)


def subscribe(name, cls):
    topic = open_topic(name, cls)
    assert topic.recv() is None
    print("ready", flush=True)
    for line in sys.stdin:
        if line.strip() != "poll":
            break
        got, calls = [], 0
        while True:
            calls += 1
            msg = topic.recv()
            if msg is None:
                break
            got.append(number_of(msg))
        answer({"got": got, "missed": topic.missed_count(), "calls": calls})


def fnv1a32(text):
    h = 0x811C9DC5
    for b in text.encode():
        h = ((h ^ b) * 0x01000193) & 0xFFFFFFFF
    return 1 if h <= 1 else h


def publish(name, cls, size, pool=None):
    held = []
    if pool:
        slots, count = pool
        made = tavik.TensorPool(fnv1a32(name), size_mb=64, max_slots=slots)
        held = [made.alloc([64], "uint8") for _ in range(count)]
    topic = open_topic(name, cls)
    print("ready", flush=True)
    sent = 0
    for line in sys.stdin:
        words = line.split()
        if words == ["held"]:
            # The pool as the topic makes it (the same geometry).
            stats = tavik.TensorPool(fnv1a32(name), size_mb=1024, max_slots=1024).stats()
            answer({"held": stats["allocated_slots"]})
            continue
        if words[:1] != ["send"]:
            break
        for _ in range(int(words[1])):
            topic.send(message(cls, sent, size))
            sent += 1
        answer({"dropped": topic.dropped_count(), "mode": topic.backend_type})


if __name__ == "__main__":
    role, name, cls = sys.argv[1:4]
    if role == "sub":
        subscribe(name, cls)
    else:
        publish(name, cls, int(sys.argv[4]), [int(a) for a in sys.argv[5:7]] or None)
