"""The peer of test_killed_subscribers.py: `python killed_subscribers_peer.py ROUNDS`.

A publisher child sends numbered compressed images (the number in the time
stamp) as fast as it can. In each round two subscriber children receive for
a while and are killed with SIGKILL, both, as the topic is in fan-out mode;
then a third joins alone and receives for a while (RECEIVE_S, and at least
RECEIVE_AT_LEAST images). Each joiner reports
whether it got an image older than one it had already got. The last line
printed is a JSON summary: per round, how many images the joiner got, the
first of them, and the pairs (earlier, later) it got out of order."""

import ctypes
import json
import os
import signal
import sys
import time

import tavik

NAME = "killed_subscribers"
RECEIVE_S = 0.3  # at least, and until it got RECEIVE_AT_LEAST images
RECEIVE_AT_LEAST = 100
DEADLINE_S = 30


def child(body):
    """Forks a child that runs `body(write_end)` and ends; the parent gets
    (pid, read end)."""
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            os.close(r)
            ctypes.CDLL(None).prctl(1, signal.SIGKILL)  # ends with this program
            body(w)
            code = 0
        finally:
            os._exit(code)
    os.close(w)
    return pid, os.fdopen(r)


def image(k):
    m = tavik.CompressedImage(format="jpeg", data=b"x" * 200, width=1, height=1)
    m.timestamp_ns = k
    return m


def publish(_):
    topic = tavik.Topic(tavik.CompressedImage, endpoint=NAME)
    k = 0
    while True:
        k += 1
        topic.send(image(k))
        if k % 64 == 0:
            time.sleep(0.001)


def receive(topic):
    got = []
    start = time.monotonic()
    while True:
        now = time.monotonic()
        if now - start > DEADLINE_S or (now - start >= RECEIVE_S and len(got) >= RECEIVE_AT_LEAST):
            return got
        m = topic.recv()
        if m is not None:
            got.append(m.timestamp_ns)


def subscribe_until_killed(w):
    topic = tavik.Topic(tavik.CompressedImage, endpoint=NAME)
    while topic.recv() is None:
        time.sleep(0.0005)
    os.write(w, b"ready\n")
    while True:
        topic.recv()


def join_alone(w):
    topic = tavik.Topic(tavik.CompressedImage, endpoint=NAME)
    got = receive(topic)
    late = [(a, b) for a, b in zip(got, got[1:]) if b <= a]
    os.write(w, (json.dumps({"received": len(got), "first": got[:1], "out_of_order": late[:3]}) + "\n").encode())


def main(rounds):
    publisher, _ = child(publish)
    report = []
    try:
        for _ in range(rounds):
            pair = [child(subscribe_until_killed) for _ in range(2)]
            for _, ready in pair:
                assert ready.readline() == "ready\n"
            time.sleep(0.05)
            for pid, ready in pair:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
                ready.close()
            pid, out = child(join_alone)
            report.append(json.loads(out.readline()))
            os.waitpid(pid, 0)
            out.close()
    finally:
        os.kill(publisher, signal.SIGKILL)
        os.waitpid(publisher, 0)
    print(json.dumps(report), flush=True)


if __name__ == "__main__":
    main(int(sys.argv[1]))
