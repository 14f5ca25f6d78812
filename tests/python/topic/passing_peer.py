"""A participant that passes through a topic, for test_topic_passing_participants.py.

    python passing_peer.py KIND NAME

opens a subscriber and a publisher of the topic NAME (capacity CAPACITY),
subscribes, sends COUNT numbered messages and lets both go. KIND is one of
KINDS. The environment gives the shared-memory namespace (TAVIK_NAMESPACE)."""

import sys

import tavik

CAPACITY = 16
COUNT = 99
KINDS = ["CmdVel", "generic", "Tensor"]


def open_topic(kind, name):
    cls = {"CmdVel": tavik.CmdVel, "generic": name, "Tensor": tavik.Tensor}[kind]
    return tavik.Topic(cls, capacity=CAPACITY, endpoint=name)


def make(kind, n):
    if kind == "CmdVel":
        return tavik.CmdVel(float(n), 0.0)
    if kind == "generic":
        return {"n": n}
    t = tavik.Tensor([4], "int64")
    t.numpy()[:] = n
    return t


def number(kind, msg):
    if kind == "CmdVel":
        return int(msg.linear)
    if kind == "generic":
        return msg["n"]
    return int(msg.numpy()[0])


def pass_through(kind, name):
    sub, pub = open_topic(kind, name), open_topic(kind, name)
    sub.recv()  # it joins (what it gets of the topic's backlog it leaves)
    for n in range(COUNT):
        pub.send(make(kind, n))
    return 0


if __name__ == "__main__":
    sys.exit(pass_through(*sys.argv[1:3]))
