"""A publisher process sends numbered compressed images without pause while
its subscriber processes are killed with SIGKILL, two at once as the topic
is in fan-out mode, and a third then joins alone (the topic goes back to its
ring, offering the newcomer its backlog). The newcomer never gets an image
older than one it already got. Several such programs run at once, each in a
namespace of its own (killed_subscribers_peer.py), under a timeout."""

import json
import os
import subprocess
import sys
import uuid
from concurrent.futures import ThreadPoolExecutor

from helpers import end_peers

PEER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "killed_subscribers_peer.py")
PROGRAMS = 3
ROUNDS = 8
TIMEOUT_S = 120


def one_program(_):
    namespace = "killed_subs_" + uuid.uuid4().hex[:10]
    proc = subprocess.Popen([sys.executable, PEER, str(ROUNDS)], env=dict(os.environ, TAVIK_NAMESPACE=namespace),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        out, err = proc.communicate(timeout=TIMEOUT_S)
        assert proc.returncode == 0, err
        return json.loads(out.splitlines()[-1])
    finally:
        end_peers([proc], namespace)


def test_a_subscriber_joining_as_the_others_were_killed_gets_each_message_after_the_older_ones():
    with ThreadPoolExecutor(PROGRAMS) as pool:
        programs = list(pool.map(one_program, range(PROGRAMS)))
    for rounds in programs:
        assert len(rounds) == ROUNDS
        for joiner in rounds:
            assert joiner["received"] > 0, programs
            assert joiner["out_of_order"] == [], programs
