"""Tensor and the array libraries: one-copy import from numpy, zero-copy export
to numpy and torch with the slot pinned by the exporting object, and the
refusals of exports that would read outside the tensor or a slot it does not
hold."""

import gc
import struct

import numpy as np
import pytest

from helpers import run_child
from tavik import Tensor, TensorPool

torch = pytest.importorskip("torch")


def pool_counts(pool_id=1):
    gc.collect()
    s = TensorPool(pool_id).stats()
    return s["allocated_slots"], s["total_refcount"]


def with_descriptor(t, **fields):
    """t's descriptor with some fields replaced, imported as a new tensor."""
    d = bytearray(t.to_descriptor())
    for name, value in fields.items():
        if name == "shape":
            struct.pack_into("<8Q", d, 40, *(list(value) + [0] * (8 - len(value))))
            d[33] = len(value)
        elif name == "strides":
            struct.pack_into("<8Q", d, 104, *(list(value) + [0] * (8 - len(value))))
        elif name == "size":
            struct.pack_into("<Q", d, 24, value)
        elif name == "device_kind":
            d[34] = value
    return Tensor.from_descriptor(1, bytes(d))


def test_from_numpy_copies_once_and_numpy_shares_memory():
    src = np.arange(6, dtype=np.float32).reshape(2, 3)
    t = Tensor.from_numpy(src)
    assert (t.shape, t.dtype, t.nbytes) == ([2, 3], "float32", 24)
    a = t.numpy()
    np.testing.assert_array_equal(a, src)
    assert not np.shares_memory(a, src)
    a[1, 2] = 42
    assert t.numpy()[1, 2] == 42
    assert a.base is t


@pytest.mark.parametrize("src, shape, dtype", [
    (np.asfortranarray(np.arange(6, dtype=np.int32).reshape(2, 3)), [2, 3], "int32"),
    (np.arange(12, dtype=np.float64)[::2], [6], "float64"),
    ([1, 2, 3], [3], "int64"),
    (np.array([True, False]), [2], "bool"),
    (np.zeros((0, 4), dtype=np.uint16), [0, 4], "uint16"),
    (np.float16(1.5), [1], "float16"),  # ascontiguousarray gives at least one dimension
    (np.zeros((1,) * 8, dtype=np.int8), [1] * 8, "int8"),
])
def test_from_numpy_layouts(src, shape, dtype):
    t = Tensor.from_numpy(src)
    assert (t.shape, t.dtype) == (shape, dtype)
    np.testing.assert_array_equal(t.numpy(), np.asarray(src))


@pytest.mark.parametrize("src, text", [
    (np.zeros(2, dtype=np.complex64), "Unsupported numpy dtype: '<c8'"),
    (np.zeros(2, dtype=">f4"), "Unsupported numpy dtype: '>f4'"),
    (np.array([object()]), "Unsupported numpy dtype: '|O'"),
    (np.zeros((1,) * 9, dtype=np.uint8), "Tensor shape has 9 dimensions, but a tensor holds at most 8"),
])
def test_from_numpy_refusals_leave_nothing_allocated(src, text):
    before = pool_counts()
    with pytest.raises(ValueError) as e:
        Tensor.from_numpy(src)
    assert str(e.value).startswith(text)
    assert pool_counts() == before


def test_array_interface_dictionary_and_pin():
    t = Tensor([2, 3])
    d = t.__array_interface__
    assert list(d) == ["shape", "typestr", "data", "strides", "version", "__tavik_obj__"]
    assert (d["shape"], d["typestr"], d["strides"], d["version"]) == ((2, 3), "<f4", (12, 4), 3)
    assert d["data"][1] is False and d["data"][0] != 0
    assert d["__tavik_obj__"] is t
    assert t.refcount == 2
    t.__array_interface__
    assert t.refcount == 2  # the pin is replaced, not added


@pytest.mark.parametrize("dtype, typestr", [("bool", "|b1"), ("bfloat16", "<V2"), ("uint8", "|u1"),
                                            ("float16", "<f2")])
def test_array_interface_typestr(dtype, typestr):
    assert Tensor([2], dtype).__array_interface__["typestr"] == typestr


def test_exported_array_keeps_the_slot_after_release_and_drop():
    before = pool_counts()
    t = Tensor([4], "int32")
    a = t.numpy()
    t.release()
    assert pool_counts()[0] == before[0] + 1  # the pin holds the slot
    a[:] = [1, 2, 3, 4]
    with pytest.raises(RuntimeError, match="TensorHandle has been released"):
        t.numpy()
    del t
    gc.collect()
    assert a.tolist() == [1, 2, 3, 4]
    assert pool_counts()[0] == before[0] + 1
    del a
    gc.collect()
    assert pool_counts() == before


def test_torch_view_shares_memory():
    t = Tensor([3, 2], "float32")
    a = t.numpy()
    x = t.torch()
    assert x.data_ptr() == a.ctypes.data
    assert x.shape == (3, 2) and x.dtype == torch.float32
    x[2, 1] = 7.0
    assert a[2, 1] == 7.0
    t.release()
    del t, a
    gc.collect()
    assert x[2, 1].item() == 7.0  # the torch tensor keeps the slot alive


@pytest.mark.parametrize("dtype, torch_dtype", [
    ("bfloat16", "bfloat16"), ("bool", "bool"), ("uint16", "uint16"), ("int8", "int8"), ("float64", "float64"),
])
def test_torch_element_types(dtype, torch_dtype):
    t = Tensor([2, 2], dtype)
    x = t.torch()
    assert x.dtype == getattr(torch, torch_dtype)
    assert x.data_ptr() == t.__array_interface__["data"][0]


def test_torch_on_a_released_tensor_fails_before_importing():
    t = Tensor([1])
    t.release()
    with pytest.raises(RuntimeError, match="TensorHandle has been released"):
        t.torch()


def test_bounds_check_of_imported_descriptors():
    t = Tensor([4, 4], "uint8")
    with pytest.raises(ValueError, match="^tensor descriptor is inconsistent: its shape/strides address more bytes"):
        with_descriptor(t, strides=[64, 1]).numpy()
    with pytest.raises(ValueError, match="inconsistent"):
        with_descriptor(t, strides=[2 ** 62, 1]).__array_interface__
    # An empty view reads nothing, whatever its strides.
    assert with_descriptor(t, shape=[0, 4], strides=[64, 1]).numpy().shape == (0, 4)


def test_descriptor_outside_its_slot_is_not_exported():
    t = Tensor([4], "uint8")
    big = with_descriptor(t, shape=[4096], strides=[1], size=4096)
    with pytest.raises(ValueError, match="^tensor descriptor is inconsistent: its offset and size name bytes outside "
                                         "the tensor's own allocation"):
        big.numpy()


def test_cuda_interfaces_are_refused():
    t = Tensor([2])
    with pytest.raises(TypeError, match=r"^Tensor is not on CUDA device\. Use __array_interface__ for CPU tensors\.$"):
        t.__cuda_array_interface__
    on_cuda = with_descriptor(t, device_kind=1)
    with pytest.raises(RuntimeError, match="no device pointer"):
        on_cuda.__cuda_array_interface__
    # Nothing here reads it: the refusals say so, and what works instead.
    no_view = ("The tensor names a CUDA device, and this build, whose tensor pools hold host memory only, cannot read "
               "one (nor can .cpu() or torch here); have its sender send a CPU tensor instead")
    for read, head in [(lambda: on_cuda.__array_interface__, "Cannot create numpy array from CUDA tensor."),
                       (on_cuda.numpy, "Cannot convert CUDA tensor to numpy."),
                       (on_cuda.torch, "Cannot convert CUDA tensor to numpy.")]:
        with pytest.raises(TypeError) as info:
            read()
        assert str(info.value) == f"{head} {no_view}"
    device_text = ("CUDA support not compiled. The tensor names a CUDA device, and this build, whose tensor pools hold "
                   "host memory only, cannot copy from one")
    with pytest.raises(RuntimeError) as info:
        on_cuda.cpu()
    assert str(info.value) == device_text
    assert on_cuda.is_gpu and on_cuda.is_cuda() and on_cuda.device == "cuda:0"
    assert on_cuda.cuda().device == "cuda:0"  # the same device: another object over the slot
    with pytest.raises(RuntimeError) as info:
        on_cuda.cuda("cuda:1")
    assert str(info.value) == device_text
    with pytest.raises(RuntimeError) as info:
        t.cuda()
    assert str(info.value) == ("CUDA support not compiled. Tensor pools hold host memory only; for a copy on a CUDA "
                               "device use torch: t.torch().cuda()")


def test_cpu_is_another_object_over_the_same_slot():
    t = Tensor([3])
    c = t.cpu()
    assert c is not t
    assert c.to_descriptor() == t.to_descriptor()
    assert t.refcount == 2
    c.numpy()[0] = 9
    assert t.numpy()[0] == 9


def test_exports_of_a_slot_no_longer_held_are_refused():
    t = Tensor([8])
    view = t.view([8])
    view_desc = view.to_descriptor()
    view.release()
    t.release()
    # The slot went back to the pool; reuse it so the old generation is stale.
    fresh = Tensor([8])
    assert fresh.to_descriptor()[4:8] == view_desc[4:8]
    with pytest.raises(ValueError, match="Cannot import tensor descriptor"):
        Tensor.from_descriptor(1, view_desc)


def test_soak_of_views_and_exports_returns_the_pool_to_where_it_started():
    before = pool_counts()
    t = Tensor([64, 64], "float32")
    for i in range(2000):
        v = t.reshape(4096).view([64, 64]).slice(1, 3)
        a = v.numpy()
        x = v.torch()
        a[0, 0] = i
        assert x[0, 0].item() == i
        t.astype("float32").cpu().flatten().squeeze()
        del v, a, x
    del t
    gc.collect()
    assert pool_counts() == before


def test_a_forked_child_gives_back_none_of_its_parents_references():
    t = Tensor([16], "uint8")
    a = t.numpy()
    v = t.flatten()
    assert t.refcount == 3

    def child():
        nonlocal a, v, t
        mine = t.reshape(16)  # the child's own reference, given back by the child
        mine.numpy()[0] = 7
        del mine
        if t.refcount != 6:  # the parent's three and the child's own three
            return 1
        t.numpy()  # replaces the inherited pin with one of the child's
        t.release()
        del a, v, t
        gc.collect()
        return 0

    assert run_child(child) == 0
    assert t.refcount == 3
    assert a[0] == 7
