"""Ctrl+C and SIGTERM after a run keep the program's latest setting: a
handler that faulthandler, `signal.signal` or a C extension puts in place
during a run stays after it, and one such a library puts back (the run's own
handler, which it found in place) acts as the signal's setting before that
run (the default ends the program by the signal, a Python handler is called,
an ignored signal is ignored). Each case is a program of its own that changes
the signal and undoes the change at given moments around and inside its runs,
then sends the signal to its main thread; the table says what it meets."""

import os
import signal
from concurrent.futures import ThreadPoolExecutor

import pytest

from helpers import run_in_own_namespace

# argv: the signal's name; who changes it ("faulthandler", "signal": a Python
# handler, "cext": sigaction through ctypes, saving the disposition in place
# and putting it back later, with libc's _exit as its handler, which ends the
# process with the signal's number as status); when the change is made
# ("before" the runs, in the changer node's first "init") and undone ("tick":
# the changer node's second tick, "run2": the second run's first init,
# "after" the runs, "never"); where the runs go ("main": one run on the main
# thread, "worker": on a thread, "consecutive": the changer's scheduler runs
# twice, "two schedulers": another scheduler runs after it, "nested": the
# changer's run is made inside a tick of another scheduler's run, "fork": the
# changer node forks at its third tick, and the child carries on from the
# run's return); the signal's setting before it all ("default", "handler",
# "ignored").
CHANGES = r"""
import ctypes, faulthandler, os, signal, sys, threading, tavik

signame, who, set_at, undo_at, where, before = sys.argv[1:]
signo = getattr(signal, signame)
parent = os.getpid()

def programs_handler(n, frame):
    print("program's handler", flush=True)

def other_handler(n, frame):
    print("other handler", flush=True)

if before == "handler":
    signal.signal(signo, programs_handler)
elif before == "ignored":
    signal.signal(signo, signal.SIG_IGN)

class Sigaction(ctypes.Structure):
    _fields_ = [("handler", ctypes.c_void_p), ("mask", ctypes.c_ulong * 16), ("flags", ctypes.c_int),
                ("restorer", ctypes.c_void_p)]

libc = ctypes.CDLL(None, use_errno=True)
libc.sigaction.argtypes = [ctypes.c_int, ctypes.POINTER(Sigaction), ctypes.POINTER(Sigaction)]
extension = Sigaction(handler=ctypes.cast(libc._exit, ctypes.c_void_p).value)
saved = Sigaction()
saved_python = []

def change():
    if who == "faulthandler":
        faulthandler.register(signo)
    elif who == "signal":
        saved_python.append(signal.signal(signo, other_handler))
    else:
        assert libc.sigaction(signo, ctypes.byref(extension), ctypes.byref(saved)) == 0

def undo():
    if who == "faulthandler":
        faulthandler.unregister(signo)
    elif who == "signal":
        signal.signal(signo, saved_python.pop())
    else:
        assert libc.sigaction(signo, ctypes.byref(saved), None) == 0

class Changer:
    name = "changer"
    def __init__(self):
        self.inits = 0
        self.ticks = 0
    def init(self):
        self.inits += 1
        if self.inits == 1 and set_at == "init":
            change()
        if self.inits == 2 and undo_at == "run2":
            undo()
    def tick(self):
        self.ticks += 1
        if self.ticks == 2 and undo_at == "tick":
            undo()
        if self.ticks == 3 and where == "fork":
            os.fork()
        if self.ticks >= 3:
            changers.stop()
    def shutdown(self):
        pass

class Plain:
    def __init__(self, name, scheduler, inner=None):
        self.name = name
        self.scheduler = scheduler
        self.inner = inner
    def init(self):
        if where == "two schedulers" and undo_at == "run2":
            undo()
    def tick(self):
        if self.inner:
            self.inner.run()
        self.scheduler.stop()
    def shutdown(self):
        pass

def run(scheduler):
    if where == "worker":
        t = threading.Thread(target=scheduler.run)
        t.start()
        t.join()
    else:
        scheduler.run()

changers = tavik.Scheduler(name="changers", verbose=False)
changers.add(Changer())
if set_at == "before":
    change()
if where == "nested":
    outer = tavik.Scheduler(name="outer", verbose=False)
    outer.add(Plain("outer", outer, changers))
    run(outer)
else:
    run(changers)
if where == "consecutive":
    run(changers)
elif where == "two schedulers":
    other = tavik.Scheduler(name="other", verbose=False)
    other.add(Plain("plain", other))
    run(other)
if where == "fork" and os.getpid() == parent:
    print("child status", os.waitstatus_to_exitcode(os.wait()[1]), flush=True)
    sys.exit(0)
if undo_at == "after":
    undo()
print("sending", flush=True)
try:
    # To this thread: met before the call returns.
    signal.pthread_kill(threading.get_ident(), signo)
    for _ in range(1000):
        pass
except KeyboardInterrupt:
    print("KeyboardInterrupt", flush=True)
print("went on", flush=True)
sys.stdout.flush()
os._exit(0)
"""

SIGNALS = {"SIGINT": signal.SIGINT, "SIGTERM": signal.SIGTERM}


def met(child, signame):
    """What the program's signal met at its end."""
    signo = SIGNALS[signame]
    lines = child.stdout.splitlines()
    status = child.returncode
    for line in lines:
        if line.startswith("child status "):
            status = int(line.split()[-1])
    if "sending" in lines and status == -signo:
        return "ended by the signal"
    if "sending" in lines and status == signo:
        return "C extension's handler"
    if status != 0 or "went on" not in lines:
        return f"status {status}: {child.stdout}{child.stderr}"
    for seen in ("KeyboardInterrupt", "program's handler", "other handler"):
        if seen in lines:
            return seen
    if "most recent call first" in child.stderr:
        return "faulthandler"
    return "ignored"


def before_run(signame, before):
    """What the signal meets with its setting from before the runs."""
    if before == "handler":
        return "program's handler"
    if before == "ignored":
        return "ignored"
    return "KeyboardInterrupt" if signame == "SIGINT" else "ended by the signal"


KEPT = {"faulthandler": "faulthandler", "signal": "other handler", "cext": "C extension's handler"}


def check(cases):
    """Runs each case (signame, who, set_at, undo_at, where, before) as a
    program of its own, four at a time, and lists those whose signal met
    something else than expected."""
    def one(case):
        signame, who, set_at, undo_at, where, before = case
        child = run_in_own_namespace(CHANGES, *case, timeout=120)
        expected = KEPT[who] if undo_at == "never" else before_run(signame, before)
        return case, expected, met(child, signame)

    with ThreadPoolExecutor(4) as pool:
        results = list(pool.map(one, cases))
    wrong = [f"{case}: expected {expected!r}, met {got!r}" for case, expected, got in results if got != expected]
    assert not wrong, "\n".join(wrong)


WHO = ["faulthandler", "signal", "cext"]
# When the change is made and undone, with a single run on the main thread.
WHEN = [("init", "after"), ("before", "tick"), ("init", "never"), ("before", "after"), ("init", "tick")]


@pytest.mark.parametrize("signame", ["SIGINT", "SIGTERM"])
def test_a_run_leaves_the_programs_latest_setting(signame):
    check([(signame, who, set_at, undo_at, "main", "default") for who in WHO for set_at, undo_at in WHEN])


# The setting from before the run, whatever it was, is what the run's handler
# stands for once a library has put it back.
@pytest.mark.parametrize("signame", ["SIGINT", "SIGTERM"])
def test_a_handler_put_back_after_the_run_acts_as_the_setting_before_it(signame):
    check([(signame, who, set_at, undo_at, "main", before)
           for who in ("faulthandler", "cext") for set_at, undo_at in [("init", "after"), ("before", "tick")]
           for before in ("handler", "ignored")])


# Runs on a worker thread (where `signal.signal` cannot be called), two runs
# in turn (of one scheduler or of two), a run inside another's tick, and a
# child forked during the run.
@pytest.mark.parametrize("where", ["worker", "consecutive", "two schedulers", "nested", "fork"])
def test_the_programs_latest_setting_holds_wherever_the_runs_go(where):
    when = [("init", "after"), ("before", "tick"), ("init", "never")]
    if where in ("consecutive", "two schedulers"):
        when.append(("init", "run2"))
    who = [w for w in WHO if where != "worker" or w != "signal"]
    check([(signame, w, set_at, undo_at, where, "default")
           for signame in ("SIGINT", "SIGTERM") for w in who for set_at, undo_at in when])
