"""The tavik scheduler demo: a sensor node and a controller node, each in a
process of its own, each ticked by a scheduler at its rate, talking through
shared-memory topics.

The robot process runs a sensor node at 50 Hz: it simulates a robot driving
along a line, publishes its pose on "demo.pose" and applies the newest
velocity command from "demo.cmd_vel". The controller process runs a
controller node at 20 Hz: it reads the newest pose and sends the command
that drives the robot to the goal. Both print what they did when their run
ends. They share the namespace TAVIK_NAMESPACE names; without it the demo
makes one of its own, removed at the end.

Ctrl+C (or SIGTERM) ends both runs as it ends any run: the nodes shut down
and print their reports, and the demo prints both processes' consoles. That
holds at any moment, also while the processes are still starting: each one
starts with both signals held back (blocked), and its node's init lets them
in, so a signal sent to it before its run could take it waits for the run.

Run it with `make demo` (or .venv/bin/python examples/scheduler_demo.py).
"""

import os
import shutil
import signal
import subprocess
import sys
import uuid

RUN_SECONDS = 3.0
GOAL_X = 2.0
SIGNALS = {signal.SIGINT, signal.SIGTERM}


def let_signals_in():
    """Called by a node's init, on the thread that runs the scheduler: a
    Ctrl+C or SIGTERM held back since the process started comes now, and the
    run ends once its node is initialised, with the node's shutdown and its
    report."""
    signal.pthread_sigmask(signal.SIG_UNBLOCK, SIGNALS)


def hold_signals_back():
    """Called by a node's shutdown: the report is on its way, and a signal
    that comes later waits until the process ends."""
    signal.pthread_sigmask(signal.SIG_BLOCK, SIGNALS)


class Sensor:
    """Simulates the robot's motion and publishes where it is."""

    name = "sensor"
    rate = 50.0

    def __init__(self):
        import tavik

        self.tavik = tavik
        self.pose_out = tavik.Topic(tavik.Pose2D, endpoint="demo.pose")
        self.cmd_in = tavik.Topic(tavik.CmdVel, endpoint="demo.cmd_vel")
        self.x = 0.0
        self.speed = 0.0
        self.commands = 0
        self.info = None  # the node's NodeInfo: sends and receipts are logged to it

    def init(self, info):
        self.info = info
        info.log_info("sensor ready at x=0.0")
        let_signals_in()

    def tick(self):
        while (cmd := self.cmd_in.recv(self)) is not None:
            self.speed = cmd.linear
            self.commands += 1
        self.x += self.speed * self.tavik.time_dt()
        self.pose_out.send(self.tavik.Pose2D(self.x, 0.0, 0.0), self)

    def shutdown(self, info):
        hold_signals_back()
        print(f"[robot] {info.tick_count()} sensor ticks, {self.commands} commands applied, "
              f"final x={self.x:.3f} m (goal {GOAL_X} m)", flush=True)


class Controller:
    """Drives the robot to the goal with a clamped proportional law."""

    name = "controller"
    rate = 20.0

    def __init__(self):
        import tavik

        self.tavik = tavik
        self.pose_in = tavik.Topic(tavik.Pose2D, endpoint="demo.pose")
        self.cmd_out = tavik.Topic(tavik.CmdVel, endpoint="demo.cmd_vel")
        self.last_x = None
        self.poses = 0
        self.info = None

    def init(self, info):
        self.info = info
        let_signals_in()

    def tick(self, info):
        while (pose := self.pose_in.recv(self)) is not None:
            self.last_x = pose.x
            self.poses += 1
        if self.last_x is None:
            return
        error = GOAL_X - self.last_x
        speed = max(-1.0, min(1.0, 1.5 * error))
        self.cmd_out.send(self.tavik.CmdVel(speed, 0.0), self)
        if info.tick_count() % 10 == 0:
            print(f"[controller] t={self.tavik.time_elapsed():5.2f} s  x={self.last_x:6.3f} m  "
                  f"command {speed:+.3f} m/s", flush=True)

    def shutdown(self, info):
        hold_signals_back()
        print(f"[controller] {info.tick_count()} controller ticks, {self.poses} poses received, "
              f"last x={self.last_x if self.last_x is None else round(self.last_x, 3)} m", flush=True)


def run(node_class, role):
    import tavik

    sched = tavik.Scheduler(name=role)
    sched.add(node_class())
    print(f"[{role}] {tavik.get_version()}: running '{node_class.name}' at {node_class.rate:g} Hz "
          f"for {RUN_SECONDS:g} s", flush=True)
    sched.run_for(RUN_SECONDS)  # Ctrl+C or SIGTERM ends it early, the nodes shut down


def ended(status):
    """How a process with this exit status ended, in words."""
    if status < 0:
        try:
            name = signal.Signals(-status).name
        except ValueError:  # a real-time signal, which has no name of its own
            name = f"signal {-status}"
        return f"was ended by {name}"
    return f"exited with status {status}"


def main():
    # The namespace the user chose, else one of the demo's own.
    own_namespace = "TAVIK_NAMESPACE" not in os.environ
    env = dict(os.environ)
    if own_namespace:
        env["TAVIK_NAMESPACE"] = "demo_" + uuid.uuid4().hex[:10]
    here = os.path.abspath(__file__)
    procs = []
    came = []

    # Ctrl+C and SIGTERM reach each process once, passed on from here: the
    # processes run in process groups of their own, so a terminal's Ctrl+C
    # reaches only this one.
    def pass_on(signum, frame):
        came.append(signum)
        for p in procs:
            if p.poll() is None:
                p.send_signal(signum)

    previous = {s: signal.signal(s, pass_on) for s in SIGNALS}
    roles = ("robot", "controller")
    try:
        for role in roles:
            # Blocked while a process is made, so that it starts with both
            # signals blocked (its node's init lets them in); one that comes
            # meanwhile is passed on to it too once they are let in here.
            held = signal.pthread_sigmask(signal.SIG_BLOCK, SIGNALS)
            try:
                procs.append(subprocess.Popen([sys.executable, here, role], env=env, stdout=subprocess.PIPE,
                                              stderr=subprocess.STDOUT, text=True, process_group=0))
                if came:
                    procs[-1].send_signal(came[0])
            finally:
                signal.pthread_sigmask(signal.SIG_SETMASK, held)
        outputs = [p.communicate(timeout=RUN_SECONDS + 30)[0] for p in procs]
        # Each process's whole console, the scheduler's own lines included.
        for role, out in zip(roles, outputs):
            print(f"==== {role} process ====")
            print(out, end="", flush=True)
        failed = [f"the {role} process {ended(p.returncode)}" for role, p in zip(roles, procs) if p.returncode != 0]
        if failed:
            raise SystemExit("demo failed: " + "; ".join(failed))
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
                p.wait()
        for s, handler in previous.items():
            signal.signal(s, handler)
        if own_namespace:
            shutil.rmtree(f"/dev/shm/tavik_{env['TAVIK_NAMESPACE']}", ignore_errors=True)


if __name__ == "__main__":
    role = sys.argv[1] if len(sys.argv) > 1 else ""
    if role in ("robot", "controller"):
        run(Sensor if role == "robot" else Controller, role)
    else:
        main()
