"""The tavik demo: two processes talk through shared-memory topics.

A publisher process sends CmdVel messages and a generic dict for a few
seconds; a subscriber process prints what arrives and the one-way latency it
measured (the time stamp each message carries, nanoseconds since the UNIX
epoch as `timestamp_ns` holds them, against the same clock on arrival).
Both processes use the namespace TAVIK_NAMESPACE names; without it the demo
makes one of its own, removed at the end.

Run it with .venv/bin/python examples/topic_demo.py (`make demo` runs the
scheduler demo, examples/scheduler_demo.py).
"""

import os
import shutil
import statistics
import subprocess
import sys
import time
import uuid

RUN_SECONDS = 3.0
RATE_HZ = 200
READY_TIMEOUT_S = 5.0


def publisher():
    import tavik

    cmd = tavik.Topic(tavik.CmdVel)
    status = tavik.Topic("demo_status")
    # Wait (bounded) for the subscriber to be attached to both topics.
    end = time.monotonic() + READY_TIMEOUT_S
    while (cmd.sub_count() < 1 or status.sub_count() < 1) and time.monotonic() < end:
        time.sleep(0.01)
    period = 1.0 / RATE_HZ
    count = 0
    start = time.monotonic()
    while time.monotonic() - start < RUN_SECONDS:
        linear = 0.5 + 0.5 * (count % 10) / 10
        cmd.send(tavik.CmdVel(linear, -0.1, time.time_ns()))
        if count % 50 == 0:
            status.send({"seq": count, "battery": 0.9 - count / 10000, "mode": "cruise", "sent_ns": time.time_ns()})
        count += 1
        time.sleep(period)
    cmd.send_blocking(tavik.CmdVel(0.0, 0.0, time.time_ns()), 1.0)  # the final stop must not be lost
    status.send({"seq": count, "mode": "done", "sent_ns": time.time_ns()})
    print(f"[publisher] sent {count + 1} CmdVel messages and {count // 50 + 2} status dicts "
          f"(dropped {cmd.dropped_count()})", flush=True)


def subscriber():
    import tavik

    cmd = tavik.Topic(tavik.CmdVel)
    status = tavik.Topic("demo_status")
    cmd.try_recv()  # attach as subscriber before the publisher starts
    status.try_recv()
    print("ready", flush=True)
    print(f"[subscriber] {tavik.get_version()}: listening on '{cmd.name}' and '{status.name}'", flush=True)
    latencies_us = []
    received = 0
    done = False
    last = None
    end = time.monotonic() + RUN_SECONDS + READY_TIMEOUT_S + 2
    while not done and time.monotonic() < end:
        msg = cmd.try_recv()
        if msg is not None:
            now = time.time_ns()
            received += 1
            if msg.timestamp_ns:
                latencies_us.append((now - msg.timestamp_ns) / 1000)
            if received <= 3:
                print(f"[subscriber] CmdVel #{received}: {msg}", flush=True)
            last = msg
        value = status.try_recv()
        if value is not None:
            lat = (time.time_ns() - value.pop("sent_ns")) / 1000
            print(f"[subscriber] status: {value}  ({lat:.1f} us)", flush=True)
            done = value.get("mode") == "done"
        if msg is None and value is None:
            os.sched_yield()  # poll again at once (a sleep would add its timer slack)
    # Drain what is left after "done" (the final stop command).
    while (msg := cmd.try_recv()) is not None:
        received += 1
        last = msg
    print(f"[subscriber] received {received} CmdVel messages; last: {last}", flush=True)
    if latencies_us:
        latencies_us.sort()
        p99 = latencies_us[min(len(latencies_us) - 1, int(len(latencies_us) * 0.99))]
        print(f"[subscriber] one-way latency: median {statistics.median(latencies_us):.1f} us, "
              f"p99 {p99:.1f} us, over {len(latencies_us)} messages", flush=True)


def main():
    # The namespace the user chose, else one of the demo's own.
    own_namespace = "TAVIK_NAMESPACE" not in os.environ
    env = dict(os.environ)
    if own_namespace:
        env["TAVIK_NAMESPACE"] = "demo_" + uuid.uuid4().hex[:10]
    here = os.path.abspath(__file__)
    procs = []
    try:
        sub = subprocess.Popen([sys.executable, here, "sub"], env=env, stdout=subprocess.PIPE, text=True)
        procs.append(sub)
        if sub.stdout.readline().strip() != "ready":
            raise SystemExit("subscriber did not start")
        pub = subprocess.Popen([sys.executable, here, "pub"], env=env)
        procs.append(pub)
        for line in sub.stdout:
            print(line, end="")
        sub.wait(timeout=RUN_SECONDS + 10)
        pub.wait(timeout=10)
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
                p.wait()
        if own_namespace:
            shutil.rmtree(f"/dev/shm/tavik_{env['TAVIK_NAMESPACE']}", ignore_errors=True)


if __name__ == "__main__":
    role = sys.argv[1] if len(sys.argv) > 1 else ""
    if role == "pub":
        publisher()
    elif role == "sub":
        subscriber()
    else:
        main()
