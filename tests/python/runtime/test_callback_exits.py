"""SystemExit and KeyboardInterrupt raised by a node callback on any thread end
the run, never the thread they were raised on: a KeyboardInterrupt's run
returns, and a SystemExit comes out of the run call once the run has ended, so
the program ends with the status it asked for; a thread that a run left
behind inside Python does not touch the interpreter once it exits. Each case
runs in a child process, whose exit status and output are the evidence."""

import os
import signal
import subprocess
import sys
import time

import pytest

ROOT = os.geteuid() == 0

NODE = """
import sys, time
import tavik

RAISE_IN, ERROR = {where!r}, {error}

class Node:
    name = "n"

    def init(self):
        if RAISE_IN == "init":
            raise ERROR

    def tick(self):
        time.sleep(0.01)  # over its budget and deadline
        if RAISE_IN == "tick":
            raise ERROR

    def shutdown(self):
        pass

    def enter_safe_state(self):
        if RAISE_IN == "enter_safe_state":
            raise ERROR

sched = tavik.Scheduler()
sched.add(Node(), rate=50, budget=0.001, deadline=0.002, on_miss=tavik.Miss.SAFE_MODE)
started = time.monotonic()
try:
    sched.run_for(30.0)
finally:
    print("run ended early:", time.monotonic() - started < 20.0, flush=True)
"""


def run_child(script, timeout=60, interrupt_after=None):
    child = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        if interrupt_after is not None:
            time.sleep(interrupt_after)
            child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=timeout)
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
    return child.returncode, out, err


# As root a node with a budget runs on the real-time thread; otherwise on the
# scheduler's thread. Either way the callback's exception ends the run, and a
# SystemExit then ends the program with its status.
@pytest.mark.parametrize("where,error,status", [
    ("enter_safe_state", "SystemExit(7)", 7),
    ("enter_safe_state", "KeyboardInterrupt()", 0),
    ("tick", "SystemExit(3)", 3),
    ("tick", "SystemExit('bye')", 1),
    ("init", "SystemExit(5)", 5),
])
def test_an_exiting_callback_ends_the_run_and_the_program_as_asked(where, error, status):
    code, out, err = run_child(NODE.format(where=where, error=error))
    assert code == status, err
    assert "run ended early: True" in out, out + err
    if error == "SystemExit('bye')":
        assert err.splitlines()[-1] == "bye", err
    assert "Fatal Python error" not in err
    if where == "enter_safe_state":
        assert "[tavik] node 'n' raised in enter_safe_state; the node may not be safe" in err


SPINNER = """
import tavik

class Spinner:
    name = "spinner"

    def init(self):
        pass

    def tick(self):
        while True:  # never returns, holding the interpreter lock between switches
            pass

    def shutdown(self):
        pass

sched = tavik.Scheduler()
sched.add(Spinner(), rate=100, budget=0.005)
sched.run_for(0.5)
print("run returned", flush=True)
"""


@pytest.mark.skipif(not ROOT, reason="only root's budgeted nodes run on a thread a run can leave behind")
@pytest.mark.parametrize("interrupt_after", [None, 1.0], ids=["time limit", "ctrl+c"])
def test_a_tick_spinning_in_python_on_a_detached_thread_lets_the_process_end_cleanly(interrupt_after):
    code, out, err = run_child(SPINNER, interrupt_after=interrupt_after)
    assert "did not exit within 3s" in out + err
    assert "Fatal Python error" not in err
    assert code == 0, (code, err)
    assert "run returned" in out
