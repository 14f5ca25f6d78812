"""A pool opened by its id alone, or with only part of a geometry, takes the
geometry its file has, in any process: another program that made the pool
with a geometry of its own is joined, not refused, and what the caller did
give must agree with the file, as in the program that made it; a file
smaller than what another program asks of it is refused as a pool that
cannot be made."""

import json
import os
import shutil
import subprocess
import sys
import textwrap
import uuid

import pytest

TIMEOUT_S = 60
POOL_ID = 7

# Opens the pool with the keyword arguments of each line it reads and
# allocates in it; prints the geometry the pool has, or the exception.
PROBE = """
    import json, sys, tavik
    def probe(args):
        try:
            pool = tavik.TensorPool(**args)
            pool.alloc([64], "uint8").release()
            s = pool.stats()
            return [s["pool_size"], s["max_slots"]]
        except Exception as e:
            return [type(e).__name__, str(e)]
"""

# Makes the pool with a geometry of its own and keeps it; prints "made",
# then answers each line of arguments as PROBE does.
MAKER = PROBE + f"""
    pool = tavik.TensorPool({POOL_ID}, size_mb=64, max_slots=16)
    print("made", flush=True)
    for line in sys.stdin:
        print(json.dumps(probe(json.loads(line))), flush=True)
"""

# Answers the arguments of argv[1] as PROBE does, in a process of its own.
OPENER = PROBE + """
    print(json.dumps(probe(json.loads(sys.argv[1]))))
"""


def run_python(text, ns, *args, **kwargs):
    return subprocess.Popen([sys.executable, "-c", textwrap.dedent(text), *args], text=True,
                            env=dict(os.environ, TAVIK_NAMESPACE=ns), **kwargs)


def refused(asked, opener=True):
    """What a call asking `asked` of the pool MAKER made answers: in another
    program, a RuntimeError when the file is smaller than asked (`opener`),
    else, as in MAKER, a ValueError."""
    advice = "Leave out size_mb and max_slots to use it as it is, or choose another pool_id."
    if not opener:
        return ["ValueError", f"TensorPool 7 is already open with size_mb=64 and max_slots=16; it cannot be reopened "
                              f"with {asked}. {advice}"]
    return ["RuntimeError", "Failed to create tensor pool: Configuration error: Tensor pool 7 exists but is only ",
            "bytes this process's configuration requires \u2014 the pool was created with a different geometry (or "
            "its creator has not finished initializing it). Common causes: pool size too large, insufficient system "
            f"memory, or invalid tensor dimensions. TensorPool 7 was made with size_mb=64 and max_slots=16; it cannot "
            f"be opened with {asked}. {advice}"]


def answered(got, expected):
    if expected[0] != "RuntimeError":
        return got == expected
    head, tail = expected[1:]
    return got[0] == "RuntimeError" and got[1].startswith(head) and got[1].endswith(tail)


@pytest.mark.parametrize("args, expected, in_maker", [
    ({}, [67108864, 16], None),
    ({"size_mb": 64}, [67108864, 16], None),
    ({"max_slots": 16}, [67108864, 16], None),
    ({"size_mb": 64, "max_slots": 16}, [67108864, 16], None),
    ({"size_mb": 32}, refused("size_mb=32", opener=False), None),
    ({"max_slots": 8}, refused("max_slots=8", opener=False), None),
    ({"size_mb": 128}, refused("size_mb=128"), refused("size_mb=128", opener=False)),
    ({"max_slots": 1024}, refused("max_slots=1024"), refused("max_slots=1024", opener=False)),
], ids=["id alone", "its size", "its slots", "its geometry", "less size", "fewer slots", "more size", "more slots"])
def test_a_pool_another_program_made_opens_as_in_that_program(args, expected, in_maker):
    ns = "poolgeometry_" + uuid.uuid4().hex[:10]
    call = json.dumps({"pool_id": POOL_ID, **args})
    maker = run_python(MAKER, ns, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        assert maker.stdout.readline() == "made\n", maker.stderr.read()
        opener = run_python(OPENER, ns, call, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        out, err = opener.communicate(timeout=TIMEOUT_S)
        assert opener.returncode == 0, err
        assert answered(json.loads(out), expected), out
        # The program that made the pool answers the same call the same way,
        # but that a pool it has open is never refused as too small.
        maker.stdin.write(call + "\n")
        maker.stdin.flush()
        assert answered(json.loads(maker.stdout.readline()), in_maker or expected)
    finally:
        maker.kill()
        maker.wait(TIMEOUT_S)
        shutil.rmtree(f"/dev/shm/tavik_{ns}", ignore_errors=True)
