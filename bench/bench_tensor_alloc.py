"""A pool tensor made and given back as a program makes one per step: a fresh
`TensorPool.alloc()` followed by `release()`, by size, the program pinned to
one CPU (the first it may run on). Each side reads what it made: the tensor's
first byte through its numpy view, in a second line beside the bare pair. For
scale, numpy's own `numpy.empty` of the same size with the same read.

Of the kernel, an allocation and its release ask two locks: one that shows
the slot held by this process, one that shows it let go (whether the pool's
descriptors are still the process's own is not asked at each).

Run after `make install`:  .venv/bin/python bench/bench_tensor_alloc.py
Prints nanoseconds per pair (best of 5 repeats); never fails. Each run uses a
namespace of its own.
"""

import os
import shutil
import timeit
import uuid

SIZES = [("64 B", 64), ("4 KB", 4 << 10), ("64 KB", 64 << 10), ("1 MB", 1 << 20)]
POOL_ID = 77


def best_ns(stmt, env, number, repeat=5):
    return min(timeit.repeat(stmt, globals=env, number=number, repeat=repeat)) / number * 1e9


def main():
    import numpy as np
    import tavik

    pool = tavik.TensorPool(POOL_ID, size_mb=64, max_slots=64)
    print(f"{'size':<8}{'alloc+release ns':>18}{'with a read ns':>16}{'numpy.empty ns':>16}")
    for label, n in SIZES:
        env = {"pool": pool, "np": np, "n": [n]}
        number = 20_000 if n <= 64 << 10 else 2_000
        bare = best_ns("pool.alloc(n, 'uint8').release()", env, number)
        read = best_ns("t = pool.alloc(n, 'uint8'); t.numpy()[0]; t.release()", env, number)
        floor = best_ns("a = np.empty(n, np.uint8); a[0]", env, number)
        print(f"{label:<8}{bare:>18.0f}{read:>16.0f}{floor:>16.0f}")


if __name__ == "__main__":
    os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
    own = "TAVIK_NAMESPACE" not in os.environ
    if own:
        # The namespace is fixed when the module is first imported.
        os.environ["TAVIK_NAMESPACE"] = "benchalloc_" + uuid.uuid4().hex[:10]
    try:
        main()
    finally:
        if own:
            shutil.rmtree(f"/dev/shm/tavik_{os.environ['TAVIK_NAMESPACE']}", ignore_errors=True)
