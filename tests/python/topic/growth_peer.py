"""The program of the topic growth tests (test_topic_growth.py), run in a
/dev/shm of its own: `python growth_peer.py SIZE HOW [CAPACITY [FIRST]]`.

Makes the pool of the CompressedImage topic "cams" (of CAPACITY, 16 unless
given) with one slot and takes it, so that no message can be spilled,
starts a subscriber (catch_up_peer.py) and sends three messages: 0 of 100
bytes, 1 of SIZE bytes and 2 of 100 bytes (with FIRST, a message of FIRST
bytes before them, which the subscriber receives first and the report
leaves out: the slots have grown for it when the three are sent). The subscriber polls after each
send (HOW "poll") or only once all three are sent ("pause"). Prints a JSON
report: what the subscriber received and missed, the publisher's dropped
count, the slot size in the topic's header, the length of its file before
the large message and after the sends, and the publisher's standard error
lines of the topic.
The environment gives the shared-memory namespace."""

import json
import os
import subprocess
import sys
import tempfile

import tavik

HERE = os.path.dirname(os.path.abspath(__file__))


def fnv1a32(text):
    h = 0x811C9DC5
    for b in text.encode():
        h = ((h ^ b) * 0x01000193) & 0xFFFFFFFF
    return 1 if h <= 1 else h


def main(size, how, capacity=16, first=None):
    # Its one slot taken: nothing can be spilled.
    pool = tavik.TensorPool(fnv1a32("cams"), size_mb=1, max_slots=1)
    held = pool.alloc([100], "uint8")
    topic = tavik.Topic(tavik.CompressedImage, capacity=capacity, endpoint="cams")  # before the subscriber opens it
    path = f"/dev/shm/tavik_{os.environ['TAVIK_NAMESPACE']}/topics/cams"
    sub = subprocess.Popen([sys.executable, os.path.join(HERE, "catch_up_peer.py"), "sub", "cams",
                            "CompressedImage"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    assert sub.stdout.readline().strip() == "ready"
    polls = []

    def poll():
        sub.stdin.write("poll\n")
        sub.stdin.flush()
        polls.append(json.loads(sub.stdout.readline()))

    # Standard error of this process, for the lines the sends write there.
    err = tempfile.TemporaryFile(mode="w+")
    saved = os.dup(2)
    os.dup2(err.fileno(), 2)
    try:
        if first is not None:
            msg = tavik.CompressedImage()
            msg.timestamp_ns = 99
            msg.data = bytes(first)
            topic.send(msg)
            poll()
            polls.clear()
        for k, n in enumerate((100, size, 100)):
            if k == 1:
                before = os.stat(path).st_size
            msg = tavik.CompressedImage()
            msg.timestamp_ns = k
            msg.data = bytes(n)
            topic.send(msg)
            if how == "poll":
                poll()
    finally:
        os.dup2(saved, 2)
    if how == "pause":
        poll()
    sub.stdin.close()
    sub.wait()
    err.seek(0)
    with open(path, "rb") as f:
        slot = int.from_bytes(f.read(84)[80:84], "little")
        length = [before, os.fstat(f.fileno()).st_size]
    print(json.dumps({"received": [k for p in polls for k in p["got"]], "missed": polls[-1]["missed"],
                      "dropped": topic.dropped_count(), "slot": slot, "length": length,
                      "lines": [line for line in err.read().splitlines() if "topic 'cams'" in line]}), flush=True)
    del held, pool


if __name__ == "__main__":
    main(int(sys.argv[1]), sys.argv[2], *(int(a) for a in sys.argv[3:]))
