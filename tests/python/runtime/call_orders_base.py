"""What the state machine of call orders (test_call_orders.py) and its
tables of rules share: its constants, nodes, models of topics, handles and
schedulers, and the helpers its rules and checks use."""

import collections
import functools
import gc
import glob
import json
import os
import re
import pickle
import random
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
import traceback
import uuid

from hypothesis import HealthCheck, Phase, settings
from hypothesis import seed as hypothesis_seed
from hypothesis import strategies as st
from hypothesis.stateful import RuleBasedStateMachine, invariant, precondition, rule, run_state_machine_as_test

import tavik
from helpers import HttpListener, held_files_left, wait_child
from scheduler_nodes import run_guarded

CI_EXAMPLES = 5
CI_STEPS = 20
LAST_TICK = 2**64 - 1

# How a child ends, and the exit status a plain Python child ending so has.
# A fork() child of the main thread ends at the program's top level (falling
# off its end, an uncaught exception, sys.exit(3)), by os._exit(5), or by a
# signal it sends itself with the default disposition (SIGINT raises
# KeyboardInterrupt, which ends the interpreter by SIGINT).
END_STATUS = {"end": 0, "raise": 1, "sys_exit": 3, "os_exit": 5, "sigterm": -signal.SIGTERM,
              "sigint": -signal.SIGINT}
# A child forked on a thread other than the main one has that thread only:
# the program ends with status 0 when it ends, whatever ended it.
THREAD_END_STATUS = {"end": 0, "raise": 0, "sys_exit": 0, "os_exit": 5, "sigterm": -signal.SIGTERM}
# The ends that give back every handle (the others leave what the process
# held to the programs that come next, as a killed program's).
NORMAL_ENDS = ("end", "raise", "sys_exit")
# The ends without the interpreter's exit: they neither wait for HTTP
# telemetry posts nor say what they came to.
UNSAID_ENDS = ("os_exit", "sigterm")
BODY_FAILED = 97  # a child's own checks failed (its traceback is on standard error)

# Bounds the README's times give, each with a stated margin for a loaded
# machine. A scheduler's going waits at most 5 s for its last telemetry
# posts: a drop returns within that + 3 s. A program's end waits at most 2 s
# for callbacks and 5 s for telemetry posts: a child that has done its work
# ends within those + 5 s. A child forked on a thread during a run runs its
# scheduler for 0.1 s (its run's end waits for its executors 4 s at most)
# and ends so: within 0.1 + 4 + that.
DROP_BOUND = 5.0 + 3.0
CHILD_END_BOUND = 2.0 + 5.0 + 5.0
THREAD_CHILD_BOUND = 0.1 + 4.0 + CHILD_END_BOUND
# A node of rate r ticks at most r * elapsed + 1 times in a run of `elapsed`
# seconds; RATE_MARGIN more are let pass (a tick under way as the run began).
RATE_MARGIN = 1

SIGNAL_CAUSE = {signal.SIGINT: "Ctrl+C", signal.SIGTERM: "SIGTERM"}  # as status() names them
TELEMETRY = ("none", "file", "udp", "http_answers", "http_fails", "http_late", "http_never")
# A scheduler whose HTTP peer never answers waits 5 s for its last posts as it
# goes: such peers come more rarely, to keep a run short.
TELEMETRY_DRAWN = st.sampled_from(("none",) * 4 + TELEMETRY[1:5] * 3 + ("http_late",) * 2 + ("http_never",))
HTTP_PEERS = {  # the reply, and how long the peer waits before it (None: it never answers)
    "http_answers": (b"HTTP/1.1 204 No Content\r\n\r\n", 0.0),
    "http_fails": (b"HTTP/1.1 503 Service Unavailable\r\n\r\n", 0.0),
    "http_late": (b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 1.0),
    "http_never": (b"", None),
}
EXECUTORS = ("main", "rt", "compute", "async_io", "event")
TOPIC_KINDS = ("fixed", "generic", "serialized", "serialized_large", "tensor")
RUNS = ("run_for", "tick", "tick_for", "tick_once")
DURATIONS = st.sampled_from([0.05, 0.1, 0.2, 0.3])
PICK = st.integers(0, 1 << 16)


def pick(items, i):
    return items[i % len(items)]


def topic_of(node_name):
    return "t_" + node_name


class Talker:
    """A node that sends CmdVel(n, 0) at its n-th tick (from 0) on a topic of
    its own and keeps each n it sent."""

    def __init__(self, name, rate=None, executor="main"):
        self.name = name
        if rate is not None:
            self.rate = rate
        self.executor = executor
        NODE_EXECUTOR[name] = executor
        self.pid = os.getpid()
        self.pub = tavik.Topic(tavik.CmdVel, endpoint=topic_of(name))
        self.sent = []

    def init(self):
        pass

    def tick(self):
        if self.pid != os.getpid():
            # A fork() child's copy opens a topic of its own.
            self.pid = os.getpid()
            self.pub = tavik.Topic(tavik.CmdVel, endpoint=topic_of(self.name))
        n = len(self.sent)
        self.pub.send(tavik.CmdVel(float(n), 0.0))
        self.sent.append(n)

    def shutdown(self):
        pass


NODE_EXECUTOR = {}  # a Talker's executor, by its name


class Drain:
    """Receives everything on a node's topic at each tick; what waited there
    before it was made is not kept. `groups` holds what each tick that
    received anything received, in order."""

    made = 0

    def __init__(self, node_name):
        Drain.made += 1
        self.name = f"drain{Drain.made}_{node_name}"
        self.sub = tavik.Topic(tavik.CmdVel, endpoint=topic_of(node_name))
        while self.sub.recv() is not None:
            pass
        self.seen = []
        self.groups = []

    def init(self):
        pass

    def tick(self):
        group = []
        while (msg := self.sub.recv()) is not None:
            group.append(int(msg.linear))
        if group:
            self.seen += group
            self.groups.append(group)

    def shutdown(self):
        pass


class Signaller:
    """A node that, at its third tick, sends `sig` to its own process, or
    writes a byte to `ready` for the parent to send it."""

    def __init__(self, sig, ready):
        self.name = "signaller"
        self.sig, self.ready = sig, ready
        self.ticks = 0

    def init(self):
        pass

    def tick(self):
        self.ticks += 1
        if self.ticks == 3:
            if self.ready is None:
                os.kill(os.getpid(), self.sig)
            else:
                os.write(self.ready, b"r")

    def shutdown(self):
        pass


class ChildEnds(BaseException):
    """Carries a fork() child of the main thread out of the state machine to
    the program's top level, which ends it as CHILD_ENDS says (whatever the
    exception that reaches it: hypothesis may put one of its own in its
    place)."""


CHILD_ENDS = []  # in a fork() child of the main thread: how it ends


def end_as(how):
    """Ends the calling child as `how` says ("end" returns)."""
    if how == "raise":
        raise RuntimeError("the child ends by an exception")
    if how == "sys_exit":
        sys.exit(3)
    if how == "os_exit":
        os._exit(5)
    if how in ("sigterm", "sigint"):
        os.kill(os.getpid(), signal.SIGTERM if how == "sigterm" else signal.SIGINT)
        time.sleep(30)
        os._exit(98)


def write_report(path, answer):
    with open(path + ".tmp", "wb") as f:
        pickle.dump(answer, f)
    os.rename(path + ".tmp", path)


def in_the_child(work, report):
    """In a fork child: answers work(); should it raise (anything at all),
    writes its traceback to `report` for the parent to fail with, says it on
    standard error and ends the child with BODY_FAILED."""
    try:
        return work()
    except BaseException:
        text = traceback.format_exc()
        with open(report, "w") as f:
            f.write(text)
        sys.stderr.write(text)
        sys.stderr.flush()
        os._exit(BODY_FAILED)


def wait_ended(pid, timeout, done, bound):
    """Waits for child `pid`: (its exit status, 0) when it ended within
    `bound` seconds of the file `done` appearing (with `done` None, of now),
    the work before that taking `timeout` s at most; else it is killed and
    the answer is (None, seconds it was given) after a hang of the work, or
    (status, seconds past the work's end) when it was late to end."""
    start = time.monotonic()
    done_at = None if done else start
    while True:
        ended, status = os.waitpid(pid, os.WNOHANG)
        now = time.monotonic()
        if ended:
            late = now - done_at if done_at is not None and now - done_at > bound else 0
            return os.waitstatus_to_exitcode(status), late
        if done_at is None and os.path.exists(done):
            done_at = now
        if (done_at is not None and now - done_at > bound) or (done_at is None and now - start > timeout):
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            return (-signal.SIGKILL, now - done_at) if done_at is not None else (None, now - start)
        time.sleep(0.01)


def file_key(path):
    """A file as the machine tells its versions apart: a file rewritten at a
    path is another."""
    st_ = os.stat(path)
    return (path, st_.st_ino, st_.st_mtime_ns, st_.st_size)


def drain_all(handle, kind):
    got = []
    for _ in range(1_000_000):
        msg = handle.recv()
        if msg is None:
            return got
        got.append(tag_of(kind, msg))
    raise AssertionError("a receive never came to an empty ring")


def message(kind, sender, seq, pool=None):
    if kind == "tensor":
        value = pool().alloc([2], "int64")
        value.numpy()[:] = (sender, seq)
        return value
    if kind == "fixed":
        return tavik.CmdVel(float(sender), float(seq))
    if kind == "generic":
        return {"sender": sender, "seq": seq}
    pad = bytes(5000) if kind == "serialized_large" else b""
    return tavik.CompressedImage(format="tag", data=struct.pack("<II", sender, seq) + pad)


def tag_of(kind, msg):
    if kind == "tensor":
        sender, seq = msg.numpy()
        return (int(sender), int(seq))
    if kind == "fixed":
        return (int(msg.linear), int(msg.angular))
    if kind == "generic":
        return (msg["sender"], msg["seq"])
    return struct.unpack("<II", bytes(msg.data[:8]))


def open_topic(kind, name, capacity):
    if kind == "tensor":
        return tavik.Topic(tavik.Tensor, capacity=capacity, endpoint=name)
    if kind == "fixed":
        return tavik.Topic(tavik.CmdVel, capacity=capacity, endpoint=name)
    if kind == "generic":
        return tavik.Topic(name, capacity=capacity)
    return tavik.Topic(tavik.CompressedImage, capacity=capacity, endpoint=name)


def check_received(handle, placed_since_join, missed_since_join, received):
    """A subscriber that emptied its ring received, of what was placed since
    it joined, each message once and each sender's in order, and counted the
    rest as missed."""
    assert len(set(received)) == len(received), f"{handle}: a message came twice: {received}"
    assert set(received) <= set(placed_since_join), \
        f"{handle}: received what was not placed since it joined: {sorted(set(received) - set(placed_since_join))}"
    senders = {}
    for sender, seq in received:
        assert seq > senders.get(sender, -1), f"{handle}: sender {sender}'s messages out of order: {received}"
        senders[sender] = seq
    assert len(received) + missed_since_join == len(placed_since_join), \
        (f"{handle}: received {len(received)} + missed {missed_since_join} != placed {len(placed_since_join)}")


class TopicModel:
    def __init__(self, kind, name, capacity):
        self.kind, self.name, self.capacity = kind, name, capacity
        self.placed = []  # (sender, seq) of every message placed, in order
        self.handles = []

    def subscribers(self):
        return [h for h in self.handles if h.joined is not None]


class HandleModel:
    def __init__(self, topic, hid):
        self.topic, self.hid = topic, hid
        self.obj = open_topic(topic.kind, topic.name, topic.capacity)
        self.seq = 0
        self.joined = None  # len(topic.placed) when it joined
        self.missed_at_join = 0
        self.received = []
        self.unread = 0  # placed since it last emptied its ring: at least what waits for it

    def __repr__(self):
        return f"handle {self.hid} of {self.topic.kind} topic {self.topic.name!r}"


class SchedModel:
    def __init__(self, sid, obj, recording, telemetry=None):
        self.sid, self.obj = sid, obj
        self.telemetry = telemetry  # its endpoint as telemetry_endpoint() made it (None: none)
        self.nodes = []
        self.window = recording  # recording, and not saved yet
        self.since = {}  # where each node's recording begins in what it sent
        self.stepped = False  # a run or tick_once() came
        self.ran = False  # a run came
        # Recording stopped before the first run or tick_once() starts again,
        # whole, as that step begins.
        self.restarts = False
        # Its tick count was set near the last tick (and not back to 0
        # since): the rules whose runs must not come there pass it over. A
        # flag of the model, not the count itself, which the runs move by as
        # many cycles as the machine's speed gives (past the last tick to 0),
        # so that the rules a step may draw follow from the draws before it.
        self.late = False


def traced(rule_function):
    """Prints each step as it begins (a long run's failure shows its steps)."""

    @functools.wraps(rule_function)
    def step(self, **arguments):
        self.steps += 1
        DRAWS[rule_function.__name__] += 1
        shown = ", ".join(f"{k}={v!r}" for k, v in arguments.items())
        print(f"step {self.ex}.{self.steps}: {rule_function.__name__}({shown})", flush=True)
        started = time.monotonic()
        try:
            rule_function(self, **arguments)
        except Exception:
            if os.getpid() == self.pid:
                print(f"step {self.ex}.{self.steps} failed:\n{traceback.format_exc()}", flush=True)
            raise
        print(f"step {self.ex}.{self.steps} took {time.monotonic() - started:.2f} s", flush=True)

    return step


DRAWS = collections.Counter()  # rule name -> steps that drew it, in this run


def draws_line():
    """The draws of each rule so far, most drawn first, with their share."""
    total = sum(DRAWS.values()) or 1
    return "draws: " + ", ".join(f"{name} {n} ({100 * n / total:.1f}%)" for name, n in DRAWS.most_common())


def recorded_so_far(s):
    """What the nodes of `s` sent since it began to record, by node (those
    that sent nothing, which a session leaves out, left out)."""
    recorded = {n.name: n.sent[s.since.get(n.name, 0):] for n in s.nodes}
    return {name: sent for name, sent in recorded.items() if sent}


class Stopper:
    """Stops `sched` every `seconds` until done(): the call it stops ends at
    one of them, whatever that call was doing when the first came."""

    def __init__(self, sched, seconds):
        self.ended = threading.Event()
        self.thread = threading.Thread(target=self.stop, args=(sched, seconds))
        self.thread.start()

    def stop(self, sched, seconds):
        while not self.ended.wait(seconds):
            sched.stop()

    def done(self):
        self.ended.set()
        self.thread.join()


class Hook:
    """A node that calls `call()` at each tick."""

    def __init__(self, name, call):
        self.name, self.call = name, call

    def init(self):
        pass

    def tick(self):
        self.call()

    def shutdown(self):
        pass


def recordings_dir():
    return os.path.join(os.environ["XDG_DATA_HOME"], "tavik", "recordings")


def session_files():
    return glob.glob(os.path.join(recordings_dir(), "*", "scheduler@*.tavik"))


def replayed(path):
    """Runs the replay of the session at `path` to its end beside a drain of
    each node's topic; answers what each node placed, and its node files."""
    replay = tavik.Scheduler.replay_from(path)
    replay.set_replay_speed(100)
    names = replay.get_node_names()
    drains = [Drain(name) for name in names]
    for k, drain in enumerate(drains):
        replay.add(drain, order=100 + k)
    assert run_guarded(replay, seconds=120), f"the replay of {path} did not end"
    for name, drain in zip(names, drains):
        # A node of the scheduler's own thread sent one message a tick: its
        # replay places each in a cycle of its own, as recorded.
        if NODE_EXECUTOR.get(name) == "main":
            assert all(len(g) == 1 for g in drain.groups), \
                f"the replay of {path} placed several of {name}'s messages in one cycle: {drain.groups}"
    # The node files new to this session, where no other session of its
    # folder saved one of the same node since the last look.
    folder = os.path.dirname(path)
    node_files = {}
    for name in names:
        new = [f for f in glob.glob(os.path.join(folder, f"{name}@*.tavik")) if f not in NODE_FILES_SEEN]
        if len(new) == 1:
            node_files[name] = new[0]
            NODE_FILES_SEEN.add(new[0])
    return {name: d.seen for name, d in zip(names, drains) if d.seen}, node_files


NODE_FILES_SEEN = set()
PEER_PORTS = {}  # the HTTP peers' ports, by kind
PEERS = {}  # the HTTP peers (HttpListener, which keeps each request), by kind
UDP = []  # the shared UDP peer: the endpoints made outside the machine's own process send there
MACHINE = []  # the machine's own pid
ENDPOINT_SERIAL = [0]


class Endpoint:
    """A telemetry endpoint the machine's process made, and what its
    scheduler's runs there came to: `runs` counts the runs the machine saw
    end (each exports a snapshot as it ends), `gone` is set once its
    scheduler went, `shared` once a copy of its scheduler went with a child
    that neither waits for nor says its posts (os._exit(), a signal that kills
    it), which leaves its account open."""

    def __init__(self, kind, target):
        self.kind, self.target = kind, target
        self.runs = 0
        self.gone = False
        self.shared = False
        self.judged = False
        self.sock = None  # its own UDP peer
        self.datagrams = 0


ENDPOINTS = {}  # target -> Endpoint, of the machine's own process


def start_http_peers():
    """Starts the HTTP peers in threads of this program, and the shared UDP
    peer."""
    MACHINE[:] = [os.getpid()]
    PEERS.update({kind: HttpListener(*answer) for kind, answer in HTTP_PEERS.items()})
    PEER_PORTS.update({kind: peer.port for kind, peer in PEERS.items()})
    UDP.append(udp_peer())


def udp_peer():
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    sock.setblocking(False)
    return sock


def telemetry_endpoint(kind):
    """A new endpoint of `kind` (TELEMETRY), None for "none": a file of its
    own, a UDP peer of its own (in the machine's process; elsewhere the
    shared one), an HTTP peer's path of its own naming the process that made
    it (/metrics/<pid>/<hex>), so that the judge tells each one's posts and
    failures apart. Made in the machine's process, it is in ENDPOINTS, and
    the judge accounts for its snapshots once its scheduler went (note_gone)."""
    if kind == "none":
        return None
    ENDPOINT_SERIAL[0] += 1
    mine = bool(MACHINE) and os.getpid() == MACHINE[0]
    sock = None
    if kind == "file":
        target = os.path.join(os.environ["TMPDIR"], f"telemetry_{uuid.uuid4().hex[:8]}.json")
    elif kind == "udp":
        sock = udp_peer() if mine else None
        target = f"udp://127.0.0.1:{(sock or UDP[0]).getsockname()[1]}"
    else:
        target = f"http://127.0.0.1:{PEER_PORTS[kind]}/metrics/{os.getpid()}/{uuid.uuid4().hex[:12]}"
    if mine:
        ENDPOINTS[target] = Endpoint(kind, target)
        ENDPOINTS[target].sock = sock
    return target


# What the program's standard error says of the HTTP endpoints' failures: the
# first failure of each process's export (with the count of later ones when
# the end says it first), the later ones counted as the scheduler goes, and
# each export refused because the program's end had ended the posts.
FIRST_FAILURE = re.compile(r"\(the first failure of (\S+) is said; later ones are counted\)"
                           r"(?:; (\d+) later exports? to it failed as well)?")
LATER_FAILURES = re.compile(r"\[TELEMETRY\] (\d+) later exports? to (\S+) failed as well")
ENDED_POSTS = re.compile(r"not posted: the program is ending, and its telemetry posts have ended \((\S+)\)")


def failures_said(line):
    """(url, count) of the HTTP export failures a line of standard error
    says."""
    found = []
    for m in FIRST_FAILURE.finditer(line):
        found.append((m.group(1), 1 + int(m.group(2) or 0)))
    found += [(m.group(2), int(m.group(1))) for m in LATER_FAILURES.finditer(line)]
    found += [(m.group(1), 1) for m in ENDED_POSTS.finditer(line)]
    return found


def whole_snapshot(data, where):
    """Asserts `data` is one whole telemetry snapshot."""
    try:
        snapshot = json.loads(data)
    except ValueError as e:
        raise AssertionError(f"{where} is not one whole snapshot ({e}): {data[:200]!r}") from None
    assert isinstance(snapshot, dict) and "metrics" in snapshot, f"{where} is not a snapshot: {data[:200]!r}"


def add_talker(sched, name, executor):
    """A Talker named `name` on `executor` of `sched` (main or rt: the
    scheduler's own, rt at 50 Hz; compute or async_io: that executor)."""
    node = Talker(name, rate=50.0 if executor == "rt" else None)
    if executor in ("compute", "async_io"):
        getattr(sched.node(node), executor)().build()
    else:
        sched.add(node)
    return node


def child_scheduler(telemetry, executor):
    cfg = tavik.SchedulerConfig()
    cfg.telemetry_endpoint = telemetry_endpoint(telemetry)
    sched = tavik.Scheduler(config=cfg, verbose=False)
    add_talker(sched, "child_" + uuid.uuid4().hex[:8], executor)
    return sched


def signal_when_ready(read_end, pid, sig):
    """The parent's side of a child whose node asks for a signal: sends it
    once the node wrote its byte (the child's run goes on meanwhile)."""
    ok, _, _ = select.select([read_end], [], [], 120)
    if ok and os.read(read_end, 1):
        os.kill(pid, sig)
    os.close(read_end)


def pass_over_node_files(paths):
    """Node files that the replays of the sessions of their folder take for
    none of their own: those whose being there depends on a moment the
    machine does not choose (where a killed save was cut, which nodes had
    ticked at a fork). What the machine verifies, and so the rules it draws
    next, then never depends on such a moment."""
    NODE_FILES_SEEN.update(paths)


class FileWatch:
    """Reads a telemetry file over and over while a run exports to it: each
    read finds one whole snapshot, or no file before the first export."""

    def __init__(self, path):
        self.path, self.reads, self.torn = path, 0, []
        self.ended = threading.Event()
        self.thread = threading.Thread(target=self.watch, daemon=True)
        self.thread.start()

    def watch(self):
        while not self.ended.is_set():
            try:
                with open(self.path) as f:
                    data = f.read()
            except FileNotFoundError:
                continue
            self.reads += 1
            try:
                whole_snapshot(data, self.path)
            except AssertionError as e:
                self.torn.append(str(e))

    def done(self):
        self.ended.set()
        self.thread.join()
        assert not self.torn, f"{len(self.torn)} of {self.reads} reads of {self.path} found no whole snapshot: " \
                              f"{self.torn[0]}"


# A reader of a telemetry file in a process of its own, so that nothing of
# this one (its interpreter lock among them) paces its reads against the
# writes: it reads the file over and over, each read whole from its open to
# its end, until a line comes on its standard input, then prints how many
# reads it made and what those that found no whole snapshot found. Its first
# line says it reads.
FILE_READER = r"""
import json, os, select, sys

path = sys.argv[1]
reads, torn, shown = 0, 0, []
print("reading", flush=True)
k = 0
while True:
    k += 1
    if k % 64 == 0 and select.select([0], [], [], 0)[0]:
        break
    try:
        fd = os.open(path, os.O_RDONLY)
    except FileNotFoundError:
        continue
    try:
        parts = []
        while (part := os.read(fd, 1 << 16)):
            parts.append(part)
    finally:
        os.close(fd)
    data = b"".join(parts)
    reads += 1
    try:
        snapshot = json.loads(data)
        whole = isinstance(snapshot, dict) and "metrics" in snapshot
    except ValueError:
        whole = False
    if not whole:
        torn += 1
        if len(shown) < 3:
            shown.append(data[:200].decode("latin-1"))
print(json.dumps({"reads": reads, "torn": torn, "shown": shown}), flush=True)
"""


class FileReader:
    """A process that reads the telemetry file at `path` over and over (see
    FILE_READER) from its start to done(); done() ends it, check() asserts
    each read found one whole snapshot and answers the number of reads."""

    def __init__(self, path):
        self.path = path
        self.proc = subprocess.Popen([sys.executable, "-c", FILE_READER, path], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        assert self.proc.stdout.readline() == "reading\n", "the file's reader did not start"

    def done(self):
        if self.proc.returncode is None:
            self.out, _ = self.proc.communicate("done\n", timeout=120)

    def check(self):
        self.done()
        assert self.proc.returncode == 0, f"the reader of {self.path} ended with {self.proc.returncode}"
        got = json.loads(self.out)
        assert got["torn"] == 0, (f"{got['torn']} of {got['reads']} reads of {self.path} by another process found "
                                  f"no whole snapshot: {got['shown']}")
        return got["reads"]


def telemetry_threads():
    """The threads of this process whose name is a telemetry export's."""
    names = []
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/comm") as f:
                names.append(f.read().strip())
        except FileNotFoundError:
            continue  # ended meanwhile
    return [n for n in names if n.startswith("tavik-telemetry")]


class BacklogPeer:
    """A loopback TCP port that listens and accepts nothing: a connection
    made to it waits in its backlog. close() answers how many came."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]

    def close(self):
        self.sock.setblocking(False)
        came = 0
        while True:
            try:
                conn, _ = self.sock.accept()
            except BlockingIOError:
                break
            conn.close()
            came += 1
        self.sock.close()
        return came


# The slow orders (a return held past the forced exit's time, three programs
# steering the host, a name answered only once its scheduler went) cost
# seconds each (up to 10 s). A run of the CI's size (CI_EXAMPLES examples or
# fewer) takes one of them at most, so that it stays well under a minute;
# longer runs take each as its rule draws it.
SLOW_ORDERS = {"bounded": False, "taken": []}


def take_slow_order(example):
    """Whether a rule may take its slow order in this example (then noted)."""
    if SLOW_ORDERS["bounded"] and SLOW_ORDERS["taken"]:
        return False
    SLOW_ORDERS["taken"].append(example)
    return True
