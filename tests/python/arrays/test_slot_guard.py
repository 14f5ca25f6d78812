"""A pool slot's guard, planted as a process that died or stopped inside a
publish would leave it: the guard names a process that lives. When that
process is not the holder (another process has the holder's pid now, so its
start time differs) the lock is lifted at once; when it is the holder,
stopped, the wait for it lets the program's other threads run, and its
refusal says what happened. Each case runs as a program of its own, with a
time limit."""

import json

from helpers import run_in_own_namespace

PROGRAM = r"""
import json, mmap, os, signal, struct, subprocess, sys, threading, time
from tavik import Tensor, TensorPool

SLOTS = 4
stamp_shift = int(sys.argv[1])  # added to the holder's start stamp

pool = TensorPool(31, size_mb=1, max_slots=SLOTS)
t = pool.alloc([16], "uint8")
desc = t.to_descriptor()
pool_id, slot = struct.unpack_from("<II", desc)

holder = subprocess.Popen(["sleep", "600"])
stat = open(f"/proc/{holder.pid}/stat").read()
stamp = (int(stat[stat.rindex(")") + 2:].split()[19]) + stamp_shift) & 0xFFFFFFFF
os.kill(holder.pid, signal.SIGSTOP)

# The slot's guard word (slot records of 64 bytes from byte 64, the guard at
# +12: the locked bit 0x400 above 10 bits of changes in flight) and its word
# of the guard holders table (after the region index: a 64-byte header and
# SLOTS + 1 ranges of 16 bytes), which names the holder: its pid, above it
# the place of its pid namespace in the pool's table (this program's, the
# first entered: 1), and its start stamp in the high half.
path = f"/dev/shm/tavik_{os.environ['TAVIK_NAMESPACE']}/tensors/tensor_pool_{pool_id}"
with open(path, "r+b") as f:
    m = mmap.mmap(f.fileno(), 4096)
struct.pack_into("<I", m, 64 + 64 * slot + 12, 0x400)
struct.pack_into("<Q", m, 64 + 64 * SLOTS + 64 + 16 * (SLOTS + 1) + 8 * slot, stamp << 32 | 1 << 22 | holder.pid)

outcome = {}
def import_it():
    try:
        outcome["imported"] = Tensor.from_descriptor(pool_id, desc) is not None
    except Exception as e:
        outcome["error"] = str(e)

worker = threading.Thread(target=import_it)
worker.start()
ticks = 0
while worker.is_alive():
    time.sleep(0.01)
    ticks += 1
worker.join()
outcome["ticks"] = ticks
outcome["guard"] = struct.unpack_from("<I", m, 64 + 64 * slot + 12)[0]
outcome["slot"], outcome["holder"] = slot, holder.pid
holder.kill()
holder.wait()
del t  # given back: the guard is free again
print(json.dumps(outcome))
"""


def run(stamp_shift):
    out = run_in_own_namespace(PROGRAM, str(stamp_shift), timeout=90)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout.strip().splitlines()[-1])


def test_a_guard_naming_a_live_process_that_is_not_its_holder_is_lifted_at_once():
    outcome = run(1)
    assert outcome.get("imported"), outcome
    assert outcome["guard"] == 0


def test_a_stopped_holders_guard_lets_other_threads_run_and_the_refusal_says_so():
    outcome = run(0)  # waits out the 3 s bound
    assert outcome["ticks"] >= 50, outcome  # the main thread ran while the import waited
    assert outcome["error"] == (
        f"Cannot import tensor descriptor: Memory error: Allocation failed: tensor pool 31: slot {outcome['slot']} "
        f"has been locked by process {outcome['holder']} for over 3 s; that process lives but does not let go "
        "(stopped?), so no reference was taken: try again")
