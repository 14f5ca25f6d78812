"""A fork() child ends as a plain Python child does, whatever threads of the
runtime its parent had running at the fork: the export thread of a scheduler
with an HTTP telemetry endpoint, the real-time line drain, and - forked from a
thread while the parent's main thread is in `run_for()` - the threads of that
run (each executor's, the presence writer, the watchdog, the signal reader).
The child runs nothing, the scheduler it inherited, or one of its own (with
file telemetry, beside a topic it opens and one it drops), then ends by
`sys.exit()`, by reaching its end, by an exception, by `os._exit()`, by a
signal, or through a grandchild that does the same. Its copies of the
parent's schedulers go as the child ends, and wait for none of the parent's
threads.

One program forks every child of its context in sequence and prints their
exit statuses; the same program without tavik gives a plain Python child's."""

import json
import os
import shutil
import subprocess
import sys
import uuid
from concurrent.futures import ThreadPoolExecutor

import pytest

from helpers import HttpListener

PROGRAM = r"""
import json, os, signal, sys, threading, time

context, plain, http_url, spool = sys.argv[1], sys.argv[2] == "plain", sys.argv[3], sys.argv[4]
ACTIONS = ["nothing", "inherited", "own"]
ENDINGS = ["sys_exit", "end", "raise", "os_exit", "signal", "grandchild"]
if not plain:
    import tavik

class Idle:
    def __init__(self, name): self.name = name
    def init(self): pass
    def tick(self): pass
    def shutdown(self): pass

class Sender(Idle):
    # Sends on its event topic, opened in the process it ticks in.
    def __init__(self, name, events):
        super().__init__(name)
        self.events, self.opened = events, {}
    def tick(self):
        if os.getpid() not in self.opened:
            self.opened[os.getpid()] = tavik.Topic(tavik.CmdVel, endpoint=self.events)
        self.opened[os.getpid()].send(tavik.CmdVel(1.0, 0.0))

def with_every_executor(s, prefix):
    s.add(Idle(prefix + "main"))
    s.node(Idle(prefix + "rt")).rate(200).build()
    s.node(Idle(prefix + "compute")).compute().rate(200).build()
    s.node(Idle(prefix + "io")).async_io().rate(200).build()
    s.node(Sender(prefix + "sender", prefix + "events")).compute().rate(200).build()
    s.node(Idle(prefix + "event")).on(prefix + "events").build()
    s.node(Idle(prefix + "watched")).rate(200).watchdog(5.0).build()
    return s

if not plain:
    topic = tavik.Topic(tavik.CmdVel, endpoint="inherited.topic")
    topic.send(tavik.CmdVel(1.0, 0.0))
    # Its run is over: its export thread and the line drain live on.
    inherited = with_every_executor(tavik.Scheduler(name="inherited", telemetry=http_url, verbose=False), "i.")
    inherited.run_for(0.2)

def act(action):
    global topic
    if plain or action == "nothing":
        return
    if action == "inherited":
        inherited.run_for(0.05)
        return
    own = tavik.Scheduler(name="own", telemetry=f"{spool}/{os.getpid()}.json", verbose=False)
    own.add(Idle("o.main"))
    own.node(Idle("o.compute")).compute().rate(200).build()
    opened = tavik.Topic(tavik.CmdVel, endpoint="own.topic")
    opened.send(tavik.CmdVel(2.0, 0.0))
    topic = None  # the inherited topic goes
    own.run_for(0.05)

def end(ending, action):
    if ending == "sys_exit":
        sys.exit(3)
    if ending == "raise":
        raise RuntimeError("the child fails")
    if ending == "os_exit":
        os._exit(4)
    if ending == "signal":
        os.kill(os.getpid(), signal.SIGTERM)
        time.sleep(30)
    if ending == "grandchild":
        pid = os.fork()
        if pid == 0:
            act(action)
            sys.exit(5)
        sys.exit(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))

def children():
    # In a child: the (action, ending) it is to run; in the parent: None,
    # once every child has ended.
    for action in ACTIONS:
        for ending in ENDINGS:
            pid = os.fork()
            if pid == 0:
                return action, ending
            status = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
            # Into a file of its own: the runtime's threads write their lines
            # to the same standard output meanwhile.
            with open(os.path.join(spool, "statuses"), "a") as f:
                f.write(json.dumps([action, ending, status]) + "\n")
    return None

def in_child(case):
    act(case[0])
    end(case[1], case[0])  # returns only for "end"

if context == "after":
    case = children()
    if case:
        in_child(case)
else:
    run = None if plain else with_every_executor(tavik.Scheduler(name="running", telemetry=http_url, verbose=False), "r.")
    def forker():
        if not plain:
            while not run.is_running():
                time.sleep(0.01)
            time.sleep(0.1)  # every thread of the run at work
        case = children()
        if case:
            in_child(case)
        elif run:
            run.stop()
    thread = threading.Thread(target=forker)
    thread.start()
    if run:
        run.run_for(120.0)
    thread.join()
"""


def run_program(context, plain, url, spool):
    ns = "forkthreads_" + uuid.uuid4().hex[:10]
    spool = spool / f"{context}_{'plain' if plain else 'tavik'}"
    spool.mkdir()
    program = spool / "program.py"
    program.write_text(PROGRAM)
    try:
        out = subprocess.run([sys.executable, str(program), context, "plain" if plain else "tavik", url, str(spool)],
                             env=dict(os.environ, TAVIK_NAMESPACE=ns), capture_output=True, text=True, timeout=180)
    finally:
        shutil.rmtree(f"/dev/shm/tavik_{ns}", ignore_errors=True)
    statuses = {}
    for line in (spool / "statuses").read_text().splitlines() if (spool / "statuses").exists() else []:
        action, ending, status = json.loads(line)
        statuses[(action, ending)] = status
    return out, statuses


@pytest.mark.parametrize("context", ["after", "during"])
def test_a_fork_child_ends_as_a_plain_child_whatever_runtime_threads_its_parent_had(tmp_path, context):
    listener = HttpListener(b"HTTP/1.1 204 No Content\r\n\r\n")
    url = f"http://127.0.0.1:{listener.port}/metrics"
    try:
        with ThreadPoolExecutor(2) as pool:
            runs = list(pool.map(lambda plain: run_program(context, plain, url, tmp_path), [False, True]))
    finally:
        listener.close()
    (out, statuses), (plain_out, plain_statuses) = runs
    shown = f"{out.stdout[-3000:]}{out.stderr[-6000:]}"
    assert plain_out.returncode == 0, plain_out.stderr
    assert len(plain_statuses) == 18, plain_out.stdout
    assert out.returncode == 0, shown
    for (action, ending), plain_status in plain_statuses.items():
        assert statuses.get((action, ending)) == plain_status, (action, ending, shown)
    for fault in ("terminate called", "Panic:", "Fatal Python error"):
        assert fault not in out.stderr, shown
