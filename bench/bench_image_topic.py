"""Images crossing processes over an Image topic: only the descriptor
travels, so a 1920x1080 RGB frame should take the time of a 64x64 one.

A child process echoes every image it receives on one topic back on another;
the parent measures the round trip (busy polling on both sides) and prints
half of it as the one-way time, by image size. Run after `make install`:
    .venv/bin/python bench/bench_image_topic.py
Prints microseconds (median and 90th percentile); never fails.
"""

import os
import statistics
import subprocess
import sys
import time
import uuid

from tavik import Image, Topic

SIZES = [("64x64 rgb8", 64, 64), ("640x480 rgb8", 480, 640), ("1920x1080 rgb8", 1080, 1920)]
ROUNDS = 2000
DEADLINE_S = 10


def echo(ping, pong):
    inbox = Topic(Image, endpoint=ping)
    outbox = Topic(Image, endpoint=pong)
    inbox.recv()
    print("ready", flush=True)
    while True:
        img = inbox.recv()
        if img is None:
            continue
        if img.height == 1 and img.width == 1:
            return
        outbox.send(img)


def round_trip(outbox, inbox, img):
    start = time.perf_counter_ns()
    outbox.send(img)
    end = time.monotonic() + DEADLINE_S
    while inbox.recv() is None:
        if time.monotonic() > end:
            raise TimeoutError("the echo process stopped answering")
    return time.perf_counter_ns() - start


def main():
    ping, pong = f"bench_ping_{uuid.uuid4().hex[:8]}", f"bench_pong_{uuid.uuid4().hex[:8]}"
    child = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--echo", ping, pong],
                             stdout=subprocess.PIPE, text=True)
    try:
        outbox = Topic(Image, endpoint=ping)
        inbox = Topic(Image, endpoint=pong)
        inbox.recv()
        if child.stdout.readline().strip() != "ready":
            raise RuntimeError("the echo process did not start")
        print(f"{'image':<16}{'one-way median us':>20}{'p90 us':>10}")
        for label, height, width in SIZES:
            img = Image(height, width)
            img.to_numpy()[:] = 7
            for _ in range(100):
                round_trip(outbox, inbox, img)
            samples = sorted(round_trip(outbox, inbox, img) / 2000 for _ in range(ROUNDS))
            print(f"{label:<16}{statistics.median(samples):>20.2f}{samples[int(0.9 * len(samples))]:>10.2f}")
        outbox.send(Image(1, 1))
        child.wait(timeout=DEADLINE_S)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--echo":
        echo(sys.argv[2], sys.argv[3])
    else:
        main()
