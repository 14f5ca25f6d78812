"""The system's own texts begin the messages that carry them, a clearer
detail after them: lookups at a time between frames that have no data or no
chain, and a tensor pool that cannot be made."""

import os
import struct

import pytest

from tavik import TensorPool, Transform, TransformFrame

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
