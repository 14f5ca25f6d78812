"""A topic operation that fails under the topic mutex poisons that Topic
object for good: sends and receives raise the internal error, the counts
answer 0, the backend name is empty and the other queries raise.

The failure is an allocation refused inside a receive: a child process sends
a large image (it travels through the topic's pool), then caps its address
space below what the decoded copy needs, which the receive makes under the
mutex."""

import os
import subprocess
import sys
import uuid

import pytest

CHILD = r'''
import resource
import tavik
from tavik import CompressedImage, Topic

SIZE = 64 << 20
pub = Topic(CompressedImage, endpoint="poison_me")
peer = Topic(CompressedImage, endpoint="poison_me")
pub.try_recv()  # subscribed before the image is sent
peer.send(CompressedImage("raw", bytes(SIZE), 1, 1))

def vm_bytes():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024

resource.setrlimit(resource.RLIMIT_AS, (vm_bytes() + (SIZE >> 1), resource.RLIM_INFINITY))
out = []
try:
    pub.recv()
    out.append("received")
except BaseException as e:
    out.append(f"{type(e).__name__}: {e}")
resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
for call in (lambda: pub.send(CompressedImage("raw", b"x", 1, 1)), pub.recv, pub.read_latest):
    try:
        call()
        out.append("ok")
    except BaseException as e:
        out.append(f"{type(e).__name__}: {e}")
out.append(str((pub.pub_count(), pub.sub_count(), pub.pending_count(), pub.backend_type, repr(pub))))
for q in (pub.missed_count, pub.dropped_count, pub.stats):
    try:
        q()
        out.append("ok")
    except RuntimeError as e:
        out.append(f"RuntimeError: {e}")
print("\n".join(out))
'''

POISONED = "RuntimeError: Topic lock poisoned: poisoned lock: another task failed inside"


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""), reason="the sanitizer needs the address space")
def test_a_failure_under_the_mutex_poisons_the_topic_object():
    env = dict(os.environ, TAVIK_NAMESPACE="poison_" + uuid.uuid4().hex[:10])
    try:
        done = subprocess.run([sys.executable, "-c", CHILD], env=env, capture_output=True, text=True, timeout=120)
    finally:
        subprocess.run(["rm", "-rf", f"/dev/shm/tavik_{env['TAVIK_NAMESPACE']}"])
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0] == "InternalError: lock poisoned by a failure inside the topic operation: std::bad_alloc"
    assert lines[1] == "InternalError: lock poisoned: a previous operation on this topic failed while holding its lock"
    assert lines[2] == lines[1]
    assert lines[3] == ("RuntimeError: read_latest() not supported for this type (requires fixed-size POD). "
                        "Use recv() instead.")
    assert lines[4] == "(0, 0, 0, '', \"Topic(name='poison_me', backend='')\")"
    assert lines[5:] == [POISONED] * 3
