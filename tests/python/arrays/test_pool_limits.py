"""A tensor pool in a process at its limits: one that cannot be made (its
1 GiB mapping beyond the address-space limit, no descriptor left, no room in
/dev/shm for its header) or cannot place an allocation (no room in /dev/shm)
raises once, naming what ran out and what to do about it (but for a
`Topic(Tensor)` send, which drops and counts its message), and leaves nothing
in the namespace once the process has ended. Real processes
(pool_limits_peer.py); a full /dev/shm is a small tmpfs mounted in a private
mount namespace (skipped where that is not permitted)."""

import json
import os
import shutil
import subprocess
import sys
import uuid

import pytest

from helpers import in_small_shm

PEER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "pool_limits_peer.py")
TIMEOUT_S = 120

MAP = "cannot map 1.0 GB of address space for tensor pool "
# What ran out, then what to do about it (after the list of common causes
# where a pool could not be made).
ADDRESS_SPACE = ("Cannot allocate memory (os error 12).",
                 ". Common cause: this process has reached its address-space limit (ulimit -v: ")
DESCRIPTORS = ("Too many open files (os error 24).",
               ". Common cause: this process has reached its limit of open files")
ROOM = ("No space left on device (os error 28).", ". Common cause: /dev/shm has too little room left (",
        "Run: tavik clean --shm to remove what ended programs left there")

# The limit, what the process does, and how its text begins and what it says.
CASES = [
    ("as", "tensor", "Failed to create tensor pool: IO error: " + MAP + "1: ", [*ADDRESS_SPACE]),
    ("as", "image", "Failed to create Image: tensor pool for topic '__tavik_global__'", [MAP, *ADDRESS_SPACE]),
    ("as", "image_topic", "Failed to create Topic 'image': tensor pool for topic '__tavik_global__'",
     [MAP, *ADDRESS_SPACE]),
    ("nofile", "tensor", "Failed to create tensor pool: IO error: ", [*DESCRIPTORS]),
    ("room", "tensor", "Failed to create tensor pool: IO error: cannot reserve ", [*ROOM]),
    ("room", "image", "Failed to create Image: tensor pool for topic '__tavik_global__'", [*ROOM]),
    ("room", "allocate", "Allocation failed: cannot reserve ", [" bytes of shared memory for tensor pool 1: ", *ROOM]),
    ("room", "send", "answered True, dropped 1", []),
]


def run_peer(limit, action):
    if limit == "room":
        done = in_small_shm("32m", [sys.executable, PEER, limit, action], timeout=TIMEOUT_S)
    else:
        namespace = "poollimit_" + uuid.uuid4().hex[:10]
        try:
            done = subprocess.run([sys.executable, PEER, limit, action], capture_output=True, text=True,
                                  timeout=TIMEOUT_S, env=dict(os.environ, TAVIK_NAMESPACE=namespace))
        finally:
            shutil.rmtree(f"/dev/shm/tavik_{namespace}", ignore_errors=True)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.splitlines()[-1])


@pytest.mark.parametrize("limit, action, begins, says", CASES)
def test_a_pool_at_a_limit_says_what_ran_out_and_leaves_nothing(limit, action, begins, says):
    report = run_peer(limit, action)
    text = report["error"]
    assert text.startswith(begins), text
    for part in says:
        assert part in text, text
    # The list of common causes only where a pool could not be made, once,
    # before what ran out.
    listed = text.count("Common causes: pool size too large")
    assert text.count("Allocation failed") <= 1 and listed == begins.startswith("Failed to create tensor pool"), text
    assert text.count("Common causes") == listed, text
    assert report["left"] == [], report
