"""The system's own texts begin the messages that carry them, a clearer
detail after them: lookups at a time between frames that have no data or no
chain, or outside a frame's history, a tensor pool that cannot be made,
arrays whose shape gives no image or cannot be held, and times and rates a
node cannot be given."""

import math
import os
import struct

import numpy as np
import pytest

from scheduler_nodes import Counter
from tavik import DepthImage, Image, PointCloud, Scheduler, TensorPool, Transform, TransformFrame
from tavik._tavik import TavikTransformError

SERIALIZATION = "Communication error: Communication serialization failed: "
POOL_ID = 4201  # a pool no other test of this process uses
POOL_FILE = f"/dev/shm/tavik_{os.environ['TAVIK_NAMESPACE']}/tensors/tensor_pool_{POOL_ID}"


@pytest.fixture
def tree():
    """world (0) <- base (1, with data) <- c (2, no data); island (3) alone."""
    t = TransformFrame()
    t.register_frame("world")
    t.register_frame("base", "world")
    t.update_transform("base", Transform.from_translation([1.0, 0.0, 0.0]), 100)
    t.register_frame("c", "base")
    t.register_frame("island")
    return t


@pytest.fixture
def other_format_pool():
    """A file of pool POOL_ID in the pool format before this one."""
    os.makedirs(os.path.dirname(POOL_FILE), exist_ok=True)
    with open(POOL_FILE, "wb") as f:
        f.write(struct.pack("<QII", 0x544156494B5F5450, 10, POOL_ID).ljust(65536, b"\0"))
    yield lambda: TensorPool(POOL_ID)
    os.unlink(POOL_FILE)


NO_DATA = "Failed to compose transform chain between frame 2 and frame 0"
NO_CHAIN = "No transform path between frame 2 and frame 3"

# What is asked, the class raised, the text its message begins with, and
# the detail that follows it.
CASES = {
    "strict, no data": (lambda t: t.tf_at_strict("c", "world", 100), RuntimeError, SERIALIZATION + NO_DATA,
                        ": No transform path between 'c' and 'world':\n  'c': no transform data published"),
    "tolerance, no data": (lambda t: t.tf_at_with_tolerance("c", "world", 100, 10), RuntimeError,
                           SERIALIZATION + NO_DATA, ": No transform path between 'c' and 'world':\n"),
    "strict, no chain": (lambda t: t.tf_at_strict("c", "island", 100), RuntimeError, SERIALIZATION + NO_CHAIN,
                         ": Frames 'c' and 'island' are in disconnected trees"),
    "tolerance, no chain": (lambda t: t.tf_at_with_tolerance("c", "island", 100, 10), RuntimeError,
                            SERIALIZATION + NO_CHAIN, ": Frames 'c' and 'island' are in disconnected trees"),
    "pool not made": (lambda make: make(), RuntimeError,
                      "Failed to create tensor pool: Configuration error: Tensor pool version mismatch: expected 11, "
                      "got 10",
                      ". Common causes: pool size too large, insufficient system memory, or invalid tensor "
                      "dimensions"),
}


@pytest.mark.parametrize("case", CASES)
def test_the_text_begins_its_message(case, request):
    ask, raised, head, detail = CASES[case]
    subject = request.getfixturevalue("other_format_pool" if case == "pool not made" else "tree")
    with pytest.raises(raised) as e:
        ask(subject)
    text = str(e.value)
    assert type(e.value) is raised and text.startswith(head), text
    assert detail in text[len(head):], text


def tall(rows, cols):
    """An array of rows x cols bytes, all one byte: no memory behind them."""
    return np.lib.stride_tricks.as_strided(np.zeros(1, np.uint8), shape=(rows, cols), strides=(0, 0))


def history():
    """Frame 'r' (id 1) under 'world', with transforms at 1000 and 3000 ns."""
    t = TransformFrame()
    t.register_frame("world")
    t.register_frame("r", "world")
    for stamp in (1000, 3000):
        t.update_transform("r", Transform.from_translation([1.0, 0.0, 0.0]), stamp)
    return t


def scheduler_with(name):
    sched = Scheduler()
    sched.add(Counter(name))
    return sched


U32 = 2**32
SECONDS = " expected a number of seconds from 0 to 9.2e9 (about 292 years), got "
EXTRAPOLATION = "Transform error: Extrapolation on frame '1': requested 5000ns, buffer range [1000ns..3000ns]"

# What is called, the class raised, the text its message begins with, and
# the detail that follows it.
HEADS = {
    "encoding not inferred": (lambda: Image.from_numpy(np.zeros((4, 4, 2), np.uint8)), ValueError,
                              "Cannot infer encoding from shape [4, 4, 2] with dtype 'uint8'. Pass encoding "
                              "explicitly, e.g. Image.from_numpy(arr, 'bgr8')",
                              "each encoding takes one dtype and shape: mono8 uint8 (H, W)"),
    "strict lookup outside the history": (lambda: history().tf_at_strict("r", "world", 5000), TavikTransformError,
                                          EXTRAPOLATION, " (frame 1 is 'r')\n  hint: Requested timestamp"),
    "tolerant lookup outside the history": (lambda: history().tf_at_with_tolerance("r", "world", 5000, 10),
                                            TavikTransformError, EXTRAPOLATION, " (frame 1 is 'r')\n  hint: "),
    "image too tall": (lambda: Image.from_numpy(tall(U32, 1)), ValueError, "Height 4294967296 exceeds u32::MAX",
                       ": expected a height of at most 4294967295, got 4294967296"),
    "image too wide": (lambda: Image.from_numpy(tall(1, U32)), ValueError, "Width 4294967296 exceeds u32::MAX",
                       ": expected a width of at most 4294967295, got 4294967296"),
    "depth image too tall": (lambda: DepthImage.from_numpy(tall(U32, 1)), ValueError,
                             "Height 4294967296 exceeds u32::MAX", ": expected a height"),
    "too many points": (lambda: PointCloud.from_numpy(tall(U32, 3)), ValueError,
                        "Point count 4294967296 exceeds u32::MAX", ": expected a point count of at most 4294967295"),
    "too many fields": (lambda: PointCloud.from_numpy(tall(3, U32)), ValueError,
                        "Field count 4294967296 exceeds u32::MAX", ": expected a field count of at most 4294967295"),
    "negative budget": (lambda: Scheduler().add(Counter("n"), budget=-1), ValueError,
                        "cannot convert float seconds to Duration: value is negative", ":" + SECONDS + "-1"),
    "NaN deadline": (lambda: Scheduler().add(Counter("n"), deadline=math.nan), ValueError,
                     "cannot convert float seconds to Duration: value is either too big or NaN", ":" + SECONDS + "NaN"),
    "infinite run": (lambda: Scheduler().run_for(math.inf), ValueError,
                     "cannot convert float seconds to Duration: value is either too big or NaN",
                     ": expected a number of seconds above 0 and below 2^64 (about 1.8e19), got inf"),
    "rate of 0": (lambda: Scheduler().add(Counter("n"), rate=0), ValueError,
                  "frequency must be finite and positive (got 0)",
                  ": rate must be greater than 0 (at least 1e-09 Hz) and at most 10000 Hz (got 0)"),
    "infinite rate attribute": (lambda: Scheduler().add(Counter("n", rate=math.inf)), ValueError,
                                "frequency must be finite and positive (got inf)", ": rate must be greater than 0"),
    "NaN rate of a builder": (lambda: Scheduler().node(Counter("n")).rate(math.nan), ValueError,
                              "frequency must be finite and positive (got NaN)", ": rate must be greater than 0"),
    "rate out of range": (lambda: scheduler_with("n").set_node_rate("n", 0), RuntimeError,
                          "Rate must be between 0 and 10000 Hz",
                          ": rate must be greater than 0 (at least 1e-09 Hz) and at most 10000 Hz (got 0)"),
    "budget far too long": (lambda: Scheduler().node(Counter("n")).budget(1.5), ValueError,
                            "budget=1.500s is unusually large (>1.5 ticks at any reasonable rate)",
                            ": a budget is in seconds (at most 1 s here)"),
}


@pytest.mark.parametrize("case", HEADS)
def test_a_documented_text_begins_its_message(case):
    call, raised, head, detail = HEADS[case]
    with pytest.raises(raised) as e:
        call()
    text = str(e.value)
    assert type(e.value) is raised and text.startswith(head), text
    assert detail in text[len(head):], text
