"""A topic whose migration lock names a process that never moves (its header
written so by another program, the holder a sleeping process): on a topic of
each kind a second subscriber joins, the topic stays in its mode while the
holding lasts, then the lock is taken over once it has been seen held for the
lease (5 s), with a line naming the holder, the epoch moves and the topic
takes the broadcast mode; both subscribers get every message sent after they
joined, whole and in order. The kinds run at once, each on a topic of its
own."""

import os
import struct
import subprocess
import threading
import time
import uuid

import numpy as np

from tavik import CmdVel, Image, Topic

SHM = f"/dev/shm/tavik_{os.environ['TAVIK_NAMESPACE']}/topics"
MODE_AT, LOCK_AT, FENCE_AT, EPOCH_AT, HOLDER_AT, HOLDER_NS_AT = 21, 22, 28, 40, 112, 124
BROADCAST = 6
SENT = 40

# kind -> (open a topic by name, message i, the number a received message carries, -1 when it is not whole)
KINDS = {
    "CmdVel": (lambda name: Topic(CmdVel, endpoint=name), lambda i: CmdVel(float(i), -float(i)),
               lambda m: int(m.linear) if m.angular == -m.linear else -1),
    "generic": (lambda name: Topic(name), lambda i: {"i": i, "neg": -i},
                lambda m: m["i"] if m["neg"] == -m["i"] else -1),
    "Image": (lambda name: Topic(Image, endpoint=name),
              lambda i: Image.from_numpy(np.full((4, 4, 3), i, dtype=np.uint8)),
              lambda m: int(m.to_numpy()[0, 0, 0]) if len(np.unique(m.to_numpy())) == 1 else -1),
}


def header_word(path, offset, fmt):
    with open(path, "rb") as f:
        f.seek(offset)
        return struct.unpack(fmt, f.read(struct.calcsize(fmt)))[0]


def name_holder(path, pid):
    """Writes the lock taken, naming `pid` of this pid namespace as its holder."""
    fence = header_word(path, FENCE_AT, "<I") & 0x7FFFFFFF
    own_ns = os.stat("/proc/self/ns/pid").st_ino & 0xFFFFFFFF
    with open(path, "r+b") as f:
        f.seek(HOLDER_AT)
        f.write(struct.pack("<QII", (fence << 32) | pid, 0, own_ns))
        f.seek(LOCK_AT)
        f.write(b"\x01")


class Subscriber(threading.Thread):
    """A subscriber on a thread of its own."""

    def __init__(self, kind, name):
        super().__init__(daemon=True)
        self.kind, self.name, self.got = kind, name, []
        self.joined, self.stop = threading.Event(), threading.Event()

    def run(self):
        open_topic, _, number = KINDS[self.kind]
        topic = open_topic(self.name)
        topic.recv()
        self.joined.set()
        while not self.stop.is_set():
            m = topic.recv()
            if m is None:
                time.sleep(0.001)
            else:
                self.got.append(number(m))


def drive(kind, holder_pid, result):
    open_topic, message, _ = KINDS[kind]
    name = f"held_{kind.lower()}_{uuid.uuid4().hex[:8]}"
    path = os.path.join(SHM, name)
    pub = open_topic(name)
    pub.send(message(0))
    first = Subscriber(kind, name)
    first.start()
    first.joined.wait(30)
    name_holder(path, holder_pid)
    epoch = header_word(path, EPOCH_AT, "<Q")
    second = Subscriber(kind, name)
    second.start()
    second.joined.wait(30)
    deadline = time.monotonic() + 15
    sent = 1
    while time.monotonic() < deadline:
        if sent < SENT:
            pub.send(message(sent))
            sent += 1
        if (sent == SENT and header_word(path, LOCK_AT, "<B") == 0
                and min(len(first.got), len(second.got)) > 0 and first.got[-1] == second.got[-1] == SENT - 1):
            break
        time.sleep(0.005)
    # Read while both subscribers hold their places (once they go, the topic
    # goes back to the mode of one subscriber or none).
    mode = header_word(path, MODE_AT, "<B")
    for s in (first, second):
        s.stop.set()
        s.join(30)
    result[kind] = dict(name=name, mode=mode, lock=header_word(path, LOCK_AT, "<B"),
                        epoch_moved=header_word(path, EPOCH_AT, "<Q") > epoch, got=[first.got, second.got])


def test_a_lock_nobody_gives_back_is_taken_over_on_a_topic_of_each_kind(capfd):
    holder = subprocess.Popen(["sleep", "120"])
    try:
        result = {}
        drivers = [threading.Thread(target=drive, args=(kind, holder.pid, result)) for kind in KINDS]
        for d in drivers:
            d.start()
        for d in drivers:
            d.join(60)
    finally:
        holder.kill()
        holder.wait()
    said = capfd.readouterr().err
    for kind in KINDS:
        r = result[kind]
        assert (r["mode"], r["lock"], r["epoch_moved"]) == (BROADCAST, 0, True), kind
        assert (f"topic '{r['name']}': process {holder.pid} of this pid namespace held its migration lock for"
                in said), said
        for got in r["got"]:
            assert got and got[-1] == SENT - 1 and min(got) >= 0, (kind, got)
            assert got == sorted(set(got)), (kind, got)
