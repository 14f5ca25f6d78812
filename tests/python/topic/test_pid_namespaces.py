"""A participant in another pid namespace that shares /dev/shm (a container
with a pid namespace of its own) is never taken for ended: its pid means
nothing from here, so its place is left to its lease, which its receives
keep renewing. Subscriber processes run on both sides of a real pid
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

    def sub_count(self):
        self.proc.stdin.write("count\n")
        self.proc.stdin.flush()
        return int(self.proc.stdout.readline())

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
