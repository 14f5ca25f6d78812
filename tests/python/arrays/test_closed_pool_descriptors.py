"""A program that opened a tensor pool itself and then closes every
descriptor it has (`os.closerange(3, 4096)`, as a daemon does), whether or
not it opens files of its own under the same numbers, never touches another
program's live tensor: it judges the other programs through descriptions of
the pool's file it opened itself, or judges nobody. Its own allocations go on
through the pool's file opened again by its path; with no file there they go
to the pool's file made anew, or to the one another program made there meanwhile,
with the geometry that program gave it, and its own tensors keep their bytes.
The last of the programs to end still removes the pool's file."""

import os
import shutil
import subprocess
import sys
import textwrap
import uuid

import pytest

from helpers import ALLOCATE_UNTIL_REFUSED, without_proc

TIMEOUT_S = 60
POOL_ID = 4343

# Allocates a tensor of pool POOL_ID, fills it with 7s, prints "held"; once a
# line comes, prints the set of its bytes; ends when standard input closes.
HOLDER = f"""
    import sys, tavik
    pool = tavik.TensorPool({POOL_ID}, 1, 16)
    t = pool.alloc([4096], "uint8")
    t.numpy()[...] = 7
    print("held", flush=True)
    sys.stdin.readline()
    print(sorted(set(t.numpy().tolist())), flush=True)
    sys.stdin.read()
"""

# Opens the pool itself, allocates a tensor filled with 3s and prints "open".
# Once a line comes it closes every descriptor but its standard ones
# ("closed"), then opens /dev/null under those numbers ("reused"; "renamed":
# the pool's file is first moved away from its path and back once the
# numbers are taken; "replaced": as renamed, and another program makes the
# pool anew at its path meanwhile, with 8 slots), and allocates until the
# pool refuses (at most 16): prints how many it got, the refusal, and the set
# of its first tensor's bytes. Ends when standard input closes.
DAEMON = f"""
    import os, subprocess, sys, time, tavik
    how = sys.argv[1]
    pool = tavik.TensorPool({POOL_ID}, 1, 16)
    first = pool.alloc([4096], "uint8")
    first.numpy()[...] = 3
    print("open", flush=True)
    sys.stdin.readline()
    path = f"/dev/shm/tavik_{{os.environ['TAVIK_NAMESPACE']}}/tensors/tensor_pool_{POOL_ID}"
    if how in ("renamed", "replaced"):
        os.rename(path, path + ".away")
    os.closerange(3, 4096)
    if how != "closed":
        nulls = [os.open("/dev/null", os.O_RDWR) for _ in range(32)]
    if how == "replaced":
        maker = subprocess.Popen(
            [sys.executable, "-c", "import sys, tavik; p = tavik.TensorPool({POOL_ID}, 2, 8); print(flush=True); "
             "sys.stdin.read()"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        maker.stdout.readline()
    time.sleep(1.1)  # an allocation now looks for the slots of ended programs
    got, refusal = allocate_until_refused(pool, 16)
    if how in ("renamed", "replaced"):
        os.rename(path + ".away", path)
    print(len(got), flush=True)
    print(refusal, flush=True)
    print(sorted(set(first.numpy().tolist())), flush=True)
    sys.stdin.read()
"""


def start(text, ns, *args, no_proc=False):
    argv = [sys.executable, "-c", ALLOCATE_UNTIL_REFUSED + textwrap.dedent(text), *args]
    if no_proc:
        argv = without_proc("no_proc", argv)
    return subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env=dict(os.environ, TAVIK_NAMESPACE=ns))


def stopped(p):
    """What `p` wrote to its standard error, once it is killed."""
    p.kill()
    return p.stderr.read()


def end(p):
    p.stdin.close()
    try:
        p.wait(TIMEOUT_S)
    finally:
        p.kill()
    assert p.returncode == 0, p.stderr.read()


@pytest.mark.parametrize(
    "how, no_proc, daemon_gets",
    [
        ("closed", False, 14),   # the numbers stay closed
        ("reused", False, 14),   # they name /dev/null now
        ("reused", True, 14),    # and no /proc to open the file through
        ("renamed", False, 16),  # and no file at the path: a new pool's file
        ("replaced", False, 8),  # another program's file of another geometry there
    ],
)
def test_a_program_that_closes_the_pools_descriptor_never_touches_another_programs_tensor(how, no_proc, daemon_gets):
    ns = "closedpool_" + uuid.uuid4().hex[:10]
    try:
        holder = start(HOLDER, ns)
        daemon = None
        try:
            assert holder.stdout.readline() == "held\n", stopped(holder)
            daemon = start(DAEMON, ns, how, no_proc=no_proc)
            assert daemon.stdout.readline() == "open\n", stopped(daemon)
            daemon.stdin.write("go\n")
            daemon.stdin.flush()
            got, refusal, own = (daemon.stdout.readline().strip() for _ in range(3))
            holder.stdin.write("look\n")
            holder.stdin.flush()
            assert holder.stdout.readline() == "[7]\n"
            assert got == str(daemon_gets), f"{got} {refusal} {stopped(daemon)}"
            assert "No free tensor slots available" in refusal or (how == "renamed" and refusal == "")
            assert own == "[3]"
            # The holder ends first: the daemon is then the pool's last holder.
            end(holder)
            end(daemon)
        finally:
            for p in (holder, daemon):
                if p is not None:
                    p.kill()
                    p.wait(TIMEOUT_S)
        tensors = f"/dev/shm/tavik_{ns}/tensors"
        assert not os.path.exists(tensors) or os.listdir(tensors) == []
    finally:
        shutil.rmtree(f"/dev/shm/tavik_{ns}", ignore_errors=True)
