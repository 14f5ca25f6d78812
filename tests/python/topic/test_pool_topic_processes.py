"""Image topics between processes as cameras use them: a sender's sends of
images it holds never fail beside a lagging receiver; what a sender sent last
(its keep-alive window) is still received after it exits or is killed, while
frames that only killed processes held are not; and a subscriber that joins
late counts only what it missed itself. Real processes (pool_peer.py) in a
namespace of their own for each test; the peers act on command, so nothing
here depends on timing but the stress run's length."""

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

    def received(self, p, at_most=None):
        answer = self.ask(p, "recv" if at_most is None else f"recv {at_most}")
        assert answer[0] == "got", answer
        return [int(s) for s in answer[1:]]

    def missed(self, p):
        answer = self.ask(p, "missed")
        assert answer[0] == "missed", answer
        return int(answer[1])

    @classmethod
    def end(cls, p, how):
        """Ends a peer: "exit" (at the end of its input), "drop" (its topics
        dropped and collected first), "_exit" (os._exit) or "kill" (SIGKILL)."""
        if how == "kill":
            p.send_signal(signal.SIGKILL)
        elif how == "_exit":
            p.stdin.write("exit\n")
            p.stdin.flush()
        else:
            if how == "drop":
                assert cls.ask(p, "drop") == ["dropped"]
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


@pytest.mark.parametrize("how", ["exit", "kill"])
def test_a_senders_window_is_received_after_it_ends(peers, how):
    receiver = peers.start("cam", 64, 720, 1280)
    assert peers.received(receiver) == []  # subscribed
    camera = peers.start("cam", 64, 720, 1280)
    assert peers.ask(camera, "send 30") == ["sent", "30"]
    peers.end(camera, how)
    # Another camera's first allocation sweeps the pool: the frames stay.
    assert peers.ask(peers.start("other", 4), "send 1") == ["sent", "1"]
    assert peers.received(receiver) == list(range(30))
    assert peers.missed(receiver) == 0


def test_frames_only_killed_processes_held_are_not_received(peers):
    # The camera's window is 128 frames (its share of the pool's slots) of a
    # ring of 256. A consumer that held every frame (from a second topic the
    # camera sends them on) is killed, then the camera; a subscriber that
    # joins then gets the window and nothing older. (It holds the topic before
    # they die: a topic whose every holder died is made afresh by its next
    # user.)
    camera = peers.start("cam", 256, also="tap")
    consumer = peers.start("tap", 256)
    late = peers.start("cam", 256)
    assert peers.ask(consumer, "hold") == ["holding"]
    assert peers.received(consumer) == []
    for sent in (100, 200):
        assert peers.ask(camera, "send 100") == ["sent", str(sent)]
        assert peers.received(consumer) == list(range(sent - 100, sent))
    peers.end(consumer, "kill")
    peers.end(camera, "kill")
    assert peers.ask(peers.start("other", 4), "send 1") == ["sent", "1"]  # a sweep
    assert peers.missed(late) == 0
    assert peers.received(late) == list(range(72, 200))
    assert peers.missed(late) == 0


# Subscribers in processes that come and go, one after another, more of them
# than a topic has participant slots: each gets the camera's frame, whatever
# way its predecessors ended, as the slots of ended processes are taken back
# when a new one needs a slot.
@pytest.mark.parametrize("how", ["exit", "drop", "_exit", "kill"])
def test_subscribers_that_come_and_go_always_get_a_slot(peers, how):
    camera = peers.start("cam", 1024)
    assert peers.ask(camera, "send 1") == ["sent", "1"]
    for _ in range(20):
        subscriber = peers.start("cam", 1024)
        assert peers.received(subscriber) == [0]
        peers.end(subscriber, how)


# A subscriber whose process has ended is no longer counted by the next count
# asked once its end can be seen, whatever way it ended.
@pytest.mark.parametrize("how", ["exit", "drop", "_exit", "kill"])
def test_an_ended_subscriber_leaves_the_count_well_within_its_lease(peers, how):
    camera = peers.start("cam", 16)
    assert peers.ask(camera, "send 1") == ["sent", "1"]
    subscriber = peers.start("cam", 16)
    assert peers.received(subscriber) == [0]
    assert peers.ask(camera, "subs 1 10")[:2] == ["subs", "1"]
    peers.end(subscriber, how)
    answer = peers.ask(camera, "subs 0 10")
    assert answer[:2] == ["subs", "0"] and float(answer[2]) < 4.0, answer


# A late subscriber's backlog is the newest run of live frames: frames the
# camera still holds itself from long ago are not part of it, nor counted
# as missed.
def test_a_late_subscriber_gets_the_newest_run_not_frames_held_elsewhere(peers):
    camera = peers.start("cam", 1024, 8, 8)
    assert peers.ask(camera, "send 300 10 20") == ["sent", "300"]
    late = peers.start("cam", 1024, 8, 8)
    assert peers.received(late) == list(range(172, 300))
    assert peers.missed(late) == 0
    assert peers.ask(camera, "send 1") == ["sent", "301"]
    assert peers.received(late) == [300]
    assert peers.missed(late) == 0


def test_a_late_subscriber_counts_only_what_it_missed(peers):
    camera = peers.start("cam", 256)
    assert peers.ask(camera, "send 200") == ["sent", "200"]  # 72 of them gone before anyone subscribed
    late = peers.start("cam", 256)
    assert peers.missed(late) == 0
    assert peers.received(late) == list(range(72, 200))
    assert peers.missed(late) == 0
    # Falls behind: of 150 more frames it can still get the camera's last 128.
    assert peers.ask(camera, "send 150") == ["sent", "350"]
    assert peers.received(late) == list(range(222, 350))
    assert peers.missed(late) == 150 - 128


# A late subscriber reads the oldest frames of its backlog while the camera
# goes on: the frames of the backlog that the camera's window let go before
# the subscriber came to them are lost to it, and counted, although they
# were sent before it joined. Frames older than its first are not.
def test_a_late_subscriber_counts_the_backlog_it_did_not_get(peers):
    camera = peers.start("cam", 1024, 8, 8)
    assert peers.ask(camera, "send 200") == ["sent", "200"]  # its window holds the last 128: 72 to 199
    late = peers.start("cam", 1024, 8, 8)
    assert peers.received(late, 4) == [72, 73, 74, 75]
    assert peers.ask(camera, "send 11") == ["sent", "211"]  # the window moves on to 83 to 210
    assert peers.received(late) == list(range(83, 211))
    assert peers.missed(late) == 7  # 76 to 82


# A camera sends a burst while nobody reads. Subscribers that joined before it
# (each in a process of its own: one alone, or two that the camera broadcasts
# to) and one that joins after it, once the others have read everything, all
# get the same values: the newest the ring and the camera's window (its last
# min(capacity, 128) frames) both still hold, oldest first. Only those that
# had joined count what the burst overwrote as missed.
@pytest.mark.parametrize("capacity, burst", [(1, 3), (8, 5), (8, 9), (8, 20), (256, 300)])
@pytest.mark.parametrize("joined", ["before", "two before", "after"])
def test_a_burst_leaves_the_newest_frames_to_every_subscriber(peers, capacity, burst, joined):
    kept = list(range(burst - min(burst, capacity, 128), burst))
    early = [peers.start("cam", capacity) for _ in range({"before": 1, "two before": 2, "after": 0}[joined])]
    for sub in early:
        assert peers.received(sub) == []  # subscribed
    camera = peers.start("cam", capacity)
    assert peers.ask(camera, f"send {burst}") == ["sent", str(burst)]
    for sub in early:
        assert (peers.received(sub), peers.missed(sub)) == (kept, burst - len(kept))
    late = peers.start("cam", capacity)
    assert (peers.received(late), peers.missed(late)) == (kept, 0)
    # Every subscriber goes on from there: one more frame reaches each.
    assert peers.ask(camera, "send 1") == ["sent", str(burst + 1)]
    for sub in early + [late]:
        assert peers.received(sub) == [burst]
