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

Every example begins with a scheduler holding a node and a topic with a
subscriber, so that runs and receives come from its first steps on.

After every step: each subscriber's received and missed messages add up to
those placed since it joined, each message once and each sender's in order
(the check receives on every subscriber, and keeps what it got as the
subscriber's); every HTTP telemetry endpoint whose scheduler went (dropped
here, or in a child that ended normally) had each snapshot of its runs'
ends posted (its peer read the request) or counted in a failure the
program's standard error said, every request its peer read a whole
snapshot, and no request read well after that; every telemetry file holds
one whole snapshot, every UDP datagram is one; each child ended with the
status a plain Python child ending so has, never by a signal nobody sent it,
within the README's times (2 s for callbacks, 5 s for telemetry posts, with a
stated margin) of its work's end; a dropped scheduler went within the 5 s its
posts may take (+ 3 s); every recording the runtime saved (a file rewritten
at a path read before included) replays as recorded, each message of a node
of the scheduler's thread in a cycle of its own, and is listed, and a fork
child that ran its copy of a recording scheduler saved it. Each run ticked
no node its filter (`tick(names)`, `tick_for(names)`) left out, and no node
of rate r more than r * elapsed + 1 (+ 1) times. A refusal passes only where
the README refuses; a child's failed check fails the test with its
traceback. After each example, once
every handle is gone and the children ended, the namespace holds nothing but
what the README lets stay while a process lives (the log rings, scheduler
registries), and once the program ended, nothing but those.

CI runs a few examples and prints the seed and how often each rule was
drawn; TAVIK_STATEFUL_EXAMPLES, TAVIK_STATEFUL_STEPS and TAVIK_STATEFUL_SEED
run it longer or again, and TAVIK_STATEFUL_SKIP leaves the rules it names
out."""

import collections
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
from hypothesis.stateful import (RuleBasedStateMachine, initialize, invariant, precondition, rule,
                                 run_state_machine_as_test)

import tavik
from helpers import HttpListener, held_files_left, wait_child
from scheduler_nodes import run_guarded
from call_orders_base import *  # noqa: F401,F403 (the machine's shared names)
from call_orders_base import CHILD_ENDS, DRAWS, ENDPOINTS, PEERS, UDP, draws_line, end_as
from call_orders_recordings import RecordingCalls
from call_orders_runs import RunCalls
from call_orders_telemetry import TelemetryCalls
from call_orders_topics import TopicCalls


# The judge's reading of standard error and of the telemetry peers, for the
# whole run (endpoints are never reused).
SAID = collections.Counter()  # HTTP url -> failures standard error said
POSTED = collections.Counter()  # HTTP url -> requests its peer read
REQUESTS = collections.defaultdict(list)  # peer kind -> urls of the requests read so far
JUDGED = {}  # HTTP url -> when its account was judged
# A request read this long after its endpoint was judged was sent after that
# (the peers read at once: a margin for a loaded machine).
POST_MARGIN = 3.0
STDERR = []  # [path, offset, partial line] of the file standard error goes to
# The calls run_each_scheduler_in_turn makes, in turn.
IN_TURN = ("tick_once", "run_for", "tick", "tick_once", "tick_for", "run")


def read_stderr():
    """The lines written to standard error since the last call (children's
    included), echoed into the log."""
    if not STDERR:
        return []
    with open(STDERR[0], "rb") as f:
        f.seek(STDERR[1])
        data = f.read()
    STDERR[1] += len(data)
    text = STDERR[2] + data.decode("utf-8", "replace")
    lines = text.split("\n")
    STDERR[2] = lines.pop()
    for line in lines:
        print(f"stderr: {line}")
    return lines


def CHILDREN_DUE(self):
    """Children's rules come on one step in three: a child costs a process's
    start and end, which would otherwise crowd out the calls in this one."""
    return self.steps % 3 == 0


class CallOrders(TopicCalls, RunCalls, RecordingCalls, TelemetryCalls, RuleBasedStateMachine):
    """The public calls in any order; see the module's text."""

    examples = 0

    def __init__(self):
        super().__init__()
        CallOrders.examples += 1
        self.pid = os.getpid()
        self.ex = CallOrders.examples
        self.serial = 0
        self.steps = 0
        self.turns = 0  # steps of run_each_scheduler_in_turn so far
        self.tensors = None
        self.scheds = []
        self.topics = []
        self.handles = []
        self.expected = []  # recordings that must have been saved: {node: [n, ...]}
        self.optional = []  # recordings a fork() child's copy may have saved
        self.verified = []  # (node file, what it replays) of recordings checked
        self.sessions = []  # (session file, what it replays) of recordings checked
        self.checked = {"recordings": 0, "subscribers": 0, "children": 0, "endpoints": 0, "runs": 0}
        # Session files read, by (path, inode, mtime, size): one rewritten at
        # a path read before is read again.
        self.seen_files = {file_key(p) for p in session_files()}
        self.children_ended = {}  # pid -> how each child the machine waited for ended

    # What the mixins' rules may use besides the contract's names:
    # - self.receive_on(h): receives everything waiting for the modelled
    #   handle h (joining it at its first receive) and checks its account;
    #   a rule that receives on a modelled handle itself calls it, or keeps
    #   the HandleModel as it does.
    # - SchedModel(sid, obj, recording, telemetry=endpoint): a scheduler
    #   made with telemetry_endpoint(kind)'s endpoint has its snapshots
    #   accounted for when self.drop() drops it.
    # - self.note_unsaid_end(): a fork made other than by in_child whose
    #   child ends without the interpreter's exit (os._exit(), a signal that
    #   kills it) while copies of this process's schedulers live there.
    # - self.note_child_ended(pid, how): a child waited for other than by
    #   in_child, so that the endpoints it made are accounted for.

    def name(self, what):
        self.serial += 1
        return f"{what}{self.serial}"

    def note_placed(self, t, tags):
        """Counts messages placed on the topic of model `t` (their tags, in
        order) for its subscribers' checks."""
        t.placed += tags
        for sub in t.subscribers():
            sub.unread += len(tags)

    # ---- schedulers and nodes ------------------------------------------------------------

    @initialize(telemetry=TELEMETRY_DRAWN, kind=st.sampled_from(TOPIC_KINDS), capacity=st.sampled_from([16, 64]))
    @traced
    def begin(self, telemetry, kind, capacity):
        """Every example begins with a scheduler holding a node of the
        scheduler's thread, and a topic with a subscriber."""
        cfg = tavik.SchedulerConfig()
        cfg.telemetry_endpoint = telemetry_endpoint(telemetry)
        s = SchedModel(self.name(f"e{self.ex}s"), tavik.Scheduler(config=cfg, verbose=False), False,
                       cfg.telemetry_endpoint)
        s.nodes.append(Talker(self.name(s.sid + "n")))
        s.obj.add(s.nodes[-1])
        self.scheds.append(s)
        t = TopicModel(kind, self.name(f"e{self.ex}topic"), capacity)
        self.topics.append(t)
        self.serial += 1
        h = HandleModel(t, self.serial)
        t.handles.append(h)
        self.handles.append(h)
        self.receive_on(h)
        self.run_call(s, "run_for", 0.05)

    # Taking no argument, it is the rule an example of the fewest draws
    # (hypothesis's first, a fifth of a CI run) repeats: each time it runs
    # each scheduler by the next call of IN_TURN, so that such an example
    # has runs of every kind, each filter of its nodes in turn.
    @precondition(lambda self: self.scheds)
    @rule()
    @traced
    def run_each_scheduler_in_turn(self):
        # Counted in the example: what a step does, and so the rules the
        # next steps may draw (a run ends a recording), follows from the
        # draws before it, as hypothesis requires.
        self.turns += 1
        call = IN_TURN[self.turns % len(IN_TURN)]
        for s in list(self.scheds):
            if call == "run":
                self.run_until_stop(s, 0.05)
            else:
                self.run_call(s, call, 0.05, self.turns // len(IN_TURN))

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
        self.scheds.append(SchedModel(self.name(f"e{self.ex}s"), obj, recording != "no", cfg.telemetry_endpoint))

    # The last scheduler stays: every example keeps one to run.
    @precondition(lambda self: len(self.scheds) > 1)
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
        took = time.monotonic() - started
        # Its telemetry's last posts are waited for 5 s at most.
        assert took < DROP_BOUND, f"dropping a scheduler took {took:.1f} s (its posts are waited for 5 s at most)"
        if os.getpid() == self.pid and s.telemetry in ENDPOINTS:
            # Gone: what its posts came to is said now.
            ENDPOINTS[s.telemetry].gone = True
            self.telemetry_accounted()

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
        # A reader of a file endpoint always finds one whole snapshot there.
        endpoint = ENDPOINTS.get(s.telemetry)
        watch = FileWatch(s.telemetry) if endpoint and endpoint.kind == "file" and call != "tick_once" else None
        talkers = [n for n in s.nodes if isinstance(getattr(n, "sent", None), list)]
        before = [len(n.sent) for n in talkers]
        started = time.monotonic()
        raised = False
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
            raised = True
        elapsed = time.monotonic() - started
        if stopper:
            stopper.done()
        if watch:
            watch.done()
        self.check_ticks(s, call, named, talkers, before, elapsed)
        ticked = any(len(n.sent) > b for n, b in zip(talkers, before))
        if call != "tick_once" and ticked and not raised and s.telemetry in ENDPOINTS:
            # A run that ran exports a snapshot as it ends.
            ENDPOINTS[s.telemetry].runs += 1
            if ENDPOINTS[s.telemetry].kind == "file":
                with open(s.telemetry) as f:
                    whole_snapshot(f.read(), s.telemetry)
        s.stepped = True
        if call != "tick_once":
            s.ran = True
            self.close_window(s)

    def check_ticks(self, s, call, named, talkers, before, elapsed):
        """The nodes a run ticked, and how often, are as its filter and the
        nodes' rates say."""
        self.checked["runs"] += 1
        for n, b in zip(talkers, before):
            ticks = len(n.sent) - b
            if call in ("tick", "tick_for") and n.name not in named:
                assert ticks == 0, f"{call}({named}) ticked {n.name}, which it does not name, {ticks} times"
            rate = getattr(n, "rate", None)
            if rate is not None and call != "tick_once":
                most = rate * elapsed + 1 + RATE_MARGIN
                assert ticks <= most, (f"{n.name} of rate {rate} ticked {ticks} times in a {call} of "
                                       f"{elapsed:.3f} s (at most {most:.1f})")
            if call == "tick_once" and n.executor == "main":
                assert ticks <= 1, f"tick_once() ticked {n.name} {ticks} times"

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
        # Between calls it takes any tick (set back while it records, the
        # set-back is recorded): the README refuses none.
        s.obj.start_at_tick(tick)
        assert s.obj.current_tick() == tick
        if where in ("near_end", "last"):
            s.late = True
        elif where == "zero":
            s.late = False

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
        self.receive_on(pick(self.handles, i))

    def receive_on(self, h):
        """Receives everything waiting for handle model `h` (it joins with
        its first receive) and checks its account: of what was placed since
        it joined, each message received once, each sender's in order, the
        rest counted missed."""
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

    # The last handle stays: every example keeps a subscriber.
    @precondition(lambda self: len(self.handles) > 1)
    @rule(i=PICK)
    @traced
    def drop_handle(self, i):
        h = pick(self.handles, i)
        self.handles.remove(h)
        h.topic.handles.remove(h)
        h.obj = None

    @precondition(CHILDREN_DUE)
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

    @precondition(CHILDREN_DUE)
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
        calls after_fork(pid) meanwhile. Checks the child's status, that it
        ended within CHILD_END_BOUND of its work's end (`timeout` bounds the
        work, against hangs), and answers its answer. Whatever body() raises
        fails the test with the child's traceback."""
        self.note_fork()
        if how in UNSAID_ENDS:
            self.note_unsaid_end()
        report = os.path.join(os.environ["TMPDIR"], "report_" + uuid.uuid4().hex)
        sys.stdout.flush()
        sys.stderr.flush()
        pid = os.fork()
        if pid == 0:
            CHILD_ENDS.append(how)
            answer = in_the_child(body, report)
            if how not in NORMAL_ENDS + ("sigint",):
                # os._exit() and SIGTERM shut nothing down (what the
                # child initialised, the topics it opened stay as a
                # killed program's): it lets go of all first.
                in_the_child(self.let_go, report + ".let_go")
            write_report(report + ".done", answer)
            raise ChildEnds(how)
        if after_fork:
            after_fork(pid)
        status, late = wait_ended(pid, timeout, report + ".done", CHILD_END_BOUND)
        self.note_child_ended(pid, how)
        self.checked["children"] += 1
        for path in (report, report + ".let_go"):
            if os.path.exists(path):
                with open(path) as f:
                    raise AssertionError(f"a child's work raised:\n{f.read()}")
        assert status is not None, f"a child that ends by {how} was killed: its work took more than {timeout} s"
        assert not late, f"a child that ends by {how} did not end in {late:.1f} s after its work " \
                         f"(at most {CHILD_END_BOUND} s): status {status}"
        assert status == END_STATUS[how], f"a child that ends by {how} ended with status {status}"
        with open(report + ".done", "rb") as f:
            answer = pickle.load(f)
        os.unlink(report + ".done")
        return answer

    def note_child_ended(self, pid, how):
        """A child the machine waited for ended as `how` says: the telemetry
        endpoints it made are accounted for (when it ended so as to say what
        its posts came to)."""
        self.children_ended[pid] = how
        self.telemetry_accounted()

    def note_unsaid_end(self):
        """A child that ends without saying what its posts came to holds
        copies of the schedulers here: their endpoints' accounts stay open."""
        for s in self.scheds:
            if s.telemetry in ENDPOINTS:
                ENDPOINTS[s.telemetry].shared = True

    @precondition(CHILDREN_DUE)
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

    @precondition(CHILDREN_DUE)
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
        if how in UNSAID_ENDS:
            self.note_unsaid_end()
        statuses = []
        report = os.path.join(os.environ["TMPDIR"], "report_" + uuid.uuid4().hex)

        def work():
            sched = child_scheduler(telemetry, executor)
            sched.run_for(0.1)
            del sched
            gc.collect()

        def fork_here():
            time.sleep(seconds / 3)
            pid = os.fork()
            if pid == 0:
                # Its run failing must not end it as its thread's end would
                # (status 0): the failure ends it with BODY_FAILED, said.
                in_the_child(work, report)
                end_as(how)
                return
            statuses.append((pid, *wait_ended(pid, 120, None, THREAD_CHILD_BOUND)))

        forker = threading.Thread(target=fork_here)
        forker.start()
        self.run_call(s, "run_for", seconds)
        forker.join()
        (pid, status, late), = statuses
        self.note_child_ended(pid, how if how != "raise" else "end")
        if os.path.exists(report):
            with open(report) as f:
                raise AssertionError(f"a thread's child's work raised:\n{f.read()}")
        assert status is not None and not late, \
            f"a thread's child that ends by {how} did not end in {THREAD_CHILD_BOUND} s: status {status}"
        assert status == THREAD_END_STATUS[how], f"a thread's child that ends by {how}: status {status}"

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
        new = sorted({file_key(p) for p in session_files()} - self.seen_files)
        for key in new:
            self.seen_files.add(key)
            path = key[0]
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

    @invariant()
    def subscribers_account(self):
        """Every subscriber received, or counted missed, each message placed
        since it joined: it receives all that waits, keeping it as its own
        (as a rule that received it would have)."""
        if os.getpid() != self.pid:
            return
        for h in self.handles:
            if h.joined is not None and h.obj is not None:
                self.receive_on(h)

    @invariant()
    def telemetry_accounts(self):
        if os.getpid() == self.pid:
            self.telemetry_accounted()

    def telemetry_accounted(self):
        """Reads what the telemetry peers received and what standard error
        said since the last look, and judges each HTTP endpoint whose
        scheduler went (here, or with a child that ended saying its posts):
        every snapshot made as a run ended was posted (its peer read it) or
        counted in a failure said; one its peer failed or never answered is
        counted; none is read well after that."""
        for line in read_stderr():
            for url, n in failures_said(line):
                SAID[url] += n
        for kind, peer in PEERS.items():
            while len(REQUESTS[kind]) < len(peer.seen):
                k = len(REQUESTS[kind])
                path, body = peer.seen[k]
                url = f"http://127.0.0.1:{peer.port}{path}"
                whole_snapshot(body, f"a post to {url}")
                REQUESTS[kind].append(url)
                POSTED[url] += 1
                if url in JUDGED and kind != "http_late" and peer.seen_at[k] > JUDGED[url] + POST_MARGIN:
                    raise AssertionError(f"a snapshot reached {url} {peer.seen_at[k] - JUDGED[url]:.1f} s after "
                                         f"its scheduler went and its posts were accounted for")
        for sock in UDP + [e.sock for e in ENDPOINTS.values() if e.sock]:
            while True:
                try:
                    data = sock.recv(1 << 20)
                except BlockingIOError:
                    break
                whole_snapshot(data, f"a datagram to {sock.getsockname()}")
        for path in glob.glob(os.path.join(os.environ["TMPDIR"], "telemetry_*.json")):
            try:
                with open(path) as f:
                    data = f.read()
            except FileNotFoundError:
                continue
            whole_snapshot(data, path)
        urls = set(POSTED) | set(SAID) | {e.target for e in ENDPOINTS.values() if e.kind.startswith("http")}
        for url in sorted(urls - set(JUDGED)):
            kind = next(k for k, port in PEER_PORTS.items() if f":{port}/" in url)
            maker = int(url.split("/")[-2])
            e = ENDPOINTS.get(url)
            if e is not None:
                if not e.gone:
                    continue
                if e.shared:
                    JUDGED[url] = time.monotonic()
                    continue
                runs = e.runs
            elif maker in self.children_ended:
                if self.children_ended[maker] in UNSAID_ENDS:
                    JUDGED[url] = time.monotonic()
                    continue
                runs = 0
            else:
                continue  # its scheduler is not known to have gone
            JUDGED[url] = time.monotonic()
            self.checked["endpoints"] += 1
            posted, said = POSTED[url], SAID[url]
            if kind in ("http_fails", "http_never"):
                assert said >= max(posted, runs), \
                    (f"{url}, whose peer {'refuses' if kind == 'http_fails' else 'never answers'}: {posted} posts "
                     f"read and {runs} runs ended, but {said} failures said as its scheduler went")
            else:
                assert posted + said >= runs, \
                    f"{url}: {runs} runs ended, but {posted} posts read and {said} failures said as its scheduler went"

    def pool(self):
        """The pool of the tensors this process sends (tensor pool 1 would
        stay with the process), made on first use."""
        if self.tensors is None:
            self.tensors = tavik.TensorPool(300 + self.ex % 100, 16, 256)
        return self.tensors

    def let_go(self):
        """Drops every scheduler and topic handle, and the pool."""
        scheds, self.scheds = self.scheds, []
        for s in scheds:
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
        for e in ENDPOINTS.values():
            e.gone = True
        self.telemetry_accounted()
        self.recordings_replay_as_recorded()
        directory = f"/dev/shm/tavik_{os.environ['TAVIK_NAMESPACE']}"
        left = held_files_left(directory) if os.path.isdir(directory) else []
        assert left == [], f"left in {directory} once every handle went: {left}"
        print(f"example {self.ex} checked: {self.checked}", flush=True)
        for e in [e for e in ENDPOINTS.values() if e.sock]:
            e.sock.close()
            e.sock = None


def main(seed, examples, steps):
    print(f"call orders: seed {seed}, {examples} examples of {steps} steps", flush=True)
    # Standard error (this program's, its children's, the runtime's lines)
    # goes to a file the checks read.
    STDERR[:] = [os.path.join(os.environ["TMPDIR"], "stderr.log"), 0, ""]
    fd = os.open(STDERR[0], os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
    os.dup2(fd, 2)
    os.close(fd)
    start_http_peers()
    SLOW_ORDERS["bounded"] = examples <= CI_EXAMPLES
    started = time.monotonic()
    try:
        run_machine(seed, examples, steps)
    finally:
        if not CHILD_ENDS:
            print(f"call orders: seed {seed}, {CallOrders.examples} examples, {sum(DRAWS.values())} steps in "
                  f"{(time.monotonic() - started) / 60:.1f} min", flush=True)
            print(draws_line(), flush=True)


def run_machine(seed, examples, steps):
    # Rules left out by name (TAVIK_STATEFUL_SKIP, comma-separated): a search
    # for one fault goes on past another that a rule finds first.
    skipped = [name for name in os.environ.get("TAVIK_STATEFUL_SKIP", "").split(",") if name]
    for name in skipped:
        assert getattr(getattr(CallOrders, name, None), "hypothesis_stateful_rule", None), f"no rule {name!r}"
    machine = type("CallOrders", (CallOrders,), dict.fromkeys(skipped)) if skipped else CallOrders
    run_state_machine_as_test(
        hypothesis_seed(seed)(machine),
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
    stderr = dirs["tmp"] / "stderr.log"
    # The end of standard error (hypothesis's report, a traceback) goes after the log.
    lines += ["standard error:\n"] + (open(stderr, errors="replace").readlines()[-80:] if stderr.exists() else [])
    draws = [line for line in lines if line.startswith(("draws: ", "call orders: seed"))]
    print("".join(draws))
    # The first step that failed, and the end (hypothesis's report).
    first = next((k for k, line in enumerate(lines) if line.startswith("step ") and line.endswith("failed:\n")), None)
    shown = (lines[first:first + 60] + ["...\n"] if first is not None else []) + lines[-200:]
    assert machine.returncode == 0, f"seed {seed}: the machine ended with {machine.returncode}:\n{''.join(shown + draws)}"
    assert left == [], f"seed {seed}: left in {directory} after the program ended: {left}"


if __name__ == "__main__":
    # Ctrl+C reaches the machine and its children as it reaches a program run
    # from a terminal, also when it was started with SIGINT ignored (a
    # background job of a non-interactive shell): a child that ends by SIGINT
    # then ends so.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        main(*(int(a) for a in sys.argv[1:4]))
    except BaseException:
        if not CHILD_ENDS:
            raise
    if CHILD_ENDS:
        end_as(CHILD_ENDS[0])
