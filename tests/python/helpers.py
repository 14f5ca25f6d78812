"""Helpers shared by the Python tests: a node that records what the topic
layer reports to it, the end of a peer process, and a forked child."""

import os
import signal
import time


class Recorder:
    """A node whose `info` records the reports it gets."""

    def __init__(self):
        self.calls = []
        outer = self

        class Info:
            def log_pub(self, topic, summary, ipc_ns):
                outer.calls.append(("pub", topic, summary, ipc_ns))

            def log_sub(self, topic, summary, ipc_ns):
                outer.calls.append(("sub", topic, summary, ipc_ns))

        self.info = Info()


def finish_peer(p, timeout_s=60):
    """Closes a peer's standard input, which ends it, waits for it (killing it
    after `timeout_s`) and checks that it exited cleanly."""
    try:
        p.stdin.close()
        p.wait(timeout=timeout_s)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    assert p.returncode == 0, p.stderr.read()


def run_child(body, timeout=20.0):
    """Forks; the child runs `body()` and exits with its answer (an int). The
    parent answers the child's exit status, or None when it had to be killed."""
    pid = os.fork()
    if pid == 0:
        code = 99
        try:
            code = body()
        finally:
            os._exit(code)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.01)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    return None
