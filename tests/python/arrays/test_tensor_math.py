"""Tensor arithmetic, comparisons, reductions and element-type conversion:
numpy computes, results are new tensors in pool 1; a conversion to the same
element type is a view."""

import numpy as np
import pytest

from tavik import Tensor, TensorPool


def test_addition_gives_a_new_tensor():
    t = Tensor([2, 3])
    r = t + 1
    assert isinstance(r, Tensor)
    assert (r.shape, r.dtype, r.refcount) == ([2, 3], "float32", 1)
    assert r.tolist() == [[1.0] * 3] * 2
    assert t.tolist() == [[0.0] * 3] * 2
    assert r.to_descriptor()[4:8] != t.to_descriptor()[4:8]


def test_tensor_operands_broadcast_and_refuse_mismatches():
    t = Tensor.from_numpy(np.ones((2, 3), dtype=np.float32))
    r = t + Tensor.from_numpy(np.arange(3, dtype=np.float32))
    assert r.tolist() == [[1.0, 2.0, 3.0]] * 2
    with pytest.raises(ValueError, match="broadcast"):
        t + Tensor([4])


@pytest.mark.parametrize("op, expected", [
    (lambda t: t - 1, [[1.0, 2.0], [3.0, 4.0]]),
    (lambda t: t * 2, [[4.0, 6.0], [8.0, 10.0]]),
    (lambda t: t / 2, [[1.0, 1.5], [2.0, 2.5]]),
    (lambda t: -t, [[-2.0, -3.0], [-4.0, -5.0]]),
])
def test_operators(op, expected):
    t = Tensor.from_numpy(np.array([[2, 3], [4, 5]], dtype=np.float32))
    assert op(t).tolist() == expected


def test_reflected_operations():
    t = Tensor([2])
    with pytest.raises(TypeError):
        2 + t
    arr = np.ones(2, dtype=np.float32)
    r = arr + t
    assert isinstance(r, np.ndarray)
    x = t
    x += 1
    assert x is not t and t.tolist() == [0.0, 0.0] and x.tolist() == [1.0, 1.0]


def test_promotions_and_numpy_refusals():
    assert (Tensor([2], "int32") / 2).dtype == "float64"
    lt = Tensor([2]) < 1
    assert lt.dtype == "bool" and lt.tolist() == [True, True]
    assert (-Tensor.from_numpy(np.array([1, 2], dtype=np.uint8))).tolist() == [255, 254]
    with pytest.raises(TypeError):
        -Tensor([2], "bool")


@pytest.mark.parametrize("op, expected", [
    (lambda a, b: a < b, [True, False, False]),
    (lambda a, b: a <= b, [True, True, False]),
    (lambda a, b: a == b, [False, True, False]),
    (lambda a, b: a != b, [True, False, True]),
    (lambda a, b: a > b, [False, False, True]),
    (lambda a, b: a >= b, [False, True, True]),
])
def test_comparisons_are_element_wise(op, expected):
    a = Tensor.from_numpy(np.array([1, 2, 3], dtype=np.int32))
    b = Tensor.from_numpy(np.array([2, 2, 2], dtype=np.int32))
    r = op(a, b)
    assert isinstance(r, Tensor) and r.dtype == "bool" and r.tolist() == expected


def test_reductions():
    t = Tensor.from_numpy(np.arange(6, dtype=np.int32).reshape(2, 3))
    s = t.sum()
    assert (s.shape, s.dtype, s.tolist()) == ([1], "int64", [15])
    assert t.sum(dim=1).tolist() == [3, 12]
    assert t.sum(dim=-1).tolist() == [3, 12]
    assert t.mean().dtype == "float64"
    assert t.max(0).tolist() == [3, 4, 5] and t.max().dtype == "int32"
    assert t.min(dim=None).tolist() == [0]
    with pytest.raises(np.exceptions.AxisError):
        t.sum(dim=2)
    with pytest.raises(ValueError):
        TensorPool().alloc([0]).max()
    with pytest.raises(TypeError) as e:
        t.sum(dim="0")
    assert "while processing 'dim'" in e.value.__notes__[0]


def test_same_type_conversion_is_a_view():
    t = Tensor([3])
    for i, convert in enumerate([lambda: t.astype("float32"), lambda: t.astype("F32"), t.to_float32]):
        v = convert()
        assert t.refcount == 2
        v.numpy()[i] = 4.0
        del v
        assert t.refcount == 1
    assert t.tolist() == [4.0, 4.0, 4.0]


@pytest.mark.parametrize("text, dtype", [
    ("float16", "float16"), ("float", "float32"), ("double", "float64"), ("int", "int32"), ("byte", "uint8"),
    ("f16", "float16"), ("i8", "int8"), ("BOOL", "bool"),
])
def test_conversions_use_the_canonical_type(text, dtype):
    t = Tensor.from_numpy(np.array([1, 2], dtype=np.int16))
    r = t.astype(text)
    assert r.dtype == dtype
    assert r.refcount == 1


def test_shortcut_conversions_and_refusals():
    t = Tensor.from_numpy(np.array([1.5, 300.0], dtype=np.float32))
    assert t.to_int32().tolist() == [1, 300]
    assert t.to_float16().dtype == "float16"
    assert t.to_uint8().dtype == "uint8"
    with pytest.raises(ValueError, match="Unknown dtype: 'complex64'"):
        t.astype("complex64")
    with pytest.raises(TypeError):
        t.astype("bfloat16")
    with pytest.raises(TypeError):
        t.astype(3)
