"""A telemetry endpoint that fails says so on standard error: an HTTP
endpoint once, its first failure (an "https://" endpoint's refusal, a port
where nothing listens, a listener answering an error or closing at once),
its later failures counted and their number said when the scheduler goes; a
file or UDP endpoint at every export that fails. A sound endpoint says
nothing. Each case is a program of its own that runs twice. A scheduler that
goes while its last post is under way lets the program's other threads run as
it waits, so a collector served by one of them answers."""

import json
import os
import shutil
import socket
import subprocess
import sys
import uuid

import pytest

from helpers import HttpListener, run_in_own_namespace

PROGRAM = r"""
import sys, tavik

class Idle:
    name = "idle"
    def init(self): pass
    def tick(self): pass
    def shutdown(self): pass

s = tavik.Scheduler(telemetry=sys.argv[1], verbose=False)
s.add(Idle())
s.run_for(0.2)
s.run_for(0.2)
print("runs returned", flush=True)
"""

REFUSAL = ('telemetry endpoint "{url}" requests HTTPS, which this exporter does not              support \u2014 it '
           'speaks cleartext HTTP only. Refusing to downgrade.')


def closed_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


# peer, the failure said (None: nothing), how many "Export failed" lines.
CASES = {
    "https": ("https", REFUSAL, 1),
    "closed_port": ("closed", "Connect failed: Connection refused (os error 111)", 1),
    "error_status": (b"HTTP/1.1 503 Service Unavailable\r\n\r\n", "HTTP error: HTTP/1.1 503 Service Unavailable", 1),
    "closes_unanswered": (b"", "HTTP error: ", 1),
    "sound": (b"HTTP/1.1 204 No Content\r\n\r\n", None, 0),
    "file": ("file", ": creating file: Is a directory (os error 21)", 2),
    "udp": ("udp", ": sending over udp: invalid socket address", 2),
}


@pytest.mark.parametrize("case", sorted(CASES))
def test_a_failing_endpoint_says_so(tmp_path, case):
    peer, reason, said = CASES[case]
    listener = HttpListener(peer) if isinstance(peer, bytes) else None
    url = {"https": "https://127.0.0.1:9/metrics", "closed": f"http://127.0.0.1:{closed_port()}/metrics",
           "file": str(tmp_path), "udp": "udp://127.0.0.1"}.get(peer) or f"http://127.0.0.1:{listener.port}/m"
    ns = "telemetry_" + uuid.uuid4().hex[:10]
    try:
        child = subprocess.run([sys.executable, "-c", PROGRAM, url], capture_output=True, text=True, timeout=60,
                               env=dict(os.environ, TAVIK_NAMESPACE=ns))
    finally:
        shutil.rmtree(f"/dev/shm/tavik_{ns}", ignore_errors=True)
        if listener:
            listener.close()
    assert child.returncode == 0, child.stderr
    assert f"[SCHEDULER] Telemetry enabled (endpoint: {url})" in child.stdout.splitlines(), child.stdout
    assert "runs returned" in child.stdout
    lines = [line for line in child.stderr.splitlines() if "[TELEMETRY]" in line]
    failed = [line for line in lines if "export failed: " in line.lower()]
    assert len(failed) == said, child.stderr
    if reason is None:
        assert lines == [], child.stderr
        assert listener.requests == 2  # one export at the end of each run
        return
    for line in failed:
        assert line.startswith("[WARN] [unknown] [TELEMETRY] "), line
        assert reason.format(url=url) in line, line
    if peer in ("file", "udp"):
        assert lines == failed, child.stderr  # every failure said, nothing else
        return
    # HTTP: the first failure once, with what failed; the second export's
    # failure counted, said when the scheduler goes.
    assert failed[0].endswith(f"(the first failure of {url} is said; later ones are counted)") or \
        failed[0].endswith("; 1 later export to it failed as well"), failed[0]
    tally = [line for line in lines if line not in failed]
    assert tally in ([f"[WARN] [unknown] [TELEMETRY] 1 later export to {url} failed as well"], []), child.stderr
    assert (tally == []) == failed[0].endswith("failed as well"), child.stderr


# A collector served by a Python thread of the program itself answers each
# post once the scheduler has begun to go and another Python thread, the
# ticker, has ticked 50 times since. The scheduler's last export is still
# being posted when it goes: freed by `del` ("dropped"), or by the collector
# when its node holds it in a slot, which only the scheduler's own clearing
# lets go of ("collected").
SAME_PROCESS_PEER = r"""
import gc, json, sys, threading, time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
import tavik

ticks, received, answered = [], [], []
before = {}  # what the scheduler's going began with

def ticker():
    while True:
        ticks.append(None)
        time.sleep(0.001)

class LatePeer(BaseHTTPRequestHandler):
    def do_POST(self):
        self.rfile.read(int(self.headers["Content-Length"]))
        received.append(None)
        give_up = time.monotonic() + 30
        while ("ticks" not in before or len(ticks) < before["ticks"] + 50) and time.monotonic() < give_up:
            time.sleep(0.001)
        answered.append(None)  # before the answer, which the scheduler's going may wait for
        self.send_response(204)
        self.end_headers()

    def log_message(self, *args):
        pass

class Idle:
    __slots__ = ("scheduler",)
    name = "idle"
    def init(self): pass
    def tick(self): pass
    def shutdown(self): pass

server = ThreadingHTTPServer(("127.0.0.1", 0), LatePeer)
threading.Thread(target=server.serve_forever, daemon=True).start()
threading.Thread(target=ticker, daemon=True).start()
s = tavik.Scheduler(telemetry=f"http://127.0.0.1:{server.server_address[1]}/m", verbose=False)
node = Idle()
if sys.argv[1] == "collected":
    node.scheduler = s
s.add(node)
s.run_for(0.1)
del node
before.update(ticks=len(ticks), answered=len(answered))
del s
gc.collect()
print(json.dumps({"before": before, "ticks": len(ticks), "received": len(received), "answered": len(answered)}))
"""


@pytest.mark.parametrize("freed", ["dropped", "collected"])
def test_the_drop_of_a_scheduler_lets_a_collector_of_its_program_answer(freed):
    child = run_in_own_namespace(SAME_PROCESS_PEER, freed)
    assert child.returncode == 0, child.stderr
    seen = json.loads(child.stdout.splitlines()[-1])
    # The post was still unanswered when the scheduler went, and was answered
    # before its going returned: the ticker ran meanwhile.
    assert seen["before"]["answered"] == 0, seen
    assert seen["answered"] == seen["received"] >= 1, (seen, child.stderr)
    assert seen["ticks"] - seen["before"]["ticks"] >= 50, seen
    assert [line for line in child.stderr.splitlines() if "[TELEMETRY]" in line] == [], child.stderr
