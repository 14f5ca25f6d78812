"""Running out of shared memory: topics and spilled messages in a /dev/shm
that is too small fail with errors, never with SIGBUS. Each case runs a
Python child in a mount namespace of its own whose /dev/shm is a small tmpfs
(skipped where that is not permitted)."""

import sys
import textwrap

from helpers import in_small_shm


def run_in_small_shm(size, code):
    """Runs `code` in a child whose /dev/shm is a private tmpfs of `size`."""
    return in_small_shm(size, [sys.executable, "-c", textwrap.dedent(code)])


def test_spilled_grid_then_more_topics_in_a_64_mib_shm():
    out = run_in_small_shm("64m", """
        from tavik import CmdVel, OccupancyGrid, Topic
        grids = Topic(OccupancyGrid)
        readers = Topic(OccupancyGrid)
        grids.send(OccupancyGrid(200, 200, 0.05))      # 40000 cells: spilled to the topic's pool
        assert readers.recv().width == 200
        status = Topic("status")
        status.send({"ok": 1})
        assert status.recv() == {"ok": 1}
        try:
            Topic(CmdVel, 2 ** 31)                         # 128 GiB of ring
        except RuntimeError as e:
            print("refused:", e)
        else:
            raise SystemExit("a ring larger than /dev/shm was created")
    """)
    assert out.returncode == 0, out.stderr
    assert "No space left on device" in out.stdout
    assert "Common cause: /dev/shm has too little room left (" in out.stdout
    assert "Run: tavik clean --shm" in out.stdout
