"""A node's log step cut short: Ctrl+C (KeyboardInterrupt) or SystemExit
raised by the node's log_sub or log_pub comes out of the call, and no message
is lost or handed over twice, on topics of every kind."""

import uuid

import numpy as np
import pytest

from tavik import CmdVel, CompressedImage, Image, PointCloud, Tensor, Topic
from helpers import Cutting

# Each kind: the topic's class (None: generic), the message numbered i, and
# the number a received message carries. A serialized message above 4096
# bytes once encoded travels through the topic's pool.
KINDS = {
    "fixed-size": (CmdVel, lambda i: CmdVel(float(i), 0.0), lambda m: int(m.linear)),
    "serialized": (CompressedImage, lambda i: CompressedImage("png", bytes([i]) * 16, 1, 1),
                   lambda m: m.data[0]),
    "spilled": (CompressedImage, lambda i: CompressedImage("png", bytes([i]) * 6000, 1, 1),
                lambda m: m.data[0]),
    "generic": (None, lambda i: {"i": i}, lambda m: m["i"]),
    "image": (Image, lambda i: Image.from_numpy(np.full((2, 2, 3), i, np.uint8)), lambda m: int(m.pixel(0, 0)[0])),
    "point cloud": (PointCloud, lambda i: PointCloud.from_numpy(np.full((2, 3), i, np.float32)),
                    lambda m: int(m.to_numpy()[0, 0])),
    "tensor": (Tensor, lambda i: Tensor.from_numpy(np.full(3, i, np.int32)), lambda m: int(m.tolist()[0])),
}


def pair(kind):
    cls = KINDS[kind][0]
    name = f"log_{uuid.uuid4().hex[:10]}"
    return (Topic(name), Topic(name)) if cls is None else (Topic(cls, endpoint=name), Topic(cls, endpoint=name))


RAISED = [KeyboardInterrupt, SystemExit]


@pytest.mark.parametrize("raised", RAISED, ids=lambda e: e.__name__)
@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("then", ["recv(node)", "try_recv()"])
def test_a_receive_whose_log_step_is_cut_short_keeps_its_message(kind, raised, then):
    make, number = KINDS[kind][1], KINDS[kind][2]
    pub, sub = pair(kind)
    assert sub.recv() is None
    for i in (1, 2):
        pub.send(make(i))
    node = Cutting(raised)
    with pytest.raises(raised):
        sub.recv(node)
    assert node.calls == []
    # The message whose log step was cut short comes first, once, and is
    # logged when it is handed over to a node.
    got = sub.recv(node) if then == "recv(node)" else sub.try_recv()
    assert number(got) == 1
    assert [c[0] for c in node.calls] == (["sub"] if then == "recv(node)" else [])
    assert [number(sub.recv(node)), sub.recv(node)] == [2, None]
    assert sub.missed_count() == 0


@pytest.mark.parametrize("raised", RAISED, ids=lambda e: e.__name__)
def test_messages_held_by_cut_log_steps_come_in_their_order(raised):
    pub, sub = pair("fixed-size")
    assert sub.recv() is None
    for i in range(1, 5):
        pub.send(CmdVel(float(i), 0.0))
    for _ in range(2):
        with pytest.raises(raised):
            sub.recv(Cutting(raised))
    assert [int(m.linear) for m in iter(sub.try_recv, None)] == [1, 2, 3, 4]


SENDS = {
    "send": lambda t, m, node: t.send(m, node),
    "try_send": lambda t, m, node: t.try_send(m, node),
    "send_blocking": lambda t, m, node: t.send_blocking(m, 1.0, node),
}


@pytest.mark.parametrize("raised", RAISED, ids=lambda e: e.__name__)
@pytest.mark.parametrize("kind, method", [(k, "send") for k in KINDS] + [
    (k, m) for k in ("fixed-size", "serialized", "generic") for m in ("try_send", "send_blocking")] + [
    ("image", "try_send")])
def test_a_send_whose_log_step_is_cut_short_placed_its_message_once(kind, method, raised):
    make, number = KINDS[kind][1], KINDS[kind][2]
    pub, sub = pair(kind)
    assert sub.recv() is None
    with pytest.raises(raised):
        SENDS[method](pub, make(7), Cutting(raised))
    assert [number(sub.recv()), sub.recv()] == [7, None]
    assert pub.dropped_count() == 0
