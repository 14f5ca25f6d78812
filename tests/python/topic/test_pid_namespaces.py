"""A participant in another pid namespace that shares /dev/shm (a container
with a pid namespace of its own) is never taken for ended: its pid means
nothing from here, so its place is left to its lease, which its receives
keep renewing, and one that lost its place that way takes one again with its
next receive. Subscriber processes run on both sides of a real pid
namespace boundary (`unshare`, as root with a /proc of its own, and in a
user namespace over the host's /proc), each receiving ten times a second."""

import os
import signal
import struct
import subprocess
import sys
import time

import pytest

from helpers import PID_NAMESPACES, skip_without_pid_namespace
from tavik import CmdVel, Topic

PEER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "pid_namespace_peer.py")
LEASE_MS = 2000  # the topic's (the default is 5000): a peer renews it at every receive
LEASE_WORD = 204  # offset of the lease in the topic file's header
TIMEOUT_S = 60


class Peer:
    def __init__(self, prefix, name):
        self.proc = subprocess.Popen([*prefix, sys.executable, PEER, name], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline().strip()
        assert line == "ready", (line, self.proc.stderr.read() if self.proc.poll() is not None else "")

    def ask(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        return self.proc.stdout.readline().strip()

    def sub_count(self):
        return int(self.ask("count"))

    def end(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)  # and, through unshare, what runs inside
        self.proc.wait()


@pytest.mark.parametrize("first", ["container", "host"])
@pytest.mark.parametrize("container", sorted(PID_NAMESPACES))
def test_a_subscriber_in_another_pid_namespace_is_not_taken_for_ended(container, first):
    prefix = PID_NAMESPACES[container]
    skip_without_pid_namespace(prefix)
    name = f"pidns_{container}_{first}"
    sides = {"container": prefix, "host": []}
    peers = []
    try:
        peers.append(Peer(sides[first], name))
        with open(f"/dev/shm/tavik_{os.environ['TAVIK_NAMESPACE']}/topics/{name}", "r+b") as f:
            f.seek(LEASE_WORD)
            f.write(struct.pack("<I", LEASE_MS))
        peers.append(Peer(sides["host" if first == "container" else "container"], name))
        # The second one's claim took nothing back, nor do counts, also
        # once more than a lease has passed since either subscribed.
        assert [p.sub_count() for p in peers] == [2, 2]
        time.sleep(2 * LEASE_MS / 1000)
        assert [p.sub_count() for p in peers] == [2, 2]
        # One that ended on the other side is taken back once its lease has
        # run out.
        peers[0].end()
        deadline = time.monotonic() + TIMEOUT_S
        while peers[1].sub_count() != 1:
            assert time.monotonic() < deadline
            time.sleep(0.1)
    finally:
        for p in peers:
            p.end()


def wait_until(check, what):
    deadline = time.monotonic() + TIMEOUT_S
    while not check():
        assert time.monotonic() < deadline, what
        time.sleep(0.05)


# One that neither sends nor receives for a lease loses its place to the
# next reap on the other side, and another participant may take it; its
# next receive takes a free place again, so it counts again (a subscriber of
# its own, not one writing in another's place) and receives what is sent
# from then on.
@pytest.mark.parametrize("container", sorted(PID_NAMESPACES))
def test_a_subscriber_of_another_pid_namespace_that_lost_its_place_takes_one_again(container):
    prefix = PID_NAMESPACES[container]
    skip_without_pid_namespace(prefix)
    name = f"pidns_lost_{container}"
    peer = None
    try:
        here = Topic(CmdVel, endpoint=name)  # the topic, with the lease every claim takes
        with open(f"/dev/shm/tavik_{os.environ['TAVIK_NAMESPACE']}/topics/{name}", "r+b") as f:
            f.seek(LEASE_WORD)
            f.write(struct.pack("<I", LEASE_MS))
        peer = Peer(prefix, name)
        assert here.recv() is None
        pub = Topic(CmdVel, endpoint=name)
        pub.send(CmdVel(0.0, 0.0))
        assert here.recv() == CmdVel(0.0, 0.0)
        assert here.sub_count() == 2
        assert peer.ask("pause") == "paused"
        # Its lease runs out: this side's reap takes its place back.
        wait_until(lambda: here.sub_count() == 1, "the paused subscriber's place is taken back")
        later = Topic(CmdVel, endpoint=name)
        assert [m.linear for m in iter(later.recv, None)] in ([], [0.0])  # joins
        assert here.sub_count() == 2
        assert peer.ask("resume") == "resumed"
        wait_until(lambda: here.sub_count() == 3, "the resumed subscriber counts again")
        for i in range(1, 21):
            pub.send(CmdVel(float(i), 0.0))
        wait_until(lambda: peer.ask("got") == "20", "the resumed subscriber receives every message")
        assert [m.linear for m in iter(here.recv, None)] == [float(i) for i in range(1, 21)]
        assert [m.linear for m in iter(later.recv, None)] == [float(i) for i in range(1, 21)]
    finally:
        if peer is not None:
            peer.end()
