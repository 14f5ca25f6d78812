"""A pool slot's guard, planted as a process that died or stopped inside a
publish would leave it: the guard names a place of the pool's life table
that a live process holds. When that process is not the holder (the place
was given to it after the holder's time, so its incarnation differs) the
lock is lifted at once; when it is the holder, stopped, the wait for it lets
the program's other threads run, and its refusal says what happened. Each
case runs as a program of its own, with a time limit."""

import json

from helpers import run_in_own_namespace

SETUP = r"""
import json, mmap, os, signal, struct, subprocess, sys, threading, time
from tavik import Tensor, TensorPool

SLOTS = int(sys.argv[1])
shift = int(sys.argv[2])  # added to the incarnation of the holder's place

pool = TensorPool(31, size_mb=1, max_slots=SLOTS)
t = pool.alloc([16], "uint8")
desc = t.to_descriptor()
pool_id, slot = struct.unpack_from("<II", desc)
path = f"/dev/shm/tavik_{os.environ['TAVIK_NAMESPACE']}/tensors/tensor_pool_{pool_id}"
# The guard holders table (one word per slot) follows the slot records; the
# life table follows it.
holders = 64 + 64 * SLOTS
lives = holders + 8 * SLOTS

# The holder takes a place of the life table as a pool's process does: an
# exclusive lock on its life byte (past the end of the file), then its
# incarnation counted on.
HOLDER = '''
import fcntl, mmap, os, struct, sys
fd = os.open(sys.argv[1], os.O_RDWR)
m = mmap.mmap(fd, 8192)
for place in range(1023, 0, -1):
    try:
        fcntl.fcntl(fd, fcntl.F_OFD_SETLK, struct.pack("hhxxxxqqixxxx", fcntl.F_WRLCK, 0, (1 << 40) + place, 1, 0))
        break
    except OSError:
        pass
at = int(sys.argv[2]) + 4 * place
incarnation = struct.unpack_from("<I", m, at)[0] + 1
struct.pack_into("<I", m, at, incarnation)
print(place, incarnation, flush=True)
sys.stdin.read()
'''
holder = subprocess.Popen([sys.executable, "-c", HOLDER, path, str(lives)], stdin=subprocess.PIPE,
                          stdout=subprocess.PIPE, text=True)
place, incarnation = map(int, holder.stdout.readline().split())
os.kill(holder.pid, signal.SIGSTOP)
with open(path, "r+b") as f:
    m = mmap.mmap(f.fileno(), 8192)
"""

PROGRAM = SETUP + r"""
# The slot's guard word (slot records of 64 bytes from byte 64, the guard at
# +20: the locked bit 0x400 above 10 bits of changes in flight) and its word
# of the guard holders table, which names the holder: its pid, above it its
# place in the life table, and the incarnation of that place in the high half.
struct.pack_into("<I", m, 64 + 64 * slot + 20, 0x400)
struct.pack_into("<Q", m, holders + 8 * slot, (incarnation + shift) << 32 | place << 22 | holder.pid)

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
outcome["guard"] = struct.unpack_from("<I", m, 64 + 64 * slot + 20)[0]
outcome["slot"], outcome["holder"] = slot, holder.pid
holder.kill()
holder.wait()
del t  # given back: the guard is free again
print(json.dumps(outcome))
"""


def run(shift):
    out = run_in_own_namespace(PROGRAM, "4", str(shift), timeout=90)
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


# The pool's free space held by the same stopped process: its region index
# (after the life table of 1024 words) has a lock word (the holding's number
# times 16, plus 2 times the copy of the free space that is current, plus 1
# while held) and the holder's word.
FREE_SPACE = SETUP + r"""
values = [pool.alloc([16], "uint8") for _ in range(SLOTS - 1)]
struct.pack_into("<QQ", m, lives + 4 * 1024, 16 * 1000 + 1, incarnation << 32 | place << 22 | holder.pid)
outcome = {}
def let_go():
    values.clear()
worker = threading.Thread(target=let_go)
worker.start()
worker.join(timeout=20)  # far below a wait for the holder: 2 s for each value
outcome["released"] = not worker.is_alive()
worker.join()
outcome["left"] = pool.stats()["allocated_slots"]  # given back later
try:
    more = pool.alloc([16], "uint8")  # the holding is passed over after its lease
    outcome["allocated"] = pool.stats()["allocated_slots"]
except Exception as e:
    outcome["error"] = str(e)
outcome["holder"] = holder.pid
holder.kill()
holder.wait()
print(json.dumps(outcome))
"""


def test_a_stopped_holder_of_the_free_space_neither_holds_releases_nor_stops_allocations():
    out = run_in_own_namespace(FREE_SPACE, "16", "0", timeout=90)
    assert out.returncode == 0, out.stderr
    outcome = json.loads(out.stdout.strip().splitlines()[-1])
    assert outcome["released"], outcome
    assert outcome["left"] == 16, outcome  # while the holder keeps the free space
    assert outcome.get("allocated") == 2, outcome  # the first value and the new one
    assert out.stderr == (f"[tavik] tensor pool 31: process {outcome['holder']} held its free space for over 2 s "
                          "without letting go (stopped?), so it was taken from it\n")
