"""A peer process of the cross-process tensor tests.

    python tensor_peer.py reader   reads "POOL_ID HEX" from standard input,
                                   imports the descriptor, checks and negates
                                   the values through numpy, prints a JSON
                                   report, then waits for standard input to close
    python tensor_peer.py owner POOL_ID SIZE_MB MAX_SLOTS
                                   makes a pool of that geometry, allocates a
                                   float32 tensor of 1000 elements holding
                                   0..999, prints its descriptor as hex, then
                                   waits for standard input to close

The environment gives the shared-memory namespace (TAVIK_NAMESPACE)."""

import json
import sys

import numpy as np
import torch

from tavik import Tensor, TensorPool


def views(t):
    a = t.numpy()
    x = t.torch()
    return a, x, a.ctypes.data == x.data_ptr()


def reader():
    pool_id, hexdesc = sys.stdin.readline().split()
    t = Tensor.from_descriptor(int(pool_id), bytes.fromhex(hexdesc))
    a, x, same = views(t)
    expected = np.arange(a.size, dtype=a.dtype).reshape(a.shape)
    report = {"same_pointer": same, "values_ok": bool((a == expected).all()), "shape": t.shape,
              "torch_last": float(x.reshape(-1)[-1])}
    a *= -1
    print(json.dumps(report), flush=True)
    sys.stdin.read()


def owner(pool_id, size_mb, max_slots):
    t = TensorPool(pool_id, size_mb, max_slots).alloc([1000])
    t.numpy()[:] = np.arange(1000, dtype=np.float32)
    print(t.to_descriptor().hex(), flush=True)
    sys.stdin.read()


if __name__ == "__main__":
    if sys.argv[1] == "reader":
        reader()
    else:
        owner(*map(int, sys.argv[2:5]))
