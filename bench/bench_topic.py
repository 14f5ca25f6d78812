"""Python topic costs: a send plus a receive in one process, and the one-way
latency between two processes (ping-pong, half the round trip, p50 and p99),
for CmdVel, Imu and a small generic dict. When pyzmq is importable, the same
ping-pong runs over a ZeroMQ PAIR socket on ipc:// in the same run.

Run after `make install`:  .venv/bin/python bench/bench_topic.py
Prints figures; never fails. Each run uses a namespace of its own.
"""

import os
import shutil
import subprocess
import sys
import time
import timeit
import uuid

ROUNDS = 20_000
WARMUP = 2_000
PEER_TIMEOUT_S = 30.0


def make_cases(tavik):
    """label -> (open a topic by suffix, make a message)."""
    return {
        "CmdVel": (lambda s="": tavik.Topic(tavik.CmdVel, endpoint="bench_cmd_vel" + s),
                   lambda: tavik.CmdVel(1.5, -0.25)),
        "Imu": (lambda s="": tavik.Topic(tavik.Imu, endpoint="bench_imu" + s),
                lambda: tavik.Imu(0.1, 0.2, 9.8, 0.0, 0.0, 0.1)),
        "generic dict": (lambda s="": tavik.Topic("bench_generic" + s),
                         lambda: {"speed": 1.5, "mode": "cruise", "seq": 7}),
    }


# ---- one process ---------------------------------------------------------------------

def same_process(tavik):
    print("send + try_recv in one process (best of 5, ns per pair)")
    for label, (open_topic, make) in make_cases(tavik).items():
        pub, sub = open_topic(), open_topic()
        msg = make()
        pub.send(msg)
        sub.try_recv()
        number = 50_000
        best = min(timeit.repeat("pub.send(msg); sub.try_recv()", globals={"pub": pub, "sub": sub, "msg": msg},
                                 number=number, repeat=5))
        print(f"  {label:<14}{best / number * 1e9:>10.0f} ns")


# ---- two processes -------------------------------------------------------------------

def echo_peer(label):
    """Child: receives on the ping topic and sends each message back."""
    import tavik

    open_topic, _ = make_cases(tavik)[label]
    ping, pong = open_topic(), open_topic("_pong")
    ping.try_recv()
    print("ready", flush=True)
    end = time.monotonic() + PEER_TIMEOUT_S
    n = 0
    while n < ROUNDS + WARMUP and time.monotonic() < end:
        m = ping.try_recv()
        if m is not None:
            pong.send(m)
            n += 1


def ping_pong(tavik, label):
    # The peer inherits this process's namespace.
    peer = subprocess.Popen([sys.executable, os.path.abspath(__file__), "echo", label], stdout=subprocess.PIPE,
                            text=True)
    try:
        if peer.stdout.readline().strip() != "ready":
            return None
        open_topic, make = make_cases(tavik)[label]
        ping, pong = open_topic(), open_topic("_pong")
        pong.try_recv()
        end = time.monotonic() + 2.0
        while ping.sub_count() < 1 and time.monotonic() < end:
            time.sleep(0.001)
        msg = make()
        samples = []
        deadline = time.monotonic() + PEER_TIMEOUT_S
        for i in range(ROUNDS + WARMUP):
            t0 = time.perf_counter_ns()
            ping.send(msg)
            while pong.try_recv() is None:
                if time.monotonic() > deadline:
                    return None
            if i >= WARMUP:
                samples.append((time.perf_counter_ns() - t0) / 2)
        return samples
    finally:
        peer.kill()
        peer.wait()


def zmq_echo(address, payload_size):
    import zmq

    ctx = zmq.Context()
    s = ctx.socket(zmq.PAIR)
    s.connect(address)
    for _ in range(ROUNDS + WARMUP):
        s.send(s.recv())
    s.close()
    ctx.term()


def zmq_ping_pong(payload):
    import zmq

    address = f"ipc:///tmp/tavik_bench_{uuid.uuid4().hex[:8]}"
    ctx = zmq.Context()
    s = ctx.socket(zmq.PAIR)
    s.bind(address)
    peer = subprocess.Popen([sys.executable, os.path.abspath(__file__), "zmq_echo", address, str(len(payload))])
    try:
        samples = []
        for i in range(ROUNDS + WARMUP):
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


def percentile(sorted_samples, q):
    return sorted_samples[min(len(sorted_samples) - 1, int(len(sorted_samples) * q))]


def report(label, samples):
    if not samples:
        print(f"  {label:<22} (no figures: the peer did not answer)")
        return None
    samples.sort()
    p50, p99 = percentile(samples, 0.50), percentile(samples, 0.99)
    print(f"  {label:<22}{p50 / 1000:>9.2f} us{p99 / 1000:>9.2f} us")
    return p50


def two_processes(tavik):
    print(f"one-way latency between two processes (ping-pong / 2, {ROUNDS} rounds): p50, p99")
    ours = {}
    for label in make_cases(tavik):
        ours[label] = report(f"tavik {label}", ping_pong(tavik, label))
    try:
        import zmq  # noqa: F401
    except ImportError:
        print("  pyzmq not importable: no comparison")
        return
    import struct

    import msgpack

    payloads = {
        "CmdVel": struct.pack("<ffq", 1.5, -0.25, 0),
        "Imu": bytes(304),
        "generic dict": msgpack.packb({"speed": 1.5, "mode": "cruise", "seq": 7}),
    }
    for label, payload in payloads.items():
        theirs = report(f"pyzmq ipc {label}", zmq_ping_pong(payload))
        if theirs and ours.get(label):
            print(f"  {'':<22}tavik is {theirs / ours[label]:.1f}x faster ({label})")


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
        echo_peer(sys.argv[2])
    elif len(sys.argv) > 1 and sys.argv[1] == "zmq_echo":
        zmq_echo(sys.argv[2], int(sys.argv[3]))
    else:
        if "TAVIK_NAMESPACE" not in os.environ:
            # The namespace is fixed when the module is first imported: set it
            # for this process, then import.
            os.environ["TAVIK_NAMESPACE"] = "benchmain_" + uuid.uuid4().hex[:10]
        main()
