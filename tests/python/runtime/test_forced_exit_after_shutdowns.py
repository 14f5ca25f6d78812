"""The forced exit after Ctrl+C or SIGTERM comes only for nodes that are not
shut down 6 s after the signal: once every node of the calls the signal
reached is shut down, what those calls still do has bounds of its own (the
program's end waits up to 2 s for callbacks blocked outside Python, and up to
5 s for telemetry posts a peer never answers) and never ends the process by
force. Here the signal comes while the program's end shuts down a node
tick_once() left initialised, or while the program's end stops a run on a
daemon thread whose node, on an executor's thread, runs another scheduler
with a real-time node; a peer that takes connections and never answers holds
every telemetry post for its whole 5 s, and a node's init that a daemon
thread's tick_once() runs, blocked in a lock, holds the program's end for its
waits for calls and callbacks. Each program runs
as a process of its own, in a namespace of its own."""

import signal

import pytest

from test_call_signals import SIGNALLED, SIGNAL_LINE, run_and_signal

# `how`: "left" (a node tick_once() left initialised is shut down by the
# program's end) or the class of the daemon thread's run's node whose tick
# runs another scheduler ("event", "compute", "async_io", "rt").
END_HELD_AFTER_THE_SHUTDOWNS = SIGNALLED + r"""
import socket, threading, tavik

how, signo = sys.argv[1], int(sys.argv[2])

# Takes connections and never answers: each post waits 5 s for its answer.
peer = socket.socket()
peer.bind(("127.0.0.1", 0))
peer.listen(64)
endpoint = f"http://127.0.0.1:{peer.getsockname()[1]}/telemetry"

class Plain:
    def __init__(self, name):
        self.name = name
    def init(self): pass
    def tick(self): pass
    def shutdown(self):
        print(f"{self.name} shut down", flush=True)

class EndsAtExit(Plain):
    # Shut down by the program's end, which the signal reaches meanwhile.
    at_exit = False
    def shutdown(self):
        if EndsAtExit.at_exit:
            print("stopping", flush=True)
            signalled(signo)
        super().shutdown()

class Probe(Plain):
    # The inner run's node: ticks until the program's end interrupts it,
    # then waits for the signal.
    ticking = threading.Event()
    def tick(self):
        Probe.ticking.set()
        try:
            while True:
                time.sleep(0.005)
        except BaseException:
            print("stopping", flush=True)
            signalled(signo)

inner = tavik.Scheduler(telemetry=endpoint)
inner.add(Probe("probe"))
inner.node(Plain("inner_rt")).rate(100.0).build()

class Outer(Plain):
    nest = False
    def tick(self):
        if Outer.nest:
            inner.run_for(30.0)
            print("inner run returned", flush=True)

class Blocked(Plain):
    # Its init never returns: the program's end waits for it as long as it may.
    inside = threading.Event()
    def init(self):
        Blocked.inside.set()
        lock = threading.Lock()
        lock.acquire()
        lock.acquire()

s = tavik.Scheduler(telemetry=endpoint)
if how == "left":
    s.add(EndsAtExit("left"))
else:
    b = s.node(Outer("outer"))
    {"event": lambda: b.on("go"), "compute": b.compute, "async_io": b.async_io,
     "rt": lambda: b.rate(50.0)}[how]()
    b.build()
for _ in range(4):
    s.run_for(0.05)  # each run's end posts a snapshot: the peer holds the posts 20 s
if how == "left":
    EndsAtExit.at_exit = True
    s.tick_once()
else:
    Outer.nest = True
    threading.Thread(target=lambda: s.run_for(60.0), daemon=True).start()
    if how == "event":
        go = tavik.Topic("go")
        while not Probe.ticking.wait(0.05):
            go.send(1)
    Probe.ticking.wait(30)

blocked = tavik.Scheduler()
blocked.add(Blocked("blocked"))
threading.Thread(target=blocked.tick_once, daemon=True).start()
Blocked.inside.wait(30)
print("the program ends", flush=True)
"""

HOW = ["left", "event", "compute", "async_io", "rt"]


@pytest.mark.parametrize("how", HOW)
@pytest.mark.parametrize("signo", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
def test_a_signal_whose_nodes_are_shut_down_ends_no_process_by_force_whatever_the_end_then_waits_for(how, signo):
    code, lines, left = run_and_signal(END_HELD_AFTER_THE_SHUTDOWNS, [how, str(int(signo))], "stopping", signo,
                                       timeout=90)
    # The program's end takes the signal's status, as a run's end would.
    assert code == {signal.SIGINT: 130, signal.SIGTERM: 143}[signo], lines
    assert not any(line.startswith("Force terminating") for line in lines), lines
    assert SIGNAL_LINE[signo] in lines
    # Every node the signal reached was shut down once, after it. The node
    # whose shutdown the signal came in goes on with it at once, while the
    # signal's line comes from the thread that reads signals: its own line
    # "stopping", after which the signal was sent, marks when it came.
    after = lines[lines.index("stopping" if how == "left" else SIGNAL_LINE[signo]):]
    shut_down = ["left shut down"] if how == "left" else ["probe shut down", "inner_rt shut down", "outer shut down"]
    for line in shut_down:
        assert after.count(line) == 1, lines
    assert left == [], left
