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

    python late_joiner_peer.py only CLASS TOPIC [stay]
                                           receives from the topic of class
                                           CLASS (CmdVel or CompressedImage,
                                           numbered in `linear` or
                                           `timestamp_ns`) until nothing came
                                           for QUIET_S, prints a JSON report;
                                           with "stay", then waits for its
                                           standard input to close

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
QUIET_S = 1.0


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


def only(cls_name, name, stay):
    topic = tavik.Topic(getattr(tavik, cls_name), endpoint=name)
    numbers = []
    last = time.monotonic()
    while time.monotonic() < last + QUIET_S:
        msg = topic.recv()
        if msg is None:
            time.sleep(0.001)
            continue
        numbers.append(int(msg.linear) if cls_name == "CmdVel" else msg.timestamp_ns)
        last = time.monotonic()
    print(json.dumps({"numbers": numbers, "subscribers": topic.sub_count(), "mode": topic.backend_type,
                      "missed": topic.missed_count()}), flush=True)
    if stay:
        sys.stdin.read()


if __name__ == "__main__":
    role = sys.argv[1]
    if role == "only":
        only(sys.argv[2], sys.argv[3], sys.argv[4:] == ["stay"])
    else:
        (publish if role == "pub" else join)(board(sys.argv[2]))
