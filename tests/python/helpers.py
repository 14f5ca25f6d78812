"""Helpers shared by the Python tests: a node that records what the topic
layer reports to it, and the end of a peer process."""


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
