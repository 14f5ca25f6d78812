"""However a run ends, what it made in /dev/shm goes with it: the presence
files of its nodes and its control topic with the topic's meta file. What
stays is what the README lists for outside readers (the log rings and the
scheduler registry). Each case runs a program in a namespace of its own and
ends it the way the case names, the forced exit after Ctrl+C included."""

import os
import shutil
import signal
import subprocess
import sys
import textwrap
import time
import uuid

import pytest

RT_INIT_RAISES = """
    import tavik
    class Camera:
        name = "camera"
        rate = 50.0                                   # a real-time node
        def init(self): raise RuntimeError("no camera")
        def tick(self): pass
        def shutdown(self): pass
    s = tavik.Scheduler()
    s.add(Camera())
    s.run_for(1.5)                                    # long enough for a presence refresh
"""

REPLAYED = """
    import glob, os, tavik
    class Sensor:
        name = "sensor"
        def init(self): self.out = tavik.Topic(tavik.CmdVel)
        def tick(self): self.out.send(tavik.CmdVel(1.0, 0.0))
        def shutdown(self): pass
    cfg = tavik.SchedulerConfig()
    cfg.recording_enabled = True
    recorder = tavik.Scheduler(config=cfg)
    recorder.add(Sensor())
    recorder.run_for(0.3)
    del recorder
    recorded = glob.glob(os.path.join(os.environ["XDG_DATA_HOME"], "tavik/recordings/*/sensor@*.tavik"))
    live = tavik.Scheduler()
    live.add_replay(recorded[0])
    live.run_for(1.5)
"""

BLOCKED_TICK = """
    import sys, time, tavik
    class Driver:
        name = "driver"
        def init(self): pass
        def tick(self):
            print("ready", flush=True)
            time.sleep(60)                             # never returns in time
        def shutdown(self): pass
    s = tavik.Scheduler()
    if sys.argv[1] == "rt":
        s.node(Driver()).rate(100).build()
    else:
        s.add(Driver())
    s.run()
"""

TICKING = """
    import signal, time, tavik
    class N:
        name = "n"
        ticks = 0
        def init(self): pass
        def tick(self):
            N.ticks += 1
            if N.ticks == 3:
                print("ready", flush=True)
        def shutdown(self): pass
    s = tavik.Scheduler()
    s.add(N())
    try:
        s.run()
    except KeyboardInterrupt:
        pass
    signal.signal(signal.SIGINT, signal.SIG_DFL)       # the next Ctrl+C ends the program outright
    time.sleep(10)
"""


def interrupt_once(pid):
    os.kill(pid, signal.SIGINT)


def interrupt_many(pid):
    for _ in range(200):
        try:
            os.kill(pid, signal.SIGINT)
        except ProcessLookupError:
            return
        time.sleep(0.005)


# (program, its argument, how it is ended once it printed "ready", the exit
# statuses it may end with)
CASES = {
    "rt_init_raised": (RT_INIT_RAISES, "", None, {0}),
    "add_replay": (REPLAYED, "", None, {0}),
    "ctrl_c_blocked_rt_tick": (BLOCKED_TICK, "rt", interrupt_once, {0}),
    "ctrl_c_blocked_tick_forced_exit": (BLOCKED_TICK, "main", interrupt_once, {130}),
    # The first ends the run; a later one ends the program, which never
    # drops its scheduler.
    "many_sigints": (TICKING, "", interrupt_many, {0, 1, -signal.SIGINT}),
}


@pytest.mark.parametrize("case", list(CASES))
def test_every_way_a_run_ends_removes_its_presence_files_and_control_topic(tmp_path, case):
    program, arg, end, statuses = CASES[case]
    ns = "leftovers_" + uuid.uuid4().hex[:10]
    directory = f"/dev/shm/tavik_{ns}"
    env = dict(os.environ, TAVIK_NAMESPACE=ns, HOME=str(tmp_path), XDG_DATA_HOME=str(tmp_path / "data"))
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(program), arg], env=env, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, text=True)
    try:
        if end:
            while (line := child.stdout.readline()) and line.strip() != "ready":
                pass
            assert line.strip() == "ready", "the program ended before it was ready"
            end(child.pid)
        out, _ = child.communicate(timeout=60)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    try:
        assert child.returncode in statuses, out
        left = sorted(os.path.relpath(os.path.join(root, n), directory)
                      for root, _, names in os.walk(directory) for n in names)
        assert set(left) <= {"logs", "error_logs", "scheduler/Scheduler"}, left
    finally:
        shutil.rmtree(directory, ignore_errors=True)
