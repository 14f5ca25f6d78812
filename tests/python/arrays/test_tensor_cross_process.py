"""A tensor made in one process is read and written through its descriptor in
another, with numpy and torch views over the same bytes in each process."""

import json
import os
import subprocess
import sys

import numpy as np
import pytest

from helpers import finish_peer
from tavik import Tensor, TensorPool

pytest.importorskip("torch")

PEER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "tensor_peer.py")
TIMEOUT_S = 60


def peer(*args):
    return subprocess.Popen([sys.executable, PEER, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


def read_line(p):
    line = p.stdout.readline()
    if not line:
        p.kill()
        pytest.fail(p.stderr.read())
    return line


def test_another_process_reads_and_writes_through_the_descriptor():
    t = Tensor.from_numpy(np.arange(250_000, dtype=np.float32).reshape(500, 500))
    a = t.numpy()
    x = t.torch()
    assert a.ctypes.data == x.data_ptr()
    p = peer("reader")
    try:
        p.stdin.write(f"1 {t.to_descriptor().hex()}\n")
        p.stdin.flush()
        report = json.loads(read_line(p))
        assert report == {"same_pointer": True, "values_ok": True, "shape": [500, 500],
                          "torch_last": 249_999.0}
        # The reader negated the values in place: this process sees it at once.
        assert a[499, 499] == -249_999.0
        assert x[1, 0].item() == -500.0
        assert t.refcount == 4  # this object and its pin, the reader's import and its pin
    finally:
        finish_peer(p, TIMEOUT_S)
    assert t.refcount == 2


def test_descriptor_of_a_pool_made_elsewhere_opens_it_with_its_own_geometry():
    p = peer("owner", "5", "16", "8")
    try:
        desc = bytes.fromhex(read_line(p).strip())
        t = Tensor.from_descriptor(5, desc)
        a = t.numpy()
        assert a.ctypes.data == t.torch().data_ptr()
        assert a[999] == 999.0
        s = TensorPool(5).stats()
        assert (s["pool_size"], s["max_slots"]) == (16 * 1048576, 8)
        a[0] = 17.0
        assert Tensor.from_descriptor(5, desc).numpy()[0] == 17.0
    finally:
        finish_peer(p, TIMEOUT_S)
