"""The scheduler registry file a run takes while another scheduler holds its
name ("scheduler/<name>.<pid>") goes with the run however the run ends: at
the forced exit after Ctrl+C and at the interpreter's end with a run left on
a daemon thread, as at a normal end. The name's own file
("scheduler/<name>") stays for the next run of that name, which a fork child
of an earlier run never keeps from it. Processes of other pid namespaces
share /dev/shm with the same pid (each container's program is pid 1): each
keeps its own file, which no other takes, overwrites or removes."""

import os
import shutil
import signal
import struct
import subprocess
import sys
import textwrap
import uuid

import pytest

from helpers import PID_NAMESPACES, run_until_ready, skip_without_pid_namespace


def registry_nodes(path):
    """The node names in the registry file at `path` (None: not a registry)."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except FileNotFoundError:
        return None
    if len(data) < 64 or data[:8] != b"GERKIVAT":
        return None
    count = min(struct.unpack_from("<I", data, 12)[0], 64)
    return [data[64 + 192 * i:64 + 192 * i + 48].split(b"\0")[0].decode() for i in range(count)]


def registries(directory):
    """The registry files of the namespace at `directory`, by file name, with
    the node names each holds."""
    try:
        names = sorted(os.listdir(os.path.join(directory, "scheduler")))
    except FileNotFoundError:
        return {}
    return {name: registry_nodes(os.path.join(directory, "scheduler", name)) for name in names}


def run_program(program, *args, tmp_path, prefix=()):
    """Runs `program` with `args` (under `prefix`) in a namespace of its own,
    removed after it; its exit status and output."""
    ns = "regleft_" + uuid.uuid4().hex[:10]
    env = dict(os.environ, TAVIK_NAMESPACE=ns, HOME=str(tmp_path))
    try:
        done = subprocess.run([*prefix, sys.executable, "-c", textwrap.dedent(program), *args], env=env,
                              capture_output=True, text=True, timeout=90)
        return done.returncode, done.stdout + done.stderr
    finally:
        shutil.rmtree(f"/dev/shm/tavik_{ns}", ignore_errors=True)


# Two schedulers of one name in one program: the first runs on a daemon
# thread and holds the name's file; the second, whose node's shutdown never
# returns, publishes to "<name>.<pid>". The program ends by the forced exit
# after Ctrl+C ("ctrl_c"), or its main code ends while the second runs on a
# daemon thread ("program_end").
SECOND_OF_A_NAME = """
    import os, sys, threading, time, tavik
    how = sys.argv[1]
    base = os.path.join("/dev/shm", "tavik_" + os.environ["TAVIK_NAMESPACE"], "scheduler")

    class Node:
        def __init__(self, name, stuck=False):
            self.name, self.stuck, self.ticked = name, stuck, threading.Event()
        def init(self): pass
        def tick(self):
            self.ticked.set()
        def shutdown(self):
            if self.stuck:
                time.sleep(600)

    def serve(node):
        s = tavik.Scheduler(verbose=False)
        s.add(node)
        s.run()

    first = Node("first")
    threading.Thread(target=serve, args=(first,), daemon=True).start()
    first.ticked.wait(30)
    second = Node("second", stuck=True)
    if how == "ctrl_c":
        threading.Thread(target=lambda: (second.ticked.wait(30), print("files", sorted(os.listdir(base)), flush=True),
                                         print("ready", flush=True)), daemon=True).start()
        serve(second)
    else:
        threading.Thread(target=serve, args=(second,), daemon=True).start()
        second.ticked.wait(30)
        print("files", sorted(os.listdir(base)), flush=True)
"""


@pytest.mark.parametrize("how, status, said", [("ctrl_c", 130, "Force terminating"),
                                               ("program_end", 0, "Error shutting down node 'second'")])
def test_a_run_that_never_returns_leaves_no_registry_file_of_its_pid(tmp_path, how, status, said):
    ns = "regleft_" + uuid.uuid4().hex[:10]
    directory = f"/dev/shm/tavik_{ns}"
    env = dict(os.environ, TAVIK_NAMESPACE=ns, HOME=str(tmp_path))
    try:
        child, out = run_until_ready([sys.executable, "-c", textwrap.dedent(SECOND_OF_A_NAME), how], env,
                                     when_ready=(lambda p: p.send_signal(signal.SIGINT)) if how == "ctrl_c" else None)
        assert child.returncode == status, out
        assert said in out, out
        # While it ran, the second scheduler published to a file of its pid.
        assert f"files ['Scheduler', 'Scheduler.{child.pid}']" in out, out
        assert registries(directory) == {"Scheduler": ["first"]}, out
    finally:
        shutil.rmtree(directory, ignore_errors=True)


# A node's tick forks a child that outlives the run (a worker of a fork-based
# pool, say); the parent runs the scheduler again while the child lives. The
# child holds no lock of its parent's registry: the second run publishes to
# the name's own file, and nothing says the file is in use.
CHILD_OUTLIVES_THE_RUN = """
    import os, sys, time, tavik
    marker = sys.argv[1]
    base = os.path.join("/dev/shm", "tavik_" + os.environ["TAVIK_NAMESPACE"], "scheduler")
    child = []

    class Forker:
        name = "forker"
        def init(self): pass
        def tick(self):
            if not child:
                child.append(os.fork())
                if child[0] == 0:
                    deadline = time.monotonic() + 60
                    while not os.path.exists(marker) and time.monotonic() < deadline:
                        time.sleep(0.01)
                    os._exit(0)
        def shutdown(self): pass

    s = tavik.Scheduler(verbose=False)
    s.add(Forker())
    s.run_for(0.2)
    s.run_for(0.2)
    print("files", sorted(os.listdir(base)), flush=True)
    open(marker, "w").close()
    print("child", os.waitstatus_to_exitcode(os.waitpid(child[0], 0)[1]), flush=True)
"""


def test_a_child_that_outlives_a_run_keeps_the_registry_file_from_no_later_run(tmp_path):
    status, out = run_program(CHILD_OUTLIVES_THE_RUN, str(tmp_path / "end"), tmp_path=tmp_path)
    assert status == 0, out
    assert "files ['Scheduler']" in out and "child 0" in out, out
    assert "scheduler registry" not in out, out


# A scheduler of the name the host's program holds, in a container (pid 1 of
# a pid namespace of its own, sharing /dev/shm): it publishes its node
# `argv[1]` to "<name>.1" or, when another container's program has that,
# "<name>.1.2". It says "ready" once it ticks; once `argv[2]` exists it ends,
# by the forced exit when `argv[3]` is "ctrl_c" (its node's shutdown never
# returns, and it sends itself Ctrl+C), else normally.
IN_A_CONTAINER = """
    import os, sys, time, tavik
    node, marker, how = sys.argv[1], sys.argv[2], sys.argv[3]

    class Node:
        name = node
        said = ending = False
        def init(self): pass
        def tick(self):
            if not self.said:
                self.said = True
                print("ready", os.getpid(), flush=True)
            if os.path.exists(marker) and not self.ending:
                self.ending = True
                if how == "ctrl_c":
                    os.kill(os.getpid(), 2)
                else:
                    s.stop()
        def shutdown(self):
            if how == "ctrl_c":
                time.sleep(600)

    s = tavik.Scheduler(verbose=False)
    s.add(Node())
    s.run_for(120)
"""


@pytest.mark.parametrize("container", sorted(PID_NAMESPACES))
def test_programs_of_one_pid_in_other_pid_namespaces_keep_their_own_registry_files(tmp_path, container):
    prefix = PID_NAMESPACES[container]
    skip_without_pid_namespace(prefix)
    ns = "regleft_" + uuid.uuid4().hex[:10]
    directory = f"/dev/shm/tavik_{ns}"
    env = dict(os.environ, TAVIK_NAMESPACE=ns, HOME=str(tmp_path))
    program = textwrap.dedent(IN_A_CONTAINER)
    started = []

    def start(node, how, *wrapper):
        marker = str(tmp_path / f"{node}_ends")
        p = subprocess.Popen([*wrapper, sys.executable, "-c", program, node, marker, how], env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        started.append(p)
        while (line := p.stdout.readline()) and not line.startswith("ready"):
            pass
        assert line.startswith("ready"), "the program ended before it was ready"
        return p, marker, line.split()[1]

    try:
        host, host_ends, _ = start("host", "normal")
        near, near_ends, near_pid = start("near", "normal", *prefix)
        far, far_ends, far_pid = start("far", "ctrl_c", *prefix)
        assert near_pid == far_pid == "1"
        # Each container has a file of its own, which names its node alone.
        assert registries(directory) == {"Scheduler": ["host"], "Scheduler.1": ["near"], "Scheduler.1.2": ["far"]}

        # The forced exit of one removes its file alone.
        open(far_ends, "w").close()
        out, _ = far.communicate(timeout=90)
        assert far.returncode == 130 and "Force terminating" in out, out
        assert registries(directory) == {"Scheduler": ["host"], "Scheduler.1": ["near"]}

        # A normal end of the other removes its own.
        open(near_ends, "w").close()
        out, _ = near.communicate(timeout=90)
        assert near.returncode == 0, out
        open(host_ends, "w").close()
        out, _ = host.communicate(timeout=90)
        assert host.returncode == 0, out
        assert registries(directory) == {"Scheduler": ["host"]}
    finally:
        for p in started:
            if p.poll() is None:
                p.kill()
                p.wait()
        shutil.rmtree(directory, ignore_errors=True)


# A container's program (pid 1) runs a second scheduler of a name it holds,
# which publishes to "<name>.1"; a node's tick forks a child into a pid
# namespace of its own, where the child is pid 1 too (a sandboxed worker).
# The child leaves the run to its parent and drops its copy of the scheduler:
# the parent's file stays until the parent's run ends.
CHILD_WITH_ITS_PARENTS_PID = """
    import ctypes, gc, os, sys, threading, time, tavik
    marker = sys.argv[1]
    base = os.path.join("/dev/shm", "tavik_" + os.environ["TAVIK_NAMESPACE"], "scheduler")
    libc = ctypes.CDLL(None, use_errno=True)
    child = []

    class Node:
        def __init__(self, name):
            self.name, self.ticked = name, threading.Event()
        def init(self): pass
        def tick(self):
            self.ticked.set()
            if self.name != "forker":
                return
            if not child:
                if libc.unshare(0x20000000) != 0:          # CLONE_NEWPID
                    print("no pid namespace", flush=True)
                    os._exit(0)
                child.append(os.fork())
            elif os.path.exists(marker):
                s.stop()
        def shutdown(self): pass

    holder = tavik.Scheduler(verbose=False)
    first = Node("holder")
    holder.add(first)
    threading.Thread(target=holder.run_for, args=(60,), daemon=True).start()
    first.ticked.wait(30)
    s = tavik.Scheduler(verbose=False)
    s.add(Node("forker"))
    s.run_for(60)
    if child[0] == 0:
        del s
        gc.collect()
        with open(marker, "w") as f:
            f.write(f"{os.getpid()} {sorted(os.listdir(base))}")
        os._exit(0)
    print("child", os.waitstatus_to_exitcode(os.waitpid(child[0], 0)[1]), open(marker).read(), flush=True)
    print("after the run", sorted(os.listdir(base)), flush=True)
    holder.stop()
"""


@pytest.mark.parametrize("container", sorted(PID_NAMESPACES))
def test_a_fork_child_with_its_parents_pid_leaves_its_parents_registry_file(tmp_path, container):
    prefix = PID_NAMESPACES[container]
    skip_without_pid_namespace(prefix)
    status, out = run_program(CHILD_WITH_ITS_PARENTS_PID, str(tmp_path / "child_checked"), tmp_path=tmp_path,
                              prefix=prefix)
    if "no pid namespace" in out:
        pytest.skip("no pid namespace can be made inside this one")
    assert status == 0, out
    assert "child 0 1 ['Scheduler', 'Scheduler.1']" in out, out
    assert "after the run ['Scheduler']" in out, out
