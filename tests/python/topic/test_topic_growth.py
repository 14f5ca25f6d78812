"""A serialized topic's ring grows its slots for a message that does not fit
them and cannot be spilled (its topic's pool has no room for it), but only
so far: to at most 64 MiB of slots, and taking at most half the room /dev/shm has
left, decided before the file grows (where slots with room to spare would
pass either, to the largest slots within both that hold the message). A
message beyond that is counted in the
publisher's dropped_count() and said once on standard error, with the bound
it passed; the messages before and after it arrive, whether the subscriber
polls after each send or pauses until all are sent. Real processes in a /dev/shm of their own (a tmpfs in a
private mount namespace; skipped where that is not permitted)."""

import json
import os
import sys
import uuid

import pytest

from helpers import in_small_shm

PEER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "growth_peer.py")
MiB = 1 << 20
UNPLACED = "[tavik::topic] WARNING: topic 'cams': a message of "
COUNTED = "; the messages this publisher cannot place are counted in its dropped_count()"

# The /dev/shm, the size of the large message, and what stops its growth
# (nothing: the slots grow, to the size given, or to a multiple of 64 bytes
# from the first of two up to the second), with the topic's capacity (16
# unless given) and the size of a message the slots grew for before.
CASES = [
    ("200m", 4 * MiB, "its slots would take 128.0 MB, above the 64.0 MB a topic's slots grow to"),
    # 16 slots that hold it would take more than half the room left.
    ("40m", 1_500_000, "more of /dev/shm, above half the "),
    ("40m", 3 * MiB, "No space left on device (os error 28)"),  # 64 MiB of slots, more than there is
    ("40m", 20000, 32768),
    # Twice the message would take more than half the room left, a slot that
    # holds it does not.
    ("30m", 450_000, 524288),
    # Neither a power of two that holds it nor twice the slots it grew to
    # before fits half the room left: the largest slots that do hold it.
    ("30m", 200_000, (200_064, 262144), 64),
    ("40m", MiB, (MiB + 64, 2 * MiB)),
    ("24m", 600_000, (600_064, MiB), 16, 300_000),
]


def run(shm, size, how, capacity=16, first=None):
    more = [str(capacity)] + ([str(first)] if first is not None else [])
    argv = ["env", "TAVIK_NAMESPACE=growth_" + uuid.uuid4().hex[:10], sys.executable, PEER, str(size), how, *more]
    done = in_small_shm(shm, argv, timeout=120)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.splitlines()[-1])


@pytest.mark.parametrize("how", ["poll", "pause"])
@pytest.mark.parametrize("shm, size, bound, capacity, first", [c + (16, None)[len(c) - 3:] for c in CASES])
def test_a_topic_grows_for_a_large_message_only_within_its_bounds(shm, size, bound, capacity, first, how):
    report = run(shm, size, how, capacity, first)
    if not isinstance(bound, str):
        assert report["received"] == [0, 1, 2] and report["dropped"] == 0, report
        assert report["lines"] == [], report
        if isinstance(bound, int):
            assert report["slot"] == bound, report
        else:
            assert bound[0] <= report["slot"] < bound[1] and report["slot"] % 64 == 0, report
        return
    assert report["received"] == [0, 2] and report["missed"] == 0 and report["dropped"] == 1, report
    # The ring's slots stayed as they were, and its file too: not a byte of
    # /dev/shm was taken for the growth.
    before, after = report["length"]
    assert report["slot"] == 8192 and after == before, report
    [line] = report["lines"]
    assert line.startswith(UNPLACED) and bound in line and COUNTED in line, line
