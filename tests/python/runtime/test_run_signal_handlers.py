"""The program's own signal handlers run while a run blocks the main thread,
also when every node ticks on an executor thread: a handler may stop the
run, and an exception it raises ends the run and comes out of run(). A run
on another thread leaves the handlers to the main thread. Each case runs in
a process of its own."""

import subprocess
import sys

import pytest

# The rated node ticks on a real-time chain, so the main thread runs no
# Python during the run; its third tick sends SIGUSR1 to the process.
HANDLED_DURING_A_RUN = r"""
import os, signal, sys, threading, tavik

mode = sys.argv[1]

class Pinger:
    name = "pinger"
    rate = 50.0
    ticks = 0
    shutdowns = 0
    def init(self): pass
    def tick(self):
        self.ticks += 1
        if self.ticks == 3:
            os.kill(os.getpid(), signal.SIGUSR1)
    def shutdown(self):
        self.shutdowns += 1

s = tavik.Scheduler()
node = Pinger()
s.add(node)

def handler(signo, frame):
    print("handler on", threading.current_thread().name, flush=True)
    if mode == "raise":
        raise ValueError("raised by the handler")
    s.stop()

signal.signal(signal.SIGUSR1, handler)
if mode == "thread":
    runner = threading.Thread(target=s.run, name="runner")
    runner.start()
    while runner.is_alive():
        runner.join(0.05)
    result = "run ended on its thread"
else:
    try:
        result = s.run()
    except ValueError as e:
        result = f"{type(e).__name__}: {e}"
        print(s.status(), flush=True)
print("result:", result, flush=True)
print("shutdowns:", node.shutdowns, "nodes:", s.get_node_count(), flush=True)
"""


@pytest.mark.parametrize(
    "mode, result",
    [
        ("stop", "None"),
        ("raise", "ValueError: raised by the handler"),
        ("thread", "run ended on its thread"),
    ],
)
def test_a_signal_handler_runs_during_the_run(mode, result):
    # Without the handler running, the run would never end: the limit only
    # turns that hang into a failure.
    child = subprocess.run([sys.executable, "-c", HANDLED_DURING_A_RUN, mode], capture_output=True, text=True,
                           timeout=120)
    assert child.returncode == 0, child.stdout + child.stderr
    out = child.stdout
    assert "handler on MainThread" in out
    assert f"result: {result}\n" in out
    # The run ended as every run ends: its node shut down, the scheduler back.
    assert "shutdowns: 1 nodes: 1\n" in out
    assert "Scheduler shutdown complete" in out
    if mode == "raise":
        assert "Last run ended: ValueError raised in a signal handler" in out
