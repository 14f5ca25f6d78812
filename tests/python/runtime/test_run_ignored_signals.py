"""A signal the program ignores stays ignored during a run: SIGINT or SIGTERM
ignored from the start (as a shell starts a background job) or set to SIG_IGN
by the program, before the run or during it, neither stops the run nor is
taken by it, and the run leaves the setting as it found it. A signal the
program stops ignoring during a run is the run's from then on. Each case runs
in a process of its own; its node sends the signal to its own process."""

import signal
import subprocess
import sys

import pytest

IGNORING = r"""
import os, signal, sys, tavik

signo = getattr(signal, sys.argv[1])
when = sys.argv[2]

def ignored():
    with open("/proc/self/status") as f:
        mask = next(int(l.split()[1], 16) for l in f if l.startswith("SigIgn:"))
    return bool(mask & (1 << (signo - 1)))

def handler(*args):
    print("program's handler", flush=True)

if when == "before":
    signal.signal(signo, signal.SIG_IGN)

class Node:
    name = "node"
    ticks = 0
    def init(self):
        if when == "during":
            signal.signal(signo, signal.SIG_IGN)
        elif when == "stops ignoring":
            signal.signal(signo, handler)
    def tick(self):
        self.ticks += 1
        if self.ticks == 3:
            print("ignored in the run:", ignored(), flush=True)
            os.kill(os.getpid(), signo)
    def shutdown(self): pass

print("ignored before:", ignored(), flush=True)
s = tavik.Scheduler()
s.add(Node())
s.run_for(0.3)
print("ignored after:", ignored(), signal.getsignal(signo) is signal.SIG_IGN, flush=True)
print(s.status(), flush=True)
"""

# A shell ignores the signal and starts the program with it ignored.
INHERITED = ["sh", "-c", 'trap "" INT TERM; exec "$@"', "sh"]


@pytest.mark.parametrize("signame, line", [("SIGINT", "Ctrl+C received!"), ("SIGTERM", "SIGTERM received!")])
@pytest.mark.parametrize("when", ["inherited", "before", "during"])
def test_an_ignored_signal_stays_ignored_during_a_run(signame, line, when):
    argv = [sys.executable, "-c", IGNORING, signame, when]
    if when == "inherited":
        argv = INHERITED + argv
    child = subprocess.run(argv, capture_output=True, text=True, timeout=60)
    assert child.returncode == 0, child.stdout + child.stderr
    out = child.stdout.split("\n")
    assert ("ignored before: True" in out) == (when != "during")
    assert "ignored in the run: True" in out, child.stdout
    assert line not in child.stdout
    assert "Scheduler reached time limit of 300ms" in out
    assert not any(l.startswith("  Last run ended:") for l in out), child.stdout  # a normal end
    assert "ignored after: True True" in out


@pytest.mark.parametrize("signame, reason", [("SIGINT", "Ctrl+C received"), ("SIGTERM", "SIGTERM received")])
def test_a_signal_the_program_stops_ignoring_during_a_run_is_the_runs(signame, reason):
    argv = INHERITED + [sys.executable, "-c", IGNORING, signame, "stops ignoring"]
    child = subprocess.run(argv, capture_output=True, text=True, timeout=60)
    assert child.returncode == 0, child.stdout + child.stderr
    out = child.stdout.split("\n")
    assert "ignored before: True" in out
    assert "ignored in the run: False" in out, child.stdout
    assert f"  Last run ended: {reason}" in out, child.stdout
    assert "program's handler" not in out
    assert "ignored after: False False" in out
