"""The program of the room tests (test_pool_topic_room.py), run in a small
/dev/shm of its own. The environment gives the shared-memory namespace.

    python short_room_peer.py stream KIND SENDERS HOW COUNT
        SENDERS senders (other programs when HOW is "programs", fork children
        of this one when it is "forks") each make COUNT fresh values of KIND
        (image, point cloud, depth image, tensor) of 64 KiB to 2 MiB, sizes
        drawn at random, and send each on one topic of capacity 16 to a
        viewer (another program, kept_frames_peer.py's) that takes and drops
        each. Prints a JSON report: values refused, sends that raised, sends
        dropped, how many the viewer received or counted as missed, and the
        first refusal's text.
    python short_room_peer.py crowded SEED
        A subscriber joins a Topic(Tensor) of capacity 256; this program makes
        and keeps 40 tensors of 64 KiB to 512 KiB (as many as /dev/shm
        takes), then it and a fork child of it each send 20 fresh tensors of
        64 KiB to 2 MiB (sizes drawn from SEED) while the subscriber receives
        nothing (it maps no pool of the topic's). Prints a JSON report:
        tensors refused, sends after a sender's first that raised, first
        sends that raised (and the texts of both), sends dropped.
    python short_room_peer.py short HOLDER
        A Topic(Tensor) sends a small tensor, then, while HOLDER fills
        /dev/shm (a file, "file", that leaves 64 KiB; this program's own
        tensors, "values", or another program's, "program", made until one
        is refused), a tensor of 1 MiB twice (the first lets go of what the
        sender keeps, and with it the pool's file), and once more after
        HOLDER let go. Prints a JSON report: what each send answered or
        raised, the sender's dropped_count() after each, and the numbers of
        the tensors the subscriber received.
"""

import json
import os
import random
import subprocess
import sys

import numpy as np

import kept_frames_peer
import tavik

ENDPOINT = "room"
MIN_BYTES, MAX_BYTES = 64 << 10, 2 << 20

# Each kind: its class, and a fresh value of about `n` bytes numbered i.
KINDS = {
    "image": (tavik.Image, lambda n, i: tavik.Image.from_numpy(np.full((n // 1920, 640, 3), i % 256, np.uint8))),
    "point cloud": (tavik.PointCloud, lambda n, i: tavik.PointCloud.from_numpy(np.full((n // 12, 3), i, np.float32))),
    "depth image": (tavik.DepthImage,
                    lambda n, i: tavik.DepthImage.from_numpy(np.full((n // 2560, 640), i, np.float32))),
    "tensor": (tavik.Tensor, lambda n, i: tavik.Tensor.from_numpy(np.full(n, i % 256, np.uint8))),
}


def viewer(kind):
    kept_frames_peer.viewer(tavik.Topic(KINDS[kind][0], capacity=16, endpoint=ENDPOINT))


def sender(kind, seed, count):
    cls, make = KINDS[kind]
    rng = random.Random(seed)
    topic = tavik.Topic(cls, capacity=16, endpoint=ENDPOINT)
    report = {"refused": 0, "raised": 0, "text": None}
    for i in range(count):
        try:
            value = make(rng.randint(MIN_BYTES, MAX_BYTES), i)
        except RuntimeError as e:
            report["refused"] += 1
            report["text"] = report["text"] or str(e)
            continue
        try:
            assert topic.send(value) is True
        except RuntimeError as e:
            report["raised"] += 1
            report["text"] = report["text"] or str(e)
        del value
    report["dropped"] = topic.dropped_count()
    return report


def stream(kind, senders, how, count):
    view = subprocess.Popen([sys.executable, __file__, "viewer", kind], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            text=True)
    assert view.stdout.readline().strip() == "ready"
    reports = []
    if how == "programs":
        procs = [subprocess.Popen([sys.executable, __file__, "sender", kind, str(k), str(count)],
                                  stdout=subprocess.PIPE, text=True) for k in range(senders)]
        reports = [json.loads(p.stdout.readline()) for p in procs]
        assert [p.wait() for p in procs] == [0] * senders
    else:
        children = []
        for k in range(senders):
            r, w = os.pipe()
            pid = os.fork()
            if pid == 0:
                code = 1
                try:
                    os.close(r)
                    os.write(w, json.dumps(sender(kind, k, count)).encode())
                    code = 0
                finally:
                    os._exit(code)
            os.close(w)
            children.append((pid, r))
        for pid, r in children:
            with os.fdopen(r) as f:
                reports.append(json.loads(f.read()))
            assert os.waitpid(pid, 0)[1] == 0
    view.stdin.write("end\n")
    view.stdin.flush()
    came = int(view.stdout.readline())
    view.wait()
    print(json.dumps({key: sum(r[key] for r in reports) for key in ("refused", "raised", "dropped")} |
                     {"came": came, "text": next((r["text"] for r in reports if r["text"]), None)}))


def crowded(seed):
    sub = tavik.Topic(tavik.Tensor, capacity=256, endpoint=ENDPOINT)
    assert sub.recv() is None
    rng = random.Random(seed)
    kept = []
    for _ in range(40):
        try:
            kept.append(tavik.Tensor.from_numpy(np.zeros(rng.randint(64 << 10, 512 << 10), np.uint8)))
        except RuntimeError:
            break

    def send_all(k):
        rng = random.Random(seed * 10 + k)
        pub = tavik.Topic(tavik.Tensor, capacity=256, endpoint=ENDPOINT)
        report = {"refused": 0, "raised": 0, "first_raised": 0, "texts": []}
        sends = 0
        for i in range(20):
            try:
                value = tavik.Tensor.from_numpy(np.full(rng.randint(MIN_BYTES, MAX_BYTES), i, np.uint8))
            except RuntimeError:
                report["refused"] += 1
                continue
            sends += 1
            try:
                assert pub.send(value) is True
            except RuntimeError as e:
                # The first send of a handle whose pool cannot be made raises.
                report["raised" if sends > 1 else "first_raised"] += 1
                report["texts"].append(str(e))
            del value
        report["dropped"] = pub.dropped_count()
        return report

    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            os.close(r)
            os.write(w, json.dumps(send_all(1)).encode())
            code = 0
        finally:
            os._exit(code)
    os.close(w)
    reports = [send_all(0)]
    with os.fdopen(r) as f:
        reports.append(json.loads(f.read()))
    assert os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) == 0
    print(json.dumps({key: sum(r[key] for r in reports) for key in ("refused", "raised", "first_raised", "dropped")} |
                     {"texts": [t for r in reports for t in r["texts"]]}))


def held_values(tensors):
    """Tensors of 256 KiB made and kept until /dev/shm has no room for one."""
    while True:
        try:
            tensors.append(tavik.Tensor.from_numpy(np.zeros(256 << 10, np.uint8)))
        except RuntimeError:
            return


def short(holder):
    pub = tavik.Topic(tavik.Tensor, endpoint=ENDPOINT)
    sub = tavik.Topic(tavik.Tensor, endpoint=ENDPOINT)
    assert sub.recv() is None
    value = tavik.Tensor.from_numpy(np.full(1 << 20, 7, np.uint8))
    report = {"sends": [], "dropped": [], "got": []}

    def send(tensor):
        try:
            report["sends"].append(pub.send(tensor))
        except RuntimeError as e:
            report["sends"].append(str(e))
        report["dropped"].append(pub.dropped_count())
        while (v := sub.recv()) is not None:
            report["got"].append(int(v.tolist()[0]))
            del v

    send(tavik.Tensor.from_numpy(np.full(4, 1, np.uint8)))
    held, other = [], None
    if holder == "file":
        os.close(kept_frames_peer.take_all_but(64 << 10))
    elif holder == "values":
        held_values(held)
    else:
        other = subprocess.Popen([sys.executable, __file__, "hold"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 text=True)
        assert other.stdout.readline().strip() == "holding"
    send(value)
    send(value)
    if holder == "file":
        os.unlink("/dev/shm/filler")
    elif holder == "values":
        held.clear()
    else:
        other.stdin.close()
        other.wait()
    send(value)
    report["missed"] = sub.missed_count()
    print(json.dumps(report))


def hold():
    tensors = []
    held_values(tensors)
    print("holding", flush=True)
    sys.stdin.read()


if __name__ == "__main__":
    what = sys.argv[1]
    if what == "stream":
        stream(sys.argv[2], int(sys.argv[3]), sys.argv[4], int(sys.argv[5]))
    elif what == "viewer":
        viewer(sys.argv[2])
    elif what == "sender":
        print(json.dumps(sender(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))), flush=True)
    elif what == "crowded":
        crowded(int(sys.argv[2]))
    elif what == "short":
        short(sys.argv[2])
    else:
        hold()
