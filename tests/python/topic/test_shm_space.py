"""Running out of shared memory: topics and spilled messages in a /dev/shm
that is too small fail with errors, never with SIGBUS. Each case runs a
Python child in a mount namespace of its own whose /dev/shm is a small tmpfs
(skipped where that is not permitted)."""

import json
import os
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


# The programs of the soak below: senders of every kind of topic, and
# subscribers, each opening its topic with a capacity of 16 (the file's) or
# 1024 (more than the file has).
SOAK_PROGRAMS = [("serialized_pub", 1024), ("serialized_pub", 16), ("serialized_sub", 1024), ("plain_pub", 1024),
                 ("plain_sub", 16), ("image_pub", 16), ("image_sub", 1024), ("tensor_pub", 16), ("generic_pub", 1024)]

# Makes the topics (capacity 16), the serialized topic's fan-out region and
# the topics' pools, fills /dev/shm to its last page, starts the programs,
# and, while they send and receive, lets room come and go (none left, then
# 3 MiB, every 50 ms) and watches the topic files: a file's length never goes
# down while it lives. Once the subscribers have reported, the senders are
# told to stop. Prints "ok" or what went wrong.
SOAK = textwrap.dedent("""
    import json, os, subprocess, sys, threading, time
    import numpy as np
    import tavik
    peer, seconds = sys.argv[1], sys.argv[2]
    programs = json.loads(sys.argv[3])
    kept = [tavik.Topic(tavik.CompressedImage, 16, endpoint="cams"), tavik.Topic(tavik.CmdVel, 16, endpoint="cmd"),
            tavik.Topic(tavik.Image, 16, endpoint="frames"), tavik.Topic(tavik.Tensor, 16, endpoint="tensors"),
            tavik.Topic("status", 16)]
    kept[0].recv()  # the first subscriber of a serialized topic makes its fan-out region
    # The topics' pools, made by their first values.
    spilled = tavik.CompressedImage()
    spilled.data = bytes(20000)
    kept[0].send(spilled)
    kept[2].send(tavik.Image.from_numpy(np.zeros((2, 2, 3), np.uint8)))
    kept[3].send(tavik.Tensor.from_numpy(np.zeros(4, np.uint8)))
    topics = f"/dev/shm/tavik_{os.environ['TAVIK_NAMESPACE']}/topics"
    filler = os.open("/dev/shm/filler", os.O_CREAT | os.O_RDWR)

    def fill_but(room):
        st = os.statvfs("/dev/shm")
        size = os.fstat(filler).st_size + st.f_bavail * st.f_frsize - room
        if size > os.fstat(filler).st_size:
            try:
                os.posix_fallocate(filler, 0, size)
            except OSError:
                pass
        else:
            os.ftruncate(filler, max(size, 0))

    fill_but(0)
    running = [subprocess.Popen([sys.executable, peer, role, str(capacity), seconds], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
               for role, capacity in programs]
    faults = []
    for (role, capacity), p in zip(programs, running):
        if p.stdout.readline() != "opened\\n":
            faults.append(f"{role} (capacity {capacity}) did not open its topic: {p.stderr.read()}")
    done = threading.Event()

    def room_comes_and_goes():
        while not done.wait(0.05):
            fill_but(3 << 20)
            if done.wait(0.05):
                break
            fill_but(0)

    def watch_lengths():
        longest = {}
        while not done.is_set():
            for name in os.listdir(topics):
                try:
                    st = os.stat(os.path.join(topics, name))
                except FileNotFoundError:
                    continue
                if st.st_size < longest.get(st.st_ino, 0):
                    faults.append(f"{name} went from {longest[st.st_ino]} to {st.st_size} bytes")
                longest[st.st_ino] = max(longest.get(st.st_ino, 0), st.st_size)
            time.sleep(0.001)

    threads = [threading.Thread(target=room_comes_and_goes, daemon=True),
               threading.Thread(target=watch_lengths, daemon=True)]
    for t in threads:
        t.start()
    for p in running:
        try:
            p.stdin.write("go\\n")
            p.stdin.flush()
        except BrokenPipeError:
            pass  # ended already: said below
    # The subscribers first: the senders go on until told to stop, so every
    # subscriber has senders while it waits for its first message.
    reports = []

    def report(run):
        (role, capacity), p = run
        out, err = p.communicate(timeout=120)
        if p.returncode != 0:
            faults.append(f"{role} (capacity {capacity}) ended with {p.returncode}: {err}")
        else:
            reports.append(json.loads(out.splitlines()[-1]))

    subscribers = [run for run in zip(programs, running) if run[0][0].endswith("_sub")]
    senders = [run for run in zip(programs, running) if not run[0][0].endswith("_sub")]
    for run in subscribers:
        report(run)
    for _, p in senders:
        try:
            p.stdin.write("stop\\n")
            p.stdin.flush()
        except BrokenPipeError:
            pass  # ended already: said below
    for run in senders:
        report(run)
    done.set()
    for t in threads:
        t.join()
    # Messages flowed, the room coming and going (those of the serialized
    # topic, in fan-out mode, only where a channel found room).
    received = {r["role"]: r["received"] for r in reports if r["role"].endswith("_sub")}
    if faults or not all(received.get(role) for role in ("plain_sub", "image_sub")):
        print("\\n".join(faults), received)
    else:
        print("ok")
""")


# Senders of every kind of topic and their subscribers in a 16 MiB /dev/shm
# kept full, or nearly: each program opens the topic another made, whatever
# capacity it asks for; none dies (no SIGBUS), whatever reservation found no
# room; a send that cannot be placed is counted, and a value that cannot be
# made raises saying so; no topic file is ever made shorter.
def test_senders_of_every_kind_in_a_full_16_mib_shm():
    peer = os.path.join(os.path.dirname(os.path.abspath(__file__)), "full_shm_peer.py")
    done = in_small_shm("16m", [sys.executable, "-c", SOAK, peer, "1", json.dumps(SOAK_PROGRAMS)], timeout=180)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[-1] == "ok", done.stdout + done.stderr
