"""The rules of the state machine of call orders (test_call_orders.py) on
recordings: a recorded run forked inside a tick on each executor or from a
thread, each process saving a run of its own; replays stepped with
`tick_once()` beside their runs, with stop and start ticks and overrides;
what each recorded tick placed (what relays received in it included),
placed again in that tick by a replay's steps, in a cycle of its own by its
run, and together by `add_replay`; sessions listed, deleted and queried; a
save killed part-way beside the saves of other runs under the same session
name."""

import collections
import struct

from call_orders_base import *  # noqa: F401,F403 (the machine's shared names)

# Where a recorded run is forked (in the tick of a node on each executor, or
# on a thread of the program while the run goes on), beside a node on which
# other executor: every pair in turn.
FORK_PLACES = [(place, other) for other in EXECUTORS[1:4] for place in EXECUTORS + ("thread",)]
# Where a replay's stop or start tick lies against the ticks its session's
# snapshots hold (replay_ticks). A stop tick ends the replay where its count
# first reaches it, a start tick seeks to where the session's count first
# reached it, in a run and in tick_once() steps alike.
REPLAY_TICKS = ("none", "before", "first", "inside", "last", "end", "past", "far")
# Every pair of a stop and a start tick, each stop and each start coming
# within 8 draws in turn.
REPLAY_PAIRS = [(REPLAY_TICKS[i % 8], REPLAY_TICKS[(i + i // 8) % 8]) for i in range(64)]
OTHER_TOPIC = "t_no_node"


ROTATIONS = collections.Counter()  # draws of each table taken in turn so far, in this program


def in_turn(table, key):
    """The entry of `table` a rule takes at this draw: they come in turn,
    each within len(table) draws of the rule, whatever values hypothesis
    repeats or steps through in an example (which a drawn index would
    follow)."""
    ROTATIONS[key] += 1
    return table[ROTATIONS[key] % len(table)]


class LockedTalker(Talker):
    """A Talker whose send and the note of it are one step to a fork: a
    node forks under the same lock, so what each node's copy in the child
    noted is what it had sent."""

    def __init__(self, name, lock, rate=None, executor="main"):
        super().__init__(name, rate, executor)
        self.lock = lock

    def tick(self):
        with self.lock:
            super().tick()


class ForkingTalker(LockedTalker):
    """Sends as a Talker and forks (on the thread its tick runs on) right
    after its `fork_at`-th send; `forked` gets the fork's answer in each
    process. In the child, `at_fork()` runs at once, and `in_child()` as
    the rest of the tick."""

    def __init__(self, name, lock, fork_at, forked, at_fork, in_child, rate=None, executor="main"):
        super().__init__(name, lock, rate, executor)
        self.fork_at, self.forked, self.at_fork, self.in_child = fork_at, forked, at_fork, in_child

    def tick(self):
        with self.lock:
            Talker.tick(self)
            if len(self.sent) == self.fork_at and not self.forked:
                sys.stdout.flush()
                self.forked.append(os.fork())
                if self.forked == [0]:
                    self.at_fork()
        if self.forked == [0] and self.in_child:
            in_child, self.in_child = self.in_child, None
            in_child()


def sent_by(nodes):
    """What each node sent, those that sent nothing (which a session leaves
    out) left out."""
    return {n.name: list(n.sent) for n in nodes if n.sent}


def run_of(path):
    """The run a recording file is named after (`<node>@<run>-<n>.tavik`,
    `scheduler@<run>.tavik`)."""
    return os.path.basename(path).split("@", 1)[1].rsplit(".", 1)[0].split("-")[0]


def folder_files(folder):
    try:
        return set(os.listdir(folder))
    except FileNotFoundError:
        return set()


def recording_scheduler(session, rate=200.0):
    cfg = tavik.SchedulerConfig()
    cfg.tick_rate = rate
    os.environ["TAVIK_RECORD_SESSION"] = session
    try:
        return tavik.Scheduler(config=cfg, verbose=False)
    finally:
        os.environ.pop("TAVIK_RECORD_SESSION", None)


def add_on(sched, node, executor, order, trigger=None):
    """Adds `node` to run on `executor` (an event node woken by each message
    of `trigger`)."""
    if executor == "event":
        sched.node(node).on(topic_of(trigger.name)).order(order).build()
    elif executor == "rt":
        sched.node(node).rate(100.0).order(order).build()
    elif executor in ("compute", "async_io"):
        getattr(sched.node(node), executor)().order(order).build()
    else:
        sched.add(node, order=order)


def write_answer(path, answer):
    with open(path + ".tmp", "wb") as f:
        pickle.dump(answer, f)
    os.rename(path + ".tmp", path)


def read_answer(path):
    with open(path, "rb") as f:
        answer = pickle.load(f)
    os.unlink(path)
    return answer


def wait_byte(fd, seconds=30):
    """Whether a byte came on `fd` within `seconds` (none comes once every
    writer ended)."""
    ready, _, _ = select.select([fd], [], [], seconds)
    return bool(ready and os.read(fd, 1))


def replay_ticks(where, first, last, by):
    """A stop or start tick of a replay of a session whose snapshots lie from
    tick `first` to `last`."""
    return {"before": max(0, first - by), "first": first, "inside": first + by % max(1, last - first + 1),
            "last": last, "end": last + 1, "past": last + 1 + by, "far": LAST_TICK - by}[where]


# How a run whose receivers are judged is recorded: tick_once() steps, a
# run, or steps and then a run; with the tick count moved on past ticks no
# node records (a jump) or set back (a set-back) halfway through the steps,
# or between the steps and the run. Each comes within 7 draws.
RECEIVED_WAYS = [("steps", None), ("steps", "jump"), ("steps", "back"), ("run", None),
                 ("steps_then_run", "jump"), ("steps_then_run", "back"), ("steps_then_run", None)]


class Burst:
    """A node of the scheduler's thread that sends pattern[k % len(pattern)]
    messages at its k-th tick, CmdVel(n, 0) with n counting its sends;
    `per_tick` holds what each of its ticks sent, as (linear, angular)
    pairs."""

    def __init__(self, name, pattern):
        self.name, self.pattern = name, pattern
        NODE_EXECUTOR[name] = "main" if max(pattern) <= 1 else "main, several a tick"
        self.pub = tavik.Topic(tavik.CmdVel, endpoint=topic_of(name))
        self.sent, self.per_tick = [], []

    def init(self):
        pass

    def tick(self):
        sent = []
        for _ in range(self.pattern[len(self.per_tick) % len(self.pattern)]):
            n = len(self.sent)
            self.pub.send(tavik.CmdVel(float(n), 0.0))
            self.sent.append(n)
            sent.append((n, 0))
        self.per_tick.append(tuple(sent))

    def shutdown(self):
        pass


class Relay:
    """A node of the scheduler's thread that, at its k-th tick, sends
    CmdVel(v, k) for each v it received from `source` in that tick: what it
    sends says what it received, and in which of its ticks. `per_tick` holds
    what each of its ticks sent."""

    def __init__(self, name, source, several):
        self.name = name
        NODE_EXECUTOR[name] = "main, several a tick" if several else "main"
        self.sub = tavik.Topic(tavik.CmdVel, endpoint=topic_of(source))
        while self.sub.recv() is not None:
            pass
        self.pub = tavik.Topic(tavik.CmdVel, endpoint=topic_of(name))
        self.sent, self.per_tick = [], []

    def init(self):
        pass

    def tick(self):
        sent = []
        k = len(self.per_tick)
        while (msg := self.sub.recv()) is not None:
            self.pub.send(tavik.CmdVel(msg.linear, float(k)))
            self.sent.append(int(msg.linear))
            sent.append((int(msg.linear), k))
        self.per_tick.append(tuple(sent))

    def shutdown(self):
        pass


class Listener:
    """Receives everything on the topics of `names`: as a node, at each of
    its ticks; outside a run, at each `take()`. `groups` holds, for each
    tick or take (those that received nothing too), what came on each topic
    then, as (linear, angular) pairs."""

    def __init__(self, name, names):
        self.name = name
        self.subs = [tavik.Topic(tavik.CmdVel, endpoint=topic_of(n)) for n in names]
        for sub in self.subs:
            while sub.recv() is not None:
                pass
        self.groups = []

    def init(self):
        pass

    def tick(self):
        self.take()

    def take(self):
        group = []
        for sub in self.subs:
            got = []
            while (msg := sub.recv()) is not None:
                got.append((int(msg.linear), int(msg.angular)))
            group.append(tuple(got))
        self.groups.append(tuple(group))
        return self.groups[-1]

    def shutdown(self):
        pass


def cut_whole(cycles, snapshots):
    """Whether the messages that came in each cycle (`cycles`, each a list)
    are whole recorded snapshots (`snapshots`, each what one recorded tick
    placed), in order: no tick's messages split between two cycles."""
    came = [m for c in cycles for m in c]
    recorded = [m for s in snapshots for m in s]
    if came != recorded:
        return False
    ends = {len(came)}
    at = 0
    for s in snapshots:
        at += len(s)
        ends.add(at)
    at = 0
    for c in cycles:
        at += len(c)
        if at not in ends:
            return False
    return True


class RecordingCalls:
    """Rules on recordings; the machine's class takes them in."""

    # ---- a recorded run forked -----------------------------------------------------------

    @rule(fork_at=st.integers(1, 6), after=st.integers(1, 6), call=st.sampled_from(["run", "run", "tick_once"]),
          first=st.sampled_from(["child", "parent", "at_once"]), how=st.sampled_from(NORMAL_ENDS))
    @traced
    def fork_inside_a_recorded_run(self, fork_at, after, call, first, how):
        """A recording scheduler with nodes on the scheduler's thread (orders
        0 and 2) and on another executor is forked by a node of order 1 on
        each executor in turn right after its `fork_at`-th send (or by a
        thread, once that node sent so much). The child's call returns at once (on an executor's
        thread, the child ends as that tick returns): it saves its copy's
        recording, which holds what every node sent before the fork, the
        cycle it was forked in included; the parent's run goes on `after`
        ticks more and saves a recording of its own. Each process's
        session names files of its own, both are listed, and each replays
        what its nodes sent (the machine's checks replay them)."""
        place, other = in_turn(FORK_PLACES, "fork places")
        print(f"forked on {place}, beside a node on {other}", flush=True)
        session = self.name(f"e{self.ex}forked")
        folder = os.path.join(recordings_dir(), session)
        sched = recording_scheduler(session)
        assert sched.is_recording() is True
        lock = threading.Lock()
        forked = []
        answer = os.path.join(os.environ["TMPDIR"], "answer_" + uuid.uuid4().hex)
        child_saved, parent_saved = os.pipe(), os.pipe()
        if call == "tick_once" and place in EXECUTORS[1:]:
            call = "run"  # executors tick in runs alone

        at_fork = []
        # The scheduling the program's threads have: a child starts with it,
        # whichever executor's thread forked it.
        program = (os.sched_getscheduler(0), os.sched_getparam(0).sched_priority, os.sched_getaffinity(0),
                   os.getpriority(os.PRIO_PROCESS, 0))

        def note_at_fork():
            at_fork.append(sent_by(nodes))

        def child_side():
            """In the child: what its nodes sent before the fork, saved."""
            recorded = at_fork[0]
            own = (os.sched_getscheduler(0), os.sched_getparam(0).sched_priority, os.sched_getaffinity(0),
                   os.getpriority(os.PRIO_PROCESS, 0))
            assert own == program, f"a child forked on the {place} thread runs as {own}, its program's threads as {program}"
            assert sent_by(nodes) == recorded, f"the child ran on after the fork: {sent_by(nodes)}, {recorded}"
            assert sched.is_replaying() is False
            if first == "parent":
                assert wait_byte(parent_saved[0]), "the parent never said it saved"
            saved = sched.stop_recording()
            assert sched.is_recording() is False and sched.stop_recording() == []
            os.write(child_saved[1], b"s")
            write_answer(answer, (recorded, saved))

        a = LockedTalker(self.name(f"e{self.ex}a"), lock)
        g = LockedTalker(self.name(f"e{self.ex}g"), lock)
        forker_executor = "main" if place == "thread" else place
        forker = ForkingTalker(self.name(f"e{self.ex}f"), lock, None if place == "thread" else fork_at, forked,
                               note_at_fork, child_side if place in EXECUTORS[1:] else None, executor=forker_executor)
        o = LockedTalker(self.name(f"e{self.ex}o"), lock, executor=other)
        nodes = [a, forker, g, o]
        add_on(sched, a, "main", 0)
        add_on(sched, forker, forker_executor, 1, trigger=a)
        add_on(sched, g, "main", 2)
        add_on(sched, o, other, 3)

        if place == "thread":
            def fork_on_a_thread():
                while len(forker.sent) < fork_at and not done.is_set():
                    time.sleep(0.002)
                with lock:
                    sys.stdout.flush()
                    forked.append(os.fork())
                    if forked == [0]:
                        note_at_fork()
                if forked == [0]:
                    child_side()
                    end_as(how)

            done = threading.Event()
            thread = threading.Thread(target=fork_on_a_thread)
            thread.start()

        def parent_done():
            """The parent's run goes on `after` ticks of `a` past the fork."""
            if not forked or forked[0] == 0:
                return False
            if not hasattr(parent_done, "at"):
                parent_done.at = len(a.sent)
            return len(a.sent) >= parent_done.at + after

        child_said = []

        def stop_when_done():
            # (What fails in a node's tick is the node's failure: the check
            # of what the child said comes after the run.)
            if parent_done():
                if first == "child" and not child_said:
                    os.close(child_saved[1])  # the child's end alone is left
                    child_said.append(wait_byte(child_saved[0]))
                sched.stop()

        stopper = Hook("stopper", stop_when_done)
        if call == "run":
            sched.add(stopper, order=4)
            guard = threading.Timer(30.0, sched.stop)
            guard.start()
            sched.run()
            guard.cancel()
            stopper.call = None
        else:
            for _ in range(10_000):
                sched.tick_once()
                if os.getpid() != self.pid or parent_done():
                    break
        if os.getpid() != self.pid:
            # A child of a fork on the scheduler's thread: its call returned
            # at once, having run nothing of the parent's.
            assert forked == [0]
            child_side()
            CHILD_ENDS.append(how)
            raise ChildEnds(how)
        if place == "thread":
            done.set()
            thread.join()
        assert forked and forked[0] > 0, f"the run ended before its fork: {sent_by(nodes)}"
        if call == "tick_once":
            if first == "child":
                os.close(child_saved[1])
                child_said.append(wait_byte(child_saved[0]))
            saved = sched.stop_recording()
            assert set(sent_by(nodes)) <= {os.path.basename(f).split("@")[0] for f in saved}, saved
        assert sched.is_recording() is False
        os.write(parent_saved[1], b"p")
        assert child_said in ([], [True]), "the child never said it saved"
        status = wait_child(forked[0], 120)
        self.checked["children"] += 1
        ends = 0 if place in EXECUTORS[1:] else (END_STATUS if place == "main" else THREAD_END_STATUS)[how]
        assert status == ends, f"a child forked on {place} that ends by {how} ended with status {status}"
        for fd in [child_saved[0]] + list(parent_saved) + ([] if child_said else [child_saved[1]]):
            os.close(fd)
        recorded, child_files = read_answer(answer)
        parent_recorded = sent_by(nodes)
        # Each saved a session of its own, of files of its own run, and the
        # session is listed.
        child_sessions = [f for f in child_files if os.path.basename(f).startswith("scheduler@")]
        # (A node that ticked has a file, whether it sent or not.)
        assert len(child_sessions) == 1, child_files
        assert set(recorded) <= {os.path.basename(f).split("@")[0] for f in child_files}, (recorded, child_files)
        assert {run_of(f) for f in child_files} == {run_of(child_sessions[0])}, child_files
        sessions = glob.glob(os.path.join(folder, "scheduler@*.tavik"))
        [parent_session] = [f for f in sessions if f not in child_sessions]
        assert run_of(parent_session) != run_of(child_sessions[0])
        named = {f for f in folder_files(folder) if f.endswith(".tavik")}
        assert {run_of(f) for f in named} == {run_of(parent_session), run_of(child_sessions[0])}, named
        assert {f for f in named if run_of(f) == run_of(child_sessions[0])} == set(map(os.path.basename, child_files))
        assert session in tavik.Scheduler.list_recordings()
        # The child's holds its nodes' messages up to the fork; the forker's
        # the one it sent in the cycle it forked in.
        assert recorded[forker.name] == parent_recorded[forker.name][:len(recorded[forker.name])]
        if place != "thread":
            assert len(recorded[forker.name]) == fork_at
        for name, values in recorded.items():
            assert values == parent_recorded[name][:len(values)], (name, recorded, parent_recorded)
        # (Which nodes have a file in the child's session depends on what had
        # ticked at the fork.)
        pass_over_node_files([os.path.join(folder, f) for f in named if not f.startswith("scheduler@")])
        self.expected += [recorded, parent_recorded]
        self.checked["forked recordings"] = self.checked.get("forked recordings", 0) + 1
        sched = None
        gc.collect()

    # ---- a save killed part-way ----------------------------------------------------------

    @rule(nodes=st.integers(2, 6), ticks=st.integers(1, 4), delay=st.integers(0, 3000), before=st.booleans(),
          close=st.sampled_from(["stop_recording", "run"]))
    @traced
    def killed_save(self, nodes, ticks, delay, before, close):
        """A fork child's copy of a recording scheduler is killed (SIGKILL)
        part-way through its save: when its first node file is named, when
        its session file's temporary file appears, when its first file
        appears, or `delay` microseconds into it. What it
        left (node files without their session file, a temporary file)
        takes no other run's session: a session saved before under the same
        name and the parent's, saved after, stay listed and replay as their
        nodes sent."""
        when = in_turn(("node_file", "session_file", "node_file", "any_file", "delay"), "kill moments")
        print(f"killed at {when}", flush=True)
        session = self.name(f"e{self.ex}killed")
        folder = os.path.join(recordings_dir(), session)
        if before:
            # Another run under the same session name, saved before.
            earlier = recording_scheduler(session)
            talker = Talker(self.name(f"e{self.ex}k"))
            earlier.add(talker)
            earlier.tick_once()
            assert len(earlier.stop_recording()) == 2
            self.expected.append(sent_by([talker]))
            earlier = None
            assert session in tavik.Scheduler.list_recordings()
        sched = recording_scheduler(session)
        talkers = [Talker(self.name(f"e{self.ex}k")) for _ in range(nodes)]
        for k, talker in enumerate(talkers):
            sched.add(talker, order=k)
        for _ in range(ticks):
            sched.tick_once()
        known = folder_files(folder)

        def body():
            ready = os.pipe()
            sys.stdout.flush()
            pid = os.fork()
            if pid == 0:
                os.close(ready[0])
                os.write(ready[1], b"r")
                sched.stop_recording()
                os._exit(0)
            os.close(ready[1])
            assert wait_byte(ready[0]), "the child's copy never came to its save"
            os.close(ready[0])
            started = time.monotonic()
            while time.monotonic() - started < 10:
                new = folder_files(folder) - known
                if when == "any_file" and new:
                    break
                if when == "node_file" and any(f.endswith(".tavik") for f in new):
                    break
                if when == "session_file" and any(f.startswith("scheduler@") for f in new):
                    break
                if when == "delay" and time.monotonic() - started >= delay / 1e6:
                    break
            os.kill(pid, signal.SIGKILL)
            _, status = os.waitpid(pid, 0)
            return os.waitstatus_to_exitcode(status), sorted(folder_files(folder) - known)

        status, left = self.in_child(body, "end")
        assert status in (0, -signal.SIGKILL), status
        print(f"the killed save left {left}", flush=True)
        pass_over_node_files([os.path.join(folder, f) for f in left])
        assert len([f for f in left if not f.endswith(".tavik")]) <= 1, f"a killed save left temporary files: {left}"
        if any(f.startswith("scheduler@") and f.endswith(".tavik") for f in left):
            # It was killed after its session file was named: its run is
            # whole and replays as the parent's did so far.
            self.expected.append(sent_by(talkers))
        # What it left takes no earlier session with it.
        if before:
            assert session in tavik.Scheduler.list_recordings(), f"{session} is no longer listed beside {left}"
        # The parent's copy records on, and saves a run of its own.
        for _ in range(ticks):
            sched.tick_once()
        if close == "run":
            sched.run_for(0.02)
        else:
            saved = sched.stop_recording()
            assert len(saved) == nodes + 1 and not set(map(os.path.basename, saved)) & set(left), (saved, left)
        self.expected.append(sent_by(talkers))
        assert session in tavik.Scheduler.list_recordings(), f"{session} is not listed beside {left}"
        self.checked["killed saves"] = self.checked.get("killed saves", 0) + 1
        sched = None
        gc.collect()

    # ---- replays stepped and run ---------------------------------------------------------

    def record_steps(self, talkers, steps, base, set_back):
        """Records `steps` tick_once() steps of `talkers` from tick `base`,
        setting the count back to `set_back` halfway when given; answers
        the session file, its node files, and the snapshots as (tick, node,
        value) in the order sent."""
        session = self.name(f"e{self.ex}stepped")
        sched = recording_scheduler(session)
        for k, talker in enumerate(talkers):
            sched.add(talker, order=k)
        if base:
            sched.start_at_tick(base)
        snapshots = []
        for step in range(steps):
            if set_back is not None and step == steps // 2:
                sched.start_at_tick(set_back)
            tick = sched.current_tick()
            sched.tick_once()
            assert sched.current_tick() == tick + 1
            snapshots += [(tick, t.name, t.sent[-1]) for t in talkers]
        assert sched.is_recording() is True
        saved = sched.stop_recording()
        assert sched.is_recording() is False and sched.stop_recording() == []
        # Its node files first, its session file last.
        assert [os.path.basename(f).split("@")[0] for f in saved] == [t.name for t in talkers] + ["scheduler"], saved
        assert session in tavik.Scheduler.list_recordings()
        self.expected.append(sent_by(talkers))
        return saved[-1], saved[:-1], snapshots

    @rule(talkers=st.integers(1, 2), steps=st.integers(2, 8), base=st.sampled_from([0, 0, 5, 1000]),
          set_back=st.sampled_from([None, None, "zero", "one"]), by=st.integers(1, 4),
          override=st.sampled_from([None, None, "own", "other"]), value=st.integers(-50, 50))
    @traced
    def stepped_replay(self, talkers, steps, base, set_back, by, override, value):
        """A session replayed by `replay_from` with a stop and a start tick
        (and an override of a node's output) places the same in its run and
        in its tick_once() steps, each step a recorded tick's messages at
        that tick, what the README says: each message from where the count
        first reached the start tick to where it first reaches the stop
        tick."""
        stop, start = in_turn(REPLAY_PAIRS, "replay ticks")
        print(f"stop tick {stop}, start tick {start}", flush=True)
        nodes = [Talker(self.name(f"e{self.ex}r")) for _ in range(talkers)]
        back = {None: None, "zero": 0, "one": base + 1}[set_back]
        path, _, snapshots = self.record_steps(nodes, steps, base, back)
        first, last = min(t for t, _, _ in snapshots), max(t for t, _, _ in snapshots)
        stop_tick = None if stop == "none" else replay_ticks(stop, first, last, by)
        start_tick = None if start == "none" else replay_ticks(start, first, last, by)
        recorded_at = {(n, v): t for t, n, v in snapshots}
        if override:
            # An override replaces each message of the node on that topic.
            topic = topic_of(nodes[0].name) if override == "own" else OTHER_TOPIC
            snapshots = [(t, n, value if n == nodes[0].name and override == "own" else v) for t, n, v in snapshots]
        heard = {}
        for way in ("run", "steps"):
            replay = tavik.Scheduler.replay_from(path)
            assert replay.is_replaying() is True and replay.is_recording() is False
            assert replay.get_node_names() == [n.name for n in nodes]
            replay.set_replay_speed(100)
            drains = [Drain(n.name) for n in nodes]
            for k, drain in enumerate(drains):
                replay.add(drain, order=100 + k)
            if override:
                replay.set_replay_override(nodes[0].name, topic, struct.pack("<Qff", 0, float(value), 0.0))
            if start_tick is not None:
                replay.start_at_tick(start_tick)
                assert replay.current_tick() == start_tick
            if stop_tick is not None:
                replay.stop_at_tick(stop_tick)
            if way == "run":
                assert run_guarded(replay, seconds=30), f"the replay of {path} did not end"
            else:
                for _ in range(steps + 4):
                    seen = [len(d.seen) for d in drains]
                    replay.tick_once()
                    # A step places one recorded tick's messages, at that tick.
                    came = [(node.name, v) for node, d, k in zip(nodes, drains, seen) for v in d.seen[k:]]
                    at = replay.current_tick() - 1
                    assert all(len(d.seen) - k <= 1 for d, k in zip(drains, seen)), (came, snapshots)
                    if override != "own":
                        assert all(recorded_at[c] == at for c in came), (came, at, snapshots)
            heard[way] = [(node.name, v) for node, d in zip(nodes, drains) for v in d.seen]
            replay = drains = None
        assert heard["run"] == heard["steps"], f"the run placed {heard['run']}, its steps {heard['steps']}"
        if back is None and (stop_tick is None or start_tick is None or stop_tick > start_tick):
            # Without set-backs: each message recorded from the start tick to
            # before the stop tick.
            want = [(node.name, v) for node in nodes for t, n, v in snapshots
                    if n == node.name and (start_tick is None or t >= start_tick)
                    and (stop_tick is None or t < stop_tick)]
            assert heard["run"] == want, f"stop {stop_tick}, start {start_tick}: placed {heard['run']}, want {want}"
        self.checked["stepped replays"] = self.checked.get("stepped replays", 0) + 1

    @rule(steps=st.integers(2, 8), by=st.integers(1, 4))
    @traced
    def stepped_node_replay(self, steps, by):
        """One node's recording replayed by `add_replay` beside a live node,
        in tick_once() steps with a stop and a start tick: it places its
        messages from the first recorded at or after the start tick, in
        order, and none once the count reached the stop tick."""
        stop, start = in_turn(REPLAY_PAIRS, "node replay ticks")
        print(f"stop tick {stop}, start tick {start}", flush=True)
        node = Talker(self.name(f"e{self.ex}r"))
        _, [node_file], snapshots = self.record_steps([node], steps, 0, None)
        first, last = min(t for t, _, _ in snapshots), max(t for t, _, _ in snapshots)
        stop_tick = None if stop == "none" else replay_ticks(stop, first, last, by)
        start_tick = None if start == "none" else replay_ticks(start, first, last, by)
        live = tavik.Scheduler(verbose=False)
        live.set_replay_speed(100)
        drain = Drain(node.name)
        live.add(drain, order=10)
        live.add_replay(node_file)
        assert live.is_replaying() is True
        if start_tick is not None:
            live.start_at_tick(start_tick)
        if stop_tick is not None:
            live.stop_at_tick(stop_tick)
        want = [v for t, _, v in snapshots if start_tick is None or t >= start_tick]
        if stop_tick is not None and start_tick is not None and stop_tick <= start_tick:
            want = []
        # The steps go on past the session's ticks (and the stop tick) at
        # least; the time only bounds a replay that never places the rest.
        started = time.monotonic()
        for step in range(10_000):
            ended = stop_tick is not None and live.current_tick() >= stop_tick
            if (step > steps + 2 and len(drain.seen) >= len(want)) or ended or time.monotonic() - started > 20:
                break
            live.tick_once()
        if stop_tick is None:
            assert drain.seen == want, f"start {start_tick}: placed {drain.seen}, recorded {want}"
        else:
            assert drain.seen == want[:len(drain.seen)], f"start {start_tick}: placed {drain.seen}, recorded {want}"
            if ended:
                # Past its stop tick, steps place nothing.
                came = list(drain.seen)
                for _ in range(3):
                    time.sleep(0.002)
                    live.tick_once()
                assert drain.seen == came, f"stop {stop_tick}: placed {drain.seen[len(came):]} past it"
        live = None
        gc.collect()
        self.checked["stepped replays"] = self.checked.get("stepped replays", 0) + 1

    # ---- what nodes received, tick by tick --------------------------------------------------

    @rule(patterns=st.lists(st.lists(st.integers(0, 2), min_size=1, max_size=4), min_size=1, max_size=2),
          relays=st.lists(st.tuples(PICK, st.booleans()), min_size=1, max_size=2), ticks=st.integers(2, 8),
          base=st.sampled_from([0, 0, 7]), by=st.integers(1, 5))
    @traced
    def received_in_ticks(self, patterns, relays, ticks, base, by):
        """A recorded run of nodes on the scheduler's thread, each ticking
        once a cycle: talkers that send 0-2 messages a tick (`patterns`),
        and relays that send, in each of their ticks, what they received in
        it from a talker (ordered before it or after it), saying in which of
        their ticks. What each node sent at each tick is what the recording
        holds of that tick. Its session replayed by `replay_from` places,
        at each tick_once() step, one recorded tick's messages of every
        node, at that tick (the ticks that no node recorded passed over: the
        count moved on past them, or it was set back and ran over its ticks
        again), so what each relay received in each tick and what it sent
        then come in one step, at that tick; the steps past the last place
        nothing. Its run takes a cycle for each tick recorded, a listener
        beside its nodes receiving each node's messages in order. One
        talker's node file replayed by `add_replay` beside a live listener,
        at the recorded pace, places its messages in order, each recorded
        tick's in one step. (What each step placed is read between the
        steps, by handles outside the scheduler: which node of a cycle ticks
        first is not what is judged.)"""
        way, change = in_turn(RECEIVED_WAYS, "received ways")
        print(f"recorded by {way}, count {change or 'left as it runs'}", flush=True)
        session = self.name(f"e{self.ex}heard")
        folder = os.path.join(recordings_dir(), session)
        sched = recording_scheduler(session)
        talkers = [Burst(self.name(f"e{self.ex}b"), p) for p in patterns]
        for k, talker in enumerate(talkers):
            sched.add(talker, order=10 * (k + 1))
        relay_nodes = []
        for i, before in relays:
            k = i % len(talkers)
            source = talkers[k]
            # (One ordered before its source may receive two ticks' messages
            # in one: the order of a cycle's nodes follows their topics once
            # they used them.)
            relay = Relay(self.name(f"e{self.ex}y"), source.name, before or max(source.pattern) > 1)
            sched.add(relay, order=10 * (k + 1) + (-5 if before else 5) + len(relay_nodes))
            relay_nodes.append(relay)
        nodes = talkers + relay_nodes
        names = [n.name for n in nodes]
        stopper = Hook(self.name(f"e{self.ex}s"), lambda: None)
        sched.add(stopper, order=1000)
        if base:
            sched.start_at_tick(base)
        ticked_at = []  # the tick of each cycle recorded (None where the count does not say it)

        def step():
            ticked_at.append(sched.current_tick())
            sched.tick_once()

        def move_count():
            now = sched.current_tick()
            sched.start_at_tick(now + by if change == "jump" else max(0, now - by))

        if way != "run":
            for k in range(ticks):
                if change and way == "steps" and k == ticks // 2:
                    move_count()
                step()
            if change and way == "steps_then_run":
                move_count()
        if way == "steps":
            saved = sched.stop_recording()
            assert os.path.basename(saved[-1]).startswith("scheduler@"), saved
        else:
            target = len(ticked_at) + ticks

            def stop_at_target():
                if len(talkers[0].per_tick) >= target:
                    sched.stop()

            stopper.call = stop_at_target
            first = sched.current_tick()
            guard = threading.Timer(30.0, sched.stop)
            guard.start()
            sched.run()
            guard.cancel()
            stopper.call = lambda: None
            ran = max(len(n.per_tick) for n in nodes) - len(ticked_at)
            assert ran >= ticks, f"the run ticked {ran} times, and was to run on until {ticks}"
            # The count moves on by one a cycle: when it moved on by as many
            # as the nodes ticked, the ticks of the run are known.
            known = sched.current_tick() - first == ran
            ticked_at += [first + j if known else None for j in range(ran)]
            self.checked["run ticks known"] = self.checked.get("run ticks known", 0) + known
        assert sched.is_recording() is False
        # Each node ticked once a cycle: the k-th tick of each is the k-th
        # tick recorded. (The stop, come from a node's tick, may leave the
        # nodes of a run that had not ticked yet in its last cycle without
        # that tick.)
        cycles = len(ticked_at)
        counts = [len(n.per_tick) for n in nodes]
        assert max(counts) == cycles and min(counts) >= cycles - (way != "steps"), \
            f"{counts} ticks of its nodes in {cycles} cycles"
        recorded = [tuple(n.per_tick[k] if k < len(n.per_tick) else () for n in nodes) for k in range(cycles)]
        self.expected.append(sent_by(nodes))
        [path] = glob.glob(os.path.join(folder, "scheduler@*.tavik"))
        empty = tuple(() for _ in names)

        for how in ("run", "steps"):
            replay = tavik.Scheduler.replay_from(path)
            replay.set_replay_speed(100)
            live = Listener(self.name(f"e{self.ex}l"), names)
            replay.add(live, order=10_000)
            outside = Listener("outside", names)
            if how == "run":
                assert run_guarded(replay, seconds=30), f"the replay of {path} did not end"
                got = [[m for g in live.groups for m in g[j]] for j in range(len(names))]
                want = [[m for k in recorded for m in k[j]] for j in range(len(names))]
                assert got == want, f"the replay's run gave its listener {got}; the nodes sent {want}"
                assert len(live.groups) == len(recorded), \
                    f"recorded by {way} ({change}): the replay's run took {len(live.groups)} cycles for the " \
                    f"{len(recorded)} ticks recorded"
            else:
                steps = []
                for _ in range(len(recorded) + 3):
                    replay.tick_once()
                    steps.append((replay.current_tick() - 1, outside.take()))
                assert [g for _, g in steps[:len(recorded)]] == recorded \
                    and all(g == empty for _, g in steps[len(recorded):]), \
                    f"recorded by {way} ({change}): the replay's steps placed, step by step, {steps}; the " \
                    f"nodes sent, tick by tick, {list(zip(ticked_at, recorded))}"
                for tick, group, (at, _) in zip(ticked_at, recorded, steps):
                    assert tick is None or at == tick, \
                        f"recorded by {way} ({change}): a step placed {group}, recorded at tick {tick}, at tick " \
                        f"{at}: steps {steps}, recorded {list(zip(ticked_at, recorded))}"
            replay = live = outside = None

        # One talker's recording beside a live node, at its recorded pace.
        talker = max(talkers, key=lambda t: len(t.sent))
        [node_file] = glob.glob(os.path.join(folder, f"{talker.name}@*.tavik"))
        beside = tavik.Scheduler(verbose=False)
        beside.set_replay_speed(100)
        live = Listener(self.name(f"e{self.ex}l"), [talker.name])
        beside.add(live, order=10)
        beside.add_replay(node_file)
        outside = Listener("outside", [talker.name])
        started, extra = time.monotonic(), 0
        while extra < 3 and time.monotonic() - started < 20:
            beside.tick_once()
            outside.take()
            if sum(len(g[0]) for g in outside.groups) >= len(talker.sent):
                extra += 1
        placed = [list(g[0]) for g in outside.groups]
        assert cut_whole(placed, talker.per_tick), \
            f"add_replay placed {talker.name}'s messages in the steps {[c for c in placed if c]}; it sent them " \
            f"in the ticks {talker.per_tick}"
        live.take()
        assert [m for g in live.groups for m in g[0]] == [m for k in talker.per_tick for m in k], \
            f"the live listener beside add_replay received {live.groups}; {talker.name} sent {talker.per_tick}"
        beside = live = outside = sched = None
        gc.collect()
        self.checked["received in ticks"] = self.checked.get("received in ticks", 0) + 1

    # ---- sessions listed and deleted -----------------------------------------------------

    @rule(ticks=st.integers(1, 3), twice=st.booleans())
    @traced
    def delete_a_recording(self, ticks, twice):
        """A session deleted by its name is no longer listed, its folder is
        gone, and neither `replay_from` nor `add_replay` loads its files; a
        second delete finds nothing."""
        node = Talker(self.name(f"e{self.ex}d"))
        session = self.name(f"e{self.ex}deleted")
        sched = recording_scheduler(session)
        sched.add(node)
        for _ in range(ticks):
            sched.tick_once()
        node_file, session_file = sched.stop_recording()
        assert os.path.basename(session_file).startswith("scheduler@"), session_file
        listed = tavik.Scheduler.list_recordings()
        assert session in listed
        assert tavik.Scheduler.delete_recording(session) is True
        assert tavik.Scheduler.list_recordings() == [s for s in listed if s != session]
        assert not os.path.exists(os.path.dirname(session_file))
        with pytest_raises(RuntimeError) as refused:
            tavik.Scheduler.replay_from(session_file)
        text = f"Failed to load replay: loading scheduler recording from {session_file}\n"
        assert str(refused.value).startswith(text), refused.value
        assert "No such file or directory" in str(refused.value), refused.value
        with pytest_raises(RuntimeError) as refused:
            tavik.Scheduler(verbose=False).add_replay(node_file)
        text = f"Failed to add replay: loading recording from {node_file}\n"
        assert str(refused.value).startswith(text), refused.value
        assert "No such file or directory" in str(refused.value), refused.value
        if twice:
            assert tavik.Scheduler.delete_recording(session_name=session) is False
        assert tavik.Scheduler.delete_recording(self.name(f"e{self.ex}never")) is False
        sched = None
        gc.collect()
        self.checked["deleted recordings"] = self.checked.get("deleted recordings", 0) + 1


class Raised:
    def __init__(self):
        self.value = None


class pytest_raises:
    """Asserts that the block raises `kind` (and nothing else), as
    pytest.raises does, without pytest in the machine's program."""

    def __init__(self, kind):
        self.kind, self.raised = kind, Raised()

    def __enter__(self):
        return self.raised

    def __exit__(self, kind, value, tb):
        assert kind is not None, f"{self.kind.__name__} was not raised"
        if not issubclass(kind, self.kind):
            return False
        self.raised.value = value
        return True
