"""A telemetry endpoint that fails says so on standard error: an HTTP
endpoint once, its first failure (an "https://" endpoint's refusal, a port
where nothing listens, a listener answering an error or closing at once),
its later failures counted and their number said when the scheduler goes; a
file or UDP endpoint at every export that fails. A sound endpoint says
nothing. Each case is a program of its own that runs twice. A scheduler that
goes while its last post is under way lets the program's other threads run as
it waits, so a collector served by one of them answers.

Every end of a program accounts for its HTTP snapshots as a scheduler's
going does, wherever the scheduler is held. An endpoint's name is resolved
beside the loop, by a resolver the test runs (a DNS server of its own, named
in a private /etc/resolv.conf): a run never waits for it, and a snapshot
given up while its name resolves never reaches the peer. A fork child's run
posts its own snapshots."""

import json
import os
import shutil
import socket
import subprocess
import sys
import threading
import uuid

import pytest

from helpers import HttpListener, dns_answer, dns_stub_socket, run_in_own_namespace

# The node of the programs below.
IDLE_NODE = r"""
class Idle:
    name = "idle"
    def init(self): pass
    def tick(self): pass
    def shutdown(self): pass
"""

PROGRAM = IDLE_NODE + r"""
import sys, tavik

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
# being posted when it goes: freed by `del` ("dropped"), by the collector
# when its node holds it in a slot, which only the scheduler's own clearing
# lets go of ("collected"), or replaced by restoring pickled state
# ("replaced").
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
if sys.argv[1] == "replaced":
    s.__setstate__({"tick_rate_hz": 100.0})
else:
    del s
    gc.collect()
print(json.dumps({"before": before, "ticks": len(ticks), "received": len(received), "answered": len(answered)}))
"""


@pytest.mark.parametrize("freed", ["dropped", "collected", "replaced"])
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


# ---- every end of a program ---------------------------------------------------

# A program that posts two snapshots (the last exports of two short runs) to
# an HTTP peer and ends `how`, its scheduler still there: a global, with a
# daemon thread running Python or sleeping in C code beside it, in a cycle
# no collection has freed, held by a daemon thread's frame, or running on a
# daemon thread.
ENDS = IDLE_NODE + r"""
import gc, os, sys, threading, time
import tavik

how, url = sys.argv[1], sys.argv[2]

def spin():
    while True:
        sum(range(1000))

s = tavik.Scheduler(telemetry=url, verbose=False)
node = Idle()
s.add(node)
s.run_for(0.2)
if how != "run_on_daemon":
    s.run_for(0.2)
if how == "daemon_python":
    threading.Thread(target=spin, daemon=True).start()
elif how == "daemon_c":
    threading.Thread(target=time.sleep, args=(3600,), daemon=True).start()
elif how == "cycle":
    gc.disable()
    node.scheduler = s
    del s, node
elif how == "held_by_daemon":
    held = threading.Event()
    def hold(scheduler):
        held.set()
        threading.Event().wait()
    threading.Thread(target=hold, args=(s,), daemon=True).start()
    held.wait()
    del s
elif how == "run_on_daemon":
    threading.Thread(target=s.run, daemon=True).start()
    while not s.is_running():
        time.sleep(0.01)
print("ending", flush=True)
if how == "sys_exit":
    sys.exit(0)
if how == "exception":
    raise RuntimeError("the program fails")
"""

PROGRAM_ENDS = ["normal", "sys_exit", "exception", "daemon_python", "daemon_c", "cycle", "held_by_daemon",
                "run_on_daemon"]


def tally(stderr, url):
    """The "[TELEMETRY]" lines of a program's standard error, and how many
    failures they account for: the first failure said, and the later ones
    counted."""
    lines = [line for line in stderr.splitlines() if "[TELEMETRY]" in line]
    counted = 0
    for line in lines:
        if "export failed: " in line.lower():
            counted += 1
        for marker in (f"later exports to {url} failed as well", "later exports to it failed as well",
                       f"later export to {url} failed as well", "later export to it failed as well"):
            if line.endswith(marker):
                counted += int(line[:-len(marker)].split()[-1])
    return lines, counted


# Whatever ends the program, every snapshot is posted or counted, and the
# count is said: a peer that refuses each post gets every snapshot, and the
# lines account for each; a peer that never answers gets at most the first,
# and the lines account for all of them, once the end has waited for it.
# (A peer that never answers costs the end's whole wait: a few ends meet one.)
@pytest.mark.parametrize("how, peer", [(how, "refuses") for how in PROGRAM_ENDS] +
                         [(how, "never_answers") for how in ("normal", "daemon_python", "held_by_daemon")])
def test_every_end_of_a_program_says_what_its_posts_came_to(how, peer):
    listener = (HttpListener(b"HTTP/1.1 503 Service Unavailable\r\n\r\n") if peer == "refuses"
                else HttpListener(b"", delay=None))
    url = f"http://127.0.0.1:{listener.port}/m"
    try:
        child = run_in_own_namespace(ENDS, how, url)
    finally:
        listener.close()
    assert "ending" in child.stdout, child.stderr
    assert child.returncode == (1 if how == "exception" else 0), child.stderr
    lines, counted = tally(child.stderr, url)
    failed = [line for line in lines if "export failed: " in line.lower()]
    assert len(failed) == 1, child.stderr
    # Two snapshots, the last exports of two runs; a run on a daemon thread
    # makes one more at each second it lasts.
    made = listener.requests if how == "run_on_daemon" else 2
    if peer == "refuses":
        assert "HTTP error: HTTP/1.1 503 Service Unavailable" in failed[0], failed[0]
        assert listener.requests == made >= 2, child.stderr
    else:
        assert listener.requests <= made, child.stderr
    assert counted == made, (made, child.stderr)


# ---- names resolved by a resolver the test runs ----------------------------------


class DnsStub:
    """A DNS server on port 53 of a loopback address of its own, served by a
    thread of this process: it answers every name with 127.0.0.1 (an IPv4
    query; any other query with no address), once `release()` is called -
    queries that came before wait until then - or never, when `silent`."""

    def __init__(self, silent=False):
        self.silent = silent
        self.released = threading.Event()
        self.queries = 0
        self.sock, self.address = dns_stub_socket()
        self.sock.settimeout(0.1)
        self.closed = False
        self.pending = []
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while not self.closed:
            try:
                query, peer = self.sock.recvfrom(4096)
                self.queries += 1
                self.pending.append((query, peer))
            except socket.timeout:
                pass
            except OSError:
                return
            if self.released.is_set() and not self.silent:
                for query, peer in self.pending:
                    self.sock.sendto(dns_answer(query), peer)
                self.pending.clear()

    def release(self):
        self.released.set()

    def close(self):
        self.closed = True
        self.thread.join()
        self.sock.close()


def run_beside_resolver(tmp_path, stub, program, *args, once, then):
    """Runs `program` with `args` in a namespace of its own and a mount
    namespace of its own, whose /etc/resolv.conf names the stub alone (a
    query is waited for 30 s before it fails). Once the program has printed a
    line that starts with `once`, releases the stub and writes `then` to the
    program's standard input; answers the ended process, its output (but for
    the lines up to that one) as text."""
    conf = tmp_path / "resolv.conf"
    conf.write_text(f"nameserver {stub.address}\noptions timeout:30 attempts:1\n")
    argv = ["unshare", "--mount", "sh", "-c", 'mount --bind "$0" /etc/resolv.conf && exec "$@"', str(conf),
            sys.executable, "-c", program, *args]
    ns = "telemetry_" + uuid.uuid4().hex[:10]
    child = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             env=dict(os.environ, TAVIK_NAMESPACE=ns))
    try:
        for line in child.stdout:
            if line.startswith(once):
                break
        else:
            raise AssertionError(f"no line {once!r}: {child.stderr.read()}")
        stub.release()
        child.stdout_text, child.stderr_text = child.communicate(then, timeout=120)
        return child
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
        shutil.rmtree(f"/dev/shm/tavik_{ns}", ignore_errors=True)


@pytest.fixture
def dns_stub():
    """A DnsStub maker; skips where this process may not bind port 53 or make
    a mount namespace (not root)."""
    if subprocess.run(["unshare", "--mount", "true"], capture_output=True).returncode != 0:
        pytest.skip("no mount namespace of its own can be made here")
    made = []

    def make(silent=False):
        try:
            made.append(DnsStub(silent))
        except PermissionError:
            pytest.skip("port 53 cannot be bound here")
        return made[-1]

    yield make
    for stub in made:
        stub.close()


# A program whose UDP endpoint is named: its run ends while its name is not
# resolved yet (the resolver waits to answer until the run has returned, or
# never answers); once the resolver answered, its datagrams reach the
# program's own UDP socket.
UDP_NAME = IDLE_NODE + r"""
import socket, sys, tavik

rx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
rx.bind(("127.0.0.1", 0))
rx.setblocking(False)
s = tavik.Scheduler(telemetry=f"udp://peer.test:{rx.getsockname()[1]}", verbose=False)
s.add(Idle())
s.run_for(1.5)
print("run returned", flush=True)
if sys.stdin.readline().strip() == "answered":
    for _ in range(100):
        s.run_for(0.2)
        try:
            rx.recv(65536)
            print("received", flush=True)
            break
        except BlockingIOError:
            pass
"""


# No export holds the scheduler's loop while its endpoint's name is being
# resolved: the run returns while the resolver has not answered, its exports
# failing and saying so; once the name is resolved, the datagrams go out.
@pytest.mark.parametrize("resolver", ["answers_late", "never_answers"])
def test_a_named_udp_endpoint_never_holds_the_loop(tmp_path, dns_stub, resolver):
    stub = dns_stub(silent=resolver == "never_answers")
    child = run_beside_resolver(tmp_path, stub, UDP_NAME, once="run returned",
                                then="answered\n" if resolver == "answers_late" else "end\n")
    out, err = child.stdout_text, child.stderr_text
    assert child.returncode == 0, err
    failed = [line for line in err.splitlines() if "export failed: " in line.lower()]
    assert failed, err
    for line in failed[:2]:  # the exports of the first run
        assert ": sending over udp: the name is not resolved yet (its resolution was asked for " in line, line
    if resolver == "answers_late":
        assert "received" in out.splitlines(), (out, err)


# An HTTP endpoint whose name is still being resolved as its scheduler goes:
# the snapshot is counted as not posted, and nothing of it reaches the peer
# once the resolver answers.
HTTP_NAME_AT_DROP = IDLE_NODE + r"""
import os, sys, time, tavik

s = tavik.Scheduler(telemetry=f"http://peer.test:{sys.argv[1]}/m", verbose=False)
s.add(Idle())
s.run_for(0.2)
del s
print("dropped", flush=True)
sys.stdin.readline()
# The export thread ends once the resolver has answered.
for _ in range(3000):
    names = [open(f"/proc/self/task/{t}/comm").read().strip() for t in os.listdir("/proc/self/task")]
    if not any(n.startswith("tavik-telemetry") for n in names):
        break
    time.sleep(0.01)
print("threads", names, flush=True)
"""


def test_nothing_of_a_snapshot_given_up_while_its_name_resolves_reaches_the_peer(tmp_path, dns_stub):
    stub = dns_stub()
    listener = HttpListener(b"HTTP/1.1 204 No Content\r\n\r\n")
    try:
        child = run_beside_resolver(tmp_path, stub, HTTP_NAME_AT_DROP, str(listener.port), once="dropped", then="\n")
    finally:
        listener.close()
    out, err = child.stdout_text, child.stderr_text
    assert child.returncode == 0, err
    assert "tavik-telemetry" not in out, out
    assert listener.requests == 0, (out, err)
    lines = [line for line in err.splitlines() if "[TELEMETRY]" in line]
    assert len(lines) == 1 and "Export failed: not posted before the scheduler went" in lines[0], err


# ---- a fork child's run ----------------------------------------------------------

# A fork child runs the scheduler it inherited and ends as a program does:
# its run posts its own snapshot, from a thread of its own, whether or not
# the parent had run the scheduler before it forked (its post then still
# under way), and so does a child of that child; the parent's snapshots are
# posted by the parent alone.
FORK_CHILD_RUN = IDLE_NODE + r"""
import os, sys, tavik

s = tavik.Scheduler(telemetry=f"http://127.0.0.1:{sys.argv[1]}/m", verbose=False)
s.add(Idle())
if sys.argv[2] == "ran_before":
    s.run_for(0.2)

def run_in_child(depth):
    pid = os.fork()
    if pid == 0:
        s.run_for(0.2)
        if depth > 1:
            run_in_child(depth - 1)
        sys.exit(0)
    assert os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) == 0

run_in_child(int(sys.argv[3]))
"""


@pytest.mark.parametrize("parent, depth", [("ran_before", 1), ("not_run", 1), ("ran_before", 2)])
def test_a_fork_childs_run_posts_its_own_snapshots(parent, depth):
    listener = HttpListener(b"HTTP/1.1 204 No Content\r\n\r\n", delay=0.3)
    try:
        child = run_in_own_namespace(FORK_CHILD_RUN, str(listener.port), parent, str(depth))
    finally:
        listener.close()
    assert child.returncode == 0, child.stderr
    assert [line for line in child.stderr.splitlines() if "[TELEMETRY]" in line] == [], child.stderr
    # The last export of the parent's run, if any, and of each child's run
    # (a run that began a second after the export before it makes one more).
    assert listener.requests >= (1 if parent == "ran_before" else 0) + depth, child.stderr
