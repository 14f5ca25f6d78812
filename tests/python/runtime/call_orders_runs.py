"""The rules of the state machine of call orders (test_call_orders.py) that
drive schedulers, runs, recordings and processes beyond its own table's:
run() bounded by a thread that stops it, the changes between runs (rates,
budgets, critical nodes, the removal a scheduler refuses), the queries, the
black box, Ctrl+C and SIGTERM sent to the machine's own process during a run
(also one nested in an executor's tick), two schedulers running at once,
restoring pickled state over initialised nodes, children forked on a thread
and signalled at once, children that end beside a daemon thread with HTTP
telemetry still to post, UDP telemetry to a name a resolver answers
late, children forked in executors' ticks (run as the program's threads,
not as the executor's), programs with pinned real-time chains ending beside
one stopped while it holds the host's steering account (on a host tree of
their own), and a signal to nested runs whose return is held past the
forced exit's time once their nodes are shut down."""

import ctypes
import fcntl
import json

from call_orders_base import *  # noqa: F401,F403 (the machine's shared names)
from helpers import HttpListener, dns_answer, dns_stub_socket
from test_rt_steering_ends import CPUS as STEERING_CPUS
from test_rt_steering_ends import IRQS as STEERING_IRQS
from test_rt_steering_ends import Host, Pipe, Programs, wait_for

# What the scheduler says when it refuses to remove a node, and budgets or
# critical nodes asked for before its first run or tick_once() made the
# safety monitor.
REMOVE_REFUSED = ("Scheduler.remove_node() is not supported: the scheduler cannot remove a node at runtime \u2014 a "
                  "'removed' node would keep executing. Construct the scheduler without the node, or gate the node's "
                  "work inside its own tick().")
NO_MONITOR = ("Configuration error: Safety monitor not enabled. The scheduler sets it up when it first runs: call "
              "this after run(), run_for() or tick_once().")
RATE_REFUSED = "Rate must be between 0 and 10000 Hz: "
# Rates, budgets and watchdog time-outs no Talker's tick comes near on a
# loaded machine: the changes never make a node miss, degrade or stop.
RATES = (5.0, 20.0, 50.0, 200.0)
CHANGES = ("set_node_rate", "set_node_rate_out_of_range", "set_tick_budget", "add_critical_node", "remove_node",
           "unknown_node")
QUERIES = ("get_node_names", "get_node_count", "has_node", "get_node_info", "get_node_stats", "get_all_nodes",
           "current_tick", "status", "scheduler_name", "safety_stats", "capabilities", "degradations", "repr",
           "is_recording")
# A scheduler that goes (dropped, or replaced by restoring pickled state)
# waits for its last posts 5 s at most (the README's bound); 3 s more is the
# margin for a loaded machine.
GONE_BOUND = 5.0 + 3.0
# A child's end waits for its posts 5 s at most too; what it does before
# (its runs, its interpreter's start of the exit) is given 25 s more.
CHILD_BOUND = 30.0
# A signal that has reached a run ends it: its nodes shut down within the
# 6 s of the forced exit, or the process is ended; 4 s more is margin.
SIGNAL_BOUND = 10.0
# A child forked on a thread whose thread returns at once ends in moments;
# one still there this long after is taken for hung.
HUNG_CHILD = 30.0
# How long the resolver the UDP rule runs lets a query wait before it fails
# (its resolv.conf's timeout): an export that waited for the name would hold
# two runs of 0.05 s for twice that; the bound leaves 3.9 s for the runs.
RESOLVER_WAIT = 5
RESOLVED_RUNS_BOUND = 4.0
# How a child forked on a thread, whose thread returns at once, ends when
# Ctrl+C or SIGTERM reaches it then, as a plain Python child does: its thread
# takes Ctrl+C as KeyboardInterrupt and SIGTERM through a handler that exits,
# and once its code is over such a signal goes with it, so it ends with
# status 0 whenever the signal comes; SIGTERM without a handler kills it.
THREAD_CHILD_ENDS = {"SIGINT": {0}, "SIGTERM_handled": {0}, "SIGTERM": {-signal.SIGTERM}}
KEPT = []  # in a child: what it keeps to its end (a scheduler held by a global)
# Where a node forks in a tick, by the executor whose thread it ticks on: a
# real-time chain (SCHED_FIFO, pinned to the CPU it takes, or to the one
# `.core()` names), a compute worker (a niceness above the program's, which
# only a program with the privilege may lower again: others pass it over),
# an async-I/O thread of a run made in a real-time chain's tick.
FORK_TICKS = ("rt", "rt_core", "compute", "async_io_in_rt")
# A run's end waits for another process's change of the host's steering
# account 4 s at most, and the program's end, once its run ended, as long
# again for a holder that has stalled (2 s of no progress, with its wait
# before it): a program that gets SIGTERM ends within those; 10 s more is
# the margin for a loaded machine.
STEERING_END_BOUND = 4.0 + 4.0 + 10.0
# A run's end that finds the host's steering account held by a process that
# makes no progress waits 2 s before it goes on without putting back what it
# steered (4 s at most): the machine's process holds the account (a plain
# flock) for ACCOUNT_HELD s once a child's run steered. A thread of the
# child's program, started as the last of the run's nodes shuts down, takes
# the interpreter lock HOLD_AFTER s later, while the run's end still waits
# for the account, and holds it in C code for LOCK_HELD s: longer than the 6
# s after a signal at which the forced exit comes for nodes not shut down
# yet, so the run takes the lock back only then.
ACCOUNT_HELD = 4.0
HOLD_AFTER = 1.0
LOCK_HELD = 7.0
RUN_PEERS = {}  # the HTTP peers of the rules below, made as first needed


def run_peer(kind):
    """A peer of this table's rules alone (their children post one at a
    time, so a difference of its count is what one child posted), its port
    among the machine's peers' (PEER_PORTS) as "runs_<kind>"."""
    if kind not in RUN_PEERS:
        reply, delay = {"answers": HTTP_PEERS["http_answers"], "refuses": HTTP_PEERS["http_fails"],
                        "never": HTTP_PEERS["http_never"]}[kind]
        RUN_PEERS[kind] = HttpListener(reply, delay)
        PEER_PORTS["runs_" + kind] = RUN_PEERS[kind].port
    return RUN_PEERS[kind]


def run_peer_url(kind, marker):
    """An endpoint of a peer of run_peer(), its path naming the process that
    makes it and `marker`, as the machine's endpoints' paths do."""
    return f"http://127.0.0.1:{run_peer(kind).port}/metrics/{os.getpid()}/{marker}"


def telemetry_tally(text, url):
    """The "[TELEMETRY]" lines of a process's standard error, and how many
    failed exports they account for: those said one by one and those
    counted ("N later exports to ... failed as well")."""
    lines = [line for line in text.splitlines() if "[TELEMETRY]" in line]
    counted = 0
    for line in lines:
        if "export failed: " in line.lower() or (
                "not posted: the program is ending, and its telemetry posts have ended" in line):
            counted += 1
        for marker in (f"later exports to {url} failed as well", "later exports to it failed as well",
                       f"later export to {url} failed as well", "later export to it failed as well"):
            if line.endswith(marker):
                counted += int(line[:-len(marker)].split()[-1])
    return lines, counted


def stderr_to(path):
    """Sends this process's standard error (the runtime's lines too) to a
    file."""
    sys.stderr.flush()
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    os.dup2(fd, 2)
    os.close(fd)


def read_text(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def last_run_ended(sched):
    return [line.strip() for line in sched.status().splitlines() if line.startswith("  Last run ended: ")]


def presence_files(names):
    directory = f"/dev/shm/tavik_{os.environ['TAVIK_NAMESPACE']}/nodes"
    return sorted(n for n in names if os.path.exists(os.path.join(directory, f"{n}.json")))


def spin_forever():
    while True:
        sum(range(1000))


def hold_forever(held, ready):
    ready.set()
    threading.Event().wait()


def copy_runs_plainly(s):
    """A scheduler whose copy a thread-forked child runs here: not recording
    (the copy would save a recording of its own), whose posts, if any, are
    answered at once, with a node of the scheduler's thread."""
    telemetry = getattr(s, "telemetry", None) or ""
    slow = [PEER_PORTS.get(kind) for kind in ("http_late", "http_never")]
    return (not s.window and not s.restarts and any(n.executor == "main" for n in s.nodes)
            and not any(port and f":{port}/" in telemetry for port in slow))


class Nester:
    """A node whose tick runs `call` of another scheduler (a nested run)."""

    def __init__(self, name, inner, call):
        self.name, self.inner, self.call = name, inner, call
        self.ticking = threading.Event()
        self.ticks = 0

    def init(self):
        pass

    def tick(self):
        self.ticking.set()
        self.ticks += 1
        if self.call == "run_for":
            self.inner.run_for(0.02)
        else:
            self.inner.tick_once()

    def shutdown(self):
        pass


def thread_scheduling():
    """The calling thread's scheduling: its policy, priority, CPUs and
    niceness."""
    return {"policy": os.sched_getscheduler(0), "priority": os.sched_getparam(0).sched_priority,
            "cpus": sorted(os.sched_getaffinity(0)), "nice": os.getpriority(os.PRIO_PROCESS, 0)}


class SchedulingProbe:
    """A node that notes the scheduling of the thread of its first tick and
    stops its scheduler."""

    def __init__(self, name, sched):
        self.name, self.sched, self.seen = name, sched, None

    def init(self):
        pass

    def tick(self):
        if self.seen is None:
            self.seen = thread_scheduling()
        self.sched.stop()

    def shutdown(self):
        pass


def child_schedulings():
    """In a fork child: the scheduling of its thread, of a thread it starts,
    and of the async-I/O thread of a run it makes."""
    seen = {"child": thread_scheduling()}
    started = []
    thread = threading.Thread(target=lambda: started.append(thread_scheduling()))
    thread.start()
    thread.join()
    seen["thread"] = started[0]
    own = tavik.Scheduler(verbose=False)
    probe = SchedulingProbe(f"probe{os.getpid()}", own)
    own.node(probe).async_io().rate(100.0).build()
    own.run_for(30.0)
    seen["run"] = probe.seen
    del own
    gc.collect()
    return seen


class TickForker:
    """A node whose first tick forks, then stops `sched`. The child writes
    what child_schedulings() answers (or the traceback of what it raised)
    to `out` as JSON, and returns: the runtime ends it as that tick
    returns."""

    def __init__(self, name, sched, out):
        self.name, self.sched, self.out = name, sched, out
        self.child = None  # in the parent: the child's pid
        self.seen = None  # the scheduling of the thread it forked on

    def init(self):
        pass

    def tick(self):
        if self.child is not None:
            return
        self.seen = thread_scheduling()
        sys.stdout.flush()
        pid = os.fork()
        if pid == 0:
            try:
                answer = {"seen": child_schedulings()}
            except BaseException:  # handed to the parent, which fails with it
                answer = {"raised": traceback.format_exc()}
            os.write(self.out, json.dumps(answer).encode())
            os.close(self.out)
            return
        self.child = pid
        self.sched.stop()

    def shutdown(self):
        pass


class NestedForker:
    """A node whose tick runs a scheduler of its own whose async-I/O node is
    `forker` (a TickForker that stops that scheduler), then stops `sched`."""

    def __init__(self, name, sched, inner, forker):
        self.name, self.sched, self.inner, self.forker = name, sched, inner, forker

    def init(self):
        pass

    def tick(self):
        if self.forker.child is None:
            self.inner.run_for(30.0)
        self.sched.stop()

    def shutdown(self):
        pass


def hold_the_interpreter(seconds):
    """Sleeps in C holding the interpreter lock (a call through
    ctypes.PyDLL, which keeps it), as a library that keeps it does."""
    ctypes.PyDLL(None).usleep(ctypes.c_uint(int(seconds * 1e6)))


class HeldAfterShutdowns:
    """Counts the shutdowns of `count` nodes: with `hold`, the last one
    starts a thread that, HOLD_AFTER s later, holds the interpreter lock for
    LOCK_HELD s (`shut_down_at`: when the last shut down; `held_at`: when
    the hold began)."""

    def __init__(self, count, hold):
        self.left, self.holds = count, hold
        self.shut_down_at = self.held_at = None
        self.thread = None

    def shut_down(self):
        self.left -= 1
        if self.left == 0:
            self.shut_down_at = time.monotonic()
            if self.holds:
                self.thread = threading.Thread(target=self.hold, daemon=True)
                self.thread.start()

    def hold(self):
        time.sleep(HOLD_AFTER)
        self.held_at = time.monotonic()
        hold_the_interpreter(LOCK_HELD)


def hold_the_account(ready, told, seconds):
    """In the machine's process, once a byte comes on `ready` (a child's run
    steered the host): takes the lock of the host's steering account (as a
    process that then makes no progress), says so with a byte on `told`,
    and lets it go `seconds` later (with 0, says it at once and takes
    nothing)."""
    path = os.path.join(os.environ["TAVIK_HOST_ROOT"], "run", "tavik", "host_steering")
    try:
        if not (select.select([ready], [], [], 60)[0] and os.read(ready, 1)):
            return
        if not seconds:
            os.write(told, b"h")
            return
        fd = os.open(path, os.O_RDWR)
        try:
            deadline = time.monotonic() + 30  # against a hang only
            while True:
                try:
                    fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                    break
                except BlockingIOError:
                    assert time.monotonic() < deadline, f"{path} stayed locked"
                    time.sleep(0.002)
            os.write(told, b"h")
            time.sleep(seconds)
        finally:
            os.close(fd)
    finally:
        os.close(ready)
        os.close(told)


def host_files():
    """The governors and interrupt affinities of the host tree the machine's
    runs steer (TAVIK_HOST_ROOT), by path below it."""
    root = os.environ["TAVIK_HOST_ROOT"]
    paths = glob.glob(os.path.join(root, "proc", "irq", "*", "smp_affinity")) + \
        glob.glob(os.path.join(root, "sys", "devices", "system", "cpu", "cpu*", "cpufreq", "scaling_governor"))
    return {os.path.relpath(path, root): read_text(path) for path in paths}


TURNS = collections.Counter()  # steps of each slow rule so far, in this program


def slow_turn(key, every):
    """Whether this step of the slow rule `key` takes its slow order by turn:
    one step in `every`, whatever hypothesis draws (it repeats the draws of
    an example it varies, and a drawn argument alone may not come in a long
    search)."""
    TURNS[key] += 1
    return TURNS[key] % every == 0


def steered_since(rel, was, now):
    """Whether the host file `rel` (host_files()) reads as steered now where
    it did not before: a governor set to "performance", an interrupt kept
    off a CPU it could run on, a file left empty. (What ended runs of other
    processes had left steered, which a run's change of the account puts
    back meanwhile, is no fault of this one.)"""
    if now is None or not now.strip():
        return bool(was and was.strip())
    if rel.endswith("scaling_governor"):
        return now.strip() == "performance" and was.strip() != "performance"
    try:
        return bool(int(was.replace(",", ""), 16) & ~int(now.replace(",", ""), 16))
    except ValueError:
        return now != was


def output_to(path):
    """Sends this process's standard output and error (the runtime's lines
    too) to a file."""
    sys.stdout.flush()
    sys.stderr.flush()
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    os.dup2(fd, 1)
    os.dup2(fd, 2)
    os.close(fd)


class Closing(Talker):
    """A Talker that counts its shutdowns."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.shutdowns = 0

    def shutdown(self):
        self.shutdowns += 1


class DnsStub:
    """A DNS server on port 53 of a loopback address of its own, served by a
    thread: it holds every query until a byte comes on the pipe it answers
    `trigger` with, then answers each name with 127.0.0.1 (an IPv4 query;
    any other with no address)."""

    def __init__(self):
        self.trigger_r, self.trigger = os.pipe()
        self.sock, self.address = dns_stub_socket()
        self.released = False
        self.closed = False
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        pending = []
        while not self.closed:
            ready, _, _ = select.select([self.sock, self.trigger_r], [], [], 0.1)
            if self.trigger_r in ready:
                self.released = True
                os.read(self.trigger_r, 1)
            if self.sock in ready:
                pending.append(self.sock.recvfrom(4096))
            if self.released:
                for query, peer in pending:
                    self.sock.sendto(dns_answer(query), peer)
                pending = []

    def close(self):
        self.closed = True
        self.thread.join()
        self.sock.close()
        os.close(self.trigger_r)
        os.close(self.trigger)


def use_resolver(conf):
    """Gives the calling (single-threaded) process a mount namespace of its
    own whose /etc/resolv.conf is `conf`; the host's mounts stay as they
    are (the namespace's are made private first)."""
    libc = ctypes.CDLL(None, use_errno=True)
    clone_newns, ms_rec, ms_private, ms_bind = 0x00020000, 16384, 1 << 18, 4096
    if libc.unshare(clone_newns) != 0:
        raise OSError(ctypes.get_errno(), "unshare(CLONE_NEWNS)")
    if libc.mount(None, b"/", None, ms_rec | ms_private, None) != 0:
        raise OSError(ctypes.get_errno(), "making the mounts private")
    if libc.mount(conf.encode(), b"/etc/resolv.conf", None, ms_bind, None) != 0:
        raise OSError(ctypes.get_errno(), "binding resolv.conf")


class RunCalls:
    """Rules on schedulers and runs; the machine's class takes them in."""

    # ---- model of a run ----------------------------------------------------------------

    def begin_run(self, s):
        """What a run's start does to the model (as the machine's run_call):
        a recording stopped before the first step starts again, whole."""
        if s.restarts:
            s.restarts = False
            s.window = True
            s.since = {n.name: len(n.sent) for n in s.nodes}

    def end_run(self, s, call, named, before, elapsed):
        """What a run's end does to the model, and the machine's checks of
        it where the machine has them (as its run_call makes them): the
        nodes it ticked, how often, and its telemetry's last export.
        `before`: each node's sends before the run."""
        check_ticks = getattr(self, "check_ticks", None)
        talkers = [n for n in s.nodes if isinstance(getattr(n, "sent", None), list)]
        if check_ticks is not None:
            check_ticks(s, call, named, talkers, [before[n.name] for n in talkers], elapsed)
        endpoints = globals().get("ENDPOINTS")
        ticked = any(len(n.sent) > before[n.name] for n in talkers)
        if ticked and endpoints is not None and getattr(s, "telemetry", None) in endpoints:
            endpoints[s.telemetry].runs += 1
        s.stepped = True
        s.ran = True
        self.close_window(s)

    def note_replaced(self, s):
        """The scheduler of model `s` went (its object's state restored): the
        machine's account of its telemetry endpoint, where it keeps one,
        closes as a dropped scheduler's does."""
        endpoints = globals().get("ENDPOINTS")
        if endpoints is not None and getattr(s, "telemetry", None) in endpoints:
            endpoints[s.telemetry].gone = True
            self.telemetry_accounted()

    def count(self, what):
        self.checked[what] = self.checked.get(what, 0) + 1

    def runnable(self):
        """The schedulers whose runs do not come near the last tick (where a
        recording one's run raises)."""
        return [s for s in self.scheds if not s.late]

    # ---- run(), bounded by a thread that stops it ----------------------------------------

    @precondition(lambda self: self.scheds)
    @rule(i=PICK, seconds=DURATIONS, early=st.booleans())
    @traced
    def run_until_stopped(self, i, seconds, early):
        """run() returns at the first stop() that comes (a thread stops it
        every `seconds`; `early`: once before it too, which ends it at once)."""
        self.run_until_stop(pick(self.scheds, i), seconds, early)

    def run_until_stop(self, s, seconds, early=False):
        """One run() of `s` that a thread stops every `seconds` (`early`:
        stopped once before it too), with the machine's checks of a run's
        end."""
        if early:
            s.obj.stop()
        self.begin_run(s)
        recording = s.window
        before = {n.name: len(n.sent) for n in s.nodes}
        stopper = Stopper(s.obj, seconds)
        started = time.monotonic()
        raised = False
        try:
            s.obj.run()
        except RuntimeError as e:
            assert recording and s.obj.current_tick() >= LAST_TICK - 1, f"run() raised: {e}"
            raised = True
        finally:
            elapsed = time.monotonic() - started
            stopper.done()
        if raised:
            before = {n.name: len(n.sent) for n in s.nodes}  # a run that raised exported nothing
        self.end_run(s, "run", [n.name for n in s.nodes], before, elapsed)
        self.count("run")

    # ---- changes between runs ------------------------------------------------------------

    @precondition(lambda self: any(s.nodes for s in self.scheds))
    @rule(i=PICK, k=PICK, change=st.sampled_from(CHANGES), rate=st.sampled_from(RATES),
          amount=st.sampled_from([500_000, 2_000_000, 2**64 - 1]))
    @traced
    def change_a_node(self, i, k, change, rate, amount):
        """The changes a scheduler takes between runs, and those it refuses,
        each with the README's (or the method's own) text."""
        s = pick([s for s in self.scheds if s.nodes], i)
        node = pick(s.nodes, k)
        before = s.obj.get_node_names()
        if change == "set_node_rate":
            assert s.obj.set_node_rate(node.name, rate) is None
            if node.executor != "event":
                # An event node ticks once for each message of its topic,
                # whatever its rate.
                node.rate = rate
        elif change == "set_node_rate_out_of_range":
            bad = pick([0.0, -1.0, 20000.0, float("nan"), float("inf")], amount)
            try:
                s.obj.set_node_rate(node.name, bad)
            except RuntimeError as e:
                assert str(e).startswith(RATE_REFUSED), e
            else:
                raise AssertionError(f"set_node_rate({node.name!r}, {bad}) was taken")
        elif change in ("set_tick_budget", "add_critical_node"):
            call = (lambda: s.obj.set_tick_budget(node.name, amount)) if change == "set_tick_budget" else \
                (lambda: s.obj.add_critical_node(node.name, 60_000 + amount % 1000))
            try:
                assert call() is None
            except RuntimeError as e:
                # Only before the safety monitor is made (by the first run
                # or tick_once()).
                assert str(e) == NO_MONITOR and s.obj.safety_stats() is None, e
        elif change == "remove_node":
            try:
                s.obj.remove_node(node.name)
            except NotImplementedError as e:
                assert str(e) == REMOVE_REFUSED, e
            else:
                raise AssertionError("remove_node() was taken")
        else:
            ghost = self.name("ghost")
            try:
                s.obj.set_node_rate(ghost, rate)
            except tavik.TavikNotFoundError as e:
                assert str(e) == f"Node '{ghost}' not found", e
            else:
                raise AssertionError(f"set_node_rate({ghost!r}) was taken")
        assert s.obj.get_node_names() == before, "a change added or removed nodes"
        self.count("changes")

    # ---- queries ---------------------------------------------------------------------------

    @precondition(lambda self: self.scheds)
    @rule(i=PICK, k=PICK, query=st.sampled_from(QUERIES))
    @traced
    def query(self, i, k, query):
        """Between runs each query answers what the scheduler holds: its
        nodes, each once, and each one's ticks so far."""
        s = pick(self.scheds, i)
        # The lists name every node once, in no order the README gives: a
        # run hands the nodes of executors back after those of the
        # scheduler's thread, whatever order they were added in.
        names = sorted(n.name for n in s.nodes)
        node = pick(s.nodes, k) if s.nodes else None
        if query == "get_node_names":
            assert sorted(s.obj.get_node_names()) == names, (s.obj.get_node_names(), names)
        elif query == "get_node_count":
            assert s.obj.get_node_count() == len(names)
        elif query == "has_node":
            assert s.obj.has_node(node.name if node else "nobody") is (node is not None)
            assert s.obj.has_node(self.name("nobody")) is False
        elif query == "get_node_info":
            order = s.obj.get_node_info(node.name) if node else s.obj.get_node_info("nobody")
            assert (order is None) == (node is None) and (node is None or isinstance(order, int)), order
        elif query == "get_node_stats":
            if node is None:
                try:
                    s.obj.get_node_stats("nobody")
                except tavik.TavikNotFoundError as e:
                    assert str(e) == "Node 'nobody' not found", e
                else:
                    raise AssertionError("get_node_stats() of no node answered")
                return
            stats = s.obj.get_node_stats(node.name)
            # A Talker sends once at each tick; every tick succeeds.
            assert stats["total_ticks"] == stats["successful_ticks"] == len(node.sent), (stats, len(node.sent))
            assert stats["failed_ticks"] == 0 and not stats["stopped"], stats
            assert not stats["state"].startswith(("Error", "Crashed")), stats
        elif query == "get_all_nodes":
            got = s.obj.get_all_nodes()
            assert sorted(d["name"] for d in got) == names, got
            ticks = {d["name"]: d["total_ticks"] for d in got}
            assert ticks == {n.name: len(n.sent) for n in s.nodes}, got
        elif query == "current_tick":
            assert isinstance(s.obj.current_tick(), int) and 0 <= s.obj.current_tick() <= LAST_TICK
        elif query == "status":
            lines = s.obj.status().split("\n")
            assert lines[:3] == ["=" * 66, f"SCHEDULER STATUS: {s.obj.scheduler_name()}", "=" * 66], lines[:3]
            # The health of its nodes, once it has some.
            assert lines[-1] == "=" * 66 and ("Node Health:" in lines) == bool(names), lines
        elif query == "scheduler_name":
            assert isinstance(s.obj.scheduler_name(), str) and s.obj.scheduler_name()
        elif query == "safety_stats":
            stats = s.obj.safety_stats()
            # Made by the first run or tick_once(); its state stays Normal
            # (no node here misses, nor asks for an emergency stop).
            assert stats is not None or not s.stepped, "a scheduler that ran has no safety monitor"
            assert stats is None or stats["state"] == "Normal", stats
        elif query == "capabilities":
            caps = s.obj.capabilities()
            assert list(caps) == ["preempt_rt", "rt_priority_available", "max_rt_priority", "min_rt_priority"], caps
        elif query == "degradations":
            assert all(list(d) == ["feature", "reason", "severity"] for d in s.obj.degradations())
        elif query == "repr":
            assert repr(s.obj).startswith(f"Scheduler(nodes={len(names)}, tick_rate="), repr(s.obj)
        else:
            # Recording from its making until its first run ends.
            assert s.obj.is_recording() == s.window, (s.obj.is_recording(), s.window)
        self.count("queries")

    # ---- the black box -------------------------------------------------------------------

    @rule(executor=st.sampled_from(EXECUTORS[:4]), calls=st.lists(st.sampled_from(RUNS), min_size=1, max_size=3))
    @traced
    def black_box(self, executor, calls):
        """A scheduler with a black box writes its log as each run ends: a
        start (its nodes counted) and a stop (why, and the tick count it came
        to, which only grows) for each run."""
        log = os.path.join(os.getcwd(), ".tavik", "blackbox", "blackbox.json")
        if os.path.exists(log):
            os.unlink(log)
        sched = tavik.Scheduler(config=tavik.SchedulerConfig().blackbox_mb(1), verbose=False)
        nodes = [Talker(self.name("bb"), rate=50.0 if executor == "rt" else None), Talker(self.name("bb"))]
        if executor in ("compute", "async_io"):
            getattr(sched.node(nodes[0]), executor)().build()
        else:
            sched.add(nodes[0])
        sched.add(nodes[1])
        runs = ticks = 0
        for call in calls:
            if call == "tick_once":
                sched.tick_once()
                continue
            if call == "tick":
                stopper = Stopper(sched, 0.05)
                sched.tick([nodes[1].name])
                stopper.done()
            elif call == "tick_for":
                sched.tick_for([nodes[1].name], 0.05)
            else:
                sched.run_for(0.05)
            runs += 1
            with open(log) as f:
                every = [r["event"] for r in json.load(f)["events"]]
            # A tick that ran long on a loaded machine is logged too (a missed
            # deadline, a budget overrun): judged for its kind only.
            timed = [e for e in every if next(iter(e)) in ("DeadlineMiss", "BudgetViolation")]
            assert all(e[next(iter(e))]["name"] in (nodes[0].name, nodes[1].name) for e in timed), every
            events = [e for e in every if e not in timed]
            kinds = [next(iter(e)) for e in events]
            # A start as the scheduler is first set up (a tick_once() sets
            # it up too) and as each run begins; a stop as each run ends.
            assert kinds.count("SchedulerStop") == runs and kinds[0] == "SchedulerStart", events
            assert kinds[-2:] == ["SchedulerStart", "SchedulerStop"], events
            assert events[-2]["SchedulerStart"]["node_count"] == 2, events
            stop = events[-1]["SchedulerStop"]
            assert stop["reason"] == "Normal shutdown" and stop["total_ticks"] >= ticks, (events, ticks)
            ticks = stop["total_ticks"]
        for node in nodes:
            assert sched.get_node_stats(node.name)["total_ticks"] == len(node.sent)
        started = time.monotonic()
        del sched
        gc.collect()
        assert time.monotonic() - started < GONE_BOUND
        self.count("black boxes")

    # ---- signals to the machine's own process ------------------------------------------

    @precondition(lambda self: any(s.nodes for s in self.runnable()))
    @rule(i=PICK, sig=st.sampled_from([signal.SIGINT, signal.SIGTERM]),
          call=st.sampled_from(["run", "run_for", "tick", "tick_for"]), names=PICK, after=st.integers(0, 60))
    @traced
    def signal_during_a_run(self, i, sig, call, names, after):
        """Ctrl+C or SIGTERM sent to this process while a run goes on: the run
        returns None, status() names the signal, the program's own handler
        never gets it and is back after; the program goes on."""
        s = pick([s for s in self.runnable() if s.nodes], i)
        recording = s.window
        if not recording:
            # A stop() made between runs ends the next run at once: a short
            # run takes it first (one that records is not cut short so).
            self.run_call(s, "run_for", 0.01)
        named = [n.name for k, n in enumerate(s.nodes) if names >> (k % 16) & 1]
        # The run ticks a node that is not an event node (whose ticks wait
        # for its trigger's sends): their ticks show the run goes on.
        if call in ("run", "run_for"):
            named = [n.name for n in s.nodes]
        elif not any(n.executor != "event" for n in s.nodes if n.name in named):
            named.append(next(n.name for n in s.nodes if n.executor != "event"))
        ticking = [n for n in s.nodes if n.name in named and n.executor != "event"]
        got = []
        returned = threading.Event()
        sent = []

        def send():
            counts = [len(n.sent) for n in ticking]
            while not returned.is_set():
                if [len(n.sent) for n in ticking] != counts:  # a node ticked: the run goes on
                    time.sleep(after / 1000)
                    sent.append(time.monotonic())
                    os.kill(os.getpid(), sig)
                    return
                time.sleep(0.001)

        def handler(signo, frame):
            got.append(signo)

        previous = signal.signal(sig, handler)
        before = {n.name: len(n.sent) for n in s.nodes}
        started = time.monotonic()
        try:
            self.begin_run(s)
            sender = threading.Thread(target=send)
            sender.start()
            try:
                if call == "run":
                    answer = s.obj.run()
                elif call == "run_for":
                    answer = s.obj.run_for(60.0)
                elif call == "tick":
                    answer = s.obj.tick(named)
                else:
                    answer = s.obj.tick_for(named, 60.0)
            finally:
                returned.set()
                sender.join()
            ended = time.monotonic()
            now_set = signal.getsignal(sig)
        finally:
            signal.signal(sig, previous)
        self.end_run(s, call, named if call in ("tick", "tick_for") else [n.name for n in s.nodes], before,
                     ended - started)
        if not sent and recording and not got:
            # It ended at a stop() made between runs, before any tick.
            self.count("runs ended by an earlier stop")
            return
        assert sent, f"{call} returned before any node ticked: {last_run_ended(s.obj)}"
        assert answer is None, f"{call} answered {answer!r}"
        assert ended - sent[0] < SIGNAL_BOUND, f"{call} returned {ended - sent[0]:.1f} s after the signal"
        assert got == [], f"the program's handler got {got} during {call}"
        assert now_set is handler, f"the program's handler is not back after the run: {now_set}"
        assert any(SIGNAL_CAUSE[sig] in line for line in last_run_ended(s.obj)), s.obj.status()
        self.count("signals")

    @rule(outer=st.sampled_from(["rt", "compute", "async_io", "event"]), call=st.sampled_from(["run_for", "tick_once"]),
          inner=st.sampled_from(EXECUTORS[:4]), sig=st.sampled_from([signal.SIGINT, signal.SIGTERM]),
          after=st.integers(0, 150))
    @traced
    def signal_during_nested_runs(self, outer, call, inner, sig, after):
        """A node on an executor whose tick runs another scheduler
        (run_for() or tick_once()); Ctrl+C or SIGTERM comes: the outer run
        returns, its status names the signal, nobody is ended by force."""
        inner_sched = tavik.Scheduler(verbose=False)
        add_talker(inner_sched, self.name("inner"), inner)
        outer_sched = tavik.Scheduler(verbose=False)
        nester = Nester(self.name("nester"), inner_sched, call)
        if outer == "rt":
            outer_sched.add(nester, rate=50.0)
        elif outer == "event":
            trigger = Talker(self.name("trigger"))
            outer_sched.add(trigger)
            outer_sched.node(nester).on(topic_of(trigger.name)).build()
        else:
            getattr(outer_sched.node(nester), outer)().build()
        got, sent = [], []
        returned = threading.Event()

        def send():
            while not returned.is_set():
                if nester.ticking.wait(0.01):
                    time.sleep(after / 1000)
                    sent.append(time.monotonic())
                    os.kill(os.getpid(), sig)
                    return

        previous = signal.signal(sig, lambda signo, frame: got.append(signo))
        try:
            sender = threading.Thread(target=send)
            sender.start()
            try:
                answer = outer_sched.run_for(60.0)
            finally:
                returned.set()
                sender.join()
            ended = time.monotonic()
        finally:
            signal.signal(sig, previous)
        assert sent, f"the outer run returned before its node ticked: {last_run_ended(outer_sched)}"
        assert answer is None, f"the outer run answered {answer!r}"
        assert ended - sent[0] < SIGNAL_BOUND, f"the outer run returned {ended - sent[0]:.1f} s after the signal"
        assert got == [], f"the program's handler got {got}"
        assert any(SIGNAL_CAUSE[sig] in line for line in last_run_ended(outer_sched)), outer_sched.status()
        stats = outer_sched.get_node_stats(nester.name)
        assert stats["failed_ticks"] == 0 and stats["total_ticks"] == nester.ticks, (stats, nester.ticks)
        nester.inner = None
        started = time.monotonic()
        del outer_sched, inner_sched, nester
        gc.collect()
        assert time.monotonic() - started < GONE_BOUND, "dropping the schedulers took too long"
        self.count("nested signals")

    # ---- two schedulers at once -----------------------------------------------------------

    @precondition(lambda self: self.runnable())
    @rule(i=PICK, j=PICK, call_a=st.sampled_from(RUNS), call_b=st.sampled_from(RUNS), seconds=DURATIONS,
          names=PICK)
    @traced
    def two_runs_at_once(self, i, j, call_a, call_b, seconds, names):
        """One scheduler runs on a thread while another runs on the main
        thread: each run ticks its own nodes as the model says. With one
        scheduler in the model, the other is a new one whose node of its
        thread ticks at every cycle of its run_for()."""
        runnable = self.runnable()
        b = pick(runnable, i)
        others = [s for s in runnable if s is not b]
        a = pick(others, j) if others else None
        failed = []
        beside = None
        if a is None:
            beside = tavik.Scheduler(verbose=False)
            node = Talker(self.name("beside"))
            beside.add(node)

        def on_thread():
            try:
                if a is not None:
                    self.run_call(a, call_a, seconds, names)
                else:
                    beside.run_for(seconds)
            except BaseException as e:  # handed to the main thread, raised there
                failed.append(e)

        thread = threading.Thread(target=on_thread)
        thread.start()
        try:
            self.run_call(b, call_b, seconds, names)
        finally:
            thread.join()
        if failed:
            raise failed[0]
        if beside is not None:
            assert node.sent and beside.get_node_stats(node.name)["total_ticks"] == len(node.sent), \
                (len(node.sent), beside.get_node_stats(node.name))
            started = time.monotonic()
            del beside
            gc.collect()
            assert time.monotonic() - started < GONE_BOUND
        self.count("runs at once")

    # ---- restoring pickled state ----------------------------------------------------------

    @precondition(lambda self: self.scheds)
    @rule(i=PICK, step=st.sampled_from(["tick_once", "tick_for", "run_for", "none"]), names=PICK)
    @traced
    def restore_pickled_state(self, i, step, names):
        """__setstate__ gives the object a new, empty scheduler: the nodes the
        one replaced left initialised (by tick_once(), or a run filtered to
        others) shut down once, and their presence files go, as a dropped
        scheduler's do; a recording no run ended is not saved."""
        s = pick(self.scheds, i)
        node = Closing(self.name(s.sid + "c"))
        s.obj.add(node)
        s.nodes.append(node)
        if s.late:
            step = "none"  # no step comes near the last tick here
        if step != "none":
            self.run_call(s, step, 0.05, names)
        names_before = [n.name for n in s.nodes]
        # tick_once() initialises it and leaves it so; a run shuts it down as
        # it ends; a run filtered to others may leave it initialised or not.
        shutdowns = node.shutdowns
        assert shutdowns == (1 if step == "run_for" else 0 if step in ("none", "tick_once") else shutdowns), \
            (step, shutdowns)
        left = {"tick_once": {1}, "run_for": {0}, "none": {0}}.get(step, {0, 1} if shutdowns == 0 else {0})
        self.scheds.remove(s)
        s.window = False  # what it recorded goes with it unsaved, as a dropped one's
        rate = s.obj.__getstate__()["tick_rate_hz"]
        started = time.monotonic()
        s.obj.__setstate__({"tick_rate_hz": rate})
        assert time.monotonic() - started < GONE_BOUND, "restoring state waited too long"
        assert s.obj.get_node_count() == 0 and s.obj.get_node_names() == []
        assert s.obj.__getstate__() == {"tick_rate_hz": rate}
        assert s.obj.is_recording() is False
        assert node.shutdowns - shutdowns in left, \
            f"after {step}, restoring state shut the node down {node.shutdowns - shutdowns} times"
        assert presence_files(names_before) == [], presence_files(names_before)
        self.note_replaced(s)
        # The object stays, a new scheduler with no node, in the model anew.
        fresh = SchedModel(self.name(f"e{self.ex}s"), s.obj, False)
        s.obj = None
        s.nodes = []
        self.scheds.append(fresh)
        gc.collect()
        self.count("restores")

    # ---- children forked on a thread, signalled at once ----------------------------------

    @rule(sig=st.sampled_from(["SIGINT", "SIGTERM_handled", "SIGTERM"]), beside=st.sampled_from(["idle", "run"]),
          delays=st.lists(st.integers(0, 4000), min_size=4, max_size=4), i=PICK)
    @traced
    def signal_a_thread_forked_child_at_once(self, sig, beside, delays, i):
        """A thread forks; each child's only thread returns at once while
        Ctrl+C or SIGTERM reaches it within 4 ms of the fork: it ends as a
        plain Python child does (0 after Ctrl+C, which its thread takes as
        KeyboardInterrupt, and after SIGTERM whose handler exits; killed by
        SIGTERM without one), never hangs."""
        runs = self.runnable() if beside == "run" else []
        self.note_fork()
        signo = signal.SIGINT if sig == "SIGINT" else signal.SIGTERM
        ends = THREAD_CHILD_ENDS[sig]
        statuses = []
        failed = []

        def fork_each():
            try:
                pids = []
                for delay in delays:
                    pid = os.fork()
                    if pid == 0:
                        return  # the child's only thread ends here
                    time.sleep(delay / 1e6)
                    os.kill(pid, signo)
                    pids.append(pid)
                # They end meanwhile, each in its own time.
                statuses.extend(wait_child(pid, HUNG_CHILD) for pid in pids)
            except BaseException as e:  # handed to the main thread, raised there
                failed.append(e)

        previous = signal.signal(signal.SIGTERM, lambda *_: sys.exit(3)) if sig == "SIGTERM_handled" else None
        try:
            forker = threading.Thread(target=fork_each)
            forker.start()
            if runs:
                self.run_call(pick(runs, i), "run_for", 0.1)
            forker.join()
        finally:
            if previous is not None:
                signal.signal(signal.SIGTERM, previous)
        if os.getpid() != self.pid:
            return
        if failed:
            raise failed[0]
        self.checked["children"] += len(statuses)
        assert len(statuses) == len(delays) and set(statuses) <= ends, \
            f"children forked on a thread and sent {sig} at once ended with {statuses} (None: hung)"

    @precondition(lambda self: any(copy_runs_plainly(s) for s in self.runnable()))
    @rule(i=PICK, call=st.sampled_from(["run_for", "tick_once", "tick_for"]), seconds=DURATIONS)
    @traced
    def thread_forked_child_runs_the_copy(self, i, call, seconds):
        """While the main thread runs a scheduler, a thread forks once the run
        ticks: the child gets the scheduler as the run left it between two
        steps and runs it at once (its nodes of the scheduler's thread tick
        there), then ends as its thread does, with status 0."""
        s = pick([s for s in self.runnable() if copy_runs_plainly(s)], i)
        self.note_fork()
        # The nodes of the scheduler's thread without a rate of their own
        # tick at every cycle (one with a rate may not be due in the child).
        mains = [n for n in s.nodes if n.executor == "main" and getattr(n, "rate", None) is None]
        report = os.path.join(os.environ["TMPDIR"], "report_" + uuid.uuid4().hex)
        statuses = []
        returned = threading.Event()

        def fork_when_ticking():
            counts = [len(n.sent) for n in mains]
            while [len(n.sent) for n in mains] == counts and not returned.is_set():
                time.sleep(0.001)
            pid = os.fork()
            if pid == 0:
                try:
                    before = [len(n.sent) for n in mains]
                    if call == "run_for":
                        s.obj.run_for(0.05)
                    elif call == "tick_for" and mains:
                        s.obj.tick_for([n.name for n in mains], 0.05)
                    elif call == "tick_for":
                        s.obj.run_for(0.05)
                    else:
                        s.obj.tick_once()
                    assert all(len(n.sent) > b for n, b in zip(mains, before)), \
                        f"the copy's {call} left nodes of its thread unticked"
                except BaseException:
                    with open(report, "w") as f:
                        f.write(traceback.format_exc())
                    os._exit(BODY_FAILED)
                return  # the child's only thread ends here
            statuses.append(wait_child(pid, HUNG_CHILD + 30))

        forker = threading.Thread(target=fork_when_ticking)
        forker.start()
        try:
            self.run_call(s, "run_for", seconds)
        finally:
            returned.set()
            forker.join()
        self.checked["children"] += 1
        if os.path.exists(report):
            with open(report) as f:
                raise AssertionError(f"a thread-forked child's run of its copy raised:\n{f.read()}")
        assert statuses == [0], f"a thread-forked child that ran its copy ended with {statuses}"

    # ---- a child's end beside a daemon thread, with HTTP telemetry ---------------------------

    # A peer that never answers costs the end's whole wait (5 s): few meet one.
    @rule(peer=st.sampled_from(["refuses"] * 6 + ["answers"] * 5 + ["never"]),
          holder=st.sampled_from(["global", "cycle", "daemon_thread", "inherited"]),
          daemon=st.sampled_from(["python", "python", "c", "none"]), runs=st.sampled_from([1, 2, 3, 3]),
          how=st.sampled_from(NORMAL_ENDS))
    @traced
    def end_beside_a_daemon_thread(self, peer, holder, daemon, runs, how):
        """A child posts telemetry to an HTTP peer (its own runs', each one's
        last export) and ends, its scheduler still there (a global, in a
        cycle, held by a daemon thread, or the copy of one its parent ran),
        beside a daemon thread running Python or sleeping in C: it ends with
        a plain child's status within the README's bound, every snapshot
        posted or counted, the count said."""
        listener = run_peer(peer)
        marker = uuid.uuid4().hex[:12]
        errors = os.path.join(os.environ["TMPDIR"], f"stderr_{marker}")
        parent_sched = None
        if holder == "inherited":
            # The parent runs it first (its post then under way or done).
            inherited_url = run_peer_url(peer, marker)
            parent_sched = tavik.Scheduler(telemetry=inherited_url, verbose=False)
            parent_sched.add(Talker(self.name("posted")))
            earlier = listener.requests
            parent_sched.run_for(0.05)
            deadline = time.monotonic() + 10
            while listener.requests == earlier and time.monotonic() < deadline:
                time.sleep(0.01)
        before = listener.requests

        def body():
            # What it says goes to a file of its own, read below.
            stderr_to(errors)
            if parent_sched is not None:
                sched, url = parent_sched, inherited_url
            else:
                url = run_peer_url(peer, marker)
                sched = tavik.Scheduler(telemetry=url, verbose=False)
                sched.add(Talker(self.name("posted")))
            for _ in range(runs):
                sched.run_for(0.05)
            if daemon == "python":
                threading.Thread(target=spin_forever, daemon=True).start()
            elif daemon == "c":
                threading.Thread(target=time.sleep, args=(3600,), daemon=True).start()
            if holder in ("global", "inherited"):
                KEPT.append(sched)
            elif holder == "cycle":
                gc.disable()  # nothing collects the cycle before the end
                cycle = [sched]
                cycle.append(cycle)
            else:
                ready = threading.Event()
                threading.Thread(target=hold_forever, args=(sched, ready), daemon=True).start()
                ready.wait()
            # The machine's own schedulers and handles stay in it, as any
            # program's do at its end.
            return url

        started = time.monotonic()
        try:
            url = self.in_child(body, how, timeout=CHILD_BOUND + 30)
        except AssertionError:
            print(f"the child's standard error:\n{read_text(errors)}", flush=True)
            raise
        finally:
            if os.getpid() == self.pid and parent_sched is not None:  # not in the child on its way out
                parent_sched = None
                gc.collect()
        took = time.monotonic() - started
        text = read_text(errors)
        os.unlink(errors)
        lines, counted = telemetry_tally(text, url)
        posted = listener.requests - before
        assert took < CHILD_BOUND, f"the child took {took:.1f} s to end:\n{text}"
        if peer == "answers":
            assert lines == [] and posted == runs, (posted, runs, text)
        elif peer == "refuses":
            failed = [line for line in lines if "export failed: " in line.lower()]
            assert len(failed) == 1 and "HTTP error: HTTP/1.1 503 Service Unavailable" in failed[0], text
            assert posted == runs and counted == runs, (posted, counted, runs, text)
        else:
            assert posted <= runs and counted == runs, (posted, counted, runs, text)
        self.count("telemetry ends")

    # ---- UDP telemetry to a name ----------------------------------------------------------

    @rule(name=st.sampled_from(["localhost", "late", "late"]), executor=st.sampled_from(EXECUTORS[:4]))
    @traced
    def udp_telemetry_to_a_name(self, name, executor):
        """A UDP endpoint named by a host name: the runs never wait for its
        resolution (a resolver that answers only once they returned holds
        none of them); once it is resolved, the datagrams reach the peer."""
        rx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        rx.bind(("127.0.0.1", 0))
        rx.setblocking(False)
        stub = DnsStub() if name == "late" else None
        conf = os.path.join(os.environ["TMPDIR"], f"resolv_{uuid.uuid4().hex[:8]}.conf")
        if stub:
            with open(conf, "w") as f:
                f.write(f"nameserver {stub.address}\noptions timeout:{RESOLVER_WAIT} attempts:1\n")
        host = "localhost" if name == "localhost" else "peer.test"

        def body():
            if stub:
                use_resolver(conf)
            sched = tavik.Scheduler(telemetry=f"udp://{host}:{rx.getsockname()[1]}", verbose=False)
            node = Talker(self.name("udp"), rate=50.0 if executor == "rt" else None)
            if executor in ("compute", "async_io"):
                getattr(sched.node(node), executor)().build()
            else:
                sched.add(node)
            started = time.monotonic()
            sched.run_for(0.05)
            sched.run_for(0.05)
            took = time.monotonic() - started
            if stub:
                os.write(stub.trigger, b"r")  # the resolver answers from now on
            received = False
            for _ in range(500):
                sched.run_for(0.02)
                try:
                    received = bool(rx.recv(65536))
                    break
                except BlockingIOError:
                    pass
            del sched
            gc.collect()
            return took, received

        try:
            took, received = self.in_child(body, "end")
        finally:
            if os.getpid() == self.pid:  # not in the child on its way out
                rx.close()
                if stub:
                    stub.close()
                    os.unlink(conf)
        assert took < RESOLVED_RUNS_BOUND, f"two runs of 0.05 s took {took:.1f} s beside a name being resolved"
        assert received, "no datagram came once the name was resolved"
        self.count("udp names")

    # ---- a child forked in an executor's tick: its scheduling ---------------------------

    @rule(where=st.sampled_from(FORK_TICKS))
    @traced
    def fork_in_an_executor_tick(self, where):
        """A node forks in its first tick on an executor's thread (a
        real-time chain's, pinned, SCHED_FIFO as root; a compute worker's;
        an async-I/O thread of a run nested in a chain's tick): the child's
        thread, a thread it starts and the threads of a run it makes all
        run with the policy, priority, CPUs and niceness of the program's
        threads, not the executor's; the child ends with status 0 as its
        tick returns."""
        if where == "compute" and os.geteuid() != 0:
            where = "rt"  # a worker's niceness comes back down only with the privilege to lower it
        if where == "rt_core" and len(os.sched_getaffinity(0)) < 3:
            where = "rt"  # a CPU named by position, besides the one the program keeps
        program = thread_scheduling()
        self.note_fork()
        r, w = os.pipe()
        sched = tavik.Scheduler(verbose=False)
        if where == "async_io_in_rt":
            inner = tavik.Scheduler(verbose=False)
            forker = TickForker(self.name("forker"), inner, w)
            inner.node(forker).async_io().rate(100.0).build()
            sched.node(NestedForker(self.name("nested"), sched, inner, forker)).rate(100.0).build()
        else:
            inner = None
            forker = TickForker(self.name("forker"), sched, w)
            b = sched.node(forker)
            if where == "compute":
                b.compute().rate(100.0).build()
                sched.node(Hook(self.name("worker"), lambda: None)).compute().rate(100.0).build()
            elif where == "rt_core":
                b.rate(100.0).core(1).build()
            else:
                b.rate(100.0).build()
        guard = threading.Timer(60.0, sched.stop)  # against a hang only
        guard.start()
        try:
            sched.run_for(60.0)
        finally:
            guard.cancel()
            os.close(w)
        if os.getpid() != self.pid:
            return
        assert forker.child is not None, f"the node on {where} never forked"
        data = b""
        while select.select([r], [], [], 60.0)[0]:
            chunk = os.read(r, 1 << 16)
            if not chunk:
                break
            data += chunk
        os.close(r)
        status = wait_child(forker.child, HUNG_CHILD)
        self.checked["children"] += 1
        answer = json.loads(data) if data else {}
        assert "raised" not in answer, f"the child forked in a tick on {where} raised:\n{answer.get('raised')}"
        assert "seen" in answer, f"the child forked in a tick on {where} said nothing (status {status})"
        tick = forker.seen
        for what, seen in answer["seen"].items():
            assert seen == program, \
                (f"a child forked in a tick on {where} (whose thread ran as {tick}): its {what} runs as {seen}, "
                 f"the program's threads as {program}")
        assert status == 0, f"a child forked in a tick on {where} ended with status {status}"
        del sched, inner
        gc.collect()
        self.count("fork schedulings")

    # ---- a run's end beside a stopped holder of the host's steering account ---------------

    # Three programs and a stopped one take some seconds: one draw in six,
    # and one step in four by turn.
    @precondition(lambda self: os.geteuid() == 0 and len(STEERING_CPUS) >= 4)
    @rule(programs=st.sampled_from([1] * 5 + [3]), stop_after=st.sampled_from([None, None, None, 0.0, 0.3]),
          second_ends=st.sampled_from(["sigterm", "sigint", "line"]), lives_on=st.sampled_from([True, True, False]),
          resume=st.sampled_from(["after_the_end", "after_3_s", "killed"]), third=st.sampled_from(["before", "after"]))
    @traced
    def steering_ends_beside_a_stopped_start(self, programs, stop_after, second_ends, lives_on, resume, third):
        """Three programs with a pinned real-time chain each (on the last
        three CPUs of a host tree of their own; with `programs` 1, the
        second alone): the first is stopped in its
        start (in its change of the host's steering account, holding it, or
        `stop_after` s into it) while the second's run ends (SIGTERM, Ctrl+C,
        or its own stop()), its program ending then or, `lives_on`, living
        on until the others ended; the first is continued (after that end,
        or 3 s after it was stopped) or killed (and `tavik clean --shm`
        runs); the third starts before the first or after it went on; the
        first and the third end by SIGTERM. Each ends with status 0 and no
        forced exit, its run within the bounds of the account's waits; a
        line that says CPUs stay steered names the second's and what puts
        them back; once all ended, every governor and interrupt affinity
        reads as before."""
        alone = (programs == 1 and not slow_turn("steering ends", 4)) or not take_slow_order(self.ex)
        print(f"{'the second alone' if alone else 'three programs'}", flush=True)
        host = Host(os.path.join(os.environ["TMPDIR"], "host_" + uuid.uuid4().hex[:8]))
        programs = Programs(host)
        last = len(STEERING_CPUS) - 1
        said = collections.defaultdict(str)
        pipe = None
        first = None
        try:
            programs.start("second", last - 1, *(("--live-on",) if lives_on else ()))
            if alone:
                pass
            elif third == "before":
                programs.start("third", last)
            if alone:
                pass
            elif stop_after is None:
                pipe = Pipe(host, STEERING_IRQS[0])
                first = programs.start("first", last - 2, wait=False)
                wait_for(pipe.reached, "the first reached its change of the account")
            else:
                first = programs.start("first", last - 2, wait=False)
                time.sleep(stop_after)
            if first is not None:
                first.send_signal(signal.SIGSTOP)
            stopped = time.monotonic()
            second = programs.procs["second"] if lives_on else programs.procs.pop("second")
            ended_at = time.monotonic()
            if second_ends == "line":
                second.stdin.write("\n")
                second.stdin.flush()
            else:
                second.send_signal(signal.SIGTERM if second_ends == "sigterm" else signal.SIGINT)

            def go_on():
                first.send_signal(signal.SIGCONT)
                if pipe is not None:
                    pipe.go_on()
                    pipe.writer = None  # closed
                programs.read_until("first", "steered")

            if resume == "after_3_s" and first is not None:
                time.sleep(max(0.0, stopped + 3.0 - time.monotonic()))
                go_on()
            if lives_on:
                said["second"] += "".join(programs.read_until("second", "run ended"))
            else:
                said["second"] += second.communicate(timeout=60)[0]
                assert second.returncode == 0, \
                    f"the second, ended by {second_ends}, ended with status {second.returncode}:\n{said['second']}"
            took = time.monotonic() - ended_at
            assert took < STEERING_END_BOUND, f"the second's run took {took:.1f} s to end:\n{said['second']}"
            if first is None:
                pass
            elif resume == "after_the_end":
                go_on()
            elif resume == "killed":
                programs.procs.pop("first")
                first.kill()
                first.wait()
                first.stdin.close()
                first.stdout.close()
                if pipe is not None:
                    pipe.make_file()
                said["clean"] = programs.clean()
            if third == "after" and not alone:
                programs.start("third", last)
            for name in [n for n in ("first", "third", "second") if n in programs.procs]:
                started = time.monotonic()
                status, out = programs.end(name, "line" if name == "second" else "sigterm")
                said[name] += out
                assert status == 0, f"the {name} ended with status {status}:\n{said[name]}"
                assert time.monotonic() - started < STEERING_END_BOUND, f"the {name} took too long:\n{said[name]}"
            for name, text in said.items():
                assert "Force terminating" not in text, f"the {name} was ended by force:\n{text}"
                for line in text.splitlines():
                    if "Could not put back the steering of CPU(s) " in line:
                        assert f"CPU(s) [{STEERING_CPUS[last - 1]}]" in line and "tavik clean --shm" in line, \
                            f"the {name} said: {line}"
            changed = host.changed()
            assert changed == {}, (f"once every program ended, the host reads as steered: "
                                   f"{dict(list(changed.items())[:4])} ({len(changed)} files); they said:\n"
                                   + "".join(f"--- {name}:\n{text}" for name, text in said.items()))
        finally:
            if pipe is not None and pipe.writer is not None:
                os.close(pipe.writer)
            for p in programs.procs.values():
                p.send_signal(signal.SIGCONT)
            programs.close()
            shutil.rmtree(host.root, ignore_errors=True)
        self.count("steering ends")

    # ---- a signal, then a return held after the nodes' shutdown ------------------------------

    # A held return takes some seconds: one draw in six, and one step in four
    # by turn (the others let the account and the lock be, and the run
    # returns at once).
    @precondition(lambda self: os.geteuid() == 0 and os.environ.get("TAVIK_HOST_ROOT"))
    @rule(held=st.sampled_from([False] * 5 + [True]), outer=st.sampled_from(["rt", "compute", "async_io", "event"]),
          call=st.sampled_from(["run_for", "tick_once"]), inner=st.sampled_from(EXECUTORS[:4]),
          sig=st.sampled_from([signal.SIGINT, signal.SIGTERM]), after=st.integers(0, 150))
    @traced
    def signal_before_a_held_return_of_nested_runs(self, held, outer, call, inner, sig, after):
        """In a child, a run of nodes on executors, one of which runs another
        scheduler in its tick and one a pinned real-time chain, which steers
        the host: once it steered (and, `held`, the machine's process holds
        the host's steering account), Ctrl+C or SIGTERM comes. The run's end
        shuts its nodes down, then (`held`) waits for the account; meanwhile
        a thread of the program takes the interpreter lock and holds it in C
        code for LOCK_HELD s, so the run takes the lock back well past the 6
        s of the forced exit. What a run does once its nodes are shut down
        never brings the forced exit (the README): the run returns, its
        status naming the signal, and the child ends with status 0, having
        put the host back as it ends."""
        held = (held or slow_turn("held returns", 4)) and take_slow_order(self.ex)
        print(f"{'held' if held else 'not held'}", flush=True)
        said = os.path.join(os.environ["TMPDIR"], f"said_{uuid.uuid4().hex[:12]}")
        ready_r, ready_w = os.pipe()
        told_r, told_w = os.pipe()

        def body():
            os.close(ready_r)
            os.close(told_w)
            output_to(said)
            inner_sched = tavik.Scheduler(verbose=False)
            add_talker(inner_sched, self.name("inner"), inner)
            outer_sched = tavik.Scheduler(verbose=False)
            nester = Nester(self.name("nester"), inner_sched, call)

            def steered():
                if not anchor.ticked:
                    anchor.ticked = True
                    os.write(ready_w, b"s")

            anchor = Hook(self.name("anchor"), steered)
            anchor.ticked = False
            nodes = [nester, anchor]
            if outer == "event":
                nodes.append(Talker(self.name("trigger")))
            hold = HeldAfterShutdowns(len(nodes), held)
            for node in nodes:
                node.shutdown = hold.shut_down
            outer_sched.add(anchor, rate=50.0)
            if outer == "rt":
                outer_sched.add(nester, rate=50.0)
            elif outer == "event":
                outer_sched.add(nodes[2])
                outer_sched.node(nester).on(topic_of(nodes[2].name)).build()
            else:
                getattr(outer_sched.node(nester), outer)().build()
            sent, got = [], []

            def send():
                # Once the account is held and the nested runs go on.
                if select.select([told_r], [], [], 60)[0] and os.read(told_r, 1) and nester.ticking.wait(60):
                    time.sleep(after / 1000)
                    sent.append(time.monotonic())
                    os.kill(os.getpid(), sig)

            previous = signal.signal(sig, lambda signo, frame: got.append(signo))
            try:
                sender = threading.Thread(target=send)
                sender.start()
                try:
                    answer = outer_sched.run_for(60.0)
                finally:
                    os.close(ready_w)  # the machine's process waits no longer
                    sender.join()
                ended = time.monotonic()
            finally:
                signal.signal(sig, previous)
                os.close(told_r)
            if hold.thread is not None:
                hold.thread.join()
            return {"answer": answer, "sent": sent, "ended": ended, "shut_down_at": hold.shut_down_at,
                    "held_at": hold.held_at, "left": hold.left, "got": got, "status": last_run_ended(outer_sched)}

        found = host_files()
        holder = []

        def after_fork(pid):
            os.close(ready_w)
            os.close(told_r)
            holder.append(threading.Thread(target=hold_the_account, args=(ready_r, told_w, ACCOUNT_HELD if held else 0)))
            holder[0].start()

        try:
            try:
                seen = self.in_child(body, "end", after_fork, timeout=60.0 + LOCK_HELD)
            finally:
                if os.getpid() == self.pid and holder:
                    holder[0].join()
        except AssertionError as e:
            raise AssertionError(f"{e}\nthe child said:\n{read_text(said)[-3000:]}") from None
        text = read_text(said)
        os.unlink(said)
        now = host_files()
        changed = {rel: (was, now.get(rel)) for rel, was in found.items() if steered_since(rel, was, now.get(rel))}
        assert changed == {}, f"the child's end left the host steered (was, now): {changed}\n{text}"
        assert seen["sent"], f"the outer run returned before the signal: {seen['status']}"
        assert seen["answer"] is None, f"the outer run answered {seen['answer']!r}"
        assert seen["left"] == 0, f"{seen['left']} of the outer run's nodes were not shut down:\n{text}"
        assert seen["shut_down_at"] - seen["sent"][0] < SIGNAL_BOUND, f"the nodes shut down too late:\n{text}"
        assert "Force terminating" not in text, f"the child was ended by force:\n{text}"
        assert seen["got"] == [], f"the program's handler got {seen['got']}"
        assert any(SIGNAL_CAUSE[sig] in line for line in seen["status"]), seen["status"]
        if not held:
            pass
        elif seen["held_at"] < seen["ended"]:
            # The run took the lock back only once the thread let it go.
            assert seen["ended"] - seen["held_at"] >= LOCK_HELD * 0.95, (seen, text)
            self.count("held returns")
        else:
            # (The run's end had returned before the thread took the lock:
            # a loaded machine let it sleep past the wait for the account.)
            self.count("held returns come late")
        self.count("nested signals in children")
