"""A peer process of test_topic_restarts.py.

    python restart_peer.py sub KIND NAME CAPACITY
        subscribes (its first recv() gives None), prints "ready" and receives
        all along; each line "TAG N" on its standard input makes it print, once
        it has received N messages from publisher TAG (or after DEADLINE_S), a
        JSON report: the numbers it received from TAG, in order, and its
        missed count. It ends when its standard input closes.
    python restart_peer.py pub KIND NAME CAPACITY TAG SIZE COUNT PERIOD_S
        prints "ready", sends COUNT numbered messages (0: until its standard
        input closes) of SIZE bytes of data, one every PERIOD_S seconds,
        prints a JSON report (how many it sent, its dropped count) and ends
        once its standard input closes.

KIND is "image" (CompressedImage), "cmd_vel" (CmdVel) or "generic" (a
generic topic); a message carries its publisher's TAG and its number. The
environment gives the shared-memory namespace (TAVIK_NAMESPACE)."""

import json
import os
import queue
import sys
import threading
import time

import tavik

DEADLINE_S = 10


def open_topic(kind, name, capacity):
    cls = {"image": tavik.CompressedImage, "cmd_vel": tavik.CmdVel, "generic": name}[kind]
    return tavik.Topic(cls, capacity=int(capacity), endpoint=name)


def message(kind, tag, k, data):
    if kind == "image":
        return tavik.CompressedImage(str(tag), data, k, 1)
    if kind == "cmd_vel":
        m = tavik.CmdVel(float(tag), 0.0)
        m.timestamp_ns = k
        return m
    return [tag, k, "x" * len(data)]


def tag_and_number(kind, m):
    if kind == "image":
        return int(m.format), m.width
    if kind == "cmd_vel":
        return int(m.linear), m.timestamp_ns
    return m[0], m[1]


def lines_of_stdin():
    """A queue of the lines of standard input, None once it closed."""
    lines = queue.Queue()

    def read():
        for line in sys.stdin:
            lines.put(line)
        lines.put(None)

    threading.Thread(target=read, daemon=True).start()
    return lines


def subscribe(kind, name, capacity):
    topic = open_topic(kind, name, capacity)
    assert topic.recv() is None
    print("ready", flush=True)
    lines = lines_of_stdin()
    got = {}
    asked = []  # (tag, count, deadline)
    closed = False
    while not (closed and not asked):
        m = topic.recv()
        if m is not None:
            tag, k = tag_and_number(kind, m)
            got.setdefault(tag, []).append(k)
        else:
            time.sleep(0.0005)
        while not lines.empty():
            line = lines.get()
            if line is None:
                closed = True
            else:
                tag, count = map(int, line.split())
                asked.append((tag, count, time.monotonic() + DEADLINE_S))
        if asked:
            tag, count, deadline = asked[0]
            if len(got.get(tag, [])) >= count or time.monotonic() > deadline:
                print(json.dumps({"received": got.get(tag, []), "missed": topic.missed_count()}), flush=True)
                asked.pop(0)


def publish(kind, name, capacity, tag, size, count, period_s):
    topic = open_topic(kind, name, capacity)
    data = bytes(int(size))
    tag, count, period_s = int(tag), int(count), float(period_s)
    lines = lines_of_stdin()
    print("ready", flush=True)
    k = 0
    while count == 0 or k < count:
        topic.send(message(kind, tag, k, data))
        k += 1
        if count == 0 and not lines.empty():
            break
        time.sleep(period_s)
    print(json.dumps({"sent": k, "dropped": topic.dropped_count()}), flush=True)
    while lines.get() is not None:
        pass


if __name__ == "__main__":
    (subscribe if sys.argv[1] == "sub" else publish)(*sys.argv[2:])
