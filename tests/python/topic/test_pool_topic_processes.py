"""Image topics between processes as cameras use them: a sender's sends of
images it holds never fail beside a lagging receiver. Real processes
(pool_peer.py) in a namespace of their own for each test; the peers act on
command, so nothing here depends on timing but the stress run's length."""

import os
import shutil
import signal
import subprocess
import sys
import uuid

import pytest

PEER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "pool_peer.py")
TIMEOUT_S = 60


class Peers:
    """Peer processes of one namespace, all ended and the namespace removed
    at the end."""

    def __init__(self):
        self.ns = "pooltopic_" + uuid.uuid4().hex[:10]
        self.procs = []

    def start(self, name, capacity, height=64, width=64, also=None):
        p = subprocess.Popen([sys.executable, PEER, name, str(capacity), str(height), str(width)] + [also] * bool(also),
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                             env=dict(os.environ, TAVIK_NAMESPACE=self.ns))
        self.procs.append(p)
        assert p.stdout.readline().strip() == "ready"
        return p

    @staticmethod
    def ask(p, command):
        p.stdin.write(command + "\n")
        p.stdin.flush()
        line = p.stdout.readline()
        assert line, f"the peer ended on {command!r}"
        return line.split()

    def received(self, p):
        answer = self.ask(p, "recv")
        assert answer[0] == "got", answer
        return [int(s) for s in answer[1:]]

    def missed(self, p):
        answer = self.ask(p, "missed")
        assert answer[0] == "missed", answer
        return int(answer[1])

    @staticmethod
    def end(p, how):
        if how == "kill":
            p.send_signal(signal.SIGKILL)
        else:
            p.stdin.close()
        assert p.wait(timeout=TIMEOUT_S) == (-signal.SIGKILL if how == "kill" else 0)

    def close(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
            p.wait()
            for f in (p.stdin, p.stdout):
                if f and not f.closed:
                    f.close()
        shutil.rmtree(f"/dev/shm/tavik_{self.ns}", ignore_errors=True)


@pytest.fixture
def peers():
    p = Peers()
    try:
        yield p
    finally:
        p.close()


def test_held_images_are_always_sent_beside_a_lagging_receiver(peers):
    # 64x64 frames on a topic of capacity 4: the receiver lets go of frames
    # the sender's next allocations reuse at once.
    receiver = peers.start("cam", 4)
    sender = peers.start("cam", 4)
    for p, command in ((receiver, "lag 3.5"), (sender, "stream 3")):
        p.stdin.write(command + "\n")
        p.stdin.flush()
    streamed = sender.stdout.readline().split()
    first_failure = sender.stdout.readline().strip()
    lagged = receiver.stdout.readline().split()
    assert streamed[0] == "streamed" and int(streamed[1]) > 0, streamed
    assert int(streamed[3]) == 0, (streamed, first_failure)
    assert lagged[0] == "lagged" and int(lagged[1]) > 0, lagged
