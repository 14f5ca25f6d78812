"""A run's stop ends a blocking send that a node's tick waits in, on the run's
own thread as on an executor's: Ctrl+C, SIGTERM, stop() and the run's time
limit end the wait at once (TavikTimeoutError, its hint saying the run was told
to stop), the tick is cut short rather than failed, and every node is shut
down. Each case runs in a process of its own, its send waiting up to 60 s: a
wait that did not end would outlast the test's patience."""

import signal
import subprocess
import sys
import threading
import uuid

import pytest

BLOCKED_IN_A_TICK = r"""
import sys, threading, time, tavik
from tavik import CmdVel, Topic

place, how, name = sys.argv[1:4]
pub = Topic(CmdVel, capacity=2, endpoint=name)
sub = Topic(CmdVel, capacity=2, endpoint=name)
sub.try_recv()
while pub.try_send(CmdVel(1.0, 0.0)):
    pass
waiting = threading.Event()

class Sender:
    name = "sender"
    def init(self): pass
    def tick(self):
        if waiting.is_set():
            return
        waiting.set()
        print("waiting", flush=True)
        try:
            pub.send_blocking(CmdVel(2.0, 0.0), 60.0)
        except tavik.TavikTimeoutError as e:
            print("wait ended:", "was told to stop" in str(e), flush=True)
            raise
        print("sent", flush=True)
    def shutdown(self): print("sender shut down", flush=True)

class Other:
    name = "other"
    def __init__(self): self.trigger = Topic(CmdVel, endpoint=name + "_go")
    def init(self): pass
    def tick(self): self.trigger.send(CmdVel(0.0, 0.0))
    def shutdown(self): print("other shut down", flush=True)

s = tavik.Scheduler()
s.add(Other())
b = s.node(Sender())
if place == "compute":
    b = b.compute()
elif place == "async":
    b = b.async_io()
elif place == "event":
    b = b.on(name + "_go")
b.build()
if how == "stop":
    threading.Thread(target=lambda: (waiting.wait(), s.stop()), daemon=True).start()
s.run_for(0.3 if how == "limit" else 60.0)
print("run returned", flush=True)
print(s.status(), flush=True)
"""

ENDED = {
    "sigint": "Ctrl+C received",
    "sigterm": "SIGTERM received",
    "stop": None,
    "limit": None,
}


@pytest.mark.parametrize("place", ["main", "compute", "async", "event"])
@pytest.mark.parametrize("how", list(ENDED))
def test_a_runs_stop_ends_a_blocking_send_in_a_tick(place, how):
    name = "wait_" + uuid.uuid4().hex[:10]
    child = subprocess.Popen([sys.executable, "-c", BLOCKED_IN_A_TICK, place, how, name],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    watchdog = threading.Timer(45, child.kill)  # a line that never comes ends the reads below
    watchdog.start()
    try:
        seen = []
        while not seen or seen[-1] != "waiting\n":
            line = child.stdout.readline()
            assert line, "the child ended before its node waited"
            seen.append(line)
        if how == "sigint":
            child.send_signal(signal.SIGINT)
        elif how == "sigterm":
            child.send_signal(signal.SIGTERM)
        out, err = child.communicate(timeout=45)
    finally:
        watchdog.cancel()
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == 0, out + err
    out = "".join(seen) + out
    lines = out.split("\n")
    assert "wait ended: True" in lines, out + err
    assert "sent" not in lines
    assert "sender shut down" in lines and "other shut down" in lines, out + err
    assert "run returned" in lines
    assert "tick failed" not in out + err
    assert "Force terminating" not in out
    if ENDED[how]:
        assert f"  Last run ended: {ENDED[how]}" in lines, out
