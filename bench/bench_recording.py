"""What recording costs a Python program.

A Python node sends one fresh CmdVel per tick and a second Python node
receives it; the scheduler is stepped with tick_once, once without recording
and once with every message recorded (the sent one as the sender's output,
the received one as the receiver's input), in blocks that alternate within
one run. Printed: ticks per second of each, the recording's cost per tick and
per recorded message, and the bytes each recorded message takes in the saved
node files.

Beside it, where the `mcap` package is importable (it is not a dependency:
`pip install mcap` into the .venv to compare), the same CmdVel messages
written with its pure-Python writer (uncompressed, as tavik writes): the cost
of packing a message and adding it, per message.

Run after `make install`:  .venv/bin/python bench/bench_recording.py
Prints figures; never fails. Each run uses a namespace and a directory of its
own.
"""

import os
import shutil
import statistics
import struct
import tempfile
import time
import uuid

os.environ.setdefault("TAVIK_NAMESPACE", "bench_" + uuid.uuid4().hex[:8])
WORK = tempfile.mkdtemp(prefix="tavik_bench_recording_")
os.environ["XDG_DATA_HOME"] = WORK  # recordings go here, removed at the end

import tavik  # noqa: E402
from bench_python_node import quiet_stdout  # noqa: E402
from tavik import CmdVel, Topic  # noqa: E402

BLOCK_TICKS = 50_000
BLOCKS = 8
MCAP_MESSAGES = 200_000


class Sender:
    def __init__(self, topic):
        self.name = "sender"
        self.pub = Topic(CmdVel, endpoint=topic)
        self.n = 0

    def init(self):
        pass

    def tick(self):
        self.n += 1
        self.pub.send(CmdVel(1.5, -0.25))

    def shutdown(self):
        pass


class Receiver:
    def __init__(self, topic):
        self.name = "receiver"
        self.sub = Topic(CmdVel, endpoint=topic)

    def init(self):
        pass

    def tick(self):
        msg = self.sub.recv()
        if msg is not None:
            msg.linear  # the payload is read

    def shutdown(self):
        pass


def scheduler(recorded):
    topic = f"bench_rec_{'on' if recorded else 'off'}_{uuid.uuid4().hex[:6]}"
    cfg = tavik.SchedulerConfig()
    cfg.recording_enabled = recorded
    with quiet_stdout():
        sched = tavik.Scheduler(config=cfg)
        sched.add(Sender(topic))
        sched.add(Receiver(topic))
        for _ in range(100):
            sched.tick_once()
    return sched


def block(sched):
    start = time.perf_counter_ns()
    for _ in range(BLOCK_TICKS):
        sched.tick_once()
    return (time.perf_counter_ns() - start) / BLOCK_TICKS


def node_file_bytes(paths):
    return sum(os.path.getsize(p) for p in paths if not os.path.basename(p).startswith("scheduler@"))


def mcap_ns_per_message():
    """Packing and adding one CmdVel with mcap's writer, minus making the
    message; None when mcap is not importable."""
    try:
        from mcap.writer import CompressionType, Writer
    except ImportError:
        return None
    path = os.path.join(WORK, "bench.mcap")
    with open(path, "wb") as f:
        writer = Writer(f, compression=CompressionType.NONE)
        writer.start()
        schema = writer.register_schema(name="CmdVel", encoding="", data=b"")
        channel = writer.register_channel(topic="cmd_vel", message_encoding="tavik", schema_id=schema)
        start = time.perf_counter_ns()
        for i in range(MCAP_MESSAGES):
            m = CmdVel(1.5, -0.25)
            writer.add_message(channel, i, struct.pack("<Qff", m.timestamp_ns, m.linear, m.angular), i)
        with_writer = time.perf_counter_ns() - start
        writer.finish()
    start = time.perf_counter_ns()
    for _ in range(MCAP_MESSAGES):
        m = CmdVel(1.5, -0.25)
    making = time.perf_counter_ns() - start
    return (with_writer - making) / MCAP_MESSAGES, os.path.getsize(path) / MCAP_MESSAGES


def main():
    plain, recorded = scheduler(False), scheduler(True)
    times = {False: [], True: []}
    with quiet_stdout():
        for _ in range(BLOCKS):
            for on, sched in ((False, plain), (True, recorded)):
                times[on].append(block(sched))
        paths = recorded.stop_recording()
    ticks = 100 + BLOCKS * BLOCK_TICKS
    off_ns, on_ns = statistics.median(times[False]), statistics.median(times[True])
    # Neighbouring blocks see the same load: the median of their differences.
    per_tick = statistics.median(on - off for off, on in zip(times[False], times[True]))
    print("One Python node sends a CmdVel per tick, another receives it (tick_once, median of "
          f"{BLOCKS} blocks of {BLOCK_TICKS} ticks)")
    print(f"  without recording      {1e9 / off_ns:12,.0f} ticks/s   {off_ns:8.0f} ns/tick")
    print(f"  recording everything   {1e9 / on_ns:12,.0f} ticks/s   {on_ns:8.0f} ns/tick")
    spread = statistics.pstdev(times[False])
    print(f"  recording cost         {per_tick:8.0f} ns/tick, {per_tick / 2:8.0f} ns per recorded message "
          f"(2 per tick; blocks vary by {spread:.0f} ns/tick)")
    print(f"  recorded ticks/s are {off_ns / on_ns:.0%} of the unrecorded rate")
    print(f"  on disk                {node_file_bytes(paths) / (2 * ticks):8.1f} bytes per recorded message "
          f"(16-byte CmdVel)")
    mcap = mcap_ns_per_message()
    if mcap is None:
        print("mcap: not importable (pip install mcap into the .venv to compare)")
    else:
        ns, size = mcap
        print(f"mcap pure-Python writer, uncompressed: {ns:8.0f} ns per message (pack and add), "
              f"{size:.1f} bytes per message")
        if per_tick > spread:
            print(f"  tavik's recording cost per message is {ns / (per_tick / 2):.1f}x lower")
        else:
            print(f"  tavik's recording cost per message is below this measurement's noise; "
                  f"over {ns / max(spread / 2, 1.0):.1f}x lower")


if __name__ == "__main__":
    try:
        main()
    finally:
        shutil.rmtree(WORK, ignore_errors=True)
