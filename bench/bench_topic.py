"""Python topic costs.

One process: a send plus a receive, per message kind; and for a 1 MB
CompressedImage the construction, send, receive and `.data` read, beside a
plain 1 MB bytes copy.

Two processes (ping-pong, one-way = half the round trip, p50 and p99): CmdVel,
a 16-byte generic str, a small generic dict and CompressedImage of 16 B (held
in the ring's slot), 4 KB (spilled to the topic's pool), 64 KB and 1 MB. As a
program uses a topic: the sender builds a fresh message for every send, and
each side reads the payload of every message it receives (the fields of a
CmdVel, `.data` of a CompressedImage; a generic receive hands over decoded
Python objects). Beside them, in the same run: the floor,
a one-slot shared-memory mailbox called from Python with the interpreter lock
released around each copy (bench/mailbox.c, built here with the host's C
compiler), moving a bytes object of the same size (every take makes the
bytes object the receiver reads), measured in blocks that alternate with
tavik's; what plain Python takes to move the same bytes between two
processes, a socketpair both ends of which poll without blocking (each side
makes the bytes object it received), in the same alternating blocks; and a
ZeroMQ PAIR socket on ipc:// when pyzmq is importable.

Run after `make install`:  .venv/bin/python bench/bench_topic.py [--cpus A,B]
`--cpus` pins this process to core A and every peer to core B. Prints
figures; never fails. Each run uses a namespace of its own.
"""

import importlib.util
import os
import shutil
import socket
import subprocess
import sys
import sysconfig
import tempfile
import time
import timeit
import uuid

WARMUP = 500
BLOCKS = 4
PEER_TIMEOUT_S = 60.0
KB = 1024
PEER_CPU = None
HERE = os.path.dirname(os.path.abspath(__file__))


def rounds_for(size):
    return 20_000 if size <= 4 * KB else 5_000 if size <= 64 * KB else 2_000


def make_cases(tavik):
    """label -> (open a topic by suffix, make a fresh message, read a received
    message's payload, payload bytes of the same size)."""
    def image(n):
        payload = os.urandom(n)
        return (lambda s="": tavik.Topic(tavik.CompressedImage, endpoint=f"bench_image_{n}{s}"),
                lambda: tavik.CompressedImage("raw", payload, 1, 1), lambda m: m.data, n)
    return {
        "CmdVel": (lambda s="": tavik.Topic(tavik.CmdVel, endpoint="bench_cmd_vel" + s),
                   lambda: tavik.CmdVel(1.5, -0.25), lambda m: (m.linear, m.angular), 24),
        "generic str 16 B": (lambda s="": tavik.Topic("bench_generic_str" + s), lambda: "sixteen-byte-str",
                             lambda m: m, 17),
        "generic dict": (lambda s="": tavik.Topic("bench_generic" + s),
                         lambda: {"speed": 1.5, "mode": "cruise", "seq": 7}, lambda m: m, 31),
        "CompressedImage 16 B": image(16),
        "CompressedImage 4 KB": image(4 * KB),
        "CompressedImage 64 KB": image(64 * KB),
        "CompressedImage 1 MB": image(1024 * KB),
    }


# ---- the floor ---------------------------------------------------------------------

def build_mailbox():
    """The mailbox module, compiled into a temporary directory; None when no
    compiler is at hand."""
    out_dir = tempfile.mkdtemp(prefix="tavik_bench_mailbox_")
    target = os.path.join(out_dir, "tavik_bench_mailbox" + sysconfig.get_config_var("EXT_SUFFIX"))
    cmd = [os.environ.get("CC", "cc"), "-O2", "-shared", "-fPIC", "-I" + sysconfig.get_paths()["include"],
           os.path.join(HERE, "mailbox.c"), "-o", target]
    try:
        subprocess.run(cmd, check=True, capture_output=True)
    except (OSError, subprocess.CalledProcessError):
        shutil.rmtree(out_dir, ignore_errors=True)
        return None
    return target


def load_mailbox(path):
    found = importlib.util.spec_from_file_location("tavik_bench_mailbox", path)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def mailbox_pair(module, name, size):
    base = f"/dev/shm/{name}"
    return module.open(base + "_ping", size), module.open(base + "_pong", size)


# ---- one process -------------------------------------------------------------------

def best_ns(stmt, names, number):
    return min(timeit.repeat(stmt, globals=names, number=number, repeat=5)) / number * 1e9


def same_process(tavik):
    print("one process: send + try_recv (best of 5, per pair)")
    for label, (open_topic, make, _, _) in make_cases(tavik).items():
        pub, sub = open_topic("_local"), open_topic("_local")
        msg = make()
        pub.send(msg)
        sub.try_recv()
        number = 200 if "1 MB" in label else 2_000 if "64 KB" in label else 50_000
        ns = best_ns("pub.send(msg); sub.try_recv()", {"pub": pub, "sub": sub, "msg": msg}, number)
        print(f"  {label:<24}{ns / 1000:>10.2f} us")
    n = 1024 * KB
    payload = os.urandom(n)
    pub = tavik.Topic(tavik.CompressedImage, endpoint="bench_image_steps")
    sub = tavik.Topic(tavik.CompressedImage, endpoint="bench_image_steps")
    sub.try_recv()
    image = tavik.CompressedImage("raw", payload, 1, 1)
    pub.send(image)
    got = sub.try_recv()
    names = {"pub": pub, "sub": sub, "image": image, "got": got, "payload": payload, "tavik": tavik}
    print("one process, 1 MB CompressedImage (best of 5, per call)")
    steps = [
        ("CompressedImage(data=...)", "tavik.CompressedImage('raw', payload, 1, 1)"),
        ("send + try_recv", "pub.send(image); sub.try_recv()"),
        (".data", "got.data"),
        ("plain bytes copy", "bytes(memoryview(payload))"),
    ]
    for label, stmt in steps:
        print(f"  {label:<24}{best_ns(stmt, names, 200) / 1000:>10.2f} us")


# ---- two processes -----------------------------------------------------------------

def echo_peer(label, rounds):
    """Child: receives on the ping topic and sends each message back."""
    import tavik

    open_topic, _, read, _ = make_cases(tavik)[label]
    ping, pong = open_topic(), open_topic("_pong")
    ping.try_recv()
    print("ready", flush=True)
    end = time.monotonic() + PEER_TIMEOUT_S
    n = 0
    while n < rounds + WARMUP and time.monotonic() < end:
        m = ping.try_recv()
        if m is not None:
            read(m)
            pong.send(m)
            n += 1


def mailbox_echo(path, name, size, rounds):
    module = load_mailbox(path)
    ping, pong = mailbox_pair(module, name, size)
    print("ready", flush=True)
    end = time.monotonic() + PEER_TIMEOUT_S
    n = 0
    while n < rounds + WARMUP and time.monotonic() < end:
        m = module.take(ping)
        if m is not None:
            while not module.put(pong, m):
                pass
            n += 1


def timed_rounds(rounds, send, received):
    samples = []
    deadline = time.monotonic() + PEER_TIMEOUT_S
    for i in range(rounds + WARMUP):
        t0 = time.perf_counter_ns()
        send()
        while not received():
            if time.monotonic() > deadline:
                return None
        if i >= WARMUP:
            samples.append((time.perf_counter_ns() - t0) / 2)
    return samples


def peer_command(args):
    cmd = [sys.executable, os.path.abspath(__file__)] + [str(a) for a in args]
    if PEER_CPU is not None:
        cmd = ["taskset", "-c", str(PEER_CPU)] + cmd
    return cmd


def start_peer(args):
    peer = subprocess.Popen(peer_command(args), stdout=subprocess.PIPE, text=True)
    if peer.stdout.readline().strip() != "ready":
        peer.kill()
        peer.wait()
        return None
    return peer


def ping_pong(tavik, label, rounds):
    # The peer inherits this process's namespace.
    peer = start_peer(["echo", label, rounds])
    if not peer:
        return None
    try:
        open_topic, make, read, _ = make_cases(tavik)[label]
        ping, pong = open_topic(), open_topic("_pong")
        pong.try_recv()
        end = time.monotonic() + 2.0
        while ping.sub_count() < 1 and time.monotonic() < end:
            time.sleep(0.001)

        def received():
            m = pong.try_recv()
            if m is None:
                return False
            read(m)
            return True

        return timed_rounds(rounds, lambda: ping.send(make()), received)
    finally:
        peer.kill()
        peer.wait()


def mailbox_ping_pong(path, size, rounds):
    module = load_mailbox(path)
    name = f"tavik_bench_mailbox_{uuid.uuid4().hex[:8]}"
    ping, pong = mailbox_pair(module, name, size)
    peer = start_peer(["mailbox_echo", path, name, size, rounds])
    try:
        if not peer:
            return None
        payload = os.urandom(size)
        return timed_rounds(rounds, lambda: module.put(ping, payload), lambda: module.take(pong) is not None)
    finally:
        if peer:
            peer.kill()
            peer.wait()
        for suffix in ("_ping", "_pong"):
            try:
                os.unlink(f"/dev/shm/{name}{suffix}")
            except OSError:
                pass


def socket_echo(fd, size, rounds):
    """Child: reads `size` bytes at a time from the socket, polling, and
    sends each bytes object back."""
    s = socket.socket(fileno=fd)
    buf = bytearray(size)
    print("ready", flush=True)
    end = time.monotonic() + PEER_TIMEOUT_S
    for _ in range(rounds + WARMUP):
        got = 0
        while got < size and time.monotonic() < end:
            try:
                got += s.recv_into(memoryview(buf)[got:], size - got, socket.MSG_DONTWAIT)
            except BlockingIOError:
                pass
        s.sendall(bytes(buf))


def socket_ping_pong(size, rounds):
    ours, theirs = socket.socketpair()
    try:
        peer = subprocess.Popen(peer_command(["socket_echo", theirs.fileno(), size, rounds]),
                                pass_fds=[theirs.fileno()], stdout=subprocess.PIPE, text=True)
    finally:
        theirs.close()
    try:
        if peer.stdout.readline().strip() != "ready":
            return None
        payload = os.urandom(size)
        buf = bytearray(size)
        got = [0]

        def received():
            try:
                got[0] += ours.recv_into(memoryview(buf)[got[0]:], size - got[0], socket.MSG_DONTWAIT)
            except BlockingIOError:
                return False
            if got[0] < size:
                return False
            bytes(buf)
            got[0] = 0
            return True

        return timed_rounds(rounds, lambda: ours.sendall(payload), received)
    finally:
        peer.kill()
        peer.wait()
        ours.close()


def zmq_echo(address, rounds):
    import zmq

    ctx = zmq.Context()
    s = ctx.socket(zmq.PAIR)
    s.connect(address)
    for _ in range(rounds + WARMUP):
        s.send(s.recv())
    s.close()
    ctx.term()


def zmq_ping_pong(payload, rounds):
    import zmq

    address = f"ipc:///tmp/tavik_bench_{uuid.uuid4().hex[:8]}"
    ctx = zmq.Context()
    s = ctx.socket(zmq.PAIR)
    s.bind(address)
    peer = subprocess.Popen(peer_command(["zmq_echo", address, rounds]))
    try:
        samples = []
        for i in range(rounds + WARMUP):
            t0 = time.perf_counter_ns()
            s.send(payload)
            s.recv()
            if i >= WARMUP:
                samples.append((time.perf_counter_ns() - t0) / 2)
        return samples
    finally:
        peer.wait(timeout=PEER_TIMEOUT_S)
        s.close()
        ctx.term()
        try:
            os.unlink(address[len("ipc://"):])
        except OSError:
            pass


def percentiles(samples):
    if not samples:
        return None
    samples.sort()
    at = lambda q: samples[min(len(samples) - 1, int(len(samples) * q))]
    return at(0.50), at(0.99)


def cell(figures):
    return f"{'-':>9} {'-':>9}" if not figures else f"{figures[0] / 1000:>9.2f} {figures[1] / 1000:>9.2f}"


def two_processes(tavik):
    print("two processes: one-way latency (ping-pong / 2), microseconds")
    mailbox = build_mailbox()
    try:
        import msgpack
        import zmq  # noqa: F401
    except ImportError:
        zmq = None
    print(f"  {'':<24}{'tavik p50':>9} {'p99':>9}   {'floor p50':>9} {'p99':>9}   {'ratio':>5}   "
          f"{'socket p50':>10} {'p99':>9}   {'ratio':>5}   {'pyzmq p50':>9} {'p99':>9}")
    for label, (_, make, _, size) in make_cases(tavik).items():
        rounds = rounds_for(size)
        # They are measured in alternating blocks and their samples pooled,
        # so a change of machine load between them does not skew the ratios.
        ours_samples, floor_samples, socket_samples = [], [], []
        for _ in range(BLOCKS):
            ours_samples += ping_pong(tavik, label, rounds // BLOCKS) or []
            if mailbox:
                floor_samples += mailbox_ping_pong(mailbox, size, rounds // BLOCKS) or []
            socket_samples += socket_ping_pong(size, rounds // BLOCKS) or []
        ours, floor, sockets = percentiles(ours_samples), percentiles(floor_samples), percentiles(socket_samples)
        theirs = None
        if zmq:
            value = make()
            payload = value.data if hasattr(value, "data") else (
                msgpack.packb(value) if not hasattr(value, "linear") else os.urandom(size))
            theirs = percentiles(zmq_ping_pong(payload, rounds))
        ratio = f"{ours[0] / floor[0]:>5.1f}" if ours and floor else f"{'-':>5}"
        to_socket = f"{ours[0] / sockets[0]:>5.1f}" if ours and sockets else f"{'-':>5}"
        print(f"  {label:<24}{cell(ours)}   {cell(floor)}   {ratio}   {' ':>1}{cell(sockets)}   {to_socket}   "
              f"{cell(theirs)}")
    if not mailbox:
        print("  (no C compiler: no floor)")
    else:
        shutil.rmtree(os.path.dirname(mailbox), ignore_errors=True)


def main():
    import tavik

    print(tavik.get_version())
    namespace = os.environ.get("TAVIK_NAMESPACE", "")
    same_process(tavik)
    two_processes(tavik)
    if namespace.startswith("benchmain_"):
        shutil.rmtree(f"/dev/shm/tavik_{namespace}", ignore_errors=True)


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "echo":
        echo_peer(sys.argv[2], int(sys.argv[3]))
    elif len(sys.argv) > 1 and sys.argv[1] == "mailbox_echo":
        mailbox_echo(sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5]))
    elif len(sys.argv) > 1 and sys.argv[1] == "socket_echo":
        socket_echo(int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]))
    elif len(sys.argv) > 1 and sys.argv[1] == "zmq_echo":
        zmq_echo(sys.argv[2], int(sys.argv[3]))
    else:
        if "--cpus" in sys.argv:
            cpus = [int(c) for c in sys.argv[sys.argv.index("--cpus") + 1].split(",")]
            os.sched_setaffinity(0, {cpus[0]})
            PEER_CPU = cpus[1]
        if "TAVIK_NAMESPACE" not in os.environ:
            # The namespace is fixed when the module is first imported: set it
            # for this process, then import.
            os.environ["TAVIK_NAMESPACE"] = "benchmain_" + uuid.uuid4().hex[:10]
        main()
