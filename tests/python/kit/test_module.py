"""The module frame: registration order, version, exception types."""

import inspect

import pytest

import tavik
from tavik import _tavik


def test_version_text_and_signature():
    assert _tavik.get_version() == "TAVIK Python Bindings v0.4.1"
    assert len(_tavik.get_version()) == 28
    assert str(inspect.signature(_tavik.get_version)) == "()"
    assert _tavik.get_version.__doc__ == "Get TAVIK version information"
    with pytest.raises(TypeError):
        _tavik.get_version(1)


def test_module_definition():
    assert _tavik.__name__ == "tavik._tavik"
    assert _tavik.__doc__ == "TAVIK Python Bindings"


def test_all_follows_registration_order():
    tail = ["TavikNotFoundError", "TavikTransformError", "TavikTimeoutError", "get_version"]
    names = list(_tavik.__all__)
    positions = [names.index(n) for n in tail]
    assert positions == sorted(positions)
    for name in names:
        assert hasattr(_tavik, name)
    assert tavik.__all__ == names


@pytest.mark.parametrize(
    "name, doc",
    [
        ("TavikNotFoundError", "Raised when a topic, frame, or node is not found."),
        ("TavikTransformError", "Raised when a coordinate transform fails (extrapolation, stale data)."),
        ("TavikTimeoutError", "Raised when a blocking operation times out."),
    ],
)
def test_exception_types(name, doc):
    cls = getattr(_tavik, name)
    assert cls.__name__ == name
    assert cls.__module__ == "_tavik"
    assert cls.__doc__ == doc
    assert cls.__bases__ == (Exception,)
    assert not issubclass(cls, (RuntimeError, LookupError, TimeoutError))
    assert getattr(tavik, name) is cls


def test_only_entry_point_is_exported():
    import subprocess

    out = subprocess.run(["nm", "-D", "--defined-only", _tavik.__file__], capture_output=True, text=True)
    if out.returncode != 0:
        pytest.skip("nm not available")
    exported = [line.split()[-1] for line in out.stdout.splitlines() if line.split()[1] in ("T", "W", "D", "B", "V", "u")]
    assert exported == ["PyInit__tavik"]


def test_transform_classes_and_perception_take_their_places():
    names = list(_tavik.__all__)
    i = names.index("Transform")
    assert names[i:i + 4] == ["Transform", "TransformFrame", "TransformFrameConfig", "get_timestamp_ns"]
    order = ["Topic", "Transform", "perception", "CmdVel", "TavikNotFoundError"]
    positions = [names.index(n) for n in order]
    assert positions == sorted(positions)
    assert str(inspect.signature(_tavik.get_timestamp_ns)) == "()"
    assert _tavik.get_timestamp_ns.__doc__ == "Get current timestamp in nanoseconds"
    assert isinstance(_tavik.get_timestamp_ns(), int)


def test_runtime_classes_and_time_functions_take_their_places():
    names = list(_tavik.__all__)
    assert names[:7] == ["NodeInfo", "Topic", "Scheduler", "NodeState", "SchedulerConfig", "Miss", "Priority"]
    # The large-data classes, Params, Rate and the two submodules, in registration order.
    i = names.index("TensorPool")
    assert names[i - 4:i + 5] == ["Image", "PointCloud", "DepthImage", "Tensor", "TensorPool", "Params", "Rate",
                                  "perception", "hardware"]
    assert names[-7:] == ["get_version", "time_now", "time_dt", "time_elapsed", "time_tick", "time_budget_remaining",
                          "time_rng_float"]
    for cls in ("Scheduler", "SchedulerConfig", "NodeInfo", "NodeState", "Miss"):
        assert getattr(_tavik, cls).__module__ == "tavik._tavik"
    assert _tavik.Priority.__module__ != "tavik._tavik"
    assert "NodeBuilder" not in names


@pytest.mark.parametrize("statement, check", [
    ("import tavik.perception as m", "m is tavik.perception and m.Detection is tavik.perception.Detection"),
    ("from tavik.perception import Detection", "Detection is tavik.perception.Detection"),
    ("import tavik.hardware as m", "m is tavik.hardware"),
    ("from tavik.hardware import load, register_driver", "load is tavik.hardware.load"),
    ("import importlib; m = importlib.import_module('tavik.hardware')", "m is tavik.hardware"),
])
def test_submodules_import_by_their_dotted_names(statement, check):
    # In a fresh interpreter, so that nothing imported before helps.
    import subprocess
    import sys

    program = f"{statement}\nimport tavik\nassert {check}\nprint('ok')"
    out = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0 and out.stdout == "ok\n", out.stderr
