"""The zero-copy arrays of Tensor.numpy() and of to_numpy() and item access on
Image, PointCloud and DepthImage are the arrays numpy.asarray builds from the
objects' array interfaces: same shape, element type, strides, address and
flags, writable, with the object as their base, for every element type and
layout, including the ones numpy cannot take directly (bfloat16, empty)."""

import gc
import struct

import numpy as np
import pytest

from tavik import DepthImage, Image, PointCloud, Tensor, TensorPool

DTYPES = ["float32", "float64", "float16", "bfloat16", "int8", "int16", "int32", "int64", "uint8", "uint16",
          "uint32", "uint64", "bool"]


def transposed(t):
    """A second tensor over t's slot with its two dimensions swapped."""
    d = bytearray(t.to_descriptor())
    rows, cols = struct.unpack_from("<2Q", d, 40)
    row_stride, col_stride = struct.unpack_from("<2Q", d, 104)
    struct.pack_into("<2Q", d, 40, cols, rows)
    struct.pack_into("<2Q", d, 104, col_stride, row_stride)
    return Tensor.from_descriptor(1, bytes(d))


def exported(obj):
    return obj.numpy() if isinstance(obj, Tensor) else obj.to_numpy()


CASES = [pytest.param(lambda d=d: Tensor([3, 5], d), id=f"tensor-{d}") for d in DTYPES] + [
    pytest.param(lambda: Tensor([1]).reshape([]), id="tensor-0d"),
    pytest.param(lambda: transposed(Tensor([4, 6], "int16")), id="tensor-transposed"),
    pytest.param(lambda: Tensor([6, 4], "uint8").slice(1, 5), id="tensor-slice"),
    pytest.param(lambda: Tensor([1] * 8, "float64"), id="tensor-8d"),
    pytest.param(lambda: Tensor.from_numpy(np.zeros((0, 3), np.float32)), id="tensor-empty"),
    pytest.param(lambda: Image(4, 6, "rgb8"), id="image-rgb8"),
    pytest.param(lambda: Image(4, 6, "mono16"), id="image-mono16"),
    pytest.param(lambda: Image(3, 5, "mono8"), id="image-mono8"),
    pytest.param(lambda: Image(2, 3, "mono32f"), id="image-mono32f"),
    pytest.param(lambda: PointCloud(7, 4, "float64"), id="cloud-float64"),
    pytest.param(lambda: PointCloud(5, dtype="uint8"), id="cloud-uint8"),
    pytest.param(lambda: DepthImage(3, 4), id="depth-float32"),
    pytest.param(lambda: DepthImage(3, 4, "uint16"), id="depth-uint16"),
]


@pytest.mark.parametrize("make", CASES)
def test_exported_array_is_the_interface_array(make):
    obj = make()
    a = exported(obj)
    b = np.asarray(obj)
    assert type(a) is np.ndarray
    assert (a.shape, a.dtype, a.strides) == (b.shape, b.dtype, b.strides)
    assert a.__array_interface__["data"] == b.__array_interface__["data"]
    assert a.flags == b.flags and a.flags.writeable and not a.flags.owndata
    assert a.base is obj and b.base is obj
    assert np.shares_memory(a, b) == (a.size > 0)


@pytest.mark.parametrize("make", CASES[-8:])
def test_item_access_goes_through_the_same_array(make):
    obj = make()
    obj[0] = 3
    assert (obj[0] == 3).all()
    assert np.shares_memory(obj[0], exported(obj))
    with pytest.raises(NotImplementedError, match="can't delete item"):
        del obj[0]


def test_numpy_pins_the_slot_once_and_the_array_outlives_everything():
    gc.collect()
    before = TensorPool(1).stats()["allocated_slots"]
    t = Tensor([16], "int32")
    arrays = [t.numpy() for _ in range(3)]
    assert t.refcount == 2  # the handle and one pin, replaced by each export
    t.release()
    del t
    gc.collect()
    arrays[0][:] = 5
    assert arrays[2].sum() == 80
    del arrays
    gc.collect()
    assert TensorPool(1).stats()["allocated_slots"] == before


def test_image_array_outlives_the_image_and_keeps_its_slot():
    img = Image(2, 2, "rgb8")
    a = img.to_numpy()
    a[:] = 9
    del img
    gc.collect()
    assert a.base.pixel(1, 1) == b"\x09\x09\x09"
    assert a.sum() == 9 * 12
