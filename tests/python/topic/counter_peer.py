"""A peer process of the topic counter tests, and the topics they share.

    python counter_peer.py NAMES_JSON   opens one topic of each kind of KINDS
                                        under the names given (kind -> name),
                                        sends COUNT messages on each, prints
                                        every handle's stats() as JSON and
                                        waits for its standard input to close,
                                        so that what it sent stays alive until
                                        the receiver has taken it

The environment gives the shared-memory namespace (TAVIK_NAMESPACE)."""

import json
import sys

import tavik

COUNT = 10

# One topic of each kind: a plain record, a serialized record, a generic
# value, and pool-backed images and tensors (kind -> class, maker of the i-th
# message; no class: a generic topic).
KINDS = {
    "CmdVel": (tavik.CmdVel, lambda i: tavik.CmdVel(float(i), 0.5)),
    "CompressedImage": (tavik.CompressedImage, lambda i: tavik.CompressedImage(data=bytes([i, 1, 2]))),
    "generic": (None, lambda i: {"seq": i, "tags": ["a", "b"]}),
    "Image": (tavik.Image, lambda i: tavik.Image(4, 4)),
    "Tensor": (tavik.Tensor, lambda i: tavik.Tensor([4])),
}


def open_topic(kind, name, capacity=16):
    cls = KINDS[kind][0]
    if cls is None:
        return tavik.Topic(name, capacity=capacity)
    return tavik.Topic(cls, capacity=capacity, endpoint=name)


def main(names):
    topics = {kind: open_topic(kind, name) for kind, name in names.items()}
    for i in range(COUNT):
        for kind, t in topics.items():
            assert t.send(KINDS[kind][1](i)) is True
    print(json.dumps({kind: t.stats() for kind, t in topics.items()}), flush=True)
    sys.stdin.read()


if __name__ == "__main__":
    main(json.loads(sys.argv[1]))
