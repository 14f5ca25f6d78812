"""A peer of test_pool_pid_namespaces.py:
`python pool_pid_namespace_peer.py TOPIC [PID]`.

Publishes four occupancy grids on TOPIC, whose messages are spilled to the
topic's tensor pool, the i-th (from 1) at resolution i; prints "sent", then
waits to be killed. Given PID, it first starts itself again as the process
of that pid of its pid namespace (a pid no process of the test's namespace
has, so that nothing there is taken for it). The environment gives the
shared-memory namespace (TAVIK_NAMESPACE)."""

import subprocess
import sys
import time

import tavik

GRIDS = 4


def main(name):
    topic = tavik.Topic(tavik.OccupancyGrid, capacity=8, endpoint=name)
    for i in range(1, GRIDS + 1):
        topic.send(tavik.OccupancyGrid(100, 100, float(i)))
    print("sent", flush=True)
    for _ in range(1200):  # bounded: killed long before
        time.sleep(0.1)


if __name__ == "__main__":
    if len(sys.argv) > 2:
        with open("/proc/sys/kernel/ns_last_pid", "w") as f:
            f.write(str(int(sys.argv[2]) - 1))
        sys.exit(subprocess.run([sys.executable, __file__, sys.argv[1]]).returncode)
    main(sys.argv[1])
