"""Topics in a process at its limits: one that cannot open what it needs (its
file, its fan-out region and endpoint, its pool) raises from the call that
made or first used it, with the cause it met and what to do about it, and
every topic opened before it works. Each case is a process (open_limit_peer.py)
that lowers its own limit and opens topics until one raises, beside peers
that publish and subscribe with the usual limits; nothing is left in the
namespace once they have ended."""

import json
import os
import shutil
import subprocess
import sys
import textwrap
import threading
import uuid

import numpy as np
import pytest

import tavik

PEER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "open_limit_peer.py")
TOPICS = 70
TIMEOUT_S = 60


class Peers:
    def __init__(self):
        self.ns = "openlimit_" + uuid.uuid4().hex[:10]
        self.procs = []

    def start(self, *args):
        p = subprocess.Popen([sys.executable, PEER, *map(str, args)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=dict(os.environ, TAVIK_NAMESPACE=self.ns))
        self.procs.append(p)
        return p

    @staticmethod
    def read(p):
        line = p.stdout.readline()
        assert line, p.stderr.read()
        return line.strip()

    def ask(self, p, command):
        p.stdin.write(command + "\n")
        p.stdin.flush()
        return self.read(p)

    def end(self):
        for p in self.procs:
            if p.stdin and not p.stdin.closed:
                p.stdin.close()
        for p in self.procs:
            try:
                p.wait(timeout=TIMEOUT_S)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
            p.stdout.close()
            p.stderr.close()

    def left(self):
        """The files left in the namespace, but the shared log rings."""
        root = f"/dev/shm/tavik_{self.ns}"
        return sorted(os.path.relpath(os.path.join(d, f), root) for d, _, files in os.walk(root) for f in files
                      if f not in ("logs", "error_logs"))


@pytest.fixture
def peers():
    p = Peers()
    try:
        yield p
    finally:
        p.end()
        shutil.rmtree(f"/dev/shm/tavik_{p.ns}", ignore_errors=True)


# kind, how the limited process uses its topics, its limit, the cause and the
# advice its error names. A serialized topic's first use opens its fan-out
# region and lock file: three limits in a row put the last descriptor on each
# of its three files.
LIMITS = [
    *((kind, use, f"nofile:{n}", "Too many open files (os error 24)", f"ulimit -n: {n}")
      for kind, use in (("CompressedImage", "recv"), ("CompressedImage", "send")) for n in (64, 65, 66)),
    ("CmdVel", "recv", "nofile:64", "Too many open files (os error 24)", "ulimit -n: 64"),
    ("Image", "recv", "nofile:64", "Too many open files (os error 24)", "ulimit -n: 64"),
    # 6 MiB of address space left: not enough for a ring of 8.4 MB.
    ("CompressedImage", "recv", "as:+6", "Cannot allocate memory (os error 12)", "ulimit -v: "),
]


@pytest.mark.parametrize("kind, use, limit, cause, advice", LIMITS)
def test_a_topic_that_cannot_open_what_it_needs_raises_and_the_others_work(peers, kind, use, limit, cause, advice):
    # Two subscribers besides the publisher: a serialized topic is in fan-out mode.
    joiners = [peers.start("join", kind, TOPICS) for _ in range(2 if use == "send" else 1)]
    for j in joiners:
        assert peers.read(j) == "ready"
    limited = peers.start("open", f"send:{kind}" if use == "send" else kind, TOPICS, limit)
    report = json.loads(peers.read(limited))
    opened = report["opened"]
    assert report["raised"] in ("construction", "first use"), report
    text = report["error"]
    assert text.startswith(f"Failed to create Topic 't{opened}': " if report["raised"] == "construction"
                           else f"Cannot {'publish' if use == 'send' else 'subscribe'} to topic 't{opened}': "), text
    assert cause in text and f"Common cause: this process has reached its " in text and advice in text, text
    assert "SHM permission denied" not in text, text

    if use == "send":
        assert peers.ask(limited, "send") == "sent"
        for j in joiners:
            # Each topic the limited process first used carries its four messages to both.
            assert json.loads(peers.ask(j, f"recv 4 {opened}")) == [[4, 0]] * opened
    else:
        sender = peers.start("send", kind, TOPICS)
        assert peers.read(sender) == "ready"
        assert peers.ask(sender, "go") == "sent"
        assert json.loads(peers.ask(limited, f"recv 3 {opened}")) == [[3, 0]] * opened
    peers.end()
    assert peers.left() == []


# A receiver with every descriptor taken meets a message whose bytes are in a
# pool it has not opened yet: a spilled grid (its topic's pool; in its ring,
# or in its fan-out channel once another subscriber joined) or a tensor (the
# tensor topic's pool). The receive raises with the cause, the message stays,
# and once descriptors are free again the next receive gets it.
#
# (The children's code begins with DESCRIPTORS: a function that takes every
# descriptor the process may still open.)
DESCRIPTORS = textwrap.dedent("""
    import os

    def take_every_descriptor():
        taken = []
        try:
            while True:
                taken.append(os.open("/dev/null", os.O_RDONLY))
        except OSError:
            return taken
""")

RECEIVER = DESCRIPTORS + textwrap.dedent("""
    import json, sys
    import tavik
    kind, name = sys.argv[1:3]
    topic = tavik.Topic(getattr(tavik, kind), endpoint=name)
    assert topic.recv() is None  # subscribed
    print("ready", flush=True)
    sys.stdin.readline()  # the message is on its way
    taken = take_every_descriptor()
    try:
        topic.recv()
        error = ""
    except RuntimeError as e:
        error = str(e)
    for fd in taken:
        os.close(fd)
    got = topic.recv()
    shape = [got.width, got.height] if kind == "OccupancyGrid" else got.shape
    print(json.dumps({"error": error, "shape": shape, "missed": topic.missed_count()}), flush=True)
""")

POOLS = [
    ("OccupancyGrid", False, lambda: tavik.OccupancyGrid(200, 200, 0.05), [200, 200],
     "the pool of its spilled messages could not be opened"),
    ("OccupancyGrid", True, lambda: tavik.OccupancyGrid(200, 200, 0.05), [200, 200],
     "the pool of its spilled messages could not be opened"),
    ("Tensor", False, lambda: tavik.Tensor.from_numpy(np.ones((3, 5), np.float32)), [3, 5],
     "the tensor pool of its messages could not be opened"),
]


@pytest.mark.parametrize("kind, fanout, make, shape, what", POOLS)
def test_a_message_whose_pool_cannot_be_opened_is_kept_for_the_next_receive(kind, fanout, make, shape, what):
    name = "pool_at_limit_" + uuid.uuid4().hex[:8]
    sender = tavik.Topic(getattr(tavik, kind), endpoint=name)
    child = subprocess.Popen([sys.executable, "-c", RECEIVER, kind, name], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "ready", child.stderr.read()
        if fanout:
            # A second subscriber, on a thread of its own: the topic moves to fan-out.
            other = tavik.Topic(getattr(tavik, kind), endpoint=name)
            joining = threading.Thread(target=other.recv)
            joining.start()
            joining.join()
            assert sender.backend_type == "FanoutShm"
        sender.send(make())
        child.stdin.write("go\n")
        child.stdin.flush()
        out, err = child.communicate(timeout=TIMEOUT_S)
        assert child.returncode == 0, err
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    report = json.loads(out)
    assert report["error"].startswith(f"Cannot receive from topic '{name}': {what}: "), report
    assert "Too many open files (os error 24). Common cause: this process has reached its limit of open files" \
        in report["error"], report
    assert (report["shape"], report["missed"]) == (shape, 0)


# A namespace whose topics directory another user made: refused, with what to
# do about it.
@pytest.mark.skipif(os.geteuid() != 0, reason="giving a directory to another user needs root")
def test_a_topic_in_a_directory_of_another_user_says_so():
    ns = "otheruser_" + uuid.uuid4().hex[:10]
    root = f"/dev/shm/tavik_{ns}"
    try:
        os.makedirs(f"{root}/topics", mode=0o700)
        os.chown(f"{root}/topics", 65534, 65534)
        child = subprocess.run([sys.executable, "-c", "import tavik\ntry:\n    tavik.Topic(tavik.CmdVel)\n"
                                "except RuntimeError as e:\n    print(e)"],
                               capture_output=True, text=True, timeout=TIMEOUT_S,
                               env=dict(os.environ, TAVIK_NAMESPACE=ns))
        assert child.returncode == 0, child.stderr
        text = child.stdout.strip()
        assert text.startswith("Failed to create Topic 'cmd_vel': Memory error: Allocation failed: Failed to create "
                               f"SHM directory: {root}/topics: SHM directory {root}/topics is owned by uid 65534"), text
        assert text.endswith(f"TAVIK_NAMESPACE to a private namespace. Common cause: SHM permission denied: the "
                             f"namespace directory {root} or a file in it belongs to another user or forbids this "
                             "one. Use a namespace of your own (TAVIK_NAMESPACE), or remove the files as their "
                             "owner (tavik clean --shm)."), text
    finally:
        shutil.rmtree(root, ignore_errors=True)


# A file of this user's where the namespace's topics directory should be:
# refused, saying what is there and what to do, and nothing of permissions.
@pytest.mark.parametrize("plant, kind", [(lambda path: open(path, "w").close(), "a regular file"),
                                         (os.mkfifo, "a FIFO")], ids=["regular_file", "fifo"])
def test_a_file_in_place_of_the_topics_directory_says_so(plant, kind):
    ns = "topicsfile_" + uuid.uuid4().hex[:10]
    root = f"/dev/shm/tavik_{ns}"
    try:
        os.makedirs(root, mode=0o700)
        plant(f"{root}/topics")
        child = subprocess.run([sys.executable, "-c", "import tavik\ntry:\n    tavik.Topic(tavik.CmdVel)\n"
                                "except RuntimeError as e:\n    print(e)"],
                               capture_output=True, text=True, timeout=TIMEOUT_S,
                               env=dict(os.environ, TAVIK_NAMESPACE=ns))
        assert child.returncode == 0, child.stderr
        assert child.stdout.strip() == (
            "Failed to create Topic 'cmd_vel': Memory error: Allocation failed: Failed to create SHM directory: "
            f"{root}/topics: SHM path {root}/topics exists but is not a directory; refusing to use it. It is {kind}: "
            f"remove it (rm {root}/topics), or set TAVIK_NAMESPACE to another namespace."), child.stdout
    finally:
        shutil.rmtree(root, ignore_errors=True)


# A tensor sent with every descriptor taken: the topic's pool cannot be opened.
def test_a_tensor_sent_at_the_open_files_limit_says_what_ran_out():
    code = DESCRIPTORS + textwrap.dedent("""
        import numpy as np
        import tavik
        topic = tavik.Topic(tavik.Tensor, endpoint="tensor_at_limit")
        value = tavik.Tensor.from_numpy(np.ones(4, np.float32))
        taken = take_every_descriptor()
        try:
            topic.send(value)
        except RuntimeError as e:
            print(e)
    """)
    child = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=TIMEOUT_S)
    assert child.returncode == 0, child.stderr
    text = child.stdout.strip()
    assert text.startswith("pool alloc failed: "), text
    assert "Too many open files (os error 24). Common cause: this process has reached its limit of open files" in text
