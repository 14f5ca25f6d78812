"""Recordings of runs whose tick count did not simply count on: a program
that set its tick count back while it recorded saves a session that is
listed and replays as recorded, each snapshot once and in the order recorded
(run or stepped, and recorded again by a replay that records), while a file
changed after it was written is still refused naming where; a tick count
that would run past the last there is ends the run (or the cycle) while the
scheduler records, and what it recorded replays; a tick a node passed over
because its run was told to stop is not recorded, so a replay ticks each
node as often as it ticked; and a scheduler forked while it records has its
recording saved by each process as a run of its own, under names of its
own, whichever saves first. The forks in programs of their own."""

import glob
import os
import textwrap
import uuid

import pytest

import tavik
from helpers import run_in_own_namespace
from recording_bytes import node_file_head, node_file_layout, reseal, session_file_layout, set_u64, u64
from scheduler_nodes import Heard, Listener, Publisher, recording_config, run_guarded

pytestmark = pytest.mark.usefixtures("project_dir")

LAST_TICK = 2**64 - 1


def record_set_back(monkeypatch, session, to):
    """Records "drive" in session `session` for ten single steps, sets the
    tick count back to `to` and records ten more; answers (topic, node file,
    session file)."""
    monkeypatch.setenv("TAVIK_RECORD_SESSION", session)
    topic = f"rec_{uuid.uuid4().hex[:10]}"
    sched = tavik.Scheduler(config=recording_config())
    sched.add(Publisher("drive", topic, sched, ticks=100))
    for _ in range(10):
        sched.tick_once()
    sched.start_at_tick(to)
    for _ in range(10):
        sched.tick_once()
    node_file, scheduler_file = sched.stop_recording()
    monkeypatch.delenv("TAVIK_RECORD_SESSION")
    return topic, node_file, scheduler_file


def replay_run(scheduler_file, topic, listener_name="listener", listener_class=Listener):
    """Runs the replay of the session at `scheduler_file` to its end beside a
    listener of `topic` (a `listener_class`); answers (what it heard, the
    replay)."""
    replay = tavik.Scheduler.replay_from(scheduler_file)
    replay.set_replay_speed(100)
    listener = listener_class(listener_name, topic)
    replay.add(listener, order=10)
    assert run_guarded(replay, seconds=30)
    return listener.seen, replay


EVERY_SENT = [float(n) for n in range(1, 21)]


@pytest.mark.parametrize("to", [5, 0, 3, 9])
def test_a_recording_whose_program_set_its_tick_count_back_replays_as_recorded(monkeypatch, capfd, to):
    topic, _, scheduler_file = record_set_back(monkeypatch, "set_back", to)
    assert "Failed" not in capfd.readouterr().out
    assert tavik.Scheduler.list_recordings() == ["set_back"]
    seen, replay = replay_run(scheduler_file, topic)
    assert seen == EVERY_SENT
    assert replay.current_tick() == to + 10
    assert replay.get_node_stats("drive")["total_ticks"] == 20
    # Stepped, one snapshot a step, the count set back where it was.
    stepped = tavik.Scheduler.replay_from(scheduler_file)
    listener = Listener("listener", topic)
    stepped.add(listener, order=10)
    ticks = []
    for _ in range(20):
        ticks.append(stepped.current_tick())
        stepped.tick_once()
    assert listener.seen == EVERY_SENT
    assert ticks[10] in (10, to) and ticks[11:] == list(range(to + 1, to + 10))


def test_a_replay_that_records_a_set_back_session_saves_one_that_replays_as_it_went(monkeypatch):
    topic, _, scheduler_file = record_set_back(monkeypatch, "set_back", 5)
    monkeypatch.setenv("TAVIK_RECORD_SESSION", "again")
    seen, _ = replay_run(scheduler_file, topic)
    monkeypatch.delenv("TAVIK_RECORD_SESSION")
    assert seen == EVERY_SENT
    assert sorted(tavik.Scheduler.list_recordings()) == ["again", "set_back"]
    [again] = glob.glob(os.path.join(os.environ["XDG_DATA_HOME"], "tavik", "recordings", "again", "scheduler@*"))
    seen, replay = replay_run(again, topic, "listener_again")
    assert seen == EVERY_SENT
    assert replay.current_tick() == 15
    # The listener of the first replay was recorded too, as it went.
    assert replay.get_node_stats("listener")["total_ticks"] == 20


def change_file(path, change):
    """Rewrites the file at `path` as `change(bytearray of it)` leaves it,
    its checks made again."""
    with open(path, "rb") as f:
        data = bytearray(f.read())
    change(data)
    reseal(path, data)
    with open(path, "wb") as f:
        f.write(data)


def session_set_back(data):
    """Where the session file's first set-back holds its from tick."""
    set_backs_at = session_file_layout(data)[4]
    assert u64(data, set_backs_at) == 1
    return set_backs_at + 8


def set_back_to_7(node_file, scheduler_file):
    change_file(scheduler_file, lambda data: set_u64(data, session_set_back(data) + 8, 7))
    return ("came after its session set the tick count back from 10 to 7 (set-back 0 of its set_backs), but lies "
            "below the tick it was set to")


def set_back_from_8(node_file, scheduler_file):
    change_file(scheduler_file, lambda data: set_u64(data, session_set_back(data), 8))
    return ("came before its session set the tick count back from 8 to 5 (set-back 0 of its set_backs), but lies "
            "past the tick it was set back from")


def set_back_taken_out(node_file, scheduler_file):
    def change(data):
        at = session_set_back(data) - 8
        set_u64(data, at, 0)
        del data[at + 8:at + 24]
    change_file(scheduler_file, change)
    return "came after 1 set-backs of the tick count, but its session records 0 (its set_backs)"


def node_mark_taken_out(node_file, scheduler_file):
    def change(data):
        marks_at = node_file_head(data)[2]
        set_u64(data, marks_at, 0)
        del data[marks_at + 8:marks_at + 24]
    change_file(node_file, change)
    return ("snapshot 10 (from byte {at}, tick 5): its tick falls below tick 9 of the snapshot before it, and its file "
            "records no set-back of the tick count between them")


def node_mark_moved_later(node_file, scheduler_file):
    change_file(node_file, lambda data: set_u64(data, node_file_head(data)[2] + 8, 11))
    return ("snapshot 10 (from byte {at}, tick 5): its tick falls below tick 9 of the snapshot before it, and its file "
            "records no set-back of the tick count between them")


@pytest.mark.parametrize("change", [set_back_to_7, set_back_from_8, set_back_taken_out, node_mark_taken_out,
                                    node_mark_moved_later], ids=lambda change: change.__name__)
def test_a_set_back_changed_after_it_was_recorded_is_refused_saying_where(monkeypatch, change):
    _, node_file, scheduler_file = record_set_back(monkeypatch, "changed", 5)
    why = change(node_file, scheduler_file)
    if "{at}" in why:
        with open(node_file, "rb") as f:
            why = why.format(at=node_file_layout(f.read())[3][10][0])
    assert tavik.Scheduler.list_recordings() == []
    with pytest.raises(RuntimeError) as info:
        tavik.Scheduler.replay_from(scheduler_file)
    assert "the recording of node 'drive' cannot be loaded" in str(info.value), str(info.value)
    assert why in str(info.value), str(info.value)


# ---- the last tick there is ---------------------------------------------------------------------

def test_a_run_whose_tick_count_would_pass_the_last_there_is_ends_while_it_records(monkeypatch, capfd):
    monkeypatch.setenv("TAVIK_RECORD_SESSION", "last_ticks")
    topic = f"rec_{uuid.uuid4().hex[:10]}"
    sched = tavik.Scheduler(config=recording_config())
    sched.add(Publisher("drive", topic, sched, ticks=100))
    sched.start_at_tick(LAST_TICK - 5)
    with pytest.raises(RuntimeError) as info:
        sched.run()
    assert "reached 18446744073709551615, the last there is, while it recorded" in str(info.value), str(info.value)
    assert "the run ends here" in str(info.value), str(info.value)
    assert sched.current_tick() == LAST_TICK
    out = capfd.readouterr().out
    assert "[RECORDING] Session saved (2 files)" in out and "Failed" not in out, out
    assert tavik.Scheduler.list_recordings() == ["last_ticks"]
    [scheduler_file] = glob.glob(os.path.join(os.environ["XDG_DATA_HOME"], "tavik", "recordings", "last_ticks",
                                              "scheduler@*"))
    seen, replay = replay_run(scheduler_file, topic)
    assert seen == [1.0, 2.0, 3.0, 4.0, 5.0]
    assert replay.current_tick() == LAST_TICK


def test_a_cycle_at_the_last_tick_there_is_is_refused_while_the_scheduler_records(monkeypatch):
    monkeypatch.setenv("TAVIK_RECORD_SESSION", "last_tick")
    topic = f"rec_{uuid.uuid4().hex[:10]}"
    sched = tavik.Scheduler(config=recording_config())
    publisher = Publisher("drive", topic, sched, ticks=100)
    sched.add(publisher)
    sched.start_at_tick(LAST_TICK - 1)
    sched.tick_once()
    with pytest.raises(RuntimeError) as info:
        sched.tick_once()
    assert "reached 18446744073709551615, the last there is, while it recorded" in str(info.value), str(info.value)
    assert "the cycle ends here" in str(info.value), str(info.value)
    assert publisher.ticks == 1 and sched.current_tick() == LAST_TICK
    _, scheduler_file = sched.stop_recording()
    assert tavik.Scheduler.list_recordings() == ["last_tick"]
    seen, _ = replay_run(scheduler_file, topic)
    assert seen == [1.0]


def on_executor(sched, node, executor, topic):
    """Adds `node` to `sched` to tick on `executor`; an event node ticks for
    each send of a main-thread "trigger" on a topic of its own."""
    if executor == "main":
        sched.add(node)
    elif executor == "rt":
        sched.node(node).rate(200.0).build()
    elif executor == "event":
        trigger = f"{topic}_trigger"
        sched.add(Publisher("trigger", trigger, sched, ticks=100))
        sched.node(node).on(trigger).build()
    else:
        getattr(sched.node(node), executor)().build()


@pytest.mark.parametrize("start", [LAST_TICK, LAST_TICK - 5], ids=["at_the_last", "five_before"])
@pytest.mark.parametrize("executor", ["main", "rt", "compute", "async_io", "event"])
def test_no_node_ticks_at_the_last_tick_there_is_on_any_executor_while_the_scheduler_records(monkeypatch, executor,
                                                                                              start):
    monkeypatch.setenv("TAVIK_RECORD_SESSION", "last_on_executors")
    topic = f"rec_{uuid.uuid4().hex[:10]}"
    sched = tavik.Scheduler(config=recording_config())
    talker = Publisher("talker", topic, sched, ticks=10**9)
    on_executor(sched, talker, executor, topic)
    sched.start_at_tick(start)
    # The run ends by itself at the last tick; the bound only catches a hang.
    with pytest.raises(RuntimeError) as info:
        sched.run_for(60.0)
    assert "reached 18446744073709551615, the last there is, while it recorded" in str(info.value), str(info.value)
    assert "the run ends here" in str(info.value), str(info.value)
    assert sched.current_tick() == LAST_TICK
    [scheduler_file] = glob.glob(os.path.join(os.environ["XDG_DATA_HOME"], "tavik", "recordings",
                                              "last_on_executors", "scheduler@*"))
    # What the node sent is what its recording replays: no tick of it ran
    # unrecorded at the last tick. An executor's node may tick twice at one
    # tick of the scheduler's count: its replay places both in one cycle.
    seen, _ = replay_run(scheduler_file, topic, listener_class=Heard)
    assert seen == [float(n) for n in range(1, talker.ticks + 1)]
    if start == LAST_TICK:
        assert talker.ticks == 0


# ---- a tick passed over after stop() ----------------------------------------------------------


class Relay(Publisher):
    """A Publisher that reads `source` first, so that it ticks after the
    node sending there."""

    def __init__(self, name, topic, sched, source):
        super().__init__(name, topic, sched, ticks=10**9)
        self.source = tavik.Topic(tavik.CmdVel, endpoint=source)

    def tick(self):
        while self.source.recv() is not None:
            pass
        super().tick()


@pytest.mark.parametrize("call, executor", [("run", "main"), ("deterministic", "main"), ("tick_once", "main"),
                                            ("tick_once", "compute"), ("tick_once", "async_io")])
def test_a_tick_passed_over_after_stop_is_neither_recorded_nor_replayed(monkeypatch, call, executor):
    # "stopper" stops the run at its third tick; "relay", after it in every
    # cycle, passes over the rest of that cycle's tick, so it ticked once
    # less than "stopper" (under tick_once, whose next call ticks again, in
    # that cycle only).
    monkeypatch.setenv("TAVIK_RECORD_SESSION", "passed_over")
    first, second = f"rec_{uuid.uuid4().hex[:10]}", f"rec_{uuid.uuid4().hex[:10]}"
    sched = tavik.Scheduler(config=recording_config(), deterministic=call == "deterministic")
    sched.add(Publisher("stopper", first, sched, ticks=3), order=1)
    relay = Relay("relay", second, sched, first)
    on_executor(sched, relay, executor, second)
    if call == "tick_once":
        for _ in range(5):
            sched.tick_once()
        sched.stop_recording()
        assert relay.ticks == 4
    else:
        assert run_guarded(sched)
        assert relay.ticks == 2
    folder = os.path.join(os.environ["XDG_DATA_HOME"], "tavik", "recordings", "passed_over")
    [node_file] = glob.glob(os.path.join(folder, "relay@*"))
    [scheduler_file] = glob.glob(os.path.join(folder, "scheduler@*"))
    with open(node_file, "rb") as f:
        _, _, _, snapshots, _ = node_file_layout(f.read())
    assert len(snapshots) == relay.ticks
    seen, replay = replay_run(scheduler_file, second, listener_class=Heard)
    assert seen == [float(n) for n in range(1, relay.ticks + 1)]
    assert replay.get_node_stats("relay")["total_ticks"] == relay.ticks


# ---- a scheduler forked while it records ---------------------------------------------------------

# Makes a recording scheduler of node "a", then forks: the child (after adding
# node "b" with "child_adds_a_node") ticks it 50 times, the parent 10 times,
# and each saves its recording; argv[1] says which saves first, or neither
# waits ("at_once"). Exits 0 when the child ended well.
FORKED = r"""
import os, sys, tavik
how = sys.argv[1]

class Node:
    def __init__(self, name): self.name = name
    def init(self): pass
    def tick(self): pass
    def shutdown(self): pass

cfg = tavik.SchedulerConfig()
cfg.recording_enabled = True
sched = tavik.Scheduler(config=cfg)
sched.add(Node("a"))
sched.tick_once()
child_done, parent_done = os.pipe(), os.pipe()
pid = os.fork()
if pid == 0:
    if how == "child_adds_a_node":
        sched.add(Node("b"))
    if how == "parent_first":
        os.read(parent_done[0], 1)
    for _ in range(49):
        sched.tick_once()
    sched.stop_recording()
    os.write(child_done[1], b"x")
    os._exit(0)
if how in ("child_first", "child_adds_a_node"):
    os.read(child_done[0], 1)
for _ in range(9):
    sched.tick_once()
sched.stop_recording()
os.write(parent_done[1], b"x")
_, status = os.waitpid(pid, 0)
sys.exit(os.waitstatus_to_exitcode(status))
"""


@pytest.mark.parametrize("how", ["child_first", "parent_first", "at_once", "child_adds_a_node"])
def test_a_scheduler_forked_while_it_records_saves_a_run_of_its_own_in_each_process(monkeypatch, how):
    monkeypatch.setenv("TAVIK_RECORD_SESSION", "forked")
    done = run_in_own_namespace(textwrap.dedent(FORKED), how)
    assert done.returncode == 0, done.stdout + done.stderr
    monkeypatch.delenv("TAVIK_RECORD_SESSION")
    directory = os.path.join(os.environ["XDG_DATA_HOME"], "tavik", "recordings", "forked")
    files = os.listdir(directory)
    sessions = [f for f in files if f.startswith("scheduler@")]
    assert len(sessions) == 2 and len(files) == (5 if how == "child_adds_a_node" else 4), files
    assert tavik.Scheduler.list_recordings() == ["forked"]
    runs = []
    for session in sessions:
        replay = tavik.Scheduler.replay_from(os.path.join(directory, session))
        assert run_guarded(replay, seconds=30)
        runs.append({name: replay.get_node_stats(name)["total_ticks"] for name in replay.get_node_names()})
    child = {"a": 50, "b": 49} if how == "child_adds_a_node" else {"a": 50}
    assert sorted(runs, key=lambda run: sorted(run.items())) == sorted([{"a": 10}, child],
                                                                       key=lambda run: sorted(run.items())), runs
