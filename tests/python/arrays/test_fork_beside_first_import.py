"""A fork beside a thread that makes the process's first numpy or torch
conversion never hangs the child: the import the conversion makes is never
under way at the fork, so the child converts what it inherited at once.

Each case runs fresh interpreters in parallel (only a fresh interpreter has
not imported numpy or torch yet), each forking again and again while its
converting thread imports; every child must end under a watchdog."""

import importlib.util
import json
import os
import shutil
import subprocess
import sys
import uuid

import pytest

PEER = os.path.join(os.path.dirname(__file__), "fork_beside_import_peer.py")
TIMEOUT_S = 240

HAS_TORCH = importlib.util.find_spec("torch") is not None


@pytest.mark.parametrize(
    "kind, forker, interpreters, forks",
    [
        ("tensor_numpy", "main", 6, 30),
        ("image_to_numpy", "main", 6, 30),
        ("tensor_numpy", "thread", 6, 30),
        pytest.param("torch", "main", 2, 12,
                     marks=pytest.mark.skipif(not HAS_TORCH, reason="torch is not installed")),
    ],
)
def test_a_fork_beside_a_first_conversion_never_hangs_the_child(kind, forker, interpreters, forks):
    ns = "firstimport_" + uuid.uuid4().hex[:10]
    env = dict(os.environ, TAVIK_NAMESPACE=ns)
    try:
        peers = [subprocess.Popen([sys.executable, PEER, kind, str(forks), forker], env=env,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                 for _ in range(interpreters)]
        results = []
        for p in peers:
            try:
                out, err = p.communicate(timeout=TIMEOUT_S)
            except subprocess.TimeoutExpired:
                for q in peers:
                    q.kill()
                pytest.fail("an interpreter did not end")
            assert p.returncode == 0, err
            results.append(json.loads(out.strip().splitlines()[-1]))
    finally:
        shutil.rmtree(f"/dev/shm/tavik_{ns}", ignore_errors=True)
    assert sum(r["forks"] for r in results) == interpreters * forks
    assert [r["hung"] for r in results] == [0] * interpreters
    assert [r["failed"] for r in results] == [0] * interpreters
