"""Making a pool-backed value from a numpy frame, as a program does for every
frame: `Image.from_numpy(frame)` beside `Image(h, w)` followed by
`numpy.copyto(img.to_numpy(), frame)`, and the same for `DepthImage` (float32
metres, and float64 ones, which are stored as float32) and `PointCloud`.
Images and depth images at 1280x720 and 3840x2160; point clouds of 120,000
and 921,600 xyz points (a 720p frame's pixels). Every iteration makes a fresh
object and drops the one before, so freed slots come back for reuse as they
do in a camera loop. A plain numpy copy into a preallocated array of the
frame's size is printed as the floor.

Run after `make install`:  .venv/bin/python bench/bench_from_numpy.py
Prints microseconds per value (median of several blocks, the two ways
measured in alternating blocks, each first in every other one) and the ratio
from_numpy / (new + copyto); never fails. Uses a namespace of its own.
"""

import os
import shutil
import statistics
import time
import uuid

os.environ["TAVIK_NAMESPACE"] = "bench_from_numpy_" + uuid.uuid4().hex[:8]

import numpy as np  # noqa: E402

from tavik import DepthImage, Image, PointCloud  # noqa: E402

BLOCKS = 7
# Iterations per block: about 1 GiB copied per block whatever the size.
BYTES_PER_BLOCK = 1 << 30


def cases():
    rng = np.random.default_rng(1)
    out = []
    for size, h, w in (("720p", 720, 1280), ("4K", 2160, 3840)):
        rgb = rng.integers(0, 256, (h, w, 3), dtype=np.uint8)
        depth = rng.random((h, w), dtype=np.float32)
        depth64 = depth.astype(np.float64)
        out += [
            ("Image rgb8", size, rgb, lambda a=rgb: Image.from_numpy(a), lambda h=h, w=w: Image(h, w, "rgb8")),
            ("DepthImage float32", size, depth, lambda a=depth: DepthImage.from_numpy(a),
             lambda h=h, w=w: DepthImage(h, w, "float32")),
            ("DepthImage float64", size, depth64, lambda a=depth64: DepthImage.from_numpy(a),
             lambda h=h, w=w: DepthImage(h, w, "float32")),
        ]
    for n in (120_000, 921_600):
        cloud = rng.random((n, 3), dtype=np.float32)
        out.append(("PointCloud xyz", f"{n // 1000}k", cloud, lambda a=cloud: PointCloud.from_numpy(a),
                    lambda n=n: PointCloud(n, 3)))
    return out


def timed(fn, n):
    keep = None
    start = time.perf_counter()
    for _ in range(n):
        keep = fn()  # the previous value is dropped here, as in a loop over frames
    elapsed = time.perf_counter() - start
    del keep
    return elapsed / n * 1e6


def main():
    print(f"{'value':<20}{'size':>6}{'from_numpy us':>16}{'new+copyto us':>16}{'ratio':>8}{'np.copyto us':>15}")
    for name, size, frame, from_numpy, new in cases():

        def new_and_copy():
            v = new()
            np.copyto(v.to_numpy(), frame, casting="unsafe")
            return v

        n = max(BYTES_PER_BLOCK // frame.nbytes, 4)
        timed(from_numpy, n // 4 + 1)  # warm: slots and pages of this size exist
        timed(new_and_copy, n // 4 + 1)
        a, b = [], []
        for block in range(BLOCKS):
            # Each way goes first in every other block.
            for way in ((from_numpy, a), (new_and_copy, b))[:: 1 if block % 2 == 0 else -1]:
                way[1].append(timed(way[0], n))
        # The floor after them: a copy just before a block would leave the
        # caches in a state the block's first frames pay for.
        floor = np.empty_like(frame)
        c = [timed(lambda: np.copyto(floor, frame), n) for _ in range(BLOCKS)]
        ma, mb, mc = statistics.median(a), statistics.median(b), statistics.median(c)
        print(f"{name:<20}{size:>6}{ma:>16.1f}{mb:>16.1f}{ma / mb:>8.2f}{mc:>15.1f}")


if __name__ == "__main__":
    try:
        main()
    finally:
        shutil.rmtree(f"/dev/shm/tavik_{os.environ['TAVIK_NAMESPACE']}", ignore_errors=True)
