"""One case of test_hostile_peer.py, run as a program in a namespace of its
own: `python hostile_case.py <case>`.

The program sets the case up (a topic in fan-out or broadcast mode, a tensor
pool with a tensor in it), starts a peer process that keeps rewriting one
word of the shared file (hostile_peer.py), then forks victim processes, a few
at a time, that attach, open, send or allocate. Each victim exits 0 when it
got correct data, 1 on a clean refusal, 2 on wrong data; one still running
after its time bound is killed and counted as a hang, one ended by a signal
as a crash. The last line printed is a JSON summary."""

import ctypes
import json
import mmap
import os
import signal
import struct
import subprocess
import sys
import threading
import time

from tavik import CmdVel, CompressedImage, Tensor, TensorPool, Topic

HERE = os.path.dirname(os.path.abspath(__file__))
SHM = f"/dev/shm/tavik_{os.environ['TAVIK_NAMESPACE']}"
VICTIMS = 24
AT_ONCE = 8
POOL_ID = 41
SLOTS = 16
PATTERN = bytes(range(256)) * 16


def word_at(path, offset, width):
    with open(path, "rb") as f:
        f.seek(offset)
        return int.from_bytes(f.read(width), "little")


def start_peer(path, writes):
    """The peer: rewrites each (offset, width, values) of `writes` in turn,
    over and over, until its standard input closes. Returns once it has
    written every word once."""
    plan = json.dumps({"path": path, "writes": writes})
    peer = subprocess.Popen([sys.executable, os.path.join(HERE, "hostile_peer.py"), plan], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True)
    assert peer.stdout.readline().strip() == "ready"
    return peer


def stop_peer(peer):
    peer.stdin.close()
    try:
        peer.wait(timeout=30)
    finally:
        if peer.poll() is None:
            peer.kill()
            peer.wait()


def run_victims(body, bound_s):
    """Forks VICTIMS children, AT_ONCE at a time; each runs `body()` and exits
    with its answer. Answers the count of each outcome."""
    outcomes = {"ok": 0, "refused": 0, "wrong": 0, "crash": 0, "hang": 0}
    running = {}
    started = 0
    while started < VICTIMS or running:
        while started < VICTIMS and len(running) < AT_ONCE:
            pid = os.fork()
            if pid == 0:
                code = 3
                try:
                    ctypes.CDLL(None).prctl(1, signal.SIGKILL)  # ends with this program
                    code = body()
                finally:
                    os._exit(code)
            running[pid] = time.monotonic()
            started += 1
        time.sleep(0.005)
        for pid, since in list(running.items()):
            done, status = os.waitpid(pid, os.WNOHANG)
            if not done:
                if time.monotonic() - since > bound_s:
                    os.kill(pid, signal.SIGKILL)
                    os.waitpid(pid, 0)
                    outcomes["hang"] += 1
                    del running[pid]
                continue
            del running[pid]
            if os.WIFSIGNALED(status):
                outcomes["crash"] += 1
            else:
                outcomes[{0: "ok", 1: "refused", 2: "wrong"}.get(os.WEXITSTATUS(status), "crash")] += 1
    return outcomes


# --- topics -------------------------------------------------------------------

class Subscribers:
    """`count` subscriber handles, each on a thread of its own (a participant
    each) that lives until `stop()`: the topic's mode follows them. Each has
    received once before the constructor returns; `stop()` answers what the
    first one receives after the victims are done."""

    def __init__(self, name, kind, count):
        self.done = threading.Event()
        self.received = []
        self.threads = []
        for i in range(count):
            ready = threading.Event()
            th = threading.Thread(target=self.subscribe, args=(name, kind, i, ready))
            th.start()
            ready.wait()
            self.threads.append(th)

    def subscribe(self, name, kind, i, ready):
        t = Topic(kind, endpoint=name)
        t.recv()
        ready.set()
        self.done.wait()
        if i == 0:
            self.received = [m for m in (t.recv() for _ in range(2000)) if m is not None]

    def stop(self):
        self.done.set()
        for th in self.threads:
            th.join()
        return self.received


def fanout_capacity():
    name = "hostile_fanout"
    subs = Subscribers(name, CompressedImage, 2)
    pub = Topic(CompressedImage, endpoint=name)
    pub.send(CompressedImage(format="png", data=b"x" * 100, width=1, height=1))
    assert pub.backend_type == "FanoutShm", pub.backend_type
    path = f"{SHM}/topics/{name}_fanout"
    capacity = word_at(path, 4112, 4)
    # Four peers, each putting the word back and changing it again: a
    # reader that checks one reading and uses another meets a change often.
    peers = [start_peer(path, [[4112, 4, [capacity, v]]]) for v in (capacity * 2, 1 << 20, 1 << 24, 1 << 28)]

    def victim():
        # Publishers attach again and again for a second (each handle on its
        # own), while the word keeps changing.
        message = CompressedImage(format="png", data=PATTERN[:200], width=1, height=1)
        end = time.monotonic() + 1.0
        while time.monotonic() < end:
            t = Topic(CompressedImage, endpoint=name)
            t.send(message)
            del t
        return 0

    outcomes = run_victims(victim, 20)
    for peer in peers:
        stop_peer(peer)
    # What arrived is whole.
    bad = [m for m in subs.stop() if m.data not in (b"x" * 100, PATTERN[:200])]
    outcomes["wrong"] += len(bad)
    return outcomes, pub


def broadcast_lease():
    name = "hostile_broadcast"
    subs = Subscribers(name, CmdVel, 2)
    pub = Topic(CmdVel, endpoint=name)
    pub.send(CmdVel(1.0, 2.0))
    assert pub.backend_type == "PodShm", pub.backend_type
    path = f"{SHM}/topics/{name}"
    capacity, slot_size = word_at(path, 72, 4), word_at(path, 80, 4)
    co_located = word_at(path, 49, 1) == 1
    # Every slot marked as being written by a writer of position 0, which
    # never finishes, and a lease that never ends. (The ring starts after the
    # 640-byte header and 16 claim lines of 64 bytes.)
    seq = [1664 + i * (slot_size if co_located else 8) for i in range(capacity)]
    writes = [[204, 4, [0xFFFFFFFF]]] + [[o, 8, [1 | 1 << 63]] for o in seq]
    peer = start_peer(path, writes)

    def victim():
        t = Topic(CmdVel, endpoint=name)
        for _ in range(5):
            start = time.monotonic()
            t.try_send(CmdVel(3.0, 4.0))
            if time.monotonic() - start > 2.0:
                return 2  # a non-blocking call that waited
        return 0

    outcomes = run_victims(victim, 20)
    stop_peer(peer)
    subs.stop()
    return outcomes, pub


# --- pools --------------------------------------------------------------------

OWNER = f"""
import sys
from tavik import TensorPool
PATTERN = bytes(range(256)) * 16
pool = TensorPool({POOL_ID}, size_mb=1, max_slots={SLOTS})
t = pool.alloc([len(PATTERN)], "uint8")
t.numpy()[:] = list(PATTERN)
print(t.to_descriptor().hex(), flush=True)
sys.stdin.readline()
print("intact" if bytes(t.numpy()) == PATTERN else "changed", flush=True)
"""


class PoolOwner:
    """A process that made the pool and holds a tensor of PATTERN in it: this
    program itself never opens the pool, so its forked victims open it."""

    def __init__(self):
        self.proc = subprocess.Popen([sys.executable, "-c", OWNER], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True)
        self.desc = bytes.fromhex(self.proc.stdout.readline().strip())
        self.slot = struct.unpack_from("<II", self.desc)[1]
        self.path = f"{SHM}/tensors/tensor_pool_{POOL_ID}"

    def intact(self):
        """Ends the owner: whether its tensor still holds PATTERN."""
        out, _ = self.proc.communicate("\n", timeout=30)
        return out.strip() == "intact"


def pool_victim(desc):
    def victim():
        try:
            t = Tensor.from_descriptor(POOL_ID, desc)
        except (ValueError, RuntimeError, MemoryError):
            return 1
        if bytes(t.numpy()) != PATTERN:
            return 2
        # The pool it opened has the file's geometry.
        pool = TensorPool(POOL_ID, size_mb=1, max_slots=SLOTS)
        if pool.stats()["max_slots"] != SLOTS:
            return 2
        # Its own tensor in that pool, cleared when it goes.
        try:
            own = pool.alloc([100], "uint8")
        except (ValueError, RuntimeError, MemoryError):
            return 1
        own.numpy()[:] = 7
        del own
        return 0

    return victim


def pool_word(offset, values):
    def case():
        owner = PoolOwner()
        good = word_at(owner.path, offset, 4)
        # A peer for each value, each putting the word back and changing it
        # again, as in the fan-out case.
        peers = [start_peer(owner.path, [[offset, 4, [good, v]]]) for v in values]
        outcomes = run_victims(pool_victim(owner.desc), 20)
        for peer in peers:
            stop_peer(peer)
        if not owner.intact():  # a victim wrote into the owner's tensor
            outcomes["wrong"] += 1
        return (outcomes,)

    return case


def stopped_process():
    holder = subprocess.Popen(["sleep", "600"])
    os.kill(holder.pid, signal.SIGSTOP)
    stat = open(f"/proc/{holder.pid}/stat").read()
    stamp = int(stat[stat.rindex(")") + 2:].split()[19]) & 0xFFFFFFFF
    return holder, stamp


def plant_guard(path, slot, pid, stamp):
    """The slot's guard locked by `pid`, as a process stopped in the middle
    of a publish or a reclaim leaves it."""
    with open(path, "r+b") as f:
        m = mmap.mmap(f.fileno(), 4096)
        struct.pack_into("<I", m, 64 + 56 * slot + 12, pid << 10)
        struct.pack_into("<Q", m, 64 + 56 * SLOTS + 64 + 16 * (SLOTS + 1) + 8 * slot, stamp << 32 | pid)
        m.close()


def stuck_free_slot():
    """The top free slot (and a dead process's slot, which every reclaim
    pass looks at) locked by a live process that does not let go."""
    owner = PoolOwner()
    holder, stamp = stopped_process()
    # A process that allocated and was killed: its slot is for a reclaim.
    dead = subprocess.run([sys.executable, "-c", (
        "import os, signal, sys\n"
        "from tavik import TensorPool\n"
        f"t = TensorPool({POOL_ID}, size_mb=1, max_slots={SLOTS}).alloc([64], 'uint8')\n"
        "sys.stdout.write(str(t.to_descriptor().hex())); sys.stdout.flush()\n"
        "os.kill(os.getpid(), signal.SIGKILL)\n")], capture_output=True, text=True)
    dead_slot = struct.unpack_from("<II", bytes.fromhex(dead.stdout))[1]
    top = next(i for i in reversed(range(SLOTS)) if i not in (dead_slot, owner.slot))
    plant_guard(owner.path, top, holder.pid, stamp)
    plant_guard(owner.path, dead_slot, holder.pid, stamp)

    def victim():
        p = TensorPool(POOL_ID, size_mb=1, max_slots=SLOTS)
        for _ in range(3):
            start = time.monotonic()
            try:
                x = p.alloc([100], "uint8")
            except (RuntimeError, MemoryError):
                return 1
            if time.monotonic() - start > 2.0:
                return 2  # waited on the stopped process
            x.numpy()[:] = 1
            del x
        return 0

    # Victims alone in the pool besides the owner: each must be served.
    global VICTIMS, AT_ONCE
    VICTIMS, AT_ONCE = 8, 4
    outcomes = run_victims(victim, 20)
    holder.kill()
    holder.wait()
    if not owner.intact():
        outcomes["wrong"] += 1
    return (outcomes,)


CASES = {
    "fanout capacity": fanout_capacity,
    "broadcast lease and marks": broadcast_lease,
    "pool max_slots": pool_word(24, [3000, 1 << 20, 0, SLOTS + 1]),
    "pool slot_alignment": pool_word(28, [1, 8, 128, 48]),
    "stuck free slot": stuck_free_slot,
}

if __name__ == "__main__":
    result = CASES[sys.argv[1]]()
    print(json.dumps(result[0]))
