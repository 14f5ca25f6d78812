"""Tensor: creation, properties, descriptors, release, text forms; the pool
registry and TensorPool; element-type and device texts."""

import gc
import inspect
import struct

import numpy as np
import pytest

from tavik import DepthImage, Image, PointCloud, Tensor, TensorPool

DTYPES = ["float32", "float64", "float16", "bfloat16", "int8", "int16", "int32", "int64",
          "uint8", "uint16", "uint32", "uint64", "bool"]
SIZES = [4, 8, 2, 2, 1, 2, 4, 8, 1, 2, 4, 8, 1]


def pool_counts(pool_id=1):
    gc.collect()
    s = TensorPool(pool_id).stats()
    return s["allocated_slots"], s["total_refcount"]


def test_fresh_tensor_properties():
    t = Tensor([2, 3])
    u = Tensor((2, 3), "f32")
    for x in (t, u):
        assert x.shape == [2, 3]
        assert x.dtype == "float32"
        assert (x.numel, x.nbytes, x.device, x.refcount, len(x)) == (6, 24, "cpu", 1, 2)
        assert x.is_cpu() and not x.is_cuda() and not x.is_gpu and x.is_contiguous()
        assert repr(x) == str(x) == "Tensor(shape=[2, 3], dtype=float32)"
    assert Tensor.zeros([2]).numpy().tolist() == [0.0, 0.0]
    assert Tensor.empty([3], dtype="u8").dtype == "uint8"


@pytest.mark.parametrize("name, code, size", [(n, i, s) for i, (n, s) in enumerate(zip(DTYPES, SIZES))])
def test_every_element_type(name, code, size):
    t = Tensor([2, 2], name.upper())
    assert t.dtype == name
    assert t.nbytes == 4 * size
    d = t.to_descriptor()
    assert d[32] == code


@pytest.mark.parametrize("alias, canonical", [
    ("FLOAT32", "float32"), ("Float", "float32"), ("BF16", "bfloat16"), ("Byte", "uint8"), ("double", "float64"),
    ("half", "float16"), ("int", "int32"), ("long", "int64"), ("i8", "int8"), ("u64", "uint64"),
])
def test_dtype_aliases(alias, canonical):
    assert Tensor([1], alias).dtype == canonical


@pytest.mark.parametrize("text", ["boolean", "float32 ", "<f4", "complex64", ""])
def test_dtype_refusals(text):
    with pytest.raises(ValueError, match=r"^Unknown dtype: '.*'\. Valid dtypes: float32, .*byte\)$") as e:
        Tensor([1], text)
    assert f"'{text}'" in str(e.value)


@pytest.mark.parametrize("shape, exc, text", [
    ([], ValueError, "Tensor shape must have at least one dimension"),
    ([3, 0], ValueError, "Tensor dimensions must be > 0"),
    ([1] * 9, ValueError, "Tensor shape has 9 dimensions, but a tensor holds at most 8"),
    ([-1], OverflowError, None),
    (5, TypeError, None),
    ("23", TypeError, None),
])
def test_creation_refusals(shape, exc, text):
    with pytest.raises(exc) as e:
        Tensor(shape, "nonsense" if not shape else "float32")
    if text:
        assert str(e.value) == text
    if exc is TypeError:
        assert "while processing 'shape'" in getattr(e.value, "__notes__", [""])[0]


def test_empty_shape_is_reported_before_the_element_type():
    with pytest.raises(ValueError, match="at least one dimension"):
        Tensor([], "nonsense")


def test_signatures_and_docs():
    assert Tensor.__doc__.startswith("An n-dimensional array in a shared-memory tensor pool")
    assert str(inspect.signature(Tensor)) == "(shape, dtype='float32')"
    assert str(inspect.signature(Tensor.from_descriptor)) == "(pool_id, descriptor_bytes)"
    assert str(inspect.signature(Tensor.view)) == "(self, /, new_shape)"
    assert Tensor.shape.__doc__ == "Get tensor shape"
    assert Tensor.__array_interface__.__doc__.startswith("Numpy array interface for zero-copy access")
    assert str(inspect.signature(TensorPool)) == "(pool_id=1, size_mb=1024, max_slots=1024)"
    assert TensorPool.stats.__doc__ == "Get pool statistics"


def test_descriptor_layout():
    t = Tensor([4, 5], "int16")
    d = t.to_descriptor()
    assert len(d) == 168
    pool_id, slot_id, generation, offset, size = struct.unpack_from("<IIQQQ", d, 0)
    dtype, ndim, kind, reserved, index = struct.unpack_from("<BBBBI", d, 32)
    shape = struct.unpack_from("<8Q", d, 40)
    strides = struct.unpack_from("<8Q", d, 104)
    assert (pool_id, size, dtype, ndim, kind, reserved, index) == (1, 40, 5, 2, 0, 0, 0)
    assert shape[:2] == (4, 5) and strides[:2] == (10, 2) and not any(shape[2:] + strides[2:])
    assert generation >= 1 and slot_id < 1024 and offset % 64 == 0


def test_descriptor_import_shares_the_slot_and_releases_in_any_order():
    before = pool_counts()
    t = Tensor([2, 3])
    u = Tensor.from_descriptor(1, t.to_descriptor())
    assert u.to_descriptor() == t.to_descriptor()
    assert t.refcount == 2
    u.release()
    assert t.refcount == 1
    v = Tensor.from_descriptor(1, t.to_descriptor())
    t.release()
    assert v.refcount == 1
    v.release()
    assert pool_counts() == before


def test_descriptor_fields_read_leniently():
    t = Tensor([1, 1, 1, 1, 1, 1, 1, 1], "int32")
    d = bytearray(t.to_descriptor())
    d[32] = 200  # unknown element type: float32
    d[33] = 12   # more dimensions than a descriptor holds: 8
    u = Tensor.from_descriptor(1, bytes(d))
    assert u.dtype == "float32"
    assert len(u.shape) == 8


@pytest.mark.parametrize("data, exc, text", [
    (b"\0" * 167, ValueError, "Invalid descriptor size: expected 168, got 167"),
    (b"\0" * 169, ValueError, "Invalid descriptor size: expected 168, got 169"),
    (bytearray(168), TypeError, None),
    (memoryview(b"\0" * 168), TypeError, None),
])
def test_descriptor_size_and_type(data, exc, text):
    with pytest.raises(exc) as e:
        Tensor.from_descriptor(1, data)
    if text:
        assert str(e.value) == text


# ---- descriptors refused: what was found ---------------------------------------------------
# A descriptor of each kind of value (an image's, a point cloud's and a depth
# image's are in the global pool, a tensor's in pool 1), refused for each
# cause with the cause it found.

SOURCES = {
    "Image": lambda: Image(4, 4),
    "PointCloud": lambda: PointCloud(8),
    "DepthImage": lambda: DepthImage(4, 4),
    "Tensor": lambda: Tensor([8]),
}


def descriptor_of(value):
    t = value if isinstance(value, Tensor) else value.as_tensor()
    d = t.to_descriptor()
    if t is not value:
        t.release()
    return d


def pool_slot_generation(d):
    return struct.unpack_from("<IIQ", d, 0)


def dropped(make):
    """The descriptor of a value made and let go again: its slot is free."""
    value = make()
    d = descriptor_of(value)
    del value
    gc.collect()
    return d


def slot_free(make):
    d = dropped(make)
    pool, slot, generation = pool_slot_generation(d)
    return pool, d, (f"Memory error: Allocation failed: Slot freed during retain: slot {slot} of tensor pool {pool} "
                     f"held no reference when the retain began (generation {generation} matched, refcount 0): the "
                     "tensor it held had already been released"), []


def generation_moved(make):
    d = dropped(make)
    again = make()  # takes the slot given back last
    pool, slot, generation = pool_slot_generation(d)
    _, slot_now, generation_now = pool_slot_generation(descriptor_of(again))
    assert slot_now == slot and generation_now > generation
    return pool, d, (f"Memory error: Allocation failed: Generation mismatch on retain: tensor generation {generation} "
                     f"!= slot generation {generation_now} (slot has been freed and reallocated — potential "
                     "use-after-free)"), [again]


def pool_id_differs(make):
    value = make()
    d = descriptor_of(value)
    three = TensorPool(3, size_mb=1, max_slots=4)  # pool 3 exists while this object holds it
    return 3, d, (f"Memory error: Allocation failed: Pool ID mismatch: tensor belongs to pool "
                  f"{pool_slot_generation(d)[0]}, this pool is 3"), [value, three]


def slot_id_out_of_range(make):
    value = make()
    d = bytearray(descriptor_of(value))
    d[4:8] = (5000).to_bytes(4, "little")
    return pool_slot_generation(d)[0], bytes(d), ("Memory error: Allocation failed: slot_id 5000 out of range "
                                                  "(max_slots 1024) — corrupt descriptor"), [value]


def pool_missing(make):
    value = make()
    return 424242, descriptor_of(value), ("pool 424242 cannot be opened: Configuration error: Tensor pool 424242 "
                                          "does not exist"), [value]


@pytest.mark.parametrize("cause", [slot_free, generation_moved, pool_id_differs, slot_id_out_of_range, pool_missing])
@pytest.mark.parametrize("source", list(SOURCES))
def test_a_refused_descriptor_says_what_was_found(source, cause):
    pool_id, d, found, keep = cause(SOURCES[source])
    pool = pool_slot_generation(d)[0]
    before = pool_counts(pool)
    with pytest.raises(ValueError) as e:
        Tensor.from_descriptor(pool_id, d)
    assert str(e.value) == "Cannot import tensor descriptor: " + found
    assert pool_counts(pool) == before  # no reference was taken
    del keep


def test_descriptor_of_a_pool_that_does_not_exist_creates_nothing(tmp_path):
    import os
    d = bytearray(Tensor([1]).to_descriptor())
    d[0:4] = (424242).to_bytes(4, "little")
    with pytest.raises(ValueError, match="Tensor pool 424242 does not exist"):
        Tensor.from_descriptor(424242, bytes(d))
    ns = os.environ["TAVIK_NAMESPACE"]
    assert not os.path.exists(f"/dev/shm/tavik_{ns}/tensors/tensor_pool_424242")


def test_release():
    t = Tensor([2])
    assert t.release() is None
    assert t.release() is None
    assert repr(t) == "Tensor(released)"
    for get in (lambda: t.shape, lambda: t.dtype, lambda: t.refcount, lambda: t.to_descriptor(),
                lambda: t.is_cpu(), lambda: t.is_contiguous(), lambda: t.numpy(), lambda: t.view([2]),
                lambda: t.slice(0, 1), lambda: t.T, lambda: t[0], lambda: t + 1, lambda: t.sum()):
        with pytest.raises(RuntimeError, match="^TensorHandle has been released$"):
            get()
    for get in (lambda: len(t), lambda: t.reshape(2), lambda: t.flatten(), lambda: t.astype("f64"),
                lambda: t.to_float32()):
        with pytest.raises(RuntimeError, match="^Tensor has been released$"):
            get()


def test_zero_dimensional_tensor():
    t = TensorPool().alloc([])
    assert (t.shape, t.numel, len(t), t.is_contiguous(), repr(t)) == ([], 1, 0, True, "Tensor(shape=[], dtype=float32)")
    assert t.numpy().shape == ()


# ---- TensorPool ------------------------------------------------------------------------------

def test_pool_one_is_shared_and_keeps_its_geometry():
    t = Tensor((4,))
    assert TensorPool().pool_id == TensorPool(1).pool_id == 1
    assert TensorPool(1, size_mb=1024, max_slots=1024).stats()["pool_size"] == 1073741824
    assert t.refcount == 1


@pytest.mark.parametrize("kwargs, asked", [
    ({"size_mb": 16}, "size_mb=16"),
    ({"max_slots": 16}, "max_slots=16"),
    ({"size_mb": 8, "max_slots": 16}, "size_mb=8, max_slots=16"),
])
def test_an_open_pool_refuses_another_geometry(kwargs, asked):
    Tensor((4,))  # pool 1 is open
    with pytest.raises(ValueError) as e:
        TensorPool(1, **kwargs)
    assert str(e.value) == (f"TensorPool 1 is already open with size_mb=1024 and max_slots=1024; it cannot be "
                            f"reopened with {asked}. Leave out size_mb and max_slots to use it as it is, or choose "
                            f"another pool_id.")


def test_fresh_pool_stats_and_allocation():
    p = TensorPool(7, size_mb=64, max_slots=16)
    s = p.stats()
    assert list(s) == ["pool_id", "pool_size", "max_slots", "allocated_slots", "total_refcount", "used_bytes",
                       "free_bytes"]
    assert (s["pool_id"], s["pool_size"], s["max_slots"], s["allocated_slots"], s["total_refcount"]) == \
        (7, 67108864, 16, 0, 0)
    t = p.alloc((2, 3))
    s2 = p.stats()
    assert (s2["allocated_slots"], s2["total_refcount"], s2["used_bytes"]) == (1, 1, 64)  # 24 bytes, aligned
    assert s2["free_bytes"] == 67108864 - 64
    t.release()
    s3 = p.stats()
    # The region went back to the free space.
    assert (s3["allocated_slots"], s3["total_refcount"], s3["used_bytes"], s3["free_bytes"]) == (0, 0, 0, 67108864)


@pytest.mark.parametrize("args, exc, text", [
    (([2, 2], "float32", "cuda"), RuntimeError, "Allocation failed: device mismatch: requested cuda:0 but pool "
     "backend targets cpu (backend: mmap)."),
    (([2, 2], "complex64", "cuda"), ValueError, "Unknown dtype: 'complex64'"),
    (([2, 2], "float32", "metal"), ValueError, "Unknown device: 'metal'. Valid devices: cpu, cuda, cuda:0, "
     "cuda:1, ..., metal, vulkan"),
    (([1] * 9,), ValueError, "Tensor shape has 9 dimensions, but a tensor holds at most 8"),
])
def test_pool_alloc_refusals(args, exc, text):
    with pytest.raises(exc) as e:
        TensorPool().alloc(*args)
    assert str(e.value).startswith(text)


def test_pool_alloc_accepts_zero_length_dimensions():
    t = TensorPool().alloc([0, 3], "u8")
    assert (t.shape, t.nbytes) == ([0, 3], 0)
    assert t.numpy().shape == (0, 3)


EMPTY_BOUND = "has an extent of 0 beside extents whose product exceeds 1048576, the most an empty tensor may name"


@pytest.mark.parametrize("make, shape", [
    (lambda: TensorPool().alloc((0, 2 ** 20 + 1)), "[0, 1048577]"),
    (lambda: TensorPool().alloc((0, 2 ** 62)), "[0, 4611686018427387904]"),
    (lambda: TensorPool().alloc((2 ** 21, 0), "u8"), "[2097152, 0]"),
    (lambda: Tensor.from_numpy(np.zeros((0, 2 ** 21), np.uint8)), "[0, 2097152]"),
    (lambda: Image(0, 349526), "[0, 349526, 3]"),
    (lambda: PointCloud(0, 2 ** 21), "[0, 2097152]"),
    (lambda: DepthImage(2 ** 21, 0), "[2097152, 0]"),
])
def test_a_value_no_descriptor_may_claim_is_never_allocated(make, shape):
    # A received descriptor with such a shape is refused as inconsistent by
    # every use; the program's own value is refused when it is made.
    with pytest.raises(RuntimeError) as e:
        make()
    assert f"Allocation failed: shape {shape} {EMPTY_BOUND}" in str(e.value)


@pytest.mark.parametrize("make, shape", [
    (lambda: TensorPool().alloc((0, 2 ** 20)), (0, 2 ** 20)),
    (lambda: TensorPool().alloc((2 ** 10, 0, 2 ** 10), "u8"), (2 ** 10, 0, 2 ** 10)),
    (lambda: Image(0, 349525).to_numpy(), (0, 349525, 3)),
])
def test_empty_values_within_the_bound_are_made_and_used(make, shape):
    t = make()
    a = t if isinstance(t, np.ndarray) else t.numpy()
    assert a.shape == shape
    if not isinstance(t, np.ndarray):
        assert t.tolist() == a.tolist() and t.flatten().numpy().shape == (0,)


@pytest.mark.parametrize("kwargs, exc", [
    ({"size_mb": 2 ** 44}, OverflowError),
    ({"size_mb": -1}, OverflowError),
    ({"pool_id": 2 ** 32}, OverflowError),
    ({"max_slots": 2 ** 33}, RuntimeError),
    ({"size_mb": 0}, ValueError),
    ({"max_slots": 0}, ValueError),
])
def test_pool_constructor_refusals(kwargs, exc):
    with pytest.raises(exc):
        TensorPool(**{"pool_id": 11, **kwargs})


@pytest.mark.parametrize("text, ok", [
    ("CPU", True), ("Cuda", True), ("GPU:3", True), ("cuda:+2", True), ("cuda:7:junk", True),
    ("cuda:", False), ("gpu:", False), ("cuda0", False), ("metal", False), ("cuda:99999999999", False),
    (" cpu", False), ("cuda:-1", False),
])
def test_device_texts(text, ok):
    t = Tensor([1])
    if ok:
        # Parsed, then refused: a CPU tensor has no CUDA counterpart here.
        with pytest.raises(RuntimeError, match=r"^CUDA support not compiled\. .*\.cuda\(\)$"):
            t.cuda(text)
    else:
        with pytest.raises(ValueError, match=r"^Unknown device: '.*'\. Valid devices"):
            t.cuda(text)
