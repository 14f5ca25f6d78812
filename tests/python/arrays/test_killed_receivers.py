"""A receiver that is killed while it holds frames gives them back: a camera
publishing 1280x720 RGB images keeps allocating through six SIGKILLs of its
consumer, the pool ends no fuller than the camera's own keep-alive window, and
a restarted consumer receives no frame older than that window. Real processes,
in a namespace of their own; the camera publishes on command, so nothing here
depends on timing."""

import glob
import os
import shutil
import signal
import subprocess
import sys
import textwrap
import time
import uuid

HEIGHT, WIDTH = 720, 1280
# What the camera's handle keeps alive: 128 MiB of its frames.
WINDOW = (128 << 20) // (HEIGHT * WIDTH * 3)
FRAMES_PER_ROUND = 70
CRASHES = 6

CAMERA = f"""
    import sys
    from tavik import Image, Topic
    topic = Topic(Image)
    seq = 0
    print("ready", flush=True)
    for line in sys.stdin:
        try:
            for _ in range(int(line)):
                img = Image({HEIGHT}, {WIDTH})
                img.to_numpy()[0, 0, :3] = (seq & 255, (seq >> 8) & 255, (seq >> 16) & 255)
                topic.send(img)
                seq += 1
            print("sent", seq, flush=True)
        except Exception as e:
            print("failed", seq, repr(e), flush=True)
"""

# Drains what is there, says what it got, then holds every frame it receives.
CONSUMER = """
    import time
    from tavik import Image, Topic

    def seq_of(img):
        a = img.to_numpy()
        return int(a[0, 0, 0]) | int(a[0, 0, 1]) << 8 | int(a[0, 0, 2]) << 16

    topic = Topic(Image)
    held = []
    while (m := topic.recv()) is not None:
        held.append(m)
    print("ready", *[seq_of(m) for m in held], flush=True)
    while True:
        m = topic.recv()
        if m is None:
            time.sleep(0.0005)
            continue
        held.append(m)
        print("got", seq_of(m), flush=True)
"""


# The slots in use in the global pool, as another process of the namespace sees them.
SLOTS = """
    from tavik import TensorPool
    h = 0x811C9DC5
    for b in b"__tavik_global__":
        h = ((h ^ b) * 0x01000193) & 0xFFFFFFFF
    print(TensorPool(h).stats()["allocated_slots"])
"""


def start(code, ns):
    return subprocess.Popen([sys.executable, "-c", textwrap.dedent(code)], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True, env=dict(os.environ, TAVIK_NAMESPACE=ns))


def kill(p):
    p.send_signal(signal.SIGKILL)
    p.wait()
    for f in (p.stdin, p.stdout):
        f.close()


def settle_locks(ns, at_most, timeout=10.0):
    """Waits until the pool file carries at most `at_most` slot locks. A process
    shows the slots it holds with locks on the pool file, which the kernel drops
    when it closes the process's files: for a killed process that can come some
    milliseconds after it was reaped, and until then its slots count as held."""
    pools = glob.glob(f"/dev/shm/tavik_{ns}/tensors/tensor_pool_*")
    if not pools:
        return
    inode = f":{os.stat(pools[0]).st_ino} "
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        with open("/proc/locks") as f:
            if sum("OFDLCK" in line and inode in line for line in f) <= at_most:
                return
        time.sleep(0.001)


def ready_frames(consumer):
    line = consumer.stdout.readline().split()
    assert line and line[0] == "ready", line
    return [int(s) for s in line[1:]]


def test_a_camera_outlives_a_crash_looping_consumer():
    ns = "crashloop_" + uuid.uuid4().hex[:10]
    camera = start(CAMERA, ns)
    consumers = []
    try:
        assert camera.stdout.readline().strip() == "ready"
        sent = 0
        for crash in range(CRASHES + 1):
            consumer = start(CONSUMER, ns)
            consumers.append(consumer)
            backlog = ready_frames(consumer)
            # Only the camera's window: nothing the killed consumers held.
            assert all(seq >= sent - WINDOW for seq in backlog), (crash, sent, backlog)
            if crash == CRASHES:
                break
            camera.stdin.write(f"{FRAMES_PER_ROUND}\n")
            camera.stdin.flush()
            answer = camera.stdout.readline().split()
            assert answer[:1] == ["sent"], answer  # never "failed": the camera always allocates
            sent = int(answer[1])
            while (line := consumer.stdout.readline()) and line.split() != ["got", str(sent - 1)]:
                pass
            assert line, "the consumer ended"
            kill(consumer)  # dies holding every frame it got
            settle_locks(ns, WINDOW)  # what the camera holds: its window
        slots = subprocess.run([sys.executable, "-c", textwrap.dedent(SLOTS)], capture_output=True, text=True,
                               env=dict(os.environ, TAVIK_NAMESPACE=ns), timeout=60)
        assert int(slots.stdout) <= WINDOW, slots
    finally:
        for p in consumers + [camera]:
            if p.poll() is None:
                kill(p)
        shutil.rmtree(f"/dev/shm/tavik_{ns}", ignore_errors=True)
