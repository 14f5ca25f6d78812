"""A process of the cross-process pool-backed topic tests.

    python pool_peer.py NAME CAPACITY HEIGHT WIDTH [ALSO]

Opens Topic(Image) NAME with CAPACITY (and ALSO, when given, which every
image sent is sent on too), prints "ready", then runs the commands
it reads from standard input, one a line, answering each with one line:
    send N [K ...]
               sends N new HEIGHT x WIDTH images, each tagged with its sequence
               number in pixel (0, 0), and keeps those whose sequence numbers
               are listed (never released); "sent SEQ" (the next sequence
               number)
    recv [K]   receives until the topic is empty, or K images at most; "got
               SEQ ..." (the tags, in order)
    missed     "missed M": the topic's missed_count()
    hold       keeps every image it receives from now on (never released)
    stream S   for S seconds sends fresh images, each made, filled and sent
               while this process holds it; "streamed N failures F", then a
               line with the first failure's text (empty without one)
    lag S      for S seconds receives slowly, holding the last three images;
               "lagged N"
    drop       drops its topics and what it holds (del, then gc.collect());
               "dropped"
    exit       ends the process at once with os._exit(0), answering nothing
It exits normally at the end of its input. The environment gives the
shared-memory namespace (TAVIK_NAMESPACE)."""

import gc
import os
import sys
import time

from tavik import Image, Topic


def tag(img, seq):
    img.to_numpy()[0, 0, :3] = (seq & 255, (seq >> 8) & 255, (seq >> 16) & 255)


def seq_of(img):
    p = img.to_numpy()[0, 0]
    return int(p[0]) | int(p[1]) << 8 | int(p[2]) << 16


def main(name, capacity, height, width, also=None):
    topic = Topic(Image, capacity=capacity, endpoint=name)
    extra = Topic(Image, capacity=capacity, endpoint=also) if also else None
    seq = 0
    held = None
    kept = []
    print("ready", flush=True)
    for line in sys.stdin:
        cmd, *args = line.split()
        if cmd == "send":
            for _ in range(int(args[0])):
                img = Image(height, width)
                tag(img, seq)
                topic.send(img)
                if extra is not None:
                    extra.send(img)
                if str(seq) in args[1:]:
                    kept.append(img)
                seq += 1
            print("sent", seq, flush=True)
        elif cmd == "recv":
            got = []
            limit = int(args[0]) if args else None
            while (limit is None or len(got) < limit) and (m := topic.recv()) is not None:
                got.append(seq_of(m))
                if held is not None:
                    held.append(m)
            print("got", *got, flush=True)
        elif cmd == "subs":
            # Waits (up to args[1] seconds) for the subscriber count to be
            # args[0]; the count and the seconds it took.
            start = time.monotonic()
            while (n := topic.sub_count()) != int(args[0]) and time.monotonic() - start < float(args[1]):
                time.sleep(0.01)
            print("subs", n, f"{time.monotonic() - start:.2f}", flush=True)
        elif cmd == "missed":
            print("missed", topic.missed_count(), flush=True)
        elif cmd == "hold":
            held = []
            print("holding", flush=True)
        elif cmd == "stream":
            n = failures = 0
            first = ""
            end = time.monotonic() + float(args[0])
            while time.monotonic() < end:
                img = Image(height, width)
                img.to_numpy()[:] = n & 255
                try:
                    topic.send(img)
                except RuntimeError as e:
                    failures += 1
                    first = first or str(e)
                n += 1
            print("streamed", n, "failures", failures, flush=True)
            print(first, flush=True)
        elif cmd == "drop":
            del topic, extra, held
            gc.collect()
            print("dropped", flush=True)
        elif cmd == "exit":
            os._exit(0)
        elif cmd == "lag":
            n = 0
            last = []
            end = time.monotonic() + float(args[0])
            while time.monotonic() < end:
                m = topic.recv()
                if m is None:
                    time.sleep(0.0005)
                    continue
                n += 1
                last = (last + [m])[-3:]
                time.sleep(0.0001)
            print("lagged", n, flush=True)


if __name__ == "__main__":
    main(sys.argv[1], *(int(a) for a in sys.argv[2:5]), *sys.argv[5:6])
