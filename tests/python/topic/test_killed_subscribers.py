"""A publisher process sends numbered compressed images without pause while
its subscriber processes are killed with SIGKILL, two at once as the topic
is in fan-out mode, and a third then joins alone (the topic goes back to its
ring, offering the newcomer its backlog). The newcomer never gets an image
older than one it already got. Several such programs run at once, each in a
namespace of its own (killed_subscribers_peer.py), under a timeout. A killed
subscriber's endpoint is taken over by the next one also while a child it
forked lives on."""

import json
import os
import subprocess
import sys
import textwrap
import time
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


# Sends a compressed image every 2 ms until standard input closes.
PUBLISHER = """
    import sys, threading, time, tavik
    topic = tavik.Topic(tavik.CompressedImage, endpoint="fan")
    done = threading.Event()
    threading.Thread(target=lambda: (sys.stdin.read(), done.set()), daemon=True).start()
    print("sending", flush=True)
    while not done.is_set():
        topic.send(tavik.CompressedImage(format="jpeg", data=b"x" * 100, width=1, height=1))
        time.sleep(0.002)
"""

# Receives 20 images (forking a child that touches nothing and lives until
# standard input closes, with "fork"), says so and waits for its end.
SUBSCRIBER = """
    import os, sys, time, tavik
    topic = tavik.Topic(tavik.CompressedImage, endpoint="fan")
    got, deadline = 0, time.monotonic() + 30
    while got < 20 and time.monotonic() < deadline:
        if topic.recv() is not None:
            got += 1
        else:
            time.sleep(0.001)
    if sys.argv[1] == "fork" and os.fork() == 0:
        sys.stdin.read()
        os._exit(0)
    print("received", got, flush=True)
    sys.stdin.read()
"""


# Two subscribers put the topic in fan-out mode; the first forks a child and
# is killed while the child lives on. The next subscriber takes the killed
# one's endpoint instead of a third, so no publisher copies messages into a
# channel nobody reads.
def test_a_killed_subscribers_endpoint_is_taken_over_while_its_fork_child_lives():
    namespace = "fan_child_" + uuid.uuid4().hex[:10]
    env = dict(os.environ, TAVIK_NAMESPACE=namespace)

    def start(text, *args):
        return subprocess.Popen([sys.executable, "-c", textwrap.dedent(text), *args], env=env,
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    locks = f"/dev/shm/tavik_{namespace}/fanout_locks"
    procs = [start(PUBLISHER)]
    try:
        assert procs[0].stdout.readline() == "sending\n", procs[0].stderr.read()
        procs += [start(SUBSCRIBER, "fork"), start(SUBSCRIBER, "no")]
        for p in procs[1:]:
            assert p.stdout.readline() == "received 20\n", p.stderr.read()
        assert sorted(os.listdir(locks)) == ["tavik.fan.fanout.pub.0.lock", "tavik.fan.fanout.sub.0.lock",
                                             "tavik.fan.fanout.sub.1.lock"]
        procs[1].kill()
        procs[1].wait(TIMEOUT_S)
        procs.append(start(SUBSCRIBER, "no"))
        assert procs[-1].stdout.readline() == "received 20\n", procs[-1].stderr.read()
        assert sorted(os.listdir(locks)) == ["tavik.fan.fanout.pub.0.lock", "tavik.fan.fanout.sub.0.lock",
                                             "tavik.fan.fanout.sub.1.lock"]
    finally:
        for p in procs:
            p.stdin.close()  # the killed subscriber's child ends with it
        end_peers(procs, namespace)
