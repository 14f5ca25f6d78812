"""Recording a scheduler from Python and replaying it: every message a
recorded node sends, on the scheduler's thread or on any executor, is saved
under the per-user data directory and replayed in order, whole sessions
ending by themselves and single nodes next to live nodes at the recorded
pace; a recording stopped before the first run is recorded again, whole,
from that run's preparation; sessions are listed and deleted only by a plain
session name. Real
files under a temporary HOME, XDG_DATA_HOME and working directory."""

import gc
import glob
import math
import os
import shutil
import struct
import time
import uuid

import pytest

import tavik
from tavik import CmdVel, Topic
from scheduler_nodes import Counter, Heard, Listener, recording_config, run_guarded

pytestmark = pytest.mark.usefixtures("project_dir")

SPEED_TEXT = "Replay speed must be between 0.01 and 100.0"
# A whole session saved by an earlier version.
EARLIER_SESSION = os.path.join(os.path.dirname(os.path.abspath(__file__)), "earlier_session")


def recordings_dir():
    return os.path.join(os.environ["XDG_DATA_HOME"], "tavik", "recordings")


class Publisher(Counter):
    """Sends CmdVel(tick, -tick) on `topic` at every tick."""

    def __init__(self, name, topic):
        super().__init__(name)
        self.pub = Topic(CmdVel, endpoint=topic)

    def tick(self):
        super().tick()
        self.pub.send(CmdVel(float(self.ticks), -float(self.ticks)))


@pytest.fixture
def session(monkeypatch):
    """A recorded session "flight": node "drive" sent CmdVel 1..5 on a fresh
    topic. Returns (session name, topic, node file, scheduler file)."""
    monkeypatch.setenv("TAVIK_RECORD_SESSION", "flight")
    topic = f"rec_{uuid.uuid4().hex[:10]}"
    sched = tavik.Scheduler(config=recording_config())
    sched.add(Publisher("drive", topic))
    for _ in range(5):
        sched.tick_once()
    node_file, scheduler_file = sched.stop_recording()
    monkeypatch.delenv("TAVIK_RECORD_SESSION")
    return "flight", topic, node_file, scheduler_file


def tick_until(sched, done, seconds=20.0):
    """Calls tick_once until `done()`; the time only bounds a replay that never
    gets there. A replayed node sends a recorded tick once as much time has
    passed as did after the recording's previous tick, and a loaded machine
    may have put anything from microseconds to many milliseconds there."""
    deadline = time.monotonic() + seconds
    while not done() and time.monotonic() < deadline:
        sched.tick_once()


def test_a_scheduler_without_recording():
    sched = tavik.Scheduler()
    assert (sched.is_recording(), sched.is_replaying()) == (False, False)
    assert sched.stop_recording() == []
    assert tavik.Scheduler.list_recordings() == []


@pytest.mark.parametrize("switch", ["config", "environment"])
def test_recording_saves_node_files_first_then_the_session_file(monkeypatch, capfd, switch):
    if switch == "config":
        sched = tavik.Scheduler(config=recording_config())
    else:
        monkeypatch.setenv("TAVIK_RECORD_SESSION", "from_env")
        sched = tavik.Scheduler()
    sched.add(Counter("alpha"))
    sched.add(Counter("beta"))
    assert sched.is_recording() is True
    sched.tick_once()
    sched.tick_once()
    capfd.readouterr()
    saved = sched.stop_recording()
    out = capfd.readouterr().out
    assert sched.is_recording() is False and sched.stop_recording() == []
    [session] = tavik.Scheduler.list_recordings()
    if switch == "environment":
        assert session == "from_env"
    directory = os.path.join(recordings_dir(), session)
    assert [os.path.dirname(p) for p in saved] == [directory] * 3
    names = [os.path.basename(p) for p in saved]
    assert names[0].startswith("alpha@") and names[1].startswith("beta@") and names[2].startswith("scheduler@")
    assert all(n.endswith(".tavik") and os.path.isfile(p) for n, p in zip(names, saved))
    assert [line for line in out.splitlines() if line.startswith("[RECORDING] Saved")] == [
        f"[RECORDING] Saved: {saved[0]}", f"[RECORDING] Saved: {saved[1]}", f"[RECORDING] Saved scheduler: {saved[2]}"]


def test_nothing_is_saved_through_a_session_directory_planted_as_a_link(monkeypatch, capfd, project_dir):
    target = project_dir / "elsewhere"
    target.mkdir()
    os.makedirs(recordings_dir())
    os.symlink(target, os.path.join(recordings_dir(), "planted"))
    monkeypatch.setenv("TAVIK_RECORD_SESSION", "planted")
    sched = tavik.Scheduler()
    sched.add(Counter("alpha"))
    sched.tick_once()
    capfd.readouterr()
    assert sched.stop_recording() == []
    captured = capfd.readouterr()
    assert "Failed to save recording for 'alpha': " in captured.out + captured.err
    assert "Failed to save scheduler recording: " in captured.out + captured.err
    assert os.listdir(target) == [] and sched.is_recording() is False


def test_the_end_of_a_run_saves_the_recording():
    sched = tavik.Scheduler(config=recording_config())
    sched.add(Counter("alpha"))
    sched.run_for(0.05)
    assert sched.is_recording() is False
    [session] = tavik.Scheduler.list_recordings()
    files = sorted(os.listdir(os.path.join(recordings_dir(), session)))
    assert [f.split("@")[0] for f in files] == ["alpha", "scheduler"]


class Sender(Publisher):
    """A Publisher that keeps the linear speed of every message it sent and,
    given `sched`, stops it at every fifth of its ticks."""

    def __init__(self, name, topic, sched=None):
        super().__init__(name, topic)
        self.sched = sched
        self.sent = []

    def tick(self):
        super().tick()
        self.sent.append(float(self.ticks))
        if self.sched is not None and self.ticks % 5 == 0:
            self.sched.stop()


def replayed(session_file, topics):
    """What the replay of the session at `session_file` sends, run to its
    end: each node it replays -> the linear speeds sent on its topic."""
    replay = tavik.Scheduler.replay_from(session_file)
    heard = {name: Heard(f"heard_{name}", topics[name]) for name in replay.get_node_names()}
    for listener in heard.values():
        replay.add(listener, order=10)
    assert run_guarded(replay)
    return {name: listener.seen for name, listener in heard.items()}


# Recording stopped before the first run or step: the first one's preparation
# records a new session, whole, with every node the scheduler has then (one
# added meanwhile too, each that ticked in it); the runs after the first are
# not recorded. "stop" is stop_recording(), "tick_once" five steps, "tick"
# and "tick_for" run "drive" alone; "drive" ends each run at its fifth tick.
@pytest.mark.parametrize("steps, recorded", [
    (["stop", "run"], ["drive"]),
    (["stop", "run_for"], ["drive"]),
    (["stop", "add", "tick"], ["drive"]),
    (["stop", "add", "tick_for"], ["drive"]),
    (["stop", "tick_once", "stop"], ["drive"]),
    (["stop", "add", "run"], ["drive", "late"]),
    (["stop", "add", "tick_once", "stop"], ["drive", "late"]),
    (["stop", "run", "stop", "run"], ["drive"]),
], ids=["stop_run", "stop_run_for", "stop_add_tick", "stop_add_tick_for", "stop_tick_once", "stop_add_run", "stop_add_tick_once", "stop_run_stop_run"])
@pytest.mark.parametrize("switch", ["config", "environment"])
def test_a_recording_stopped_before_the_first_run_records_that_run_whole(monkeypatch, switch, steps, recorded):
    if switch == "environment":
        monkeypatch.setenv("TAVIK_RECORD_SESSION", "restarted")
    sched = tavik.Scheduler(config=recording_config()) if switch == "config" else tavik.Scheduler()
    topics = {name: f"rec_{uuid.uuid4().hex[:10]}" for name in ("drive", "late")}
    senders = [Sender("drive", topics["drive"], sched)]
    sched.add(senders[0])
    sent_in_first_run = None
    for step in steps:
        if step == "stop":
            sched.stop_recording()
        elif step == "add":
            senders.append(Sender("late", topics["late"]))
            sched.add(senders[-1])
        else:
            if step == "run":
                assert run_guarded(sched)
            elif step == "run_for":
                sched.run_for(30.0)  # ended by "drive"; the time only bounds a hang
            elif step == "tick":
                sched.tick(["drive"])
            elif step == "tick_for":
                sched.tick_for(["drive"], 30.0)
            else:
                for _ in range(5):
                    sched.tick_once()
            if sent_in_first_run is None:
                sent_in_first_run = {s.name: list(s.sent) for s in senders if s.sent}
    assert sched.is_recording() is False
    assert sorted(sent_in_first_run) == recorded
    monkeypatch.delenv("TAVIK_RECORD_SESSION", raising=False)  # the replays record nothing
    # Every session saved is listed, and replays every node it recorded: the
    # one stop_recording() saved first recorded none.
    files = glob.glob(os.path.join(recordings_dir(), "*", "scheduler@*.tavik"))
    assert sorted(tavik.Scheduler.list_recordings()) == sorted({os.path.basename(os.path.dirname(f)) for f in files})
    assert sorted((replayed(f, topics) for f in files), key=len) == [{}, sent_in_first_run]


def test_a_session_replays_whole(session, capfd):
    name, topic, node_file, scheduler_file = session
    capfd.readouterr()
    replay = tavik.Scheduler.replay_from(scheduler_file)
    assert isinstance(replay, tavik.Scheduler) and replay.is_replaying() is True
    assert repr(replay) == "Scheduler(nodes=1, tick_rate=100Hz)"
    assert replay.get_node_names() == ["drive"]
    assert replay.scheduler_name() == f"Replay_{name}"
    assert "[REPLAY] Loading scheduler recording with 1 nodes" in capfd.readouterr().out
    listener = Listener("listener", topic)
    replay.add(listener, order=10)
    for _ in range(5):
        replay.tick_once()
    assert listener.seen == [1.0, 2.0, 3.0, 4.0, 5.0]


def test_a_replay_run_ends_at_its_stop_tick(session, capfd):
    replay = tavik.Scheduler.replay_from(session[3])
    listener = Listener("listener", session[1])
    replay.add(listener, order=10)
    replay.stop_at_tick(3)
    capfd.readouterr()
    assert run_guarded(replay)
    assert replay.current_tick() == 3
    assert listener.seen == [1.0, 2.0, 3.0]
    # The replay's name suits its control topic and its registry.
    assert "could not be created" not in capfd.readouterr().out


@pytest.mark.parametrize("setting, placed", [(lambda r: r.stop_at_tick(3), [1.0, 2.0, 3.0]),
                                             (lambda r: r.start_at_tick(100), [])],
                         ids=["stop_at_tick_3", "start_at_tick_100"])
def test_a_replay_places_the_same_in_its_run_and_its_tick_once_steps(session, setting, placed):
    heard = {}
    for call in ("run", "steps"):
        replay = tavik.Scheduler.replay_from(session[3])
        listener = Heard(f"listener_{call}", session[1])
        replay.add(listener, order=10)
        setting(replay)
        if call == "run":
            assert run_guarded(replay)
        else:
            for _ in range(15):
                replay.tick_once()
        heard[call] = listener.seen
    assert heard == {"run": placed, "steps": placed}


def test_a_whole_replay_ends_after_its_last_tick(session, capfd):
    replay = tavik.Scheduler.replay_from(session[3])
    listener = Listener("listener", session[1])
    replay.add(listener, order=10)
    capfd.readouterr()
    assert run_guarded(replay)
    assert replay.current_tick() == 5
    assert listener.seen == [1.0, 2.0, 3.0, 4.0, 5.0]
    assert "[REPLAY] Recording replayed to its end at tick 5" in capfd.readouterr().out
    # The replayed node reports the recorded ticks it replayed and the
    # messages it delivered.
    stats = replay.get_node_stats("drive")
    assert (stats["total_ticks"], stats["successful_ticks"], stats["messages_sent"]) == (5, 5, 5)


def test_one_node_replays_next_to_live_nodes(session, capfd):
    _, topic, node_file, _ = session
    sched = tavik.Scheduler()
    listener = Listener("listener", topic)
    sched.add(listener, order=10)
    capfd.readouterr()
    assert sched.add_replay(node_file) is None
    assert capfd.readouterr().out.startswith("[REPLAY] Loading 'drive' from recording (ticks ")
    assert sched.is_replaying() is True
    assert sched.get_node_names() == ["drive", "listener"]
    sched.start_at_tick(3)
    # A few steps replay the recorded ticks, and nothing follows the last.
    tick_until(sched, lambda: len(listener.seen) == 2)
    for _ in range(3):
        sched.tick_once()
    assert listener.seen == [4.0, 5.0]
    stats = sched.get_node_stats("drive")
    assert (stats["total_ticks"], stats["successful_ticks"], stats["messages_sent"]) == (2, 2, 2)
    assert [n["total_ticks"] for n in sched.get_all_nodes() if n["name"] == "drive"] == [2]


def test_an_override_replaces_a_replayed_output(session, capfd):
    _, topic, _, scheduler_file = session
    # A whole session replays one recorded tick per step, whatever the time
    # between the steps: each step's output is known.
    sched = tavik.Scheduler.replay_from(scheduler_file)
    listener = Listener("listener", topic)
    sched.add(listener, order=10)
    capfd.readouterr()
    value = struct.pack("<Qff", 0, 9.5, 0.0)
    assert sched.set_replay_override("drive", topic, value) is None
    assert capfd.readouterr().out == f"[REPLAY] Override set: drive.{topic}\n"
    sched.tick_once()
    sched.set_replay_override(node_name="drive", output_name=topic, value=list(struct.pack("<Qff", 0, 7.0, 0.0)))
    sched.tick_once()
    sched.set_replay_override("drive", "other_topic", struct.pack("<Qff", 0, 1.5, 0.0))
    sched.tick_once()
    assert listener.seen == [9.5, 7.0, 7.0]


def test_an_override_shows_the_names_it_was_given_escaped(session, capfd):
    sched = tavik.Scheduler.replay_from(session[3])
    capfd.readouterr()
    sched.set_replay_override("drive\x1b[2J", "t\n[REPLAY] forged", b"x")
    assert capfd.readouterr().out == "[REPLAY] Override set: drive\\x1b[2J.t\\x0a[REPLAY] forged\n"


def test_a_replayed_node_has_the_statistics_of_its_replay(session, capfd):
    _, topic, _, scheduler_file = session
    replay = tavik.Scheduler.replay_from(scheduler_file)
    replay.add(Listener("listener", topic), order=10)
    replay.tick_once()
    assert [replay.get_node_stats(n)["state"] for n in ("drive", "listener")] == ["Running", "Running"]
    assert run_guarded(replay)
    stats = replay.get_node_stats("drive")
    assert [stats["state"], replay.get_node_stats("listener")["state"]] == ["Stopped", "Stopped"]
    assert (stats["total_ticks"], stats["successful_ticks"], stats["messages_sent"]) == (5, 5, 5)
    low, mean, high = stats["min_tick_duration_ms"], stats["avg_tick_duration_ms"], stats["max_tick_duration_ms"]
    assert 0 <= low <= high < 1e300 and low - 1e-9 <= mean <= high + 1e-9 and mean > 0, stats
    assert 0 <= stats["last_tick_duration_ms"] <= high, stats
    assert stats["uptime_seconds"] > 0


def test_a_replay_into_a_topic_that_does_not_exist_says_so_once(session, capfd):
    _, topic, _, scheduler_file = session
    gc.collect()  # the recording's topic goes with its last handle
    path = os.path.join("/dev/shm", "tavik_" + os.environ["TAVIK_NAMESPACE"], "topics", topic)
    if os.path.exists(path):
        os.remove(path)
    replay = tavik.Scheduler.replay_from(scheduler_file)
    capfd.readouterr()
    for _ in range(5):
        replay.tick_once()
    lines = [line for line in capfd.readouterr().out.splitlines() if line.startswith("[REPLAY] Node")]
    assert lines == [f"[REPLAY] Node 'drive' could not place its recorded messages on topic '{topic}': no such topic "
                     "exists (a replay places messages only on topics a program has opened)"]
    assert replay.get_node_stats("drive")["messages_sent"] == 0
    assert not os.path.exists(path)


@pytest.mark.parametrize("made_by", ["replay_from", "add_replay"])
def test_a_replay_that_records_records_its_replayed_nodes(session, monkeypatch, made_by):
    _, topic, node_file, scheduler_file = session
    monkeypatch.setenv("TAVIK_RECORD_SESSION", "rerun")
    if made_by == "replay_from":
        replay = tavik.Scheduler.replay_from(scheduler_file)
    else:
        replay = tavik.Scheduler()
        replay.add_replay(node_file)
    assert replay.is_recording() is True
    listener = Listener("listener", topic)
    replay.add(listener, order=10)
    tick_until(replay, lambda: len(listener.seen) == 5)
    assert listener.seen == [1.0, 2.0, 3.0, 4.0, 5.0]
    saved = replay.stop_recording()
    assert [os.path.basename(p).split("@")[0] for p in saved] == ["drive", "listener", "scheduler"]
    assert sorted(tavik.Scheduler.list_recordings()) == ["flight", "rerun"]
    # The new session replays what the replayed node sent.
    monkeypatch.delenv("TAVIK_RECORD_SESSION")
    again = tavik.Scheduler.replay_from(saved[-1])
    assert again.get_node_names() == ["drive", "listener"]
    heard = Listener("heard", topic)
    again.add(heard, order=10)
    tick_until(again, lambda: len(heard.seen) == 5)
    assert heard.seen == [1.0, 2.0, 3.0, 4.0, 5.0]


def test_a_session_is_deleted_by_its_name(session):
    name, _, node_file, _ = session
    assert tavik.Scheduler.list_recordings() == [name]
    assert tavik.Scheduler.delete_recording(name) is True
    assert tavik.Scheduler.list_recordings() == []
    assert not os.path.exists(os.path.dirname(node_file))
    assert tavik.Scheduler.delete_recording(session_name=name) is False


def test_sessions_in_the_working_directory_are_listed_too(project_dir):
    shutil.copytree(EARLIER_SESSION, project_dir / ".tavik" / "recordings" / "bench")
    shutil.copytree(EARLIER_SESSION, os.path.join(recordings_dir(), "field"))
    assert tavik.Scheduler.list_recordings() == ["field", "bench"]
    assert tavik.Scheduler().list_recordings() == ["field", "bench"]  # also through an instance


def test_a_recordings_directory_that_cannot_be_listed():
    os.makedirs(os.path.dirname(recordings_dir()))
    open(recordings_dir(), "w").close()
    with pytest.raises(RuntimeError) as info:
        tavik.Scheduler.list_recordings()
    assert str(info.value).startswith("listing recording sessions\n")


@pytest.mark.parametrize("name", ["..", ".", "", "a/b", "../outside", "/tmp"])
def test_only_a_plain_session_name_is_deleted(project_dir, name):
    outside = project_dir / "outside"
    outside.mkdir()
    (outside / "keep.txt").write_text("keep")
    os.makedirs(os.path.join(recordings_dir(), "a", "b"))
    with pytest.raises(RuntimeError) as info:
        tavik.Scheduler.delete_recording(name)
    assert str(info.value).startswith(f"deleting recording session '{name}'")
    assert (outside / "keep.txt").read_text() == "keep"
    assert os.path.isdir(os.path.join(recordings_dir(), "a", "b"))


def test_a_session_planted_as_a_link_is_not_deleted_through(project_dir):
    target = project_dir / "precious"
    target.mkdir()
    (target / "keep.txt").write_text("keep")
    os.makedirs(recordings_dir())
    link = os.path.join(recordings_dir(), "planted")
    os.symlink(target, link)
    assert tavik.Scheduler.delete_recording("planted") is False
    assert (target / "keep.txt").read_text() == "keep"
    assert "planted" not in tavik.Scheduler.list_recordings()


def test_links_inside_a_session_are_removed_not_followed(session, project_dir):
    name, _, node_file, _ = session
    target = project_dir / "precious"
    target.mkdir()
    (target / "keep.txt").write_text("keep")
    os.symlink(target, os.path.join(os.path.dirname(node_file), "link"))
    assert tavik.Scheduler.delete_recording(name) is True
    assert (target / "keep.txt").read_text() == "keep"


@pytest.mark.parametrize("call, prefix", [
    (lambda p: tavik.Scheduler.replay_from(p), "Failed to load replay: "),
    (lambda p: tavik.Scheduler().add_replay(p), "Failed to add replay: "),
])
@pytest.mark.parametrize("content", [None, b"", b"TAVIK\0\x01\0\0\0garbage"])
def test_files_that_do_not_load_are_refused(project_dir, call, prefix, content):
    path = str(project_dir / "broken.tavik")
    if content is not None:
        with open(path, "wb") as f:
            f.write(content)
    with pytest.raises(RuntimeError) as info:
        call(path)
    assert str(info.value).startswith(prefix)


def test_a_node_file_is_not_a_session_file_and_add_replay_changes_nothing_on_failure(session):
    _, _, node_file, scheduler_file = session
    with pytest.raises(RuntimeError, match="^Failed to load replay: "):
        tavik.Scheduler.replay_from(node_file)
    sched = tavik.Scheduler()
    with pytest.raises(RuntimeError, match="^Failed to add replay: "):
        sched.add_replay(scheduler_file)
    assert (sched.is_replaying(), sched.get_node_count()) == (False, 0)


@pytest.mark.parametrize("speed", [0.01, 100.0, 1, 2.0])
def test_replay_speeds_in_range_are_accepted(session, speed):
    replay = tavik.Scheduler.replay_from(session[3])
    assert replay.set_replay_speed(speed) is None
    assert tavik.Scheduler().set_replay_speed(speed=speed) is None  # no replay: nothing changes


@pytest.mark.parametrize("speed", [0.009, 100.5, 0.0, -1.0, math.nan, math.inf, -math.inf])
def test_replay_speeds_out_of_range_are_refused(speed):
    with pytest.raises(RuntimeError) as info:
        tavik.Scheduler().set_replay_speed(speed)
    assert type(info.value) is RuntimeError
    assert str(info.value) == SPEED_TEXT
    assert info.value.__notes__ == ["while processing 'speed'"]


def test_replay_steps_on_a_scheduler_that_does_not_replay(capfd):
    sched = tavik.Scheduler()
    capfd.readouterr()
    assert sched.start_at_tick(1500) is None
    assert sched.stop_at_tick(tick=10) is None
    assert sched.set_replay_override("sensor", "temperature", struct.pack("<f", 25.0)) is None
    assert capfd.readouterr().out == ("[REPLAY] Starting at tick 1500\n[REPLAY] Will stop at tick 10\n"
                                      "[REPLAY] Override set: sensor.temperature\n")
    assert sched.current_tick() == 1500
    assert sched.is_replaying() is False


def test_while_a_run_holds_the_scheduler(session):
    _, _, node_file, _ = session
    sched = tavik.Scheduler()
    seen = {}
    calls = {
        "is_recording": lambda: sched.is_recording(),
        "is_replaying": lambda: sched.is_replaying(),
        "stop_recording": lambda: sched.stop_recording(),
        "add_replay": lambda: sched.add_replay(node_file),
        "start_at_tick": lambda: sched.start_at_tick(5),
        "stop_at_tick": lambda: sched.stop_at_tick(5),
        "set_replay_speed": lambda: sched.set_replay_speed(2.0),
        "set_replay_speed_out_of_range": lambda: sched.set_replay_speed(math.nan),
        "set_replay_override": lambda: sched.set_replay_override("n", "o", b"\x01"),
        "list_recordings": lambda: sched.list_recordings(),
    }

    def probe(node):
        try:
            for key, call in calls.items():
                try:
                    seen[key] = call()
                except RuntimeError as e:
                    seen[key] = str(e)
        finally:
            sched.stop()

    sched.add(Counter("n", on_tick=probe))
    sched.run()
    assert seen == {
        "is_recording": False,
        "is_replaying": False,
        "stop_recording": "Cannot stop recording while scheduler is running",
        "add_replay": "Cannot add replay while scheduler is running",
        "start_at_tick": "Scheduler not available",
        "stop_at_tick": "Scheduler not available",
        "set_replay_speed": "Scheduler not available",
        "set_replay_speed_out_of_range": SPEED_TEXT,
        "set_replay_override": "Scheduler not available",
        "list_recordings": ["flight"],
    }
    assert (sched.is_replaying(), sched.get_node_names()) == (False, ["n"])


@pytest.mark.parametrize("call, error", [
    (lambda s: s.set_replay_override("n", "o", "text"), TypeError),
    (lambda s: s.set_replay_override("n", "o", [256]), OverflowError),
    (lambda s: s.set_replay_override("n", "o", 5), TypeError),
    (lambda s: s.add_replay("x.tavik", priority=-1), OverflowError),
    (lambda s: s.add_replay("x.tavik", 2**32), OverflowError),
    (lambda s: s.add_replay(b"x.tavik"), TypeError),
    (lambda s: s.start_at_tick(-1), OverflowError),
    (lambda s: s.stop_at_tick(2**64), OverflowError),
    (lambda s: s.set_replay_speed("fast"), TypeError),
    (lambda s: tavik.Scheduler.delete_recording(None), TypeError),
    (lambda s: tavik.Scheduler.replay_from(3), TypeError),
    (lambda s: s.is_recording(1), TypeError),
])
def test_arguments_are_converted_first(call, error):
    sched = tavik.Scheduler()
    with pytest.raises(error):
        call(sched)
    assert sched.is_replaying() is False


def test_signatures():
    sigs = {name: getattr(tavik.Scheduler, name).__text_signature__ for name in (
        "is_recording", "is_replaying", "stop_recording", "list_recordings", "delete_recording", "replay_from",
        "add_replay", "start_at_tick", "stop_at_tick", "set_replay_speed", "set_replay_override")}
    assert sigs == {
        "is_recording": "($self)", "is_replaying": "($self)", "stop_recording": "($self)",
        "list_recordings": "()", "delete_recording": "(session_name)", "replay_from": "(path)",
        "add_replay": "($self, path, priority=0)", "start_at_tick": "($self, tick)",
        "stop_at_tick": "($self, tick)", "set_replay_speed": "($self, speed)",
        "set_replay_override": "($self, node_name, output_name, value)",
    }
    assert tavik.Scheduler.delete_recording.__doc__.startswith("Delete a recording by session name.")


class Talker(Counter):
    """Sends ten CmdVel(tick, i) on `topic` at every tick and keeps them."""

    def __init__(self, name, topic, rate=None):
        super().__init__(name, rate=rate)
        self.pub = Topic(CmdVel, endpoint=topic)
        self.sent = []

    def tick(self):
        super().tick()
        for i in range(10):
            self.pub.send(CmdVel(float(self.ticks), float(i)))
            self.sent.append((float(self.ticks), float(i)))


class Drain(Counter):
    """Receives everything on `topic` at every tick, with arrival times."""

    def __init__(self, name, topic):
        super().__init__(name)
        self.sub = Topic(CmdVel, endpoint=topic)
        # Subscribed before anything is replayed; what the recorded run left
        # in the ring is not part of the replay.
        while self.sub.recv() is not None:
            pass
        self.seen = []
        self.arrivals = []

    def tick(self):
        super().tick()
        while (msg := self.sub.recv()) is not None:
            self.seen.append((msg.linear, msg.angular))
            self.arrivals.append(time.monotonic())


@pytest.mark.parametrize("executor", ["main", "rt", "compute", "async_io", "event"])
def test_every_message_is_recorded_and_replayed_in_order(executor, capfd):
    topic = f"rec_{uuid.uuid4().hex[:10]}"
    trigger = f"trig_{uuid.uuid4().hex[:10]}"
    sched = tavik.Scheduler(config=recording_config())
    talker = Talker("talker", topic)
    builder = sched.node(talker)
    if executor == "rt":
        builder = builder.budget(0.05)
    elif executor == "compute":
        builder = builder.compute()
    elif executor == "async_io":
        builder = builder.async_io()
    elif executor == "event":
        builder = builder.on(trigger)
        ping = Topic(trigger)
        sched.add(Counter("pinger", on_tick=lambda n: ping.send(n.ticks)))
    builder.build()
    # The run ends at the talker's 20th tick, on whichever thread it ticks;
    # the limit only bounds a run in which it never gets there.
    talker.on_tick = lambda node: node.ticks == 20 and sched.stop()
    sched.run_for(30.0)
    assert talker.ticks >= 20
    out = capfd.readouterr().out
    [scheduler_file] = [line.split(": ", 1)[1] for line in out.splitlines()
                        if line.startswith("[RECORDING] Saved scheduler: ")]

    replay = tavik.Scheduler.replay_from(scheduler_file)
    drain = Drain("drain", topic)
    replay.add(drain, order=10)
    assert run_guarded(replay)
    assert len(drain.seen) == 10 * talker.ticks
    assert drain.seen == talker.sent


def test_one_node_replays_at_the_recorded_pace_beside_a_live_consumer(capfd):
    topic = f"rec_{uuid.uuid4().hex[:10]}"
    sched = tavik.Scheduler(config=recording_config())
    talker = Talker("sensor", topic, rate=50)
    # Half a second of ticks at 50 Hz, however late a loaded machine starts
    # the node's thread; the limit only bounds a run that never gets there.
    talker.on_tick = lambda node: node.ticks == 25 and sched.stop()
    sched.add(talker)
    sched.run_for(30.0)
    out = capfd.readouterr().out
    [node_file] = [line.split(": ", 1)[1] for line in out.splitlines()
                   if line.startswith("[RECORDING] Saved: ") and "sensor@" in line]
    assert talker.ticks >= 25

    live = tavik.Scheduler()
    drain = Drain("consumer", topic)
    # The replay run ends ten ticks after the last recorded message arrived.
    after_last = []

    def end_after_the_last(node):
        if len(drain.seen) >= len(talker.sent):
            after_last.append(node.ticks)
            if len(after_last) > 10:
                live.stop()

    drain.on_tick = end_after_the_last
    live.add(drain, order=10)
    live.add_replay(node_file)
    live.run_for(30.0)
    # Each recorded message once, in order, and nothing after the last.
    assert drain.seen == talker.sent
    # Not faster than recorded: the ticks' messages were spread over (nearly)
    # the recorded run.
    first = drain.arrivals[0]
    last = drain.arrivals[-1]
    assert last - first >= 0.9 * (talker.ticks - 1) / 50
