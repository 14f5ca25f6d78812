"""Pool-backed topics in one process: images, point clouds and depth images
travel as descriptors of their own slots; tensors are copied once into the
topic's pool; the refused send modes; node reports; and received descriptors
that a hostile writer changed in the ring."""

import gc
import mmap
import os
import signal
import struct
import time
import uuid

import numpy as np
import pytest

from helpers import Recorder
from tavik import DepthImage, Image, PointCloud, Tensor, TensorPool, Topic

UNSUPPORTED = ("{}() is not available for {} topics: pool-backed messages (Image, PointCloud, DepthImage, Tensor) "
               "are transported as descriptors and tavik_core provides no backpressure-aware send for them. Use "
               "send(), which is "
               "drop-oldest, and watch stats()['missed_count'] on the subscriber.")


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


def test_a_sent_image_is_shared_so_a_camera_sends_a_new_one_per_frame():
    # As the README tells: a refilled Image changes every frame sent before,
    # a receiver's writes reach the sender and the other receivers, and a
    # new Image per frame keeps each frame as sent.
    pub, sub, name = pair(Image)
    other = Topic(Image, endpoint=name)
    assert sub.recv() is None and other.recv() is None
    refilled = Image.from_numpy(np.zeros((2, 2, 3), np.uint8))
    held = []
    for shade in (10, 20, 30):
        refilled.to_numpy()[:] = shade
        pub.send(refilled)
        held.append(sub.recv())
    assert [int(f.to_numpy()[0, 0, 0]) for f in held] == [30, 30, 30]
    theirs = other.recv()
    held[0].to_numpy()[0, 0, 0] = 99
    assert int(theirs.to_numpy()[0, 0, 0]) == int(refilled.to_numpy()[0, 0, 0]) == 99
    held = []
    for shade in (10, 20, 30):
        pub.send(Image.from_numpy(np.full((2, 2, 3), shade, np.uint8)))
        held.append(sub.recv())
    assert [int(f.to_numpy()[0, 0, 0]) for f in held] == [10, 20, 30]


def test_the_receivers_of_a_tensor_share_the_topics_copy():
    pub, sub, name = pair(Tensor)
    other = Topic(Tensor, endpoint=name)
    assert sub.recv() is None and other.recv() is None
    src = Tensor.from_numpy(np.zeros(4, np.uint8))
    pub.send(src)
    mine, theirs = sub.recv(), other.recv()
    mine.numpy()[0] = 7
    src.numpy()[1] = 9  # the sender may refill its own
    assert theirs.numpy().tolist() == [7, 0, 0, 0]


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


def test_a_tensor_the_topics_pool_cannot_hold_is_refused_saying_so():
    # The topic's pool is one made before with room for 1 MiB only.
    name = f"tensor_{uuid.uuid4().hex[:10]}"
    pool = TensorPool(fnv1a32(name), size_mb=1, max_slots=4)
    pub, sub = Topic(Tensor, endpoint=name), Topic(Tensor, endpoint=name)
    assert sub.recv() is None
    with pytest.raises(RuntimeError) as e:
        pub.send(Tensor.from_numpy(np.zeros(1 << 21, np.uint8)))
    assert str(e.value) == (
        f"pool alloc failed: Memory error: Pool exhausted: tensor pool {fnv1a32(name)} is full: need 2097152 "
        "bytes, more than its 1048576 bytes. Hint: this pool's size is fixed: hold such data in a Tensor of a pool "
        "of its own with room for it (TensorPool(pool_id, size_mb, max_slots).alloc(...) with an unused pool id).")
    assert sub.recv() is None  # nothing was sent
    del pool


def test_a_tensor_of_any_strides_arrives_with_its_elements_in_order():
    pub, sub, _ = pair(Tensor)
    assert sub.recv() is None
    src = Tensor.from_numpy(np.arange(12, dtype=np.int16).reshape(3, 4))
    d = bytearray(src.to_descriptor())
    struct.pack_into("<2Q", d, 40, 4, 3)  # the same bytes read as its transpose
    struct.pack_into("<2Q", d, 104, 2, 8)
    transposed = Tensor.from_descriptor(1, bytes(d))
    assert not transposed.is_contiguous()
    pub.send(transposed)
    got = sub.recv()
    assert got.shape == [4, 3] and got.is_contiguous()
    assert got.tolist() == transposed.tolist() == np.arange(12).reshape(3, 4).T.tolist()


def test_empty_topics_and_latest_values():
    for cls in (Image, PointCloud, DepthImage, Tensor):
        pub, sub, _ = pair(cls)
        assert sub.recv() is None and sub.try_recv() is None
        with pytest.raises(RuntimeError) as info:
            sub.read_latest()
        # Refused, and the text says why and what to do instead.
        assert str(info.value) == (
            "read_latest() not supported for this type (requires fixed-size POD). Use recv() instead. The messages "
            f"of {cls.__name__} topics live in a shared-memory pool and travel as descriptors, which stay valid "
            "only while the receiver holds a reference that recv() takes. To get the newest message, call recv() "
            "until it returns None and keep the last one.")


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

def ring_path(name):
    return f"/dev/shm/tavik_{os.environ['TAVIK_NAMESPACE']}/topics/{name}"


def poke_ring(name, desc, offset, data):
    """Overwrites bytes of the ring record holding the tensor descriptor `desc`."""
    with open(ring_path(name), "r+b") as f, mmap.mmap(f.fileno(), 0) as m:
        at = m.find(desc)
        assert at >= 0
        m[at + offset:at + offset + len(data)] = data


def ring_words(name, desc, at, n):
    """`n` 64-bit words of the ring record holding the bytes `desc`, from
    byte `at` of them on."""
    with open(ring_path(name), "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as m:
        start = m.find(desc)
        assert start >= 0
        return struct.unpack_from(f"<{n}Q", m, start + at)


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



# ---- received values that claim more than their allocation holds -------------------------------

BEYOND = {
    Image: "image dimensions exceed the tensor's allocation \u2014 refusing to {}",
    PointCloud: "point cloud dimensions exceed the tensor's allocation \u2014 refusing to {}",
    DepthImage: "depth image dimensions exceed the tensor's allocation \u2014 refusing to {}",
    Tensor: ("tensor descriptor is inconsistent: its shape/strides address more bytes than the tensor's own "
             "allocation. Refusing to {}."),
}
TO_NUMPY = "expose an out-of-bounds view to numpy"
# Every operation of a pool-backed value that reads or writes its bytes, or
# makes another object of them, and what its refusal says it refuses to do.
ARRAY_OPS = {
    "to_numpy": (lambda v: v.to_numpy(), TO_NUMPY),
    "__array_interface__": (lambda v: v.__array_interface__, TO_NUMPY),
    "numpy.asarray": (lambda v: np.asarray(v), TO_NUMPY),
    "item": (lambda v: v[0], TO_NUMPY),
    "item assignment": (lambda v: v.__setitem__(0, 0), TO_NUMPY),
    "as_tensor": (lambda v: v.as_tensor(), "make a tensor view"),
    "tolist": (lambda v: v.to_numpy().tolist(), TO_NUMPY),
    "tensor view's tolist": (lambda v: v.as_tensor().tolist(), "make a tensor view"),
}
OPS = {
    Image: dict(ARRAY_OPS, **{
        "pixel": (lambda v: v.pixel(0, 0), "read a pixel"),
        "set_pixel": (lambda v: v.set_pixel(0, 0, [1, 2, 3]), "write a pixel"),
        "fill": (lambda v: v.fill([1, 2, 3]), "fill it"),
        "roi": (lambda v: v.roi(0, 0, 1, 1), "copy a region of it"),
        "copy_from": (lambda v: v.copy_from(bytes(v.nbytes)), "copy into it"),
        "to_cpu": (lambda v: v.to_cpu(), "copy it to the CPU"),
        "+": (lambda v: v + 1, TO_NUMPY),
    }),
    DepthImage: dict(ARRAY_OPS, **{
        "depth_statistics": (lambda v: v.depth_statistics(), "compute its depth statistics"),
        "get_depth": (lambda v: v.get_depth(0, 0), "read a depth"),
        "set_depth": (lambda v: v.set_depth(0, 0, 1.0), "write a depth"),
    }),
    PointCloud: dict(ARRAY_OPS, **{
        "point_at": (lambda v: v.point_at(0), "read a point"),
    }),
    Tensor: {
        "numpy": (lambda t: t.numpy(), TO_NUMPY),
        "__array_interface__": (lambda t: t.__array_interface__, TO_NUMPY),
        "numpy.asarray": (lambda t: np.asarray(t), TO_NUMPY),
        "torch": (lambda t: t.torch(), TO_NUMPY),
        "tolist": (lambda t: t.tolist(), TO_NUMPY),
        "T": (lambda t: t.T, TO_NUMPY),
        "item": (lambda t: t[0], TO_NUMPY),
        "item assignment": (lambda t: t.__setitem__(0, 0), TO_NUMPY),
        "sum": (lambda t: t.sum(), TO_NUMPY),
        "max": (lambda t: t.max(dim=0), TO_NUMPY),
        "sum along the last dimension": (lambda t: t.sum(dim=-1), TO_NUMPY),
        "mean along the first dimension": (lambda t: t.mean(dim=0), TO_NUMPY),
        "min": (lambda t: t.min(), TO_NUMPY),
        "numpy.array": (lambda t: np.array(t), TO_NUMPY),
        "+": (lambda t: t + 1, TO_NUMPY),
        "-t": (lambda t: -t, TO_NUMPY),
        "==": (lambda t: t == 1, TO_NUMPY),
        "astype": (lambda t: t.astype("float32"), "convert it"),
        "astype to its own type": (lambda t: t.astype("uint8"), "convert it"),
        "to_float32": (lambda t: t.to_float32(), "convert it"),
        "view": (lambda t: t.view([t.numel]), "make a view"),
        "reshape": (lambda t: t.reshape(t.numel), "make a view"),
        "flatten": (lambda t: t.flatten(), "make a view"),
        "squeeze": (lambda t: t.squeeze(), "make a view"),
        "unsqueeze": (lambda t: t.unsqueeze(0), "make a view"),
        "slice": (lambda t: t.slice(0, 1), "make a view"),
        "cpu": (lambda t: t.cpu(), "make a CPU tensor"),
        "send": (lambda t: Topic(Tensor, endpoint="resent_tensor").send(t), "send it"),
    },
}


def received_claiming(value, claim):
    """`value` sent on a topic of its class and received after its descriptor
    in the ring was made to claim other dimensions: `claim` maps a byte offset
    in the descriptor (its tensor's offset in the pool is the word at 16, its
    size the word at 24, its dimension count the byte at 33, its shape starts
    at 40 and its strides at 104, an image's step is the 32-bit word at 176)
    to the word written there; or it is a function of the offset and size the
    ring's descriptor names that answers such a map."""
    pub, sub, name = pair(type(value))
    assert sub.recv() is None
    pub.send(value)
    if isinstance(value, Tensor):
        # The ring holds the descriptor of the topic pool's copy: it is found
        # by its size, element type, shape and strides, which the tests'
        # tensors keep unusual.
        found, base = value.to_descriptor()[24:], 24
    else:
        found, base = value.as_tensor().to_descriptor(), 0
    if callable(claim):
        claim = claim(*ring_words(name, found, 16 - base, 2))
    for at, word in claim.items():
        data = struct.pack({33: "<B", 176: "<I"}.get(at, "<Q"), word)
        poke_ring(name, found, at - base, data)
        if 0 <= at - base and at - base + len(data) <= len(found):  # as the ring now holds it
            found = found[:at - base] + data + found[at - base + len(data):]
    got = sub.recv()
    assert got is not None
    return got


def outcomes_in_children(value, ops, deadline_s=60.0):
    """Runs each operation on `value` in a forked child of its own, all at
    once, and answers what each did: the exception it raised, "returned", or
    that it was still running at the deadline (a walk over claimed pixels
    takes minutes) or died."""
    children = {}
    for name, op in ops.items():
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(r)
            try:
                op(value)
                answer = "returned"
            except BaseException as e:  # noqa: BLE001 - reported to the parent
                answer = f"{type(e).__name__}: {e}"
            os.write(w, answer.encode()[:4096])
            os._exit(0)
        os.close(w)
        children[name] = (pid, r)
    ends = time.monotonic() + deadline_s
    answers = {}
    for name, (pid, r) in children.items():
        status = None
        while status is None and time.monotonic() < ends:
            done, st = os.waitpid(pid, os.WNOHANG)
            if done:
                status = os.waitstatus_to_exitcode(st)
            else:
                time.sleep(0.01)
        if status is None:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
        answers[name] = os.read(r, 4096).decode() or (
            f"still running after {deadline_s:.0f} s" if status is None else f"ended with status {status}")
        os.close(r)
    return answers


@pytest.mark.parametrize("make, claim, shown", [
    # The 4 rows of a 4x4 allocation claimed as 2^32 - 1: a walk over them
    # takes a quarter of an hour.
    (lambda: DepthImage(4, 4), {40: 2 ** 32 - 1}, "DepthImage(height=4294967295, width=4,"),
    (lambda: DepthImage(4, 4, "uint16"), {48: 2 ** 32 - 1}, "DepthImage(height=4, width=4294967295,"),
    (lambda: Image(4, 4, "rgb8"), {40: 2 ** 32 - 1}, "Image(height=4294967295, width=4,"),
    # Rows further apart than the bytes hold.
    (lambda: Image(4, 4, "rgb8"), {176: 2 ** 32 - 1}, "Image(height=4, width=4,"),
    (lambda: PointCloud(4, 3), {40: 2 ** 40}, "PointCloud(points=1099511627776, fields=3,"),
    # 2^62 points of 4 values: the element count wraps to 0 in 64 bits.
    (lambda: PointCloud(4, 3), {40: 2 ** 62, 48: 4}, "PointCloud(points=4611686018427387904, fields=4,"),
    (lambda: Tensor([37, 41], "uint8"), {40: 2 ** 40}, "Tensor(shape=[1099511627776, 41], dtype=uint8)"),
], ids=["depth-rows", "depth-columns", "image-rows", "image-step", "cloud-points", "cloud-count-wraps",
        "tensor-rows"])
def test_operations_on_a_received_value_refuse_a_claim_beyond_its_allocation(make, claim, shown):
    value = make()
    got = received_claiming(value, claim)
    assert repr(got).startswith(shown)  # what it claims is there to be read
    cls = type(value)
    answers = outcomes_in_children(got, {name: op for name, (op, _) in OPS[cls].items()})
    assert answers == {name: "ValueError: " + BEYOND[cls].format(what) for name, (_, what) in OPS[cls].items()}


OUTSIDE = {
    Image: "image data lies outside the tensor's allocation \u2014 refusing to {}",
    PointCloud: "point cloud data lies outside the tensor's allocation \u2014 refusing to {}",
    DepthImage: "depth image data lies outside the tensor's allocation \u2014 refusing to {}",
    Tensor: ("tensor descriptor is inconsistent: its offset and size name bytes outside the tensor's own "
             "allocation. Refusing to {}."),
}
KINDS = [lambda: Image(4, 4, "rgb8"), lambda: DepthImage(4, 4), lambda: PointCloud(4, 3),
         lambda: Tensor([37, 41], "uint8")]
KIND_IDS = ["image", "depth", "cloud", "tensor"]


@pytest.mark.parametrize("make", KINDS, ids=KIND_IDS)
@pytest.mark.parametrize("claim", [
    lambda offset, size: {16: offset + 2 ** 20},  # another allocation's bytes, or none
    lambda offset, size: {16: offset + 1},  # its last byte past the allocation
    lambda offset, size: {16: offset - 1} if offset else {16: 2 ** 40},  # its first byte before it
    lambda offset, size: {16: 2 ** 64 - 8},  # its end past 2^64
    lambda offset, size: {24: size + 1},  # one byte more than the allocation
], ids=["offset-elsewhere", "offset-one-past", "offset-before", "offset-wraps", "size-past"])
def test_operations_on_a_received_value_refuse_bytes_outside_its_allocation(make, claim):
    """A descriptor whose offset or size names bytes outside its slot's
    allocation, whatever dimensions it claims, is refused by every operation
    on its data at once, saying so; what it claims is still shown."""
    value = make()
    got = received_claiming(value, claim)
    cls = type(value)
    answers = outcomes_in_children(got, {**{name: op for name, (op, _) in OPS[cls].items()}, "repr": repr})
    assert answers == {"repr": "returned",
                       **{name: "ValueError: " + OUTSIDE[cls].format(what) for name, (_, what) in OPS[cls].items()}}


@pytest.mark.parametrize("make", KINDS, ids=KIND_IDS)
def test_the_same_operations_work_on_a_genuine_received_value(make):
    got = received_claiming(make(), {})
    for name, (op, _) in OPS[type(got)].items():
        op(got)


# ---- forged claims of every kind answer at once ----------------------------------------------------

EMPTY_CLAIM = ("its shape {} has an extent of 0 beside extents whose product exceeds 1048576, the most an empty "
               "tensor may name")
MORE_ELEMENTS = "its shape {} names more elements of {} bytes than the tensor's own allocation of {} bytes holds"
MORE_BYTES = "its shape/strides address more bytes than the tensor's own allocation"
# What else may be asked of a value, whatever it claims: each answers at once,
# with a result or an exception of its own.
ANSWERS = {"repr": repr, "str": str, "len": len, "bool": bool, "iteration": list, "DLPack": np.from_dlpack}
CLASS_ANSWERS = {
    Tensor: {"to_descriptor": lambda t: t.to_descriptor(), "shape": lambda t: t.shape, "numel": lambda t: t.numel,
             "is_contiguous": lambda t: t.is_contiguous(), "cuda": lambda t: t.cuda(),
             "reshape to an empty claim": lambda t: t.reshape(0, 2 ** 40)},
    Image: {"height": lambda v: v.height, "width": lambda v: v.width, "channels": lambda v: v.channels},
    DepthImage: {"height": lambda v: v.height, "width": lambda v: v.width},
    PointCloud: {"point_count": lambda v: v.point_count, "fields_per_point": lambda v: v.fields_per_point},
}
ONES = {at: 1 for at in range(56, 96, 8)}  # extents 2 to 6


@pytest.mark.parametrize("make, claim, refusal", [
    # An extent of 0 beside huge ones: no element, but numpy's list of it
    # holds a list per row, and a sum along the empty dimension a result per
    # row.
    (lambda: Tensor([37, 41], "uint8"), {40: 2 ** 31, 48: 0}, EMPTY_CLAIM.format("[2147483648, 0]")),
    (lambda: Tensor([37, 41], "uint8"), {40: 0, 48: 2 ** 40}, EMPTY_CLAIM.format("[0, 1099511627776]")),
    (lambda: Tensor([37, 41], "uint8"), {33: 3, 40: 2 ** 40, 48: 0, 56: 2 ** 40},
     EMPTY_CLAIM.format("[1099511627776, 0, 1099511627776]")),
    # Stride 0: the bytes read lie within, the elements named do not.
    (lambda: Tensor([4], "float32"), {40: 1000, 104: 0}, MORE_ELEMENTS.format("[1000]", 4, 16)),
    (lambda: Tensor([4], "float32"), {40: 2 ** 40, 104: 0}, MORE_ELEMENTS.format("[1099511627776]", 4, 16)),
    # Every dimension counts, the eighth too.
    (lambda: Tensor([37, 41], "uint8"), {33: 8, **ONES, 96: 2 ** 40},
     MORE_ELEMENTS.format("[37, 41, 1, 1, 1, 1, 1, 1099511627776]", 1, 37 * 41)),
    # A negative stride, and strides whose reach overflows.
    (lambda: Tensor([37, 41], "uint8"), {104: 2 ** 64 - 41}, MORE_BYTES),
    (lambda: Tensor([37, 41], "uint8"), {104: 2 ** 62, 112: 2 ** 62}, MORE_BYTES),
    # Images, depth images and point clouds: a dimension past those of the
    # class counts as well (their tensor views carry it), and so do their
    # extents beside an extent of 0, and the elements of a stride of 0.
    (lambda: Image(4, 4, "rgb8"), {33: 4, 64: 2 ** 40}, True),
    (lambda: DepthImage(4, 4), {33: 3, 56: 2 ** 40}, True),
    (lambda: PointCloud(4, 3), {33: 3, 56: 2 ** 40}, True),
    (lambda: Image(4, 4, "rgb8"), {40: 2 ** 32 - 1, 48: 0}, True),
    (lambda: DepthImage(4, 4, "uint16"), {40: 0, 48: 2 ** 32 - 1}, True),
    (lambda: PointCloud(4, 3), {40: 2 ** 40, 48: 0}, True),
    (lambda: PointCloud(4, 3), {40: 1000, 104: 0}, True),
    # Claims that lie within.
    (lambda: Tensor([37, 41], "uint8"), {40: 0}, None),
    (lambda: Tensor([37, 41], "uint8"), {33: 0}, None),  # no dimension: one element
    (lambda: Tensor([37, 41], "uint8"), {33: 200}, None),  # eight dimensions, the last six of 0
    (lambda: Tensor([4], "float32"), {104: 0}, None),  # the same element four times
    (lambda: Tensor([37, 41], "uint8"), {40: 1, 104: 2 ** 63 + 8}, None),  # the stride of one row
    (lambda: Tensor([37, 41], "uint8"), {40: 0, 112: 2 ** 63 + 8}, None),  # a stride no array steps by
    (lambda: Image(4, 4, "rgb8"), {33: 4, 64: 1, 128: 2 ** 63 + 8}, None),
    (lambda: Image(4, 4, "rgb8"), {33: 4, 64: 1}, None),
    (lambda: PointCloud(4, 3), {40: 0}, None),
], ids=["tensor-rows-beside-0", "tensor-columns-beside-0", "tensor-beside-0-overflow", "tensor-stride-0",
        "tensor-stride-0-huge", "tensor-eighth-dimension", "tensor-negative-stride", "tensor-reach-overflows",
        "image-extra-dimension", "depth-extra-dimension", "cloud-extra-dimension", "image-rows-beside-0",
        "depth-columns-beside-0", "cloud-points-beside-0", "cloud-stride-0", "tensor-empty", "tensor-0d",
        "tensor-ndim-200", "tensor-stride-0-within", "tensor-one-row-negative-stride", "tensor-empty-negative-stride",
        "image-extra-dimension-of-1-negative-stride", "image-extra-dimension-of-1",
        "cloud-empty"])
def test_every_operation_on_a_forged_claim_answers_at_once(make, claim, refusal):
    """Every operation answers in a time its allocation bounds: a claim that
    does not lie within is refused at once by every operation on its data,
    with a text that says why; one that does is worked on. Each runs in a
    child of its own, killed if it is still running at the deadline."""
    got = received_claiming(make(), claim)
    cls = type(got)
    ops = {name: op for name, (op, _) in OPS[cls].items()}
    others = {f"also {name}": op for name, op in {**ANSWERS, **CLASS_ANSWERS[cls]}.items()}
    answers = outcomes_in_children(got, {**ops, **others})
    assert {name: a for name, a in answers.items() if a.startswith(("still running", "ended with"))} == {}
    if refusal is None:
        # Every array export of such a claim is made, whatever stride a
        # dimension the array never steps along claims.
        exports = {"numpy", "to_numpy", "__array_interface__", "numpy.asarray", "torch"} & answers.keys()
        assert {name: answers[name] for name in exports} == dict.fromkeys(exports, "returned")
        refused = ("exceed the tensor's allocation", "tensor descriptor is inconsistent")
        assert {name: a for name, a in answers.items() if any(r in a for r in refused)} == {}
        return
    text = BEYOND[cls] if refusal is True else f"tensor descriptor is inconsistent: {refusal}. Refusing to {{}}."
    assert {name: answers[name] for name in ops} == {
        name: "ValueError: " + text.format(what) for name, (_, what) in OPS[cls].items()}
