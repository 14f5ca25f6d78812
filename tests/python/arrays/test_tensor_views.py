"""Tensor views (each a new Tensor over the same slot with a reference of its
own) and the members that index through the numpy array."""

import numpy as np
import pytest

from tavik import Tensor


@pytest.mark.parametrize("make, shape", [
    (lambda t: t.view([3, 2]), [3, 2]),
    (lambda t: t.reshape(6), [6]),
    (lambda t: t.reshape([1, 6]), [1, 6]),
    (lambda t: t.reshape((1, 6)), [1, 6]),
    (lambda t: t.reshape(1, 6), [1, 6]),
    (lambda t: t.reshape(range(6, 7)), [6]),
    (lambda t: t.reshape(np.array([2, 3])), [2, 3]),
    (lambda t: t.flatten(), [6]),
    (lambda t: t.unsqueeze(0), [1, 2, 3]),
    (lambda t: t.unsqueeze(2), [2, 3, 1]),
    (lambda t: t.unsqueeze(-1), [2, 3, 1]),
    (lambda t: t.unsqueeze(-3), [1, 2, 3]),
    (lambda t: t.slice(1, 2), [1, 3]),
])
def test_views_share_the_slot(make, shape):
    t = Tensor([2, 3])
    v = make(t)
    assert v.shape == shape
    assert t.refcount == 2
    del v
    assert t.refcount == 1
    make(t).numpy().reshape(-1)[-1] = 5.0
    assert t.numpy().reshape(-1)[-1] == 5.0


@pytest.mark.parametrize("call, exc, text", [
    (lambda t: t.reshape(-1, 3), ValueError, "reshape dimensions must be non-negative"),
    (lambda t: t.reshape([-1, 3]), ValueError, "reshape dimensions must be non-negative"),
    (lambda t: t.reshape(4, 2), ValueError,
     "Cannot reshape: tensor must be contiguous and new shape must have same number of elements"),
    (lambda t: t.reshape("6"), ValueError, "reshape expects int dimensions or a list/tuple"),
    (lambda t: t.reshape(2.0), ValueError, "reshape expects int dimensions or a list/tuple"),
    (lambda t: t.reshape([2.0, 3]), ValueError, "reshape expects int dimensions or a list/tuple"),
    (lambda t: t.reshape(None), ValueError, "reshape expects int dimensions or a list/tuple"),
    (lambda t: t.reshape(2.0, 3), TypeError, None),
    (lambda t: t.reshape(2 ** 64, 1), OverflowError, None),
    (lambda t: t.view([-6]), OverflowError, None),
    (lambda t: t.view([1] * 5 + [6, 1, 1, 1]), ValueError,
     "Cannot reshape: tensor must be contiguous and new shape must have same number of elements: the new shape "
     "has 9 dimensions, but a tensor holds at most 8"),
    (lambda t: t.unsqueeze(3), ValueError, "dim 3 out of range for 2-d tensor"),
    (lambda t: t.unsqueeze(-4), ValueError, "dim -1 out of range for 2-d tensor"),
    (lambda t: t.slice(2, 2), ValueError, "Invalid slice range"),
    (lambda t: t.slice(2, 1), ValueError, "Invalid slice range"),
    (lambda t: t.slice(0, 5), ValueError, "Invalid slice range"),
    (lambda t: t.slice(-1, 2), OverflowError, None),
])
def test_view_refusals(call, exc, text):
    t = Tensor([2, 3])
    with pytest.raises(exc) as e:
        call(t)
    if text:
        assert str(e.value) == text
    assert t.refcount == 1


@pytest.mark.parametrize("call, shape", [
    (lambda t: t.reshape(2 ** 31, 0), [0, 3]),
    (lambda t: t.view([0, 2 ** 21]), [0, 3]),
    (lambda t: t.reshape([2 ** 40, 0, 2 ** 40]), [0, 3]),
    (lambda t: t.flatten().view([3, 0, 2 ** 20]), [3, 0]),
], ids=["reshape-rows", "view-columns", "reshape-overflows", "view-of-a-view"])
def test_views_naming_more_than_an_empty_tensor_may_are_refused(call, shape):
    # An empty view reads no byte, but a list of it, or a sum along its
    # empty dimension, would hold an item per position it names.
    t = Tensor.from_numpy(np.zeros(shape, np.float32))
    with pytest.raises(ValueError) as e:
        call(t)
    assert str(e.value).startswith("Cannot reshape: the new shape [")
    assert str(e.value).endswith(
        "] has an extent of 0 beside extents whose product exceeds 1048576, the most an empty tensor may name")
    assert t.refcount == 1
    assert t.reshape(2 ** 10, 0, 2 ** 10).numpy().shape == (2 ** 10, 0, 2 ** 10)


def test_reshape_to_no_dimensions():
    z = Tensor([1]).reshape()
    assert (z.shape, z.numel) == ([], 1)
    with pytest.raises(ValueError, match="Cannot reshape"):
        Tensor([2]).reshape()


@pytest.mark.parametrize("shape, squeezed", [([1, 3, 1], [3]), ([1, 1], [1]), ([3], [3])])
def test_squeeze(shape, squeezed):
    assert Tensor(shape).squeeze().shape == squeezed


def test_unsqueeze_of_eight_dimensions_is_refused():
    with pytest.raises(ValueError, match="holds at most 8"):
        Tensor([1] * 8).unsqueeze(0)


def test_views_of_non_contiguous_tensors():
    t = Tensor([4, 2])
    s = t.slice(1, 3)
    assert (s.shape, s.nbytes) == ([2, 2], 16)
    t.numpy()[1, 0] = 3.0
    assert s.numpy()[0, 0] == 3.0
    assert s.is_contiguous()
    # A column view through a descriptor with a wider stride is not contiguous.
    d = bytearray(t.to_descriptor())
    d[104:112] = (16).to_bytes(8, "little")  # rows 0 and 2 of the 4 x 2 tensor
    d[40:48] = (2).to_bytes(8, "little")
    c = Tensor.from_descriptor(1, bytes(d))
    assert not c.is_contiguous()
    for call, text in [(lambda: c.flatten(), "Cannot flatten: tensor must be contiguous"),
                       (lambda: c.squeeze(), "Cannot squeeze: tensor must be contiguous"),
                       (lambda: c.unsqueeze(0), "Cannot unsqueeze: tensor must be contiguous")]:
        with pytest.raises(ValueError, match=f"^{text}$"):
            call()


def test_view_outlives_its_source():
    t = Tensor([2, 3])
    v = t.flatten()
    t.release()
    v.numpy()[0] = 1.5
    assert v.numpy()[0] == 1.5
    with pytest.raises(RuntimeError, match="^Tensor has been released$"):
        t.reshape(6)
    with pytest.raises(RuntimeError, match="^TensorHandle has been released$"):
        t.view([6])


def test_numpy_backed_members():
    t = Tensor([2, 3])
    assert isinstance(t.T, np.ndarray) and t.T.shape == (3, 2)
    assert np.shares_memory(t.T, t.numpy())
    assert Tensor([2, 3, 4]).T.shape == (4, 3, 2)
    assert isinstance(t[0], np.ndarray) and t[0].shape == (3,)
    assert isinstance(t[0, 0], np.floating)
    t[:, 1] = 7
    assert t.tolist() == [[0.0, 7.0, 0.0], [0.0, 7.0, 0.0]]
    t[0:1] += 1
    assert t.tolist()[0] == [1.0, 8.0, 1.0]
    with pytest.raises(NotImplementedError, match="can't delete item"):
        del t[0]
    assert Tensor([2, 2], "int32").tolist() == [[0, 0], [0, 0]]
