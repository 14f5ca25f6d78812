"""A child that has its parent's pid is still a child: a program that is pid 1
of a pid namespace of its own forks a child that is pid 1 of a further one
(as a container's init that sandboxes its work does). The child cannot use
the `Topic` it inherited; a node that forked it in its tick leaves the run to
the parent - `run_for()` returns in the child when the node ticks on the
scheduler's thread, and the child ends when it ticks on an executor thread -
and the child's end shuts down none of the parent's nodes. Each program runs
as pid 1 of a pid namespace made by `unshare` (as root with a /proc of its
own, and in a user namespace over the host's /proc) and notes what each
process did in a log file the test reads."""

import os
import shutil
import subprocess
import sys
import uuid

import pytest

from helpers import PID_NAMESPACES, skip_without_pid_namespace

PRELUDE = r"""
import ctypes, os, sys, time
import tavik

CLONE_NEWPID = 0x20000000
libc = ctypes.CDLL(None, use_errno=True)
own_namespace = os.open("/proc/self/ns/pid", os.O_RDONLY)
log = os.open(sys.argv[1], os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o600)
role = "parent"

def note(text):
    os.write(log, f"{role} {text}\n".encode())

note(f"pid {os.getpid()}")

def fork_pid_one():
    # A child that is pid 1 of a pid namespace of its own, as this process is.
    global role
    if libc.unshare(CLONE_NEWPID) != 0:
        raise OSError(ctypes.get_errno(), "unshare")
    pid = os.fork()
    if pid == 0:
        role = "child"
        note(f"pid {os.getpid()}")
    else:
        # The parent's later threads and children stay in its own namespace.
        libc.setns(own_namespace, CLONE_NEWPID)
    return pid

def wait_for_child(pid):
    # Bounded: a child that goes on running its parent's run is ended.
    deadline = time.monotonic() + 20
    while os.waitpid(pid, os.WNOHANG) == (0, 0):
        if time.monotonic() > deadline:
            note("child went on")
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            return
        time.sleep(0.01)
    note("child ended")
"""

TOPIC = r"""
pub = tavik.Topic(tavik.CmdVel, endpoint="pid_one")
sub = tavik.Topic(tavik.CmdVel, endpoint="pid_one")
pub.send(tavik.CmdVel(1.0, 0.0))
pid = fork_pid_one()
if pid == 0:
    try:
        pub.send(tavik.CmdVel(9.0, 0.0))
        note("sent on its parent's topic")
    except RuntimeError as e:
        # Its parent is pid 1 too, of the namespace the child left: said so.
        opener = str(e).partition(" was opened by ")[2].partition(" and cannot be used in this process")[0]
        note(f"refused: opened by {opener}" if opener else f"failed {e}")
    os._exit(0)
wait_for_child(pid)
got = []
while (m := sub.try_recv()) is not None:
    got.append(m.linear)
note(f"received {got}")
"""

# A node that forks in its first tick and then ends the parent's run; `build`
# adds it. The time limit only bounds a run in which it never gets there.
TICK = r"""
class Forker:
    name = "forker"
    child = None
    def init(self): note("init")
    def tick(self):
        if role == "child":
            note("tick")
        elif Forker.child is None:
            Forker.child = fork_pid_one()
            if Forker.child:
                s.stop()
    def shutdown(self): note("shutdown")

s = tavik.Scheduler(name="pid_one", verbose=False)
build(s, Forker())
s.run_for(30)
if role == "child":
    note("run returned")
    sys.exit(0)
wait_for_child(Forker.child)
"""

CASES = {
    "topic": (TOPIC, ["child pid 1", "child refused: opened by process 1 of another pid namespace",
                      "parent child ended", "parent pid 1",
                      "parent received [1.0]"], None),
    "main_thread_tick": ("build = lambda s, n: s.add(n)\n" + TICK,
                         ["child pid 1", "child run returned", "parent child ended", "parent init", "parent pid 1",
                          "parent shutdown"],
                         "[SCHEDULER] Process 1 was forked during the run of 'pid_one'"),
    "compute_tick": ("build = lambda s, n: s.node(n).compute().build()\n" + TICK,
                     ["child pid 1", "parent child ended", "parent init", "parent pid 1", "parent shutdown"],
                     "[Executor] Process 1 was forked by node 'forker' on an executor thread"),
}


@pytest.mark.parametrize("container", sorted(PID_NAMESPACES))
@pytest.mark.parametrize("case", sorted(CASES))
def test_a_child_with_its_parents_pid_takes_nothing_of_its_parents(case, container, tmp_path):
    prefix = PID_NAMESPACES[container]
    skip_without_pid_namespace(prefix)
    program, expected, line = CASES[case]
    ns = "pidone_" + uuid.uuid4().hex[:10]
    log = tmp_path / "callbacks.log"
    try:
        out = subprocess.run([*prefix, sys.executable, "-c", PRELUDE + program, str(log)],
                             env=dict(os.environ, TAVIK_NAMESPACE=ns), capture_output=True, text=True, timeout=120)
    finally:
        shutil.rmtree(f"/dev/shm/tavik_{ns}", ignore_errors=True)
    report = f"{out.stdout}{out.stderr[-3000:]}"
    notes = sorted(log.read_text().splitlines()) if log.exists() else []
    if "OSError" in out.stderr and "unshare" in out.stderr:
        pytest.skip("no nested pid namespace can be made here")
    assert out.returncode == 0, report
    assert notes == expected, report
    if line:
        assert line in out.stdout, report
