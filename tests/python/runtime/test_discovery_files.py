"""What tools outside the process see of a running scheduler: another process
reads the shared-memory scheduler registry with mmap and struct and sees tick
counts move; the node's presence file and the JSON registry exist during the
run and are gone after it."""

import json
import os
import subprocess
import sys
import threading
import time
import uuid

import pytest

import tavik
from scheduler_nodes import Counter

READER = r"""
import mmap, struct, sys, time

path, node = sys.argv[1], sys.argv[2]

def read():
    with open(path, "rb") as f:
        m = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
        magic, version, count, pid = struct.unpack_from("<8sIII", m, 0)
        assert magic == b"GERKIVAT" and version == 1, (magic, version)
        for i in range(min(count, 64)):
            base = 64 + 192 * i
            name = m[base:base + 48].split(b"\0")[0].decode()
            if name == node:
                (ticks,) = struct.unpack_from("<Q", m, base + 64)
                (health, klass, priority) = struct.unpack_from("<xBBB", m, base + 48)
                return pid, ticks, klass, priority
    return pid, None, None, None

pid, first, klass, priority = read()
time.sleep(0.3)
_, second, _, _ = read()
print(pid, first, second, klass, priority)
"""


def namespace_dir():
    return f"/dev/shm/tavik_{os.environ['TAVIK_NAMESPACE']}"


def test_another_process_reads_the_registry_of_a_running_scheduler():
    name = f"discovery_{os.getpid()}"
    sched = tavik.Scheduler(name=name)
    node = Counter("watched")
    sched.add(node, order=7)
    worker = threading.Thread(target=sched.run_for, args=(10.0,))
    worker.start()
    try:
        deadline = time.monotonic() + 10
        while node.ticks < 5 and time.monotonic() < deadline:
            time.sleep(0.01)
        registry = os.path.join(namespace_dir(), "scheduler", name)
        out = subprocess.run([sys.executable, "-c", READER, registry, "watched"], capture_output=True, text=True,
                             timeout=30)
        assert out.returncode == 0, out.stderr
        pid, first, second, klass, priority = out.stdout.split()
        assert int(pid) == os.getpid()
        assert int(second) > int(first) > 0
        assert (int(klass), int(priority)) == (4, 7)

        presence = json.load(open(os.path.join(namespace_dir(), "nodes", "watched.json")))
        assert (presence["name"], presence["pid"], presence["scheduler"]) == ("watched", os.getpid(), name)
        home_registry = os.path.join(os.environ["HOME"], ".tavik_registry.json")
        document = json.load(open(home_registry))
        assert document["scheduler_name"] == name
        assert [n["name"] for n in document["nodes"]] == ["watched"]
    finally:
        sched.stop()
        worker.join(10)
    assert not worker.is_alive()
    assert not os.path.exists(os.path.join(namespace_dir(), "nodes", "watched.json"))
    assert not os.path.exists(home_registry)


def presence_ticks(node):
    try:
        with open(os.path.join(namespace_dir(), "nodes", f"{node}.json")) as f:
            return json.load(f)["tick_count"]
    except (OSError, ValueError):
        return None


@pytest.mark.parametrize(
    "name, file, said",
    [("robot/arm", "robot_arm", "it holds a '/'"),
     ("", "Scheduler", "it is empty"),
     ("..", "__", "it names a directory"),
     ("my robot", "my robot", None)],  # one path component: the name itself
)
def test_a_scheduler_name_that_cannot_name_its_registry_file_publishes_under_one_that_can(capfd, name, file, said):
    # The presence file of a node on an executor thread takes its counters
    # from the registry: they move while the node ticks.
    node_name = "io_" + uuid.uuid4().hex[:8]
    sched = tavik.Scheduler(name=name)
    node = Counter(node_name)
    sched.node(node).rate(100).async_io().build()
    seen = []

    def watch(n):
        ticks = presence_ticks(node_name)
        if ticks:
            seen.append(ticks)
            sched.stop()

    sched.add(Counter("watcher_" + node_name, on_tick=watch))
    sched.run_for(10.0)  # a limit only for a run whose presence file never counts
    assert seen and seen[0] > 0
    assert os.path.exists(os.path.join(namespace_dir(), "scheduler", file))
    sched.run_for(0.1)
    err = capfd.readouterr().err
    lines = [line for line in err.splitlines() if "cannot name its registry file" in line]
    if said is None:
        assert lines == [], err
    else:
        # Said once for the scheduler, whatever its runs.
        assert lines == [f"[tavik] The scheduler name '{name}' cannot name its registry file ({said}): its node "
                         f"counters are published to '{namespace_dir()}/scheduler/{file}'."], err
    assert sched.scheduler_name() == name
