"""A peer process of the pool limit tests (test_pool_limits.py).

    python pool_limits_peer.py LIMIT ACTION

runs ACTION in a child process that has met LIMIT, waits for it to end and
prints a JSON report: the text of what the child's ACTION raised ("" when it
raised nothing; for a send, what it answered and its sender's
dropped_count() then) and the files and directories the child left in the
shared-memory namespace (but the log rings). LIMIT:
    as      the address space limited to what the child maps already and
            256 MiB more (`ulimit -v`): a tensor pool (1 GiB) cannot be mapped
    nofile  every descriptor the child may open taken (`ulimit -n`)
    room    /dev/shm filled up but for 64 KiB (run it in a /dev/shm of its own)
ACTION, each with a value or a topic made before the limit is met where it
says so:
    tensor      a Tensor: its pool is made
    image       an Image: the pool of images is made
    image_topic Topic(Image): the pool of images is made
    allocate    a 4 MiB Tensor, its pool made before
    send        a 4 MiB Tensor sent on a Tensor topic, the topic's pool made
                before
The environment gives the shared-memory namespace (TAVIK_NAMESPACE)."""

import json
import os
import resource
import subprocess
import sys

MiB = 1 << 20


def meet(limit):
    if limit == "as":
        with open("/proc/self/statm") as f:
            mapped = int(f.read().split()[0]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (mapped + 256 * MiB, resource.RLIM_INFINITY))
    elif limit == "nofile":
        try:
            while True:
                os.open("/dev/null", os.O_RDONLY)
        except OSError:
            pass
    else:
        st = os.statvfs("/dev/shm")
        with open("/dev/shm/filler", "wb") as f:
            os.posix_fallocate(f.fileno(), 0, st.f_bavail * st.f_frsize - 64 * 1024)


def act(limit, action):
    import tavik

    if action == "allocate":
        kept = tavik.Tensor([4], "float32")  # noqa: F841 (pool 1 is made)
    if action == "send":
        topic = tavik.Topic(tavik.Tensor, endpoint="tensors")
        topic.send(tavik.Tensor([4], "float32"))  # the topic's pool is made
        frame = tavik.Tensor([1024, 1024], "float32")
    meet(limit)
    make = {
        "tensor": lambda: tavik.Tensor([4], "float32"),
        "image": lambda: tavik.Image(4, 4),
        "image_topic": lambda: tavik.Topic(tavik.Image),
        "allocate": lambda: tavik.Tensor([1024, 1024], "float32"),
        "send": lambda: f"answered {topic.send(frame)}, dropped {topic.dropped_count()}",
    }[action]
    try:
        made = make()
        return made if isinstance(made, str) else ""
    except RuntimeError as e:
        return str(e)


def left():
    root = f"/dev/shm/tavik_{os.environ['TAVIK_NAMESPACE']}"
    found = []
    for d, dirs, files in os.walk(root):
        found += [os.path.relpath(os.path.join(d, n), root) for n in dirs + files]
    return sorted(f for f in found if f not in ("logs", "error_logs"))


if __name__ == "__main__":
    if sys.argv[1] == "child":
        print(json.dumps(act(*sys.argv[2:4])), flush=True)
    else:
        done = subprocess.run([sys.executable, __file__, "child", *sys.argv[1:3]], capture_output=True, text=True)
        if os.path.exists("/dev/shm/filler"):
            os.remove("/dev/shm/filler")
        assert done.returncode == 0, done.stderr
        print(json.dumps({"error": json.loads(done.stdout), "left": left()}), flush=True)
