"""A child made by fork() goes on with what the runtime holds process-wide and
with the objects it inherited, whatever the parent's other threads were doing
with them at the fork: it runs a scheduler of its own (a tick that fails
writes its crash report, Python callbacks take the interpreter lock), reads
and writes an inherited Params, looks up and updates an inherited
TransformFrame, and exits normally, never waiting for the parent's runs."""

import pytest

from helpers import FORK_BESIDE_BUSY_THREADS, run_in_own_namespace

# Each program starts four busy threads (`busy(i)`), then forks N times from
# its main thread; each child runs `child()`, whose answer (0: all is well)
# becomes its exit status through a normal exit. The parent waits for each
# child 3 s at most: a child's work takes a small fraction of that, and an
# exit step that waited for runs of the parent (4 s each) would exceed it.
# The first hung child ends the loop; the summary line is what the test reads.
PROGRAM = r"""
import os, select, signal, sys, threading, time
import tavik

N = int(sys.argv[1])
forks = hung = failed = 0
stop = threading.Event()

class Failing:
    # A node whose first tick fails.
    def __init__(self, name):
        self.name = name
        self.ticks = 0
    def init(self): pass
    def tick(self):
        self.ticks += 1
        if self.ticks == 1:
            raise RuntimeError("first tick fails")
    def shutdown(self): pass

def run_failing(name):
    s = tavik.Scheduler(verbose=False)
    s.add(Failing(name))
    s.run_for(0.02)

WORK

def fork_one():
    global forks, hung, failed
    sys.stdout.flush()
    sys.stderr.flush()
    pid = os.fork()
    if pid == 0:
        sys.exit(child())
    forks += 1
    fd = os.pidfd_open(pid)
    ended, _, _ = select.select([fd], [], [], 3)
    os.close(fd)
    if not ended:
        hung += 1
        os.kill(pid, signal.SIGKILL)
    _, status = os.waitpid(pid, 0)
    failed += bool(ended) and os.waitstatus_to_exitcode(status) != 0

def summary():
    return f"forks {forks} hung {hung} failed {failed}"
""" + FORK_BESIDE_BUSY_THREADS

# The parent's threads run schedulers whose node fails (the runs' list, the
# crash reports' rhythm and context, the safety hooks, signal handling, the
# callback lock and the queue of references dropped off it); the child runs
# one of its own with a node of the same name, whose failure is its first:
# its crash report is written.
SCHEDULER = r"""
def busy(i):
    while not stop.is_set():
        run_failing("camera")

def child():
    # Runs until the node has ticked: a loaded machine may end a run of
    # 0.02 s before its first tick.
    s = tavik.Scheduler(verbose=False)
    node = Failing("camera")
    s.add(node)
    while node.ticks == 0:
        s.run_for(0.02)
    with open(os.path.join(os.environ["TMPDIR"], f"tavik_crash_{os.getpid()}.log")) as f:
        return 0 if "first tick fails" in f.read() else 1
"""

# The parent's threads read and write the store the child inherits.
PARAMS = r"""
params = tavik.Params()

def busy(i):
    n = 0
    while not stop.is_set():
        n += 1
        params[f"busy_{i}"] = n
        params.get("max_speed")
        params.keys()

def child():
    params["child"] = 7
    return 0 if params.get("child") == 7 and "busy_0" in params.keys() else 1
"""

# Three of the parent's threads look transforms up and wait for them with the
# interpreter lock released (the name tables, the chain cache, the update
# notifier), two of them for a transform that never comes, woken by every
# update of the fourth, which also keeps the cache changing. The child
# updates a frame, adds one and looks up a chain through both.
TRANSFORM_FRAME = r"""
tf = tavik.TransformFrame()
tf.register_frame("world")
tf.register_frame("base", "world")
tf.register_frame("arm", "base")
tf.register_frame("lost")
tf.update_transform("base", tavik.Transform.from_translation([1.0, 0.0, 0.0]))
tf.update_transform("arm", tavik.Transform.from_translation([0.0, 1.0, 0.0]))

def busy(i):
    while not stop.is_set():
        if i < 2:
            try:
                tf.wait_for_transform("lost", "world", timeout_sec=0.2)
            except Exception:
                pass
        elif i == 2:
            tf.wait_for_transform("arm", "world", timeout_sec=1.0)
        else:
            tf.update_transform("base", tavik.Transform.from_translation([1.0, 0.0, 0.0]))
            time.sleep(0)

def child():
    tf.update_transform("base", tavik.Transform.from_translation([2.0, 0.0, 0.0]))
    tf.register_frame("tool", "arm")
    tf.update_transform("tool", tavik.Transform.from_translation([0.0, 0.0, 3.0]))
    point = tf.transform_point("tool", "world", [0.0, 0.0, 0.0])
    return 0 if [round(v, 6) for v in point] == [2.0, 1.0, 3.0] else 1
"""


# A thread of the parent may hold any of the locks the runtime keeps
# process-wide or per object at the fork: hundreds of forks beside busy
# threads, each child using the same things, none may hang or fail.
@pytest.mark.parametrize("work, forks", [(SCHEDULER, 200), (PARAMS, 100), (TRANSFORM_FRAME, 500)],
                         ids=["scheduler", "params", "transform_frame"])
def test_fork_children_go_on_whatever_the_parents_threads_hold(project_dir, work, forks):
    out = run_in_own_namespace(PROGRAM.replace("WORK", work), str(forks), timeout=240)
    assert out.returncode == 0, out.stderr[-2000:]
    assert f"forks {forks} hung 0 failed 0\n" in out.stdout, out.stdout[-2000:]
