"""Cost of handing a pool tensor to numpy and torch without a copy, by tensor
size: the export must not depend on the size. For scale, the one-copy import
(Tensor.from_numpy) of the same size, which does.

Then the zero-copy views of a 1920x1080 RGB Image, a 640x480 DepthImage and a
10000-point PointCloud (`to_numpy()`), each beside the floor: numpy's own
`numpy.ndarray(shape, dtype, buffer=...)` over a bytearray of the same size,
with the ratio of the two.

Run after `make install`:  .venv/bin/python bench/bench_tensor_export.py
Prints microseconds per operation (best of several repeats); never fails.
"""

import timeit

import numpy as np

from tavik import DepthImage, Image, PointCloud, Tensor

try:
    import torch  # noqa: F401
except ImportError:
    torch = None

SIZES = [("1 KB", 1 << 10), ("64 KB", 1 << 16), ("1 MB", 1 << 20), ("10 MB", 10 << 20), ("100 MB", 100 << 20)]


def best_us(stmt, env, number, repeat=5):
    return min(timeit.repeat(stmt, globals=env, number=number, repeat=repeat)) / number * 1e6


def main():
    header = f"{'size':<8}{'numpy() us':>12}{'torch() us':>12}{'interface us':>14}{'from_numpy us':>15}"
    print(header)
    for label, nbytes in SIZES:
        src = np.ones(nbytes // 4, dtype=np.float32)
        t = Tensor.from_numpy(src)
        env = {"t": t, "src": src, "Tensor": Tensor}
        numpy_us = best_us("t.numpy()", env, 5000)
        torch_us = best_us("t.torch()", env, 2000) if torch else float("nan")
        iface_us = best_us("t.__array_interface__", env, 5000)
        import_us = best_us("Tensor.from_numpy(src)", env, max(1, 2000 // max(1, nbytes >> 16)))
        print(f"{label:<8}{numpy_us:>12.2f}{torch_us:>12.2f}{iface_us:>14.2f}{import_us:>15.1f}")
        del t, env

    print()
    print(f"{'value':<28}{'to_numpy() us':>14}{'ndarray over buffer us':>24}{'ratio':>7}")
    values = [("Image 1920x1080 rgb8", Image(1080, 1920), (1080, 1920, 3), np.uint8),
              ("DepthImage 640x480 float32", DepthImage(480, 640), (480, 640), np.float32),
              ("PointCloud 10000x3 float32", PointCloud(10000), (10000, 3), np.float32)]
    for label, value, shape, dtype in values:
        buf = bytearray(int(np.prod(shape)) * np.dtype(dtype).itemsize)
        env = {"value": value, "np": np, "buf": buf, "shape": shape, "dtype": dtype}
        ours = best_us("value.to_numpy()", env, 20000)
        floor = best_us("np.ndarray(shape, dtype, buffer=buf)", env, 20000)
        print(f"{label:<28}{ours:>14.2f}{floor:>24.2f}{ours / floor:>7.2f}")


if __name__ == "__main__":
    main()
