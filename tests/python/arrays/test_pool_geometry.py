"""A pool opened by its id alone, or with only part of a geometry, takes the
geometry its file has, in any process: another program that made the pool
with a geometry of its own is joined, not refused, and what the caller did
give must agree with the file, as in the program that made it."""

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


@pytest.mark.parametrize("args, expected", [
    ({}, [67108864, 16]),
    ({"size_mb": 64}, [67108864, 16]),
    ({"max_slots": 16}, [67108864, 16]),
    ({"size_mb": 64, "max_slots": 16}, [67108864, 16]),
    ({"size_mb": 32}, ["ValueError", "TensorPool 7 is already open with size_mb=64 and max_slots=16; it cannot be "
                                     "reopened with size_mb=32. Leave out size_mb and max_slots to use it as it is, "
                                     "or choose another pool_id."]),
    ({"max_slots": 1024}, ["ValueError", "TensorPool 7 is already open with size_mb=64 and max_slots=16; it cannot "
                                         "be reopened with max_slots=1024. Leave out size_mb and max_slots to use it "
                                         "as it is, or choose another pool_id."]),
], ids=["id alone", "its size", "its slots", "its geometry", "another size", "other slots"])
def test_a_pool_another_program_made_opens_as_in_that_program(args, expected):
    ns = "poolgeometry_" + uuid.uuid4().hex[:10]
    call = json.dumps({"pool_id": POOL_ID, **args})
    maker = run_python(MAKER, ns, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        assert maker.stdout.readline() == "made\n", maker.stderr.read()
        opener = run_python(OPENER, ns, call, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        out, err = opener.communicate(timeout=TIMEOUT_S)
        assert opener.returncode == 0, err
        assert json.loads(out) == expected
        # The program that made the pool answers the same call the same way.
        maker.stdin.write(call + "\n")
        maker.stdin.flush()
        assert json.loads(maker.stdout.readline()) == expected
    finally:
        maker.kill()
        maker.wait(TIMEOUT_S)
        shutil.rmtree(f"/dev/shm/tavik_{ns}", ignore_errors=True)
