"""Any order of the public calls ends cleanly. A state machine drives the
public calls in random orders, in a program of its own with a namespace of its
own: schedulers made and dropped, with telemetry to a file, UDP or HTTP peers
that answer, fail, answer late or never; nodes added on each executor; runs of
each kind, `stop()` and `start_at_tick()` anywhere (backwards, and up to the
last tick); recording, `stop_recording()`, and the replays of what was
recorded, whole (`replay_from`) and one node beside live ones (`add_replay`);
topics of each kind opened, sent on, received from and dropped, here and in a
second process that holds a sending and a receiving handle of the same topic
at once; tensors and pools; fork() children, from the main thread and from a
thread while the main thread runs, running schedulers (a recording one's copy
among them) and ending each way; SIGINT and SIGTERM during runs.

After every step: each child ended with the status a plain Python child ending
so has, never by a signal nobody sent it; every recording the runtime saved
replays as recorded (and is listed); each subscriber's received and missed
messages add up to those placed since it joined. After each example, once
every handle is gone and the children ended, the namespace holds nothing but
what the README lets stay while a process lives (the log rings, scheduler
registries), and once the program ended, nothing but those.

CI runs a few examples and prints the seed; TAVIK_STATEFUL_EXAMPLES,
TAVIK_STATEFUL_STEPS and TAVIK_STATEFUL_SEED run it longer or again."""

import functools
import gc
import glob
import os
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

if __name__ == "__main__":
    sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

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
BODY_FAILED = 97  # a child's own checks failed (its traceback is on standard error)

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


class Drain:
    """Receives everything on a node's topic at each tick; what waited there
    before it was made is not kept."""

    made = 0

    def __init__(self, node_name):
        Drain.made += 1
        self.name = f"drain{Drain.made}_{node_name}"
        self.sub = tavik.Topic(tavik.CmdVel, endpoint=topic_of(node_name))
        while self.sub.recv() is not None:
            pass
        self.seen = []

    def init(self):
        pass

    def tick(self):
        while (msg := self.sub.recv()) is not None:
            self.seen.append(int(msg.linear))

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
    def __init__(self, sid, obj, recording):
        self.sid, self.obj = sid, obj
        self.nodes = []
        self.window = recording  # recording, and not saved yet
        self.since = {}  # where each node's recording begins in what it sent
        self.stepped = False  # a run or tick_once() came
        self.ran = False  # a run came
        # Recording stopped before the first run or tick_once() starts again,
        # whole, as that step begins.
        self.restarts = False


def traced(rule_function):
    """Prints each step as it begins (a long run's failure shows its steps)."""

    @functools.wraps(rule_function)
    def step(self, **arguments):
        self.steps += 1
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


class CallOrders(RuleBasedStateMachine):
    """The public calls in any order; see the module's text."""

    examples = 0

    def __init__(self):
        super().__init__()
        CallOrders.examples += 1
        self.pid = os.getpid()
        self.ex = CallOrders.examples
        self.serial = 0
        self.steps = 0
        self.tensors = None
        self.scheds = []
        self.topics = []
        self.handles = []
        self.expected = []  # recordings that must have been saved: {node: [n, ...]}
        self.optional = []  # recordings a fork() child's copy may have saved
        self.verified = []  # (node file, what it replays) of recordings checked
        self.sessions = []  # (session file, what it replays) of recordings checked
        self.checked = {"recordings": 0, "subscribers": 0, "children": 0}
        self.seen_files = set(session_files())

    def name(self, what):
        self.serial += 1
        return f"{what}{self.serial}"

    # ---- schedulers and nodes ------------------------------------------------------------

    @precondition(lambda self: len(self.scheds) < 3)
    @rule(recording=st.sampled_from(["no", "config", "session_variable"]), telemetry=TELEMETRY_DRAWN)
    @traced
    def make_scheduler(self, recording, telemetry):
        cfg = tavik.SchedulerConfig()
        if recording == "config":
            cfg.recording_enabled = True
        cfg.telemetry_endpoint = telemetry_endpoint(telemetry)
        if recording == "session_variable":
            os.environ["TAVIK_RECORD_SESSION"] = self.name(f"e{self.ex}session")
        try:
            obj = tavik.Scheduler(config=cfg, verbose=False)
        finally:
            os.environ.pop("TAVIK_RECORD_SESSION", None)
        self.scheds.append(SchedModel(self.name(f"e{self.ex}s"), obj, recording != "no"))

    @precondition(lambda self: self.scheds)
    @rule(i=PICK)
    @traced
    def drop_scheduler(self, i):
        s = pick(self.scheds, i)
        self.scheds.remove(s)
        self.drop(s)

    def drop(self, s):
        started = time.monotonic()
        s.window = False  # a recording no run ended is not saved
        s.obj = None
        s.nodes = []
        gc.collect()
        # Its telemetry's last posts are waited for 5 s at most.
        assert time.monotonic() - started < 60, "dropping a scheduler hung"

    def close_window(self, s):
        if s.window:
            s.window = False
            self.expected.append(recorded_so_far(s))

    @precondition(lambda self: self.scheds)
    @rule(i=PICK, executor=st.sampled_from(EXECUTORS), order=st.integers(0, 3))
    @traced
    def add_node(self, i, executor, order):
        s = pick(self.scheds, i)
        node = Talker(self.name(s.sid + "n"), rate=50.0 if executor == "rt" else None, executor=executor)
        if executor == "event":
            trigger = Talker(self.name(s.sid + "n"))
            s.obj.add(trigger, order=order)
            s.nodes.append(trigger)
            s.obj.node(node).on(topic_of(trigger.name)).order(order + 1).build()
        elif executor in ("compute", "async_io"):
            getattr(s.obj.node(node), executor)().order(order).build()
        else:
            s.obj.add(node, order=order)
        s.nodes.append(node)

    # ---- runs ---------------------------------------------------------------------------

    @precondition(lambda self: self.scheds)
    @rule(i=PICK, call=st.sampled_from(RUNS), seconds=DURATIONS, names=PICK)
    @traced
    def run(self, i, call, seconds, names):
        s = pick(self.scheds, i)
        self.run_call(s, call, seconds, names)

    def run_call(self, s, call, seconds, names=0):
        if s.restarts:
            s.restarts = False
            s.window = True
            s.since = {n.name: len(n.sent) for n in s.nodes}
        recording = s.window
        named = [n.name for k, n in enumerate(s.nodes) if names >> (k % 16) & 1] or [n.name for n in s.nodes[:1]]
        if call in ("tick", "tick_for") and not named:
            call = "run_for"
        stopper = None
        try:
            if call == "run_for":
                s.obj.run_for(seconds)
            elif call == "tick_for":
                s.obj.tick_for(named, seconds)
            elif call == "tick":
                stopper = Stopper(s.obj, seconds)
                s.obj.tick(named)
            else:
                s.obj.tick_once()
        except RuntimeError as e:
            # While it records, no cycle runs at the last tick: the call that
            # comes to it raises.
            assert recording and s.obj.current_tick() >= LAST_TICK - 1, f"{call} raised: {e}"
        if stopper:
            stopper.done()
        s.stepped = True
        if call != "tick_once":
            s.ran = True
            self.close_window(s)

    @precondition(lambda self: self.scheds)
    @rule(i=PICK)
    @traced
    def stop(self, i):
        pick(self.scheds, i).obj.stop()

    @precondition(lambda self: self.scheds)
    @rule(i=PICK, where=st.sampled_from(["zero", "back", "ahead", "near_end", "last"]), by=st.integers(1, 50))
    @traced
    def start_at_tick(self, i, where, by):
        s = pick(self.scheds, i)
        now = s.obj.current_tick()
        tick = {"zero": 0, "back": max(0, now - by), "ahead": min(LAST_TICK, now + by),
                "near_end": LAST_TICK - by, "last": LAST_TICK}[where]
        try:
            s.obj.start_at_tick(tick)
        except (RuntimeError, ValueError) as e:
            # While it records, it may refuse a tick its recording could not
            # replay; the count stays.
            assert s.window and s.obj.current_tick() == now, f"start_at_tick({tick}) raised: {e}"
            return
        assert s.obj.current_tick() == tick

    @precondition(lambda self: any(s.window for s in self.scheds))
    @rule(i=PICK)
    @traced
    def stop_recording(self, i):
        s = pick([s for s in self.scheds if s.window], i)
        s.obj.stop_recording()
        self.close_window(s)
        s.restarts = not s.stepped

    # ---- replays ------------------------------------------------------------------------

    @precondition(lambda self: self.verified)
    @rule(i=PICK)
    @traced
    def add_replay(self, i):
        node_file, recorded = pick(self.verified, i)
        node = os.path.basename(node_file).split("@")[0]
        live = tavik.Scheduler(verbose=False)
        live.set_replay_speed(100)
        drain = Drain(node)

        def stop_when_all_came():
            if len(drain.seen) >= len(recorded):
                live.stop()

        hook = Hook("hook", stop_when_all_came)
        live.add(drain, order=10)
        live.add(hook, order=11)
        live.add_replay(node_file)
        live.run_for(30.0)
        # The scheduler goes with this call, its topics' places with it (the
        # hook's call would hold it in a cycle until a collection).
        hook.call = None
        assert drain.seen == recorded, f"add_replay({node_file}) placed {drain.seen}, recorded {recorded}"

    @precondition(lambda self: self.sessions)
    @rule(i=PICK)
    @traced
    def replay_that_records(self, i):
        """A replay made while TAVIK_RECORD_SESSION is set records its
        replayed nodes as they went: its recording replays as the first."""
        path, recorded = pick(self.sessions, i)
        os.environ["TAVIK_RECORD_SESSION"] = self.name(f"e{self.ex}again")
        try:
            again, _ = replayed(path)
        finally:
            os.environ.pop("TAVIK_RECORD_SESSION", None)
        assert again == recorded, f"the replay of {path} placed {again}, recorded {recorded}"
        self.expected.append(recorded)

    # ---- topics -------------------------------------------------------------------------

    @precondition(lambda self: len(self.topics) < 4)
    @rule(kind=st.sampled_from(TOPIC_KINDS), capacity=st.sampled_from([16, 64]))
    @traced
    def open_topic(self, kind, capacity):
        self.topics.append(TopicModel(kind, self.name(f"e{self.ex}topic"), capacity))

    @precondition(lambda self: self.topics and len(self.handles) < 10)
    @rule(i=PICK)
    @traced
    def open_handle(self, i):
        t = pick(self.topics, i)
        self.serial += 1
        h = HandleModel(t, self.serial)
        t.handles.append(h)
        self.handles.append(h)

    @precondition(lambda self: self.handles)
    @rule(i=PICK, n=st.integers(1, 100))
    @traced
    def send(self, i, n):
        h = pick(self.handles, i)
        t = h.topic
        subs = t.subscribers()
        if len(subs) == 1:
            # A ring its one subscriber reads is never full to its senders
            # while less than half of it waits: no message is dropped.
            n = min(n, t.capacity // 2 - 1 - subs[0].unread)
        dropped = h.obj.dropped_count()
        for _ in range(max(n, 0)):
            assert h.obj.send(message(t.kind, h.hid, h.seq, self.pool)) is True
            t.placed.append((h.hid, h.seq))
            h.seq += 1
        if subs:
            assert h.obj.dropped_count() == dropped, f"{h} dropped messages a subscriber reads"
        for sub in subs:
            sub.unread += max(n, 0)

    @precondition(lambda self: self.handles)
    @rule(i=PICK)
    @traced
    def receive(self, i):
        h = pick(self.handles, i)
        t = h.topic
        if h.joined is None:
            # It joins with its first receive; what it gets of what came
            # before is no part of the count, nor what it counts missed of it.
            h.joined = len(t.placed)
            before = set(t.placed)
            backlog = drain_all(h.obj, t.kind)
            assert set(backlog) <= before, f"{h} received what nobody placed: {backlog}"
            h.missed_at_join = h.obj.missed_count()
        else:
            h.received += drain_all(h.obj, t.kind)
        h.unread = 0
        self.checked["subscribers"] += 1
        check_received(h, t.placed[h.joined:], h.obj.missed_count() - h.missed_at_join, h.received)

    @precondition(lambda self: self.handles)
    @rule(i=PICK)
    @traced
    def drop_handle(self, i):
        h = pick(self.handles, i)
        self.handles.remove(h)
        h.topic.handles.remove(h)
        h.obj = None

    @precondition(lambda self: self.topics)
    @rule(i=PICK, n=st.integers(1, 200), how=st.sampled_from(NORMAL_ENDS))
    @traced
    def topic_in_a_second_process(self, i, n, how):
        """A child holds a sending and a receiving handle of a topic at once,
        drops and opens them again, and checks its own subscriber; what it
        placed counts for the subscribers here, which make the topic a
        broadcast one while they and the child's read it."""
        t = pick(self.topics, i)
        if not t.subscribers():
            # Its subscriber then reads alone: less than half a ring waits.
            n = min(n, t.capacity // 2 - 1)
        hids = [self.serial + 1, self.serial + 2]
        self.serial += 2

        def body():
            placed = []
            for hid in hids:  # the second time with both handles dropped and opened again
                sub = open_topic(t.kind, t.name, t.capacity)
                drain_all(sub, t.kind)  # joins; what waited is no part of the count
                base = sub.missed_count()
                pub = open_topic(t.kind, t.name, t.capacity)
                mine, got = [], []
                for seq in range(n):
                    assert pub.send(message(t.kind, hid, seq, self.pool)) is True
                    mine.append((hid, seq))
                    if seq == n // 2:
                        # The receiving handle reads halfway; the sending one is
                        # dropped and opened again, sending on under its tag.
                        got += drain_all(sub, t.kind)
                        pub = open_topic(t.kind, t.name, t.capacity)
                got += drain_all(sub, t.kind)
                assert pub.dropped_count() == 0, f"a child's sender of {t.name} dropped messages"
                check_received(f"the child's subscriber of {t.name}", mine, sub.missed_count() - base, got)
                placed += mine
                del sub, pub
            return placed

        placed = self.in_child(body, how)
        t.placed += placed
        for sub in t.subscribers():
            sub.unread += len(placed)

    @rule(n=st.integers(1, 40), subscribers=st.integers(1, 2), own_pool=st.booleans(),
          how=st.sampled_from(NORMAL_ENDS))
    @traced
    def tensors_in_a_child(self, n, subscribers, own_pool, how):
        """Tensors of pool 1 or of a pool of their own, sent on a tensor topic
        read by one or two subscribers: each receives or misses each message
        placed (the oldest a sender to a full ring lets go among them). In a
        child: the pools a process used stay with it."""
        name = self.name(f"e{self.ex}tensors")

        def body():
            pool = tavik.TensorPool(200 + self.ex % 50, 16, 64) if own_pool else None
            pub = tavik.Topic(tavik.Tensor, capacity=16, endpoint=name)
            subs = [tavik.Topic(tavik.Tensor, capacity=16, endpoint=name) for _ in range(subscribers)]
            for sub in subs:
                assert sub.recv() is None
            for k in range(n):
                value = pool.alloc([4], "int64") if pool else tavik.Tensor([4], "int64")
                value.numpy()[:] = k
                pub.send(value)
                del value
            for sub in subs:
                got = []
                while (value := sub.recv()) is not None:
                    got.append(int(value.numpy()[0]))
                    del value
                assert got == sorted(set(got)), got
                assert len(got) + sub.missed_count() == n, f"received {got}, missed {sub.missed_count()} of {n}"
            del pub, subs, pool
            return None

        self.in_child(body, how)

    # ---- children -----------------------------------------------------------------------

    def in_child(self, body, how, after_fork=None, timeout=120):
        """Forks; the child answers body() and ends as `how` says, the parent
        calls after_fork(pid) meanwhile. Checks the child's status and answers
        its answer."""
        self.note_fork()
        report = os.path.join(os.environ["TMPDIR"], "report_" + uuid.uuid4().hex)
        sys.stdout.flush()
        sys.stderr.flush()
        pid = os.fork()
        if pid == 0:
            CHILD_ENDS.append(how)
            try:
                answer = body()
                with open(report + ".tmp", "wb") as f:
                    pickle.dump(answer, f)
                os.rename(report + ".tmp", report)
                if how not in NORMAL_ENDS + ("sigint",):
                    # os._exit() and SIGTERM shut nothing down (what the
                    # child initialised, the topics it opened stay as a
                    # killed program's): it lets go of all first.
                    self.let_go()
            except BaseException:
                traceback.print_exc()
                sys.stderr.flush()
                os._exit(BODY_FAILED)
            raise ChildEnds(how)
        if after_fork:
            after_fork(pid)
        status = wait_child(pid, timeout)
        self.checked["children"] += 1
        assert status == END_STATUS[how], f"a child that ends by {how} ended with status {status}"
        with open(report, "rb") as f:
            answer = pickle.load(f)
        os.unlink(report)
        return answer

    @rule(telemetry=TELEMETRY_DRAWN, executor=st.sampled_from(EXECUTORS[:4]),
          sig=st.sampled_from([None, signal.SIGINT, signal.SIGTERM]), sender=st.sampled_from(["node", "parent"]),
          how=st.sampled_from(sorted(END_STATUS)))
    @traced
    def scheduler_in_a_child(self, telemetry, executor, sig, sender, how):
        """A child runs a scheduler of its own, SIGINT or SIGTERM ending the
        run (sent by a node of it or by the parent), then ends each way."""
        ready = os.pipe() if sig and sender == "parent" else None

        def after_fork(pid):
            os.close(ready[1])
            threading.Thread(target=signal_when_ready, args=(ready[0], pid, sig), daemon=True).start()

        def body():
            sched = child_scheduler(telemetry, executor)
            if sig:
                sched.add(Signaller(sig, ready[1] if ready else None))
            sched.run_for(30.0 if sig else 0.1)
            if sig:
                assert SIGNAL_CAUSE[sig] in sched.status(), sched.status()
            del sched
            gc.collect()
            return None

        self.in_child(body, how, after_fork if ready else None)

    @precondition(lambda self: self.scheds)
    @rule(i=PICK, telemetry=TELEMETRY_DRAWN, executor=st.sampled_from(EXECUTORS[:4]),
          how=st.sampled_from(sorted(THREAD_END_STATUS)), seconds=DURATIONS)
    @traced
    def fork_on_a_thread_during_a_run(self, i, telemetry, executor, how, seconds):
        """While the main thread runs a scheduler, a thread forks: the child,
        whose only thread it is, makes a scheduler with telemetry, runs it and
        ends each way."""
        s = pick(self.scheds, i)
        self.note_fork()
        statuses = []

        def fork_here():
            time.sleep(seconds / 3)
            pid = os.fork()
            if pid == 0:
                sched = child_scheduler(telemetry, executor)
                sched.run_for(0.1)
                del sched
                gc.collect()
                end_as(how)
                return
            statuses.append(wait_child(pid, 120))

        forker = threading.Thread(target=fork_here)
        forker.start()
        self.run_call(s, "run_for", seconds)
        forker.join()
        assert statuses == [THREAD_END_STATUS[how]], f"a thread's child that ends by {how}: status {statuses}"

    @precondition(lambda self: any(s.window for s in self.scheds))
    @rule(i=PICK, add=st.booleans(), call=st.sampled_from(RUNS), how=st.sampled_from(sorted(END_STATUS)))
    @traced
    def fork_a_recording_scheduler(self, i, add, call, how):
        """A child runs its copy of a recording scheduler (which saves a
        recording of its own) and ends each way; the parent's goes on
        recording."""
        s = pick([s for s in self.scheds if s.window], i)
        name = self.name(s.sid + "n")

        def body():
            if add:
                s.nodes.append(Talker(name))
                s.obj.add(s.nodes[-1])
            self.run_call(s, call, 0.1)
            if call == "tick_once":
                s.obj.stop_recording()
                self.close_window(s)
            return self.expected[-1] if self.expected and not s.window else None

        recorded = self.in_child(body, how)
        if recorded is not None:
            self.expected.append(recorded)

    def note_fork(self):
        """A fork() child's copy of a recording scheduler may save what it
        recorded before the fork as it goes."""
        for s in self.scheds:
            if s.window:
                self.optional.append(recorded_so_far(s))

    # ---- checks -------------------------------------------------------------------------

    @invariant()
    def recordings_replay_as_recorded(self):
        if os.getpid() != self.pid:
            return
        new = sorted(set(session_files()) - self.seen_files)
        for path in new:
            self.seen_files.add(path)
            self.checked["recordings"] += 1
            recorded, node_files = replayed(path)
            session = os.path.basename(os.path.dirname(path))
            assert session in tavik.Scheduler.list_recordings(), f"{path} is not listed"
            if recorded in self.expected:
                self.expected.remove(recorded)
            elif recorded in self.optional:
                self.optional.remove(recorded)
            else:
                raise AssertionError(f"{path} replays {recorded}, none of what was recorded: "
                                     f"{self.expected + self.optional}")
            self.sessions.append((path, recorded))
            self.verified += [(node_files[node], sent) for node, sent in recorded.items() if node in node_files]
        assert not self.expected, f"recordings not saved: {self.expected}"
        self.optional = []

    def pool(self):
        """The pool of the tensors this process sends (tensor pool 1 would
        stay with the process), made on first use."""
        if self.tensors is None:
            self.tensors = tavik.TensorPool(300 + self.ex % 100, 16, 256)
        return self.tensors

    def let_go(self):
        """Drops every scheduler and topic handle, and the pool."""
        for s in self.scheds:
            self.drop(s)
        self.scheds = []
        for h in self.handles:
            h.obj = None
        self.handles = []
        self.topics = []
        self.tensors = None
        gc.collect()

    def teardown(self):
        if os.getpid() != self.pid:
            return  # a fork() child on its way out
        self.let_go()
        self.recordings_replay_as_recorded()
        directory = f"/dev/shm/tavik_{os.environ['TAVIK_NAMESPACE']}"
        left = held_files_left(directory) if os.path.isdir(directory) else []
        assert left == [], f"left in {directory} once every handle went: {left}"
        print(f"example {self.ex} checked: {self.checked}", flush=True)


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
UDP = []


def start_http_peers():
    """Starts the HTTP peers in threads of this program."""
    peers = {kind: HttpListener(*answer) for kind, answer in HTTP_PEERS.items()}
    PEER_PORTS.update({kind: peer.port for kind, peer in peers.items()})


def telemetry_endpoint(kind):
    if kind == "none":
        return None
    if kind == "file":
        return os.path.join(os.environ["TMPDIR"], f"telemetry_{uuid.uuid4().hex[:8]}.json")
    if kind == "udp":
        if not UDP:
            UDP.append(socket.socket(socket.AF_INET, socket.SOCK_DGRAM))
            UDP[0].bind(("127.0.0.1", 0))
        return f"udp://127.0.0.1:{UDP[0].getsockname()[1]}"
    return f"http://127.0.0.1:{PEER_PORTS[kind]}/metrics"


def child_scheduler(telemetry, executor):
    cfg = tavik.SchedulerConfig()
    cfg.telemetry_endpoint = telemetry_endpoint(telemetry)
    sched = tavik.Scheduler(config=cfg, verbose=False)
    node = Talker("child_" + uuid.uuid4().hex[:8], rate=50.0 if executor == "rt" else None)
    if executor in ("compute", "async_io"):
        getattr(sched.node(node), executor)().build()
    else:
        sched.add(node)
    return sched


def signal_when_ready(read_end, pid, sig):
    """The parent's side of a child whose node asks for a signal: sends it
    once the node wrote its byte (the child's run goes on meanwhile)."""
    ok, _, _ = select.select([read_end], [], [], 120)
    if ok and os.read(read_end, 1):
        os.kill(pid, sig)
    os.close(read_end)


def main(seed, examples, steps):
    print(f"call orders: seed {seed}, {examples} examples of {steps} steps", flush=True)
    start_http_peers()
    run_state_machine_as_test(
        hypothesis_seed(seed)(CallOrders),
        settings=settings(max_examples=examples, stateful_step_count=steps, deadline=None, database=None,
                          derandomize=False, suppress_health_check=list(HealthCheck), print_blob=True,
                          # Runs of processes and threads go as the machine lets them: a
                          # failure shrunk would mostly not come again, so none is.
                          phases=(Phase.explicit, Phase.reuse, Phase.generate)))


def test_any_order_of_public_calls_ends_cleanly(tmp_path):
    seed = int(os.environ.get("TAVIK_STATEFUL_SEED") or random.SystemRandom().randrange(2**32))
    examples = int(os.environ.get("TAVIK_STATEFUL_EXAMPLES") or CI_EXAMPLES)
    steps = int(os.environ.get("TAVIK_STATEFUL_STEPS") or CI_STEPS)
    print(f"call orders: seed {seed} (TAVIK_STATEFUL_SEED={seed} runs it again)")
    ns = "calls_" + uuid.uuid4().hex[:10]
    directory = f"/dev/shm/tavik_{ns}"
    dirs = {}
    for d in ("data", "home", "tmp"):
        dirs[d] = tmp_path / d
        dirs[d].mkdir()
    env = dict(os.environ, TAVIK_NAMESPACE=ns, XDG_DATA_HOME=str(dirs["data"]), HOME=str(dirs["home"]),
               TMPDIR=str(dirs["tmp"]))
    for name in ("TAVIK_RECORD_SESSION", "TAVIK_TELEMETRY_ENDPOINT"):
        env.pop(name, None)
    log = tmp_path / "machine.log"
    try:
        with open(log, "w") as out:
            machine = subprocess.run([sys.executable, os.path.abspath(__file__), str(seed), str(examples), str(steps)],
                                     env=env, cwd=tmp_path, stdout=out, stderr=subprocess.STDOUT,
                                     timeout=300 + 10 * examples * steps)  # a bound for hangs only
        left = held_files_left(directory) if os.path.isdir(directory) else []
    finally:
        shutil.rmtree(directory, ignore_errors=True)
    lines = open(log).readlines()
    # The first step that failed, and the end (hypothesis's report).
    first = next((k for k, line in enumerate(lines) if line.startswith("step ") and line.endswith("failed:\n")), None)
    shown = (lines[first:first + 60] + ["...\n"] if first is not None else []) + lines[-200:]
    assert machine.returncode == 0, f"seed {seed}: the machine ended with {machine.returncode}:\n{''.join(shown)}"
    assert left == [], f"seed {seed}: left in {directory} after the program ended: {left}"


if __name__ == "__main__":
    try:
        main(*(int(a) for a in sys.argv[1:4]))
    except BaseException:
        if not CHILD_ENDS:
            raise
    if CHILD_ENDS:
        end_as(CHILD_ENDS[0])
