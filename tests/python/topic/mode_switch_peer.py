"""A peer process of the mode-switch tests (test_topic_mode_switch.py).

    python mode_switch_peer.py sub CLASS TOPIC   opens the topic, checks that recv()
                                                  gives None, prints "ready", waits for
                                                  a line on its standard input, then
                                                  receives until COUNT messages are
                                                  received or counted missed, and
                                                  prints a JSON report
    python mode_switch_peer.py pub CLASS TOPIC   sends COUNT numbered messages, prints
                                                  its dropped count and waits for its
                                                  standard input to close before it
                                                  exits

Every message carries its number (`numbered`, `number_of`). The environment
gives the shared-memory namespace (TAVIK_NAMESPACE)."""

import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import tavik  # noqa: E402
from topic_samples import sample  # noqa: E402

COUNT = 5
# Only a failing case waits this long: a passing one ends with its last message.
DEADLINE_S = int(os.environ.get("PEER_DEADLINE_S", "30"))


def numbered(cls_name, k):
    msg = sample(cls_name)
    if cls_name == "CostMap":
        msg.inflation_radius = k + 0.5
    else:
        msg.timestamp_ns = 1000 + k
    return msg


def number_of(cls_name, msg):
    if cls_name == "CostMap":
        return int(msg.inflation_radius)
    return msg.timestamp_ns - 1000


def subscribe(cls_name, name):
    topic = tavik.Topic(getattr(tavik, cls_name), capacity=16, endpoint=name)
    first = topic.recv()
    print("ready" if first is None else f"not empty: {first!r}", flush=True)
    sys.stdin.readline()  # no receive until the publisher has sent
    got = []
    end = time.monotonic() + DEADLINE_S
    while len(got) + topic.missed_count() < COUNT and time.monotonic() < end:
        msg = topic.recv()
        if msg is None:
            time.sleep(0.001)
            continue
        got.append(number_of(cls_name, msg))
    print(json.dumps({"received": got, "missed": topic.missed_count()}), flush=True)


def publish(cls_name, name):
    topic = tavik.Topic(getattr(tavik, cls_name), capacity=16, endpoint=name)
    for k in range(COUNT):
        topic.send(numbered(cls_name, k))
    print(json.dumps({"dropped": topic.dropped_count()}), flush=True)
    sys.stdin.read()  # the topic stays open until the test is done, or the process ends at once


if __name__ == "__main__":
    role, cls_name, name = sys.argv[1:4]
    (subscribe if role == "sub" else publish)(cls_name, name)
