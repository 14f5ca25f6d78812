"""A pinned real-time chain steers interrupts off its CPU and sets its CPU's
governor in the session's private /proc and /sys tree (conftest), from the
test process and from a child process it starts alike."""

import os
import subprocess
import sys

import pytest

import tavik
from scheduler_nodes import Counter

RUN = """
import sys
import tavik
sys.path.insert(0, {here!r})
from scheduler_nodes import Counter
sched = tavik.Scheduler()
node = Counter("pinned")
sched.node(node).rate(200).budget(0.002).core({cpu}).build()
sched.run_for(0.3)
assert node.ticks > 0
"""


def run_here(cpu):
    sched = tavik.Scheduler()
    node = Counter("pinned")
    sched.node(node).rate(200).budget(0.002).core(cpu).build()
    sched.run_for(0.3)
    assert node.ticks > 0


def run_in_child(cpu):
    here = os.path.dirname(os.path.abspath(__file__))
    done = subprocess.run([sys.executable, "-c", RUN.format(here=here, cpu=cpu)], capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr


@pytest.mark.skipif(os.geteuid() != 0, reason="only root's budgeted nodes run as real-time chains")
@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="a single CPU leaves no interrupt to steer")
@pytest.mark.parametrize("run", [run_here, run_in_child], ids=["this process", "child process"])
def test_a_pinned_real_time_chain_steers_only_the_private_tree(host_tree, run):
    cpu = host_tree.cpus - 1
    run(cpu)
    rest = ((1 << host_tree.cpus) - 1) & ~(1 << cpu)
    for irq in host_tree.irqs:
        assert host_tree.read(f"proc/irq/{irq}/smp_affinity") == format(rest, "x")
    assert host_tree.read(f"sys/devices/system/cpu/cpu{cpu}/cpufreq/scaling_governor") == "performance"
