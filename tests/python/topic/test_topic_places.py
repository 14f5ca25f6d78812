"""The counts leave out a process that has ended by the time they are asked,
and a count that took such a place back leaves the topic's next throttled
reap due at once."""

import os
import signal
import struct
import uuid

import pytest

from tavik import CmdVel, Topic

SHM = f"/dev/shm/tavik_{os.environ['TAVIK_NAMESPACE']}/topics"
LAST_REAP_MS = 252  # the header word of the last throttled reap's time (0: reap at the next chance)


def unique(prefix):
    return f"{prefix}_{uuid.uuid4().hex[:10]}"


def holder(name, role):
    """A process of its own that sends or receives once on the topic, says so,
    and waits to be killed; answers its pid."""
    ready_r, ready_w = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            topic = Topic(CmdVel, endpoint=name)
            if role == "publisher":
                topic.send(CmdVel(1.0, 0.0))
            else:
                topic.recv()
            os.write(ready_w, b"r")
            signal.pause()
        finally:
            os._exit(1)
    os.close(ready_w)
    try:
        assert os.read(ready_r, 1) == b"r"
    finally:
        os.close(ready_r)
    return pid


def count(topic, role):
    return topic.pub_count() if role == "publisher" else topic.sub_count()


def end(pid):
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)  # its end can be seen from here on


# The counts are right when asked: a holder killed right after a count was
# asked, its end seen, is no longer counted by the next, also when the asker
# has received since.
@pytest.mark.parametrize("after", ["count", "receive"])
@pytest.mark.parametrize("role", ["publisher", "subscriber"])
def test_a_count_leaves_out_a_process_that_ended_before_it_was_asked(role, after):
    name = unique("counts")
    asker = Topic(CmdVel, endpoint=name)
    assert asker.recv() is None
    pid = holder(name, role)
    mine = 1 if role == "subscriber" else 0
    try:
        assert count(asker, role) == 1 + mine
    finally:
        end(pid)
    if after == "receive":
        asker.recv()
    assert count(asker, role) == mine


def last_reap_word(name):
    with open(f"{SHM}/{name}", "rb") as f:
        f.seek(LAST_REAP_MS)
        return struct.unpack("<I", f.read(4))[0]


# A count whose scan took a dead publisher's place back leaves the word of the
# last reap 0, so that the next throttled reap runs at once; a scan that finds
# nothing stores its time.
def test_a_count_that_took_a_place_back_leaves_the_next_reap_due():
    name = unique("reap_word")
    asker = Topic(CmdVel, endpoint=name)
    assert asker.recv() is None
    pid = holder(name, "publisher")
    try:
        assert asker.pub_count() == 1
        assert last_reap_word(name) != 0
    finally:
        end(pid)
    counted = asker.pub_count()
    assert last_reap_word(name) == 0
    assert counted == 0
    assert asker.pub_count() == 0
    assert last_reap_word(name) != 0
