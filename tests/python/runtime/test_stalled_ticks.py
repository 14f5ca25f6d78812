"""A tick on an executor thread that has not returned when its run ends: the
run stops waiting for the thread after 3 s and leaves it behind. That thread
never ticks again, in this run or a later one; when the tick returns, it
shuts its node down, once, and gives it back to the scheduler, which lists
the node meanwhile with a state saying why it is gone. Each case is a
program of its own, in a namespace of its own; the cases run side by side,
as each waits out the 3 s."""

import concurrent.futures
import os

import pytest

from helpers import run_in_own_namespace

ROOT = os.geteuid() == 0

# The node's first tick sleeps past the first run and the 3 s the run waits
# for its thread; it returns during the second run (or soon after). The
# third run has the node again.
STALLED = r"""
import sys, time, tavik

class Slow:
    name = "slow"
    def __init__(self):
        self.inits = self.ticks = self.shutdowns = 0
    def init(self):
        self.inits += 1
    def tick(self):
        self.ticks += 1
        if self.ticks == 1:
            time.sleep(4.5)
    def shutdown(self):
        self.shutdowns += 1

class Fast:
    name = "fast"
    def init(self):
        self.topic = tavik.Topic("wake")
    def tick(self):
        self.topic.send(1)  # an event node's tick
    def shutdown(self): pass

def listing(s):
    return [(n["name"], n["state"], n["stopped"]) for n in s.get_all_nodes()]

s = tavik.Scheduler()
slow = Slow()
builder = s.node(slow)
kind = sys.argv[1]
if kind == "event":
    builder.on("wake")
else:
    builder.rate(20)
    if kind == "compute":
        builder.compute()
    elif kind == "async_io":
        builder.async_io()
builder.build()
s.add(Fast())
s.run_for(0.3)
print("first:", slow.ticks, slow.shutdowns, s.get_node_names(), listing(s), flush=True)
s.run_for(2.5)
for _ in range(2000):  # at most 20 s more: the tick returns at 4.5 s
    if slow.shutdowns:
        break
    time.sleep(0.01)
print("second:", slow.ticks, slow.shutdowns, s.get_node_names(), listing(s), flush=True)
s.run_for(0.3)
print("third:", slow.inits, slow.ticks > 1, slow.shutdowns, listing(s), flush=True)
"""

AWAY = ("Stopping: its tick had not returned when the run ended; it is shut down and comes back when that tick "
        "returns")

CASES = [("compute", "Compute"), ("async_io", "Async I/O"), ("real-time", "RT-thread 0"), ("event", "Event")]


@pytest.fixture(scope="module")
def programs():
    """Every case's program, started side by side; each answers when done."""
    kinds = [kind for kind, _ in CASES if kind != "real-time" or ROOT]
    with concurrent.futures.ThreadPoolExecutor(len(kinds)) as pool:
        yield {kind: pool.submit(run_in_own_namespace, STALLED, kind, timeout=120) for kind in kinds}


@pytest.mark.parametrize("kind, label", CASES)
def test_a_thread_left_in_a_tick_never_ticks_again_and_gives_its_node_back_shut_down(kind, label, programs):
    if kind not in programs:
        pytest.skip("only root's rated nodes run on a real-time thread")
    child = programs[kind].result()
    out = child.stdout + child.stderr
    assert child.returncode == 0, out
    lines = child.stdout.splitlines()
    # Left behind, the node is listed with why it is gone, not shut down yet.
    assert (f"first: 1 0 ['fast', 'slow'] [('fast', 'Stopped', False), ('slow', '{AWAY}', True)]") in lines, out
    assert (f"[{label}] thread did not exit within 3s — detaching (possible stalled tick); it ticks no more, and "
            "its nodes are shut down and given back to the scheduler when that tick returns.") in lines, out
    assert ("[SCHEDULER] Node 'slow' is still in a tick on a thread the run has left behind: it is listed as "
            "stopping, and is shut down and given back to the scheduler when that tick returns") in lines, out
    # The second run neither ticks it on the old thread nor mistakes that
    # thread's registry for another scheduler's; the tick's return shuts the
    # node down once and gives it back.
    assert "second: 1 1 ['fast', 'slow'] [('fast', 'Stopped', False), ('slow', 'Stopped', False)]" in lines, out
    assert (f"[{label}] A tick that had not returned when its run ended has returned: node 'slow' shut down and "
            "given back to the scheduler") in lines, out
    assert "in use by another running scheduler" not in out
    # The third run has it again, initialised and shut down as every node.
    assert "third: 2 True 2 [('fast', 'Stopped', False), ('slow', 'Stopped', False)]" in lines, out
