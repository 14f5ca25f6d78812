"""The files recording and replay write, whatever names and disks they meet:
a node or session whose name cannot be a file name is recorded under one that
can and replayed from it; a recording that could not be written is said to be
lost at the run's end, its session is not listed as a whole one, and a replay
of it names the missing file; a node file of any size is listed and replayed
whole, and one beyond the memory the process may have is refused naming it;
a session its replay cannot load whole (a node
file cut short, a session file damaged past its head or cut short by its last
byte, too many ticks, a node file whose ticks do not replay as it says, lie
outside those of its session or are moved to the last tick there is, one
holding another node's recording, another session's or another run's, one
whose session name, recording id or format version was changed) is not
listed and its replay says why, and a node file added alone is checked as
one of a session is, while a session recorded from a late tick is listed and
replayed; a session whose ticks were all moved alike, however far, replays a
cycle for each tick its snapshots hold, and one whose tick count of 0 says
less than its nodes recorded is refused; a node file whose bytes do not match their checks (a bit or a byte
changed, a snapshot doubled or taken out) is not listed and its replay names
the node and the snapshot; a session of an earlier version that
names a node with no file is listed and replayed without it; a node file
name a session file holds is shown escaped, and one holding a NUL is missing;
a recording the program names through a symbolic link is followed, one the
runtime finds is not; a FIFO put in place of a recording file, even swapped in
and out by another process, is refused without waiting on it; a replay's scheduler registry, a file no later
program opens again, goes with its run. Real runs and replays, the full file
system, the swapping and the registries in programs of their own."""

import glob
import os
import shutil
import struct
import subprocess
import sys
import textwrap
import uuid

import pytest

import tavik
from recording_bytes import (as_earlier_version, node_file_layout, node_file_ticks, reseal, session_file_layout,
                             session_file_ticks, set_u64, u64)
from scheduler_nodes import Counter, Listener, Publisher, recording_config, run_guarded

pytestmark = pytest.mark.usefixtures("project_dir")


def recordings_dir():
    return os.path.join(os.environ["XDG_DATA_HOME"], "tavik", "recordings")


# ---- names that cannot be file names -------------------------------------------------------

@pytest.mark.parametrize("node, session", [("n" * 300, "long_node"), ("talker", "s" * 300),
                                           ("ns/" + "\u20ac" * 100, "slash_and_wide_characters")],
                         ids=["long_node_name", "long_session_name", "slash_and_wide_characters"])
def test_a_name_that_cannot_be_a_file_name_is_recorded_and_replayed(monkeypatch, capfd, node, session):
    monkeypatch.setenv("TAVIK_RECORD_SESSION", session)
    topic = f"rec_{uuid.uuid4().hex[:10]}"
    sched = tavik.Scheduler(config=recording_config())
    sched.add(Publisher(node, topic, sched))
    capfd.readouterr()
    sched.run()
    out = capfd.readouterr().out
    assert "Failed to save" not in out
    assert "[RECORDING] Session saved (2 files)" in out.splitlines()

    [listed] = tavik.Scheduler.list_recordings()
    directory = os.path.join(recordings_dir(), listed)
    files = sorted(os.listdir(directory))
    assert len(files) == 2 and all(len(f.encode()) <= 255 for f in files), files
    [scheduler_file] = [f for f in files if f.startswith("scheduler@")]

    replay = tavik.Scheduler.replay_from(os.path.join(directory, scheduler_file))
    assert replay.get_node_names() == [node]
    listener = Listener("listener", topic)
    replay.add(listener, order=10)
    for _ in range(5):
        replay.tick_once()
    assert listener.seen == [1.0, 2.0, 3.0, 4.0, 5.0]

    assert tavik.Scheduler.delete_recording(session) is True
    assert not os.path.exists(directory)


def record_two_nodes(monkeypatch, session, ticks=3):
    """Records "drive" and "steer" for `ticks` single steps under `session`;
    answers (steer's node file, the session file)."""
    monkeypatch.setenv("TAVIK_RECORD_SESSION", session)
    sched = tavik.Scheduler(config=recording_config())
    sched.add(Counter("drive"))
    sched.add(Counter("steer"))
    for _ in range(ticks):
        sched.tick_once()
    _, steer_file, scheduler_file = sched.stop_recording()
    return steer_file, scheduler_file


def test_a_replay_of_a_session_missing_a_node_file_names_the_node_and_the_file(monkeypatch, capfd):
    steer_file, scheduler_file = record_two_nodes(monkeypatch, "partial")
    assert os.path.basename(steer_file).startswith("steer@")
    os.remove(steer_file)
    assert tavik.Scheduler.list_recordings() == []
    with pytest.raises(RuntimeError) as info:
        tavik.Scheduler.replay_from(scheduler_file)
    assert f"the recording of node 'steer' is missing: {steer_file}" in str(info.value)


# ---- recordings of any size ---------------------------------------------------------------------

def text(value):
    return struct.pack("<Q", len(value)) + value


def write_camera_session(directory, images, size):
    """A session in `directory` whose node "cam" sent, in each of `images`
    ticks, `size` bytes on "img" that are a hole in its file; answers the
    session file."""
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, "cam@1.tavik"), "wb") as f:
        f.write(b"TAVIK\0" + struct.pack("<II", 2, 3) + text(b"1") + text(b"cam") + text(b"s")
                + struct.pack("<QBQQQ", 0, 0, 0, images - 1, images))
        for i in range(images):
            f.write(struct.pack("<QQQQ", i, 1000 + i, 0, 1) + text(b"img") + struct.pack("<Q", size))
            f.seek(size, os.SEEK_CUR)
            f.write(b"\0" + struct.pack("<Q", 0) + b"\0\0")
        f.write(b"\0" + struct.pack("<Q", 0))
    session_file = os.path.join(directory, "scheduler@1.tavik")
    with open(session_file, "wb") as f:
        f.write(b"TAVIK\0" + struct.pack("<I", 2) + text(b"1") + text(b"s") + struct.pack("<QBQQ", 0, 0, images, 1)
                + text(b"cam") + text(b"cam@1.tavik") + struct.pack("<QBB", 0, 0, 1))
    return session_file


# Adds the replay of the node file argv[1] with no more memory than the
# process has and 48 MiB; says what it raised.
SMALL_MEMORY = """
    import resource, sys, tavik
    sched = tavik.Scheduler()
    vm = next(int(line.split()[1]) * 1024 for line in open("/proc/self/status") if line.startswith("VmSize:"))
    resource.setrlimit(resource.RLIMIT_AS, (vm + 48 * 1024 * 1024,) * 2)
    try:
        sched.add_replay(sys.argv[1])
    except RuntimeError as e:
        print(e)
"""


def test_a_node_file_above_100_mib_is_listed_and_replays_whole_in_the_memory_there_is():
    session_file = write_camera_session(os.path.join(recordings_dir(), "camera"), 7, 16 << 20)
    node_file = os.path.join(os.path.dirname(session_file), "cam@1.tavik")
    assert os.path.getsize(node_file) > 100 << 20
    assert tavik.Scheduler.list_recordings() == ["camera"]
    replay = tavik.Scheduler.replay_from(session_file)
    for _ in range(7):
        replay.tick_once()
    assert replay.get_node_stats("cam")["total_ticks"] == 7
    # More than the process may have is refused, naming the file.
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(SMALL_MEMORY), node_file],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stdout + done.stderr
    assert (f"Recording file {node_file} ({os.path.getsize(node_file)} bytes) does not fit in the memory this "
            "process can have") in done.stdout, done.stdout + done.stderr


# ---- sessions a replay cannot load whole ---------------------------------------------------------

def rewrite(path, change, checks="made again"):
    """Rewrites the file at `path` as `change(bytearray of it)` leaves it,
    its checks made again (reseal) unless `checks` is "left"."""
    with open(path, "rb") as f:
        data = bytearray(f.read())
    change(data)
    if checks != "left":
        reseal(path, data)
    with open(path, "wb") as f:
        f.write(data)


def cut_steer_short(steer_file, scheduler_file):
    os.truncate(steer_file, os.path.getsize(steer_file) - 10)
    return f"the recording of node 'steer' cannot be loaded: Recording file {steer_file} is damaged: "


def damage_a_late_step(steer_file, scheduler_file):
    damaged = []

    def change(data):
        # Its node files are in its first 64 KiB; a name of a late step is not UTF-8.
        damaged.append(data.index(b"drive", 66 * 1024))
        data[damaged[0]] = 0xFF
    rewrite(scheduler_file, change)
    return (f"Recording file {scheduler_file} is damaged: the session record (from byte 10): the 5-byte text after "
            f"its length at byte {damaged[0] - 8} is not valid UTF-8")


def declare_too_many_ticks(steer_file, scheduler_file):
    at = []

    def change(data):
        at.append(session_file_ticks(data)[0])
        set_u64(data, at[0], 100_000_001)
    rewrite(scheduler_file, change)
    return (f"Recording file {scheduler_file} is damaged: the session record (from byte 10): its total_ticks (bytes "
            f"{at[0]}-{at[0] + 7}) reads 100000001, above the 100000000 ticks a replay takes at most")


def node_file_text(data, which):
    """Where a node file's text `which` (0: its recording id, 1: its node
    name, 2: its session name) starts, and its length."""
    at = 10 + 4  # the magic, the container version, the record's format version
    for _ in range(which):
        at += 8 + u64(data, at)
    return at + 8, u64(data, at)


def change_text(path, which, change):
    """Writes `change(text)` (as long) in place of the text `which` of the
    node file at `path`; answers the new text."""
    def rewrite_text(data):
        at, length = node_file_text(data, which)
        text = change(bytes(data[at:at + length]))
        assert len(text) == length
        data[at:at + length] = text
    rewrite(path, rewrite_text)
    with open(path, "rb") as f:
        data = f.read()
    at, length = node_file_text(data, which)
    return data[at:at + length].decode()


def shift_ticks(path, by):
    """Moves the first and last tick of the node file at `path`, and every
    snapshot's, by `by`."""
    def change(data):
        first, last, snapshots = node_file_ticks(data)
        for at in [first, last, *snapshots]:
            set_u64(data, at, u64(data, at) + by)
    rewrite(path, change)


def other_run(session):
    """Records another run under `session`; answers its steer node file."""
    with pytest.MonkeyPatch.context() as mp:
        steer_file, _ = record_two_nodes(mp, session, ticks=2500)
    return steer_file


def ticks_in_file(path):
    """Where the node file at `path` holds its ticks (node_file_ticks)."""
    with open(path, "rb") as f:
        return node_file_ticks(f.read())


def last_tick_far_past_its_snapshots(steer_file, scheduler_file):
    rewrite(steer_file, lambda data: set_u64(data, node_file_ticks(data)[1], 10**9))
    _, last, snapshots = ticks_in_file(steer_file)
    return (f"the recording of node 'steer' cannot be loaded: Recording file {steer_file} is damaged: snapshot 2499 "
            f"(from byte {snapshots[-1]}, tick 2499): it is the last snapshot, but its tick is not the last tick its "
            f"head says, 1000000000 (its last_tick, at byte {last})")


def a_snapshot_past_its_last_tick(steer_file, scheduler_file):
    rewrite(steer_file, lambda data: set_u64(data, node_file_ticks(data)[2][0], 2600))
    _, last, snapshots = ticks_in_file(steer_file)
    return (f"the recording of node 'steer' cannot be loaded: Recording file {steer_file} is damaged: snapshot 0 "
            f"(from byte {snapshots[0]}, tick 2600): its tick lies past the last tick its head says, 2499 (its "
            f"last_tick, at byte {last})")


def move_the_last_tick(path, to):
    """Moves the last tick of the node file at `path`, and its last
    snapshot's, to `to`."""
    def change(data):
        _, last, snapshots = node_file_ticks(data)
        set_u64(data, last, to)
        set_u64(data, snapshots[-1], to)
    rewrite(path, change)


def ticks_past_those_of_its_session(steer_file, scheduler_file):
    move_the_last_tick(steer_file, 10**9)
    return ("the recording of node 'steer' cannot be loaded: its ticks 0-1000000000 lie outside the ticks 0-2499 its "
            "session's nodes recorded")


def ticks_moved_by_a_million(steer_file, scheduler_file):
    shift_ticks(steer_file, 10**6)
    return ("the recording of node 'steer' cannot be loaded: its ticks 1000000-1002499 lie outside the ticks 0-2499 "
            "its session's nodes recorded")


def ticks_moved_to_the_last_tick(steer_file, scheduler_file):
    shift_ticks(steer_file, 2**64 - 2500)
    return ("the recording of node 'steer' cannot be loaded: its tick 18446744073709551615 leaves no tick after it "
            "at which its replay could end")


def another_sessions_recording(steer_file, scheduler_file):
    shutil.copyfile(other_run("other"), steer_file)
    return (f"the recording of node 'steer' cannot be loaded: its file {steer_file} holds a recording of session "
            "'other', not of session 'damaged'")


def another_run_of_the_session(steer_file, scheduler_file):
    other = other_run("damaged")
    shutil.copyfile(other, steer_file)
    recording = os.path.basename(other)[len("steer@"):-len(".tavik")]
    return (f"the recording of node 'steer' cannot be loaded: its file {steer_file} holds recording '{recording}' of "
            f"the node, which was saved as steer@{recording}.tavik")


def its_session_name_changed(steer_file, scheduler_file):
    change_text(steer_file, 2, lambda text: text[:-1] + b"x")
    return (f"the recording of node 'steer' cannot be loaded: its file {steer_file} holds a recording of session "
            "'damagex', not of session 'damaged'")


def its_recording_id_changed(steer_file, scheduler_file):
    recording = change_text(steer_file, 0, lambda text: text[:-1] + (b"0" if text[-1:] != b"0" else b"1"))
    return (f"the recording of node 'steer' cannot be loaded: its file {steer_file} holds recording '{recording}' of "
            f"the node, which was saved as steer@{recording}.tavik")


def its_format_version_changed(steer_file, scheduler_file):
    rewrite(steer_file, lambda data: data.__setitem__(slice(10, 14), (99).to_bytes(4, "little")))
    return (f"the recording of node 'steer' cannot be loaded: Recording 'steer' from {steer_file} holds node "
            "recording format version 99, which this release does not read from a file of container version 6 (it "
            "reads version 3 there)")


def another_nodes_recording(steer_file, scheduler_file):
    [drive_file] = glob.glob(os.path.join(os.path.dirname(steer_file), "drive@*.tavik"))
    shutil.copyfile(drive_file, steer_file)
    return f"the recording of node 'steer' cannot be loaded: its file {steer_file} holds the recording of node 'drive'"


def session_file_lost_its_last_byte(steer_file, scheduler_file):
    # Read as an earlier version's, it would leave out the missing node.
    os.remove(steer_file)
    os.truncate(scheduler_file, os.path.getsize(scheduler_file) - 1)
    return (f"Recording file {scheduler_file} is damaged: the session record (bytes 10-"
            f"{os.path.getsize(scheduler_file) - 5}) does not match its checksum")


@pytest.mark.parametrize("damage", [cut_steer_short, damage_a_late_step, declare_too_many_ticks,
                                    last_tick_far_past_its_snapshots, a_snapshot_past_its_last_tick,
                                    ticks_past_those_of_its_session, ticks_moved_by_a_million,
                                    ticks_moved_to_the_last_tick, another_nodes_recording, another_sessions_recording,
                                    another_run_of_the_session, its_session_name_changed, its_recording_id_changed,
                                    its_format_version_changed, session_file_lost_its_last_byte],
                         ids=lambda damage: damage.__name__)
def test_a_session_its_replay_cannot_load_whole_is_not_listed_and_its_replay_says_why(monkeypatch, capfd, damage):
    steer_file, scheduler_file = record_two_nodes(monkeypatch, "damaged", ticks=2500)
    assert os.path.getsize(scheduler_file) > 66 * 1024
    assert tavik.Scheduler.list_recordings() == ["damaged"]
    why = damage(steer_file, scheduler_file)
    assert "damaged" not in tavik.Scheduler.list_recordings()
    capfd.readouterr()
    with pytest.raises(RuntimeError) as info:
        tavik.Scheduler.replay_from(scheduler_file)
    assert why in str(info.value), str(info.value)
    assert "Warning" not in capfd.readouterr().out


# ---- forged ticks: a replay takes a cycle for each tick its snapshots hold -----------------------

def as_version(path, version):
    """Rewrites the file of container version 6 at `path` as the earlier
    version `version` held it; nothing for version 6."""
    if version != 6:
        with open(path, "rb") as f:
            data = as_earlier_version(path, f.read(), version)
        with open(path, "wb") as f:
            f.write(data)


def move_every_tick(node_file, scheduler_file, by):
    """Moves every tick of the node file and the node ticks of its session
    alike, by `by`, their checks made again."""
    shift_ticks(node_file, by)

    def change(data):
        _, node_ticks = session_file_ticks(data)
        for at in (node_ticks, node_ticks + 8):
            set_u64(data, at, u64(data, at) + by)
    rewrite(scheduler_file, change)


@pytest.mark.parametrize("version, by", [(6, 10**12), (5, 10**12), (2, 10**7), (2, 10**12), (4, 2**64 - 2 - 4)],
                         ids=["v6_moved_by_10e12", "v5_moved_by_10e12", "v2_moved_by_10e7", "v2_moved_by_10e12",
                              "v4_last_tick_2e64_minus_2"])
def test_a_session_whose_ticks_were_all_moved_alike_replays_its_ticks_passing_over_the_rest(monkeypatch, version,
                                                                                          by):
    """However far its ticks lie, its replay runs a cycle for each tick its
    snapshots hold and ends after the last; it never waits through the ticks
    before them."""
    topic, node_file, scheduler_file = record_publisher(monkeypatch, "moved", "drive", 5)
    move_every_tick(node_file, scheduler_file, by)
    as_version(node_file, version)
    as_version(scheduler_file, version)
    assert tavik.Scheduler.list_recordings() == ["moved"]
    replay = tavik.Scheduler.replay_from(scheduler_file)
    replay.set_replay_speed(100)
    listener = Listener("listener", topic)
    replay.add(listener, order=10)
    assert run_guarded(replay, seconds=10)
    assert listener.seen == [1.0, 2.0, 3.0, 4.0, 5.0]
    assert listener.ticks == 5
    assert replay.current_tick() == by + 5


def no_tick_count_and_a_last_tick_far_away(node_file, scheduler_file):
    move_the_last_tick(node_file, 10**12)

    def session(data):
        total, node_ticks = session_file_ticks(data)
        set_u64(data, total, 0)
        set_u64(data, node_ticks + 8, 10**12)
    rewrite(scheduler_file, session)
    return "its node_ticks 0-1000000000000 span more than its total_ticks, 0"


def no_tick_count_and_its_ticks_one_apart(node_file, scheduler_file):
    rewrite(scheduler_file, lambda data: set_u64(data, session_file_ticks(data)[0], 0))
    return "its node_ticks 0-4 span more than its total_ticks, 0"


def a_tick_count_of_0_in_version_4(node_file, scheduler_file):
    no_tick_count_and_its_ticks_one_apart(node_file, scheduler_file)
    as_version(node_file, 4)
    as_version(scheduler_file, 4)
    return "its node_ticks 0-4 span more than its total_ticks, 0"


def a_tick_count_of_0_in_version_2(node_file, scheduler_file):
    no_tick_count_and_its_ticks_one_apart(node_file, scheduler_file)
    as_version(node_file, 2)
    as_version(scheduler_file, 2)
    return "its ticks 0-4 span more than the 0 ticks of its session (its total_ticks)"


@pytest.mark.parametrize("forge", [no_tick_count_and_a_last_tick_far_away, no_tick_count_and_its_ticks_one_apart,
                                   a_tick_count_of_0_in_version_4, a_tick_count_of_0_in_version_2],
                         ids=lambda forge: forge.__name__)
def test_a_tick_count_of_0_turns_no_check_off(monkeypatch, forge):
    """A session's tick count of 0 says its nodes recorded in one tick: one
    whose node ticks span more is refused naming its total_ticks."""
    _, node_file, scheduler_file = record_publisher(monkeypatch, "no_ticks", "drive", 5)
    why = forge(node_file, scheduler_file)
    assert tavik.Scheduler.list_recordings() == []
    with pytest.raises(RuntimeError) as info:
        tavik.Scheduler.replay_from(scheduler_file)
    assert why in str(info.value), str(info.value)


# ---- the checks of a node file's bytes ----------------------------------------------------------

def record_publisher(monkeypatch, session, node, ticks):
    """Records the session `session` of `node` sending CmdVel(1..ticks) on a
    topic of its own; answers (topic, node file, session file)."""
    monkeypatch.setenv("TAVIK_RECORD_SESSION", session)
    topic = f"rec_{uuid.uuid4().hex[:10]}"
    sched = tavik.Scheduler(config=recording_config())
    sched.add(Publisher(node, topic, sched, ticks=100))
    for _ in range(ticks):
        sched.tick_once()
    node_file, scheduler_file = sched.stop_recording()
    monkeypatch.delenv("TAVIK_RECORD_SESSION")
    return topic, node_file, scheduler_file


def flip_a_message_bit(data, spans):
    start, end = spans[2]
    data[end - 12] ^= 0x04  # in the last byte of its message, before the state, duration, host and remote
    return 2, start, end


def change_a_message_byte(data, spans):
    start, end = spans[2]
    data[end - 14] = (data[end - 14] + 1) & 0xFF
    return 2, start, end


def set_count(data, spans, count):
    set_u64(data, spans[0][0] - 8, count)  # the count, before the first snapshot


def double_a_snapshot(data, spans):
    start, end = spans[2]
    data[end + 4:end + 4] = data[start:end + 4]  # with its check
    set_count(data, spans, len(spans) + 1)
    return 3, end + 4, end + 4 + (end - start)


def take_a_snapshot_out(data, spans):
    start, end = spans[2]
    del data[start:end + 4]
    set_count(data, spans, len(spans) - 1)
    return 2, start, start + (spans[3][1] - spans[3][0])


@pytest.mark.parametrize("damage", [flip_a_message_bit, change_a_message_byte, double_a_snapshot,
                                    take_a_snapshot_out], ids=lambda damage: damage.__name__)
def test_a_node_file_whose_bytes_do_not_match_its_checks_is_not_listed_and_its_replay_says_where(monkeypatch,
                                                                                                   damage):
    _, node_file, scheduler_file = record_publisher(monkeypatch, "checked", "talker", 5)
    assert tavik.Scheduler.list_recordings() == ["checked"]
    where = []

    def change(data):
        where.extend(damage(data, node_file_layout(data)[3]))
    rewrite(node_file, change, checks="left")
    snapshot, start, end = where
    with open(node_file, "rb") as f:
        tick = u64(f.read(), start)
    assert tavik.Scheduler.list_recordings() == []
    with pytest.raises(RuntimeError) as info:
        tavik.Scheduler.replay_from(scheduler_file)
    assert (f"the recording of node 'talker' cannot be loaded: Recording file {node_file} is damaged: snapshot "
            f"{snapshot} (tick {tick}, bytes {start}-{end - 1}) does not match its checksum"
            ) in str(info.value), str(info.value)
    with pytest.raises(RuntimeError) as info:
        tavik.Scheduler().add_replay(node_file)
    assert f"{node_file} is damaged: snapshot {snapshot} (tick {tick}," in str(info.value), str(info.value)


# ---- snapshots held against their head and one another -----------------------------------------

def node_file_of_version(monkeypatch, version, ticks=5):
    """Records "talker" for `ticks` single steps, its files rewritten as
    container version `version` held them; answers (topic, node file,
    session file)."""
    topic, node_file, scheduler_file = record_publisher(monkeypatch, "held", "talker", ticks)
    as_version(node_file, version)
    as_version(scheduler_file, version)
    return topic, node_file, scheduler_file


@pytest.mark.parametrize("which", ["first", "middle", "last"])
@pytest.mark.parametrize("version", [2, 3, 4, 5, 6])
def test_a_snapshot_doubled_in_place_is_refused_naming_the_copy(monkeypatch, version, which):
    """The recorder writes one snapshot a tick with one time stamp: a second
    one of both, its count and checks made again, is refused, its message
    never sent twice."""
    _, node_file, scheduler_file = node_file_of_version(monkeypatch, version)
    assert tavik.Scheduler.list_recordings() == ["held"]
    where = []

    def double(data):
        _, _, count_at, spans, _ = node_file_layout(data)
        i = {"first": 0, "middle": 2, "last": 4}[which]
        start, end = spans[i]
        end += 4 if version >= 5 else 0
        data[end:end] = data[start:end]
        set_u64(data, count_at, len(spans) + 1)
        where.extend([i + 1, end, u64(data, start), u64(data, start + 8)])
    rewrite(node_file, double)
    copy, at, tick, stamp = where
    why = (f"Recording file {node_file} is damaged: snapshot {copy} (from byte {at}, tick {tick}): it repeats the tick "
           f"and the time stamp ({stamp} us) of the snapshot before it")
    assert tavik.Scheduler.list_recordings() == []
    for load, path in ((tavik.Scheduler.replay_from, scheduler_file), (tavik.Scheduler().add_replay, node_file)):
        with pytest.raises(RuntimeError) as info:
            load(path)
        assert why in str(info.value), str(info.value)


@pytest.mark.parametrize("stamp", [lambda last: last + 10**13, lambda last: 2**64 - 1],
                         ids=["moved_on", "last_there_is"])
def test_a_time_stamp_past_the_end_its_file_states_is_refused_naming_the_snapshot(monkeypatch, stamp):
    """A replay beside live nodes waits for each snapshot's time: one stamped
    past the recording's end (its checks made again) would hold its message
    back that long, or for ever."""
    _, node_file, scheduler_file = record_publisher(monkeypatch, "stamped", "talker", 20)
    where = []

    def move(data):
        _, _, snapshots = node_file_ticks(data)
        at = snapshots[-1]
        set_u64(data, at + 8, stamp(u64(data, at + 8)))
        where.extend([at, u64(data, at + 8)])
    rewrite(node_file, move)
    at, moved = where
    why = (f"Recording file {node_file} is damaged: snapshot 19 (from byte {at}, tick 19): its time stamp (at byte "
           f"{at + 8}) reads {moved} us, past the end of its recording at")
    assert tavik.Scheduler.list_recordings() == []
    live = tavik.Scheduler()
    with pytest.raises(RuntimeError) as info:
        live.add_replay(node_file)
    assert why in str(info.value), str(info.value)
    assert live.get_node_names() == []
    with pytest.raises(RuntimeError) as info:
        tavik.Scheduler.replay_from(scheduler_file)
    assert why in str(info.value), str(info.value)


def total_ticks_of(value):
    def damage(node_file, scheduler_file):
        at = []

        def change(data):
            at.append(session_file_ticks(data)[0])
            set_u64(data, at[0], value)
        rewrite(scheduler_file, change)
        return (scheduler_file, f"the session record (from byte 10): its total_ticks (bytes {at[0]}-{at[0] + 7}) "
                                f"reads {value}, above the 100000000 ticks a replay takes at most")
    damage.__name__ = f"total_ticks_{value}"
    return damage


def node_ticks_tag_cleared(version):
    def damage(node_file, scheduler_file):
        as_version(node_file, version)
        as_version(scheduler_file, version)
        at = []

        def change(data):
            at.append(session_file_layout(data)[2])
            data[at[0]] = 0
        rewrite(scheduler_file, change)
        return (scheduler_file, f"the session record (from byte 10): its node_ticks tag (at byte {at[0]}) reads 0, "
                                f"but its node ticks follow it (bytes {at[0] + 1}-{at[0] + 16}): the record reads "
                                f"whole to its checksum only with them")
    damage.__name__ = f"node_ticks_tag_cleared_v{version}"
    return damage


def a_message_length_read_short(node_file, scheduler_file):
    where = []

    def change(data):
        spans = node_file_layout(data)[3]
        start, end = spans[3]
        # The one output's length: after the tick, the stamp, no input, one output and its topic.
        length_at = start + 40 + u64(data, start + 32)
        assert u64(data, length_at) == 16
        set_u64(data, length_at, 15)
        reseal(node_file, data, spans)  # over the snapshots it was saved with
        where.extend([start, end])
    rewrite(node_file, change, checks="left")
    start, end = where
    return (node_file, f"snapshot 3 (from byte {start}, tick 3): its fields end at byte {end - 1}, 1 bytes before its "
                       f"checksum at byte {end}, which its bytes match: a length or a count in it reads less than it "
                       f"was saved with")


def a_tick_far_past_the_last(node_file, scheduler_file):
    where = []

    def change(data):
        _, last, snapshots = node_file_ticks(data)
        set_u64(data, snapshots[3], 10**12)
        where.extend([snapshots[3], last])
    rewrite(node_file, change)
    at, last = where
    return (node_file, f"snapshot 3 (from byte {at}, tick 1000000000000): its tick lies past the last tick its head "
                       f"says, 19 (its last_tick, at byte {last})")


@pytest.mark.parametrize("damage", [total_ticks_of(100_000_001), total_ticks_of(10**12), total_ticks_of(2**64 - 1),
                                    node_ticks_tag_cleared(5), node_ticks_tag_cleared(6), a_message_length_read_short,
                                    a_tick_far_past_the_last], ids=lambda damage: damage.__name__)
def test_a_field_changed_with_its_checks_made_again_is_refused_naming_the_file_part_and_field(monkeypatch, damage):
    """The refusal names the file, the part (the session record, a snapshot
    from its first byte), the field and what was wrong with it; it blames no
    checksum, which the bytes match."""
    _, node_file, scheduler_file = record_publisher(monkeypatch, "named", "talker", 20)
    damaged, why = damage(node_file, scheduler_file)
    assert tavik.Scheduler.list_recordings() == []
    with pytest.raises(RuntimeError) as info:
        tavik.Scheduler.replay_from(scheduler_file)
    assert f"Recording file {damaged} is damaged: {why}" in str(info.value), str(info.value)
    assert "does not match its checksum" not in str(info.value)


def test_a_session_that_no_longer_names_a_node_file_beside_it_is_refused_as_listing_leaves_it_out(monkeypatch):
    steer_file, scheduler_file = record_two_nodes(monkeypatch, "unnamed")

    def forget_steer(data):
        nodes_at = session_file_ticks(data)[0] + 8
        assert u64(data, nodes_at) == 2
        drive_end = nodes_at + 8
        for _ in range(2):
            drive_end += 8 + u64(data, drive_end)
        steer_end = drive_end
        for _ in range(2):
            steer_end += 8 + u64(data, steer_end)
        del data[drive_end:steer_end]
        set_u64(data, nodes_at, 1)
    rewrite(scheduler_file, forget_steer)
    assert tavik.Scheduler.list_recordings() == []
    with pytest.raises(RuntimeError) as info:
        tavik.Scheduler.replay_from(scheduler_file)
    assert (f"its folder {os.path.dirname(scheduler_file)} holds {os.path.basename(steer_file)}, a recording file "
            "that no session file there names") in str(info.value), str(info.value)


def test_a_run_whose_recordings_cannot_be_written_says_they_are_lost(monkeypatch, capfd, project_dir):
    # A session directory planted as a link is refused: nothing is written.
    target = project_dir / "elsewhere"
    target.mkdir()
    os.makedirs(recordings_dir())
    os.symlink(target, os.path.join(recordings_dir(), "planted"))
    monkeypatch.setenv("TAVIK_RECORD_SESSION", "planted")
    sched = tavik.Scheduler()
    sched.add(Publisher("alpha", f"rec_{uuid.uuid4().hex[:10]}", sched))
    capfd.readouterr()
    sched.run()
    lines = capfd.readouterr().out.splitlines()
    assert ("[RECORDING] Failed to save: 'alpha', the session file; the session is incomplete, 0 files saved, "
            "2 lost") in lines, lines
    assert not any("Session saved" in line for line in lines), lines
    assert os.listdir(target) == [] and tavik.Scheduler.list_recordings() == []


# ---- sessions of earlier versions --------------------------------------------------------------

# A session an earlier version saved (`drive` sent CmdVel(1, 0), (2, 0) and
# (3, 0) at its three ticks; `steer` is named with no file of its own, as a
# node that never ticked was): its session file says nothing of whether its
# nodes all have files.
EARLIER_SESSION = os.path.join(os.path.dirname(os.path.abspath(__file__)), "earlier_session")


def test_a_session_of_an_earlier_version_naming_a_node_with_no_file_is_listed_and_replayed(capfd):
    directory = os.path.join(recordings_dir(), "earlier")
    shutil.copytree(EARLIER_SESSION, directory)
    assert tavik.Scheduler.list_recordings() == ["earlier"]
    [scheduler_file] = glob.glob(os.path.join(directory, "scheduler@*.tavik"))
    capfd.readouterr()
    replay = tavik.Scheduler.replay_from(scheduler_file)
    assert replay.get_node_names() == ["drive"]
    listener = Listener("listener", "golden_cmd")
    replay.add(listener, order=10)
    for _ in range(3):
        replay.tick_once()
    assert listener.seen == [1.0, 2.0, 3.0]
    # The node with no file is skipped without a word.
    assert "steer" not in capfd.readouterr().out


# ---- files swapped under their names --------------------------------------------------------------

# Swaps the session file argv[1] between a FIFO and a regular file that does
# not decode, as fast as it can, until it is killed.
SWAPPER = """
    import os, sys
    target = sys.argv[1]
    fifo, junk = target + ".fifo", target + ".junk"
    undecodable = b"TAVIK\\0" + bytes([2, 0, 0, 0]) + bytes([0xff]) * 32
    print("swapping", flush=True)
    while True:
        os.mkfifo(fifo)
        os.rename(fifo, target)
        with open(junk, "wb") as f:
            f.write(undecodable)
        os.rename(junk, target)
"""

# Lists the recording sessions for argv[1] seconds; says how often.
LISTER = """
    import sys, time, tavik
    calls, end = 0, time.monotonic() + float(sys.argv[1])
    while time.monotonic() < end:
        # The directory holds no session that reads, whatever is there.
        assert tavik.Scheduler.list_recordings() == []
        calls += 1
    print("listed", calls, flush=True)
"""


def test_listing_sessions_never_waits_on_a_fifo_another_process_swaps_in():
    directory = os.path.join(recordings_dir(), "swapped")
    os.makedirs(directory)
    target = os.path.join(directory, "scheduler@1a.tavik")
    swapper = subprocess.Popen([sys.executable, "-c", textwrap.dedent(SWAPPER), target],
                               stdout=subprocess.PIPE, text=True)
    listers = []
    try:
        assert swapper.stdout.readline().strip() == "swapping"
        # Two listers at once, each for 3 s: the fault hung every round
        # within a few thousand calls.
        listers = [subprocess.Popen([sys.executable, "-c", textwrap.dedent(LISTER), "3"],
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                   for _ in range(2)]
        for lister in listers:
            try:
                out, err = lister.communicate(timeout=90)
            except subprocess.TimeoutExpired:
                pytest.fail("list_recordings() waits for good on a FIFO swapped in under a session file")
            assert lister.returncode == 0, out + err
            assert out.startswith("listed "), out
    finally:
        for child in [swapper, *listers]:
            if child.poll() is None:
                child.kill()
                child.wait()


@pytest.mark.parametrize("fifo_in_place_of", ["session_file", "node_file"])
def test_a_fifo_in_place_of_a_recording_file_is_refused_and_named(capfd, fifo_in_place_of):
    directory = os.path.join(recordings_dir(), "planted")
    shutil.copytree(EARLIER_SESSION, directory)
    [scheduler_file] = glob.glob(os.path.join(directory, "scheduler@*.tavik"))
    [drive_file] = glob.glob(os.path.join(directory, "drive@*.tavik"))
    planted = scheduler_file if fifo_in_place_of == "session_file" else drive_file
    os.remove(planted)
    os.mkfifo(planted)
    # A listing reads the node files as their replay does.
    assert tavik.Scheduler.list_recordings() == []
    refusal = f"Recording file {planted} is a FIFO, not a regular file; refusing to use it"
    with pytest.raises(RuntimeError) as info:
        tavik.Scheduler.replay_from(scheduler_file)
    assert refusal in str(info.value)
    if fifo_in_place_of == "node_file":
        assert "the recording of node 'drive' cannot be loaded: " + refusal in str(info.value)


# ---- names a session file holds ---------------------------------------------------------------

def rename_in_session_file(scheduler_file, old, new):
    """Writes the node file name `new` in place of `old` (as long) in the
    session file, its check made again."""
    def change(data):
        assert len(new) == len(old) and data.count(old) == 1
        at = data.index(old)
        data[at:at + len(old)] = new
    rewrite(scheduler_file, change)


def control_characters(text):
    """The control characters of `text` other than the line breaks between
    lines and an error's causes."""
    return [c for c in text if c != "\n" and (ord(c) < 0x20 or 0x7F <= ord(c) <= 0x9F)]


@pytest.mark.parametrize("byte, at, planted", [(b"\0", 0, False), (b"\0", 3, False), (b"\x1b", 0, False),
                                               (b"\x1b", 0, True)],
                         ids=["nul_first", "nul_inside", "escape_missing", "escape_naming_a_fifo"])
def test_a_node_file_name_a_session_file_holds_is_shown_escaped_and_one_holding_a_nul_is_missing(
        monkeypatch, capfd, byte, at, planted):
    steer_file, scheduler_file = record_two_nodes(monkeypatch, "damaged")
    name = os.path.basename(steer_file).encode()
    damaged = name[:at] + byte + name[at + 1:]
    rename_in_session_file(scheduler_file, name, damaged)
    directory = os.path.dirname(steer_file).encode()
    if planted:
        os.mkfifo(os.path.join(directory, damaged))
    shown = os.path.join(directory, damaged.replace(byte, b"\\x%02x" % byte[0])).decode()
    # Steer's own file is named by no session file now: no whole session.
    assert tavik.Scheduler.list_recordings() == []
    capfd.readouterr()
    with pytest.raises(RuntimeError) as info:
        tavik.Scheduler.replay_from(scheduler_file)
    if planted:
        assert (f"the recording of node 'steer' cannot be loaded: Recording file {shown} is a FIFO, not a regular "
                "file; refusing to use it") in str(info.value), str(info.value)
    else:
        # A name holding a NUL names no file: refused as a missing file is.
        assert f"the recording of node 'steer' is missing: {shown}: " in str(info.value), str(info.value)
    assert control_characters(str(info.value)) == [], str(info.value)
    out, err = capfd.readouterr()
    assert control_characters(out + err) == [], out + err


def test_a_node_without_a_file_in_an_earlier_session_is_skipped_also_when_its_name_holds_a_nul(capfd):
    directory = os.path.join(recordings_dir(), "earlier")
    shutil.copytree(EARLIER_SESSION, directory)
    [scheduler_file] = glob.glob(os.path.join(directory, "scheduler@*.tavik"))
    rename_in_session_file(scheduler_file, b"steer@18f10e50bf9ab4321.tavik", b"\0teer@18f10e50bf9ab4321.tavik")
    assert tavik.Scheduler.list_recordings() == ["earlier"]
    capfd.readouterr()
    replay = tavik.Scheduler.replay_from(scheduler_file)
    assert replay.get_node_names() == ["drive"]
    out, err = capfd.readouterr()
    assert "Warning" not in out and control_characters(out + err) == [], out + err


# ---- recordings named through a symbolic link ---------------------------------------------------

@pytest.fixture
def recorded(monkeypatch):
    """A session "linked": "drive" sent CmdVel(1..3) on a topic of its own.
    Answers (topic, node file, session file)."""
    return record_publisher(monkeypatch, "linked", "drive", 3)


def test_a_session_file_the_program_names_through_a_link_replays_from_the_directory_it_leads_to(
        recorded, project_dir, capfd):
    topic, node_file, scheduler_file = recorded
    # A link elsewhere, and a link to that link.
    os.symlink(scheduler_file, project_dir / "session.tavik")
    os.symlink(project_dir / "session.tavik", project_dir / "latest.tavik")
    for link in ["session.tavik", "latest.tavik"]:
        replay = tavik.Scheduler.replay_from(str(project_dir / link))
        assert replay.get_node_names() == ["drive"]
        listener = Listener("listener", topic)
        replay.add(listener, order=10)
        for _ in range(3):
            replay.tick_once()
        assert listener.seen == [1.0, 2.0, 3.0]
    # A node file the session file names is one the runtime finds: a link
    # in its place is refused, not followed.
    kept = project_dir / "kept.tavik"
    shutil.move(node_file, kept)
    os.symlink(kept, node_file)
    with pytest.raises(RuntimeError) as info:
        tavik.Scheduler.replay_from(str(project_dir / "session.tavik"))
    assert (f"the recording of node 'drive' cannot be loaded: Recording file {node_file} is a symbolic link; "
            "refusing to follow it") in str(info.value), str(info.value)


def test_a_node_file_the_program_names_through_a_link_is_added(recorded, project_dir):
    _, node_file, _ = recorded
    os.symlink(node_file, project_dir / "drive.tavik")
    live = tavik.Scheduler()
    live.add_replay(str(project_dir / "drive.tavik"))
    assert live.get_node_names() == ["drive"] and live.is_replaying()


def set_ticks(changes):
    """A change of a node file that sets, for each (field, value) of
    `changes`, its field: "first" or "last" (its first or last tick), ("tick",
    i) or ("time", i) (snapshot i's tick or time stamp)."""
    def change(data):
        first, last, snapshots = node_file_ticks(data)
        for field, value in changes:
            if field in ("first", "last"):
                at = first if field == "first" else last
            else:
                at = snapshots[field[1]] + (8 if field[0] == "time" else 0)
            set_u64(data, at, value)
    return change


@pytest.mark.parametrize("change, why", [
    (set_ticks([("last", 10**9)]), "is damaged: snapshot 2 (from byte {s2}, tick 2): it is the last snapshot, but its "
     "tick is not the last tick its head says, 1000000000 (its last_tick, at byte {last})"),
    (set_ticks([("first", 7)]), "is damaged: snapshot 0 (from byte {s0}, tick 0): its tick is not the first tick its "
     "head says, 7 (its first_tick, at byte {first})"),
    (set_ticks([(("tick", 0), 250)]), "is damaged: snapshot 0 (from byte {s0}, tick 250): its tick lies past the last "
     "tick its head says, 2 (its last_tick, at byte {last})"),
    (set_ticks([("first", 2), (("tick", 0), 2)]),
     "is damaged: snapshot 1 (from byte {s1}, tick 1): its tick falls below tick 2 of the snapshot before it, and its "
     "file records no set-back of the tick count between them"),
    (set_ticks([(("time", 1), 5)]), "is damaged: snapshot 1 (from byte {s1}, tick 1): its time stamp (at byte "
     "{t1}) reads 5 us, before the start of its recording at"),
    (lambda data: data.__setitem__(slice(10, 14), (2).to_bytes(4, "little")),
     "holds node recording format version 2, which this release does not read from a file of container version 6 "
     "(it reads version 3 there)"),
], ids=["last_tick", "first_tick", "snapshot_tick", "ticks_falling", "time_stamps_falling", "format_version"])
def test_a_node_file_whose_ticks_do_not_replay_as_it_says_is_not_added(recorded, change, why):
    _, node_file, _ = recorded
    rewrite(node_file, change)
    first, last, snapshots = ticks_in_file(node_file)
    why = why.format(first=first, last=last, s0=snapshots[0], s1=snapshots[1], s2=snapshots[2], t1=snapshots[1] + 8)
    live = tavik.Scheduler()
    with pytest.raises(RuntimeError) as info:
        live.add_replay(node_file)
    prefix = "Recording file" if "snapshot" in why else "Recording 'drive' from"
    assert f"{prefix} {node_file} {why}" in str(info.value), str(info.value)
    assert live.get_node_names() == [] and not live.is_replaying()


def test_a_session_recorded_from_a_late_tick_is_listed_and_replayed_from_there(monkeypatch):
    """Its nodes' ticks lie where the session says, however late: only a node
    file moved away from them is refused."""
    monkeypatch.setenv("TAVIK_RECORD_SESSION", "late")
    topic = f"rec_{uuid.uuid4().hex[:10]}"
    sched = tavik.Scheduler(config=recording_config())
    sched.add(Publisher("drive", topic, sched, ticks=100))
    sched.start_at_tick(10**12)
    for _ in range(3):
        sched.tick_once()
    _, scheduler_file = sched.stop_recording()
    assert tavik.Scheduler.list_recordings() == ["late"]
    replay = tavik.Scheduler.replay_from(scheduler_file)
    listener = Listener("listener", topic)
    replay.add(listener, order=10)
    replay.start_at_tick(10**12)
    for _ in range(3):
        replay.tick_once()
    assert listener.seen == [1.0, 2.0, 3.0]


@pytest.mark.parametrize("call, prefix", [(tavik.Scheduler.replay_from, "Failed to load replay: "),
                                          (lambda p: tavik.Scheduler().add_replay(p), "Failed to add replay: ")],
                         ids=["replay_from", "add_replay"])
@pytest.mark.parametrize("target", ["fifo", "damaged"])
def test_what_a_link_the_program_names_leads_to_is_judged_as_the_file_itself(project_dir, call, prefix, target):
    path = project_dir / f"{target}.tavik"
    if target == "fifo":
        os.mkfifo(path)
        refusal = "is a FIFO, not a regular file; refusing to use it"
    else:
        with open(path, "wb") as f:
            f.write(b"TAVIK\0" + bytes([2, 0, 0, 0]) + bytes([0xff]) * 32)
        refusal = "is damaged: "
    link = project_dir / "link.tavik"
    os.symlink(path, link)
    with pytest.raises(RuntimeError) as info:
        call(str(link))
    text = str(info.value)
    assert text.startswith(prefix) and refusal in text and str(link) in text, text


# ---- a full file system -----------------------------------------------------------------------

# Fills the file system of the recordings directory `argv[1]` but for
# `argv[2]` bytes, then records "talker", which sends 3000 characters at each
# of its 5 ticks, and says what is listed, left and replayed.
FULL_DISK = """
    import glob, os, sys, tavik
    recordings, room = sys.argv[1], int(sys.argv[2])
    filler = os.open(os.path.join(recordings, "filler"), os.O_WRONLY | os.O_CREAT, 0o600)
    try:
        while True:
            os.write(filler, bytes(4096))
    except OSError:
        pass
    os.ftruncate(filler, max(0, os.fstat(filler).st_size - room))
    os.close(filler)

    class Talker:
        name = "talker"
        def init(self):
            self.out = tavik.Topic("full_disk_talk")
            self.ticks = 0
        def tick(self):
            self.out.send("x" * 3000)
            self.ticks += 1
            if self.ticks == 5:
                sched.stop()
        def shutdown(self):
            pass

    cfg = tavik.SchedulerConfig()
    cfg.recording_enabled = True
    sched = tavik.Scheduler(config=cfg)
    sched.add(Talker())
    sched.run()
    print("listed", tavik.Scheduler.list_recordings())
    session = os.path.join(recordings, "full")
    print("left", sorted(f.split("@")[0] for f in os.listdir(session)) if os.path.isdir(session) else None)
    for path in glob.glob(os.path.join(session, "scheduler@*.tavik")):
        try:
            tavik.Scheduler.replay_from(path)
            print("replayed")
        except RuntimeError as e:
            print("refused", str(e).replace(chr(10), " "))
"""


def mount_prefix():
    """How to run a program with a tmpfs of its own: in a mount namespace
    (as root, or as root of a user namespace)."""
    return ["unshare", "-m"] if os.geteuid() == 0 else ["unshare", "-rm"]


@pytest.fixture
def small_tmpfs(tmp_path):
    """Runs a program (argv) with the recordings directory a fresh 256 KiB
    tmpfs, in a namespace of its own; skips where no tmpfs can be mounted."""
    probe = tmp_path / "probe"
    probe.mkdir()
    tried = subprocess.run(mount_prefix() + ["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", str(probe)],
                           capture_output=True, text=True, timeout=30) if shutil.which("unshare") else None
    if tried is None or tried.returncode != 0:
        pytest.skip(f"no tmpfs can be mounted here: {tried.stderr if tried else 'no unshare'}")
    os.makedirs(recordings_dir())
    ns = "fulldisk_" + uuid.uuid4().hex[:10]

    def run(*argv):
        script = 'mount -t tmpfs -o size=256k,mode=0700 tmpfs "$1" && shift && exec "$@"'
        env = dict(os.environ, TAVIK_NAMESPACE=ns, TAVIK_RECORD_SESSION="full")
        return subprocess.run(mount_prefix() + ["sh", "-c", script, "sh", recordings_dir(), *argv], env=env,
                              capture_output=True, text=True, timeout=120)

    yield run
    shutil.rmtree(f"/dev/shm/tavik_{ns}", ignore_errors=True)


@pytest.mark.parametrize(
    "room, summary, left",
    [(8192, "[RECORDING] Failed to save: 'talker'; the session is incomplete, 1 files saved, 1 lost", ["scheduler"]),
     (0, "[RECORDING] Failed to save: 'talker', the session file; the session is incomplete, 0 files saved, 2 lost",
      None)],
    ids=["room_for_the_session_file", "no_room_at_all"])
def test_a_recording_on_a_full_file_system_is_said_to_be_lost(small_tmpfs, room, summary, left):
    done = small_tmpfs(sys.executable, "-c", textwrap.dedent(FULL_DISK), recordings_dir(), str(room))
    assert done.returncode == 0, done.stdout + done.stderr
    lines = done.stdout.splitlines()
    assert any(line.startswith("Failed to save recording for 'talker': ") and "No space left on device" in line
               for line in lines), lines
    assert summary in lines, lines
    assert not any("Session saved" in line for line in lines), lines
    # No session is listed as whole; what could not be written left nothing.
    assert "listed []" in lines, lines
    assert f"left {left}" in lines, lines
    refused = [line for line in lines if line.startswith(("refused", "replayed"))]
    if left:
        [line] = refused
        assert line.startswith("refused Failed to load replay: ") and "the recording of node 'talker' is missing: " \
            f"{recordings_dir()}/full/talker@" in line, line
    else:
        assert refused == []


# ---- the registry files of programs ------------------------------------------------------------

RECORD = """
    import tavik
    class Sensor:
        name = "sensor"
        def init(self):
            self.out = tavik.Topic(tavik.CmdVel)
            self.ticks = 0
        def tick(self):
            self.out.send(tavik.CmdVel(1.0, 0.0))
            self.ticks += 1
            if self.ticks == 3:
                sched.stop()
        def shutdown(self):
            pass
    cfg = tavik.SchedulerConfig()
    cfg.recording_enabled = True
    sched = tavik.Scheduler(config=cfg)
    sched.add(Sensor())
    sched.run()
"""

REPLAY = """
    import sys, tavik
    replay = tavik.Scheduler.replay_from(sys.argv[1])
    replay.run()
    print(replay.scheduler_name())
"""

# A scheduler "shared" that says "ready" once it runs, and stops once the
# file argv[1] exists.
HOLDER = """
    import os, sys, tavik
    class Holder:
        name = "holder"
        said = False
        def init(self): pass
        def tick(self):
            if not Holder.said:
                Holder.said = True
                print("ready", flush=True)
            if os.path.exists(sys.argv[1]):
                sched.stop()
        def shutdown(self): pass
    sched = tavik.Scheduler(name="shared")
    sched.add(Holder())
    sched.run()
"""

SECOND = """
    import tavik
    class Brief:
        name = "brief"
        ticks = 0
        def init(self): pass
        def tick(self):
            Brief.ticks += 1
            if Brief.ticks == 3:
                sched.stop()
        def shutdown(self): pass
    sched = tavik.Scheduler(name="shared")
    sched.add(Brief())
    sched.run()
"""


@pytest.fixture
def own_namespace(tmp_path):
    """Runs programs in one namespace of their own, with their own recordings;
    answers (run, the namespace's scheduler directory)."""
    ns = "registries_" + uuid.uuid4().hex[:10]
    env = dict(os.environ, TAVIK_NAMESPACE=ns, HOME=str(tmp_path), XDG_DATA_HOME=str(tmp_path / "data"))
    env.pop("TAVIK_RECORD_SESSION", None)
    started = []

    def run(program, *args, wait=True):
        child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(program), *args], env=env,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        started.append(child)
        if not wait:
            return child
        out, err = child.communicate(timeout=60)
        assert child.returncode == 0, out + err
        return out, err

    yield run, f"/dev/shm/tavik_{ns}/scheduler"
    for child in started:
        if child.poll() is None:
            child.kill()
            child.wait()
    shutil.rmtree(f"/dev/shm/tavik_{ns}", ignore_errors=True)


def test_a_replay_leaves_no_registry_file(own_namespace, tmp_path):
    run, registries = own_namespace
    run(RECORD)
    [scheduler_file] = glob.glob(str(tmp_path / "data" / "tavik" / "recordings" / "*" / "scheduler@*.tavik"))
    assert os.listdir(registries) == ["Scheduler"]
    for _ in range(2):
        out, _ = run(REPLAY, scheduler_file)
        assert out.splitlines()[-1].startswith("Replay_recording_")
        # An ordinary name keeps its file for its next run; the replay's goes.
        assert os.listdir(registries) == ["Scheduler"]


def test_the_registry_a_run_takes_while_another_holds_its_name_goes_with_it(own_namespace, tmp_path):
    run, registries = own_namespace
    release = tmp_path / "release"
    holder = run(HOLDER, str(release), wait=False)
    while (line := holder.stdout.readline()) and line.strip() != "ready":
        pass
    assert line.strip() == "ready", "the holder ended before it ran"
    _, err = run(SECOND)
    assert "is in use by another running scheduler; this one publishes its node counters to " in err, err
    fallback = err.split("publishes its node counters to '")[1].split("'")[0]
    assert os.path.basename(fallback).startswith("shared.")
    assert sorted(os.listdir(registries)) == ["shared"]
    release.touch()
    out, err = holder.communicate(timeout=60)
    assert holder.returncode == 0, out + err
    assert sorted(os.listdir(registries)) == ["shared"]
