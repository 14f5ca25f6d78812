"""A program that closes its descriptors and opens, under the runtime's old
number, the runtime's own file itself (another open of the same file: a
description with an offset and a mode of its own) or a socket of its own:
the runtime never reads, writes or moves that description, goes on with a
description of its own, and what it reports is true. The program's file and
offset are checked byte for byte. Each program runs as a process of its own
in a namespace of its own."""

import pytest

from helpers import run_in_own_namespace

COMMON = r"""
import glob, os, socket, sys, tavik

case, out_dir = sys.argv[1:3]
os.chdir(out_dir)  # the black box log goes to ./.tavik

def number_naming(test):
    # The runtime's number whose target passes `test`.
    found = []
    for f in os.listdir("/proc/self/fd"):
        try:
            if test(os.readlink(f"/proc/self/fd/{f}")):
                found.append(int(f))
        except OSError:
            pass  # the listing's own
    (n,) = found
    return n

def take_number(own, number, keep=()):
    # Closes every descriptor but `keep` and puts `own` (the program's
    # description) at `number`.
    keep = (own, *keep)
    edges = sorted({3, 4096, *keep, *[k + 1 for k in keep]})
    for lo, hi in zip(edges, edges[1:]):
        if lo not in keep:
            os.closerange(lo, hi)
    os.dup2(own, number)
    os.close(own)

class Node:
    name = "worker"
    fail = False
    def init(self): pass
    def tick(self):
        if Node.fail:
            raise ValueError("wheel jammed")
    def shutdown(self): pass
"""

BLACK_BOX = COMMON + r"""
flags = {"black_box_read_only": os.O_RDONLY, "black_box_read_write": os.O_RDWR}[case]
s = tavik.Scheduler(name="rover", config=tavik.SchedulerConfig().blackbox_mb(1), verbose=False)
s.add(Node(), failure_policy="fatal")
s.run_for(0.05)
wal = os.path.join(out_dir, ".tavik", "blackbox", "blackbox.wal")
number = number_naming(lambda target: target == wal)
first = open(wal, "rb").read()
take_number(os.open(wal, flags), number)
Node.fail = True
s.run_for(5.0)
print("offset", os.lseek(number, 0, os.SEEK_CUR), flush=True)
whole = open(wal, "rb").read()
print("first kept", whole.startswith(first) and len(first) > 0, flush=True)
print("second run logged", b"wheel jammed" in whole[len(first):], flush=True)
(crash_report,) = glob.glob(os.path.join(os.environ["TMPDIR"], "tavik_crash_*.log"))
print([line for line in open(crash_report).read().splitlines() if line.startswith("Blackbox")][0], flush=True)
"""

SPOOL = COMMON + r"""
blob = tavik.Topic("blob")
class Sender:
    name = "sender"
    def init(self): pass
    def tick(self):
        for _ in range(16):
            blob.send({"bytes": "x" * 3900})
    def shutdown(self): pass
cfg = tavik.SchedulerConfig()
cfg.recording_enabled = True
s = tavik.Scheduler(name="recorder", config=cfg, verbose=False)
s.add(Sender())
for _ in range(4):
    s.tick_once()
number = number_naming(lambda target: target.startswith(os.environ["XDG_DATA_HOME"]) and target.endswith("(deleted)"))
own = os.open(f"/proc/self/fd/{number}", os.O_RDWR)
take_number(own, number)
spooled = os.pread(number, 1 << 24, 0)
for _ in range(4):
    s.tick_once()
print("offset", os.lseek(number, 0, os.SEEK_CUR), flush=True)
print("spool kept", os.pread(number, 1 << 24, 0) == spooled and len(spooled) > 0, flush=True)
try:
    saved = s.stop_recording()
    print("saved", saved, flush=True)
except Exception as e:
    print("refused", type(e).__name__, e, flush=True)
"""

TELEMETRY = COMMON + r"""
receiver = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
receiver.bind(("127.0.0.1", 0))
receiver.settimeout(30)
port = receiver.getsockname()[1]
s = tavik.Scheduler(name="rover", telemetry=f"udp://127.0.0.1:{port}", verbose=False)
s.add(Node())
s.run_for(0.05)
receiver.recvfrom(65536)
number = number_naming(lambda target: target.startswith("socket:") and target != f"socket:[{os.fstat(receiver.fileno()).st_ino}]")
own = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
own.bind(("127.0.0.1", 0))
own_port = own.getsockname()[1]
take_number(own.detach(), number, keep=(receiver.fileno(),))
s.run_for(0.05)
_, sender = receiver.recvfrom(65536)
print("sent through its own", sender[1] != own_port, flush=True)
print("own socket", socket.socket(fileno=os.dup(number)).getsockname()[1] == own_port, flush=True)
"""

CASES = {
    "black_box_read_only": (BLACK_BOX, ["offset 0", "first kept True", "second run logged True", "Blackbox flushed: true"]),
    "black_box_read_write": (BLACK_BOX, ["offset 0", "first kept True", "second run logged True", "Blackbox flushed: true"]),
    # The spool has no name to be opened by again: the recording says so.
    "recording_spool": (SPOOL, ["offset 0", "spool kept True",
                                "Failed to save recording for 'sender': the recording spool's descriptor was closed "
                                "by the program (its number names another open file now)"]),
    "telemetry_socket": (TELEMETRY, ["sent through its own True", "own socket True"]),
}


@pytest.mark.parametrize("case", list(CASES))
def test_the_runtime_leaves_the_programs_description_of_its_file_alone(case, tmp_path, monkeypatch):
    program, expected = CASES[case]
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    monkeypatch.setenv("XDG_DATA_HOME", str(tmp_path / "data"))
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    done = run_in_own_namespace(program, case, str(tmp_path), timeout=120)
    report = done.stdout + done.stderr[-3000:]
    assert done.returncode == 0, report
    lines = done.stdout.splitlines()
    for line in expected:
        assert line in lines, report
