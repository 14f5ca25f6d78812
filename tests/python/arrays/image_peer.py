"""A peer process of the cross-process image test.

    python image_peer.py NAME   subscribes to the Image topic NAME, prints
                                "ready", receives one image, checks its pixels
                                through numpy (pixel (x, y) holds x % 256,
                                y % 256 and (x + y) % 256), writes the pixel
                                (0, 0) as 1, 2, 3 through numpy, prints a JSON
                                report, then waits for standard input to close

The environment gives the shared-memory namespace (TAVIK_NAMESPACE)."""

import json
import sys
import time

import numpy as np

from tavik import Image, Topic

DEADLINE_S = 30


def pattern(height, width):
    y, x = np.mgrid[0:height, 0:width]
    return np.stack([x % 256, y % 256, (x + y) % 256], axis=-1).astype(np.uint8)


def main(name):
    topic = Topic(Image, endpoint=name)
    assert topic.recv() is None
    print("ready", flush=True)
    end = time.monotonic() + DEADLINE_S
    img = None
    while img is None and time.monotonic() < end:
        img = topic.recv()
        if img is None:
            time.sleep(0.001)
    if img is None:
        print(json.dumps({"received": False}), flush=True)
        return
    a = img.to_numpy()
    report = {
        "received": True,
        "shape": list(a.shape),
        "pixels_ok": bool((a == pattern(img.height, img.width)).all()),
        "same_pointer": a.ctypes.data == img.__array_interface__["data"][0] == img.as_tensor().numpy().ctypes.data,
        "frame_id": img.frame_id,
    }
    a[0, 0] = [1, 2, 3]
    print(json.dumps(report), flush=True)
    sys.stdin.read()


if __name__ == "__main__":
    main(sys.argv[1])
