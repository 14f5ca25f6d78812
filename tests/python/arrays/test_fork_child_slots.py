"""A fork child's pool slots come back once it has ended, while its parent
lives on: one forked at its parent's open-files limit (both then raise the
limit) and killed or ended by `os._exit()` with the values it inherited, and
one that could open no description of the pool's file at the fork (no /proc,
the file away from its path), which holds nothing of what it inherited and
makes its new values, through the TensorPool it inherited too, in the pool's
file opened anew."""

import os
import shutil
import subprocess
import sys
import textwrap
import uuid

import pytest

from helpers import REACH_OPEN_FILES_LIMIT, allocate_program, without_proc

TIMEOUT_S = 60
POOL_ID = 4545

# Allocates 4 of the pool's 16 slots, forks as argv[1] says ("at_limit": at
# its open-files limit, both raising the limit at once; "renamed": the pool's
# file away from its path until the child's fork step is over) and waits for
# the child, which says what its first value gives ("renamed": and what a
# value it makes through the inherited pool holds), then ends as argv[2]
# says. The parent then lets go of its values, prints "let go" and lives
# until its standard input closes.
PARENT = f"""
    import gc, os, resource, signal, sys
    import tavik
    how, child_end = sys.argv[1], sys.argv[2]
    pool = tavik.TensorPool({POOL_ID}, 1, 16)
    values = [pool.alloc([1024], "uint8") for _ in range(4)]
    for v in values:
        v.numpy()[...] = 1
    del v
    forked, running = os.pipe()
    back, moved_back = os.pipe()
    limit = resource.getrlimit(resource.RLIMIT_NOFILE)
    fillers = []
    if how == "at_limit":
        fillers, limit = reach_open_files_limit()
    path = f"/dev/shm/tavik_{{os.environ['TAVIK_NAMESPACE']}}/tensors/tensor_pool_{POOL_ID}"
    if how == "renamed":
        os.rename(path, path + ".away")
    pid = os.fork()
    resource.setrlimit(resource.RLIMIT_NOFILE, limit)
    if pid == 0:
        for fd in fillers:
            os.close(fd)
        os.write(running, b"r")
        try:
            print("value", sorted(set(values[0].numpy().tolist())), flush=True)
        except RuntimeError as e:
            print("refused", "could not open the pool's file" in str(e), flush=True)
        if how == "renamed":
            os.read(back, 1)  # the file is back at its path
            made = pool.alloc([16], "uint8")
            made.numpy()[...] = 5
            print("made", sorted(set(made.numpy().tolist())), flush=True)
            del made
        if child_end == "kill":
            os.kill(os.getpid(), signal.SIGKILL)
        if child_end == "sys_exit":
            sys.exit(0)
        os._exit(0)
    for fd in fillers:
        os.close(fd)
    os.read(forked, 1)  # the child's fork step is over
    if how == "renamed":
        os.rename(path + ".away", path)
        os.write(moved_back, b"b")
    os.waitpid(pid, 0)
    values.clear()
    gc.collect()
    print("let go", flush=True)
    sys.stdin.read()
"""

# Allocates from the pool until it refuses (at most 16 tensors) and prints
# how many it got, then the refusal.
ALLOCATE = allocate_program((POOL_ID, 1, 16), 16)


@pytest.mark.parametrize(
    "how, child_end, child_says",
    [
        ("at_limit", "kill", ["value [1]"]),
        ("at_limit", "_exit", ["value [1]"]),
        ("renamed", "_exit", ["refused True", "made [5]"]),
        ("renamed", "sys_exit", ["refused True", "made [5]"]),
    ],
)
def test_an_ended_fork_childs_slots_come_back_while_its_parent_lives(how, child_end, child_says):
    ns = "forkslots_" + uuid.uuid4().hex[:10]
    env = dict(os.environ, TAVIK_NAMESPACE=ns)
    argv = [sys.executable, "-c", REACH_OPEN_FILES_LIMIT + textwrap.dedent(PARENT), how, child_end]
    if how == "renamed":
        argv = without_proc("no_proc", argv)
    parent = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True, env=env)
    try:
        lines = []
        while (line := parent.stdout.readline()) not in ("let go\n", ""):
            lines.append(line.strip())
        assert line == "let go\n", (lines, parent.stderr.read())
        assert lines == child_says
        out = subprocess.run([sys.executable, "-c", ALLOCATE], capture_output=True, text=True,
                             env=env, timeout=TIMEOUT_S)
        assert out.returncode == 0, out.stderr
        got, refusal = (out.stdout.splitlines() + [""])[:2]
        assert got == "16", refusal
    finally:
        parent.stdin.close()
        try:
            parent.wait(TIMEOUT_S)
        finally:
            parent.kill()
            shutil.rmtree(f"/dev/shm/tavik_{ns}", ignore_errors=True)
