"""An image written through numpy in one process is read through numpy in
another, with no copy: each process sees the pool slot's bytes at one address
for all its views, and a write in either process is seen by the other."""

import json
import os
import subprocess
import sys
import uuid

import numpy as np

from helpers import finish_peer
from tavik import Image, Topic
from image_peer import pattern

PEER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "image_peer.py")
TIMEOUT_S = 60


def test_image_crosses_processes_without_a_copy():
    name = f"xp_image_{uuid.uuid4().hex[:10]}"
    peer = subprocess.Popen([sys.executable, PEER, name], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    try:
        assert peer.stdout.readline().strip() == "ready", peer.stderr.read()
        img = Image(1080, 1920)
        a = img.to_numpy()
        a[:] = pattern(1080, 1920)
        img.set_frame_id("camera")
        assert a.ctypes.data == img.__array_interface__["data"][0] == img.as_tensor().numpy().ctypes.data
        assert Topic(Image, endpoint=name).send(img)
        report = json.loads(peer.stdout.readline() or "{}")
        assert report == {"received": True, "shape": [1080, 1920, 3], "pixels_ok": True, "same_pointer": True,
                          "frame_id": "camera"}
        assert a[0, 0].tolist() == [1, 2, 3]  # the peer's write, seen here
        assert img.pixel(0, 0) == b"\1\2\3"
    finally:
        finish_peer(peer, TIMEOUT_S)
