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

from helpers import PID_NAMESPACES, empty_dirs_left, files_left, held_files_left, run_until_ready, skip_without_pid_namespace

RUN_ENDS = """
    import tavik
    class N:
        name = "n"
        def init(self): pass
        def tick(self): pass
        def shutdown(self): pass
    s = tavik.Scheduler()
    s.add(N())
    s.run_for(0.3)
"""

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
    "run_ends": (RUN_ENDS, "", None, {0}),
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
    try:
        child, out = run_until_ready([sys.executable, "-c", textwrap.dedent(program), arg], env, timeout=60,
                                     when_ready=end and (lambda p: end(p.pid)))
        assert child.returncode in statuses, out
        left = files_left(directory)
        assert set(left) <= {"logs", "error_logs", "scheduler/Scheduler"}, left
        assert empty_dirs_left(directory) == [], files_left(directory)
    finally:
        shutil.rmtree(directory, ignore_errors=True)


# A program that never says it is ready, or says so and never ends, holds a
# test no longer than the helper's time limit: it is killed, and the helper
# raises.
@pytest.mark.parametrize("program", ["import time; time.sleep(30)",
                                     "import time; print('ready', flush=True); time.sleep(30)"])
def test_a_program_that_hangs_is_ended_at_the_time_limit(program):
    started = []
    with pytest.raises(subprocess.TimeoutExpired):
        run_until_ready([sys.executable, "-c", program], dict(os.environ), timeout=2,
                        when_ready=lambda p: started.append(p))
    assert all(p.poll() is not None for p in started)


def run_program(program, *args, tmp_path, timeout=90, signal_when_ready=None):
    """Runs `program` with `args` in a namespace of its own (Ctrl+C sent once
    it printed "ready", with `signal_when_ready`) and answers its exit
    status, its output and the files it left but those kept for readers
    outside it (held_files_left)."""
    ns = "leftovers_" + uuid.uuid4().hex[:10]
    directory = f"/dev/shm/tavik_{ns}"
    env = dict(os.environ, TAVIK_NAMESPACE=ns, HOME=str(tmp_path))
    try:
        child, out = run_until_ready([sys.executable, "-c", textwrap.dedent(program), *args], env, timeout=timeout,
                                     when_ready=signal_when_ready and (lambda p: p.send_signal(signal_when_ready)))
        return child.returncode, out, held_files_left(directory)
    finally:
        shutil.rmtree(directory, ignore_errors=True)


# A process forked during a run outlives the run and then ends: the run stays
# with the parent, so its control topic goes when the parent's run ends,
# whatever the child does and however it ends. The parent waits for the
# child and ends normally. Where the fork comes from: a node's tick on the
# scheduler's thread (the child leaves the run and its program ends
# normally), a node's shutdown on the worker thread that runs the scheduler
# (the child's thread returns from the run and ends), a real-time node's tick
# (the child ends as the tick returns), a thread of the program (the child
# ends by os._exit(), as a multiprocessing worker does).
FORKED_DURING_A_RUN = """
    import os, sys, threading, time, tavik
    where, marker = sys.argv[1], sys.argv[2]
    parent = os.getpid()
    children = []

    def fork(end):
        pid = os.fork()
        if pid:
            children.append(pid)
            return
        deadline = time.monotonic() + 30
        while not os.path.exists(marker) and time.monotonic() < deadline:
            time.sleep(0.01)                           # the child outlives the run
        if end == "os_exit":
            os._exit(0)

    class Forker:
        name = "forker"
        ticks = 0
        def init(self): pass
        def tick(self):
            self.ticks += 1
            if self.ticks == 3 and where in ("tick", "rt_tick"):
                fork("return")
        def shutdown(self):
            if where == "shutdown_on_a_worker_thread":
                fork("return")

    s = tavik.Scheduler(verbose=False)
    if where == "rt_tick":
        s.node(Forker()).rate(100).build()
    else:
        s.add(Forker())
    if where == "program_thread":
        threading.Timer(0.2, fork, ("os_exit",)).start()
    if where == "shutdown_on_a_worker_thread":
        worker = threading.Thread(target=s.run_for, args=(0.5,))
        worker.start()
        worker.join()
    else:
        s.run_for(0.5)
    if os.getpid() != parent:
        sys.exit(0)                                    # the child, back from the run
    open(marker, "w").close()
    print("children", [os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) for pid in children], flush=True)
"""


@pytest.mark.parametrize("where", ["tick", "shutdown_on_a_worker_thread", "rt_tick", "program_thread"])
def test_a_child_forked_during_a_run_leaves_the_run_files_to_its_parent(tmp_path, where):
    status, out, left = run_program(FORKED_DURING_A_RUN, where, str(tmp_path / "run_ended"), tmp_path=tmp_path)
    assert status == 0, out
    assert "children [0]" in out, out
    assert left == [], out


# A node whose tick calls `tick` (when given), for the programs below.
NODE = """
    class Node:
        def __init__(self, name, tick=None):
            self.name, self.tick_body = name, tick
        def init(self): pass
        def tick(self):
            if self.tick_body:
                self.tick_body()
        def shutdown(self): pass
"""


# A child forked by a node's tick runs a scheduler of the same name while its
# parent's run ends: the control topic they share stays for the child, whose
# run removes it at its end.
SAME_NAME_IN_A_CHILD = NODE + """
    import os, sys, time, tavik
    marker = sys.argv[1]
    ctl = os.path.join("/dev/shm", "tavik_" + os.environ["TAVIK_NAMESPACE"], "topics", "tavik.ctl.Scheduler")
    parent = os.getpid()
    child = []

    def fork_once():
        if not child:
            child.append(os.fork())

    s = tavik.Scheduler(verbose=False)
    s.add(Node("parent_node", tick=fork_once))
    s.run_for(0.3)
    if os.getpid() == parent:
        open(marker, "w").close()
        _, status = os.waitpid(child[0], 0)
        print("child status", os.waitstatus_to_exitcode(status), flush=True)
        sys.exit(0)
    # The child, back from its parent's run: a run of its own, of the same name.
    kept = []
    def watch():
        if os.path.exists(marker) and not kept:
            kept.append(os.path.exists(ctl))
            own.stop()
    own = tavik.Scheduler(verbose=False)
    own.add(Node("child_node", tick=watch))
    own.run_for(30)
    print("kept for the child", kept, flush=True)
"""


def test_a_child_running_a_scheduler_of_the_same_name_keeps_the_control_topic_until_its_run_ends(tmp_path):
    status, out, left = run_program(SAME_NAME_IN_A_CHILD, str(tmp_path / "run_ended"), tmp_path=tmp_path)
    assert status == 0, out
    assert "child status 0" in out and "kept for the child [True]" in out, out
    assert left == [], out


# A run on a daemon thread whose node's shutdown never returns - it loops in
# Python, or waits outside it - when the program's main code ends, beside
# another scheduler of the same name on a daemon thread: one line names the
# node whose shutdown did not finish, and the runs' files go.
HUNG_SHUTDOWN_AT_THE_EXIT = """
    import sys, threading, time, tavik
    kind, beside = sys.argv[1], sys.argv[2] == "beside"
    ticking = threading.Barrier(3 if beside else 2)

    class Node:
        def __init__(self, name, stuck):
            self.name, self.stuck, self.ticked = name, stuck, False
        def init(self): pass
        def tick(self):
            if not self.ticked:
                self.ticked = True
                ticking.wait(20)
        def shutdown(self):
            if not self.stuck:
                return
            if kind == "python":
                while True:
                    pass
            time.sleep(600)

    def serve(node):
        s = tavik.Scheduler(verbose=False)
        s.add(node)
        s.run()

    threading.Thread(target=serve, args=(Node("stuck", True),), daemon=True).start()
    if beside:
        threading.Thread(target=serve, args=(Node("free", False),), daemon=True).start()
    ticking.wait(20)
"""


@pytest.mark.parametrize("kind, beside", [("python", "alone"), ("outside_python", "alone"),
                                          ("outside_python", "beside")])
def test_a_run_whose_shutdown_never_returns_leaves_no_file_at_the_program_end(tmp_path, kind, beside):
    status, out, left = run_program(HUNG_SHUTDOWN_AT_THE_EXIT, kind, beside, tmp_path=tmp_path)
    assert status == 0, out
    said = [line for line in out.splitlines() if line.startswith("Error shutting down node")]
    assert len(said) == 1 and "'stuck'" in said[0] and "shutdown did not finish" in said[0], out
    assert left == [], out


# Ctrl+C reaches a run whose node's shutdown never returns, while another
# scheduler of the same name loops short runs on a thread: the forced exit
# removes the control topic they share, its fan-out region and the endpoint
# lock files of both.
FORCED_EXIT_BESIDE_SHORT_RUNS = """
    import threading, time, tavik

    class Node:
        def __init__(self, name, stuck=False):
            self.name, self.stuck = name, stuck
        def init(self): pass
        def tick(self): pass
        def shutdown(self):
            if self.stuck:
                time.sleep(600)

    looping = threading.Event()
    def loop():
        s = tavik.Scheduler(verbose=False)
        s.add(Node("quick"))
        while True:
            s.run_for(0.02)
            looping.set()
    threading.Thread(target=loop, daemon=True).start()
    looping.wait(20)

    class Ready(Node):
        def tick(self):
            if not getattr(self, "said", False):
                self.said = True
                print("ready", flush=True)
    s = tavik.Scheduler(verbose=False)
    s.add(Ready("stuck", stuck=True))
    s.run()
"""


def test_the_forced_exit_beside_a_scheduler_of_the_same_name_leaves_no_run_file(tmp_path):
    status, out, left = run_program(FORCED_EXIT_BESIDE_SHORT_RUNS, tmp_path=tmp_path, signal_when_ready=signal.SIGINT)
    assert status == 130, out
    assert "Force terminating" in out, out
    assert left == [], out


# A scheduler of the same name runs in a process of another pid namespace (a
# container that shares /dev/shm) while this program's run ends: the control
# topic they share stays for it, and so does its node's presence file; both
# go when its run ends.
SAME_NAME_IN_ANOTHER_PID_NAMESPACE = NODE + """
    import os, sys, tavik
    role, marker = sys.argv[1], sys.argv[2]
    base = os.path.join("/dev/shm", "tavik_" + os.environ["TAVIK_NAMESPACE"])

    s = tavik.Scheduler(verbose=False)
    if role == "far":
        s.add(Node("far", tick=lambda: os.path.exists(marker) and s.stop()))
        s.run_for(60)
    else:
        s.add(Node("near"))
        s.run_for(0.3)
        print("kept", os.path.exists(base + "/topics/tavik.ctl.Scheduler"), os.path.exists(base + "/nodes/far.json"))
        open(marker, "w").close()
"""


@pytest.mark.parametrize("container", sorted(PID_NAMESPACES))
def test_a_run_of_the_same_name_in_another_pid_namespace_keeps_the_control_topic(tmp_path, container):
    prefix = PID_NAMESPACES[container]
    skip_without_pid_namespace(prefix)
    ns = "leftovers_" + uuid.uuid4().hex[:10]
    directory = f"/dev/shm/tavik_{ns}"
    env = dict(os.environ, TAVIK_NAMESPACE=ns, HOME=str(tmp_path))
    program = textwrap.dedent(SAME_NAME_IN_ANOTHER_PID_NAMESPACE)
    marker = str(tmp_path / "near_ended")
    far = subprocess.Popen([*prefix, sys.executable, "-c", program, "far", marker], env=env,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        deadline = time.monotonic() + 60
        while not os.path.exists(f"{directory}/nodes/far.json") and time.monotonic() < deadline and far.poll() is None:
            time.sleep(0.01)
        near = subprocess.run([sys.executable, "-c", program, "near", marker], env=env, capture_output=True,
                              text=True, timeout=60)
        assert near.returncode == 0, near.stdout + near.stderr
        assert "kept True True" in near.stdout, near.stdout + near.stderr
        out, _ = far.communicate(timeout=60)
        assert far.returncode == 0, out
        assert held_files_left(directory) == [], out
    finally:
        if far.poll() is None:
            far.kill()
            far.wait()
        shutil.rmtree(directory, ignore_errors=True)
