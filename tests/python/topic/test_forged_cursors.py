"""A same-user peer that writes a topic's cursors over (a fan-out channel's
head or tail, the ring's head) neither silences a subscriber nor makes a
count of it: every message sent after goes on arriving, once each and in
order, and nothing is counted lost that was not. The subscriber whose cursor
is written over runs in a process of its own; the cursor is written into the
topic's file in /dev/shm."""

import json
import os
import select
import signal
import struct
import uuid

import pytest

import tavik
from helpers import Participant

CAPACITY = 16
SENT_BEFORE = 41  # 1 to 40 are sent and read before a cursor is written over
WATCHDOG_S = 60
SHM = f"/dev/shm/tavik_{os.environ['TAVIK_NAMESPACE']}/topics"

# Where the fan-out region keeps its geometry, live masks and endpoint pids,
# and a channel its cursors.
FANOUT_STRIDE, FANOUT_PUBLISHER_PIDS, FANOUT_SUBSCRIBER_PIDS, FANOUT_CHANNELS = 4120, 4176, 4240, 4352
CHANNEL_WORDS = {"head": 0, "tail": 64}
# The ring's cursors in the topic file's header.
RING_WORDS = {"head": 64, "tail": 128}

CLASSES = {"CmdVel": tavik.CmdVel, "CompressedImage": tavik.CompressedImage}


def numbered(kind, k):
    if kind == "CmdVel":
        return tavik.CmdVel(float(k), 0.0)
    msg = tavik.CompressedImage(data=bytes(10))
    msg.timestamp_ns = k
    return msg


def number(kind, msg):
    return int(msg.linear) if kind == "CmdVel" else msg.timestamp_ns


def open_topic(kind, name):
    return tavik.Topic(CLASSES[kind], capacity=CAPACITY, endpoint=name)


def drain(kind, topic):
    return [number(kind, m) for m in iter(topic.recv, None)]


class Reader:
    """A subscriber in a process of its own: drain() answers the numbers it
    received since the last one, and its missed_count()."""

    def __init__(self, kind, name):
        cmd_r, self.cmd = os.pipe()
        self.out, out_w = os.pipe()
        self.pid = os.fork()
        if self.pid == 0:
            try:
                os.close(self.cmd)
                os.close(self.out)
                topic = open_topic(kind, name)
                topic.recv()  # it joins
                os.write(out_w, b"joined\n")
                while os.read(cmd_r, 1) == b"d":
                    got = drain(kind, topic)
                    os.write(out_w, (json.dumps([got, topic.missed_count()]) + "\n").encode())
            finally:
                os._exit(0)
        os.close(cmd_r)
        os.close(out_w)
        self.answers = os.fdopen(self.out)
        assert self.answers.readline() == "joined\n"

    def drain(self):
        os.write(self.cmd, b"d")
        assert select.select([self.answers], [], [], WATCHDOG_S)[0], "the reader did not answer"
        line = self.answers.readline()
        assert line, "the reader ended"
        return json.loads(line)

    def close(self):
        os.kill(self.pid, signal.SIGKILL)
        os.waitpid(self.pid, 0)
        os.close(self.cmd)
        self.answers.close()


def word(path, offset, width=8):
    with open(path, "rb") as f:
        f.seek(offset)
        return int.from_bytes(f.read(width), "little")


def write_over(path, offset, change):
    value = (word(path, offset) + change) % 2**64
    with open(path, "r+b") as f:
        f.seek(offset)
        f.write(struct.pack("<Q", value))


def channel_of(name, reader_pid):
    """The fan-out region's file and the offset of the channel from this
    process's publisher endpoint to the reader's subscriber endpoint."""
    path = f"{SHM}/{name}_fanout"
    p = next(i for i in range(16) if word(path, FANOUT_PUBLISHER_PIDS + 4 * i, 4) == os.getpid())
    s = next(i for i in range(16) if word(path, FANOUT_SUBSCRIBER_PIDS + 4 * i, 4) == reader_pid)
    return path, FANOUT_CHANNELS + (p * 16 + s) * word(path, FANOUT_STRIDE)


CASES = {
    # A fan-out channel (two subscribers of a serialized class).
    "channel head 2^31 ahead": ("CompressedImage", "channel", "head", 2**31),
    "channel head 2^32 ahead": ("CompressedImage", "channel", "head", 2**32),
    "channel head 3 ahead": ("CompressedImage", "channel", "head", 3),
    "channel head 3 back": ("CompressedImage", "channel", "head", -3),
    "channel tail 2^32 back": ("CompressedImage", "channel", "tail", -(2**32)),
    "channel tail 3 back": ("CompressedImage", "channel", "tail", -3),
    # The ring: its one subscriber's, and a broadcast ring's (two subscribers).
    "ring head 2^31 ahead, one subscriber": ("CompressedImage", "ring", "head", 2**31),
    "ring head 2^32 ahead, one subscriber": ("CmdVel", "ring", "head", 2**32),
    "ring head 2^31 ahead, broadcast": ("CmdVel", "broadcast", "head", 2**31),
    "ring head 3 back, broadcast": ("CmdVel", "broadcast", "head", -3),
    "ring tail 20 back, one subscriber": ("CmdVel", "ring", "tail", -20),
}


@pytest.mark.parametrize("kind, where, cursor, change", CASES.values(), ids=CASES.keys())
def test_a_subscriber_goes_on_whole_after_a_peer_wrote_a_cursor_over(kind, where, cursor, change):
    name = f"forged_{uuid.uuid4().hex[:8]}"
    reader = Reader(kind, name)
    try:
        other = None
        if where != "ring":
            other = Participant()
            other_topic = other(lambda: open_topic(kind, name))
            assert other(other_topic.recv) is None
        pub = open_topic(kind, name)
        for first in range(1, SENT_BEFORE, 5):
            for k in range(first, first + 5):
                pub.send(numbered(kind, k))
            assert reader.drain() == [list(range(first, first + 5)), 0]
            if other:
                assert other(lambda: drain(kind, other_topic)) == list(range(first, first + 5))
        assert pub.backend_type == {"channel": "FanoutShm", "ring": "SpscShm", "broadcast": "PodShm"}[where]

        if where == "channel":
            path, channel = channel_of(name, reader.pid)
            write_over(path, channel + CHANNEL_WORDS[cursor], change)
        else:
            write_over(f"{SHM}/{name}", RING_WORDS[cursor], change)

        # The reader looks first, then each message sent is read as it comes.
        got, missed = reader.drain()
        assert got == []
        for k in range(SENT_BEFORE, SENT_BEFORE + 24):
            pub.send(numbered(kind, k))
            more, missed = reader.drain()
            got += more
            if other:
                assert other(lambda: drain(kind, other_topic)) == [k]
        assert (got, missed) == (list(range(SENT_BEFORE, SENT_BEFORE + 24)), 0)
        assert pub.dropped_count() == 0
        if where == "channel":
            # Put right by the messages written and read since.
            assert word(path, channel) == word(path, channel + 64) == SENT_BEFORE + 23
    finally:
        reader.close()
