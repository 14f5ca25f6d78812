"""A participant of a topic whose program closes every descriptor it has
(`os.closerange(3, 4096)`, as a daemon does) and opens files of its own under
the freed numbers stays a participant: its hold of the topic's files stays
shown, so a peer that comes later joins the same topic (every message
reaches it, the counts see both), its fan-out endpoint stays its own and
`tavik clean --shm` leaves the files;
the topic's file goes once the last of them lets go. So for a publisher and
a subscriber, of a typed, a generic, a spilled (fan-out) and a pool-backed
topic, in a process, in a fork() child whose parent had the topic open and
in that child's child (each the last holder once its parents let go). Each program runs as a process of its own in a namespace of
its own."""

import os

import pytest

from closed_descriptors_kinds import COUNT, KINDS
from helpers import run_in_own_namespace

HERE = os.path.dirname(os.path.abspath(__file__))

PROGRAM = r"""
import fcntl, gc, os, subprocess, sys

here, kind, role, where = sys.argv[1:5]
sys.path.insert(0, here)
from closed_descriptors_kinds import COUNT, FILES, message, topic

def join():
    t = topic(kind)
    if role == "pub":
        t.send(message(kind, 0))
    else:
        t.recv()
    return t

# Each parent has the topic open as it forks (the child inherits its hold),
# then lets go of it and waits for its child, which opens the topic itself.
for _ in range({"main": 0, "fork": 1, "grandchild": 2}[where]):
    t = join()
    child = os.fork()
    if child != 0:
        del t
        gc.collect()
        _, status = os.waitpid(child, 0)
        sys.stdout.flush()
        os._exit(os.waitstatus_to_exitcode(status))
    del t
t = join()

os.closerange(3, 4096)
nulls = [os.open(os.devnull, os.O_RDWR) for _ in range(32)]
base = os.path.join("/dev/shm", "tavik_" + os.environ["TAVIK_NAMESPACE"])
path = os.path.join(base, "topics", FILES[kind])
locks = os.path.join(base, "fanout_locks")
held = 0
for name in os.listdir(locks) if os.path.isdir(locks) else []:
    fd = os.open(os.path.join(locks, name), os.O_RDONLY)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        held += 1
    os.close(fd)
print("endpoints held", held, flush=True)
clean = subprocess.run([sys.executable, "-m", "tavik", "clean", "--shm"], capture_output=True, text=True)
print("clean", clean.returncode, os.path.exists(path), flush=True)

other = "sub" if role == "pub" else "pub"
peer = subprocess.Popen([sys.executable, os.path.join(here, "closed_descriptors_peer.py"), kind, other],
                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, cwd=here)
assert peer.stdout.readline().strip() == "ready"
if role == "pub":
    sent = sum(bool(t.send(message(kind, i))) for i in range(COUNT))
    print("sent", sent, t.dropped_count(), t.sub_count(), flush=True)
    peer.stdin.write("sent\n")
    peer.stdin.flush()
    print(peer.stdout.readline().strip(), flush=True)
    peer.stdin.close()
else:
    peer.stdin.write("send\n")
    peer.stdin.flush()
    print(peer.stdout.readline().strip(), flush=True)
    got = 0
    while got < COUNT and t.recv() is not None:
        got += 1
    print("got", got, t.missed_count(), flush=True)
    peer.stdin.close()
peer.wait()
print("after the peer", os.path.exists(path), flush=True)
del t
gc.collect()
print("after the topic", os.path.exists(path), flush=True)
print("own files", sorted({os.readlink(f"/proc/self/fd/{fd}") for fd in nulls}), flush=True)
"""


@pytest.mark.parametrize("where", ["main", "fork", "grandchild"])
@pytest.mark.parametrize("role", ["pub", "sub"])
@pytest.mark.parametrize("kind", KINDS)
def test_a_participant_that_closed_its_descriptors_stays_one(kind, role, where):
    done = run_in_own_namespace(PROGRAM, HERE, kind, role, where, timeout=120)
    report = done.stdout + done.stderr[-3000:]
    assert done.returncode == 0, report
    lines = done.stdout.splitlines()
    assert "clean 0 True" in lines, report
    # A subscriber of a serialized topic holds a fan-out endpoint from its
    # first receive: still its own, no other subscriber can take it.
    if kind == "compressed_image" and role == "sub":
        assert "endpoints held 1" in lines, report
    if role == "pub":
        # Every message placed, the later subscriber counted and reached.
        assert f"sent {COUNT} 0 1" in lines, report
        assert f"got {COUNT} 0" in lines, report
    else:
        # The later publisher saw this subscriber alone (a parent's dropped
        # subscriber gave its place back), which read all it sent.
        seen = [int(line.split()[1]) for line in lines if line.startswith("sent ")]
        assert seen == [1], report
        assert f"got {COUNT} 0" in lines, report
    assert "after the peer True" in lines, report
    assert "after the topic False" in lines, report
    assert f"own files {[os.devnull]}" in lines, report
