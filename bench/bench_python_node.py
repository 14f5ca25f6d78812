"""Per-tick cost of an empty Python node under the scheduler.

Each figure is one tick of one node: the scheduler's own work for the node,
taking the interpreter lock, the Python call and the bookkeeping around it.
Measured with tick_once over schedulers of 1, 10 and 100 nodes (the figure
for 100 nodes divides out the cost of the tick_once call itself), for a tick
without arguments and one that takes the NodeInfo argument.

Run after `make install`:  .venv/bin/python bench/bench_python_node.py
Prints nanoseconds per node tick (best of several repeats); never fails.
"""

import contextlib
import os
import sys
import time
import uuid

os.environ.setdefault("TAVIK_NAMESPACE", "bench_" + uuid.uuid4().hex[:8])

import tavik  # noqa: E402


class Empty:
    def __init__(self, name):
        self.name = name

    def init(self):
        pass

    def tick(self):
        pass

    def shutdown(self):
        pass


class EmptyWithInfo(Empty):
    def tick(self, info):
        pass


@contextlib.contextmanager
def quiet_stdout():
    """The scheduler's console lines go to file descriptor 1; hide them."""
    sys.stdout.flush()
    saved = os.dup(1)
    with open(os.devnull, "w") as null:
        os.dup2(null.fileno(), 1)
    try:
        yield
    finally:
        os.dup2(saved, 1)
        os.close(saved)


def per_node_tick_ns(cls, nodes, cycles, repeat=5):
    with quiet_stdout():
        sched = tavik.Scheduler()
        for i in range(nodes):
            sched.add(cls(f"n{i}"))
        sched.tick_once()  # initialisation
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter_ns()
        for _ in range(cycles):
            sched.tick_once()
        best = min(best, (time.perf_counter_ns() - start) / (cycles * nodes))
    return best


def main():
    print(f"{'nodes':>6}{'tick() ns':>12}{'tick(info) ns':>15}")
    for nodes, cycles in ((1, 20_000), (10, 4_000), (100, 400)):
        plain = per_node_tick_ns(Empty, nodes, cycles)
        with_info = per_node_tick_ns(EmptyWithInfo, nodes, cycles)
        print(f"{nodes:>6}{plain:>12.0f}{with_info:>15.0f}")


if __name__ == "__main__":
    main()
