"""An object that another thread keeps borrowed while it has the interpreter
lock released (a Rate it sleeps in, a message it sends with send_blocking()
on a full ring) when the program forks is the child's to use: the child, and a child of that child forked the same way,
changes and reads it at once. The parent's thread keeps its borrow: the
parent's other calls on the object are still refused while it lasts."""

import pytest

from helpers import run_in_own_namespace

# argv: the object, the generations of children. A thread holds the object
# borrowed (`hold()`, after `setup()` made what the process needs for it),
# and once another call is refused (`refused()`), the program forks; the
# child uses the object (`use()`, True when all went as it should) and,
# while generations are left, holds it and forks again the same way. Each process ends with status 0 when all went well, and prints
# what it saw.
PROGRAM = r"""
import os, sys, threading, time, tavik

what, generations = sys.argv[1], int(sys.argv[2])

if what == "rate":
    obj = tavik.Rate(0.2)  # a sleep of up to 5 s

    def setup():
        pass

    def hold():
        obj.sleep()

    def refused():
        try:
            obj.actual_hz()
        except RuntimeError as e:
            return str(e) == "Already mutably borrowed"
        return False

    def use():
        obj.reset()
        obj.is_late()
        return obj.period() == 5.0 and repr(obj) == "Rate(target=0.2Hz, actual=0.2Hz)"

    def release():
        pass

elif what == "message":
    obj = tavik.CmdVel(2.0, 0.0)
    ends = {}

    def setup():
        # A full ring of the process's own (a child cannot use the topics
        # it inherited).
        name = f"borrows_{os.getpid()}"
        ends["pub"] = tavik.Topic(tavik.CmdVel, capacity=2, endpoint=name)
        ends["sub"] = tavik.Topic(tavik.CmdVel, capacity=2, endpoint=name)
        assert ends["sub"].try_recv() is None
        while ends["pub"].try_send(tavik.CmdVel(1.0, 0.0)):
            pass

    def hold():
        ends["pub"].send_blocking(obj, 30.0)

    def refused():
        try:
            obj.linear = 3.0
        except RuntimeError as e:
            return str(e) == "Already borrowed"
        return False

    def use():
        obj.linear = 4.0
        return obj.linear == 4.0

    def release():
        ends["sub"].recv()  # room for the blocked send


def fork_beside_a_holder(left):
    setup()
    holder = threading.Thread(target=hold, daemon=True)
    holder.start()
    deadline = time.monotonic() + 30
    while not refused():
        assert time.monotonic() < deadline, "the holder never held the object"
        time.sleep(0.005)
    pid = os.fork()
    if pid == 0:
        ok = use()
        if ok and left > 1:
            ok = fork_beside_a_holder(left - 1)
        print(f"child {generations - left + 1} used it: {ok}", flush=True)
        os._exit(0 if ok else 1)
    status = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
    still_refused = refused()
    release()
    return status == 0 and still_refused


print(f"parent: {fork_beside_a_holder(generations)}", flush=True)
os._exit(0)
"""


@pytest.mark.parametrize("generations", [1, 2])
@pytest.mark.parametrize("what", ["rate", "message"])
def test_an_object_another_thread_kept_borrowed_is_the_childs_to_use(what, generations):
    out = run_in_own_namespace(PROGRAM, what, str(generations), timeout=120)
    want = [f"child {g} used it: True" for g in range(generations, 0, -1)] + ["parent: True"]
    assert out.returncode == 0 and out.stdout.splitlines() == want, out.stdout + out.stderr
