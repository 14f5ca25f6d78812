"""Recording and replay in processes of their own: serialized messages of any
size, above the inline limit too, recorded by one process are replayed whole
by another, through replay_from and add_replay, and one that a topic cannot
take is counted and said once; a recording process killed at any point leaves
nothing that list_recordings() lists unless it can be replayed whole. Each
recording runs in a process and a namespace of its own; the replay and the
consumers are this test's process."""

import glob
import os
import shutil
import signal
import struct
import subprocess
import sys
import textwrap
import time
import uuid

import pytest

import tavik
from tavik import CompressedImage, OccupancyGrid, Topic
from recording_bytes import as_version_4

pytestmark = pytest.mark.usefixtures("project_dir")

# A node "camera" that sends, at every tick k, an image of `size` bytes all k
# and a `side` x `side` grid whose cell (0, 0) holds k, on two topics; it
# prints "tick k" after each tick and stops the run after `ticks` ticks
# (0: never). With "hold" its shutdown says "shutdown" and then waits.
RECORD = """
import sys, time, tavik
img_topic, grid_topic, size, side, ticks, hold = sys.argv[1:]
size, side, ticks = int(size), int(side), int(ticks)

class Camera:
    name = "camera"
    def __init__(self):
        self.img = tavik.Topic(tavik.CompressedImage, endpoint=img_topic)
        self.grid = tavik.Topic(tavik.OccupancyGrid, endpoint=grid_topic)
        self.k = 0
    def init(self):
        pass
    def tick(self):
        self.k += 1
        self.img.send(tavik.CompressedImage(format="jpeg", data=bytes([self.k % 256]) * size))
        g = tavik.OccupancyGrid(side, side, 0.1)
        g.set_occupancy(0, 0, self.k % 100)
        self.grid.send(g)
        print("tick", self.k, flush=True)
        if self.k == ticks:
            sched.stop()
    def shutdown(self):
        if hold == "hold":
            print("shutdown", flush=True)
            time.sleep(60)

cfg = tavik.SchedulerConfig()
cfg.recording_enabled = True
sched = tavik.Scheduler(config=cfg)
sched.add(Camera())
sched.run()
"""


def recordings_dir():
    return os.path.join(os.environ["XDG_DATA_HOME"], "tavik", "recordings")


def topics():
    tag = uuid.uuid4().hex[:10]
    return f"img_{tag}", f"grid_{tag}"


class Recorder:
    """Runs RECORD in a process and a namespace of its own (removed at the
    end, with any process still running)."""

    def __init__(self):
        self.ns = "rec_" + uuid.uuid4().hex[:10]
        self.procs = []

    def start(self, *args):
        env = dict(os.environ, TAVIK_NAMESPACE=self.ns)
        env.pop("TAVIK_RECORD_SESSION", None)
        p = subprocess.Popen([sys.executable, "-u", "-c", textwrap.dedent(RECORD), *map(str, args)], env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.procs.append(p)
        return p

    def run(self, *args):
        p = self.start(*args)
        out, err = p.communicate(timeout=120)
        assert p.returncode == 0, out + err
        return out

    def end(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
            p.communicate()
        shutil.rmtree(f"/dev/shm/tavik_{self.ns}", ignore_errors=True)


@pytest.fixture
def recorder():
    r = Recorder()
    yield r
    r.end()


def session_files():
    """(session file, node file) of the one session recorded."""
    [directory] = glob.glob(os.path.join(recordings_dir(), "*"))
    [session_file] = glob.glob(os.path.join(directory, "scheduler@*.tavik"))
    [node_file] = glob.glob(os.path.join(directory, "camera@*.tavik"))
    return session_file, node_file


def replayer(how, session_file, node_file):
    if how == "replay_from":
        return tavik.Scheduler.replay_from(session_file)
    sched = tavik.Scheduler()
    sched.add_replay(node_file)
    return sched


def drain(sub, into):
    while (m := sub.recv()) is not None:
        into.append(m)


def replay_until(sched, subs, counts, seconds=30.0):
    """Ticks `sched` until each of `subs` received its number of `counts`
    messages (a replay by time sends a snapshot once its recorded time has
    passed; the time only bounds a replay that never gets there), and a few
    times more; answers what each received."""
    got = [[] for _ in subs]
    deadline = time.monotonic() + seconds
    while any(len(g) < n for g, n in zip(got, counts)) and time.monotonic() < deadline:
        sched.tick_once()
        for sub, g in zip(subs, got):
            drain(sub, g)
    for _ in range(3):  # nothing more comes
        sched.tick_once()
    for sub, g in zip(subs, got):
        drain(sub, g)
    return got


# ---- messages above the inline limit --------------------------------------------------------

@pytest.mark.parametrize("how", ["replay_from", "add_replay"])
@pytest.mark.parametrize("size, side", [(8150, 100), (100_000, 200)], ids=["8150_bytes", "100000_bytes"])
def test_serialized_messages_of_any_size_replay_in_another_process(recorder, how, size, side):
    img, grid = topics()
    recorder.run(img, grid, size, side, 3, "-")
    session_file, node_file = session_files()
    sub_img, sub_grid = Topic(CompressedImage, endpoint=img), Topic(OccupancyGrid, endpoint=grid)
    sched = replayer(how, session_file, node_file)
    images, grids = replay_until(sched, [sub_img, sub_grid], [3, 3])
    assert [(len(m.data), m.data[0], m.data[-1]) for m in images] == [(size, k, k) for k in (1, 2, 3)]
    assert [(g.width, g.occupancy(0, 0)) for g in grids] == [(side, k) for k in (1, 2, 3)]
    assert (sub_img.missed_count(), sub_grid.missed_count()) == (0, 0)
    stats = sched.get_node_stats("camera")
    assert (stats["messages_sent"], stats["errors_count"]) == (6, 0)


def pool_file(topic):
    """The tensor pool file of `topic` in this test's namespace: its pool id
    is the 32-bit FNV-1a of the name (0 and 1 give 1)."""
    h = 0x811C9DC5
    for b in topic.encode():
        h = ((h ^ b) * 0x01000193) & 0xFFFFFFFF
    return f"/dev/shm/tavik_{os.environ['TAVIK_NAMESPACE']}/tensors/tensor_pool_{h if h > 1 else 1}"


def test_a_message_its_topic_cannot_take_is_counted_and_said_once(recorder, capfd):
    img, grid = topics()
    recorder.run(img, grid, 20_000, 10, 3, "-")
    session_file, _ = session_files()
    sub_img, sub_grid = Topic(CompressedImage, endpoint=img), Topic(OccupancyGrid, endpoint=grid)
    # A directory where the image topic's pool would be: its messages cannot
    # be spilled, and are larger than the ring's slots.
    planted = pool_file(img)
    os.makedirs(planted)
    try:
        capfd.readouterr()
        sched = tavik.Scheduler.replay_from(session_file)
        images, grids = replay_until(sched, [sub_img, sub_grid], [0, 3])
    finally:
        os.rmdir(planted)
    out = capfd.readouterr().out
    assert images == [] and [g.occupancy(0, 0) for g in grids] == [1, 2, 3]
    said = [line for line in out.splitlines() if "could not place" in line]
    assert said == [f"[REPLAY] Node 'camera' could not place a recorded message of 19.6 KB on topic '{img}': "
                    "a message of 19.6 KB is larger than the ring's slots (8.0 KB) and could not be spilled to the "
                    "topic's tensor pool (Invalid argument (os error 22)); the recorded messages it cannot place are "
                    "counted in its errors_count"], out
    stats = sched.get_node_stats("camera")
    assert (stats["messages_sent"], stats["errors_count"]) == (3, 3)


# ---- a session file named through a link that changes ------------------------------------------

def replace_text(data, old, new):
    """`data`, a recording file, with its one text `old` (with its length
    before it) made `new`."""
    old, new = struct.pack("<Q", len(old)) + old, struct.pack("<Q", len(new)) + new
    assert data.count(old) == 1
    return data.replace(old, new)


# Points the link argv[1] at argv[2] and argv[3] in turn, each swap atomic,
# until it has run argv[4] seconds.
SWAPPER = """
    import os, sys, time
    link, targets, end = sys.argv[1], sys.argv[2:4], time.monotonic() + float(sys.argv[4])
    print("swapping", flush=True)
    k = 0
    while time.monotonic() < end:
        k += 1
        os.symlink(targets[k % 2], link + ".new")
        os.replace(link + ".new", link)
"""


def test_a_session_named_through_a_link_that_changes_replays_the_node_files_beside_the_file_read(
        recorder, project_dir):
    img, grid = topics()
    # Two sessions with files of the same names: "alpha" whose node sent
    # images of 5000 bytes, and "bravo" whose node sent images of 6000, each
    # the session of its node file (its name, and the recording its file is
    # named after, written into the other run's node file).
    recorder.run(img, grid, 5000, 10, 3, "-")
    session_file, node_file = session_files()
    recorder.run(img, grid, 6000, 10, 3, "-")
    [other_node] = [p for p in glob.glob(os.path.join(recordings_dir(), "*", "camera@*.tavik")) if p != node_file]
    session = os.path.basename(os.path.dirname(session_file)).encode()
    other_session = os.path.basename(os.path.dirname(other_node)).encode()
    recording = os.path.basename(node_file)[len("camera@"):-len(".tavik")].encode()
    other_recording = os.path.basename(other_node)[len("camera@"):-len(".tavik")].encode()
    dirs = {name: project_dir / name for name in ("alpha", "bravo")}
    for name, directory in dirs.items():
        os.makedirs(directory)
        renamed = name.encode().ljust(len(session), b"_")
        # The files as container version 4 held them, which carries no checks;
        # the session file renamed, and long: bytes after its record are not
        # read as part of it, and reading them keeps the link's swaps coming.
        data = replace_text(as_version_4(session_file, open(session_file, "rb").read()), session, renamed)
        with open(directory / os.path.basename(session_file), "wb") as f:
            f.write(data + bytes(32 << 20))
        if name == "alpha":
            data = replace_text(as_version_4(node_file, open(node_file, "rb").read()), session, renamed)
        else:
            data = replace_text(replace_text(as_version_4(other_node, open(other_node, "rb").read()), other_session,
                                             renamed), other_recording, recording)
        with open(directory / os.path.basename(node_file), "wb") as f:
            f.write(data)
    sizes = {"alpha": 5000, "bravo": 6000}

    link = project_dir / "latest.tavik"
    os.symlink(dirs["alpha"] / os.path.basename(session_file), link)
    swapper = subprocess.Popen([sys.executable, "-c", textwrap.dedent(SWAPPER), str(link),
                                *(str(d / os.path.basename(session_file)) for d in dirs.values()), "60"],
                               stdout=subprocess.PIPE, text=True)
    try:
        assert swapper.stdout.readline().strip() == "swapping"
        sub_img = Topic(CompressedImage, endpoint=img)
        for _ in range(20):
            replay = tavik.Scheduler.replay_from(str(link))
            session = replay.scheduler_name().removeprefix("Replay_").rstrip("_")
            [images] = replay_until(replay, [sub_img], [3])
            assert [len(m.data) for m in images] == [sizes[session]] * 3, session
            del replay
    finally:
        swapper.kill()
        swapper.wait()


# ---- what a killed recording leaves --------------------------------------------------------

def kill_when(p, seen):
    """Reads the recording process's lines until `seen(line)`, then kills it
    with SIGKILL and waits for it."""
    for line in p.stdout:
        if seen(line):
            break
    else:
        pytest.fail(f"the recording ended first: {p.stderr.read()}")
    p.send_signal(signal.SIGKILL)
    p.wait(timeout=60)


# Where the recording process is killed: during its run (its recording
# gathered in an unnamed spool, written out past 64 KiB), in its node's
# shutdown (the run has ended, nothing is saved yet), and as its files are
# saved (before or after its session file, as the kill lands).
KILL_POINTS = {
    "after_one_tick": (0, "-", lambda line: line == "tick 1\n"),
    "after_spooling": (0, "-", lambda line: line == "tick 12\n"),
    "in_shutdown": (12, "hold", lambda line: line == "shutdown\n"),
    "while_saving": (12, "-", lambda line: line.startswith("[RECORDING] Saved: ")),
}


@pytest.mark.parametrize("point", list(KILL_POINTS))
def test_a_killed_recording_is_listed_only_when_it_replays_whole(recorder, point):
    ticks, hold, seen = KILL_POINTS[point]
    img, grid = topics()
    kill_when(recorder.start(img, grid, 20_000, 10, ticks, hold), seen)
    sessions = glob.glob(os.path.join(recordings_dir(), "*"))
    assert len(sessions) <= 1
    listed = tavik.Scheduler.list_recordings()
    if point != "while_saving":
        assert listed == []  # nothing of it can be replayed
        if point != "after_one_tick":
            [directory] = sessions  # the spool's directory, its file unnamed
            assert glob.glob(os.path.join(directory, "*.tavik")) == []
        return
    # Saved or not, as the kill landed: listed exactly when it replays whole.
    whole = bool(sessions) and bool(glob.glob(os.path.join(sessions[0], "scheduler@*.tavik")))
    assert listed == ([os.path.basename(sessions[0])] if whole else [])
    if whole:
        sub_img = Topic(CompressedImage, endpoint=img)
        replay = tavik.Scheduler.replay_from(*glob.glob(os.path.join(sessions[0], "scheduler@*.tavik")))
        [images] = replay_until(replay, [sub_img], [12])
        assert [m.data[0] for m in images] == list(range(1, 13))
