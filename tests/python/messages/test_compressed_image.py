"""CompressedImage: the owned byte buffer, format cutting and the clock stamp."""

import time

import pytest

from tavik import CompressedImage


def test_defaults():
    before = time.time_ns()
    image = CompressedImage()
    assert (image.format, image.data, image.data_len(), image.width, image.height) == ("jpeg", b"", 0, 0, 0)
    assert before - 10**9 <= image.timestamp_ns <= time.time_ns() + 10**9
    assert repr(image) == "CompressedImage(jpeg, 0x0, 0 bytes)"


@pytest.mark.parametrize("given, read", [("jpeg2000", "jpeg200"), ("png", "png"), ("\u00e9" * 4, "\u00e9" * 3)])
def test_format_is_cut_to_seven_bytes(given, read):
    assert CompressedImage(given).format == read


class Bytes(bytes):
    pass


@pytest.mark.parametrize(
    "data, expected",
    [
        ([255, 216, 255], b"\xff\xd8\xff"),
        (bytearray(b"\xff\xd8"), b"\xff\xd8"),
        (Bytes(b"abc"), b"abc"),
        ((1, 2), b"\x01\x02"),
        (memoryview(b"mv"), b"mv"),
        (b"", b""),
    ],
)
def test_data_kinds(data, expected):
    image = CompressedImage(data=data, width=2, height=1)
    assert image.data == expected and image.data_len() == len(expected)
    assert repr(image) == f"CompressedImage(jpeg, 2x1, {len(expected)} bytes)"


def test_a_large_image_is_kept_intact():
    payload = bytes(range(256)) * 400  # 100 KB
    image = CompressedImage("png", payload, 640, 480)
    assert image.data == payload and image.data_len() == 102400
    assert repr(image) == "CompressedImage(png, 640x480, 102400 bytes)"


def test_assigning_data_replaces_the_buffer():
    image = CompressedImage(data=b"old bytes")
    before = image.data
    image.data = [1, 2, 3]
    assert image.data_len() == 3 and image.data == b"\x01\x02\x03"
    assert before == b"old bytes"
    with pytest.raises(OverflowError) as err:
        image.data = [1, 256]
    assert err.value.__notes__ == ["while processing 'v'"]
    assert image.data == b"\x01\x02\x03"
    with pytest.raises(AttributeError, match="property has no deleter"):
        del image.data


@pytest.mark.parametrize(
    "kwargs, error, note",
    [
        (dict(data="abc"), TypeError, "data"),
        (dict(data=[256]), OverflowError, "data"),
        (dict(data=[-1]), OverflowError, "data"),
        (dict(data=5), TypeError, "data"),
        (dict(format=b"png"), TypeError, "format"),
        (dict(width=-1), OverflowError, "width"),
    ],
)
def test_conversion_errors(kwargs, error, note):
    with pytest.raises(error) as err:
        CompressedImage(**kwargs)
    assert err.value.__notes__ == [f"while processing '{note}'"]


def test_format_is_read_only():
    image = CompressedImage()
    with pytest.raises(AttributeError):
        image.format = "png"
    image.width, image.height, image.timestamp_ns = 3, 4, 5
    assert (image.width, image.height, image.timestamp_ns) == (3, 4, 5)
