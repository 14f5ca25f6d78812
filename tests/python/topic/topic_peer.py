"""A peer process of the cross-process topic tests.

    python topic_peer.py sub NAME...   subscribes to one topic per message class
                                       NAME (and the generic topic), prints
                                       "ready", receives one message from each
                                       and prints a JSON report
    python topic_peer.py pub NAME...   waits for the subscriber on each topic,
                                       sends the sample of each class and the
                                       generic value, prints a JSON report

The environment gives the shared-memory namespace (TAVIK_NAMESPACE)."""

import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import tavik  # noqa: E402
from topic_samples import CLOCK_STAMPS, differences, sample  # noqa: E402

GENERIC_VALUE = {"speed": 1.5, "tags": ["a", "b"], "n": -3, "ok": True, "none": None}
DEADLINE_S = 30


def topics(names):
    out = {name: tavik.Topic(getattr(tavik, name), capacity=8, endpoint=f"xp_{name}") for name in names}
    out["generic"] = tavik.Topic("xp_generic", capacity=8)
    return out


def subscribe(names):
    ts = topics(names)
    for t in ts.values():
        assert t.try_recv() is None
    print("ready", flush=True)
    report = {"failures": [], "received": 0}
    end = time.monotonic() + DEADLINE_S
    for name, t in ts.items():
        got = t.recv()
        while got is None and time.monotonic() < end:
            time.sleep(0.0005)
            got = t.recv()
        if got is None:
            report["failures"].append(f"{name}: nothing arrived")
            continue
        report["received"] += 1
        if name == "generic":
            if got != GENERIC_VALUE:
                report["failures"].append(f"generic: {got!r}")
        else:
            expected = sample(name)
            diff = differences(expected, got, skip_clock_stamps=True)
            if diff:
                report["failures"].append(f"{name}: fields differ: {diff}")
            if name not in CLOCK_STAMPS and type(expected).__eq__ is not object.__eq__ and got != expected:
                report["failures"].append(f"{name}: not equal")
        counts = (t.pub_count(), t.sub_count(), t.pending_count(), t.missed_count())
        if counts[0] < 1 or counts[1] < 1 or counts[2] != 0 or counts[3] != 0:
            report["failures"].append(f"{name}: counts {counts}")
        if t.try_recv() is not None:
            report["failures"].append(f"{name}: a second message")
    print(json.dumps(report), flush=True)


def publish(names):
    ts = topics(names)
    report = {"failures": [], "sent": 0}
    end = time.monotonic() + DEADLINE_S
    for name, t in ts.items():
        while t.sub_count() < 1 and time.monotonic() < end:
            time.sleep(0.001)
        value = GENERIC_VALUE if name == "generic" else sample(name)
        if t.send(value) is not True:
            report["failures"].append(f"{name}: send did not answer True")
        report["sent"] += 1
    for name, t in ts.items():
        if t.dropped_count() != 0 or t.pub_count() < 1:
            report["failures"].append(f"{name}: dropped {t.dropped_count()}, publishers {t.pub_count()}")
    print(json.dumps(report), flush=True)
    # Stay until the subscriber has read everything (it closes our stdin).
    sys.stdin.read()


if __name__ == "__main__":
    role, names = sys.argv[1], sys.argv[2:]
    subscribe(names) if role == "sub" else publish(names)
