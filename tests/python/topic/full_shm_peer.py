"""A program of the full /dev/shm soak (test_shm_space.py), run in a /dev/shm
of its own that another program keeps full, or nearly:
`python full_shm_peer.py ROLE CAPACITY SECONDS`.

Opens the topic of its role (made already by the soak, with capacity 16) with
CAPACITY, says "opened", waits for a line on its standard input, then sends
(or receives) for SECONDS, and prints a JSON report: what it sent, received,
missed, had dropped, and how many values it could not make for want of room.
However slow the machine, a sender goes on after SECONDS until a second line
comes (the soak sends it once the subscribers have reported), and a
subscriber of a topic every send reaches (plain, image) until its first
message has come, up to a minute: a subscriber that got nothing in that time
reports none.
A send that cannot be placed is counted, never raised; a value that cannot be
made (a tensor's copy in the topic's pool, which its send makes, included)
raises RuntimeError saying there is no room. Anything else ends the
program with its traceback."""

import json
import sys
import threading
import time

import numpy as np

import tavik

ROLES = {
    "serialized": (tavik.CompressedImage, "cams"),
    "plain": (tavik.CmdVel, "cmd"),
    "image": (tavik.Image, "frames"),
    "tensor": (tavik.Tensor, "tensors"),
    "generic": ("status", None),
}
# Kinds whose every send is placed or counted dropped in a ring each
# subscriber reads (a serialized topic's fan-out channel may find no room).
REACHED = ("plain", "image")
# Encoded sizes from inline to above what a grown ring's slots may take.
SIZES = (100, 5000, 20000, 200_000, 700_000)
# How long after SECONDS a subscriber waits for its first message at most.
FIRST_MESSAGE_BOUND = 60


def message(kind, k):
    """The k-th message of `kind`; RuntimeError where its value finds no room."""
    if kind == "serialized":
        msg = tavik.CompressedImage()
        msg.data = bytes(SIZES[k % len(SIZES)])
        return msg
    if kind == "plain":
        return tavik.CmdVel(float(k), 0.0)
    if kind == "image":
        return tavik.Image.from_numpy(np.full((120, 160, 3), k % 256, np.uint8))
    if kind == "tensor":
        return tavik.Tensor.from_numpy(np.full(20000, k % 256, np.uint8))
    return {"k": k}


def main(role, capacity, seconds):
    kind, sending = role.rsplit("_", 1)
    cls, endpoint = ROLES[kind]
    topic = tavik.Topic(cls, capacity, endpoint=endpoint) if endpoint else tavik.Topic(cls, capacity)
    if sending == "sub":
        topic.recv()  # joins
    print("opened", flush=True)
    sys.stdin.readline()
    stop = threading.Event()

    def wait_for_stop():
        sys.stdin.readline()
        stop.set()

    threading.Thread(target=wait_for_stop, daemon=True).start()
    report = {"role": role, "sent": 0, "received": 0, "refused": 0}
    end = time.monotonic() + seconds
    bound = end + FIRST_MESSAGE_BOUND

    def more():
        now = time.monotonic()
        if now < end:
            return True
        if sending == "sub":
            return kind in REACHED and report["received"] == 0 and now < bound
        return not stop.is_set()

    k = 0
    while more():
        k += 1
        if sending == "sub":
            if topic.recv() is not None:
                report["received"] += 1
            continue
        try:
            value = message(kind, k)
            # A tensor's send makes a value too: its copy in the topic's own
            # pool, which the room taken since the source was made may refuse.
            if kind == "tensor":
                topic.send(value)
        except RuntimeError as e:
            if "No space left on device" not in str(e):
                raise
            report["refused"] += 1
            continue
        if kind != "tensor":
            topic.send(value)
        report["sent"] += 1
    report["missed"] = topic.missed_count()
    report["dropped"] = topic.dropped_count()
    print(json.dumps(report), flush=True)


if __name__ == "__main__":
    main(sys.argv[1], int(sys.argv[2]), float(sys.argv[3]))
