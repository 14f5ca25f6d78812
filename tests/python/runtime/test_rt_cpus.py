"""The CPUs of real-time chains. The CPUs a program names (Scheduler(cores=),
TAVIK_RT_CORES, SchedulerConfig.cpu_cores, .core()) are positions in the CPUs
the process had when it started, and each chain ticks on the CPU its position
names, whatever the run or the program pinned before; the program's own
threads keep their CPUs. A run that names none takes a CPU that no other live
program's chains hold, and a run that shares one says which program holds it.

Each chain's CPU is read inside its tick; other programs are real processes;
governors and interrupts are those of the session's private host tree."""

import ctypes
import json
import os
import selectors
import subprocess
import sys
import threading
import time

import pytest

import tavik

HERE = os.path.dirname(os.path.abspath(__file__))
# The CPUs this process may use, in the order positions count them.
CPUS = sorted(os.sched_getaffinity(0))

_libc = ctypes.CDLL(None)


def host_read(rel):
    with open(os.path.join(os.environ["TAVIK_HOST_ROOT"], rel)) as f:
        return f.read()


def governor(cpu):
    return host_read(f"sys/devices/system/cpu/cpu{cpu}/cpufreq/scaling_governor").strip()


class Where:
    """A node that notes, at its first tick, the CPU it ticks on, the CPUs its
    thread may use and the private tree's state of that CPU."""

    def __init__(self, name, seen, sched=None, nodes=2):
        self.name = name
        self.seen = seen
        self.sched = sched  # stopped once `nodes` nodes have noted theirs
        self.nodes = nodes

    def init(self):
        pass

    def tick(self):
        if self.name in self.seen:
            return
        cpu = _libc.sched_getcpu()
        self.seen[self.name] = {"cpu": cpu, "allowed": sorted(os.sched_getaffinity(0)),
                                "governor": governor(cpu), "irq": host_read("proc/irq/0/smp_affinity").strip()}
        if self.sched is not None and len(self.seen) >= self.nodes:
            self.sched.stop()

    def shutdown(self):
        pass


def affinity_of_a_new_thread():
    got = []
    t = threading.Thread(target=lambda: got.append(sorted(os.sched_getaffinity(0))))
    t.start()
    t.join()
    return got[0]


def steered_mask(cpus):
    """The private tree's interrupt mask while `cpus` are held."""
    every = sum(1 << c for c in CPUS)
    mask = every & ~sum(1 << c for c in set(cpus))
    return format(mask if mask else every, "x")


@pytest.fixture
def main_thread_cpus():
    """The test thread's CPUs, put back after the test whatever it did."""
    before = os.sched_getaffinity(0)
    yield sorted(before)
    os.sched_setaffinity(0, before)


def named_by_argument(positions, monkeypatch):
    return tavik.Scheduler(cores=positions)


def named_by_variable(positions, monkeypatch):
    monkeypatch.setenv("TAVIK_RT_CORES", ",".join(str(p) for p in positions))
    return tavik.Scheduler()


def named_by_config(positions, monkeypatch):
    cfg = tavik.SchedulerConfig()
    cfg.cpu_cores = positions
    return tavik.Scheduler(config=cfg)


@pytest.mark.skipif(len(CPUS) < 2, reason="two chains on CPUs of their own need two CPUs")
@pytest.mark.parametrize("make", [named_by_argument, named_by_variable, named_by_config],
                         ids=["Scheduler(cores=)", "TAVIK_RT_CORES", "SchedulerConfig.cpu_cores"])
def test_each_chain_ticks_on_its_named_cpu_and_the_program_keeps_its_cpus(host_tree, main_thread_cpus, make,
                                                                          monkeypatch):
    positions = [len(CPUS) - 1, len(CPUS) - 2]
    sched = make(positions, monkeypatch)
    assert sorted(os.sched_getaffinity(0)) == main_thread_cpus  # building it pins nothing
    seen = {}
    sched.add(Where("first", seen, sched), rate=50)
    sched.add(Where("second", seen, sched), rate=50)
    sched.run_for(60.0)  # ends once both have ticked; the limit only ends a run that never gets there
    chain_cpus = [CPUS[p] for p in positions]
    assert {name: (s["cpu"], s["allowed"]) for name, s in seen.items()} == {
        "first": (chain_cpus[0], [chain_cpus[0]]), "second": (chain_cpus[1], [chain_cpus[1]])}
    # Steered for both chain CPUs: the run judged the process's CPUs, not a
    # thread it had pinned.
    assert {s["governor"] for s in seen.values()} == {"performance"}
    assert {s["irq"] for s in seen.values()} == {steered_mask(chain_cpus)}
    assert sorted(os.sched_getaffinity(0)) == main_thread_cpus
    assert affinity_of_a_new_thread() == main_thread_cpus


# A program for the tests below, configured by its JSON argument: scheduler
# name, optional CPU list, one node per entry of "nodes" (the entry is its
# `.core()`, or null). It prints "ticked" at the first tick (its run holds
# its CPUs in the host's account before any chain starts), then,
# when the run ends (after "seconds", or at a line on its standard input),
# one JSON line: what each node saw and its own threads' CPUs.
PROGRAM = r"""
import json, os, sys, threading
sys.path[:0] = [HERE]
import tavik
from test_rt_cpus import Where, affinity_of_a_new_thread
cfg = json.loads(sys.argv[1])
seen = {}
class Tell(Where):
    def tick(self):
        first = self.name not in seen
        super().tick()
        if first and len(seen) == 1:
            os.write(1, b"ticked\n")  # one write: never cut by the runtime's lines
before = sorted(os.sched_getaffinity(0))
kw = {"name": cfg["name"]}
if cfg.get("cores") is not None:
    kw["cores"] = cfg["cores"]
s = tavik.Scheduler(**kw)
for i, core in enumerate(cfg["nodes"]):
    b = s.node(Tell(f"n{i}", seen)).rate(cfg.get("rate", 100))
    if core is not None:
        b = b.core(core)
    b.build()
if cfg.get("seconds") is None:
    threading.Thread(target=lambda: (sys.stdin.readline(), s.stop()), daemon=True).start()
    s.run_for(60.0)
else:
    s.run_for(cfg["seconds"])
report = {"seen": seen, "before": before, "after": sorted(os.sched_getaffinity(0)),
          "new_thread": affinity_of_a_new_thread()}
os.write(1, (json.dumps(report) + "\n").encode())
""".replace("HERE", repr(HERE))


class Program:
    """One program, in a namespace of its own (the account is the host's)."""

    def __init__(self, cfg, cpus=None):
        ns = f"rtcpus_{cfg['name']}_{os.getpid()}"
        self.namespace = ns
        env = dict(os.environ, TAVIK_NAMESPACE=ns)
        env.pop("TAVIK_RT_CORES", None)
        self.proc = subprocess.Popen([sys.executable, "-c", PROGRAM, json.dumps(cfg)], env=env, text=True,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     preexec_fn=(lambda: os.sched_setaffinity(0, cpus)) if cpus else None)
        self.lines = []
        self.pending = b""  # the start of a line not yet whole

    def wait_for(self, text, timeout=30.0):
        """Reads lines until one is `text`; fails after `timeout` seconds.
        Reads the pipe itself, unbuffered, so that no line waits in a buffer
        the wait does not look at."""
        deadline = time.monotonic() + timeout
        fd = self.proc.stdout.fileno()
        with selectors.DefaultSelector() as sel:
            sel.register(fd, selectors.EVENT_READ)
            while time.monotonic() < deadline:
                if not sel.select(timeout=max(0.0, deadline - time.monotonic())):
                    continue
                chunk = os.read(fd, 65536)
                if not chunk:
                    break
                self.pending += chunk
                *whole, self.pending = self.pending.split(b"\n")
                self.lines += [line.decode() for line in whole]
                if text in self.lines:
                    return
        raise AssertionError(f"no line {text!r} from the program:\n" + "\n".join(self.lines))

    def finish(self):
        """Lets a waiting program end; its report."""
        if self.proc.stdin:
            try:
                self.proc.stdin.write("\n")
                self.proc.stdin.flush()
            except BrokenPipeError:
                pass
        out, _ = self.proc.communicate(timeout=60)
        self.lines += (self.pending.decode() + out).splitlines()
        assert self.proc.returncode == 0, "\n".join(self.lines)
        reports = [line for line in self.lines if line.startswith('{"seen"')]
        assert reports, "\n".join(self.lines)
        return json.loads(reports[-1])

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.communicate()
        subprocess.run(["rm", "-rf", f"/dev/shm/tavik_{self.namespace}"], check=False)


def lines_with(lines, text):
    return [line for line in lines if text in line]


# A program restricted to every CPU but the first (as `taskset` restricts
# it): positions count its CPUs, and every line names the CPU it uses.
@pytest.mark.skipif(len(CPUS) < 3, reason="needs a program restricted to two CPUs or more, the first left out")
@pytest.mark.parametrize("cores, nodes, positions", [
    (None, [None], [-1]),   # the default: the last of its CPUs
    ([0, 1], [None, None], [0, 1]),
    (None, [1], [1]),       # .core()
], ids=["default", "Scheduler(cores=)", ".core()"])
def test_positions_count_the_cpus_a_restricted_program_started_with(host_tree, cores, nodes, positions):
    mine = CPUS[1:]
    program = Program({"name": "restricted", "cores": cores, "nodes": nodes, "seconds": 0.5}, cpus=mine)
    try:
        report = program.finish()
    finally:
        program.kill()
    expected = [mine[p] for p in positions]
    assert [report["seen"][f"n{i}"]["cpu"] for i in range(len(nodes))] == expected, program.lines
    for cpu in expected:
        for line in (f"[RT] Pinned thread to core {cpu}", f"[RT-thread] Pinned to CPU(s) [{cpu}]",
                     f"[RT] CPU {cpu} governor → performance"):
            assert line in program.lines, (line, program.lines)
    assert not lines_with(program.lines, "Could not pin"), program.lines
    assert {s["governor"] for s in report["seen"].values()} == {"performance"}
    assert report["before"] == report["after"] == report["new_thread"] == mine


def run_beside(holder_cfg, newcomer_cfg):
    """Runs the program "newcomer" for a moment while the program "holder"
    holds its CPUs; both programs and the newcomer's report."""
    holder = Program({"name": "holder", "rate": 20, **holder_cfg})
    try:
        holder.wait_for("ticked")
        other = Program({"name": "newcomer", "seconds": 0.3, **newcomer_cfg})
        try:
            report = other.finish()
        finally:
            other.kill()
        holder.finish()
    finally:
        holder.kill()
    return holder, other, report


# Another program holds the last CPU: a program that names no CPU takes the
# one before it, and says nothing of sharing.
@pytest.mark.skipif(len(CPUS) < 3, reason="needs two CPUs besides the first")
def test_a_run_that_names_no_cpu_avoids_the_cpus_other_programs_hold(host_tree):
    holder, other, report = run_beside({"nodes": [len(CPUS) - 1]}, {"nodes": [None]})
    assert report["seen"]["n0"]["cpu"] == CPUS[-2], other.lines
    assert not lines_with(other.lines, "WARNING"), other.lines


# A run that shares a CPU with another program's chains names that program
# once (its pid and scheduler name), with why it is there and what to do.
@pytest.mark.skipif(len(CPUS) < 2, reason="needs a CPU besides the first")
@pytest.mark.parametrize("newcomer, reason", [
    ({"nodes": [None]}, "every CPU this run could take is held by another run"),
    ({"nodes": [None], "cores": [len(CPUS) - 1]}, "this program's RT CPU list names it"),
    ({"nodes": [len(CPUS) - 1]}, ".core() names it"),
], ids=["every CPU held", "its CPU list names it", ".core() names it"])
def test_a_run_that_shares_a_cpu_names_the_program_holding_it(host_tree, newcomer, reason):
    # The holder holds every CPU but the first, one chain each.
    holder, other, report = run_beside(
        {"cores": list(range(len(CPUS) - 1, 0, -1)), "nodes": [None] * (len(CPUS) - 1)}, newcomer)
    last = CPUS[-1]
    assert {s["cpu"] for s in report["seen"].values()} == {last}, other.lines
    warnings = lines_with(other.lines, "of this program and the RT chains of")
    assert len(warnings) == 1, other.lines
    assert warnings[0].startswith(
        f"[RT] WARNING: RT chain 'n0' of this program and the RT chains of pid {holder.proc.pid} "
        f"(scheduler \"holder\") are pinned to CPU {last} ({reason}). SCHED_FIFO does not time-slice"), warnings[0]
    assert "Fix: give each program CPUs of its own" in warnings[0]
