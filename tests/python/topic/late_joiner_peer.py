"""A peer process of the late-joiner test (test_topic_late_joiners.py).

    python late_joiner_peer.py pub BOARD   sends numbered images (the number in
                                           the time stamp) at about 3,000 a
                                           second until the board says stop,
                                           writing into it how many it has sent
    python late_joiner_peer.py join BOARD  reads from the board how many were
                                           sent before it joins (its first
                                           recv()) and how many right after,
                                           receives its first image and FOLLOW
                                           more, and prints a JSON report

The board is a file of two u64 words: images sent so far, and the stop flag.
The environment gives the shared-memory namespace (TAVIK_NAMESPACE)."""

import json
import mmap
import sys
import time

import numpy as np

import tavik

FOLLOW = 20
RATE_HZ = 3000
DEADLINE_S = 30


def board(path):
    f = open(path, "r+b")
    return np.frombuffer(mmap.mmap(f.fileno(), 16), dtype=np.uint64)


def publish(words):
    topic = tavik.Topic(tavik.Image, capacity=8, endpoint="busy_camera")
    period = 1.0 / RATE_HZ
    due = time.perf_counter()
    k = 0
    while words[1] == 0:
        img = tavik.Image(4, 4)
        img.set_timestamp_ns(k + 1)
        topic.send(img)
        k += 1
        words[0] = k  # images 0 to k - 1 are sent
        due += period
        while time.perf_counter() < due:
            pass
    print(json.dumps({"sent": k, "dropped": topic.dropped_count()}), flush=True)


def receive(topic, end):
    while time.monotonic() < end:
        img = topic.recv()
        if img is not None:
            return img.timestamp_ns - 1
    return None


def join(words):
    sent_before = int(words[0])  # every image numbered below was sent before this one subscribed
    topic = tavik.Topic(tavik.Image, capacity=8, endpoint="busy_camera")
    img = topic.recv()  # it joins here
    sent_after = int(words[0])  # every image numbered above was sent after it joined
    first = img.timestamp_ns - 1 if img is not None else receive(topic, time.monotonic() + DEADLINE_S)
    missed_at_first = topic.missed_count()
    end = time.monotonic() + DEADLINE_S
    ids = [first]
    for _ in range(FOLLOW):
        ids.append(receive(topic, end))
    print(json.dumps({"sent_before": sent_before, "sent_after": sent_after, "ids": ids,
                      "missed_at_first": missed_at_first, "missed": topic.missed_count()}), flush=True)


if __name__ == "__main__":
    role, path = sys.argv[1:3]
    (publish if role == "pub" else join)(board(path))
