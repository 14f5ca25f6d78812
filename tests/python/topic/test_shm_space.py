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



# A program of the test below: opens the CompressedImage topic "f" (and
# subscribes, "receive"), says so, and sends one message once told to
# ("send"), receives one ("receive"), or only keeps the topic open ("open"),
# until its standard input closes.
OPENER = textwrap.dedent("""
    import sys, time, tavik
    topic = tavik.Topic(tavik.CompressedImage, endpoint="f")
    if sys.argv[1] == "receive":
        topic.recv()
    print("opened", flush=True)
    if sys.argv[1] == "send":
        sys.stdin.readline()
        topic.send(tavik.CompressedImage("png", bytes(range(256)) * 40, 2, 3))
    elif sys.argv[1] == "receive":
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            got = topic.recv()
            if got is not None:
                print("received", got.data_len(), flush=True)
                break
            time.sleep(0.001)
    sys.stdin.read()
""")


# A topic one program made is opened by the next ones without room for a
# second copy of its file: a CompressedImage topic (an 8.0 MiB ring) in a
# 16 MiB /dev/shm, opened by three programs, the third once the first two
# have sent and received through it.
def test_programs_open_the_topic_another_made_in_a_16_mib_shm():
    out = in_small_shm("16m", [sys.executable, "-c", textwrap.dedent("""
        import subprocess, sys
        programs = []
        def start(role):
            programs.append(subprocess.Popen([sys.executable, "-c", sys.argv[1], role], stdin=subprocess.PIPE,
                                             stdout=subprocess.PIPE, text=True))
            return programs[-1]
        try:
            sender, receiver = start("send"), start("receive")
            assert sender.stdout.readline() == "opened\\n"
            assert receiver.stdout.readline() == "opened\\n"
            sender.stdin.write("go\\n")
            sender.stdin.flush()
            assert receiver.stdout.readline() == "received 10240\\n"
            third = start("open")
            assert third.stdout.readline() == "opened\\n"
            for p in programs:
                p.stdin.close()
                assert p.wait(60) == 0
            print("all opened")
        finally:
            for p in programs:
                p.kill()
    """), OPENER])
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines()[-1] == "all opened", out.stdout
