"""The values pool-backed topics keep alive for their receivers never take the
room a send needs, however many senders keep them, in this process or in
others: each sender's window stops growing while its pool has less than an
eighth of it free, and its newest then takes the place of its oldest. A
tensor send that finds no room even so lets its own oldest kept values go
first, and drops and counts its message when that does not make room. The
room is the pool's as far as /dev/shm gives it: in a small /dev/shm the
windows leave the room new frames need there, the frames a sender that
ended kept give theirs to new ones first, the values live senders keep give
way to new ones of any size, and a frame refused while live values fill
/dev/shm names them; a tensor send short of room, whatever fills /dev/shm,
drops and counts its message (real processes in a /dev/shm of their own, a
tmpfs in a private mount namespace; skipped where that is not
permitted)."""

import gc
import json
import os
import sys
import uuid

import numpy as np
import pytest

from helpers import in_small_shm, wait_child
from tavik import DepthImage, Image, PointCloud, Tensor, TensorPool, Topic
from test_topic_pool import fnv1a32

# Each kind: its class, the value numbered i, and the number a received value
# carries.
KINDS = {
    "tensor": (Tensor, lambda i: Tensor.from_numpy(np.full(4, i, np.int32)), lambda v: int(v.tolist()[0])),
    "image": (Image, lambda i: Image.from_numpy(np.full((2, 2, 3), i % 256, np.uint8)),
              lambda v: int(v.pixel(0, 0)[0])),
    "point cloud": (PointCloud, lambda i: PointCloud.from_numpy(np.full((2, 3), i, np.float32)),
                    lambda v: int(v.point_at(0)[0])),
    "depth image": (DepthImage, lambda i: DepthImage.from_numpy(np.full((2, 2), i, np.float32)),
                    lambda v: int(v.get_depth(0, 0))),
}
SENDERS = 8
ROUNDS = 136  # past the 128 values each sender's window keeps at most


def unique(prefix):
    return f"{prefix}_{uuid.uuid4().hex[:10]}"


def drain(sub, number):
    """The numbers of the values `sub` receives until none is waiting (a
    value compares with None element by element, so no iter() sentinel)."""
    got = []
    while (v := sub.try_recv()) is not None:
        got.append(number(v))
    return got


@pytest.mark.parametrize("kind, method", [(k, "send") for k in KINDS] +
                         [(k, "try_send") for k in KINDS if k != "tensor"])
def test_eight_senders_of_one_topic_send_on(kind, method):
    """Eight windows at their share of 128 values would hold all 1,024 slots
    of the pool: the sends of every sender go on being placed and received."""
    cls, make, number = KINDS[kind]
    name = unique("eight")
    pubs = [Topic(cls, endpoint=name) for _ in range(SENDERS)]
    sub = Topic(cls, endpoint=name)
    assert sub.recv() is None
    wrap = 256 if cls is Image else 1 << 24
    for r in range(ROUNDS):
        for k, pub in enumerate(pubs):
            assert getattr(pub, method)(make(r * SENDERS + k)) is True
        assert drain(sub, number) == [(r * SENDERS + k) % wrap for k in range(SENDERS)]
    assert [pub.dropped_count() for pub in pubs] == [0] * SENDERS
    assert sub.missed_count() == 0


@pytest.mark.parametrize("kind", KINDS)
def test_senders_in_other_processes_leave_the_room_a_send_needs(kind):
    """Eight processes each send more values than their window keeps, then
    stay, keeping them: this process's own sends, from a handle that keeps
    nothing yet, are placed and received, with a backlog of their own."""
    cls, make, number = KINDS[kind]
    name = unique("others")
    # A ring that holds every value sent: no send drops for want of a place.
    sub = Topic(cls, capacity=2048, endpoint=name)
    assert sub.recv() is None
    children = []
    for k in range(SENDERS):
        said_r, said_w = os.pipe()
        end_r, end_w = os.pipe()
        pid = os.fork()
        if pid == 0:
            code = 1
            try:
                os.close(said_r)
                os.close(end_w)
                pub = Topic(cls, capacity=2048, endpoint=name)
                for i in range(ROUNDS):
                    pub.send(make(i))
                os.write(said_w, b"sent")
                os.read(end_r, 1)  # stays, keeping its window, until told
                code = 0 if pub.dropped_count() == 0 else 2
            finally:
                os._exit(code)
        os.close(said_w)
        os.close(end_r)
        children.append((pid, said_r, end_w))
    try:
        assert [os.read(said, 16) for _, said, _ in children] == [b"sent"] * SENDERS
        drain(sub, number)
        # A window that joins a busy pool still keeps a 64th of it (16 of
        # 1,024 slots) for its receivers.
        pub = Topic(cls, endpoint=name)
        for i in range(200, 216):
            assert pub.send(make(i)) is True
        assert drain(sub, number) == list(range(200, 216))
        for i in range(216, 240):
            assert pub.send(make(i)) is True
            assert drain(sub, number) == [i]
        assert pub.dropped_count() == 0
    finally:
        for _, said, end in children:
            os.close(end)
            os.close(said)
        assert [wait_child(pid, 60) for pid, _, _ in children] == [0] * SENDERS


def test_new_values_take_the_places_of_kept_ones_then_a_tensor_send_without_room_is_dropped():
    """New values in the topic's pool take the places of the values its
    senders keep for their receivers, those kept longest first; once live
    values fill every slot, a send drops and counts its message (no error),
    whether its sender kept values or not, and sends on once there is room."""
    name = unique("full")
    keeper, empty, sub = Topic(Tensor, endpoint=name), Topic(Tensor, endpoint=name), Topic(Tensor, endpoint=name)
    assert sub.recv() is None
    for i in range(40):
        keeper.send(Tensor.from_numpy(np.full(4, i, np.int32)))
    pool = TensorPool(fnv1a32(name))
    held = [pool.alloc([4], "uint8") for _ in range(1024 - 40 + 10)]  # the 10 kept longest give way
    number = lambda v: int(v.tolist()[0])
    assert (drain(sub, number), sub.missed_count()) == (list(range(10, 40)), 10)
    with pytest.raises(RuntimeError, match="No free tensor slots available"):
        while True:
            held.append(pool.alloc([4], "uint8"))
    assert len(held) == 1024  # the others gave way too
    assert empty.send(Tensor.from_numpy(np.full(4, 100, np.int32))) is True
    assert keeper.send(Tensor.from_numpy(np.full(4, 101, np.int32))) is True
    assert (empty.dropped_count(), keeper.dropped_count(), drain(sub, number)) == (1, 1, [])
    del held
    gc.collect()
    assert keeper.send(Tensor.from_numpy(np.full(4, 102, np.int32))) is True
    assert empty.send(Tensor.from_numpy(np.full(4, 103, np.int32))) is True
    assert drain(sub, number) == [102, 103]
    assert (empty.dropped_count(), keeper.dropped_count(), sub.missed_count()) == (1, 1, 10)


# New 640x480 frames (900 KB) in a 16 MiB /dev/shm of their own, which the
# pool of images takes a 1 GiB part of: what a camera's window keeps leaves
# the room its next frames need in /dev/shm, not only in the pool; the
# frames a camera that ended kept give their room to the next camera; and a
# frame refused because the program's own frames fill /dev/shm says so.
@pytest.mark.parametrize("scene, count", [("live", 40), ("ended", 20), ("held", 40)])
def test_kept_frames_leave_new_frames_the_room_of_a_small_dev_shm(scene, count):
    peer = os.path.join(os.path.dirname(os.path.abspath(__file__)), "kept_frames_peer.py")
    argv = ["env", "TAVIK_NAMESPACE=kept_" + uuid.uuid4().hex[:10], sys.executable, peer, scene, str(count)]
    done = in_small_shm("16m", argv, timeout=120)
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout.splitlines()[-1])
    if scene == "held":
        # 16 MiB holds 17 frames: the 18th finds the others in the way.
        assert 14 <= report["made"] <= 17 and report["refused"] == 1, report
        text = report["text"]
        assert "live values" in text and "drop every reference" in text, text
        assert "tavik clean --shm" not in text, text
        return
    made = 5 if scene == "ended" else count
    assert (report["made"], report["refused"], report["text"]) == (made, 0, None), report
    if scene == "ended":
        assert report["first"]["made"] == count and report["first"]["refused"] == 0, report


ROOM_PEER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "short_room_peer.py")


def run_room_peer(*args):
    argv = ["env", "TAVIK_NAMESPACE=room_" + uuid.uuid4().hex[:10], sys.executable, ROOM_PEER, *args]
    done = in_small_shm("16m", argv, timeout=240)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.splitlines()[-1])


# Fresh values of 64 KiB to 2 MiB, of random sizes, sent on a topic of
# capacity 16 to a receiver that takes and drops each, in a 16 MiB /dev/shm:
# what the senders keep for their receivers gives way to each new value,
# whatever its size, however many senders keep values (other programs, or
# fork children of one), so none is refused and every one is received or
# counted as missed.
@pytest.mark.parametrize("kind, senders, how", [
    ("image", 1, "programs"),
    ("image", 4, "programs"),
    ("image", 2, "forks"),
    ("point cloud", 4, "programs"),
    ("depth image", 4, "programs"),
    ("tensor", 2, "programs"),
])
def test_kept_values_give_way_to_new_ones_of_any_size(kind, senders, how):
    count = 60
    report = run_room_peer("stream", kind, str(senders), how, str(count))
    assert (report["refused"], report["raised"], report["text"]) == (0, 0, None), report
    assert report["came"] == senders * count, report  # received, or counted as missed


# A tensor send of 1 MiB while /dev/shm has no room for it (a file fills it,
# or the tensors of this program or of another): the send answers True and
# its message is dropped and counted, also once what the sender kept went
# with the pool's file; once the room is back, the next send is received.
@pytest.mark.parametrize("holder", ["file", "values", "program"])
def test_a_tensor_send_short_of_room_is_dropped_and_counted(holder):
    report = run_room_peer("short", holder)
    assert report == {"sends": [True] * 4, "dropped": [0, 1, 2, 2], "got": [1, 7], "missed": 0}


# Two senders (a program and its fork child, whose Topics belong to no node)
# of tensors of 64 KiB to 2 MiB while nothing receives, beside as many
# tensors as /dev/shm takes that the program keeps: what one sender keeps
# gives way to new values, and the topic's pool goes with the last of it
# while /dev/shm has no room to make it again. Each send after a sender's
# first answers True (dropped and counted where it found no room), whatever
# the pool went through; none raises. (Which sends meet a pool gone depends on how the
# senders interleave: several draws of sizes.)
@pytest.mark.parametrize("seed", [448, 1, 2, 3, 4, 5])
def test_tensor_sends_of_two_senders_beside_held_values_never_raise(seed):
    report = run_room_peer("crowded", str(seed))
    assert report["raised"] == 0, report
