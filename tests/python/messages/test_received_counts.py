"""Message classes with a fixed list and a count of the entries in use,
received through a topic whose sender wrote a count beyond the list's room
into the ring: the count and the text form read as sent, and a read of the
entries raises the bindings' internal error rather than list fewer entries
than the count says or read past the list. (Every member of every such class
is tried on wrapped records in tests/cpp/python/test_msg_received_counts.cpp.)"""

import mmap
import os
import struct
import uuid

import pytest

from tavik import DiagnosticReport, NavPath, PathPlan, PlaneArray, Topic, VelocityObstacles

from msg_cases import Raises

# The time stamp the sender writes, by which the test finds the record in the
# ring, and the place and width of the count from there (the records' layout
# is the topics' exchange format).
MARK = 0x5EED_1234_ABCD_7777


def out_of_bounds(room, index):
    return Raises("InternalError", f"index out of bounds: the len is {room} but the index is {index}")


# class, the count's offset from the time stamp and its struct format, the
# room, the count's property, the text form's start, and a read of the entries.
CLASSES = [
    (VelocityObstacles, -8, "<B", 32, "count", "VelocityObstacles({} obstacles)", lambda r: r.get_obstacles()),
    (DiagnosticReport, -8, "<B", 16, "value_count", "DiagnosticReport(, {} values", lambda r: r.get_values()),
    (PlaneArray, 8, "<B", 16, "count", "PlaneArray({} planes)", lambda r: list(r)),
    (NavPath, -88, "<H", 256, "waypoint_count", "NavPath({} waypoints", lambda r: r.get_waypoints()),
    (PathPlan, -4, "<H", 256, "waypoint_count", "PathPlan({} waypoints", lambda r: r.waypoint(256)),
]

ROWS = [pytest.param(row, count, id=f"{row[0].__name__}-{count}")
        for row in CLASSES for count in (row[3] + 1, 255 if row[2] == "<B" else 65535)]


def received_with_count(cls, delta, fmt, count):
    """A value of `cls` sent through a topic whose count the ring then holds
    as `count`, as another program could have written it, received."""
    name = f"{cls.__name__.lower()}_{uuid.uuid4().hex[:10]}"
    pub, sub = Topic(cls, capacity=4, endpoint=name), Topic(cls, capacity=4, endpoint=name)
    assert sub.recv() is None
    sent = cls()
    sent.timestamp_ns = MARK
    pub.send(sent)
    path = f"/dev/shm/tavik_{os.environ['TAVIK_NAMESPACE']}/topics/{name}"
    with open(path, "r+b") as f, mmap.mmap(f.fileno(), 0) as m:
        at = m.find(struct.pack("<Q", MARK))
        assert at >= 0
        struct.pack_into(fmt, m, at + delta, count)
    got = sub.recv()
    assert got is not None
    return got


@pytest.mark.parametrize("row, count", ROWS)
def test_a_count_beyond_the_room_is_read_as_sent_and_its_entries_refused(row, count):
    cls, delta, fmt, room, prop, text, read = row
    got = received_with_count(cls, delta, fmt, count)
    assert getattr(got, prop) == count
    assert repr(got).startswith(text.format(count))
    out_of_bounds(room, room).check(lambda: read(got))
    assert getattr(got, prop) == count  # the value is unchanged
