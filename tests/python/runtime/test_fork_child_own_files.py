"""A fork() child that does what every daemon does - closes every descriptor it
inherited (`os.closerange(3, 4096)`) and opens files of its own, which get the
same numbers - keeps its files whole whatever it then does with the runtime,
which never closes, reads, writes or locks a descriptor that is not its own.
Its parent had a run (the wake-up pipe of Ctrl+C), a black box log, topics of
every kind (a fan-out endpoint's lock file among them) and an image in the
pool that the child's own images share. Each program runs as a process of its
own in a namespace of its own; the child's files are checked after it has
ended normally (the runtime's end included), and the parent's topics after
that."""

import time

import pytest

from helpers import run_in_own_namespace

PROGRAM = r"""
import gc, os, sys, tavik

step, out_dir = sys.argv[1:3]
os.chdir(os.path.dirname(out_dir))  # the black box log goes to ./.tavik
FILES = 64

class Node:
    def __init__(self, name): self.name = name
    def init(self): pass
    def tick(self): pass
    def shutdown(self): pass

s = tavik.Scheduler(name="parent", config=tavik.SchedulerConfig().blackbox_mb(1), verbose=False)
s.add(Node("worker"))
s.run_for(0.05)
cmd = tavik.Topic(tavik.CmdVel)
cmd.send(tavik.CmdVel(1.0, 0.5))
events = tavik.Topic("events")
events.send({"n": 1})
jpeg = tavik.Topic(tavik.CompressedImage)
jpeg.send(tavik.CompressedImage(data=b"\x01\x02"))
jpeg.recv()  # a subscriber of a serialized topic holds a fan-out endpoint
camera = tavik.Topic(tavik.Image)
image = tavik.Image(8, 8)
image.to_numpy()[:] = 7
camera.send(image)

pid = os.fork()
if pid == 0:
    os.closerange(3, 4096)
    paths = [os.path.join(out_dir, f"f{i}") for i in range(FILES)]
    files = [os.open(p, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600) for p in paths]
    for fd in files:
        os.write(fd, b"a")
    if step == "own_scheduler":
        own = tavik.Scheduler(name="child", verbose=False)
        own.add(Node("own"))
        own.run_for(0.05)
    elif step == "inherited_scheduler":
        s.run_for(0.05)
    elif step == "inherited_values":
        assert int(image.to_numpy().sum()) == 7 * image.to_numpy().size
        del cmd, events, jpeg, camera, image
        gc.collect()
        tavik.Topic(tavik.CmdVel).send(tavik.CmdVel(2.0, 0.0))
    elif step == "own_values":
        mine = tavik.Topic(tavik.Image, endpoint="mine")
        for i in range(4):
            own = tavik.Image(128, 128)
            own.to_numpy()[:] = i
            mine.send(own)
        assert mine.recv() is not None
        assert int(image.to_numpy().sum()) == 7 * image.to_numpy().size
    elif step == "grandchild":
        grandchild = os.fork()
        if grandchild == 0:
            for fd in files:
                os.write(fd, b"b")
            os._exit(0)
        os.waitpid(grandchild, 0)
    for fd in files:
        os.write(fd, b"c")
    # Every number still names the child's own file.
    wrong = [(fd, p) for fd, p in zip(files, paths) if os.readlink(f"/proc/self/fd/{fd}") != p]
    print("child wrong", wrong, flush=True)
    sys.exit(0)

_, status = os.waitpid(pid, 0)
print("child status", os.waitstatus_to_exitcode(status), flush=True)
camera.send(image)
print("parent topics", cmd.recv() is not None, events.recv() is not None, camera.recv() is not None, flush=True)
"""

STEPS = ["own_scheduler", "inherited_scheduler", "inherited_values", "own_values", "grandchild"]


@pytest.mark.parametrize("step", STEPS)
def test_a_child_that_closes_what_it_inherited_keeps_its_own_files(step, tmp_path):
    out_dir = tmp_path / "files"
    out_dir.mkdir()
    done = run_in_own_namespace(PROGRAM, step, str(out_dir), timeout=120)
    report = done.stdout + done.stderr[-3000:]
    assert done.returncode == 0, report
    assert "child status 0" in done.stdout, report
    assert "child wrong []" in done.stdout, report
    assert "parent topics True True True" in done.stdout, report
    expected = b"abc" if step == "grandchild" else b"ac"
    contents = {p.name: p.read_bytes() for p in out_dir.iterdir()}
    assert len(contents) == 64
    assert {name: data for name, data in contents.items() if data != expected} == {}, report


# The parent lets go of everything and ends while the child, whose program
# closed its holds of the pool files, lives on: the files go with the parent,
# and the child's next image and tensor are made in pool files opened anew.
PARENT_ENDS = r"""
import os, sys, time, tavik

out_dir = sys.argv[1]
image = tavik.Image(8, 8)
tensor = tavik.Tensor.zeros([16])
parent = os.getpid()
if os.fork() == 0:
    os.closerange(3, 4096)
    files = [os.open(os.path.join(out_dir, f"f{i}"), os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
             for i in range(64)]
    open(os.path.join(out_dir, "ready"), "w").close()
    deadline = time.monotonic() + 60
    while os.getppid() == parent and time.monotonic() < deadline:
        time.sleep(0.01)
    outcome = "parent still there"
    if os.getppid() != parent:
        try:
            mine = tavik.Image(64, 64)
            mine.to_numpy()[:] = 3
            tavik.Topic(tavik.Image, endpoint="mine").send(mine)
            own_tensor = tavik.Tensor.zeros([4096])
            outcome = f"made {int(mine.to_numpy().sum())} {own_tensor.numel}"
        except Exception as e:
            outcome = repr(e)
    for fd in files:
        os.write(fd, b"c")
    with open(os.path.join(out_dir, "outcome"), "w") as f:
        f.write(outcome)
    os._exit(0)
deadline = time.monotonic() + 60
while not os.path.exists(os.path.join(out_dir, "ready")) and time.monotonic() < deadline:
    time.sleep(0.01)
"""


def test_a_child_that_closed_its_holds_makes_values_after_its_parent_ended(tmp_path):
    out_dir = tmp_path / "files"
    out_dir.mkdir()
    done = run_in_own_namespace(PARENT_ENDS, str(out_dir), timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr[-3000:]
    outcome = out_dir / "outcome"
    deadline = time.monotonic() + 60
    while not outcome.exists() and time.monotonic() < deadline:
        time.sleep(0.01)
    assert outcome.read_text() == f"made {64 * 64 * 3 * 3} 4096"
    written = {p.name: p.read_bytes() for p in out_dir.iterdir() if p.name.startswith("f")}
    assert len(written) == 64 and set(written.values()) == {b"c"}
