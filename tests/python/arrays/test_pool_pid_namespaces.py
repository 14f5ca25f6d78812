"""A publisher in another pid namespace that shares /dev/shm (a container with
a pid namespace of its own) is never taken for ended by the pool of its
topic: the messages it spilled there and nobody has read yet stay while it
lives, also when a process here needs the room, whatever process its pid
names here. Killed, it leaves them to be taken back as the pool needs the
room, as a killed publisher of this namespace does. Real processes on both
sides of a real pid namespace boundary (`unshare`)."""

import os
import random
import signal
import subprocess
import sys
import time

import pytest

from helpers import PID_NAMESPACES, skip_without_pid_namespace
from tavik import OccupancyGrid, TensorPool, Topic

PEER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "pool_pid_namespace_peer.py")
SLOTS = 1024  # of a topic's pool
GRIDS = 4  # the peer's spilled messages


def fnv1a32(text):
    h = 0x811C9DC5
    for b in text.encode():
        h = ((h ^ b) * 0x01000193) & 0xFFFFFFFF
    return 1 if h <= 1 else h


def unused_pid():
    """A pid that no process here has (the peer's pid in its own namespace)."""
    with open("/proc/sys/kernel/pid_max") as f:
        top = int(f.read())
    while True:
        pid = random.randrange(top // 2, top - 1)
        if not os.path.exists(f"/proc/{pid}"):
            return pid


def descendants(pid):
    """The processes below `pid`, as this namespace's pids."""
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            children = [int(c) for c in f.read().split()]
    except FileNotFoundError:
        return []
    return [d for c in children for d in [c, *descendants(c)]]


def ended(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read()
    except FileNotFoundError:
        return True
    return stat[stat.rindex(")") + 2] in "ZX"


def kill_container(peer):
    """Kills `peer` and what it runs in its pid namespace, and waits, 10 s at
    most, until all of it has ended: their files are closed then."""
    inner = descendants(peer.pid)
    for pid in inner:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    peer.send_signal(signal.SIGKILL)
    peer.wait()
    for _ in range(1000):
        if all(ended(pid) for pid in inner):
            return
        time.sleep(0.01)


def fill(pool):
    """Allocates in `pool` until it refuses: the count and the refusal."""
    held = []
    while len(held) <= SLOTS:
        try:
            held.append(pool.alloc([16], "uint8"))
        except Exception as e:
            return len(held), str(e)
    return len(held), None


@pytest.mark.parametrize("where, killed", [
    *[(container, False) for container in sorted(PID_NAMESPACES)],
    ("own_proc", True),
    ("here", True),
])
def test_a_publisher_in_another_pid_namespace_keeps_its_spilled_messages(where, killed):
    prefix = [] if where == "here" else PID_NAMESPACES[where]
    if prefix:
        skip_without_pid_namespace(prefix)
    name = f"pidns_grid_{where}_{killed}"
    sub = Topic(OccupancyGrid, capacity=8, endpoint=name)
    assert sub.recv() is None
    argv = [*prefix, sys.executable, PEER, name, *([str(unused_pid())] if prefix else [])]
    peer = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        line = peer.stdout.readline().strip()
        assert line == "sent", (line, peer.stderr.read() if peer.poll() is not None else "")
        if killed:
            kill_container(peer)
        # The topic's pool, filled here: only the grids of a killed peer give
        # their room.
        count, refusal = fill(TensorPool(fnv1a32(name)))
        if killed:
            assert count == SLOTS, refusal
            return
        assert count == SLOTS - GRIDS, refusal
        assert "Pool exhausted: No free tensor slots available" in refusal, refusal
        got = [sub.recv() for _ in range(GRIDS)]
        assert [g.resolution if g is not None else None for g in got] == [1.0, 2.0, 3.0, 4.0]
        assert sub.stats()["missed_count"] == 0
    finally:
        if peer.poll() is None:
            peer.send_signal(signal.SIGKILL)
        peer.wait()


@pytest.mark.parametrize("where, others", [("user_namespace", 0), ("own_proc", 9)])
def test_a_killed_container_gives_back_its_messages_while_another_of_its_pid_lives(where, others):
    """Two containers run their publishers as pid 1, each in a pid namespace of
    its own, while `others` more namespaces use the pool: the killed one's
    spilled messages give their room back, the live one's stay."""
    prefix = PID_NAMESPACES[where]
    skip_without_pid_namespace(prefix)
    name = f"pidns_two_{where}"
    sub = Topic(OccupancyGrid, capacity=16, endpoint=name)
    assert sub.recv() is None
    pool = TensorPool(fnv1a32(name))
    pool.alloc([16], "uint8")  # this process uses the pool too
    use = f"import sys, tavik; v = tavik.TensorPool({fnv1a32(name)}).alloc([16], 'uint8'); print('used', flush=True); sys.stdin.read()"
    procs = []
    try:
        for _ in range(others):
            procs.append(subprocess.Popen([*prefix, sys.executable, "-c", use], stdin=subprocess.PIPE,
                                          stdout=subprocess.PIPE, text=True))
            assert procs[-1].stdout.readline().strip() == "used"
        peers = []
        for _ in range(2):  # the one that lives, then the one that is killed
            peers.append(subprocess.Popen([*prefix, sys.executable, PEER, name], stdout=subprocess.PIPE,
                                          stderr=subprocess.PIPE, text=True))
            procs.append(peers[-1])
            line = peers[-1].stdout.readline().strip()
            assert line == "sent", (line, peers[-1].stderr.read() if peers[-1].poll() is not None else "")
        kill_container(peers[1])
        count, refusal = fill(pool)
        assert count == SLOTS - GRIDS - others, refusal  # each of the others holds a value
        assert "Pool exhausted: No free tensor slots available" in refusal, refusal
    finally:
        for proc in procs:
            if proc.poll() is None:
                proc.send_signal(signal.SIGKILL)
            proc.wait()
