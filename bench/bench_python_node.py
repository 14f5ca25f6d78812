"""Python nodes under the scheduler: achieved rates, cost per node tick and
the cycles a 1 kHz loop keeps.

1. Achieved rates: each node records the monotonic time of its ticks for the
   measured run; its rate is (ticks - 1) / (last - first). The mixed set
   (7, 20, 30, 50, 60, 100, 150 and 500 Hz in one scheduler) and 30, 60 and
   150 Hz each alone, over --seconds (10 by default), in a run (nodes with a
   rate are real-time nodes); then the mixed set on the caller's thread
   ("once"), tick_once called at 500 Hz.
2. Cost per node tick of N = 1, 10 and 100 empty Python nodes: run_for with
   a loop that never sleeps (tick rate 1 MHz; wall time of the run over the
   ticks made), tick_once (best of several repeats), and a plain Python loop
   calling the same tick methods for comparison.
3. Cycles per second of a 1 kHz loop with 1, 2, 10 and 64 nodes without a
   rate, over --seconds / 5 (2 s by default).

Run after `make install`:  .venv/bin/python bench/bench_python_node.py [--seconds S]
Prints figures; never fails.
"""

import argparse
import contextlib
import os
import sys
import time
import uuid

os.environ.setdefault("TAVIK_NAMESPACE", "bench_" + uuid.uuid4().hex[:8])

import tavik  # noqa: E402

MIXED = (7.0, 20.0, 30.0, 50.0, 60.0, 100.0, 150.0, 500.0)


class Empty:
    def __init__(self, name):
        self.name = name
        self.ticks = 0

    def init(self):
        pass

    def tick(self):
        self.ticks += 1

    def shutdown(self):
        pass


class Stamped(Empty):
    def __init__(self, name, rate):
        super().__init__(name)
        self.rate = rate
        self.stamps = []

    def tick(self):
        self.stamps.append(time.monotonic())

    def achieved(self):
        s = self.stamps
        return (len(s) - 1) / (s[-1] - s[0]) if len(s) >= 2 and s[-1] > s[0] else 0.0


@contextlib.contextmanager
def hushed(*fds):
    """The scheduler writes its console lines to file descriptors 1 and 2:
    send the given ones to /dev/null meanwhile."""
    sys.stdout.flush()
    sys.stderr.flush()
    saved = [os.dup(fd) for fd in fds]
    with open(os.devnull, "w") as null:
        for fd in fds:
            os.dup2(null.fileno(), fd)
    try:
        yield
    finally:
        for fd, copy in zip(fds, saved):
            os.dup2(copy, fd)
            os.close(copy)


def quiet_stdout():
    return hushed(1)


def quiet():
    """Also the timing report of each run, on standard error."""
    return hushed(1, 2)


def achieved_rates(rates, seconds):
    nodes = [Stamped(f"at_{r:g}hz", r) for r in rates]
    with quiet():
        sched = tavik.Scheduler()
        for n in nodes:
            sched.add(n)
        sched.run_for(seconds)
    return [(n.rate, n.achieved(), len(n.stamps)) for n in nodes]


def achieved_rates_under_tick_once(rates, seconds, loop_hz=500.0):
    """The same nodes on the caller's thread: tick_once called at loop_hz,
    each call on an absolute grid of the caller's own."""
    nodes = [Stamped(f"at_{r:g}hz", r) for r in rates]
    with quiet():
        sched = tavik.Scheduler()
        for n in nodes:
            sched.add(n)
        period = 1.0 / loop_hz
        start = time.monotonic()
        for k in range(int(seconds * loop_hz)):
            delay = start + k * period - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            sched.tick_once()
    return [(n.rate, n.achieved(), len(n.stamps)) for n in nodes]


def run_for_ns_per_tick(count, seconds):
    nodes = [Empty(f"n{i}") for i in range(count)]
    with quiet():
        sched = tavik.Scheduler(config=tavik.SchedulerConfig().rate(1_000_000.0))
        for n in nodes:
            sched.add(n)
        start = time.perf_counter_ns()
        sched.run_for(seconds)
        elapsed = time.perf_counter_ns() - start
    ticks = sum(n.ticks for n in nodes)
    return elapsed / ticks if ticks else float("nan")


def tick_once_ns_per_tick(count, cycles, repeat=5):
    nodes = [Empty(f"n{i}") for i in range(count)]
    with quiet():
        sched = tavik.Scheduler()
        for n in nodes:
            sched.add(n)
        sched.tick_once()  # initialisation
    best = float("inf")
    for _ in range(repeat):
        with quiet():
            start = time.perf_counter_ns()
            for _ in range(cycles):
                sched.tick_once()
            best = min(best, (time.perf_counter_ns() - start) / (cycles * count))
    return best


def plain_loop_ns_per_tick(count, cycles, repeat=5):
    nodes = [Empty(f"n{i}") for i in range(count)]
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter_ns()
        for _ in range(cycles):
            for n in nodes:
                n.tick()
        best = min(best, (time.perf_counter_ns() - start) / (cycles * count))
    return best


def loop_cycles_per_second(count, seconds):
    # The first node has no rate of its own: it ticks once per cycle, and its
    # tick times measure the cycles.
    first = Stamped("n0", None)
    del first.rate
    nodes = [first] + [Empty(f"n{i}") for i in range(1, count)]
    with quiet():
        sched = tavik.Scheduler(config=tavik.SchedulerConfig().rate(1000.0))
        for n in nodes:
            sched.add(n)
        sched.run_for(seconds)
    return first.achieved()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=10.0, help="length of each rate measurement")
    args = parser.parse_args()

    print(f"Achieved rates over {args.seconds:g} s (target: within 1 %)")
    print(f"{'set':>8}{'rate Hz':>10}{'achieved Hz':>14}{'error %':>10}{'ticks':>8}")
    sets = [("mixed", MIXED)] + [("alone", (r,)) for r in (30.0, 60.0, 150.0)]
    for label, rates in sets:
        for rate, got, ticks in achieved_rates(rates, args.seconds):
            print(f"{label:>8}{rate:>10g}{got:>14.3f}{100.0 * (got - rate) / rate:>10.3f}{ticks:>8}")
    for rate, got, ticks in achieved_rates_under_tick_once(MIXED, args.seconds):
        print(f"{'once':>8}{rate:>10g}{got:>14.3f}{100.0 * (got - rate) / rate:>10.3f}{ticks:>8}")

    print()
    print("Cost per node tick of empty Python nodes, ns (target: at most 1500 for N = 10 and 100)")
    print(f"{'N':>6}{'run_for':>10}{'tick_once':>11}{'plain loop':>12}")
    for count, cycles in ((1, 20_000), (10, 4_000), (100, 400)):
        print(f"{count:>6}{run_for_ns_per_tick(count, 1.0):>10.0f}{tick_once_ns_per_tick(count, cycles):>11.0f}"
              f"{plain_loop_ns_per_tick(count, cycles):>12.0f}")

    seconds = args.seconds / 5
    print()
    print(f"A 1 kHz loop over {seconds:g} s (target: at least 990 cycles/s with 10 and 64 nodes)")
    print(f"{'nodes':>6}{'cycles/s':>10}")
    for count in (1, 2, 10, 64):
        print(f"{count:>6}{loop_cycles_per_second(count, seconds):>10.1f}")


if __name__ == "__main__":
    main()
