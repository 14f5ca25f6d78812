"""Error paths of the binding layer when memory runs out: each call raises
MemoryError (or the error it met), keeps no reference it took on the way and
changes nothing.

Allocations of the interpreter fail one at a time through the interpreter's
own test hooks (each test calls the operation with its k-th allocation
failing, for every k until a call succeeds); allocations of the C++ core fail
in a child process whose address space is capped just before the call."""

import pathlib
import shutil
import subprocess
import sys
import textwrap
import uuid

import pytest

import tavik

_testcapi = pytest.importorskip("_testcapi")


def each_failing_allocation(call, prepare=lambda: None, limit=400):
    """Calls `call` (after `prepare`) once with its first allocation failing,
    once with its second failing, and so on until a call succeeds; returns
    how many calls failed."""
    for k in range(limit):
        prepare()
        _testcapi.set_nomemory(k, k + 1)  # only allocation k + 1 fails
        try:
            call()
        except MemoryError:
            continue
        finally:
            _testcapi.remove_mem_hooks()
        return k
    pytest.fail(f"no call succeeded in {limit} tries")


def test_an_array_export_that_fails_keeps_no_reference_to_its_image():
    img = tavik.Image(4, 4, "rgb8")
    before = sys.getrefcount(img)
    failed = each_failing_allocation(lambda: img.__array_interface__)
    assert failed > 0
    assert sys.getrefcount(img) == before


def test_a_parameter_value_that_fails_to_convert_keeps_no_reference(project_dir):
    params = tavik.Params()
    inner = [1.5, 2.5]
    value = {"a": [inner, (inner, {"b": inner})], "c": {inner[0], 3}}
    before = sys.getrefcount(inner)

    def assign():
        params["gains"] = value

    assert each_failing_allocation(assign) > 0
    assert sys.getrefcount(inner) == before
    assert params["gains"] == {"a": [inner, [inner, {"b": inner}]], "c": [1.5, 3]}


def test_a_cleaning_report_that_cannot_be_built_raises():
    from tavik import _tavik

    namespace = "pytest_report_" + uuid.uuid4().hex[:8]
    directory = pathlib.Path(f"/dev/shm/tavik_{namespace}")

    def left_behind():
        (directory / "topics").mkdir(parents=True, exist_ok=True)
        for name in ("a", "b", "c"):
            (directory / "topics" / name).write_bytes(b"x")

    try:
        assert each_failing_allocation(lambda: _tavik._clean_shm(namespace), prepare=left_behind) > 3
        assert not [p for p in directory.rglob("*") if p.is_file()]
    finally:
        shutil.rmtree(directory, ignore_errors=True)


# ---- allocations of the core in a child whose address space is capped ------------------------

CHILD = """
import resource
import tavik
from tavik import hardware, perception
{setup}
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
resource.setrlimit(resource.RLIMIT_AS, (1, hard))  # no new mapping from here on
try:
    {call}
    outcome = "ok"
except MemoryError:
    outcome = "MemoryError"
finally:
    resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
print(outcome, bool({check}))
"""

DETECTIONS = "dl = perception.DetectionList.from_list([perception.Detection('car', 0.5, 0, 0, 1, 1)] * 50000)"


@pytest.mark.parametrize("setup, call, check", [
    (DETECTIONS, "dl.filter_confidence(0.1)", "len(dl.to_dicts()) == 50000"),
    (DETECTIONS + "\nraw = dl.to_bytes()", "perception.DetectionList.from_bytes(raw)", "len(raw) == 50000 * 72"),
    ("name = 'd' * (8 << 20)", "hardware.register_driver(name, object)", "True"),
    ("m = tavik.PoseWithCovariance()\nm.covariance = [1.0] * 36\nbig = bytes(8 << 20)",
     "m.covariance = memoryview(big).cast('d')", "m.covariance == [1.0] * 36"),
    ("import os; os.chdir(os.environ['TMPDIR']); p = tavik.Params()\nbig = (1.0,) * 500000",
     "p['big'] = big", "'big' not in p"),
    ("import os; os.chdir(os.environ['TMPDIR']); p = tavik.Params()\nbig = [1.0] * 500000",
     "p['big'] = big", "'big' not in p"),
    ("import os; os.chdir(os.environ['TMPDIR']); os.makedirs('.tavik/config', exist_ok=True)\n"
     "open('.tavik/config/params.yaml', 'w').write('big: ' + 'x' * (15 << 20) + chr(10))",
     "tavik.Params()", "len(tavik.Params()['big']) == 15 << 20"),
], ids=["filtered", "from_bytes", "register_driver", "array_argument", "parameter_tuple", "parameter_list",
        "parameter_file"])
def test_memory_exhausted_in_the_core_raises_memory_error(setup, call, check):
    script = CHILD.format(setup=setup, call=call, check=check)
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(script)], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["MemoryError", "True"]
