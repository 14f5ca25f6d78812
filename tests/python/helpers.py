"""Helpers shared by the Python tests: a node that records what the topic
layer reports to it, and one whose first report is cut short, a thread that
runs the calls it is given, the end of a peer process and of a test's peers,
a program run until it is ready, a forked child and the wait for one, a
node built on each executor, a program run in a namespace of its own or with a small /dev/shm of its own or
in a pid namespace of its own or without /proc, the end of a program that
forks beside busy threads, and a loopback HTTP listener."""

import os
import queue
import shutil
import signal
import socket
import struct
import subprocess
import sys
import textwrap
import threading
import time
import uuid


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


class Cutting(Recorder):
    """A node whose first report raises `raised` (what Ctrl+C in it does);
    the later ones are recorded."""

    def __init__(self, raised):
        super().__init__()
        recorded = self.info
        cut = [False]

        class Info:
            def log_pub(self, topic, summary, ipc_ns):
                report("pub", topic, summary, ipc_ns)

            def log_sub(self, topic, summary, ipc_ns):
                report("sub", topic, summary, ipc_ns)

        def report(method, *args):
            if not cut[0]:
                cut[0] = True
                raise raised()
            getattr(recorded, "log_" + method)(*args)

        self.info = Info()


class Participant:
    """A thread of its own that runs the calls it is given one at a time (each
    answered within `timeout_s`)."""

    def __init__(self, timeout_s=60):
        self.timeout_s = timeout_s
        self.calls, self.results = queue.Queue(), queue.Queue()
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            call = self.calls.get()
            try:
                answer = (True, call())
            except BaseException as e:  # handed to the caller
                answer = (False, e)
            del call  # what the call held is the caller's alone once answered
            self.results.put(answer)
            del answer

    def __call__(self, call):
        self.calls.put(call)
        ok, value = self.results.get(timeout=self.timeout_s)
        if not ok:
            raise value
        return value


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
    return wait_child(pid, timeout)


def wait_child(pid, timeout=20.0):
    """Waits for the forked child `pid`: its exit status, or None when it had
    to be killed after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.01)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    return None


def run_in_own_namespace(code, *args, timeout=60, inspect=None):
    """Runs `code` as a Python program with `args`, in a namespace of its own
    that is removed afterwards, and answers the finished process (its output
    captured as text). With `inspect`, the process's `inspected` is what
    `inspect(directory)` answers for the namespace's directory before it goes."""
    ns = "prog_" + uuid.uuid4().hex[:10]
    directory = f"/dev/shm/tavik_{ns}"
    try:
        child = subprocess.run([sys.executable, "-c", code, *args], env=dict(os.environ, TAVIK_NAMESPACE=ns),
                               capture_output=True, text=True, timeout=timeout)
        if inspect:
            child.inspected = inspect(directory)
        return child
    finally:
        shutil.rmtree(directory, ignore_errors=True)


# Code for a program run by run_in_own_namespace: run_where(where, body)
# runs `body()` on the main thread ("main"), on a worker thread ("thread") or
# in a fork() child ("fork", which ends with status 0 once body() returned,
# 1 if it raised; the parent checks it).
RUN_WHERE = r"""
def run_where(where, body):
    import os, sys, threading
    if where == "thread":
        t = threading.Thread(target=body)
        t.start()
        t.join()
    elif where == "fork":
        pid = os.fork()
        if pid == 0:
            code = 1
            try:
                body()
                code = 0
            finally:
                sys.stdout.flush()
                os._exit(code)
        assert os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) == 0
    else:
        body()
"""


# Code for a program run by run_in_own_namespace: on_executor(s, node, kind)
# begins to build `node` on the scheduler `s` as a node of the executor
# `kind` ("rt", "compute" and "async_io" at 100 Hz, "event" woken by sends on
# the topic "trigger"; any other on the scheduler's own thread) and answers
# the builder.
ON_EXECUTOR = r"""
def on_executor(s, node, kind):
    builder = s.node(node)
    if kind == "rt":
        return builder.rate(100)
    if kind == "compute":
        return builder.compute().rate(100)
    if kind == "async_io":
        return builder.async_io().rate(100)
    if kind == "event":
        return builder.on("trigger")
    return builder
"""


def run_until_ready(argv, env, timeout=90, when_ready=None):
    """Runs `argv` with `env`, its output (stdout and stderr) captured; once
    it printed a line "ready" (within `timeout` seconds), calls
    `when_ready(process)`. Answers the ended process and all its output but
    that line; raises subprocess.TimeoutExpired when it is not ready, or not
    ended `timeout` seconds after, and a process still running when this
    returns or raises is killed."""
    child = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    lines = []
    ready = threading.Event()

    # Read on a thread: a wait on the pipe is then bounded here, even when
    # the program (or a child that keeps its output) never ends.
    def read():
        for line in child.stdout:
            if when_ready and not ready.is_set() and line.strip() == "ready":
                ready.set()
            else:
                lines.append(line)

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    try:
        deadline = time.monotonic() + timeout
        if when_ready:
            while not ready.wait(0.05) and reader.is_alive():
                if time.monotonic() > deadline:
                    raise subprocess.TimeoutExpired(argv, timeout, "".join(lines))
            assert ready.is_set(), "the program ended before it was ready:\n" + "".join(lines)
            when_ready(child)
            deadline = time.monotonic() + timeout
        reader.join(max(0.0, deadline - time.monotonic()))
        if reader.is_alive():
            raise subprocess.TimeoutExpired(argv, timeout, "".join(lines))
        child.wait(timeout=max(0.0, deadline - time.monotonic()))
        return child, "".join(lines)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
        reader.join(5)


def end_peers(procs, namespace):
    """The end of a test's peer processes, however the test went: those still
    running are killed and waited for, and their namespace is removed."""
    for p in procs:
        if p.poll() is None:
            p.kill()
            p.wait()
    shutil.rmtree(f"/dev/shm/tavik_{namespace}", ignore_errors=True)


def in_small_shm(size, argv, env=None, timeout=120):
    """Runs `argv` in a mount namespace of its own whose /dev/shm is a tmpfs
    of `size` and answers the finished process, its output captured as text;
    skips the test where such a mount is not permitted."""
    import pytest

    if shutil.which("unshare") is None:
        pytest.skip("unshare is not installed")
    mount = f"mount --make-rprivate / && mount -t tmpfs -o size={size},mode=1777 tmpfs /dev/shm"
    probe = subprocess.run(["unshare", "-m", "sh", "-c", mount], capture_output=True, text=True)
    if probe.returncode != 0:
        pytest.skip(f"no private tmpfs here: {probe.stderr.strip()}")
    return subprocess.run(["unshare", "-m", "sh", "-c", f'{mount} && exec "$@"', "sh", *argv],
                          capture_output=True, text=True, timeout=timeout, env=env or dict(os.environ))


# Ways to run a program in a pid namespace of its own (a container that shares
# /dev/shm): as root with a /proc of its own, and in a user namespace over the
# host's /proc. Killing `unshare` kills what runs inside.
PID_NAMESPACES = {
    "own_proc": ["unshare", "--pid", "--fork", "--kill-child", "--mount-proc"],
    "user_namespace": ["unshare", "--user", "--map-root-user", "--pid", "--fork", "--kill-child"],
}


def skip_without_pid_namespace(prefix):
    """Skips the test where `prefix` (one of PID_NAMESPACES) cannot run."""
    import pytest

    if shutil.which("unshare") is None or subprocess.run([*prefix, "true"], capture_output=True).returncode != 0:
        pytest.skip(f"{' '.join(prefix)} is not permitted here")


# Python text that defines reach_open_files_limit() for the programs the
# tests run: it lowers the program's open-files limit to its highest open
# descriptor + 1 and takes every number still free below it, so that its next
# open fails (EMFILE), and answers the numbers taken and the limit to put back.
REACH_OPEN_FILES_LIMIT = """
def reach_open_files_limit():
    import os, resource
    limit = resource.getrlimit(resource.RLIMIT_NOFILE)
    top = max(int(fd) for fd in os.listdir("/proc/self/fd"))
    resource.setrlimit(resource.RLIMIT_NOFILE, (top + 1, limit[1]))
    taken = []
    while True:
        try:
            taken.append(os.open("/dev/null", os.O_RDONLY))
        except OSError:
            return taken, limit
"""


# A function for the programs the tests run: allocates `count` tensors of
# `shape` from `pool` or until it refuses, and answers those it got and the
# refusal (on one line; "" when none).
ALLOCATE_UNTIL_REFUSED = """
def allocate_until_refused(pool, count, shape=(1024,)):
    got = []
    for _ in range(count):
        try:
            got.append(pool.alloc(list(shape), "uint8"))
        except RuntimeError as e:
            return got, str(e).replace(chr(10), " ")
    return got, ""
"""


def allocate_program(pool_args, count):
    """A program that opens `tavik.TensorPool(*pool_args)`, allocates from it
    as allocate_until_refused does and prints how many it got, then the
    refusal."""
    return ALLOCATE_UNTIL_REFUSED + textwrap.dedent(f"""
        import tavik
        got, refusal = allocate_until_refused(tavik.TensorPool{tuple(pool_args)}, {count})
        print(len(got))
        print(refusal)
    """)


# Runs a program in a mount namespace of its own without /proc (a container
# that mounts none), and the same in a pid namespace of its own.
NO_PROC = {
    "no_proc": ["unshare", "--mount", "--propagation", "private"],
    "pid_namespace_no_proc": ["unshare", "--pid", "--fork", "--kill-child", "--mount", "--propagation", "private"],
}


def without_proc(kind, argv):
    """`argv` run as NO_PROC[kind] says, with /proc unmounted first; skips the
    test where that is not permitted."""
    import pytest

    unmount = 'umount -l /proc && exec "$@"'
    if shutil.which("unshare") is None or subprocess.run(
            [*NO_PROC[kind], "sh", "-c", unmount, "sh", "true"], capture_output=True).returncode != 0:
        pytest.skip(f"no mount namespace without /proc here ({kind})")
    return [*NO_PROC[kind], "sh", "-c", unmount, "sh", *argv]


def files_left(directory):
    """The files under `directory`, as paths relative to it, sorted."""
    return sorted(os.path.relpath(os.path.join(root, n), directory)
                  for root, _, names in os.walk(directory) for n in names)


def empty_dirs_left(directory):
    """The folders under `directory` (itself included) that hold nothing, as
    paths relative to it, sorted."""
    return sorted(os.path.relpath(root, directory) for root, dirs, names in os.walk(directory)
                  if not dirs and not names)


def held_files_left(directory):
    """files_left without what the README lets a program leave for readers
    outside it: the log rings and scheduler registries."""
    return [f for f in files_left(directory) if f not in ("logs", "error_logs") and not f.startswith("scheduler/")]


# The end of a program that forks beside busy threads: it starts four threads
# that run `busy(i)` (which returns once the event `stop` is set), calls
# `fork_one()` until `forks` reaches N or a child has hung (`hung`), stops and
# joins the threads and prints `summary()`.
FORK_BESIDE_BUSY_THREADS = r"""
import threading
threads = [threading.Thread(target=busy, args=(i,)) for i in range(4)]
for th in threads:
    th.start()
time.sleep(0.2)
while forks < N and not hung:
    fork_one()
stop.set()
for th in threads:
    th.join()
print(summary(), flush=True)
"""


class HttpListener:
    """A loopback TCP listener that reads each request whole, answers it
    with `reply` (nothing, closing, when it is empty) `delay` seconds later
    (never, holding the connection open until close(), when it is None),
    counts them and keeps each one's path and body (`seen`, in the order they
    came whole)."""

    def __init__(self, reply, delay=0.0):
        self.reply = reply
        self.delay = delay
        self.held = []
        self.requests = 0
        self.seen = []  # (path, body) of each request read whole
        self.seen_at = []  # when each of them was read whole (time.monotonic())
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            data = b""
            try:
                while not self.whole(data):
                    chunk = conn.recv(65536)
                    if not chunk:
                        break
                    data += chunk
            except OSError:
                pass  # the client went first
            if self.whole(data):
                head, _, body = data.partition(b"\r\n\r\n")
                parts = head.split(b" ", 2)
                self.seen.append((parts[1].decode("latin-1") if len(parts) > 1 else "", body))
                self.seen_at.append(time.monotonic())
            self.requests += 1
            if self.delay is None:
                self.held.append(conn)
                continue
            with conn:
                time.sleep(self.delay)
                try:
                    conn.sendall(self.reply)
                except OSError:
                    pass  # the client went first

    @staticmethod
    def whole(data):
        head, sep, body = data.partition(b"\r\n\r\n")
        if not sep:
            return False
        length = [int(line.split(b":")[1]) for line in head.split(b"\r\n") if line.lower().startswith(b"content-length:")]
        return len(body) >= (length[0] if length else 0)

    def close(self):
        self.sock.close()
        for conn in self.held:
            conn.close()


def dns_answer(query):
    """A DNS stub's answer to `query`: every name is 127.0.0.1 (an A record;
    no record for other types)."""
    qname_end = query.index(b"\0", 12) + 1
    qtype = struct.unpack("!H", query[qname_end:qname_end + 2])[0]
    question = query[12:qname_end + 4]
    ipv4 = qtype == 1
    head = query[:2] + struct.pack("!HHHHH", 0x8180, 1, 1 if ipv4 else 0, 0, 0)
    record = struct.pack("!HHHIH", 0xC00C, 1, 1, 60, 4) + socket.inet_aton("127.0.0.1") if ipv4 else b""
    return head + question + record


def dns_stub_socket():
    """A UDP socket bound to port 53 of a loopback address of its own
    (127.x.y.z; one another stub holds is passed over), and that address.
    PermissionError where port 53 cannot be bound."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    for _ in range(20):
        octets = uuid.uuid4().bytes
        address = f"127.{octets[0]}.{octets[1]}.{max(octets[2], 2)}"
        try:
            sock.bind((address, 53))
            return sock, address
        except PermissionError:
            sock.close()
            raise
        except OSError:
            continue
    sock.close()
    raise AssertionError("no loopback address had port 53 free")
