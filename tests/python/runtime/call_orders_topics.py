"""The rules of the state machine of call orders (test_call_orders.py) that
drive topics, pools and messages beyond its own table's: the sends that may
refuse (`try_send`, `send_blocking` and its timeouts), `try_recv`,
`read_latest` and the counts; a ring filled while one subscriber reads it;
a handle that sends and receives beside a participant that passes through;
inherited handles in a fork child; images, point clouds and depth images
sent and received; `tavik clean --shm` while subscribers wait for what
senders that ended left; sends short of room in a small /dev/shm of their
own; makers of one large topic at once there, one of them stopped or none
while others come and go; parameters and transform trees used here and in fork children."""

import json
import math
import re

import numpy as np

from call_orders_base import *  # noqa: F401,F403 (the machine's shared names)

# The timeouts a send_blocking() is given: usable ones, and those it refuses
# (ValueError) before it sends anything.
TIMEOUTS = (0.0, 0.01, 0.05, -1.0, math.nan, math.inf, -math.inf)
REFUSED_TIMEOUT = "timeout_s must be a finite, non-negative number of seconds"
INHERITED = "cannot be used in this process (a child created by fork()): create a new Topic in the child"
SEVERAL = "has several subscribers"
POOL_LATEST = "call recv() until it returns None and keep the last one"
# Where a participant that passes through a topic lives, and how a child
# of it ends.
PASSERS = ("here", "end", "sys_exit", "os_exit")
# The calls a fork child makes on a topic object it inherited: each raises.
INHERITED_CALLS = ("send", "try_send", "send_blocking", "recv", "try_recv", "read_latest", "pending_count",
                   "missed_count", "dropped_count", "pub_count", "sub_count", "stats")
POOL_VALUES = ("image", "point_cloud", "depth_image")
PARAM_KEYS = ("gain", "limits", "mode", "rate")
PARAM_VALUES = st.one_of(st.integers(-2**63, 2**64 - 1), st.floats(allow_nan=False, allow_infinity=False),
                         st.text(max_size=8), st.booleans(), st.lists(st.integers(-5, 5), max_size=3),
                         st.dictionaries(st.sampled_from(["a", "b"]), st.integers(0, 9), max_size=2))


def pool_value(kind, n, rows=2):
    """A fresh image, point cloud or depth image whose every element reads n."""
    if kind == "image":
        return tavik.Image.from_numpy(np.full((rows, 4, 3), n % 256, np.uint8))
    if kind == "point_cloud":
        return tavik.PointCloud.from_numpy(np.full((rows, 3), n, np.float32))
    return tavik.DepthImage.from_numpy(np.full((rows, 4), n, np.float32))


def pool_number(kind, value):
    if kind == "image":
        return int(value.pixel(0, 0)[0])
    if kind == "point_cloud":
        return int(value.point_at(0)[0])
    return int(value.get_depth(0, 0))


def pool_class(kind):
    return {"image": tavik.Image, "point_cloud": tavik.PointCloud, "depth_image": tavik.DepthImage}[kind]


def raises(call, kind, *texts):
    """Calls call(); it must raise `kind` with each of `texts` in its text.
    Answers the text."""
    try:
        call()
    except kind as e:
        text = str(e)
        for part in texts:
            assert part in text, f"{kind.__name__} without {part!r}: {text}"
        return text
    raise AssertionError(f"no {kind.__name__} ({texts})")


def take_raw(h, via="recv"):
    """Everything waiting for the handle of model `h`, taken by recv() or
    try_recv() until it answers None, as tags. A subscriber's pending_count()
    before it said how many would come."""
    pending = h.obj.pending_count() if h.joined is not None else None
    missed = h.obj.missed_count()
    take = getattr(h.obj, via)
    got = []
    for _ in range(1_000_000):
        msg = take()
        if msg is None:
            break
        got.append(tag_of(h.topic.kind, msg))
    else:
        raise AssertionError(f"{h}: {via}() never came to an empty ring")
    assert h.obj.pending_count() == 0, f"{h}: pending_count() {h.obj.pending_count()} once {via}() answered None"
    if pending is not None:
        # "messages waiting unread for this handle: those its recv() would
        # return, one per call, before it returns None, never more than the
        # ring holds for it" (nothing sends meanwhile here); the messages its
        # receives passed over, counted missed, are none of those. A topic of
        # a serialized class with several subscribers "takes its ring and one
        # channel of the same size for each publisher and subscriber pair":
        # what waits there is bounded by a ring for each sender since it
        # joined and one more; on any other topic, by its ring.
        passed = h.obj.missed_count() - missed
        held = h.topic.capacity
        if h.topic.kind.startswith("serialized"):
            held *= 1 + len({sender for sender, _ in h.topic.placed[h.joined:]})
        assert pending == len(got) <= held, \
            f"{h}: pending_count() said {pending}, {via}() gave {len(got)} before None, passing over {passed}"
    return got


# The program of a send short of room: in a /dev/shm of 16 MiB of its own, it
# keeps KEEP tensors of 64-512 KiB (until one is refused), and SENDERS senders
# (this program, and fork children) each make COUNT fresh values of KIND of
# 64 KiB to 2 MiB, sizes drawn at random, and send each on one topic that one
# subscriber reads. It prints a JSON report.
ROOM_PROGRAM = r"""
import json, os, random, sys
import numpy as np
import tavik

kind, keep, senders, count, seed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
CLASSES = {"tensor": tavik.Tensor, "image": tavik.Image, "point_cloud": tavik.PointCloud}

def make(n, i):
    if kind == "tensor":
        return tavik.Tensor.from_numpy(np.full(n, i % 256, np.uint8))
    if kind == "image":
        return tavik.Image.from_numpy(np.full((max(1, n // 1920), 640, 3), i % 256, np.uint8))
    return tavik.PointCloud.from_numpy(np.full((max(1, n // 12), 3), i, np.float32))

def number(v):
    if kind == "tensor":
        return int(v.numpy()[0])
    if kind == "image":
        return int(v.pixel(0, 0)[0])
    return int(v.point_at(0)[0])

def send_all(k):
    rng = random.Random(seed * 10 + k)
    pub = tavik.Topic(CLASSES[kind], capacity=256, endpoint="room")
    report = {"sent": 0, "refused": 0, "raised": 0, "texts": []}
    for i in range(count):
        try:
            value = make(rng.randint(64 << 10, 2 << 20), k * 1000 + i)
        except RuntimeError as e:
            report["refused"] += 1
            report["texts"].append(str(e))
            continue
        try:
            assert pub.send(value) is True
            report["sent"] += 1
        except RuntimeError as e:
            report["raised"] += 1
            report["texts"].append(str(e))
        del value
    report["dropped"] = pub.dropped_count()
    return report

sub = tavik.Topic(CLASSES[kind], capacity=256, endpoint="room")
assert sub.recv() is None
held = []
rng = random.Random(seed)
for _ in range(keep):
    try:
        held.append(tavik.Tensor.from_numpy(np.zeros(rng.randint(64 << 10, 512 << 10), np.uint8)))
    except RuntimeError:
        break
children = []
for k in range(1, senders):
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            os.close(r)
            os.write(w, json.dumps(send_all(k)).encode())
            code = 0
        finally:
            os._exit(code)
    os.close(w)
    children.append((pid, r))
reports = [send_all(0)]
received = 0
while (v := sub.recv()) is not None:
    received += 1
    del v
for pid, r in children:
    with os.fdopen(r) as f:
        reports.append(json.loads(f.read()))
    assert os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) == 0
while (v := sub.recv()) is not None:
    received += 1
    del v
total = {key: sum(r[key] for r in reports) for key in ("sent", "refused", "raised", "dropped")}
total["texts"] = [t for r in reports for t in r["texts"]]
total.update(received=received, missed=sub.missed_count(), held=len(held))
print(json.dumps(total), flush=True)
"""
# The topics that makers in a small /dev/shm of their own make at once: the
# kind, its capacity, and the size of that /dev/shm (MiB), which has room for
# one topic file and not for two (the file is more than half of it).
BIG_TOPICS = {"compressed_image_1024": ("compressed_image", 1024, 12),
              "compressed_image_512": ("compressed_image", 512, 6),
              "generic_1024": ("generic", 1024, 6), "fixed_65536": ("fixed", 65536, 6)}
# The refusals the makers other than the stopped one may meet, 2 s after they
# began to wait: the stopped one held the room for its making, had named its
# file and not yet written the topic's header there, or held the file alone
# as its last holder, letting it go.
MAKER_HELD_ROOM = ("another program making a file in", "held the room (stopped?)")
MAKER_LEFT_HEADER = ("timed out after", "waiting for the creating process to initialize the topic header")
MAKER_HELD_ALONE = ("another program held", "alone for 2 s as it let it go (stopped?)")

# One maker: imports tavik, says it is ready, and at the end of its standard
# input makes (or opens) the topic, says what came of it, maybe sends one
# message, lets it go and ends. It prints a JSON report; a refusal
# (RuntimeError) is reported with its text, anything else ends the program
# with its traceback.
MAKER_PROGRAM = r"""
import json, os, sys
import tavik

kind, capacity, name, send = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4] == "1"
print("ready", flush=True)
sys.stdin.read()
report = {"pid": os.getpid(), "refused": None, "sent": 0}
try:
    if kind == "compressed_image":
        topic = tavik.Topic(tavik.CompressedImage, capacity=capacity, endpoint=name)
    elif kind == "generic":
        topic = tavik.Topic(name, capacity=capacity)
    else:
        topic = tavik.Topic(tavik.CmdVel, capacity=capacity, endpoint=name)
except RuntimeError as e:
    report["refused"] = str(e)
# What came of the opening, at once: whoever stops this program can tell it
# came before the stop.
print(json.dumps({"refused": report["refused"]}), flush=True)
if report["refused"] is None:
    if send:
        if kind == "compressed_image":
            value = tavik.CompressedImage(format="tag", data=bytes(range(64)))
        elif kind == "generic":
            value = {"from": os.getpid()}
        else:
            value = tavik.CmdVel(1.0, 2.0)
        assert topic.send(value) is True, "a send on the topic it made or opened answered False"
        report["sent"] = 1
    del topic
print(json.dumps(report), flush=True)
"""

# Makers of one topic in the /dev/shm this program was given, round after
# round (ROUNDS: a JSON list of [stopped, delay in microseconds]). Each
# round, AT_ONCE programs (MAKER_PROGRAM) ready to make the topic are let go
# together; where `stopped` is one of them (not -1), that one is stopped
# (SIGSTOP) `delay` later; once the other ones ended, LATER more programs are
# let go, each once the one before it ended, and once those ended too the
# stopped one goes on (SIGCONT) and ends. It prints a JSON report of
# each round: each program's report, exit status and standard error, whether
# the one to stop had ended before its stop (it then stays as it is), whether
# its opening had come to its end before its stop (it had said what came of
# it), what was held in /dev/shm while it was stopped, and the files left
# once all ended.
MAKERS_PROGRAM = r"""
import json, os, select, signal, subprocess, sys, time

kind, capacity, at_once, later, rounds, send, maker = (sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]),
                                                       json.loads(sys.argv[5]), sys.argv[6], sys.argv[7])

def files():
    return sorted(os.path.join(d, f) for d, _, names in os.walk("/dev/shm") for f in names)

def one_round(stopped, delay_us):
    procs, go = [], []
    for _ in range(at_once + later):
        r, w = os.pipe()
        procs.append(subprocess.Popen([sys.executable, "-c", maker, kind, capacity, "big", send], stdin=r,
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True))
        os.close(r)
        go.append(w)
    victim = procs[stopped] if stopped >= 0 else None
    reports = [None] * len(procs)
    report = {"ended before its stop": None, "opened before its stop": None, "held while stopped": [],
              "free while stopped": None}
    try:
        for p in procs:
            assert p.stdout.readline() == "ready\n", f"maker {p.pid} did not become ready: {p.stderr.read()}"
        for w in go[:at_once]:
            os.close(w)
        if victim is not None:
            time.sleep(delay_us / 1e6)
            report["ended before its stop"] = victim.poll() is not None
            if report["ended before its stop"]:
                victim = None
            else:
                os.kill(victim.pid, signal.SIGSTOP)
                # Until it is stopped (or has ended meanwhile).
                with open(f"/proc/{victim.pid}/stat") as stat:
                    while stat.read().rpartition(")")[2].split()[0] not in ("t", "T", "Z", "X"):
                        time.sleep(0.0005)
                        stat.seek(0)
                # Whether it had said what came of its opening before it stopped.
                report["opened before its stop"] = bool(select.select([victim.stdout], [], [], 0)[0])
        for k, p in enumerate(procs):
            if k >= at_once:
                os.close(go[k])
            if p is not victim and reports[k] is None:
                out, err = p.communicate(timeout=60)
                reports[k] = {"out": out, "err": err, "status": p.returncode}
        if victim is not None:
            # Every other program has ended: only the stopped one may hold a file.
            report["held while stopped"] = files()
            free = os.statvfs("/dev/shm")
            report["free while stopped"] = free.f_bavail * free.f_frsize
    finally:
        if victim is not None:
            os.kill(victim.pid, signal.SIGCONT)
    if stopped >= 0:
        out, err = procs[stopped].communicate(timeout=60)
        reports[stopped] = {"out": out, "err": err, "status": procs[stopped].returncode}
    report.update(makers=reports, left=files())
    return report

print(json.dumps([one_round(stopped, delay_us) for stopped, delay_us in rounds]), flush=True)
"""
PARAMS_SAVED = {}  # what the machine's programs saved in the parameter file, by name
SMALL_SHM = []  # whether a private /dev/shm can be mounted here (once looked)


def small_shm_permitted():
    if not SMALL_SHM:
        mount = "mount --make-rprivate / && mount -t tmpfs -o size=16m,mode=1777 tmpfs /dev/shm"
        ok = shutil.which("unshare") is not None and subprocess.run(
            ["unshare", "-m", "sh", "-c", mount], capture_output=True).returncode == 0
        SMALL_SHM.append(ok)
        if not ok:
            print("sends short of room: no private /dev/shm can be mounted here; those steps only say so",
                  flush=True)
    return SMALL_SHM[0]


class TopicCalls:
    """Rules on topics; the machine's class takes them in."""

    # ---- what they share ----------------------------------------------------------------

    def account(self, h, got):
        """Takes what the handle of model `h` received (tags, in order) into
        its model, as the machine's own receive does, and checks it: a
        subscriber receives each message placed since it joined once, in its
        sender's order, or counts it missed."""
        t = h.topic
        if h.joined is None:
            # It joins with its first receive; what it gets of what came
            # before is no part of the count, nor what it counts missed of it.
            h.joined = len(t.placed)
            assert set(got) <= set(t.placed), f"{h} received what nobody placed: {got}"
            h.missed_at_join = h.obj.missed_count()
            got = []
        else:
            h.received += got
        h.unread = 0
        self.checked["subscribers"] += 1
        check_received(h, t.placed[h.joined:], h.obj.missed_count() - h.missed_at_join, h.received)
        return got

    def take_all(self, h, via="recv"):
        return self.account(h, take_raw(h, via))

    def new_handle(self, t):
        self.serial += 1
        h = HandleModel(t, self.serial)
        t.handles.append(h)
        self.handles.append(h)
        return h

    def topic_alone(self, kind):
        """A new modelled topic of `kind` (capacity 16) with one handle: its
        only participant."""
        t = TopicModel(kind, self.name(f"e{self.ex}topic"), 16)
        self.topics.append(t)
        return self.new_handle(t)

    def tag(self, h):
        """The next tag of the handle of model `h`."""
        tag = (h.hid, h.seq)
        h.seq += 1
        return tag

    def room(self, t, n):
        """At most `n`, and no more messages than its senders may place on
        topic `t` with no message dropped: a ring its one subscriber reads is
        never full to its senders while less than half of it waits."""
        subs = t.subscribers()
        if len(subs) == 1:
            return max(0, min(n, t.capacity // 2 - 1 - subs[0].unread))
        return n

    def check_counts(self, t):
        """Every handle of topic `t` counts the publishers (handles that have
        sent) and the subscribers (handles that received, or read the newest
        message) it has, and its stats() say its own counts."""
        pubs = sum(1 for h in t.handles if h.seq > 0)
        subs = sum(1 for h in t.handles if h.joined is not None or getattr(h, "peeked", False))
        for h in t.handles:
            counts = (h.obj.pub_count(), h.obj.sub_count())
            assert counts == (pubs, subs), f"{h}: pub_count(), sub_count() {counts}, of {pubs} and {subs} handles"
            stats = h.obj.stats()
            assert (stats["missed_count"], stats["dropped_count"]) == (h.obj.missed_count(), h.obj.dropped_count()), \
                f"{h}: stats() {stats}, missed {h.obj.missed_count()}, dropped {h.obj.dropped_count()}"
        self.checked["counts"] = self.checked.get("counts", 0) + 1

    # ---- sends that may refuse ---------------------------------------------------------

    @precondition(lambda self: self.handles)
    @rule(i=PICK, call=st.sampled_from(["try_send", "send_blocking"]), timeout=st.sampled_from(TIMEOUTS),
          n=st.integers(1, 40))
    @traced
    def send_that_may_refuse(self, i, call, timeout, n):
        """try_send() and send_blocking(): each message the ring took is
        placed, one refused is neither placed nor counted as dropped; with
        room for it a send never refuses; with several subscribers
        send_blocking() raises at once; an unusable timeout and the sends a
        Tensor topic has not are refused before anything is sent."""
        h = pick(self.handles, i)
        t = h.topic
        msg = message(t.kind, h.hid, h.seq, self.pool)
        if call == "send_blocking" and not (math.isfinite(timeout) and timeout >= 0):
            raises(lambda: h.obj.send_blocking(msg, timeout), ValueError, REFUSED_TIMEOUT)
            return
        if t.kind == "tensor":
            send = h.obj.try_send if call == "try_send" else lambda m: h.obj.send_blocking(m, timeout)
            raises(lambda: send(msg), NotImplementedError, f"{call}() is not available for Tensor topics")
            return
        dropped = h.obj.dropped_count()
        subs = t.subscribers()
        several = len(subs) >= 2
        sure = self.room(t, n) if len(subs) == 1 else (n if several else 0)  # sends that must be taken
        placed = []
        for k in range(n):
            tag = self.tag(h)
            msg = message(t.kind, *tag, self.pool)
            if call == "try_send":
                took = h.obj.try_send(msg)
                assert took is True or (took is False and k >= sure), f"{h}: try_send() answered {took!r}"
            elif several:
                raises(lambda: h.obj.send_blocking(msg, timeout), tavik.TavikTimeoutError, SEVERAL, t.name)
                took = False
            else:
                try:
                    assert h.obj.send_blocking(msg, timeout) is None
                    took = True
                except tavik.TavikTimeoutError as e:
                    assert k >= sure, f"{h}: send_blocking() with room for the message raised {e}"
                    assert "send_blocking on topic" in str(e) and SEVERAL not in str(e), str(e)
                    took = False
            if took:
                placed.append(tag)
            elif call == "send_blocking":
                break  # each wait takes its timeout: one is enough
        self.note_placed(t, placed)
        assert h.obj.dropped_count() == dropped, f"{h}: {call}() counted drops"

    @precondition(lambda self: self.topics)
    @rule(i=PICK, j=PICK, extra=st.integers(1, 8), blocking=st.booleans())
    @traced
    def fill_a_ring_one_subscriber_reads(self, i, j, extra, blocking):
        """A ring one subscriber reads, filled: try_send() takes messages
        until the ring is full (half a ring at least, a ring at most), then
        answers False, send_blocking() times out, and each send() counts a
        drop (its own message, or the oldest in its place, which the
        subscriber then counts missed); the subscriber receives or counts
        every message placed. On a Tensor topic send() places each message,
        the oldest going in its place, received or not, counted as dropped
        (and as missed where the subscriber had not received it)."""
        alone = [t for t in self.topics if len(t.subscribers()) <= 1]
        t = pick(alone, i) if alone else pick(self.topics, i)
        if not alone:
            return  # every topic has several subscribers here
        if not t.handles:
            self.new_handle(t)
        sub = (t.subscribers() or [pick(t.handles, j)])[0]
        self.take_all(sub)
        pub = pick(t.handles, j)  # the subscriber itself, or another handle
        dropped, missed = pub.obj.dropped_count(), sub.obj.missed_count()
        took, extras = [], []
        if t.kind != "tensor":
            for _ in range(2 * t.capacity + 1):
                tag = self.tag(pub)
                if not pub.obj.try_send(message(t.kind, *tag, self.pool)):
                    break
                took.append(tag)
            assert t.capacity // 2 - 1 <= len(took) <= t.capacity, f"a full ring took {len(took)} try_send()s"
            assert pub.obj.dropped_count() == dropped, "try_send() counted drops"
            if blocking:
                tag = self.tag(pub)
                raises(lambda: pub.obj.send_blocking(message(t.kind, *tag, self.pool), 0.01),
                       tavik.TavikTimeoutError, "send_blocking on topic")
        for _ in range(extra if t.kind != "tensor" else t.capacity + extra):
            extras.append(self.tag(pub))
            assert pub.obj.send(message(t.kind, *extras[-1], self.pool)) is True
        got = take_raw(sub)
        if t.kind == "tensor":
            placed = took + extras
        else:
            # Those it placed in place of the oldest are in the ring still.
            placed = took + [tag for tag in extras if tag in got]
            assert pub.obj.dropped_count() - dropped == extra, \
                f"{extra} send()s to a full ring counted {pub.obj.dropped_count() - dropped} drops"
        self.note_placed(t, placed)
        self.account(sub, got)
        if t.kind == "tensor":
            # The oldest goes received or not: each one the subscriber missed
            # is a drop, not each drop a miss.
            assert pub.obj.dropped_count() - dropped >= sub.obj.missed_count() - missed, \
                (f"a full Tensor ring dropped {pub.obj.dropped_count() - dropped}, its subscriber missed "
                 f"{sub.obj.missed_count() - missed}")
        self.checked["full rings"] = self.checked.get("full rings", 0) + 1

    # ---- receives, the newest message and the counts ----------------------------------

    @precondition(lambda self: self.handles)
    @rule(i=PICK, call=st.sampled_from(["try_recv", "read_latest", "counts"]))
    @traced
    def query_a_handle(self, i, call):
        """try_recv() receives as recv() does; read_latest() gives the newest
        message placed on a topic of a fixed-size class (None before the
        first), and is refused on the others; the counts say the topic's
        publishers and subscribers and the handle's own counters."""
        h = pick(self.handles, i)
        t = h.topic
        if call == "try_recv":
            self.take_all(h, "try_recv")
        elif call == "read_latest":
            if t.kind == "fixed":
                latest = h.obj.read_latest()
                h.peeked = True
                newest = t.placed[-1] if t.placed else None
                assert (None if latest is None else tag_of(t.kind, latest)) == newest, \
                    f"{h}: read_latest() gave {latest}, the newest placed is {newest}"
            else:
                raises(h.obj.read_latest, RuntimeError, "read_latest() not supported for this type",
                       *([POOL_LATEST] if t.kind == "tensor" else []))
        self.check_counts(t)

    # ---- a handle that sends and receives, and one that passes through ---------------

    @rule(i=PICK, fresh=st.booleans(), kind=st.sampled_from(TOPIC_KINDS), where=st.sampled_from(PASSERS),
          subscribes=st.booleans(), n=st.sampled_from([99, 40, 5]), first=st.sampled_from(["send", "recv"]))
    @traced
    def both_ways_beside_a_passer(self, i, fresh, kind, where, subscribes, n, first):
        """A handle sends and receives; another participant (here, or in a
        fork child that ends each way) opens a subscriber (or not) and a
        publisher, sends `n` messages and lets both go: the handle then
        receives or counts every message placed since it joined, whatever
        modes the topic went through, and its pending_count() said what it
        would receive."""
        if fresh or not self.handles:
            h = self.topic_alone(kind)
        else:
            h = pick(self.handles, i)
        t = h.topic
        steps = ["send", "recv"] if first == "send" else ["recv", "send"]
        for step in steps:
            if step == "recv":
                self.take_all(h)
            elif self.room(t, 1):
                tag = self.tag(h)
                assert h.obj.send(message(t.kind, *tag, self.pool)) is True
                self.note_placed(t, [tag])
        self.serial += 1
        hid = self.serial
        # With one subscriber, the passer's sends to a full ring would place
        # or drop as the subscriber's last read says: try_send() tells.
        several = subscribes or len(t.subscribers()) >= 2
        exact = not several and t.kind != "tensor"

        def pass_through():
            sub = open_topic(t.kind, t.name, t.capacity) if subscribes else None
            pub = open_topic(t.kind, t.name, t.capacity)
            if sub is not None:
                sub.recv()  # it joins (what it gets of the backlog it leaves)
            placed = []
            for seq in range(n):
                msg = message(t.kind, hid, seq, self.pool)
                if exact:
                    if pub.try_send(msg):
                        placed.append((hid, seq))
                else:
                    assert pub.send(msg) is True
                    placed.append((hid, seq))
            del sub, pub, msg
            return placed

        placed = pass_through() if where == "here" else self.in_child(pass_through, where)
        self.note_placed(t, placed)
        self.take_all(h)
        self.checked["passers"] = self.checked.get("passers", 0) + 1

    # ---- inherited handles ------------------------------------------------------------

    @precondition(lambda self: self.handles)
    @rule(i=PICK, call=st.sampled_from(INHERITED_CALLS), n=st.integers(0, 20), how=st.sampled_from(NORMAL_ENDS))
    @traced
    def inherited_handle_in_a_child(self, i, call, n, how):
        """A fork child cannot use a topic object it inherited: each call
        raises RuntimeError saying so and sends or takes nothing; it opens
        its own, which sends and receives. The parent's handle goes on."""
        h = pick(self.handles, i)
        t = h.topic
        # The child's own handle subscribes: alone, it reads a ring that
        # must not fill.
        n = self.room(t, n) if t.subscribers() else min(n, t.capacity // 2 - 1)
        self.serial += 1
        hid = self.serial
        parent = os.getpid()

        def body():
            msg = message(t.kind, hid, 10_000, self.pool)
            calls = {"send": lambda: h.obj.send(msg), "try_send": lambda: h.obj.try_send(msg),
                     "send_blocking": lambda: h.obj.send_blocking(msg, 0.01)}
            inherited = calls.get(call, getattr(h.obj, call))
            if call == "read_latest" and t.kind != "fixed":
                raises(inherited, RuntimeError)
            else:
                raises(inherited, RuntimeError, f"was opened by process {parent}", INHERITED)
            own = open_topic(t.kind, t.name, t.capacity)
            drain_all(own, t.kind)  # joins
            base = own.missed_count()
            mine = []
            for seq in range(n):
                assert own.send(message(t.kind, hid, seq, self.pool)) is True
                mine.append((hid, seq))
            got = drain_all(own, t.kind)
            check_received(f"the child's own handle of {t.name}", mine, own.missed_count() - base, got)
            del own, msg
            return mine

        self.note_placed(t, self.in_child(body, how))
        self.take_all(h)

    # ---- images, point clouds, depth images -------------------------------------------

    @rule(kind=st.sampled_from(POOL_VALUES), n=st.integers(1, 40), how=st.sampled_from(NORMAL_ENDS + ("os_exit",)),
          call=st.sampled_from(["send", "try_send"]), refill=st.booleans())
    @traced
    def pool_values_sent_and_received(self, kind, n, how, call, refill):
        """Fresh images, point clouds or depth images sent by a fork child
        (which ends each way) on a topic a subscriber here joined: the
        subscriber then receives each in order, or counts it missed once
        the ring let it go (the sender counting it dropped); what the child
        sent stays receivable after it ended. A sent value is not copied:
        the sender's later fill of it shows in what the receiver gets. Such
        a topic has no send_blocking() and no read_latest(). (The pool of
        such values stays with a process that made one: only children make
        them.)"""
        name = self.name(f"e{self.ex}{kind}")
        cls = pool_class(kind)
        sub = tavik.Topic(cls, capacity=16, endpoint=name)
        assert sub.recv() is None
        raises(sub.read_latest, RuntimeError, "read_latest() not supported for this type", POOL_LATEST)

        def send_all():
            pub = tavik.Topic(cls, capacity=16, endpoint=name)
            raises(lambda: pub.send_blocking(pool_value(kind, 0), 0.01), NotImplementedError,
                   "send_blocking() is not available for")
            placed, last = [], None
            for k in range(1, n + 1):
                value = pool_value(kind, k)
                took = getattr(pub, call)(value)
                # try_send() answers False once the ring is full, and places
                # nothing; send() places each, letting the oldest go.
                assert took is True or (call == "try_send" and took is False and k > 7), f"{call}() gave {took!r}"
                if took:
                    placed.append(k)
                    last = value
            if refill and last is not None:
                last.to_numpy()[...] = 77
                placed[-1] = 77
            return placed, pub.dropped_count()

        placed, dropped = self.in_child(send_all, how)
        got = []
        while (value := sub.recv()) is not None:
            got.append(pool_number(kind, value))
            del value
        missed = sub.missed_count()
        assert got == placed[len(placed) - len(got):], f"{kind}: received {got} of {placed}"
        assert len(got) + missed == len(placed) and dropped == missed, \
            f"{kind}: received {got}, missed {missed}, dropped {dropped} of {placed}"
        if len(placed) < 8:
            assert missed == 0, f"{kind}: {placed} placed, {missed} missed"
        del sub
        self.checked["pool values"] = self.checked.get("pool values", 0) + 1

    # ---- tavik clean --shm ------------------------------------------------------------

    @rule(i=PICK, fresh=st.booleans(), kind=st.sampled_from(["tensor", "serialized_large", "fixed", "generic"]),
          sender=st.sampled_from(("here",) + NORMAL_ENDS + ("os_exit",)), n=st.integers(1, 6),
          during_run=st.booleans())
    @traced
    def clean_beside_live_subscribers(self, i, fresh, kind, sender, n, during_run):
        """`tavik clean --shm` (during a run, or between calls) while a
        subscriber has not yet received what a sender that went left it (a
        Tensor topic's copies, a serialized topic's messages above 4096 bytes
        once encoded): it removes nothing a live handle may still read, so
        the subscriber then receives all of it, missing none (with several
        subscribers, a serialized topic's such messages go with the sender
        that closed the topic, counted missed); every other subscriber
        receives or counts what was placed."""
        h = self.topic_alone(kind) if fresh or not self.handles else pick(self.handles, i)
        t = h.topic
        self.take_all(h)
        n = self.room(t, n)
        self.serial += 1
        hid = self.serial

        def send_and_go():
            pub = open_topic(t.kind, t.name, t.capacity)
            for seq in range(n):
                assert pub.send(message(t.kind, hid, seq, self.pool)) is True
            del pub
            return [(hid, seq) for seq in range(n)]

        placed = send_and_go() if sender == "here" else self.in_child(send_and_go, sender)
        self.note_placed(t, placed)
        missed = h.obj.missed_count()
        clean = subprocess.Popen([sys.executable, "-m", "tavik", "clean", "--shm"], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True)
        if during_run and self.scheds:
            self.run_call(pick(self.scheds, i), "run_for", 0.1)
        out, err = clean.communicate(timeout=60)
        assert clean.returncode == 0 and not err, f"tavik clean --shm ended with {clean.returncode}: {err}"
        got = self.take_all(h)
        if t.kind == "serialized_large" and len(t.subscribers()) >= 2:
            # "one above 4096 bytes once encoded whose pool cannot give it
            # (... with several subscribers, its publisher closed the topic
            # before it was read ...)" is lost, clean or not: the subscriber
            # received or counted each (take_all checked it).
            assert len(got) + h.obj.missed_count() - missed == len(placed), (got, placed)
        else:
            assert got == placed and h.obj.missed_count() == missed, \
                (f"{h}: after the clean it received {got} and missed {h.obj.missed_count() - missed} of {placed} "
                 f"(the clean said:\n{out})")
        for other in self.handles:
            if other.joined is not None and other is not h:
                self.take_all(other)
        self.checked["cleans"] = self.checked.get("cleans", 0) + 1

    # ---- sends short of room ----------------------------------------------------------

    @rule(kind=st.sampled_from(["tensor", "image", "point_cloud"]), keep=st.sampled_from([0, 40]),
          senders=st.integers(1, 2), seed=st.integers(0, 1000))
    @traced
    def sends_short_of_room(self, kind, keep, senders, seed):
        """In a /dev/shm of 16 MiB of its own, a program keeps tensors (or
        none) and sends fresh values of 64 KiB to 2 MiB (from one or two
        processes) to a subscriber: no send raises, each sent message is
        received, counted missed or (a Tensor's, when no room is left for
        its copy) counted dropped; what senders keep never takes the room a
        new value needs, so only the program's own kept tensors can make one
        refused, saying so."""
        if not small_shm_permitted():
            print("sends short of room: skipped (no private /dev/shm)", flush=True)
            return
        mount = "mount --make-rprivate / && mount -t tmpfs -o size=16m,mode=1777 tmpfs /dev/shm"
        env = dict(os.environ, TAVIK_NAMESPACE="room")
        done = subprocess.run(["unshare", "-m", "sh", "-c", f'{mount} && exec "$@"', "sh", sys.executable, "-c",
                               ROOM_PROGRAM, kind, str(keep), str(senders), "20", str(seed)],
                              capture_output=True, text=True, env=env, timeout=120)
        assert done.returncode == 0, f"the program short of room ended with {done.returncode}: {done.stderr}"
        report = json.loads(done.stdout.splitlines()[-1])
        print(f"short of room: {report | {'texts': report['texts'][:1]}}", flush=True)
        assert report["raised"] == 0, f"sends short of room raised: {report}"
        if keep == 0:
            assert report["refused"] == 0, f"values refused while senders kept the room: {report}"
        else:
            # Refused only for want of room in /dev/shm, which the kept
            # tensors fill, saying so.
            assert all("/dev/shm" in text for text in report["texts"]), report
        placed = report["sent"] - (report["dropped"] if kind == "tensor" else 0)
        assert report["received"] + report["missed"] == placed, f"received + missed != placed: {report}"
        if kind != "tensor":
            assert report["dropped"] == 0, f"a pool-backed send dropped: {report}"
        if keep == 0:
            assert report["dropped"] == 0, f"a send dropped while only what senders keep filled /dev/shm: {report}"
        self.checked["short of room"] = self.checked.get("short of room", 0) + 1

    def makers_of_a_big_topic(self, topic, at_once, later, send, rounds):
        """Runs MAKERS_PROGRAM in a /dev/shm of its own with room for one file
        of `topic` and not for two, and judges each round: a program stopped
        while it found the room taken by another's making (or at any other
        step) opens or makes the topic as it goes on, the others having
        ended; the others open it, unless the stopped one held the room for
        its making then; no program's file is left once all ended."""
        kind, capacity, mib = BIG_TOPICS[topic]
        mount = f"mount --make-rprivate / && mount -t tmpfs -o size={mib}m,mode=1777 tmpfs /dev/shm"
        env = dict(os.environ, TAVIK_NAMESPACE="makers")
        done = subprocess.run(["unshare", "-m", "sh", "-c", f'{mount} && exec "$@"', "sh", sys.executable, "-c",
                               MAKERS_PROGRAM, kind, str(capacity), str(at_once), str(later), json.dumps(rounds),
                               "1" if send else "0", MAKER_PROGRAM],
                              capture_output=True, text=True, env=env, timeout=300)
        assert done.returncode == 0, f"the makers' program ended with {done.returncode}: {done.stderr}"
        for (stopped, delay_us), report in zip(rounds, json.loads(done.stdout.splitlines()[-1])):
            ends = []
            for k, maker in enumerate(report["makers"]):
                who = "the stopped program" if k == stopped else f"program {k}"
                assert maker["status"] == 0, f"{who} ended with {maker['status']}: {maker['err']}"
                ends.append(json.loads(maker["out"].splitlines()[-1]))
            # A program that ended before its stop was never stopped; one
            # whose opening came to its end before its stop made the topic at
            # once as the others did, and stayed stopped after (holding what
            # it opened).
            if stopped >= 0 and report["ended before its stop"]:
                stopped = -1
            judged = stopped if stopped >= 0 and not report["opened before its stop"] else -1
            held = report["held while stopped"]
            when = "after its opening" if judged < 0 else f"{delay_us} us in"
            where = (f"{at_once} made it at once, {later} came later; program {stopped} stopped {when}, holding {held} "
                     f"then" if stopped >= 0 else f"{at_once} made it at once, none stopped")
            print(f"makers of {topic}: {where}; opened: {[e['refused'] is None for e in ends]}", flush=True)
            if judged >= 0:
                # "one stopped as it found the room taken by another's making
                # looks again as it goes on, however long it was stopped, and
                # opens the file or makes it where the room is back": the
                # others have all ended, so the room is back.
                assert ends[judged]["refused"] is None, \
                    (f"the stopped program was refused once the others had ended ({where}; "
                     f"{report['free while stopped']} bytes of /dev/shm free): {ends[judged]['refused']}")
            for k, end in enumerate(ends):
                if k != judged and end["refused"] is not None:
                    # "programs that make it at once, in a /dev/shm with room
                    # for one, all open the one that was made; one stopped
                    # while it makes it, Ctrl+Z, holds that room: the others
                    # wait 2 s for it, then raise saying so": it held its file
                    # in the making, or the file it named, then (or, as its
                    # last holder, the file alone while it let it go: the
                    # same wait, the same refusal). Or the room
                    # was not there: what the stopped one held (a file it
                    # opened as its maker let it go) left less free than the
                    # file needs.
                    said = any(all(part in end["refused"] for part in text)
                               for text in (MAKER_HELD_ROOM, MAKER_LEFT_HEADER, MAKER_HELD_ALONE))
                    needs = re.search(r"needs (\d+) bytes: No space left on device", end["refused"])
                    short = stopped >= 0 and needs is not None and report["free while stopped"] < int(needs.group(1))
                    free = f"; {report['free while stopped']} bytes of /dev/shm free then" if stopped >= 0 else ""
                    assert k != stopped and stopped >= 0 and ((said and held) or short), \
                        f"program {k} was refused ({where}{free}): {end['refused']}"
            assert [e["sent"] for e in ends] == [int(send and e["refused"] is None) for e in ends], ends
            assert report["left"] == [], f"left in /dev/shm once every program ended ({where}): {report['left']}"
            self.checked["makers"] = self.checked.get("makers", 0) + 1

    @rule(topic=st.sampled_from(sorted(BIG_TOPICS)), later=st.integers(0, 2), send=st.booleans(),
          rounds=st.lists(st.tuples(st.integers(0, 1), st.integers(0, 30_000)), min_size=1, max_size=6))
    @traced
    def maker_stopped_while_others_come_and_go(self, topic, later, send, rounds):
        """In a /dev/shm of its own with room for one file of the topic and
        not for two, two programs make the topic at once; one is stopped
        (SIGSTOP, as by Ctrl+Z) 0-30 ms in, while the other makes or opens
        it, then up to two more make or open it one after the other, each
        of them maybe sending, and each ends. Going on (SIGCONT), the
        stopped one opens or makes the topic: the room is back, so it is not
        refused, whatever step it was stopped at.
        The others open it too, unless the stopped one was stopped while it
        made it, or while it let the file go as its last holder: they then
        wait 2 s and are refused saying so. Once all
        ended, no file of any of them is left in /dev/shm. A step has one to
        six such rounds (the instants that find the stopped one where it
        waits for the other's making are a few in a hundred), each with its
        own stopped program and instant."""
        if not small_shm_permitted():
            print("makers of a topic: skipped (no private /dev/shm)", flush=True)
            return
        self.makers_of_a_big_topic(topic, 2, later, send, rounds)

    @rule(topic=st.sampled_from(sorted(BIG_TOPICS)), at_once=st.integers(2, 4), send=st.booleans(),
          rounds=st.integers(1, 3))
    @traced
    def makers_at_once_in_a_small_shm(self, topic, at_once, send, rounds):
        """In a /dev/shm of its own with room for one file of the topic and
        not for two, two to four programs make the topic at once, maybe
        send, and end: each opens the one that was made, and no file of any
        of them is left (one to three rounds)."""
        if not small_shm_permitted():
            print("makers of a topic: skipped (no private /dev/shm)", flush=True)
            return
        self.makers_of_a_big_topic(topic, at_once, 0, send, [(-1, 0)] * rounds)

    # ---- parameters and transform trees -----------------------------------------------

    @rule(key=st.sampled_from(PARAM_KEYS), value=PARAM_VALUES, where=st.sampled_from(("here",) + NORMAL_ENDS),
          remove=st.booleans())
    @traced
    def params_saved(self, key, value, where, remove):
        """A Params object (kept across an example's steps, inherited by fork
        children) sets or removes a name and saves: a Params made afterwards
        reads it so, and every name saved before (by this program, a child,
        an earlier example's object) that it did not change keeps its
        value."""
        if getattr(self, "params_ex", None) != self.ex:
            self.params_ex, self.params = self.ex, tavik.Params()
        p, model = self.params, PARAMS_SAVED

        def change():
            # A name the object does not hold (another program saved it
            # since it read the file) is no change of its own to save.
            changed = p.remove(key) if remove else True
            if not remove:
                p[key] = value
            p.save()
            return changed

        changed = change() if where == "here" else self.in_child(change, where)
        if not remove:
            model[key] = value
        elif changed:
            model.pop(key, None)
        fresh = tavik.Params()
        for name, saved in model.items():
            read = fresh[name]
            assert read == saved or (isinstance(saved, tuple) and read == list(saved)), \
                f"Params()[{name!r}] reads {read!r}, saved {saved!r}"
        if remove and changed:
            assert not fresh.has(key) and fresh.get(key) is None, f"{key!r} removed, read {fresh.get(key)!r}"

    @rule(step=st.sampled_from(["chain", "move", "child", "apart", "unregister"]), x=st.floats(-100, 100))
    @traced
    def transform_tree(self, step, x):
        """A TransformFrame kept across steps: a chain of frames, each
        translated along x from its parent, transforms points through the
        chain; a fork child uses the tree it inherited and changes only its
        own; frames no chain joins are refused; a parent frame is not
        unregistered while a child names it."""
        if getattr(self, "tf_ex", None) != self.ex:
            self.tf_ex, self.tf, self.tf_chain = self.ex, tavik.TransformFrame(), []
            self.tf.register_frame("world")
        tf, chain = self.tf, self.tf_chain

        def through():
            return tf.transform_point(chain[-1][0] if chain else "world", "world", [0.0, 0.0, 0.0])[0]

        if step == "chain" or (step in ("move", "unregister") and not chain):
            name = self.name("frame")
            tf.register_frame(name, chain[-1][0] if chain else "world")
            tf.update_transform(name, tavik.Transform.from_translation([x, 0.0, 0.0]))
            chain.append((name, x))
        elif step == "move":
            name, _ = chain[-1]
            tf.update_transform(name, tavik.Transform.from_translation([x, 0.0, 0.0]))
            chain[-1] = (name, x)
        elif step == "child":
            before = through()

            def body():
                name = "child_frame"
                tf.register_frame(name, chain[-1][0] if chain else "world")
                tf.update_transform(name, tavik.Transform.from_translation([1.0, 0.0, 0.0]))
                return tf.transform_point(name, "world", [0.0, 0.0, 0.0])[0]

            assert abs(self.in_child(body, "end") - (before + 1.0)) < 1e-6
            assert not tf.has_frame("child_frame"), "a child's frame is in its parent's tree"
        elif step == "apart":
            name = self.name("loose")
            tf.register_frame(name)
            raises(lambda: tf.transform_point(name, "world", [0.0, 0.0, 0.0]), RuntimeError,
                   "Communication error")
        else:
            if len(chain) >= 2:
                raises(lambda: tf.unregister_frame(chain[-2][0]), ValueError)
            name, _ = chain.pop()
            tf.unregister_frame(name)
            assert not tf.has_frame(name)
        assert abs(through() - sum(dx for _, dx in chain)) < 1e-6 * (1 + len(chain) * 100), \
            f"the chain {chain} transforms the origin to x={through()}"
