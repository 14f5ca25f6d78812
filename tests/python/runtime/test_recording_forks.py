"""A scheduler forked inside a recorded run: the child's copy saves a run of
its own, whichever process saves first, whose session names only files of
its own (the recordings of the nodes on executor threads at the fork too),
so the parent's session stays listed and replays as its nodes sent; and the
child's recording holds every message its nodes sent before the fork, in the
cycle it was forked in too, in a run and in a `tick_once()` step. The forks
in programs of their own; their sessions replayed here."""

import glob
import json
import os
import textwrap
import uuid

import pytest

import tavik
from helpers import run_in_own_namespace
from scheduler_nodes import Heard, run_guarded

pytestmark = pytest.mark.usefixtures("project_dir")

NODES = ["a", "f", "g", "rt", "compute", "io", "event"]

# A recording scheduler of seven nodes, each sending CmdVel(n) on topic
# argv[3] + its name at its n-th tick: "a", "f" and "g" (orders 0, 1, 2) on
# the scheduler's thread, "rt" on a real-time thread, "compute", "io" (async
# I/O) and "event" (woken by each message of "a") on executors. "f" forks,
# after it sent, at its first tick from the fifth on at which every other
# node has ticked; its child saves its copy's recording once the call
# (argv[1]: "run", or "step": tick_once steps) returned there, and prints
# "CHILD", the files saved and the tick of "f" it was forked in. argv[2]
# says which process saves first, or that neither waits ("at_once"). The
# parent's run ends at the first tick of "a" from the 20th on after the
# fork (its steps likewise); it prints "PARENT" and the ticks of each node.
FORKED = r"""
import json, os, sys, tavik
call, order, prefix = sys.argv[1:]
child_saved, parent_saved = os.pipe(), os.pipe()
forked = []

class Sender:
    def __init__(self, name):
        self.name = name
        self.ticks = 0
    def init(self):
        self.out = tavik.Topic(tavik.CmdVel, endpoint=prefix + self.name)
    def tick(self):
        self.ticks += 1
        self.out.send(tavik.CmdVel(float(self.ticks), 0.0))
        if self.name == "f" and self.ticks >= 5 and not forked and all(n.ticks for n in nodes.values()):
            pid = os.fork()
            forked.append(pid)
        if self.name == "a" and self.ticks >= 20 and call == "run" and forked:
            if order == "child_first":
                os.read(child_saved[0], 1)
            sched.stop()
    def shutdown(self):
        pass

cfg = tavik.SchedulerConfig()
cfg.recording_enabled = True
sched = tavik.Scheduler(config=cfg)
nodes = {name: Sender(name) for name in ("a", "f", "g", "rt", "compute", "io", "event")}
sched.add(nodes["a"], order=0)
sched.add(nodes["f"], order=1)
sched.add(nodes["g"], order=2)
sched.node(nodes["rt"]).rate(200.0).build()
sched.node(nodes["compute"]).compute().build()
sched.node(nodes["io"]).async_io().build()
sched.node(nodes["event"]).on(prefix + "a").build()
parent = os.getpid()
if call == "run":
    sched.run()
else:
    while os.getpid() == parent and (not forked or nodes["a"].ticks < 20):
        sched.tick_once()
if os.getpid() != parent:
    if order == "parent_first":
        os.read(parent_saved[0], 1)
    saved = sched.stop_recording()
    print("CHILD", json.dumps({"files": saved, "fork_tick": nodes["f"].ticks}), flush=True)
    os.write(child_saved[1], b"x")
    os._exit(0)
if call == "step":
    if order == "child_first":
        os.read(child_saved[0], 1)
    sched.stop_recording()
os.write(parent_saved[1], b"x")
_, status = os.waitpid(forked[0], 0)
print("PARENT", json.dumps({name: node.ticks for name, node in nodes.items()}), flush=True)
sys.exit(os.waitstatus_to_exitcode(status))
"""


def line_of(out, head):
    [line] = [line for line in out.splitlines() if line.startswith(head + " ")]
    return json.loads(line[len(head) + 1:])


def replayed(session_file, prefix):
    """What the replay of `session_file` placed on each node's topic."""
    replay = tavik.Scheduler.replay_from(session_file)
    replay.set_replay_speed(100)
    listeners = {name: Heard(f"listen_{name}", prefix + name) for name in NODES}
    for listener in listeners.values():
        replay.add(listener, order=10)
    assert run_guarded(replay, seconds=60)
    return {name: listener.seen for name, listener in listeners.items()}


def sent(count):
    return [float(n) for n in range(1, count + 1)]


@pytest.mark.parametrize("call, order", [("run", "child_first"), ("run", "parent_first"), ("run", "at_once"),
                                         ("step", "at_once")])
def test_a_child_forked_in_a_recorded_tick_saves_a_run_of_its_own_and_leaves_the_parents_whole(monkeypatch, call,
                                                                                              order):
    monkeypatch.setenv("TAVIK_RECORD_SESSION", "forked_tick")
    prefix = f"fork_{uuid.uuid4().hex[:8]}_"
    done = run_in_own_namespace(textwrap.dedent(FORKED), call, order, prefix, timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr
    monkeypatch.delenv("TAVIK_RECORD_SESSION")
    child_saved = line_of(done.stdout, "CHILD")
    child_files, fork_tick = child_saved["files"], child_saved["fork_tick"]
    parent_ticks = line_of(done.stdout, "PARENT")
    assert tavik.Scheduler.list_recordings() == ["forked_tick"]
    folder = os.path.join(os.environ["XDG_DATA_HOME"], "tavik", "recordings", "forked_tick")
    [child_session] = [f for f in child_files if os.path.basename(f).startswith("scheduler@")]
    [parent_session] = [f for f in glob.glob(os.path.join(folder, "scheduler@*")) if f != child_session]
    # The parent's replays as its nodes sent, whatever the child saved.
    parent = replayed(parent_session, prefix)
    assert parent == {name: sent(parent_ticks[name]) for name in NODES}, (parent, parent_ticks)
    # The child saved a file for every node, the executors' too.
    assert sorted(os.path.basename(f).split("@")[0] for f in child_files) == sorted(NODES + ["scheduler"])
    # The child's holds what its nodes sent before the fork: "a" and "f"
    # the message they sent in the cycle of the fork too; "g", after "f",
    # did not tick in it; the executors' nodes what they had sent by then.
    child = replayed(child_session, prefix)
    assert child["a"] == sent(fork_tick) and child["f"] == sent(fork_tick), (fork_tick, child)
    assert child["g"] == sent(fork_tick - 1), (fork_tick, child)
    for name in ("rt", "compute", "io", "event"):
        assert child[name] == parent[name][:len(child[name])], (name, child, parent)
