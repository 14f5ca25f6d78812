"""Images crossing processes over an Image topic, as a program uses them:
each side takes a numpy view of every image it receives and reads a pixel.
Only the descriptor travels, so a 1920x1080 RGB frame should take the time of
a 64x64 one.

Two cases, one-way time (half a ping-pong round trip, busy polling on both
sides), median and 90th percentile, by image size:
- hand-off: the sender sends a filled image; the receiver views it with
  `to_numpy()` and sends it back, where the sender views it too;
- fresh frame: the sender makes a new `Image` for every send and fills it
  from a numpy frame (`img.to_numpy()[:] = frame`), as a camera does;
  measured once the sender's keep-alive window has filled and freed frames
  come back for reuse (the first frames of a stream take fresh memory).

Beside each, in the same run and in alternating blocks: the floor, a
hand-rolled `multiprocessing.shared_memory` block holding the pixels, with a
spinning counter each way; its receiver makes a numpy array over the block
(`numpy.ndarray(shape, uint8, buffer=...)`) for every message, and in the
fresh-frame case the sender copies the frame into the block first.

Run after `make install`:
    .venv/bin/python bench/bench_image_topic.py [--cpus A,B]
`--cpus` pins this process to core A and the peer to core B. Prints
microseconds; never fails. Each run uses a namespace of its own.
"""

import os
import shutil
import statistics
import subprocess
import sys
import time
import uuid
from multiprocessing import resource_tracker, shared_memory

import numpy as np

SIZES = [("64x64 rgb8", 64, 64), ("640x480 rgb8", 480, 640), ("1920x1080 rgb8", 1080, 1920)]
FRESH_SIZES = [("640x480 rgb8", 480, 640), ("1920x1080 rgb8", 1080, 1920)]
ROUNDS = 2000
FRESH_ROUNDS = 400
BLOCKS = 4
WARMUP = 50
FRESH_WARMUP = 300  # beyond the keep-alive window of a 640x480 frame
DEADLINE_S = 30
# The floor's counters sit on cache lines of their own, the pixels after them.
PING, PONG, PIXELS = 0, 8, 128


def pin(cpu):
    if cpu is not None:
        os.sched_setaffinity(0, {cpu})


def view_and_read(img):
    a = img.to_numpy()
    return a[0, 0, 0]


# ---- tavik ---------------------------------------------------------------------------

def tavik_echo(ping, pong, rounds):
    from tavik import Image, Topic

    inbox = Topic(Image, endpoint=ping)
    outbox = Topic(Image, endpoint=pong)
    inbox.recv()
    print("ready", flush=True)
    end = time.monotonic() + DEADLINE_S
    n = 0
    while n < rounds and time.monotonic() < end:
        img = inbox.recv()
        if img is None:
            continue
        view_and_read(img)
        outbox.send(img)
        n += 1


def tavik_block(height, width, rounds, fresh, peer_cpu):
    from tavik import Image, Topic

    warmup = FRESH_WARMUP if fresh else WARMUP
    ping, pong = f"bench_ping_{uuid.uuid4().hex[:8]}", f"bench_pong_{uuid.uuid4().hex[:8]}"
    peer = start_peer(["tavik_echo", ping, pong, rounds + warmup], peer_cpu)
    if not peer:
        return []
    try:
        outbox = Topic(Image, endpoint=ping)
        inbox = Topic(Image, endpoint=pong)
        inbox.recv()
        end = time.monotonic() + 2.0
        while outbox.sub_count() < 1 and time.monotonic() < end:
            time.sleep(0.001)
        frame = np.full((height, width, 3), 7, np.uint8)
        img = Image(height, width)
        img.to_numpy()[:] = frame

        def message():
            if not fresh:
                return img
            m = Image(height, width)
            m.to_numpy()[:] = frame
            return m

        samples = []
        deadline = time.monotonic() + DEADLINE_S
        for i in range(rounds + warmup):
            start = time.perf_counter_ns()
            outbox.send(message())
            while (back := inbox.recv()) is None:
                if time.monotonic() > deadline:
                    return samples
            view_and_read(back)
            if i >= warmup:
                samples.append((time.perf_counter_ns() - start) / 2000)
        return samples
    finally:
        peer.wait(timeout=DEADLINE_S)


# ---- the floor ------------------------------------------------------------------------

def spin_until_changed(seq, index, last, deadline):
    spins = 0
    while (now := int(seq[index])) == last:
        spins += 1
        if spins % 4096 == 0 and time.monotonic() > deadline:
            raise TimeoutError("the peer stopped answering")
    return now


def floor_echo(name, height, width, rounds):
    block = shared_memory.SharedMemory(name=name)
    # The block is the parent's to remove: this process's resource tracker
    # must not unlink it when the process ends.
    resource_tracker.unregister(block._name, "shared_memory")
    try:
        seq = np.ndarray((PIXELS // 8,), np.int64, buffer=block.buf)
        print("ready", flush=True)
        deadline = time.monotonic() + DEADLINE_S
        last = 0
        for _ in range(rounds):
            last = spin_until_changed(seq, PING, last, deadline)
            a = np.ndarray((height, width, 3), np.uint8, buffer=block.buf, offset=PIXELS)
            a[0, 0, 0]
            seq[PONG] = last
        del seq, a
    finally:
        block.close()


def floor_block(height, width, rounds, fresh, peer_cpu):
    block = shared_memory.SharedMemory(create=True, size=PIXELS + height * width * 3)
    peer = None
    try:
        seq = np.ndarray((PIXELS // 8,), np.int64, buffer=block.buf)
        seq[:] = 0
        peer = start_peer(["floor_echo", block.name, height, width, rounds + WARMUP], peer_cpu)
        if not peer:
            return []
        frame = np.full((height, width, 3), 7, np.uint8)
        pixels = np.ndarray((height, width, 3), np.uint8, buffer=block.buf, offset=PIXELS)
        pixels[:] = frame
        samples = []
        deadline = time.monotonic() + DEADLINE_S
        for i in range(1, rounds + WARMUP + 1):
            start = time.perf_counter_ns()
            if fresh:
                np.copyto(pixels, frame)
            seq[PING] = i
            spin_until_changed(seq, PONG, i - 1, deadline)
            a = np.ndarray((height, width, 3), np.uint8, buffer=block.buf, offset=PIXELS)
            a[0, 0, 0]
            if i > WARMUP:
                samples.append((time.perf_counter_ns() - start) / 2000)
        del seq, pixels, a
        return samples
    finally:
        if peer:
            peer.wait(timeout=DEADLINE_S)
        block.close()
        block.unlink()


# ---- the run --------------------------------------------------------------------------

def start_peer(args, cpu):
    cmd = [sys.executable, os.path.abspath(__file__)] + [str(a) for a in args]
    if cpu is not None:
        cmd += ["--cpu", str(cpu)]
    peer = subprocess.Popen(cmd, stdout=subprocess.PIPE, text=True)
    if peer.stdout.readline().strip() != "ready":
        peer.kill()
        peer.wait()
        return None
    return peer


def figures(samples):
    if not samples:
        return f"{'-':>9}{'-':>9}"
    samples.sort()
    return f"{statistics.median(samples):>9.2f}{samples[int(0.9 * len(samples))]:>9.2f}"


def compare(title, sizes, rounds, fresh, peer_cpu):
    print(title)
    print(f"  {'image':<16}{'tavik p50':>9}{'p90':>9}   {'floor p50':>9}{'p90':>9}   {'ratio':>5}")
    for label, height, width in sizes:
        ours, floor = [], []
        for _ in range(BLOCKS):
            ours += tavik_block(height, width, rounds // BLOCKS, fresh, peer_cpu)
            floor += floor_block(height, width, rounds // BLOCKS, fresh, peer_cpu)
        ratio = f"{statistics.median(ours) / statistics.median(floor):>5.1f}" if ours and floor else f"{'-':>5}"
        print(f"  {label:<16}{figures(ours)}   {figures(floor)}   {ratio}")


def main(cpus):
    import tavik

    print(tavik.get_version(), "one-way microseconds (ping-pong / 2)")
    peer_cpu = None
    if cpus:
        pin(cpus[0])
        peer_cpu = cpus[1]
    compare("hand-off, numpy view on both sides", SIZES, ROUNDS, False, peer_cpu)
    compare("fresh frame filled by the sender, numpy view on both sides", FRESH_SIZES, FRESH_ROUNDS, True,
            peer_cpu)


if __name__ == "__main__":
    args = sys.argv[1:]
    cpu = None
    if "--cpu" in args:
        i = args.index("--cpu")
        cpu = int(args[i + 1])
        del args[i:i + 2]
    if args and args[0] == "tavik_echo":
        pin(cpu)
        tavik_echo(args[1], args[2], int(args[3]))
    elif args and args[0] == "floor_echo":
        pin(cpu)
        floor_echo(args[1], int(args[2]), int(args[3]), int(args[4]))
    else:
        cpus = None
        if "--cpus" in args:
            cpus = [int(c) for c in args[args.index("--cpus") + 1].split(",")][:2]
        if "TAVIK_NAMESPACE" not in os.environ:
            # The namespace is fixed when the module is first imported: set it
            # here, so the peers inherit it, and remove it at the end.
            os.environ["TAVIK_NAMESPACE"] = "benchimage_" + uuid.uuid4().hex[:10]
            try:
                main(cpus)
            finally:
                shutil.rmtree(f"/dev/shm/tavik_{os.environ['TAVIK_NAMESPACE']}", ignore_errors=True)
        else:
            main(cpus)
