"""A topic changes its mode when its second subscriber comes: a serialized
topic moves to its fan-out region. A subscriber that registered before the
switch and has not received since must still get every message sent after it
subscribed (or count in missed_count() each one it did not get): subscriber
processes each call recv() once (None), then a publisher process starts and
sends five numbered messages, and only then do the subscribers receive again. Every case runs a few times at once, each run in
a namespace of its own, under a watchdog."""

import json
import os
import subprocess
import sys
import threading
import uuid
from concurrent.futures import ThreadPoolExecutor

import pytest

from helpers import end_peers

PEER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "mode_switch_peer.py")
WATCHDOG_S = 90
RUNS = 3
COUNT = 5


def start(role, namespace, cls_name):
    env = dict(os.environ, TAVIK_NAMESPACE=namespace)
    return subprocess.Popen([sys.executable, PEER, role, cls_name, "switch_topic"], env=env,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def one_run(cls_name, subscribers, publisher_stays=True):
    """The subscribers' reports of one run. A publisher that does not stay
    ends as soon as it has sent, before the subscribers receive."""
    namespace = "switch_" + uuid.uuid4().hex[:10]
    procs = []
    watchdog = threading.Timer(WATCHDOG_S, lambda: [p.kill() for p in procs])
    watchdog.start()
    try:
        subs = []
        for _ in range(subscribers):
            sub = start("sub", namespace, cls_name)
            procs.append(sub)
            subs.append(sub)
            # One at a time: each has subscribed (and received None) before the next comes.
            line = sub.stdout.readline().strip()
            assert line == "ready", (line, sub.stderr.read() if sub.poll() is not None else "")
        pub = start("pub", namespace, cls_name)
        procs.append(pub)
        sent = pub.stdout.readline()
        assert json.loads(sent or "{}") == {"dropped": 0}, pub.stderr.read() if pub.poll() is not None else sent
        if not publisher_stays:
            pub.stdin.close()
            pub.wait()
            assert pub.returncode == 0, pub.stderr.read()
        reports = []
        for sub in subs:
            sub.stdin.write("go\n")
            sub.stdin.flush()
        for sub in subs:
            out, err = sub.communicate()
            assert sub.returncode == 0, err
            reports.append(json.loads(out.splitlines()[-1]))
        if publisher_stays:
            pub.stdin.close()
            pub.wait()
            assert pub.returncode == 0, pub.stderr.read()
        return reports
    finally:
        watchdog.cancel()
        end_peers(procs, namespace)


@pytest.mark.parametrize("subscribers", [2, 3])
@pytest.mark.parametrize("cls_name", ["CompressedImage", "OccupancyGrid", "CostMap", "TactileArray"])
def test_subscribers_from_before_the_switch_to_fan_out_get_every_message(cls_name, subscribers):
    with ThreadPoolExecutor(RUNS) as pool:
        runs = list(pool.map(lambda _: one_run(cls_name, subscribers), range(RUNS)))
    for reports in runs:
        for report in reports:
            # Nothing is lapped here, so nothing may be missing: each one
            # gets all five, in order.
            assert report == {"received": list(range(COUNT)), "missed": 0}, runs


@pytest.mark.parametrize("cls_name", ["CompressedImage", "OccupancyGrid", "CostMap", "TactileArray"])
def test_messages_of_a_publisher_that_ended_are_received_or_counted(cls_name):
    with ThreadPoolExecutor(RUNS) as pool:
        runs = list(pool.map(lambda _: one_run(cls_name, 2, publisher_stays=False), range(RUNS)))
    for reports in runs:
        for report in reports:
            # What it left in the channels is read; a message whose spilled
            # bytes it gave back as it ended (the compressed images here are
            # spilled: above 4096 bytes) is counted as missed.
            got = report["received"]
            assert got == sorted(got) and set(got) <= set(range(COUNT)), runs
            assert len(got) + report["missed"] == COUNT, runs
            if cls_name != "CompressedImage":
                assert got == list(range(COUNT)), runs
