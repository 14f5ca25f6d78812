"""The topics of test_closed_descriptors.py and its peer, one of each kind of
file: a typed ring (CmdVel), a generic one, a serialized one whose 4 KB
messages are spilled into the topic's pool and which moves to fan-out
channels (CompressedImage), and a pool-backed one (Image)."""

import tavik

COUNT = 100
KINDS = ["cmd_vel", "generic", "compressed_image", "image"]
FILES = {"cmd_vel": "cmd_vel", "generic": "events", "compressed_image": "compressed_image", "image": "camera"}


def topic(kind):
    if kind == "cmd_vel":
        return tavik.Topic(tavik.CmdVel)
    if kind == "generic":
        return tavik.Topic("events")
    if kind == "compressed_image":
        return tavik.Topic(tavik.CompressedImage)
    return tavik.Topic(tavik.Image, endpoint="camera")


def message(kind, i):
    if kind == "cmd_vel":
        return tavik.CmdVel(float(i), 0.0)
    if kind == "generic":
        return {"n": i}
    if kind == "compressed_image":
        return tavik.CompressedImage(data=bytes([i % 256]) * 4096)
    image = tavik.Image(8, 8)
    image.to_numpy()[:] = i % 256
    return image
