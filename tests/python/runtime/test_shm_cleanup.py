"""Shared memory after programs end: a program that exits normally leaves
nothing in /dev/shm, and `tavik clean --shm` (also `python -m tavik`) removes
what killed programs left, keeping whatever a live process holds. Each case
runs its programs in a namespace of its own."""

import os
import shutil
import signal
import subprocess
import sys
import textwrap
import time
import uuid

import pytest

import tavik
from helpers import PID_NAMESPACES, skip_without_pid_namespace
from tavik import CmdVel, Topic

SPILLING_PROGRAM = """
    import sys, time
    from tavik import CmdVel, OccupancyGrid, Topic
    grids = Topic(OccupancyGrid)
    readers = [Topic(OccupancyGrid) for _ in range(2)]   # two readers: a fan-out region
    for r in readers:
        r.recv()
    commands = Topic(CmdVel)
    for i in range(20):
        grids.send(OccupancyGrid(120, 120, 0.05))       # 14400 cells: spilled to the topic's pool
        commands.send(CmdVel(float(i), 0.0))
        for r in readers:
            r.recv()
    grids.send(OccupancyGrid(120, 120, 0.05))           # left unread
    print("ready", flush=True)
    if len(sys.argv) > 1:
        time.sleep(60)                                 # killed here
"""


# Everything that lives in pools and topics, and a scheduler run: tensors (pool
# 1 and a pool of its own), images, point clouds and depth images, image and
# tensor topics, a spilled serialized topic and a fan-out region.
EVERYTHING_PROGRAM = """
    import sys, threading, time
    import numpy as np
    import tavik
    from tavik import (CmdVel, DepthImage, Image, OccupancyGrid, PointCloud, Tensor, TensorPool, Topic)

    t = Tensor((4, 4))                                  # kept to the end: pool 1
    own = TensorPool(77, size_mb=16, max_slots=8)
    kept = own.alloc((8,))
    Tensor.from_numpy(np.ones((2, 3), np.float32))
    img = Image(48, 64)
    cloud = PointCloud.from_numpy(np.zeros((10, 3), np.float32))
    depth = DepthImage(8, 8)
    images, image_reader = Topic(Image), Topic(Image)
    tensors, tensor_reader = Topic(Tensor, endpoint="exit_tensors"), Topic(Tensor, endpoint="exit_tensors")
    grids, grid_readers = Topic(OccupancyGrid), [Topic(OccupancyGrid) for _ in range(2)]
    for r in grid_readers:
        r.recv()
    for i in range(5):
        images.send(img)
        got = image_reader.recv()
        tensors.send(t)
        tensor_reader.recv()
        grids.send(OccupancyGrid(120, 120, 0.05))       # spilled to the topic's pool
        for r in grid_readers:
            r.recv()
    grids.send(OccupancyGrid(120, 120, 0.05))           # left unread

    class Ticker:
        name = "exit_ticker"
        ticks = 0
        def init(self):
            pass
        def shutdown(self):
            pass
        def tick(self):
            Topic(CmdVel).send(CmdVel(1.0, 0.0))
            Ticker.ticks += 1
    sched = tavik.Scheduler(name="exit_sched")
    sched.add(Ticker())
    if len(sys.argv) == 1:
        sched.run_for(0.2)
    else:                                              # killed while the run goes on
        threading.Thread(target=sched.run_for, args=(60.0,), daemon=True).start()
        deadline = time.monotonic() + 60
        while Ticker.ticks < 3 and time.monotonic() < deadline:
            time.sleep(0.01)
    print("ready", flush=True)
    if len(sys.argv) > 1:
        time.sleep(60)                                 # killed here
"""


def allocated_bytes(paths):
    return sum(os.lstat(p).st_blocks * 512 for p in paths)


def test_a_normal_exit_leaves_only_what_outside_readers_read():
    ns = namespace()
    directory = f"/dev/shm/tavik_{ns}"
    out = run_program(ns, EVERYTHING_PROGRAM)
    assert out.returncode == 0, out.stderr
    assert "ready" in out.stdout
    left = sorted(os.path.relpath(f, directory) for f in files_below(directory))
    # The log rings and the scheduler registry stay for outside readers; no
    # pool, topic, fan-out or presence file does.
    assert "scheduler/exit_sched" in left
    assert set(left) <= {"logs", "error_logs", "scheduler/exit_sched"}, left

    out = tavik_command("clean", "--shm", ns=ns)
    assert out.returncode == 0, out.stderr
    assert f"removed {directory} (empty)" in out.stdout
    assert not os.path.exists(directory)


def test_a_pool_goes_with_its_last_holder():
    path = f"/dev/shm/tavik_{os.environ['TAVIK_NAMESPACE']}/tensors/tensor_pool_9"
    pool = tavik.TensorPool(9, size_mb=1, max_slots=4)
    t = pool.alloc((4,))
    assert os.path.exists(path)
    del pool
    assert os.path.exists(path)  # the tensor still holds it
    del t
    assert not os.path.exists(path)


def test_fresh_images_in_a_loop_reuse_one_pool_file_that_goes_at_exit():
    # Nothing but the loop's own value holds the images' pool: the process
    # keeps it, so each fresh value does not create and remove the file.
    ns = namespace()
    out = run_program(ns, """
        import os, tavik
        import numpy as np
        tensors = f"/dev/shm/tavik_{os.environ['TAVIK_NAMESPACE']}/tensors"
        inodes = set()
        makers = (lambda: tavik.Image(48, 64), lambda: tavik.DepthImage(8, 8),
                  lambda: tavik.PointCloud.from_numpy(np.zeros((10, 3), np.float32)))
        for make in makers * 3:
            value = make()
            del value
            inodes.update(os.stat(os.path.join(tensors, f)).st_ino for f in os.listdir(tensors))
        print(len(inodes))
    """)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["1"]
    assert files_below(f"/dev/shm/tavik_{ns}/tensors") == []


def test_clean_after_kill_leaves_no_file_and_reports_what_the_files_occupied():
    ns = namespace()
    directory = f"/dev/shm/tavik_{ns}"
    program = run_program(ns, EVERYTHING_PROGRAM, "stay", wait=False)
    try:
        while (line := program.stdout.readline()) and line.strip() != "ready":
            pass
        assert line.strip() == "ready"
    finally:
        program.send_signal(signal.SIGKILL)
        program.wait()
        program.stdout.close()
    left = files_below(directory)
    for part in ("tensors/tensor_pool_", "topics/", "nodes/", "scheduler/exit_sched"):
        assert any(part in f for f in left), part
    occupied = allocated_bytes(left)
    apparent = sum(os.lstat(f).st_size for f in left)
    assert occupied < apparent  # pool files are sparse

    out = tavik_command("clean", "--shm", ns=ns)
    assert out.returncode == 0, out.stderr
    assert not os.path.exists(directory)
    reported = 0
    for line in out.stdout.splitlines():
        if line.startswith("removed /") and not line.endswith("(empty)"):
            size, unit = line.rsplit("(", 1)[1].rstrip(")").split()
            reported += float(size) * {"B": 1, "KB": 1 << 10, "MB": 1 << 20, "GB": 1 << 30}[unit]
    assert 0 < reported <= occupied * 1.06  # each size is shown to one decimal


def namespace():
    return "clean_" + uuid.uuid4().hex[:10]


def run_program(ns, code, *args, wait=True):
    env = dict(os.environ, TAVIK_NAMESPACE=ns)
    cmd = [sys.executable, "-c", textwrap.dedent(code), *args]
    if wait:
        return subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=120)
    return subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, text=True)


def files_below(directory):
    found = []
    for root, dirs, names in os.walk(directory):
        found += [os.path.join(root, n) for n in names + [d for d in dirs if os.path.islink(os.path.join(root, d))]]
    return found


def tavik_command(*args, ns):
    env = dict(os.environ, TAVIK_NAMESPACE=ns)
    script = shutil.which("tavik", path=os.path.dirname(sys.executable))
    cmd = [script] if script else [sys.executable, "-m", "tavik"]
    return subprocess.run(cmd + list(args), env=env, capture_output=True, text=True, timeout=120)


def test_a_program_that_spilled_leaves_nothing_after_a_normal_exit():
    ns = namespace()
    out = run_program(ns, SPILLING_PROGRAM)
    assert out.returncode == 0, out.stderr
    assert "ready" in out.stdout
    directory = f"/dev/shm/tavik_{ns}"
    assert not os.path.exists(directory) or files_below(directory) == []
    shutil.rmtree(directory, ignore_errors=True)


def test_clean_after_a_kill_storm_leaves_the_namespace_empty():
    ns = namespace()
    directory = f"/dev/shm/tavik_{ns}"
    programs = [run_program(ns, SPILLING_PROGRAM, "stay", wait=False) for _ in range(4)]
    try:
        for p in programs:
            assert p.stdout.readline().strip() == "ready"
    finally:
        for p in programs:
            p.send_signal(signal.SIGKILL)
            p.wait()
            p.stdout.close()
    left = files_below(directory)
    assert any("tensor_pool_" in f for f in left)
    assert any("fanout_locks" in f for f in left)

    out = tavik_command("clean", "--shm", ns=ns)
    assert out.returncode == 0, out.stderr
    for f in left:
        assert f"removed {f} (" in out.stdout
    assert out.stdout.rstrip().splitlines()[-1].startswith(f"{directory}: removed {len(left)} file(s), freed ")
    assert not os.path.exists(directory)  # emptied, it goes too


def test_clean_keeps_what_a_live_process_holds():
    ns = os.environ["TAVIK_NAMESPACE"]  # this process's own namespace
    directory = f"/dev/shm/tavik_{ns}"
    live = Topic("live_cmd")
    live.send({"v": 1})
    stale = os.path.join(directory, "topics", "left_by_a_dead_run")
    with open(stale, "wb") as f:
        f.write(b"\0" * 4096)
    out = subprocess.run([sys.executable, "-m", "tavik", "clean", "--shm", "--namespace", ns],
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert f"removed {stale} (4.0 KB)" in out.stdout
    assert f"kept {directory}/topics/live_cmd (held by a live process)" in out.stdout
    assert os.path.exists(os.path.join(directory, "topics", "live_cmd"))
    assert not os.path.exists(stale)
    live.send({"v": 2})  # the topic still works


NODE_PROGRAM = """
    import os, sys, threading, time
    import tavik

    class Node:
        name = "contained_node"
        def init(self):
            pass
        def tick(self):
            time.sleep(0.01)
        def shutdown(self):
            pass
    sched = tavik.Scheduler(name="contained")
    sched.add(Node())
    threading.Thread(target=sched.run_for, args=(120.0,), daemon=True).start()
    presence = f"/dev/shm/tavik_{os.environ['TAVIK_NAMESPACE']}/nodes/contained_node.json"
    deadline = time.monotonic() + 60
    while not os.path.exists(presence) and time.monotonic() < deadline:
        time.sleep(0.01)
    print("ready", flush=True)
    sys.stdin.read()
"""


@pytest.mark.parametrize("container", sorted(PID_NAMESPACES))
def test_clean_keeps_the_presence_file_of_a_node_in_another_pid_namespace(container):
    prefix = PID_NAMESPACES[container]
    skip_without_pid_namespace(prefix)
    ns = namespace()
    directory = f"/dev/shm/tavik_{ns}"
    program = subprocess.Popen([*prefix, sys.executable, "-c", textwrap.dedent(NODE_PROGRAM)],
                               env=dict(os.environ, TAVIK_NAMESPACE=ns), stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, text=True)
    try:
        lines = iter(program.stdout.readline, "")
        assert "ready" in (line.strip() for line in lines)  # after what the scheduler prints
        out = tavik_command("clean", "--shm", ns=ns)
        assert out.returncode == 0, out.stderr
        presence = f"{directory}/nodes/contained_node.json"
        kept = [line for line in out.stdout.splitlines() if line.startswith(f"kept {presence} ")]
        assert len(kept) == 1 and kept[0].endswith("of another pid namespace)"), out.stdout
        assert os.path.exists(presence)
    finally:
        program.kill()
        program.wait()
        shutil.rmtree(directory, ignore_errors=True)


# The same program, which runs `tavik clean --shm` itself, in its own pid
# namespace, while its node runs.
CLEANS_BESIDE_ITS_NODE = NODE_PROGRAM.replace("""    print("ready", flush=True)
    sys.stdin.read()
""", """    import subprocess
    out = subprocess.run([sys.executable, "-m", "tavik", "clean", "--shm"], capture_output=True, text=True,
                         timeout=60)
    print(out.stdout, out.stderr, "presence", os.path.exists(presence), flush=True)
""")


# A clean run in the pid namespace of a live node's program keeps its
# presence file, also where /proc shows the pids of another namespace (a
# user namespace's pid namespace without a /proc of its own), in which the
# node's pid names another process.
@pytest.mark.parametrize("container", sorted(PID_NAMESPACES))
def test_clean_in_the_pid_namespace_of_a_live_node_keeps_its_presence_file(container):
    prefix = PID_NAMESPACES[container]
    skip_without_pid_namespace(prefix)
    ns = namespace()
    try:
        done = subprocess.run([*prefix, sys.executable, "-c", textwrap.dedent(CLEANS_BESIDE_ITS_NODE)],
                              env=dict(os.environ, TAVIK_NAMESPACE=ns), capture_output=True, text=True, timeout=120)
        presence = f"/dev/shm/tavik_{ns}/nodes/contained_node.json"
        assert f"kept {presence} (" in done.stdout and "presence True" in done.stdout, done.stdout + done.stderr
    finally:
        shutil.rmtree(f"/dev/shm/tavik_{ns}", ignore_errors=True)


def test_clean_lists_every_file_it_keeps_and_why():
    ns = os.environ["TAVIK_NAMESPACE"]
    directory = f"/dev/shm/tavik_{ns}"
    commands, status = Topic(CmdVel), Topic("live_status")
    commands.send(CmdVel(1.0, 0.0))
    status.send({"v": 1})
    link = os.path.join(directory, "topics", "planted_link")
    os.symlink("/etc/hostname", link)
    try:
        out = subprocess.run([sys.executable, "-m", "tavik", "clean", "--shm", "--namespace", ns],
                             capture_output=True, text=True, timeout=120)
        assert out.returncode == 0, out.stderr
        kept = [line for line in out.stdout.splitlines() if line.startswith("kept ")]
        stayed = files_below(directory)
        assert sorted(line.split(" (")[0][len("kept "):] for line in kept) == sorted(stayed)
        for name in ("cmd_vel", "live_status"):
            assert f"kept {directory}/topics/{name} (held by a live process)" in kept
            assert f"kept {directory}/topics/{name}.meta (describes the topic file {name}, which stays)" in kept
        assert f"kept {link} (a symbolic link, never followed)" in kept
        assert out.stdout.rstrip().endswith(f"; kept {len(stayed)} file(s), each listed above with why")
    finally:
        os.unlink(link)


def test_clean_of_a_namespace_without_files():
    out = tavik_command("clean", "--shm", ns=namespace())
    assert out.returncode == 0
    assert out.stdout.strip().endswith(": nothing to remove")


@pytest.mark.parametrize(
    "args, text",
    [
        (["clean"], "say what to clean: --shm"),
        (["clean", "--shm", "--namespace=.-."], "invalid namespace '.-.'"),
        ([], "usage: tavik"),
    ],
)
def test_command_usage_errors(args, text):
    out = tavik_command(*args, ns=namespace())
    assert out.returncode == 2
    assert text in out.stderr


def test_the_command_is_installed_with_the_package():
    assert shutil.which("tavik", path=os.path.dirname(sys.executable)) is not None
    from tavik import cli

    assert cli.main.__module__ == "tavik.cli"
    assert not hasattr(tavik, "_clean_shm")
    assert "_clean_shm" not in tavik._tavik.__all__
