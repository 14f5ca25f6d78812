"""A serialized topic with several subscribers (fan-out mode) whose channels
cannot all be had: a /dev/shm without room for them, or subscribers whose
address space is limited (`ulimit -v`). Each message goes at most once to each
subscriber, every one a subscriber does not get is counted once for that
subscriber (the publisher's dropped_count() or the subscriber's
missed_count()), one line on standard
error says what ran out, and a subscription that could not receive at all is
refused with its cause. A message that neither a slot nor a channel holds and
that cannot be spilled is counted and said once too, and a publisher that
cannot have the fan-out region or its endpoint sends through the ring. Real
processes; a small /dev/shm is a tmpfs mounted in a private mount namespace
(skipped where that is not permitted)."""

import json
import os
import shutil
import signal
import subprocess
import sys
import threading
import uuid
from concurrent.futures import ThreadPoolExecutor

import pytest

from helpers import end_peers, in_small_shm

PEER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fanout_limits_peer.py")
WATCHDOG_S = 90
LATE_WAIT_S = 1
RUNS = 3
COUNT = 40
ROOM_WARNING = "[tavik::topic] WARNING: topic 'cams': no room in /dev/shm for the fan-out channel"
MAP_WARNING = "[tavik::topic] WARNING: topic 'cams': cannot map the fan-out channel"


def size_text(n):
    """A size as the runtime writes it: binary units, one decimal."""
    return f"{n / 1024:.1f} KB" if n < 1 << 20 else f"{n / (1 << 20):.1f} MB"


# What a topic of capacity 64 needs: its ring (a 640-byte header, 16 claim
# lines of 64 bytes and 64 slots of 8200 bytes), the fan-out control block, and
# a channel (64 slots and 128 bytes of cursors) for each publisher and
# subscriber pair. 64 slots hold every message of a run: no subscriber is
# lapped.
RING, PAIR = 1664 + 64 * 8200, 64 * 8200 + 128
NEEDS = (f"needs {size_text(RING)} of /dev/shm for its ring and {size_text(PAIR)} for each publisher and "
         f"subscriber pair: {size_text(RING + 4352 + 2 * PAIR)} with 1 publisher and 2 subscribers")


def peer_in_own_namespace(*argv):
    """The peer's command line, run in a shared-memory namespace of its own."""
    return ["env", "TAVIK_NAMESPACE=limits_" + uuid.uuid4().hex[:10], sys.executable, PEER, *argv]


def room_run(channels):
    done = in_small_shm("4m", peer_in_own_namespace("room", "cams", "64", str(COUNT), str(channels)),
                        timeout=WATCHDOG_S)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.splitlines()[-1]), done.stderr


@pytest.mark.parametrize("channels", [0, 1])
def test_a_fan_out_topic_without_room_for_its_channels_places_each_message_once_and_counts_the_rest(channels):
    with ThreadPoolExecutor(RUNS) as pool:
        runs = list(pool.map(lambda _: room_run(channels), range(RUNS)))
    for report, err in runs:
        assert report["mode"] == "FanoutShm", report
        fed, starved = sorted(report["subscribers"], key=lambda r: -len(r["received"]))
        # The channel there was room for carries every message once, in order.
        assert fed["received"] == (list(range(COUNT)) if channels else []), report
        assert starved["received"] == [] and starved["missed"] == 0 and fed["missed"] == 0, report
        # Every message a subscriber did not get is counted, once for each
        # subscriber that did not get it.
        assert report["dropped"] == COUNT * (2 - channels), report
        # The publisher says once what ran out and what the topic needs; a
        # subscriber that met it too says so once itself.
        lines = [line for line in err.splitlines() if line.startswith(ROOM_WARNING)]
        assert len(lines) == 1 and "counted in its dropped_count()" in lines[0], err
        assert NEEDS in lines[0] and "No space left on device" in lines[0], err
        for sub in report["subscribers"]:
            assert sum(line.startswith(ROOM_WARNING) for line in sub["stderr"].splitlines()) <= 1, sub
        assert report["left"] == [], report


def run_subscribers(spaces, capacity, late=None):
    """Subscriber processes with the address spaces `spaces` and a publisher
    process on one topic; the subscribers' reports, their standard error,
    and the publisher's dropped count. The subscriber `late` (an index) is
    stopped from before the sends until the others have reported, as a
    loaded machine may leave it."""
    namespace = "limits_" + uuid.uuid4().hex[:10]
    env = dict(os.environ, TAVIK_NAMESPACE=namespace)
    procs = []
    watchdog = threading.Timer(WATCHDOG_S, lambda: [p.kill() for p in procs])
    watchdog.start()
    try:
        def start(role, *extra):
            p = subprocess.Popen([sys.executable, PEER, role, "cams", str(capacity), str(COUNT), *extra], env=env,
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            procs.append(p)
            line = p.stdout.readline().strip()
            assert line == "ready", (line, p.stderr.read() if p.poll() is not None else "")
            return p

        subs = [start("sub", space) for space in spaces]
        pub = start("pub")
        if late is not None:
            os.kill(subs[late].pid, signal.SIGSTOP)
        for p in subs + [pub]:
            p.stdin.write("go\n")
            p.stdin.flush()
        dropped = json.loads(pub.stdout.readline())["dropped"]
        # Every report is read before any subscriber ends (its subscription
        # ends with it, and the topic then leaves fan-out mode).
        others = [sub for i, sub in enumerate(subs) if i != late]
        reports = {sub: sub.stdout.readline() for sub in others}
        if late is not None:
            # The others have reported: given time to end, were they to.
            for sub in others:
                try:
                    sub.wait(timeout=LATE_WAIT_S)
                except subprocess.TimeoutExpired:
                    pass
            os.kill(subs[late].pid, signal.SIGCONT)
            reports[subs[late]] = subs[late].stdout.readline()
        results = []
        for sub in subs:
            _, err = sub.communicate()
            assert sub.returncode == 0 and reports[sub], err
            results.append((json.loads(reports[sub]), err))
        pub.stdin.close()
        assert pub.wait() == 0, pub.stderr.read()
        return results, dropped
    finally:
        watchdog.cancel()
        end_peers(procs, namespace)


# Each subscriber reports the modes it met as it received: fan-out mode
# alone while both live, whichever of them begins after the other is done.
@pytest.mark.parametrize("late", [None, 0, 1])
def test_a_subscriber_with_little_address_space_receives_what_its_peer_does(late):
    # 256 MiB from the start: the fan-out region of this capacity is 537 MB
    # of address space, one channel 2.1 MB.
    with ThreadPoolExecutor(RUNS) as pool:
        runs = list(pool.map(lambda _: run_subscribers(["limit:256", "none"], 256, late), range(RUNS)))
    for results, dropped in runs:
        assert dropped == 0
        for report, err in results:
            assert report == {"received": list(range(COUNT)), "missed": 0, "modes": ["FanoutShm"]}, (results, err)


def test_a_subscriber_that_cannot_map_its_channel_counts_every_message_as_missed():
    # 2 MiB left for mappings; a channel of this capacity is 4.2 MB. One run
    # at a time: each takes 12.6 MB of /dev/shm (a ring and two channels).
    for _ in range(RUNS):
        results, dropped = run_subscribers(["left:2", "none"], 512)
        assert dropped == 0
        (limited, err), (peer, _) = results
        assert limited == {"received": [], "missed": COUNT, "modes": ["FanoutShm"]}, results
        assert peer == {"received": list(range(COUNT)), "missed": 0, "modes": ["FanoutShm"]}, results
        lines = [line for line in err.splitlines() if line.startswith(MAP_WARNING)]
        assert len(lines) == 1 and "Cannot allocate memory" in lines[0], err
        assert "counted in its missed_count()" in lines[0], err


def test_a_subscription_whose_fan_out_region_cannot_be_had_is_refused_with_its_cause():
    done = in_small_shm("1m", peer_in_own_namespace("refuse", "cams", "16"), timeout=WATCHDOG_S)
    assert done.returncode == 0, done.stderr
    first, later, left = (json.loads(line) for line in done.stdout.splitlines()[-3:])
    assert first["first"].startswith("Cannot subscribe to topic 'cams': "), first
    assert "No space left on device" in first["first"], first
    # With room again, the same handle subscribes and receives.
    assert later == {"second": "None", "third": 7}, later
    assert left == {"left": []}, left


def peer_report(*argv, shm=None):
    """The JSON report of a peer run in a namespace of its own (and in a
    /dev/shm of `shm` bytes of its own, when given), and its standard error."""
    if shm:
        done = in_small_shm(shm, peer_in_own_namespace(*argv), timeout=WATCHDOG_S)
    else:
        namespace = "limits_" + uuid.uuid4().hex[:10]
        try:
            done = subprocess.run([sys.executable, PEER, *argv], capture_output=True, text=True, timeout=WATCHDOG_S,
                                  env=dict(os.environ, TAVIK_NAMESPACE=namespace))
        finally:
            shutil.rmtree(f"/dev/shm/tavik_{namespace}", ignore_errors=True)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.splitlines()[-1]), done.stderr


UNPLACED = "[tavik::topic] WARNING: topic 'cams': a message of 19.6 KB is larger than "
COUNTED = "; the messages this publisher cannot place are counted in its dropped_count(). Common cause: "


# Messages of 20000 bytes (above a slot of 8200) that cannot be spilled, as
# the publisher cannot have its topic's pool: the slots grow for them, the
# ring's with one subscriber, each fan-out channel's with two (the mapping of
# its larger slots is its own: no descriptor is needed, and 64 MiB of address
# space is room enough). In a full /dev/shm they cannot, and the message is
# counted and said once. The subscribers, what ran out, and the line (none
# when the slots grew) with its cause and advice.
LARGE = [
    (2, "nofile", None),
    (2, "as", None),
    (2, "room", (ROOM_WARNING, "No space left on device (os error 28)", "Free room in /dev/shm")),
    (1, "room", (UNPLACED + "the ring's slots (8.0 KB), could not be spilled to the topic's tensor pool (",
                 "and the slots could not grow for it (No space left on device (os error 28))", "tavik clean --shm")),
]


@pytest.mark.parametrize("subscribers, limit, said", LARGE)
def test_a_large_message_the_pool_cannot_take_is_carried_in_grown_slots_or_counted_and_said_once(
        subscribers, limit, said):
    report, err = peer_report("large", "cams", "64", str(subscribers), limit, shm="32m" if limit == "room" else None)
    lines = [line for line in err.splitlines() if line.startswith("[tavik::topic] WARNING: ")]
    if said is None:
        for sub in report["subscribers"]:
            assert (sub["received"], sub["missed"]) == ([0, 1, 2, 3, 4], 0), report
        assert report["dropped"] == 0 and lines == [], (report, err)
        return
    for sub in report["subscribers"]:
        assert (sub["received"], sub["missed"]) == ([0, 4], 0), report
    # Once for each subscriber that did not get it.
    assert report["dropped"] == 3 * subscribers, report
    start, cause, advice = said
    assert len(lines) == 1, err
    assert lines[0].startswith(start) and cause in lines[0] and advice in lines[0], lines
    assert "counted in its dropped_count()" in lines[0], lines


def test_a_large_message_that_cannot_be_placed_is_counted_for_live_subscribers_only():
    # Three subscribers, one killed outright (SIGKILL) before the sends: its
    # channel takes nothing either, but it is no subscriber's loss.
    report, err = peer_report("large", "cams", "64", "2", "room", "1", shm="32m")
    for sub in report["subscribers"]:
        assert (sub["received"], sub["missed"]) == ([0, 4], 0), report
    assert report["dropped"] == 3 * 2, report


# A publisher of a topic in fan-out mode that cannot open the fan-out region
# (no descriptor left) or the lock file of its endpoint (one left; or none,
# for a handle that subscribed first and holds the region): its first send
# raises, and its later sends, more than a ring holds, reach both subscribers
# through the ring.
@pytest.mark.parametrize("free, subscribed, what", [
    (0, "", "its fan-out region could not be opened"),
    (1, "", "its fan-out endpoint could not be claimed"),
    (0, "subscribed", "its fan-out endpoint could not be claimed"),
])
def test_a_publisher_without_its_fan_out_region_or_endpoint_sends_through_the_ring(free, subscribed, what):
    count = 200
    report, _ = peer_report("later", "cams", "64", str(count), str(free), subscribed)
    assert report["first"].startswith(f"Cannot publish to topic 'cams': {what}: "), report
    assert "Too many open files (os error 24)" in report["first"], report
    assert report["dropped"] == 0, report
    for sub in report["subscribers"]:
        received = sub["received"]
        # Each later message arrives once, in order, or is counted missed.
        assert received == sorted(set(received)) and received[-1] == count - 1, report
        assert len(received) + sub["missed"] == count - 1 and sub["modes"] == ["FanoutShm"], report
