"""`tavik clean --shm` beside a live subscriber: a topic's pool holds the
messages that senders which ended left for its receivers (a `Topic(Tensor)`'s
copies, a serialized topic's messages above 4096 bytes once encoded), and no
process may hold that pool while the subscriber has not come to them. A clean
leaves it while a live process holds the topic, so the subscriber receives
them all after it and counts none missed; the pool goes with the topic's
last holder. The senders are other programs that exit or are killed, and
fork children that end; each case runs in a namespace of its own."""

import gc
import os
import subprocess
import sys
import uuid

import pytest

from tavik import CompressedImage, Tensor, Topic
from test_topic_pool import fnv1a32

SENDER = """
import os, sys, time
import numpy as np
import tavik

kind, name, how = sys.argv[1:4]

def send():
    if kind == "tensor":
        topic = tavik.Topic(tavik.Tensor, endpoint=name)
        for i in range(3):
            topic.send(tavik.Tensor.from_numpy(np.full(4096, i, np.int32)))
    else:
        topic = tavik.Topic(tavik.CompressedImage, endpoint=name)
        for i in range(3):
            topic.send(tavik.CompressedImage(data=bytes([i]) * 20000, format="jpeg"))
    return topic

if how == "fork":
    pid = os.fork()
    if pid == 0:
        topic = send()
        del topic
        os._exit(0)
    assert os.waitpid(pid, 0)[1] == 0
else:
    topic = send()
print("sent", flush=True)
if how == "kill":
    time.sleep(600)
"""

# Each kind: its class, and the number a received message carries.
KINDS = {
    "tensor": (Tensor, lambda v: int(v.tolist()[0])),
    "spilled": (CompressedImage, lambda v: v.data[0]),
}


@pytest.mark.parametrize("how", ["exit", "kill", "fork"])
@pytest.mark.parametrize("kind", KINDS)
def test_a_clean_leaves_the_backlog_a_live_subscriber_has_not_received(kind, how):
    cls, number = KINDS[kind]
    name = "backlog_" + uuid.uuid4().hex[:10]
    pool = f"/dev/shm/tavik_{os.environ['TAVIK_NAMESPACE']}/tensors/tensor_pool_{fnv1a32(name)}"
    sub = Topic(cls, endpoint=name)
    assert sub.recv() is None
    sender = subprocess.Popen([sys.executable, "-c", SENDER, kind, name, how], stdout=subprocess.PIPE, text=True)
    try:
        assert sender.stdout.readline().strip() == "sent"
        if how == "kill":
            sender.kill()
        assert sender.wait(timeout=60) == (-9 if how == "kill" else 0)
    finally:
        if sender.poll() is None:
            sender.kill()
            sender.wait()
        sender.stdout.close()
    clean = subprocess.run([sys.executable, "-m", "tavik", "clean", "--shm"], capture_output=True, text=True,
                           timeout=60)
    assert clean.returncode == 0, clean.stderr
    assert f"kept {pool} (holds messages of the topic {name}, whose file a live process holds)" in clean.stdout, \
        clean.stdout
    got = []
    while (v := sub.recv()) is not None:
        got.append(number(v))
        del v
    assert (got, sub.missed_count()) == ([0, 1, 2], 0)
    del sub
    gc.collect()
    assert not os.path.exists(pool)
