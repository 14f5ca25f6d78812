"""A daemon thread busy in tavik when the main thread returns: the
interpreter ends the thread wherever it next waits for the interpreter lock
(inside a send or a receive, a blocking send's wait, a numpy call, a node
report), and the program still exits with status 0, prints no failure, and
leaves no topic or pool file behind, as any program that exits normally. Each case runs as many short
programs, each in a namespace of its own, since where the thread is when the
interpreter ends it differs from run to run."""

import os
import shutil
import subprocess
import sys
import textwrap
import uuid
from concurrent.futures import ThreadPoolExecutor

import pytest

from helpers import held_files_left

PROGRAM = """
import threading, time
import numpy as np
import tavik

looping = threading.Event()

def loop():
{body}

threading.Thread(target=loop, daemon=True).start()
assert looping.wait(20), "the thread never looped"
time.sleep(0.02)
"""

# The body of the daemon thread's loop: it sets `looping` once it has gone
# round at least once, and never ends.
CASES = {
    "generic_topic": """
        t = tavik.Topic("generic")
        while True:
            t.send({"n": 1, "s": "x" * 200}); t.recv(); looping.set()
    """,
    "cmd_vel_topic": """
        t = tavik.Topic(tavik.CmdVel)
        while True:
            t.send(tavik.CmdVel(1.0, 0.5)); t.recv(); looping.set()
    """,
    "image_topic": """
        t = tavik.Topic(tavik.Image)
        while True:
            t.send(tavik.Image(48, 64, "rgb8")); t.recv(); looping.set()
    """,
    "tensor_allocation": """
        while True:
            x = tavik.Tensor([64, 64], dtype="float32"); looping.set()
    """,
    "image_from_numpy": """
        a = np.zeros((48, 64, 3), np.uint8)
        while True:
            img = tavik.Image.from_numpy(a); view = img.to_numpy(); looping.set()
    """,
    "pointcloud_from_numpy": """
        a = np.zeros((500, 3), np.float32)
        while True:
            cloud = tavik.PointCloud.from_numpy(a); looping.set()
    """,
    "tensor_arithmetic": """
        t = tavik.Tensor([128, 128], dtype="float32")
        while True:
            u = t + 1.0; looping.set()
    """,
    "blocking_send_to_a_full_ring": """
        t = tavik.Topic(tavik.CmdVel, capacity=2)
        reader = tavik.Topic(tavik.CmdVel, capacity=2)
        reader.recv()                                   # a subscriber that never reads again
        while True:
            looping.set(); t.send_blocking(tavik.CmdVel(1.0, 0.5), 30.0)
    """,
    "send_reported_to_a_node": """
        class Info:
            def log_pub(self, topic, summary, ipc_ns): pass
            def log_sub(self, topic, summary, ipc_ns): pass
        class Node:
            info = Info()
        t, node = tavik.Topic(tavik.CmdVel), Node()
        while True:
            t.send(tavik.CmdVel(1.0, 0.5), node=node); t.recv(node=node); looping.set()
    """,
}

RUNS = 12  # per case: a fault that shows in 1 run of 10 shows here almost always
AT_ONCE = 4


def run_once(body, tmp_path):
    ns = "daemon_" + uuid.uuid4().hex[:10]
    directory = f"/dev/shm/tavik_{ns}"
    program = PROGRAM.format(body=textwrap.indent(textwrap.dedent(body), " " * 4))
    env = dict(os.environ, TAVIK_NAMESPACE=ns, HOME=str(tmp_path))
    try:
        child = subprocess.run([sys.executable, "-c", program], env=env, capture_output=True, text=True, timeout=60)
        return child.returncode, child.stderr, held_files_left(directory)
    finally:
        shutil.rmtree(directory, ignore_errors=True)


@pytest.mark.parametrize("case", list(CASES))
def test_a_daemon_thread_in_tavik_lets_the_program_exit_cleanly(case, tmp_path):
    with ThreadPoolExecutor(AT_ONCE) as pool:
        outcomes = list(pool.map(lambda _: run_once(CASES[case], tmp_path), range(RUNS)))
    for status, err, left in outcomes:
        assert (status, err, left) == (0, "", []), err[-2000:]
