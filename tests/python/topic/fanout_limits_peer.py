"""A peer process of the fan-out limit tests (test_fanout_limits.py).

    python fanout_limits_peer.py sub TOPIC CAPACITY COUNT SPACE
        opens the CompressedImage topic, receives once (None), prints "ready",
        waits for a line on its standard input, then receives until COUNT
        messages are received or counted missed (or for a while after the
        last), prints a JSON report (with the modes the topic had as it began
        receiving and after each message it received) and keeps its
        subscription until its standard input closes: the topic follows its
        counts, to a mode of one subscriber once the other one ends, so a
        subscriber that ended as soon as it was done would change the mode a
        slower peer reports. SPACE limits its address space:
        "none"; "limit:<MiB>" from the start, as `ulimit -v` does; or
        "left:<MiB>" after its first receive, with the address space below
        1 GiB filled up but for that much
    python fanout_limits_peer.py pub TOPIC CAPACITY COUNT
        opens the topic, prints "ready", waits for a line, sends COUNT numbered
        messages, prints its dropped count and waits for its standard input to
        close
    python fanout_limits_peer.py room TOPIC CAPACITY COUNT CHANNELS
        in a /dev/shm of its own (a small tmpfs): starts two subscribers,
        publishes itself, fills /dev/shm up but for room for CHANNELS channels
        of the topic and sends COUNT messages; prints a JSON report of all three
        (the subscribers' standard error included) and of the files left once
        they are gone
    python fanout_limits_peer.py refuse TOPIC CAPACITY
        in a /dev/shm of its own: opens the topic, fills /dev/shm up and
        receives (the subscription must be refused), frees the room and
        receives again (it must be made); prints what each receive did
    python fanout_limits_peer.py large TOPIC CAPACITY SUBSCRIBERS LIMIT
        starts SUBSCRIBERS subscribers, sends message 0, meets LIMIT ("nofile":
        every descriptor taken; "as": the address space limited to what is
        mapped and 64 MiB more; "room": /dev/shm filled up, run it in a
        /dev/shm of its own), sends messages 1 to 3 of 20000 bytes (above a
        slot of the topic's ring and channels, which grow for them where they
        can) and message 4; prints a JSON report of the subscribers and its
        own dropped count
    python fanout_limits_peer.py later TOPIC CAPACITY COUNT FREE [subscribed]
        starts two subscribers, opens the topic (and receives on it once, a
        subscriber too, with "subscribed") and takes every descriptor but
        FREE, so that its first send cannot open the fan-out region (0) or the
        lock file of its endpoint (1); sends messages 0 to COUNT-1 and prints
        a JSON report of what the first send raised, the subscribers and its
        dropped count

Every message carries its number in `timestamp_ns`. The environment gives
the shared-memory namespace (TAVIK_NAMESPACE)."""

import json
import mmap
import os
import resource
import subprocess
import sys
import time

MiB = 1 << 20
QUIET_S = 2.0  # a subscriber that got nothing new for this long reports
DEADLINE_S = 30


def limit_address_space(mib):
    resource.setrlimit(resource.RLIMIT_AS, (mib * MiB, resource.getrlimit(resource.RLIMIT_AS)[1]))


if len(sys.argv) > 5 and sys.argv[1] == "sub" and sys.argv[5].startswith("limit:"):
    limit_address_space(int(sys.argv[5].split(":")[1]))  # before anything is mapped

import tavik  # noqa: E402


def numbered(k, size=1000):
    msg = tavik.CompressedImage()
    msg.timestamp_ns = k
    msg.data = bytes(size)
    return msg


def open_topic(name, capacity):
    return tavik.Topic(tavik.CompressedImage, capacity=capacity, endpoint=name)


def fill_address_space_but(mib):
    """Maps anonymous memory (never touched) until the 1 GiB limit is reached,
    then gives back `mib` MiB of it: the mappings the process makes next
    have that much room."""
    limit_address_space(1024)
    blocks = []
    while True:
        try:
            blocks.append(mmap.mmap(-1, MiB))
        except (OSError, MemoryError):
            break
    for _ in range(min(mib, len(blocks))):
        blocks.pop().close()
    return blocks


def subscribe(name, capacity, count, space):
    topic = open_topic(name, capacity)
    first = topic.recv()
    kept = fill_address_space_but(int(space.split(":")[1])) if space.startswith("left:") else None
    print("ready" if first is None else f"not empty: {first!r}", flush=True)
    sys.stdin.readline()
    modes = {topic.backend_type}
    got = []
    last = time.monotonic()
    end = last + DEADLINE_S
    while len(got) + topic.missed_count() < count and time.monotonic() < min(end, last + QUIET_S):
        msg = topic.recv()
        if msg is None:
            time.sleep(0.001)
            continue
        got.append(msg.timestamp_ns)
        modes.add(topic.backend_type)
        last = time.monotonic()
    print(json.dumps({"received": got, "missed": topic.missed_count(), "modes": sorted(modes)}), flush=True)
    del kept
    sys.stdin.read()


def publish(name, capacity, count):
    topic = open_topic(name, capacity)
    print("ready", flush=True)
    sys.stdin.readline()
    for k in range(count):
        topic.send(numbered(k))
    print(json.dumps({"dropped": topic.dropped_count()}), flush=True)
    sys.stdin.read()


def fill_shm_but(room):
    """A file that takes all of /dev/shm but `room` bytes."""
    st = os.statvfs("/dev/shm")
    filler = "/dev/shm/filler"
    with open(filler, "wb") as f:
        size = st.f_bavail * st.f_frsize - room
        if size > 0:
            os.posix_fallocate(f.fileno(), 0, size)
    return filler


def namespace_files():
    base = f"/dev/shm/tavik_{os.environ['TAVIK_NAMESPACE']}"
    return sorted(os.path.relpath(os.path.join(d, f), base) for d, _, fs in os.walk(base) for f in fs)


def take_descriptors(free=0):
    """Opens descriptors until none is left, then closes `free` of them;
    returns those still open."""
    taken = []
    try:
        while True:
            taken.append(os.open("/dev/null", os.O_RDONLY))
    except OSError:
        pass
    for _ in range(free):
        os.close(taken.pop())
    return taken


def start_subscribers(name, capacity, count, n):
    me = [sys.executable, os.path.abspath(__file__)]
    subs = [subprocess.Popen(me + ["sub", name, str(capacity), str(count), "none"], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for _ in range(n)]
    for sub in subs:
        assert sub.stdout.readline().strip() == "ready"
    return subs


def go(subs):
    for sub in subs:
        sub.stdin.write("go\n")
        sub.stdin.flush()


def reports_of(subs):
    """The subscribers' reports, each with its standard error: every one is
    read before any subscriber is let go (see `subscribe`)."""
    reports = [json.loads(sub.stdout.readline()) for sub in subs]
    return [dict(report, stderr=err) for report, (_, err) in zip(reports, (sub.communicate() for sub in subs))]


def room(name, capacity, count, channels):
    subs = start_subscribers(name, capacity, count, 2)
    topic = open_topic(name, capacity)
    # One channel: 8200 bytes per slot, and its cursors.
    channel = capacity * 8200 + 128
    filler = fill_shm_but(channels * channel + channel // 2)
    go(subs)
    for k in range(count):
        topic.send(numbered(k))
    mode = topic.backend_type  # before the subscribers end
    report = {"subscribers": reports_of(subs), "dropped": topic.dropped_count(), "mode": mode}
    del topic
    os.remove(filler)
    report["left"] = [f for f in namespace_files() if not f.startswith("logs") and f != "error_logs"]
    print(json.dumps(report), flush=True)


def large(name, capacity, subscribers, limit, killed=0):
    subs = start_subscribers(name, capacity, 5, subscribers + killed)
    for sub in subs[subscribers:]:  # killed outright: their endpoints stay marked live
        sub.kill()
        sub.wait()
    subs = subs[:subscribers]
    topic = open_topic(name, capacity)
    topic.send(numbered(0))  # its role, and its channels or ring, in use
    go(subs)
    kept, filler = [], None
    if limit == "nofile":
        kept = take_descriptors()
    elif limit == "as":
        with open("/proc/self/statm") as f:
            mapped = int(f.read().split()[0]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (mapped + 64 * MiB, resource.RLIM_INFINITY))
    else:
        filler = fill_shm_but(0)
    for k in (1, 2, 3):
        topic.send(numbered(k, 20000))
    topic.send(numbered(4))
    for fd in kept:
        os.close(fd)
    resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    if filler:
        os.remove(filler)
    print(json.dumps({"subscribers": reports_of(subs), "dropped": topic.dropped_count()}), flush=True)


def later(name, capacity, count, free, subscribed):
    subs = start_subscribers(name, capacity, count - 1, 2)
    topic = open_topic(name, capacity)
    if subscribed:
        assert topic.recv() is None
    go(subs)
    kept = take_descriptors(free)
    try:
        topic.send(numbered(0))
        first = ""
    except RuntimeError as e:
        first = str(e)
    for k in range(1, count):
        topic.send(numbered(k))
    for fd in kept:
        os.close(fd)
    print(json.dumps({"first": first, "subscribers": reports_of(subs), "dropped": topic.dropped_count()}),
          flush=True)


def refuse(name, capacity):
    topic = open_topic(name, capacity)
    filler = fill_shm_but(0)
    try:
        got = topic.recv()
        print(json.dumps({"first": f"received {got!r}"}), flush=True)
    except RuntimeError as e:
        print(json.dumps({"first": str(e)}), flush=True)
    os.remove(filler)
    second = topic.recv()
    topic.send(numbered(7))
    third = topic.recv()
    print(json.dumps({"second": repr(second), "third": None if third is None else third.timestamp_ns}), flush=True)
    del topic
    print(json.dumps({"left": namespace_files()}), flush=True)


if __name__ == "__main__":
    role, name = sys.argv[1:3]
    capacity = int(sys.argv[3])
    if role == "sub":
        subscribe(name, capacity, int(sys.argv[4]), sys.argv[5])
    elif role == "pub":
        publish(name, capacity, int(sys.argv[4]))
    elif role == "room":
        room(name, capacity, int(sys.argv[4]), int(sys.argv[5]))
    elif role == "large":
        large(name, capacity, int(sys.argv[4]), sys.argv[5], int(sys.argv[6]) if len(sys.argv) > 6 else 0)
    elif role == "later":
        later(name, capacity, int(sys.argv[4]), int(sys.argv[5]), sys.argv[6:7] == ["subscribed"])
    else:
        refuse(name, capacity)
