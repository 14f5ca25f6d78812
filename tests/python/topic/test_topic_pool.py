"""Pool-backed topics in one process: images, point clouds and depth images
travel as descriptors of their own slots; tensors are copied once into the
topic's pool; the refused send modes; node reports; and received descriptors
that a hostile writer changed in the ring."""

import gc
import mmap
import os
import struct
import uuid

import numpy as np
import pytest

from helpers import Recorder
from tavik import DepthImage, Image, PointCloud, Tensor, TensorPool, Topic

UNSUPPORTED = ("{}() is not available for {} topics: pool-backed messages (Image, PointCloud, DepthImage, Tensor) "
               "are transported as descriptors and tavik_core provides no backpressure-aware send for them. Use "
               "send(), which is drop-oldest, and watch stats()['missed_count'] on the subscriber.")


def fnv1a32(text):
    h = 0x811C9DC5
    for b in text.encode():
        h = ((h ^ b) * 0x01000193) & 0xFFFFFFFF
    return 1 if h <= 1 else h


def pair(cls, capacity=None):
    name = f"{cls.__name__.lower()}_{uuid.uuid4().hex[:10]}"
    return Topic(cls, capacity=capacity, endpoint=name), Topic(cls, capacity=capacity, endpoint=name), name


def slot_of(value):
    """Pool id, slot and generation of a value's data."""
    return value.as_tensor().to_descriptor()[:16]


@pytest.mark.parametrize("make, summary", [
    (lambda: Image.from_numpy(np.arange(480 * 640 * 3, dtype=np.uint32).astype(np.uint8).reshape(480, 640, 3)),
     "Image(480x640)"),
    (lambda: PointCloud.from_numpy(np.arange(12, dtype=np.float32).reshape(4, 3)), "PointCloud(4 pts)"),
    (lambda: DepthImage.from_numpy(np.arange(6, dtype=np.float32).reshape(2, 3)), "DepthImage(2x3)"),
])
def test_values_travel_by_reference(make, summary):
    value = make()
    pub, sub, _ = pair(type(value))
    assert sub.recv() is None
    node = Recorder()
    assert pub.send(value, node=node) is True
    got = sub.recv(node=node)
    assert type(got) is type(value) and got is not value
    assert slot_of(got) == slot_of(value)  # the same pool slot: no pixel copied
    assert got.to_numpy().ctypes.data == value.to_numpy().ctypes.data
    np.testing.assert_array_equal(got.to_numpy(), value.to_numpy())
    assert value.to_numpy() is not None  # the sender keeps its value
    assert [(c[0], c[2]) for c in node.calls] == [("pub", summary), ("sub", summary)]
    assert sub.recv() is None


def test_try_send_on_a_full_topic_gives_the_reference_back():
    pub, sub, _ = pair(Image, capacity=2)
    assert sub.recv() is None  # a subscriber that does not drain
    img = Image(2, 2)
    t = img.as_tensor()
    results = [pub.try_send(img) for _ in range(6)]
    assert results[0] is True and results[-1] is False
    placed = results.count(True)
    assert t.refcount == 2 + placed  # the image, the tensor view, and one per message in the ring
    before = t.refcount
    assert pub.try_send(img) is False
    assert t.refcount == before


def test_refused_send_modes():
    img_pub, _, _ = pair(Image)
    t_pub, _, _ = pair(Tensor)
    for cls, pub, msg in [(Image, img_pub, Image(1, 1)), (Tensor, t_pub, Tensor([1]))]:
        with pytest.raises(NotImplementedError) as e:
            pub.send_blocking(msg, 0.1)
        assert str(e.value) == UNSUPPORTED.format("send_blocking", cls.__name__)
        with pytest.raises(ValueError):
            pub.send_blocking(msg, -1)
    for arg in (Tensor([1]), "not a tensor"):
        with pytest.raises(NotImplementedError) as e:
            t_pub.try_send(arg)
        assert str(e.value) == UNSUPPORTED.format("try_send", "Tensor")
    for cls in (PointCloud, DepthImage):
        pub, _, _ = pair(cls)
        with pytest.raises(NotImplementedError, match=f"^send_blocking\\(\\) is not available for {cls.__name__} "):
            pub.send_blocking(None, 0.1)


@pytest.mark.parametrize("cls, wrong", [(Image, PointCloud(1)), (PointCloud, Image(1, 1)), (Tensor, Image(1, 1)),
                                        (DepthImage, np.zeros((2, 2), np.float32))])
def test_wrong_message_class(cls, wrong):
    pub, _, _ = pair(cls)
    with pytest.raises(TypeError, match=f"is not an instance of '{cls.__name__}'"):
        pub.send(wrong)


def test_tensors_are_copied_into_the_topic_pool():
    pub, sub, name = pair(Tensor)
    assert sub.recv() is None
    src = Tensor.from_numpy(np.arange(6, dtype=np.float32).reshape(2, 3))
    node = Recorder()
    assert pub.send(src, node=node) is True
    got = sub.recv(node=node)
    assert isinstance(got, Tensor) and got.shape == [2, 3] and got.dtype == "float32"
    assert got.tolist() == src.tolist()
    assert struct.unpack_from("<I", got.to_descriptor())[0] == fnv1a32(name)
    got.numpy()[0, 0] = 42
    assert src.numpy()[0, 0] == 0  # a copy: the source keeps its own data
    assert [(c[0], c[2]) for c in node.calls] == [("pub", "Tensor(shape=[2, 3], dtype=float32)"),
                                                  ("sub", "Tensor(shape=[2, 3])")]
    src.release()
    with pytest.raises(RuntimeError, match="^Tensor has been released$"):
        pub.send(src)


def test_empty_topics_and_latest_values():
    for cls in (Image, PointCloud, DepthImage, Tensor):
        pub, sub, _ = pair(cls)
        assert sub.recv() is None and sub.try_recv() is None
        with pytest.raises(RuntimeError) as info:
            sub.read_latest()
        # Refused, and the text says why and what to do instead.
        assert str(info.value) == (
            f"read_latest() is not available for {cls.__name__} topics: their messages live in a shared-memory "
            "pool and travel as descriptors, which stay valid only while the receiver holds a reference that "
            "recv() takes. To get the newest message, call recv() until it returns None and keep the last one.")


def test_unread_messages_are_bounded_and_released_with_the_topics():
    global_pool = TensorPool(fnv1a32("__tavik_global__"))
    gc.collect()
    before = global_pool.stats()["allocated_slots"]
    pub, sub, _ = pair(Image, capacity=8)
    assert sub.recv() is None
    for _ in range(200):
        pub.send(Image(4, 4))  # never received: the oldest are dropped
    gc.collect()
    assert global_pool.stats()["allocated_slots"] - before <= 16
    del pub, sub
    gc.collect()
    assert global_pool.stats()["allocated_slots"] == before


# ---- hostile descriptors ------------------------------------------------------------------------

def poke_ring(name, desc, offset, data):
    """Overwrites bytes of the ring record holding the tensor descriptor `desc`."""
    path = f"/dev/shm/tavik_{os.environ['TAVIK_NAMESPACE']}/topics/{name}"
    with open(path, "r+b") as f, mmap.mmap(f.fileno(), 0) as m:
        at = m.find(desc)
        assert at >= 0
        m[at + offset:at + offset + len(data)] = data


@pytest.mark.parametrize("strides", [
    [2 ** 63 + 8, 3, 1],   # negative
    [4096, 3, 1],          # reaches past the allocation
    [24, 3, 2 ** 40],      # a stride of a dimension that is exported too
])
def test_received_image_with_hostile_strides_is_not_exported(strides):
    pub, sub, name = pair(Image)
    assert sub.recv() is None
    img = Image(8, 8)
    pub.send(img)
    poke_ring(name, img.as_tensor().to_descriptor(), 104, struct.pack("<3Q", *strides))
    got = sub.recv()
    assert got is not None
    with pytest.raises(ValueError, match="^image dimensions exceed the tensor's allocation"):
        got.to_numpy()
    assert img.to_numpy().shape == (8, 8, 3)


def test_received_depth_image_with_a_shape_beyond_its_bytes_is_not_exported():
    pub, sub, name = pair(DepthImage)
    assert sub.recv() is None
    d = DepthImage(4, 4)
    pub.send(d)
    poke_ring(name, d.as_tensor().to_descriptor(), 40, struct.pack("<2Q", 4, 400))
    got = sub.recv()
    with pytest.raises(ValueError, match="^depth image dimensions exceed the tensor's allocation"):
        got.to_numpy()
