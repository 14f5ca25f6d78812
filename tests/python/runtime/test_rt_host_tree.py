"""A pinned real-time chain steers interrupts off its CPU and sets its CPU's
governor in the session's private /proc and /sys tree (conftest), from the
test process and from a child process it starts alike, and the run puts
both back when it ends."""

import json
import os
import subprocess
import sys

import pytest

import tavik
from scheduler_nodes import Counter

HERE = os.path.dirname(os.path.abspath(__file__))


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


def observe(cpu):
    """Runs a budgeted node pinned to `cpu`; the host state seen from its
    first tick and after the run."""
    during = {}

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
    sched.node(Counter("pinned", on_tick=look)).rate(200).budget(0.002).core(cpu).build()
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
    cpu = host_tree.cpus - 1
    before = host_state(cpu)
    during, after = run(cpu)
    rest = format(((1 << host_tree.cpus) - 1) & ~(1 << cpu), "x")
    assert during == {**{str(irq): rest for irq in host_tree.irqs}, "governor": "performance"}
    assert after == before
