"""Image: encodings, construction, properties, pixel access, copies, the
Tensor view, and the array side (import, zero-copy export, indexing,
arithmetic)."""

import gc
import inspect

import numpy as np
import pytest

from helpers import run_child
from tavik import DepthImage, Image, PointCloud, Tensor, TensorPool


def fnv1a32(text):
    h = 0x811C9DC5
    for b in text.encode():
        h = ((h ^ b) * 0x01000193) & 0xFFFFFFFF
    return 1 if h <= 1 else h


def global_slots():
    gc.collect()
    return TensorPool(fnv1a32("__tavik_global__")).stats()["allocated_slots"]


def test_fresh_image_properties():
    img = Image(480, 640)
    assert (img.height, img.width, img.channels, img.encoding, img.dtype) == (480, 640, 3, "rgb8", "uint8")
    assert (img.nbytes, img.step, img.timestamp_ns, img.frame_id) == (480 * 640 * 3, 1920, 0, "")
    assert img.device == "cpu" and img.is_cpu() and not img.is_cuda() and not img.is_gpu
    assert repr(Image(2, 3, "mono16")) == str(Image(2, 3, "mono16")) == \
        "Image(height=2, width=3, encoding='mono16', dtype='uint16')"
    assert Image.__doc__.startswith("TAVIK Image \u2014 zero-copy shared memory image with numpy interop.")
    assert str(inspect.signature(Image)) == "(height, width, encoding='rgb8')"
    with pytest.raises(AttributeError):
        img.height = 3


@pytest.mark.parametrize("text, encoding, channels, dtype", [
    ("L", "mono8", 1, "uint8"), ("GREY", "mono8", 1, "uint8"), ("gray16", "mono16", 1, "uint16"),
    ("YUYV", "yuv422", 2, "uint8"), ("Float", "mono32f", 1, "float32"), ("rgb32f", "rgb32f", 3, "float32"),
    ("BGRA", "bgra8", 4, "uint8"), ("bayer", "bayer_rggb8", 1, "uint8"), ("depth16", "depth16", 1, "uint16"),
])
def test_encodings(text, encoding, channels, dtype):
    img = Image(2, 3, text)
    assert (img.encoding, img.channels, img.dtype) == (encoding, channels, dtype)
    assert len(img.as_tensor().shape) == (2 if channels == 1 else 3)


@pytest.mark.parametrize("text", ["grey16", "depth32f", "rgb 8", ""])
def test_unknown_encodings(text):
    with pytest.raises(ValueError) as e:
        Image(2, 2, text)
    assert str(e.value) == (f"Unknown encoding: '{text}'. Valid: rgb8, bgr8, rgba8, bgra8, mono8, mono16, yuv422, "
                            "mono32f, rgb32f, bayer_rggb8, depth16")


def test_argument_errors():
    with pytest.raises(OverflowError) as e:
        Image(-1, 2)
    assert "while processing 'height'" in e.value.__notes__[0]
    with pytest.raises(TypeError):
        Image(2, 2, 5)


def test_frame_id_and_timestamp():
    img = Image(1, 1)
    img.set_frame_id("x" * 40)
    assert img.frame_id == "x" * 31
    img.set_frame_id("a" * 30 + "\u00e9")  # the cut never splits a character
    assert img.frame_id == "a" * 30
    img.set_timestamp_ns(2 ** 64 - 1)
    assert img.timestamp_ns == 2 ** 64 - 1


def test_pixels():
    img = Image(480, 640)
    assert img.pixel(639, 479) == b"\0\0\0"
    with pytest.raises(ValueError, match=r"^Pixel \(640, 0\) out of bounds$"):
        img.pixel(640, 0)
    with pytest.raises(ValueError, match=r"^Pixel \(0, 480\) out of bounds$"):
        img.set_pixel(0, 480, [1, 2, 3])
    assert img.set_pixel(1, 1, b"\1\2") is None  # wrong length: nothing written
    assert img.pixel(1, 1) == b"\0\0\0"
    img.set_pixel(1, 1, [1, 2, 3])
    assert img.pixel(1, 1) == b"\1\2\3"
    img.set_pixel(2, 1, bytearray(b"\4\5\6"))
    assert img.pixel(2, 1) == b"\4\5\6"
    with pytest.raises(TypeError):
        img.set_pixel(0, 0, "abc")


def test_fill_and_roi():
    img = Image(4, 4)
    img.fill([255, 0, 0])
    assert all(img.pixel(x, y) == b"\xff\0\0" for x in range(4) for y in range(4))
    img.fill([7])
    assert img.pixel(3, 3) == b"\xff\0\0"
    img.set_pixel(1, 1, [1, 1, 1])
    img.set_pixel(2, 2, [2, 2, 2])
    assert img.roi(1, 1, 2, 2) == b"\1\1\1\xff\0\0" + b"\xff\0\0\2\2\2"
    assert img.roi(0, 0, 0, 0) == b""
    with pytest.raises(ValueError, match="^ROI extends beyond image bounds$"):
        Image(1, 640).roi(630, 0, 20, 1)
    with pytest.raises(ValueError, match="ROI extends beyond image bounds"):
        img.roi(2 ** 32 - 1, 0, 2, 1)


def test_copy_from():
    img = Image(2, 2, "mono8")
    img.copy_from(b"\1\2\3\4")
    assert img.to_numpy().tolist() == [[1, 2], [3, 4]]
    with pytest.raises(TypeError):
        img.copy_from(bytearray(4))
    with pytest.raises(ValueError, match=r"^Data size \(5\) doesn't match image size \(4\)$"):
        img.copy_from(b"\0" * 5)


def test_to_cpu_shares_pixels_not_metadata():
    a = Image(2, 2)
    b = a.to_cpu()
    b.set_pixel(0, 0, [9, 9, 9])
    assert a.pixel(0, 0) == b"\t\t\t"
    b.set_frame_id("other")
    assert a.frame_id == "" and b.frame_id == "other"


def test_as_tensor_outlives_the_image():
    img = Image(2, 3, "mono16")
    t = img.as_tensor()
    assert (t.shape, t.dtype) == ([2, 3], "uint16")
    img.to_numpy()[1, 2] = 7
    del img
    gc.collect()
    assert t.numpy()[1, 2] == 7


# ---- array side ------------------------------------------------------------------------------

@pytest.mark.parametrize("shape, dtype, encoding, dims", [
    ((480, 640, 3), np.uint8, "rgb8", 3),
    ((480, 640), np.uint16, "mono16", 2),
    ((480, 640, 1), np.uint8, "mono8", 2),
    ((4, 5), np.float32, "mono32f", 2),
    ((4, 5, 4), np.uint8, "rgba8", 3),
])
def test_from_numpy_infers_the_encoding(shape, dtype, encoding, dims):
    arr = np.arange(int(np.prod(shape)), dtype=np.uint64).astype(dtype).reshape(shape)
    img = Image.from_numpy(arr)
    assert (img.height, img.width, img.encoding) == (shape[0], shape[1], encoding)
    assert len(img.as_tensor().shape) == dims
    np.testing.assert_array_equal(img.to_numpy().reshape(arr.shape), arr)
    assert not np.shares_memory(img.to_numpy(), arr)


@pytest.mark.parametrize("arr, exc, text", [
    (np.zeros((4, 4, 4), np.float32), ValueError,
     "Cannot infer encoding from shape [4, 4, 4] with dtype 'float32'. Pass encoding explicitly, e.g. "
     "Image.from_numpy(arr, 'bgr8'): the encoding its data is in, or convert the array (arr.astype(...)); each "
     "encoding takes one dtype and shape: mono8 uint8 (H, W), mono16 uint16 "
     "(H, W), rgb8 uint8 (H, W, 3), bgr8 uint8 (H, W, 3), rgba8 uint8 (H, W, 4), bgra8 uint8 (H, W, 4), yuv422 "
     "uint8 (H, W, 2), mono32f float32 (H, W), rgb32f float32 (H, W, 3), bayer_rggb8 uint8 (H, W), depth16 uint16 "
     "(H, W)"),
    (np.zeros((4, 4, 3), np.float64), ValueError,
     "Cannot infer encoding from shape [4, 4, 3] with dtype 'float64'"),
    (np.zeros((4, 4, 2), np.uint8), ValueError, "Cannot infer encoding from shape [4, 4, 2]"),
    (np.zeros(5, np.uint8), ValueError, "Expected array with 2 or 3 dimensions (H, W) or (H, W, C), got shape [5]"),
    # What numpy takes is taken, as by Tensor.from_numpy: here an int64 array.
    ([[1, 2]], ValueError, "Cannot infer encoding from shape [1, 2] with dtype 'int64'"),
])
def test_from_numpy_refusals(arr, exc, text):
    before = global_slots()
    with pytest.raises(exc) as e:
        Image.from_numpy(arr)
    if text:
        assert str(e.value).startswith(text)
    assert global_slots() == before


@pytest.mark.parametrize("cls, array", [
    (Image, np.arange(24, dtype=np.uint8).reshape(2, 4, 3)),
    (DepthImage, np.arange(8, dtype=np.float32).reshape(2, 4)),
    (PointCloud, np.arange(12, dtype=np.float32).reshape(4, 3)),
])
def test_from_numpy_takes_a_torch_tensor_as_tensor_from_numpy_does(cls, array):
    torch = pytest.importorskip("torch")
    value = cls.from_numpy(torch.from_numpy(array.copy()))
    np.testing.assert_array_equal(value.to_numpy().reshape(array.shape), array)
    assert Tensor.from_numpy(torch.from_numpy(array.copy())).tolist() == array.tolist()


def test_from_numpy_with_an_encoding_compares_only_the_byte_count():
    with pytest.raises(ValueError) as e:
        Image.from_numpy(np.zeros((2, 2), np.uint8), "rgb8")
    assert str(e.value) == ("Array data size (4) doesn't match image size (12 = 2x2x3x1): encoding 'rgb8' takes "
                            "uint8 (H, W, 3) arrays, got a uint8 array of shape [2, 2]")
    img = Image.from_numpy(np.zeros((2, 2), np.float32), "rgba8")
    assert img.encoding == "rgba8"


def test_from_numpy_of_views_and_big_endian_arrays():
    arr = np.arange(24, dtype=np.uint8).reshape(4, 6)
    img = Image.from_numpy(arr[:, ::2])
    assert img.to_numpy().tolist() == arr[:, ::2].tolist()
    big = np.array([[1, 258], [65535, 4096]], dtype=">u2")
    img = Image.from_numpy(big)
    assert img.encoding == "mono16"
    assert img.to_numpy().tolist() == [[1, 258], [65535, 4096]]
    assert img.pixel(1, 0) == (258).to_bytes(2, "little")
    read_only = np.frombuffer(bytes(range(12)), np.uint8).reshape(2, 2, 3)
    assert Image.from_numpy(read_only).to_numpy().tolist() == read_only.tolist()


def test_from_bytes():
    img = Image.from_bytes(bytes(12), 2, 2)
    assert (img.height, img.width, img.encoding) == (2, 2, "rgb8")
    img = Image.from_bytes(bytes(range(6)), 2, 3, "mono8")
    assert img.pixel(2, 1) == b"\5"
    with pytest.raises(ValueError, match=r"^Data size \(11\) doesn't match image size \(12\)$"):
        Image.from_bytes(bytes(11), 2, 2)
    with pytest.raises(TypeError) as e:
        Image.from_bytes(bytearray(12), -1, "x")
    assert "while processing 'data'" in e.value.__notes__[0]


def test_to_numpy_is_a_view():
    img = Image(2, 3, "mono16")
    a = img.to_numpy()
    assert (a.shape, a.dtype, a.strides) == ((2, 3), np.uint16, (6, 2))
    a[1, 2] = 7
    assert img.pixel(2, 1) == b"\x07\x00"
    assert a.base is img
    d1, d2 = img.__array_interface__, img.__array_interface__
    assert d1 is not d2 and d1 == d2
    assert d1["version"] == 3 and d1["__tavik_obj__"] is img
    assert list(d1) == ["shape", "typestr", "data", "strides", "version", "__tavik_obj__"]


def test_indexing():
    img = Image(3, 4)
    assert img[0, 0].dtype == np.uint8 and img[0, 0].shape == (3,)
    assert img[0:2].shape == (2, 4, 3)
    img[0, 0] = [1, 2, 3]
    assert img.pixel(0, 0) == b"\1\2\3"
    with pytest.raises(NotImplementedError, match="can't delete item"):
        del img[0]


def test_arithmetic():
    img = Image.from_numpy(np.full((2, 2, 3), 255, np.uint8))
    r = img + 1
    assert isinstance(r, Tensor) and r.dtype == "uint8" and r.numpy().max() == 0
    assert (img / 2).dtype == "float64"
    assert (img - 5).numpy()[0, 0, 0] == 250 and (img * 1).dtype == "uint8"
    with pytest.raises(TypeError):
        1 + img
    x = img
    x += 1
    assert isinstance(x, Tensor)
    assert isinstance(np.ones((2, 2, 3), np.uint8) + img, np.ndarray)


def test_exported_array_keeps_the_slot():
    before = global_slots()
    img = Image.from_numpy(np.full((8, 8, 3), 5, np.uint8))
    a = img.to_numpy()
    del img
    gc.collect()
    assert global_slots() == before + 1
    assert a.sum() == 8 * 8 * 3 * 5
    del a
    assert global_slots() == before


def test_a_forked_child_gives_back_none_of_its_parents_references():
    img = Image(4, 4)
    t = img.as_tensor()
    a = img.to_numpy()

    def child():
        nonlocal a, img, t
        mine = img.to_cpu()  # the child's own reference, given back by the child
        mine.set_pixel(0, 0, [5, 6, 7])
        del mine
        del a, img, t
        gc.collect()
        return 0

    assert run_child(child) == 0
    assert t.refcount == 2  # the image and the tensor view, as before the fork
    assert a[0, 0].tolist() == [5, 6, 7]


def test_a_cuda_image_says_how_to_read_its_pixels():
    # Only a descriptor from elsewhere can name a CUDA device: one sent on a
    # topic is marked so in the topic file before it is received.
    import os
    import struct
    from tavik import Topic
    stamp = 0x1122334455667788
    img = Image(2, 3, "rgb8")
    img.set_timestamp_ns(stamp)
    sender, receiver = Topic(Image, endpoint="cuda_image"), Topic(Image, endpoint="cuda_image")
    sender.send(img)
    path = f"/dev/shm/tavik_{os.environ['TAVIK_NAMESPACE']}/topics/cuda_image"
    with open(path, "r+b") as f:
        data = f.read()
        at = data.index(struct.pack("<Q", stamp)) - 168  # the descriptor's start
        f.seek(at + 34)  # its tensor's device kind
        f.write(b"\x01")
    got = receiver.recv()
    assert got is not None and got.is_cuda()
    with pytest.raises(TypeError, match=r"^Cannot create numpy array from CUDA image\. Use to_cpu\(\) for a CPU copy\.$"):
        got.__array_interface__
    assert got.to_cpu().is_cpu()
