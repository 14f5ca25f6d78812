"""Ctrl+C and SIGTERM during a run stop it cleanly and leave the interpreter's
own signal handling in place afterwards, also when SIGTERM comes while the
run initialises its nodes; a failing Python node writes a crash report. Each
case runs in a process of its own."""

import os
import shutil
import signal
import subprocess
import sys

import pytest

from helpers import held_files_left, run_in_own_namespace

RUN_UNTIL_SIGNALLED = r"""
import os, signal, time, tavik

class Node:
    name = "counter"
    ticks = 0
    def init(self): pass
    def tick(self):
        self.ticks += 1
        if self.ticks == 3:
            print("ready", flush=True)
    def shutdown(self): pass

before_int = signal.getsignal(signal.SIGINT)
before_term = signal.getsignal(signal.SIGTERM)
s = tavik.Scheduler()
s.add(Node())
s.run_for(20.0)
print("run returned", flush=True)
print(s.status(), flush=True)
assert signal.getsignal(signal.SIGINT) is before_int
assert signal.getsignal(signal.SIGTERM) == before_term
try:
    os.kill(os.getpid(), signal.SIGINT)
    time.sleep(5)
except KeyboardInterrupt:
    print("KeyboardInterrupt after the run", flush=True)
"""


def run_and_signal(signo):
    child = subprocess.Popen([sys.executable, "-c", RUN_UNTIL_SIGNALLED], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    try:
        seen = []
        while not seen or seen[-1] != "ready\n":
            line = child.stdout.readline()
            assert line, "the child ended before its node ticked"
            seen.append(line)
        child.send_signal(signo)
        out, err = child.communicate(timeout=30)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    return child.returncode, "".join(seen) + out, err


@pytest.mark.parametrize(
    "signo, line, reason",
    [
        (signal.SIGINT, "Ctrl+C received! Shutting down TAVIK scheduler...", "Ctrl+C received"),
        (signal.SIGTERM, "SIGTERM received! Shutting down TAVIK scheduler...", "SIGTERM received"),
    ],
)
def test_a_signal_stops_the_run_and_python_handles_the_next_one(signo, line, reason):
    code, out, err = run_and_signal(signo)
    assert code == 0, err
    assert line in out
    assert f"  Last run ended: {reason}" in out.split("\n")  # the status() printed after the run
    assert "Scheduler shutdown complete" in out
    assert "run returned" in out
    assert "KeyboardInterrupt after the run" in out
    assert "Force terminating" not in out


CRASHING = r"""
import tavik

class Wheel:
    name = "wheel"
    def init(self): pass
    def tick(self): raise ValueError("wheel jammed")
    def shutdown(self): pass

s = tavik.Scheduler(name="rover")
s.add(Wheel(), failure_policy="fatal")
s.run_for(5.0)
"""


# Python keeps a column for each line of a traceback unless told not to.
@pytest.mark.parametrize("ranges, column", [(None, 21), ("1", 0)], ids=["column", "no column kept"])
def test_a_failing_python_node_writes_a_crash_report(tmp_path, ranges, column):
    env = dict(os.environ, TMPDIR=str(tmp_path))
    env.pop("PYTHONNODEBUGRANGES", None)
    if ranges:
        env["PYTHONNODEBUGRANGES"] = ranges
    child = subprocess.run([sys.executable, "-c", CRASHING], capture_output=True, text=True, timeout=60, env=env)
    assert child.returncode == 0, child.stderr
    (report,) = tmp_path.glob("tavik_crash_*.log")
    pid = report.name[len("tavik_crash_"):-len(".log")]
    lines = report.read_text().split("\n")
    assert lines[-1] == "" and len(lines) == 9, lines  # eight lines, each ended by a line feed
    assert lines[:4] == ["=== TAVIK Crash Report ===", "Scheduler: rover", f"PID: {pid}", "Thread: main"]
    # Where the Python code raised (line 7 of the program, its column 1-based:
    # the `raise`), not where the runtime caught it.
    assert lines[4] == f"Location: <string>:7:{column}"
    # The panic on its one line, the traceback's lines after the exception.
    assert lines[5].startswith("Panic: Python node 'wheel' tick failed: ValueError: wheel jammed | "), lines[5]
    assert 'File "<string>", line 7, in tick' in lines[5]
    assert lines[6:8] == ["Blackbox flushed: false", "==========================="]
    assert oct(report.stat().st_mode & 0o777) == "0o600"
    assert "=== TAVIK Crash Report ===" in child.stderr



FORK_IN_A_TICK = r"""
import os, signal, sys, time, tavik

class Forker:
    name = "forker"
    child = None
    def init(self): pass
    def tick(self):
        if self.child is not None:
            return
        pid = os.fork()
        if pid == 0:  # the parent's run is not active here
            try:
                os.kill(os.getpid(), signal.SIGINT)
                time.sleep(5)
                os._exit(1)  # Ctrl+C was swallowed
            except KeyboardInterrupt:
                os._exit(0)
        self.child = pid
    def shutdown(self): pass

node = Forker()
s = tavik.Scheduler()
s.add(node)
s.run_for(0.3)
_, status = os.waitpid(node.child, 0)
print("child exit", os.waitstatus_to_exitcode(status), flush=True)
"""


def test_a_child_forked_during_a_run_gets_ctrl_c_back():
    done = subprocess.run([sys.executable, "-c", FORK_IN_A_TICK], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert "child exit 0" in done.stdout, done.stdout + done.stderr


# SIGTERM while a run initialises its nodes: the first node is initialised,
# the second loads (its init waits for a gate the test opens once SIGTERM is
# sent, and then until the signal is no longer pending), the third comes
# after it.
SIGTERM_DURING_INIT = r"""
import os, sys, time, tavik

call, gate = sys.argv[1], sys.argv[2]

def sigterm_pending():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(("SigPnd:", "ShdPnd:")) and int(line.split()[1], 16) & (1 << 14):
                return True
    return False

class Node:
    def __init__(self, name, loads=False):
        self.name = name
        self.loads = loads
    def init(self):
        print("init", self.name, flush=True)
        if self.loads:
            print("loading", flush=True)
            deadline = time.monotonic() + 60
            while (not os.path.exists(gate) or sigterm_pending()) and time.monotonic() < deadline:
                time.sleep(0.01)
    def tick(self):
        print("tick", self.name, flush=True)
    def shutdown(self):
        print("shutdown", self.name, flush=True)

s = tavik.Scheduler()
for node in (Node("first"), Node("model", loads=True), Node("third")):
    s.add(node)
if call == "run_for":
    s.run_for(30.0)
elif call == "tick":
    s.tick(["first", "model", "third"])
else:
    s.run()
print("call returned", flush=True)
print(s.status(), flush=True)
"""


@pytest.mark.parametrize("call", ["run_for", "run", "tick"])
def test_sigterm_while_the_nodes_initialise_ends_the_run(call, tmp_path):
    namespace = f"sigterm_init_{os.getpid()}_{call}"
    gate = tmp_path / "gate"
    env = dict(os.environ, TAVIK_NAMESPACE=namespace)
    child = subprocess.Popen([sys.executable, "-c", SIGTERM_DURING_INIT, call, str(gate)], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=env)
    try:
        seen = []
        while not seen or seen[-1] != "loading\n":
            line = child.stdout.readline()
            assert line, "the child ended before its second node loaded: " + "".join(seen) + child.stderr.read()
            seen.append(line)
        child.send_signal(signal.SIGTERM)
        gate.write_text("")
        out, err = child.communicate(timeout=60)
        out = "".join(seen) + out
        nodes_dir = f"/dev/shm/tavik_{namespace}/nodes"
        left = os.listdir(nodes_dir) if os.path.isdir(nodes_dir) else []
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
        shutil.rmtree(f"/dev/shm/tavik_{namespace}", ignore_errors=True)
    # The run ended as SIGTERM ends it in its loop: the initialised nodes shut
    # down, no node initialised or ticked after the signal, the call returned.
    assert child.returncode == 0, out + err
    lines = out.splitlines()
    assert [line for line in lines if line.split(" ")[0] in ("init", "tick", "shutdown")] == [
        "init first", "init model", "shutdown first", "shutdown model"], out + err
    assert "SIGTERM received! Shutting down TAVIK scheduler..." in lines
    assert "  Last run ended: SIGTERM received" in lines
    assert "call returned" in lines
    assert "Force terminating" not in out
    assert left == []


# The signal named is registered with faulthandler before the run, and again
# by the node's first tick, which then sends it to the process; the run goes
# on to its end. After the run the signal is sent once more.
FAULTHANDLER_REGISTERED_AGAIN = r"""
import faulthandler, os, signal, sys, time, tavik

signo = getattr(signal, sys.argv[1])
faulthandler.register(signo)

class Node:
    name = "registrar"
    ticks = 0
    def init(self): pass
    def tick(self):
        self.ticks += 1
        if self.ticks == 1:
            faulthandler.register(signo)
            os.kill(os.getpid(), signo)
    def shutdown(self): pass

s = tavik.Scheduler(verbose=False)
s.add(Node())
s.run_for(0.3)
print("status:", [line.strip() for line in s.status().splitlines() if "Last run ended" in line], flush=True)
os.kill(os.getpid(), signo)
time.sleep(0.1)
print("went on after the run", flush=True)
"""


# The registration made during the run takes the signal in place of the
# run's own handler: the run goes on and names no signal; after the run the
# signal has the handler it had before the run.
@pytest.mark.parametrize("signame", ["SIGINT", "SIGTERM"])
def test_a_faulthandler_registration_made_again_during_a_run_takes_the_signal(signame):
    child = run_in_own_namespace(FAULTHANDLER_REGISTERED_AGAIN, signame, inspect=held_files_left)
    assert child.returncode == 0, child.stdout + child.stderr
    assert child.stdout.splitlines() == ["status: []", "went on after the run"], child.stdout + child.stderr
    assert child.stderr.count("most recent call first") == 2, child.stderr
    assert child.inspected == [], child.inspected
