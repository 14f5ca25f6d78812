"""A pool file lives as long as some process holds it, a fork() child
included, and a descriptor names one instance of its pool: once the file is
gone and made again, descriptors of the old one are refused. Cross-process
cases run their programs in a namespace of their own, so that this test
process (which keeps pool 1 open) holds none of their pools."""

import os
import pathlib
import re
import select
import shutil
import subprocess
import sys
import textwrap
import uuid

import pytest

from helpers import run_in_own_namespace
from tavik import Tensor, TensorPool

TIMEOUT_S = 60

# Allocates in pool 1 (which this process then keeps open until it exits),
# forks and exits normally at once. The child waits until its parent has
# gone, then allocates and fills 7s, prints the descriptor and waits for
# standard input to close.
FORKING_PROGRAM = """
    import os, sys, time
    from tavik import Tensor
    Tensor([4]).release()
    parent = os.getpid()
    if os.fork() != 0:
        sys.exit(0)
    deadline = time.monotonic() + 30
    while os.getppid() == parent and time.monotonic() < deadline:
        time.sleep(0.01)
    t = Tensor([4])
    t.numpy()[:] = 7
    print(t.to_descriptor().hex(), flush=True)
    sys.stdin.read()
"""

# Allocates four float32 in pool 3 holding argv[1], prints the descriptor and
# waits for standard input to close.
MAKING_PROGRAM = """
    import sys
    from tavik import TensorPool
    t = TensorPool(3, size_mb=1, max_slots=4).alloc([4])
    t.numpy()[:] = float(sys.argv[1])
    print(t.to_descriptor().hex(), flush=True)
    sys.stdin.read()
"""

# Reads "POOL_ID HEX" lines; prints the values of each import or its error.
READING_PROGRAM = """
    import sys
    from tavik import Tensor
    for line in sys.stdin:
        pool_id, desc = line.split()
        try:
            print(Tensor.from_descriptor(int(pool_id), bytes.fromhex(desc)).numpy().tolist(), flush=True)
        except Exception as e:
            print(f"{type(e).__name__}: {e}", flush=True)
"""


@pytest.fixture
def namespace():
    ns = "pool_instances_" + uuid.uuid4().hex[:12]
    yield ns
    shutil.rmtree(f"/dev/shm/tavik_{ns}", ignore_errors=True)


def program(text, ns, *args):
    return subprocess.Popen([sys.executable, "-c", textwrap.dedent(text), *args], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env=dict(os.environ, TAVIK_NAMESPACE=ns))


def read_line(p):
    line = p.stdout.readline()
    if not line:
        p.kill()
        pytest.fail(p.stderr.read())
    return line.strip()


def test_a_pool_outlives_a_parent_whose_fork_child_still_uses_it(namespace):
    child = program(FORKING_PROGRAM, namespace)
    try:
        desc = read_line(child)  # written once the parent has exited
        pool = f"/dev/shm/tavik_{namespace}/tensors/tensor_pool_1"
        assert os.path.exists(pool)
        reader = program(READING_PROGRAM, namespace)
        out, err = reader.communicate(f"1 {desc}\n", timeout=TIMEOUT_S)
        assert out.strip() == "[7.0, 7.0, 7.0, 7.0]", err
    finally:
        child.stdin.close()
        child.wait(timeout=TIMEOUT_S)
    assert child.returncode == 0, child.stderr.read()
    # The end of the output: the fork child has exited too. It was the last
    # holder, and removed the file.
    assert select.select([child.stdout], [], [], TIMEOUT_S)[0], "the fork child did not end"
    assert child.stdout.read() == ""
    assert not os.path.exists(pool)


def finish(p):
    p.stdin.close()
    p.wait(timeout=TIMEOUT_S)
    assert p.returncode == 0, p.stderr.read()


STALE = r"ValueError: Cannot import tensor descriptor: .*Stale descriptor: tensor generation \d+ is from another " \
        r"instance of tensor pool 3"


def test_a_descriptor_of_a_pool_that_was_made_again_is_refused():
    path = f"/dev/shm/tavik_{os.environ['TAVIK_NAMESPACE']}/tensors/tensor_pool_3"
    t = TensorPool(3, size_mb=1, max_slots=4).alloc([4])
    old = t.to_descriptor()
    del t  # the pool goes with its last tensor, and its file with it
    assert not os.path.exists(path)
    again = TensorPool(3, size_mb=1, max_slots=4).alloc([4])
    again.numpy()[:] = 7
    assert again.to_descriptor()[4:8] == old[4:8]  # the same slot
    refs = again.refcount
    with pytest.raises(ValueError) as e:
        Tensor.from_descriptor(3, old)
    assert re.match(STALE, f"ValueError: {e.value}"), str(e.value)
    assert again.refcount == refs


def test_a_descriptor_of_a_pool_another_process_made_again_is_refused(namespace):
    first = program(MAKING_PROGRAM, namespace, "9")
    old = read_line(first)
    finish(first)  # the last holder: pool 3 goes
    assert not os.path.exists(f"/dev/shm/tavik_{namespace}/tensors/tensor_pool_3")
    second = program(MAKING_PROGRAM, namespace, "7")
    try:
        live = read_line(second)
        reader = program(READING_PROGRAM, namespace)
        out, err = reader.communicate(f"3 {old}\n3 {live}\n", timeout=TIMEOUT_S)
        lines = out.splitlines()
        assert len(lines) == 2, err
        assert re.match(STALE, lines[0]), lines[0]
        assert lines[1] == "[7.0, 7.0, 7.0, 7.0]"
    finally:
        finish(second)


# Plants pool files of format 10 (the magic, the version, the pool id, zeros)
# for pools 1 and 7, then reaches them each way a program can, printing what
# each raises.
OTHER_FORMAT_PROGRAM = """
    import os, struct
    from tavik import Tensor, TensorPool
    tensors = f"/dev/shm/tavik_{os.environ['TAVIK_NAMESPACE']}/tensors"
    os.makedirs(tensors)
    for pool in (1, 7):
        with open(f"{tensors}/tensor_pool_{pool}", "wb") as f:
            f.write(struct.pack("<QII", 0x544156494B5F5450, 10, pool).ljust(65536, b"\\0"))
    for make in (lambda: Tensor([2]), lambda: TensorPool(1), lambda: TensorPool(7),
                 lambda: TensorPool(7, size_mb=1, max_slots=4)):
        try:
            make()
            print("made")
        except Exception as e:
            print(f"{type(e).__name__}: {e}")
"""


def test_a_pool_file_of_another_format_is_refused_naming_both_versions(namespace):
    out, err = program(OTHER_FORMAT_PROGRAM, namespace).communicate(timeout=TIMEOUT_S)
    lines = out.splitlines()
    assert len(lines) == 4, err
    for line, pool in zip(lines, (1, 1, 7, 7)):
        assert line == (
            "RuntimeError: Failed to create tensor pool: Configuration error: Tensor pool version mismatch: "
            "expected 11, got 10 (the file was made by another release of tavik; remove it with `tavik clean --shm` "
            "once no program of that release uses it). Common causes: pool size too large, insufficient system "
            "memory, or invalid tensor dimensions")


# One process's pools, each made one way and then let go of: which files are
# there while the process goes on (its own namespace's tensors directory).
POOLS_LET_GO = r"""
import gc, os, numpy, tavik
tensors = f"/dev/shm/tavik_{os.environ['TAVIK_NAMESPACE']}/tensors"

def made(make):
    value = make()
    before = set(os.listdir(tensors))
    del value
    gc.collect()
    return sorted(before - set(os.listdir(tensors)))  # the files that went

def tensor_topic():
    topic = tavik.Topic(tavik.Tensor, endpoint="tensors_let_go")
    topic.send(tavik.Tensor([4], "uint8"))
    return topic

print(made(lambda: tavik.TensorPool(1, size_mb=16, max_slots=8)))
print(made(lambda: tavik.Tensor([4], "uint8")))
print(made(lambda: tavik.Image.from_numpy(numpy.zeros((4, 4, 3), numpy.uint8))))
print(made(lambda: tavik.PointCloud.from_numpy(numpy.zeros((4, 3), numpy.float32))))
print(len(made(lambda: tavik.TensorPool(7, size_mb=16, max_slots=8))), len(made(tensor_topic)))
"""


def test_pool_1_and_the_images_pool_stay_with_the_process_and_others_go():
    child = run_in_own_namespace(POOLS_LET_GO)
    assert child.returncode == 0, child.stderr
    # Pool 1 and the images' pool stay, however they were reached; pool 7 and
    # a Tensor topic's pool go with their last holder.
    assert child.stdout.splitlines() == ["[]", "[]", "[]", "[]", "1 1"], child.stdout
    readme = " ".join((pathlib.Path(__file__).resolve().parents[3] / "README.md").read_text().split())
    assert ("Two pools stay with a process, once it has used them, until it ends, whatever it drops: tensor pool 1 "
            "(that of `Tensor(...)` and every other tensor made without a `TensorPool`, also when the process "
            "reached it through `TensorPool(1)` or `Tensor.from_descriptor(1, d)`), and the pool of images, point "
            "clouds and depth images once the process has made one of them") in readme
