"""A program that has run a scheduler, then closes every descriptor it has
(`os.closerange(3, 4096)`, as a daemon does) and opens files of its own under
the freed numbers, runs again with its files whole: the runtime never reads,
writes or closes them, whatever they hold (here the bytes of Ctrl+C records),
a run ends by its own duration, and a real Ctrl+C still ends a run. So in the
process itself, in a fork() child and in the child's child. Each program runs
as a process of its own in a namespace of its own."""

import pytest

from helpers import RUN_WHERE, run_in_own_namespace

PROGRAM = RUN_WHERE + r"""
import os, signal, struct, sys, time, tavik

where, out_dir = sys.argv[1:3]

class Node:
    def __init__(self, name, interrupt=False):
        self.name = name
        self.interrupt = interrupt
        self.ticks = 0
    def init(self): pass
    def tick(self):
        self.ticks += 1
        if self.interrupt and self.ticks == 3:
            os.kill(os.getpid(), signal.SIGINT)
    def shutdown(self): pass

def program():
    s = tavik.Scheduler(name=f"closing_{os.getpid()}", verbose=False)
    s.add(Node("worker"))
    s.run_for(0.05)
    os.closerange(3, 4096)
    # Whole Ctrl+C records as a signal handler of the runtime would write them.
    records = b"".join(struct.pack("<QqB7x", n, time.monotonic_ns(), 1) for n in range(1, 5))
    files = []
    for i in range(64):
        fd = os.open(os.path.join(out_dir, f"{os.getpid()}_{i}"), os.O_RDWR | os.O_CREAT, 0o600)
        os.write(fd, records)
        os.lseek(fd, 0, os.SEEK_SET)
        files.append(fd)
    s.run_for(0.3)
    print("quiet run", "Ctrl+C received" in s.status(), flush=True)
    loud = tavik.Scheduler(name=f"loud_{os.getpid()}", verbose=False)
    loud.add(Node("interrupter", interrupt=True))
    loud.run_for(60.0)
    print("loud run", "Ctrl+C received" in loud.status(), flush=True)
    print("offsets", sorted({os.lseek(fd, 0, os.SEEK_CUR) for fd in files}), flush=True)
    print("contents", sorted({os.pread(fd, 1024, 0) == records for fd in files}), flush=True)

def in_child(body):
    def forked():
        # The parent has run too: the child's runs are its own.
        parent = tavik.Scheduler(name="parent", verbose=False)
        parent.add(Node("first"))
        parent.run_for(0.05)
        run_where("fork", body)
    return forked

body = {"main": program, "fork": in_child(program), "grandchild": in_child(in_child(program))}[where]
body()
"""


@pytest.mark.parametrize("where", ["main", "fork", "grandchild"])
def test_a_run_after_the_program_closed_its_descriptors_leaves_its_files_alone(where, tmp_path):
    done = run_in_own_namespace(PROGRAM, where, str(tmp_path), timeout=120)
    report = done.stdout + done.stderr[-3000:]
    assert done.returncode == 0, report
    lines = done.stdout.splitlines()
    assert "quiet run False" in lines, report
    assert "loud run True" in lines, report
    assert lines.count("Ctrl+C received! Shutting down TAVIK scheduler...") == 1, report
    assert "offsets [0]" in lines, report
    assert "contents [True]" in lines, report
    assert len(list(tmp_path.iterdir())) == 64
