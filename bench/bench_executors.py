"""Python nodes on executor threads: how fast a run stops, how fast many
rated nodes start, and the rates compute and asynchronous-I/O nodes keep.

1. Stop latency: a run holding a node at 0.1 Hz (real-time, compute or
   asynchronous I/O) beside one at 100 Hz; how long run_for(0.5) takes
   beyond its 0.5 s, and how long run() takes to return after stop() is
   called from another thread (median of --repeat runs).
2. Start to first tick: N = 10, 100 and 1000 rated (real-time) nodes at
   20 Hz in one scheduler, run_for(1.0); the time from the call to each
   node's first tick (median and last), the time from the first node's first
   tick to the last one's (the chains' start-up, without the nodes'
   initialisation before it) and the nodes that never ticked.
3. Achieved rates of compute and asynchronous-I/O nodes at 30, 100 and
   500 Hz, each alone in its scheduler, over --seconds (10 by default): rate
   = (ticks - 1) / (last - first) from each tick's monotonic time, and the
   largest difference between time_dt() and the time since the previous
   tick.

Real-time nodes steer CPU governors and interrupts: unless TAVIK_HOST_ROOT
names a private /proc and /sys tree, this script lays one in a temporary
directory and uses it.

Run after `make install`:  .venv/bin/python bench/bench_executors.py [--seconds S] [--repeat R]
Prints figures; never fails.
"""

import argparse
import contextlib
import os
import shutil
import statistics
import sys
import tempfile
import threading
import time
import uuid

_OWN_NAMESPACE = None
if not os.environ.get("TAVIK_NAMESPACE"):
    _OWN_NAMESPACE = "bench_" + uuid.uuid4().hex[:8]
    os.environ["TAVIK_NAMESPACE"] = _OWN_NAMESPACE


def lay_private_host_tree():
    """A private /proc and /sys tree with every CPU online, its governor and
    two interrupts; its directory."""
    root = tempfile.mkdtemp(prefix="tavik_bench_host_")
    cpus = len(os.sched_getaffinity(0))
    mask = format((1 << cpus) - 1, "x")
    files = {
        "proc/version": "Linux version 6.1.0 (private host tree)\n",
        "proc/irq/default_smp_affinity": mask + "\n",
        "sys/devices/system/cpu/online": (f"0-{cpus - 1}" if cpus > 1 else "0") + "\n",
    }
    for irq in (0, 9):
        files[f"proc/irq/{irq}/smp_affinity"] = mask + "\n"
    for cpu in range(cpus):
        files[f"sys/devices/system/cpu/cpu{cpu}/cpufreq/scaling_governor"] = "powersave\n"
    for rel, text in files.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
    return root


_OWN_HOST_ROOT = None
if not os.environ.get("TAVIK_HOST_ROOT"):
    _OWN_HOST_ROOT = lay_private_host_tree()
    os.environ["TAVIK_HOST_ROOT"] = _OWN_HOST_ROOT

import tavik  # noqa: E402


class Node:
    def __init__(self, name, rate=None):
        self.name = name
        if rate is not None:
            self.rate = rate
        self.stamps = []
        self.steps = []

    def init(self):
        pass

    def tick(self):
        self.stamps.append(time.monotonic())
        self.steps.append(tavik.time_dt())

    def shutdown(self):
        pass

    def achieved(self):
        s = self.stamps
        return (len(s) - 1) / (s[-1] - s[0]) if len(s) >= 2 and s[-1] > s[0] else 0.0

    def worst_step_error(self):
        """The largest |time_dt() - time since the previous tick|, s."""
        gaps = [b - a for a, b in zip(self.stamps, self.stamps[1:])]
        return max((abs(dt - gap) for dt, gap in zip(self.steps[1:], gaps)), default=float("nan"))


@contextlib.contextmanager
def quiet():
    """The scheduler writes its console lines to file descriptors 1 and 2."""
    sys.stdout.flush()
    sys.stderr.flush()
    saved = [os.dup(fd) for fd in (1, 2)]
    with open(os.devnull, "w") as null:
        for fd in (1, 2):
            os.dup2(null.fileno(), fd)
    try:
        yield
    finally:
        for fd, copy in zip((1, 2), saved):
            os.dup2(copy, fd)
            os.close(copy)


def add(sched, node, kind):
    builder = sched.node(node).rate(node.rate)
    if kind == "compute":
        builder = builder.compute()
    elif kind == "async_io":
        builder = builder.async_io()
    builder.build()


def slow_beside_fast(kind):
    sched = tavik.Scheduler()
    add(sched, Node("slow_" + kind, 0.1), kind)
    add(sched, Node("fast_" + kind, 100.0), kind)
    return sched


def stop_latencies(kind, repeat):
    """Seconds run_for(0.5) takes beyond 0.5 s, and from stop() to run()'s
    return; medians."""
    over, after_stop = [], []
    for _ in range(repeat):
        with quiet():
            sched = slow_beside_fast(kind)
            start = time.monotonic()
            sched.run_for(0.5)
            over.append(time.monotonic() - start - 0.5)
            sched = slow_beside_fast(kind)
            stopped_at = []

            def stop_later():
                time.sleep(0.5)
                stopped_at.append(time.monotonic())
                sched.stop()

            stopper = threading.Thread(target=stop_later)
            stopper.start()
            sched.run()
            after_stop.append(time.monotonic() - stopped_at[0])
            stopper.join()
    return statistics.median(over), statistics.median(after_stop)


def start_to_first_tick(count):
    nodes = [Node(f"start_{count}_{i}", 20.0) for i in range(count)]
    with quiet():
        sched = tavik.Scheduler()
        for n in nodes:
            sched.add(n)
        start = time.monotonic()
        sched.run_for(1.0)
    firsts = sorted(n.stamps[0] - start for n in nodes if n.stamps)
    if not firsts:
        return float("nan"), float("nan"), float("nan"), count
    return statistics.median(firsts), firsts[-1], firsts[-1] - firsts[0], count - len(firsts)


def achieved_rate(kind, rate, seconds):
    node = Node(f"{kind}_{rate:g}hz", rate)
    with quiet():
        sched = tavik.Scheduler()
        add(sched, node, kind)
        sched.run_for(seconds)
    return node.achieved(), len(node.stamps), node.worst_step_error()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=10.0, help="length of each rate measurement")
    parser.add_argument("--repeat", type=int, default=3, help="runs per stop-latency figure")
    args = parser.parse_args()
    try:
        print(f"Stop latency of a run holding a 0.1 Hz node beside a 100 Hz one, median of {args.repeat} "
              "(target: one loop period plus the slowest tick)")
        print(f"{'class':>10}{'run_for(0.5) over ms':>22}{'stop() to return ms':>21}")
        for kind in ("rt", "compute", "async_io"):
            over, after_stop = stop_latencies(kind, args.repeat)
            print(f"{kind:>10}{1e3 * over:>22.1f}{1e3 * after_stop:>21.1f}")

        print()
        print("Start to first tick of N rated nodes at 20 Hz, from the run_for(1.0) call (target: within 2 periods, "
              "100 ms)")
        print(f"{'N':>6}{'median ms':>11}{'last ms':>9}{'spread ms':>11}{'never':>7}")
        for count in (10, 100, 1000):
            median, last, spread, never = start_to_first_tick(count)
            print(f"{count:>6}{1e3 * median:>11.1f}{1e3 * last:>9.1f}{1e3 * spread:>11.1f}{never:>7}")

        print()
        print(f"Achieved rates over {args.seconds:g} s (target: within 1 %; time_dt() the time since the previous "
              "tick)")
        print(f"{'class':>10}{'rate Hz':>9}{'achieved Hz':>13}{'error %':>9}{'ticks':>7}{'worst dt error ms':>19}")
        for kind in ("compute", "async_io"):
            for rate in (30.0, 100.0, 500.0):
                got, ticks, dt_error = achieved_rate(kind, rate, args.seconds)
                print(f"{kind:>10}{rate:>9g}{got:>13.3f}{100.0 * (got - rate) / rate:>9.3f}{ticks:>7}"
                      f"{1e3 * dt_error:>19.3f}")
    finally:
        if _OWN_HOST_ROOT:
            shutil.rmtree(_OWN_HOST_ROOT, ignore_errors=True)
        if _OWN_NAMESPACE:
            shutil.rmtree(f"/dev/shm/tavik_{_OWN_NAMESPACE}", ignore_errors=True)


if __name__ == "__main__":
    main()
