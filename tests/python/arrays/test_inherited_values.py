"""What a fork() child inherits is its own: its tensors, images, point clouds
and depth images and their numpy and torch views hold references of the
child's, so they keep their data whatever the parent does (it lets go, reuses
the slots, exits while a camera goes on sending), a write through them
touches nothing but their own frames, and the last holder's normal exit
leaves no pool file. So too for a child forked at its parent's open-files
limit or without /proc, and one that then closes what it inherited as a
daemon does; one that can have no description of the pool file of its own
refuses its inherited values with a text that says why."""

import os
import select
import shutil
import subprocess
import sys
import textwrap
import time
import uuid

import numpy as np
import pytest

from helpers import REACH_OPEN_FILES_LIMIT, wait_child, without_proc
from tavik import DepthImage, Image, PointCloud, Tensor

TIMEOUT_S = 60


# How each kind of value is made, its own array taken (anew each time), and
# the view a program keeps.
KINDS = {
    "tensor": (lambda: Tensor([4096], "uint8"), Tensor.numpy, Tensor.numpy),
    "tensor_torch": (lambda: Tensor([4096], "uint8"), Tensor.numpy, Tensor.torch),
    "image": (lambda: Image(32, 32), Image.to_numpy, Image.to_numpy),
    "point_cloud": (lambda: PointCloud(256), PointCloud.to_numpy, PointCloud.to_numpy),
    "depth_image": (lambda: DepthImage(32, 32), DepthImage.to_numpy, DepthImage.to_numpy),
}


def fork_then(parent_step, child_step):
    """Forks. The parent runs `parent_step()`, then lets the child go on and
    waits for it; the child waits for that, runs `child_step()` and exits
    with its answer. Answers the child's exit status (None when it hung)."""
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        code = 99
        try:
            os.close(w)
            os.read(r, 1)
            code = child_step()
        finally:
            os._exit(code)
    os.close(r)
    try:
        parent_step()
    finally:
        os.write(w, b"x")
        os.close(w)
    return wait_child(pid, TIMEOUT_S)


# The parent lets go of a value filled with 1s and of its view, then makes
# the next value of the kind and fills it with 2s: the child's view and the
# value's own array still read 1s, and the child's write of 3s reaches
# neither the parent's new value nor anything else.
@pytest.mark.parametrize("kind", KINDS)
def test_a_childs_inherited_value_keeps_its_data_when_the_parent_lets_go(kind):
    make, array_of, view_of = KINDS[kind]
    value = make()
    held = {"value": value, "view": view_of(value)}
    held["view"][...] = 1
    del value
    made_after = {}

    def parent_step():
        held.clear()  # the parent's value and view are gone
        value = make()
        view = view_of(value)
        view[...] = 2
        made_after.update(value=value, view=view)

    def child_step():
        value, view = held["value"], held["view"]
        if not (np.asarray(view) == 1).all():
            return 1
        if not (array_of(value) == 1).all():
            return 2
        view[...] = 3
        return 0

    assert fork_then(parent_step, child_step) == 0
    assert (np.asarray(made_after["view"]) == 2).all()
    assert (array_of(made_after["value"]) == 2).all()


# Sends frames of 64x48 pixels, each filled with (its time stamp % 251) + 1,
# stamped 1, 2, 3, ... about every millisecond, until standard input closes.
CAMERA = """
    import sys, threading, time
    from tavik import Image, Topic
    cam = Topic(Image, endpoint="cam")
    done = threading.Event()
    threading.Thread(target=lambda: (sys.stdin.read(), done.set()), daemon=True).start()
    stamp = 0
    print("sending", flush=True)
    while not done.is_set():
        stamp += 1
        img = Image(48, 64)
        img.to_numpy()[...] = stamp % 251 + 1
        img.set_timestamp_ns(stamp)
        cam.send(img)
        time.sleep(0.001)
"""

# Receives four frames and keeps them and their arrays, forks, and exits
# normally at once. The child waits until its parent has gone and the camera
# has sent 400 more frames, checks its frames, writes 0s through their arrays
# and then receives what a new subscriber gets first: every frame the camera
# serves there (any but the child's own four) must be whole.
RECEIVER = """
    import os, sys, time
    from tavik import Image, Topic

    def whole(img, arr):
        return bool((arr == img.timestamp_ns % 251 + 1).all())

    sub = Topic(Image, endpoint="cam")
    frames = []
    deadline = time.monotonic() + 30
    while len(frames) < 4 and time.monotonic() < deadline:
        f = sub.recv()
        if f is not None:
            frames.append(f)
    arrays = [f.to_numpy() for f in frames]
    parent = os.getpid()
    if os.fork() != 0:
        sys.exit(0)
    while os.getppid() == parent and time.monotonic() < deadline:
        time.sleep(0.005)
    watch = Topic(Image, endpoint="cam")
    newest = max(f.timestamp_ns for f in frames)
    while newest < max(f.timestamp_ns for f in frames) + 400 and time.monotonic() < deadline:
        f = watch.recv()
        if f is None:
            time.sleep(0.001)
        else:
            newest = f.timestamp_ns
    del watch
    print("kept", [whole(f, a) for f, a in zip(frames, arrays)], flush=True)
    print("anew", [whole(f, f.to_numpy()) for f in frames], flush=True)
    for a in arrays:
        a[...] = 0
    late = Topic(Image, endpoint="cam")
    backlog = []
    while (f := late.recv()) is not None:
        backlog.append(f)
    own = {f.timestamp_ns for f in frames}
    served = [f for f in backlog if f.timestamp_ns not in own]
    print("served", len(served) > 0 and all(whole(f, f.to_numpy()) for f in served), flush=True)
"""


@pytest.fixture
def namespace():
    ns = "inherited_" + uuid.uuid4().hex[:12]
    yield ns
    shutil.rmtree(f"/dev/shm/tavik_{ns}", ignore_errors=True)


def program(text, ns, *args, stdin=subprocess.PIPE):
    return subprocess.Popen([sys.executable, "-c", textwrap.dedent(text), *args], stdin=stdin,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env=dict(os.environ, TAVIK_NAMESPACE=ns))


def read_to_end(p):
    """Everything `p` and whatever inherited its output write, once all of
    them have ended (bounded)."""
    out = []
    deadline = time.monotonic() + TIMEOUT_S
    while time.monotonic() < deadline:
        if select.select([p.stdout], [], [], 1.0)[0]:
            line = p.stdout.readline()
            if not line:
                return "".join(out)
            out.append(line)
    p.kill()
    pytest.fail("the program did not end: " + "".join(out))


# A receiver holds four frames and their arrays, forks and exits normally
# while the camera goes on sending: the child's frames and arrays keep their
# pixels, and its writes reach none of the frames the camera still serves.
def test_a_childs_frames_outlive_its_parents_exit_beside_a_live_camera(namespace):
    camera = program(CAMERA, namespace)
    try:
        assert camera.stdout.readline() == "sending\n", camera.stderr.read()
        receiver = program(RECEIVER, namespace, stdin=subprocess.DEVNULL)
        out = read_to_end(receiver)
        receiver.wait(TIMEOUT_S)
        assert receiver.returncode == 0, receiver.stderr.read()
        assert out.splitlines() == ["kept [True, True, True, True]", "anew [True, True, True, True]",
                                    "served True"], receiver.stderr.read()
    finally:
        camera.stdin.close()
        camera.wait(TIMEOUT_S)


# Makes a value and its array, forks; one of the two exits normally at once,
# the other once the first has gone (the parent reaps its child; the child
# waits until its parent has ended).
ONE_EXITS_AFTER_THE_OTHER = """
    import os, sys, time
    from tavik import Image, Tensor
    value = Tensor([16]) if sys.argv[1] == "tensor" else Image(4, 4)
    array = value.numpy() if sys.argv[1] == "tensor" else value.to_numpy()
    parent = os.getpid()
    child = os.fork()
    if (child != 0) == (sys.argv[2] == "parent_last"):
        if child != 0:
            os.waitpid(child, 0)
        else:
            while os.getppid() == parent:
                time.sleep(0.005)
        assert array.sum() == 0
    sys.exit(0)
"""


# Whichever exits last, nothing of the namespace's pools is left.
@pytest.mark.parametrize("last", ["parent_last", "child_last"])
@pytest.mark.parametrize("kind", ["tensor", "image"])
def test_the_last_of_a_parent_and_its_child_to_exit_removes_the_pool_file(namespace, kind, last):
    p = program(ONE_EXITS_AFTER_THE_OTHER, namespace, kind, last, stdin=subprocess.DEVNULL)
    read_to_end(p)  # both have ended: the output closes with the last
    p.wait(TIMEOUT_S)
    assert p.returncode == 0, p.stderr.read()
    tensors = f"/dev/shm/tavik_{namespace}/tensors"
    assert not os.path.exists(tensors) or os.listdir(tensors) == []


# Holds pool 4244 open from the start, so that it outlives the program
# below; once a line comes, allocates until the pool refuses (at most
# argv[1] tensors), fills each allocation with 255s and prints how many it
# got; ends when standard input closes.
THIRD = """
    import sys, tavik
    pool = tavik.TensorPool(4244, 16, 4)
    print("open", flush=True)
    sys.stdin.readline()
    got = []
    while len(got) < int(sys.argv[1]):
        try:
            got.append(pool.alloc([4096], "uint8"))
        except RuntimeError:
            break
        got[-1].numpy()[...] = 255
    print(len(got), flush=True)
    sys.stdin.read()
"""

# Fills a tensor of pool 4244 with 1s and keeps its array, forks a child as
# `how` says ("at_limit": at the parent's open-files limit, the child raising
# its own at once; "daemon": then the child closes every descriptor it
# inherited and allocates in the pool; "renamed": the pool file is not at its
# path while the parent forks), lets go of both and ends normally. Once a
# line comes, the child prints the bytes its array and the tensor's own array
# hold, or why the tensor refuses, and ends.
LETS_GO_AND_ENDS = """
    import os, resource, sys
    import numpy as np
    import tavik
    how = sys.argv[1]
    pool = tavik.TensorPool(4244, 16, 4)
    t = pool.alloc([4096], "uint8")
    view = t.numpy()
    view[...] = 1
    forked, running = os.pipe()
    limit = resource.getrlimit(resource.RLIMIT_NOFILE)
    fillers = []
    if how in ("at_limit", "daemon"):
        fillers, limit = reach_open_files_limit()
    path = f"/dev/shm/tavik_{os.environ['TAVIK_NAMESPACE']}/tensors/tensor_pool_4244"
    if how == "renamed":
        os.rename(path, path + ".away")
    pid = os.fork()
    resource.setrlimit(resource.RLIMIT_NOFILE, limit)
    if pid != 0:
        os.read(forked, 1)  # the child's fork step is over
        if how == "renamed":
            os.rename(path + ".away", path)
    if pid == 0:
        os.write(running, b"r")
        if how == "daemon":
            os.closerange(3, 4096)
            pool.alloc([16], "uint8").release()
        sys.stdin.readline()
        print("view", sorted(set(np.asarray(view).tolist())), flush=True)
        try:
            print("numpy", sorted(set(t.numpy().tolist())), flush=True)
        except RuntimeError as e:
            print("refused", str(e).replace(chr(10), " "), flush=True)
        if how == "renamed":
            fresh = tavik.TensorPool(4244, 16, 4).alloc([16], "uint8")
            fresh.numpy()[...] = 5
            print("fresh", sorted(set(fresh.numpy().tolist())), flush=True)
        os._exit(0)
    for fd in fillers:
        os.close(fd)
    del view, t
    print("parent ends", flush=True)
"""


def after_a_third_allocates(namespace, how, allocations):
    """Runs LETS_GO_AND_ENDS as `how` says (without /proc for "no_proc" and
    "renamed") while THIRD holds the pool; once the program's parent has
    ended, the third allocates at most `allocations` tensors. Answers how many
    it got and the child's lines."""
    third = program(THIRD, namespace, str(allocations))
    argv = [sys.executable, "-c", REACH_OPEN_FILES_LIMIT + textwrap.dedent(LETS_GO_AND_ENDS), how]
    if how in ("no_proc", "renamed"):
        argv = without_proc("no_proc", argv)
    parent = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True, env=dict(os.environ, TAVIK_NAMESPACE=namespace))
    try:
        assert third.stdout.readline() == "open\n", third.stderr.read()
        assert parent.stdout.readline() == "parent ends\n", parent.stderr.read()
        third.stdin.write("allocate\n")
        third.stdin.flush()
        got = int(third.stdout.readline())
        parent.stdin.write("look\n")
        parent.stdin.close()
        lines = read_to_end(parent).splitlines()
        assert lines, parent.stderr.read()
        return got, lines
    finally:
        parent.kill()
        third.stdin.close()
        third.wait(TIMEOUT_S)


@pytest.mark.parametrize("how", ["at_limit", "daemon", "no_proc"])
def test_a_childs_inherited_tensor_keeps_its_bytes_after_its_parent_lets_go_and_a_third_allocates(namespace, how):
    got, lines = after_a_third_allocates(namespace, how, 4)
    assert got == 3  # the child holds the fourth slot
    assert lines == ["view [1]", "numpy [1]"]


# Without /proc, and with the pool file away from its path while its parent
# forks, the child can open no description of the file: it holds nothing of
# the parent's, its array reads zeros rather than what the slot holds next,
# the tensor refuses, saying why, and a tensor it makes goes to the pool's
# file opened anew (in the slot it held nothing of).
def test_a_child_that_can_open_no_description_of_the_pool_refuses_its_inherited_values(namespace):
    got, lines = after_a_third_allocates(namespace, "renamed", 3)
    assert got == 3
    view, refused, fresh = lines
    assert view == "view [0]"
    assert refused.startswith("refused ") and "fork() child that could not open the pool's file" in refused
    assert fresh == "fresh [5]"
