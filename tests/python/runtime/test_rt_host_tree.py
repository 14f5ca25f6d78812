"""A pinned real-time chain steers interrupts off its CPU and sets its CPU's
governor in the session's private /proc and /sys tree (conftest), from the
test process and from a child process it starts alike, and the run puts
both back when it ends. Runs of several processes share one account of the
host: whatever order they start and end in, and when one is killed, the host
ends as it was found."""

import json
import os
import shutil
import subprocess
import sys

import pytest

import tavik
from helpers import skip_without_pid_namespace
from scheduler_nodes import Counter

HERE = os.path.dirname(os.path.abspath(__file__))
# The CPU at each position a program names.
CPUS = sorted(os.sched_getaffinity(0))


def host_state(cpu):
    """The private tree's interrupt affinities and `cpu`'s governor."""
    root = os.environ["TAVIK_HOST_ROOT"]
    state = {}
    for irq in sorted(os.listdir(os.path.join(root, "proc/irq"))):
        path = os.path.join(root, "proc/irq", irq, "smp_affinity")
        if os.path.exists(path):
            with open(path) as f:
                state[irq] = f.read()
    with open(os.path.join(root, f"sys/devices/system/cpu/cpu{cpu}/cpufreq/scaling_governor")) as f:
        state["governor"] = f.read()
    return state


def observe(position):
    """Runs a budgeted node pinned to the CPU at `position`; the host state
    of that CPU seen from its first tick and after the run."""
    during = {}
    cpu = CPUS[position]

    def look(node):
        if during.get("governor"):
            return
        try:
            during.update(host_state(cpu))
            during.pop("error", None)
            sched.stop()  # seen once: the run may end
        except OSError as e:  # said in the comparison if no tick could read the tree
            during["error"] = repr(e)

    sched = tavik.Scheduler()
    sched.node(Counter("pinned", on_tick=look)).rate(200).budget(0.002).core(position).build()
    # The run ends at the first tick that read the tree; the limit only bounds
    # a run whose real-time thread never ticks, however loaded the machine.
    sched.run_for(20.0)
    return during, host_state(cpu)


def observe_in_child(cpu):
    # This file's folder, and above it the tests' shared helpers (scheduler_nodes).
    script = f"import sys, json; sys.path[:0] = [{HERE!r}, {os.path.dirname(HERE)!r}]; " \
             f"from test_rt_host_tree import observe; print(json.dumps(observe({cpu})))"
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])


@pytest.mark.skipif(os.geteuid() != 0, reason="only root's budgeted nodes run as real-time chains")
@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="a single CPU leaves no interrupt to steer")
@pytest.mark.parametrize("run", [observe, observe_in_child], ids=["this process", "child process"])
def test_a_pinned_real_time_chain_steers_only_the_private_tree_and_puts_it_back(host_tree, run):
    position = host_tree.cpus - 1
    cpu = host_tree.numbers[position]
    before = host_state(cpu)
    during, after = run(position)
    rest = format(host_tree.every & ~(1 << cpu), "x")
    assert during == {**{str(irq): rest for irq in host_tree.irqs}, "governor": "performance"}
    assert after == before


# A program whose pinned real-time node holds `cpu` until a line arrives on
# its standard input (or SIGTERM ends its run); it says "steered" once its
# chain ticks, and "run ended" as its run returns. With "--live-on" it then
# waits for a second line before it ends.
HOLDER = r"""
import sys, threading, tavik
cpu = int(sys.argv[1])
class Pinned:
    name = "pinned"
    seen = False
    def init(self): pass
    def tick(self):
        if not Pinned.seen:
            Pinned.seen = True
            print("steered", flush=True)
    def shutdown(self): pass
s = tavik.Scheduler()
s.node(Pinned()).rate(200).budget(0.002).core(cpu).build()
threading.Thread(target=lambda: (sys.stdin.readline(), s.stop()), daemon=True).start()
s.run_for(60.0)
print("run ended", flush=True)
if "--live-on" in sys.argv:
    sys.stdin.readline()
"""


class Runs:
    """Programs holding CPUs, each in a namespace of its own (the account is
    the host's, not a namespace's), and the CPUs the host should be steered
    off meanwhile."""

    def __init__(self, host_tree):
        self.host = host_tree
        self.procs = {}
        self.cpu = {}
        self.in_account = {}  # run -> its CPU, while its holds are counted
        self.dead = set()     # runs killed since the account last changed
        self.namespaces = set()

    def start(self, run, cpu):
        ns = f"steer_{run}_{os.getpid()}"
        self.namespaces.add(ns)
        env = dict(os.environ, TAVIK_NAMESPACE=ns)
        p = subprocess.Popen([sys.executable, "-c", HOLDER, str(cpu)], env=env, stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.procs[run], self.cpu[run] = p, cpu
        while (line := p.stdout.readline()) and line.strip() != "steered":
            pass
        assert line.strip() == "steered", f"run {run} ended before its chain ticked"
        self.drop_dead()
        self.in_account[run] = cpu

    def stop(self, run):
        p = self.procs.pop(run)
        p.stdin.write("\n")
        p.stdin.flush()
        out, _ = p.communicate(timeout=60)
        assert p.returncode == 0, out
        self.drop_dead()
        self.in_account.pop(run)

    def kill(self, run):
        p = self.procs.pop(run)
        p.kill()
        p.wait()
        p.stdout.close()
        p.stdin.close()
        self.dead.add(run)

    def drop_dead(self):
        """Every change of the account drops the holds of ended processes."""
        for run in self.dead:
            self.in_account.pop(run, None)
        self.dead = set()

    def clean(self):
        out = subprocess.run([sys.executable, "-m", "tavik", "clean", "--shm"], capture_output=True, text=True,
                             timeout=60)
        assert out.returncode == 0, out.stderr
        self.drop_dead()

    def close(self):
        for p in self.procs.values():
            p.kill()
            p.wait()
        for ns in self.namespaces:
            shutil.rmtree(f"/dev/shm/tavik_{ns}", ignore_errors=True)

    def expect_steered(self):
        held = {self.host.numbers[p] for p in self.in_account.values()}
        mask = self.host.every & ~sum(1 << c for c in held)
        for irq in self.host.irqs:
            rel = f"proc/irq/{irq}/smp_affinity"
            assert self.host.read(rel) == (format(mask, "x") if held else self.host.first(rel)), (irq, held)
        for c in self.host.numbers:
            rel = f"sys/devices/system/cpu/cpu{c}/cpufreq/scaling_governor"
            assert self.host.read(rel) == ("performance" if c in held else self.host.first(rel)), (c, held)


# Steps: "+X" starts run X, "-X" lets it end, "kill X" kills it, "clean" runs
# `tavik clean --shm`. Runs A and C hold the last CPU, B the one before it.
@pytest.mark.skipif(os.geteuid() != 0, reason="only root's budgeted nodes run as real-time chains")
@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 3, reason="needs two CPUs to steer off and one to steer to")
@pytest.mark.parametrize("steps", [
    "+A +C -A -C",            # two runs on one CPU, the first ends first
    "+A +B -B -A",            # two runs on two CPUs, the last ends first
    "+A +B +C -A -C -B",
    "+B +A -B +C -A -C",
    "+A +B kill_A -B",        # the last live holder puts back the killed one's changes too
    "+A kill_A +B -B",        # the next run drops the killed one's holds
    "+A +C kill_C clean -A",  # clean drops only the dead holds
    "+A kill_A clean",
])
def test_overlapping_runs_of_several_processes_leave_the_host_as_found(host_tree, steps):
    cpus = {"A": host_tree.cpus - 1, "B": host_tree.cpus - 2, "C": host_tree.cpus - 1}
    runs = Runs(host_tree)
    try:
        for step in steps.split():
            if step == "clean":
                runs.clean()
            elif step.startswith("kill_"):
                runs.kill(step[5:])
            elif step[0] == "+":
                runs.start(step[1:], cpus[step[1:]])
            else:
                runs.stop(step[1:])
            runs.expect_steered()
    finally:
        runs.close()
    runs.in_account.clear()
    runs.expect_steered()  # as found


# Runs HOLDER once for each CPU position of its arguments, one after another,
# each in a process of its own of this pid namespace; once each chain ticked,
# prints the host's state as JSON, then lets them end.
STEERS_IN_A_NAMESPACE = r"""
import json, os, subprocess, sys
holder, positions, root = sys.argv[1], sys.argv[2:], os.environ["TAVIK_HOST_ROOT"]
procs = []
try:
    for position in positions:
        p = subprocess.Popen([sys.executable, "-c", holder, position], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        procs.append(p)
        while (line := p.stdout.readline()) and line.strip() != "steered":
            pass
        assert line.strip() == "steered", f"the run at {position} ended before its chain ticked"
    state = {}
    for rel in sys.stdin.read().split():
        with open(os.path.join(root, rel)) as f:
            state[rel] = f.read()
    print(json.dumps(state), flush=True)
finally:
    for p in procs:
        p.stdin.write("\n")
        p.stdin.flush()
        p.communicate(timeout=60)
"""


# Two runs of one pid namespace hold a CPU each: while both run, the host
# stays steered off both, also where /proc shows the pids of another
# namespace (a pid namespace without a /proc of its own), in which a
# holder's pid names another process.
@pytest.mark.skipif(os.geteuid() != 0, reason="only root's budgeted nodes run as real-time chains")
@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 3, reason="needs two CPUs to steer off and one to steer to")
@pytest.mark.parametrize("prefix", [["unshare", "--pid", "--fork", "--kill-child", "--mount-proc"],
                                    ["unshare", "--pid", "--fork", "--kill-child"]], ids=["own_proc", "host_proc"])
def test_runs_of_one_pid_namespace_keep_each_others_cpus_steered(host_tree, prefix):
    skip_without_pid_namespace(prefix)
    positions = [host_tree.cpus - 1, host_tree.cpus - 2]
    held = {host_tree.numbers[p] for p in positions}
    rels = [f"proc/irq/{irq}/smp_affinity" for irq in host_tree.irqs] + \
           [f"sys/devices/system/cpu/cpu{c}/cpufreq/scaling_governor" for c in host_tree.numbers]
    done = subprocess.run([*prefix, sys.executable, "-c", STEERS_IN_A_NAMESPACE, HOLDER, *map(str, positions)],
                          input=" ".join(rels), capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr
    state = json.loads(done.stdout.strip().splitlines()[-1])
    mask = format(host_tree.every & ~sum(1 << c for c in held), "x")
    for rel in rels:
        cpu = next((c for c in host_tree.numbers if f"/cpu{c}/" in rel), None)
        expected = mask if cpu is None else ("performance" if cpu in held else host_tree.first(rel))
        assert state[rel] == expected, (rel, state)
    for rel in rels:
        assert host_tree.read(rel) == host_tree.first(rel), rel  # as found
