"""Two real processes exchange every typed message class and a generic
value through shared memory. Each run has its own namespace, given to both
processes before they import the module, and a watchdog that kills them."""

import json
import os
import subprocess
import sys
import threading
import uuid

from helpers import end_peers
from topic_samples import BOUND

PEER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "topic_peer.py")
WATCHDOG_S = 90


def start(role, namespace, names):
    env = dict(os.environ, TAVIK_NAMESPACE=namespace)
    return subprocess.Popen([sys.executable, PEER, role, *names], env=env, stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def test_two_processes_exchange_every_class_and_a_generic_value():
    namespace = "xproc_" + uuid.uuid4().hex[:10]
    procs = []
    watchdog = threading.Timer(WATCHDOG_S, lambda: [p.kill() for p in procs])
    watchdog.start()
    try:
        sub = start("sub", namespace, BOUND)
        procs.append(sub)
        assert sub.stdout.readline().strip() == "ready", sub.stderr.read()
        pub = start("pub", namespace, BOUND)
        procs.append(pub)
        pub_report = json.loads(pub.stdout.readline() or "{}")
        sub_out, sub_err = sub.communicate()
        pub.stdin.close()
        pub.wait()
        assert sub.returncode == 0, sub_err
        assert pub.returncode == 0, pub.stderr.read()
        sub_report = json.loads(sub_out)
        assert pub_report == {"failures": [], "sent": len(BOUND) + 1}
        assert sub_report == {"failures": [], "received": len(BOUND) + 1}
    finally:
        watchdog.cancel()
        end_peers(procs, namespace)
    assert not os.path.exists(f"/dev/shm/tavik_{namespace}/topics") or not os.listdir(
        f"/dev/shm/tavik_{namespace}/topics")
