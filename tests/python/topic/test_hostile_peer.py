"""A broken or hostile peer rewriting one word of a namespace's shared files
in a loop while victim processes attach, open, send and allocate: every
victim ends with correct data or a clean refusal, none crashes, and none
waits past its bound.

  fanout capacity            the fan-out control block's capacity, while
                             publishers attach and send
  broadcast lease and marks  a lease that never ends over slots marked as
                             being written: try_send never waits
  pool max_slots             a pool header's max_slots, while processes open
                             the pool, read a tensor and allocate
  pool slot_alignment        its slot_alignment (1 moved the data area), the
                             owner's tensor stays as it was
  stuck free slot            the top free slot and a dead process's slot
                             locked by a stopped process: allocations are
                             served from the other slots, without waiting

Each case is a program of its own (hostile_case.py) in a namespace of its
own; the cases run at the same time and each test waits for its own."""

import json
import os
import shutil
import subprocess
import sys
import uuid

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
CASES = ["fanout capacity", "broadcast lease and marks", "pool max_slots", "pool slot_alignment", "stuck free slot"]
# Victims that must all get correct data (the others may also be refused).
ALL_SERVED = {"fanout capacity", "broadcast lease and marks", "stuck free slot"}


class Running:
    def __init__(self, case):
        self.ns = "hostile_" + uuid.uuid4().hex[:10]
        self.proc = subprocess.Popen([sys.executable, os.path.join(HERE, "hostile_case.py"), case],
                                     env=dict(os.environ, TAVIK_NAMESPACE=self.ns), stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)

    def result(self, timeout=180):
        try:
            out, err = self.proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            out, err = self.proc.communicate()
            pytest.fail(f"the case did not end within {timeout} s: {err[-2000:]}")
        finally:
            shutil.rmtree(f"/dev/shm/tavik_{self.ns}", ignore_errors=True)
        assert self.proc.returncode == 0, err[-4000:]
        return json.loads(out.strip().splitlines()[-1])


@pytest.fixture(scope="module")
def running():
    started = {case: Running(case) for case in CASES}
    yield started
    for r in started.values():
        if r.proc.poll() is None:
            r.proc.kill()
            r.proc.communicate()
        shutil.rmtree(f"/dev/shm/tavik_{r.ns}", ignore_errors=True)


@pytest.mark.parametrize("case", CASES)
def test_a_peer_rewriting_a_word_neither_crashes_nor_hangs_a_victim(running, case):
    outcomes = running[case].result()
    assert outcomes["crash"] == 0 and outcomes["hang"] == 0 and outcomes["wrong"] == 0, outcomes
    if case in ALL_SERVED:
        assert outcomes["refused"] == 0, outcomes
    assert outcomes["ok"] + outcomes["refused"] > 0, outcomes
