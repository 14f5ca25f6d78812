"""Streams of images of different sizes share one pool for as long as they
run: freed frames make room for frames of any size. The sizes are those of a
720p and a 4K camera scaled down by 4 on each side, in a pool scaled down
likewise (64 MiB), each stream keeping as many frames alive as a topic's
keep-alive window would (48 and 5)."""

import collections
import re

import pytest

from tavik import Image, PointCloud, TensorPool

from helpers import run_in_own_namespace

HD = [180, 320, 3]   # 720p / 4
UHD = [540, 960, 3]  # 4K / 4


def test_two_image_streams_of_different_sizes_share_a_pool():
    pool = TensorPool(11, size_mb=64, max_slots=64)
    streams = {"hd": (collections.deque(), HD, 48), "uhd": (collections.deque(), UHD, 5)}
    for frame in range(2000):
        # Three 720p frames to one 4K frame: 30 Hz and 10 Hz.
        frames, shape, window = streams["uhd" if frame % 4 == 3 else "hd"]
        try:
            frames.append(pool.alloc(shape, "uint8"))
        except RuntimeError as e:
            pytest.fail(f"frame {frame}: {e}")
        if len(frames) > window:
            frames.popleft()
    used = pool.stats()["used_bytes"]
    assert used == 48 * 180 * 320 * 3 + 5 * 540 * 960 * 3


def test_a_full_pool_says_so_without_pointing_at_the_file_system():
    pool = TensorPool(12, size_mb=1, max_slots=4)
    held = pool.alloc([1 << 20], "uint8")
    with pytest.raises(RuntimeError) as e:
        pool.alloc([64], "uint8")
    assert str(e.value) == ("Allocation failed: Memory error: Pool exhausted: tensor pool 12 is full: need 64 bytes, "
                            "0 of 1048576 free, the rest held by 1 live value (1.0MB). Hint: Release tensors once "
                            "done with them (Tensor.release(), or drop every reference and every array made from "
                            "them), or allocate them in a larger pool: TensorPool(pool_id, size_mb=..., "
                            "max_slots).alloc(...) with a pool id not in use (a pool keeps the size and slots it was "
                            "first made with).")
    del held


@pytest.mark.parametrize("make, kind, need", [
    (lambda: Image(40000, 40000), "Image", 40000 * 40000 * 3),
    (lambda: PointCloud(200_000_000, 3), "PointCloud", 200_000_000 * 3 * 4),
])
def test_a_value_larger_than_the_image_pool_says_the_pool_is_full(make, kind, need):
    with pytest.raises(RuntimeError) as e:
        make()
    text = str(e.value)
    assert text.startswith(f"Failed to create {kind}: Memory error: Pool exhausted: tensor pool "), text
    assert f" is full: need {need} bytes, " in text and "df -h" not in text
    # The images' pool cannot be sized: the advice is one the program can follow.
    assert text.endswith("Hint: this pool's size is fixed: hold such data in a Tensor of a pool of its own with room "
                         "for it (TensorPool(pool_id, size_mb, max_slots).alloc(...) with an unused pool id)."), text


def test_a_pool_full_of_live_images_says_to_drop_them():
    # Every image shares one pool of 1024 slots, whose size the program
    # cannot set; TensorPoolConfig is nowhere to be found in Python.
    held = []
    with pytest.raises(RuntimeError) as e:
        for _ in range(1100):
            held.append(Image(2, 2))
    text = str(e.value)
    assert "No free tensor slots available" in text, text
    assert text.endswith("Hint: Every image, point cloud and depth image shares this pool, whose size is fixed: drop "
                         "every reference to those no longer needed, and every array made from them."), text
    del held[:]
    Image(2, 2)


BACKLOGS_PROGRAM = """
from tavik import Image, Topic
# Eight topics that send, each keeping its last 128 values for its receivers
# as far as the pool has room beside them; then images held until the pool
# refuses one.
topics = [Topic(Image, endpoint=f"camera_{i}") for i in range(8)]
for _ in range(128):
    for t in topics:
        t.send(Image(4, 4))
held = []
try:
    while True:
        held.append(Image(4, 4))
except RuntimeError as e:
    print(len(held), e)
del topics, held
Image(4, 4)  # their values went with them
"""


def test_new_images_take_the_places_of_topic_backlogs_until_live_images_fill_the_pool():
    out = run_in_own_namespace(BACKLOGS_PROGRAM)
    assert out.returncode == 0, out.stderr
    made, text = out.stdout.strip().split(" ", 1)
    # The values the topics kept gave way, those kept longest first: only
    # live images fill the pool as it refuses one.
    assert int(made) == 1024, out.stdout
    assert re.fullmatch(
        r"Failed to create Image: Memory error: Pool exhausted: No free tensor slots available: tensor pool \d+ has "
        r"1024 slots, held by 1024 live values \([^)]*\)\. Hint: Every image, point cloud and depth image shares "
        r"this pool, whose size is fixed: drop every reference to those no longer needed, and every array made from "
        r"them\.", text), text
