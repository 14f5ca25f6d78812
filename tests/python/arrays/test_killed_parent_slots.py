"""The pool slots of a program killed with SIGKILL are taken back while a child
it forked lives on: the child's copies of the parent's descriptions of the
pool file (its descriptor and its mapping) do not keep the parent's holds.
What the child took for the values it inherited and kept stays the child's
until it lets go or ends. So too where the killed process is itself a fork
child, where it forked at its open-files limit, and where no /proc is
mounted (in a pid namespace of its own too)."""

import os
import shutil
import subprocess
import sys
import textwrap
import time
import uuid

import pytest

from helpers import REACH_OPEN_FILES_LIMIT, allocate_program, without_proc

TIMEOUT_S = 60
POOL_ID = 4242

# Opens a 16-slot pool, allocates 12 tensors and forks (before or after the
# allocations; the child keeps what it inherited or drops it). The child
# lives until its standard input closes. Prints the child's pid once both
# are ready, then waits to be killed.
PROGRAM = f"""
    import gc, os, sys
    import tavik
    when, child_does = sys.argv[1], sys.argv[2]
    pool = tavik.TensorPool({POOL_ID}, 16, 16)
    values = []

    def fork_child():
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(r)
            if child_does == "drops":
                values.clear()
                gc.collect()
            os.write(w, b"r")
            os.close(w)
            sys.stdin.buffer.read()
            os._exit(0)
        os.close(w)
        assert os.read(r, 1) == b"r"
        os.close(r)
        return pid

    if when == "before":
        child = fork_child()
    values.extend(pool.alloc([1024], "uint8") for _ in range(12))
    if when == "after":
        child = fork_child()
    print(child, flush=True)
    sys.stdin.buffer.read()
"""

# Allocates from the pool until it refuses (at most 16 tensors) and prints
# how many it got, then the refusal.
ALLOCATE = allocate_program((POOL_ID, 16, 16), 16)


def run(text, ns, *args, **kwargs):
    return subprocess.Popen([sys.executable, "-c", textwrap.dedent(text), *args], env=dict(os.environ, TAVIK_NAMESPACE=ns),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kwargs)


def allocate(ns):
    p = run(ALLOCATE, ns)
    out, err = p.communicate(timeout=TIMEOUT_S)
    assert p.returncode == 0, err
    got, refusal = (out.splitlines() + [""])[:2]
    return int(got), refusal


def ended(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
    except FileNotFoundError:
        return True


@pytest.mark.parametrize(
    "when, child_does, child_keeps",
    [
        ("before", "keeps", 0),   # the child inherited the pool, no value
        ("after", "drops", 0),    # it let go of every inherited value
        ("after", "keeps", 12),   # its inherited values are its own
    ],
)
def test_a_killed_programs_slots_are_taken_back_while_its_child_lives(when, child_does, child_keeps):
    ns = "killedparent_" + uuid.uuid4().hex[:10]
    try:
        program = run(PROGRAM, ns, when, child_does, stdin=subprocess.PIPE)
        child = None
        try:
            line = program.stdout.readline()
            assert line.strip().isdigit(), program.stderr.read() if program.poll() is not None else line
            child = int(line)
            program.kill()  # SIGKILL; the child lives on
            program.wait(TIMEOUT_S)
            assert not ended(child)

            got, refusal = allocate(ns)
            assert got == 16 - child_keeps, refusal
        finally:
            # The child reads the same standard input: closing it lets the child end.
            program.stdin.close()
            program.kill()
            program.wait(TIMEOUT_S)
            if child is not None:
                deadline = time.monotonic() + TIMEOUT_S
                while not ended(child) and time.monotonic() < deadline:
                    time.sleep(0.01)
        assert ended(child)
        if child_keeps:
            # Once the child has ended, what it kept goes back too.
            assert allocate(ns)[0] == 16
    finally:
        shutil.rmtree(f"/dev/shm/tavik_{ns}", ignore_errors=True)


# Holds the pool (with the "grandchild" way the top program opens it and
# the parent inherits it) while a parent process allocates 12 of its 16
# slots and forks a child (before or after the allocations; the child keeps
# what it inherited or drops it), then kills itself with SIGKILL. "at_limit":
# the parent forks at its open-files limit and the child raises its limit at
# once (reach_open_files_limit, helpers.py). Prints the child's pid once the parent is dead; the child lives until
# standard input closes.
PARENT_KILLED = f"""
    import gc, os, resource, signal, sys
    import tavik
    how, when, child_does = sys.argv[1:4]
    if how == "grandchild":
        pool = tavik.TensorPool({POOL_ID}, 16, 16)
    r, w = os.pipe()
    parent = os.fork()
    if parent == 0:
        if how != "grandchild":
            pool = tavik.TensorPool({POOL_ID}, 16, 16)
        values = []

        def fork_child():
            limit = resource.getrlimit(resource.RLIMIT_NOFILE)
            fillers = []
            if how == "at_limit":
                fillers, limit = reach_open_files_limit()
            pid = os.fork()
            resource.setrlimit(resource.RLIMIT_NOFILE, limit)
            for fd in fillers:
                os.close(fd)
            if pid == 0:
                if child_does == "drops":
                    values.clear()
                    gc.collect()
                os.write(w, f"{{os.getpid()}}\\n".encode())
                sys.stdin.buffer.read()
                os._exit(0)

        if when == "before":
            fork_child()
        values.extend(pool.alloc([1024], "uint8") for _ in range(12))
        if when == "after":
            fork_child()
        os.kill(os.getpid(), signal.SIGKILL)
    os.close(w)
    child = os.fdopen(r).readline().strip()
    os.waitpid(parent, 0)
    print(child, flush=True)
    sys.stdin.buffer.read()
"""


@pytest.mark.parametrize(
    "how, when, child_does",
    [
        ("grandchild", "before", "keeps"),  # the parent is a fork child itself
        ("grandchild", "after", "drops"),
        ("at_limit", "after", "drops"),
        ("no_proc", "before", "keeps"),
        ("no_proc", "after", "drops"),
        ("pid_namespace_no_proc", "after", "drops"),
    ],
)
def test_a_killed_parents_slots_come_back_while_its_child_lives_however_it_forked(how, when, child_does):
    ns = "killedparent_" + uuid.uuid4().hex[:10]
    argv = [sys.executable, "-c", REACH_OPEN_FILES_LIMIT + textwrap.dedent(PARENT_KILLED), how, when, child_does]
    if how in ("no_proc", "pid_namespace_no_proc"):
        argv = without_proc(how, argv)
    program = subprocess.Popen(argv, env=dict(os.environ, TAVIK_NAMESPACE=ns), stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        line = program.stdout.readline()
        assert line.strip().isdigit(), program.stderr.read() if program.poll() is not None else line
        got, refusal = allocate(ns)
        assert got == 16, refusal
    finally:
        program.stdin.close()  # the program and the child end
        try:
            program.wait(TIMEOUT_S)
        finally:
            program.kill()
            shutil.rmtree(f"/dev/shm/tavik_{ns}", ignore_errors=True)
