"""Transform-frame trees from Python: configuration, registration, writes,
lookups, waits (with the interpreter lock released), introspection and
exports, with the module's exceptions and hints."""

import concurrent.futures
import inspect
import math
import subprocess
import sys
import threading
import time

import pytest

from tavik._tavik import (TavikNotFoundError, TavikTimeoutError, TavikTransformError, Transform, TransformFrame,
                          TransformFrameConfig, get_timestamp_ns)

FRAME_HINT = ("\n  hint: Frame not found in the registry. Check spelling and ensure the frame is registered before use. "
              "TransformFrame.all_frames() lists the registered frames.")


def tr(x=0.0, y=0.0, z=0.0):
    return Transform.from_translation([x, y, z])


# ---- configuration and construction ---------------------------------------------------------------

@pytest.mark.parametrize(
    "config, text",
    [
        (TransformFrameConfig(), "TransformFrameConfig(max_frames=256, history_len=32, memory=296.0 KB)"),
        (TransformFrameConfig(1, 1), "TransformFrameConfig(max_frames=1, history_len=1, memory=8.2 KB)"),
        (TransformFrameConfig(0, 0), "TransformFrameConfig(max_frames=0, history_len=0, memory=8.0 KB)"),
        (TransformFrameConfig.small(), "TransformFrameConfig(max_frames=256, history_len=32, memory=296.0 KB)"),
        (TransformFrameConfig.medium(), "TransformFrameConfig(max_frames=1024, history_len=32, memory=1.1 MB)"),
        (TransformFrameConfig.large(), "TransformFrameConfig(max_frames=4096, history_len=32, memory=4.5 MB)"),
        (TransformFrameConfig.massive(), "TransformFrameConfig(max_frames=16384, history_len=32, memory=18.1 MB)"),
    ],
)
def test_config_presets_and_estimates(config, text):
    assert repr(config) == text


@pytest.mark.parametrize(
    "args, match",
    [
        ((0, 32), "max_frames must be between 1 and 4294967295 \\(got 0\\)"),
        ((16, 0), "history_len must be at least 1 \\(got 0\\)"),
        ((2**64 - 1, 32), "max_frames must be between 1"),
        ((1 << 20, 1 << 16), "bytes of frame storage"),
        ((1 << 26, 1), "bytes of frame storage"),
        ((4, 2**64 - 1), "needs more than 2\\^64 bytes of frame storage"),
    ],
)
def test_unbuildable_configs_raise_value_error(args, match):
    with pytest.raises(ValueError, match=match):
        TransformFrame(TransformFrameConfig(*args))


@pytest.mark.parametrize("max_frames, history_len, writes", [(4, 70_000, 66_000), ((1 << 20) + 1, 1, 1)])
def test_a_config_within_the_storage_limit_builds_whatever_its_sizes(max_frames, history_len, writes):
    # 4 frames of 70,000 entries (18 MB of history) keep more than 2^16
    # writes; more than 2^20 frames of one entry each build too.
    t = TransformFrame(TransformFrameConfig(max_frames, history_len))
    t.register_frame("world")
    t.register_frame("arm", "world")
    for stamp in range(1, writes + 1):
        t.update_transform("arm", tr(x=stamp), stamp)
    assert t.stats()["max_frames"] == max_frames and t.stats()["history_len"] == history_len
    assert t.tf_at_strict("arm", "world", 1).translation[0] == 1.0  # the first write is still there


def test_construction_and_argument_errors():
    assert repr(TransformFrame()) == "TransformFrame(0 frames: 0 static, 0 dynamic)"
    assert TransformFrame(None).stats()["max_frames"] == 256
    for preset in (TransformFrame.small, TransformFrame.medium):
        assert preset().frame_count() == 0
    with pytest.raises(TypeError) as e:
        TransformFrame(5)
    assert "while processing 'config'" in e.value.__notes__
    with pytest.raises(OverflowError) as e:
        TransformFrameConfig(-1)
    assert "while processing 'max_frames'" in e.value.__notes__
    assert str(inspect.signature(TransformFrame.register_frame)) == "(self, /, name, parent=None)"
    assert str(inspect.signature(TransformFrame.tf_at_with_tolerance)) == \
        "(self, /, src, dst, timestamp_ns, tolerance_ns=100000000)"


# ---- registration and writes ------------------------------------------------------------------------

def test_registration_and_write_errors(capfd):
    t = TransformFrame()
    assert t.register_frame("world") == 0
    assert t.register_static_frame("cam", tr(1), "world") == 1
    assert repr(t) == "TransformFrame(2 frames: 1 static, 1 dynamic)"
    with pytest.raises(RuntimeError, match="^Resource error: frame 'world' already exists\n  hint: A resource"):
        t.register_frame("world")
    with pytest.raises(TavikNotFoundError) as e:
        t.register_frame("b", "nope")
    assert str(e.value) == "Not found: Parent frame 'nope' not found" + FRAME_HINT
    with pytest.raises(RuntimeError, match="^Resource error: Permission denied on 'frame 'cam'': requires dynamic"):
        t.unregister_frame("cam")
    with pytest.raises(TavikNotFoundError):
        t.unregister_frame("ghost")
    bad = Transform()
    bad.translation = [math.nan, 0, 0]
    with pytest.raises(ValueError) as e:
        t.update_transform("world", bad)
    assert str(e.value) == "Invalid input: Transform: translation.x is NaN (must be finite)"
    assert t.time_since_last_update("world") is None
    with pytest.raises(ValueError, match=r"^Invalid input: Frame ID 5000 out of range \(max 1024\)$"):
        t.update_transform_by_id(5000, tr())
    t.update_transform_by_id(5, tr())  # any id below the slot count
    with pytest.raises(TavikNotFoundError):
        t.set_static_transform("ghost", tr())


def test_a_static_frame_takes_no_timed_updates():
    t = TransformFrame(TransformFrameConfig(16, 2))  # a history ring of two
    t.register_frame("w")
    t.register_static_frame("st", tr(1), "w")
    for x in (9, 10, 11):  # more updates than the ring holds
        with pytest.raises(ValueError) as e:
            t.update_transform("st", tr(x))
        assert str(e.value) == ("Invalid input: Frame 'st' is static: its transform changes only through "
                                "set_static_transform")
        assert t.tf("st", "w").translation[0] == 1.0 and t.frame_info("st")["is_static"]
    with pytest.raises(ValueError, match="^Invalid input: Frame ID 1 is static: "):
        t.update_transform_by_id(1, tr(9))
    t.set_static_transform("st", tr(4))
    assert t.tf("st", "w").translation[0] == 4.0


@pytest.mark.parametrize(
    "writes, at, x, time_range",
    [
        ([(200, 2), (100, 1)], 150, 1.5, (100, 200)),  # a late write takes its place
        ([(100, 1), (300, 3), (200, 0)], 250, 1.5, (100, 300)),
        ([(100, 1), (200, 2), (200, 3)], 150, 2.0, (100, 200)),  # a re-published stamp replaces the entry
        ([(100, 1), (200, 2), (200, 3)], 200, 3.0, (100, 200)),
    ],
)
def test_history_stays_in_stamp_order(writes, at, x, time_range):
    t = TransformFrame()
    t.register_frame("w")
    t.register_frame("d", "w")
    for stamp, value in writes:
        t.update_transform("d", tr(value), stamp)
    assert t.frame_info("d")["time_range"] == time_range
    assert t.tf_at("d", "w", at).translation[0] == pytest.approx(x)
    oldest, newest = time_range
    assert t.tf_at_strict("d", "w", newest).translation == t.tf("d", "w").translation
    assert t.can_transform_at("d", "w", oldest) and not t.can_transform_at("d", "w", newest + 1)


def test_a_stamp_older_than_a_full_history_is_refused():
    t = TransformFrame(TransformFrameConfig(16, 2))
    t.register_frame("w")
    t.register_frame("d", "w")
    t.update_transform("d", tr(1), 100)
    t.update_transform("d", tr(2), 200)
    with pytest.raises(ValueError) as e:
        t.update_transform("d", tr(0), 50)
    assert str(e.value) == ("Invalid input: Frame 'd' keeps its newest 2 transforms: 50ns is older than all of them "
                            "([100ns..200ns])")
    t.update_transform("d", tr(1.5), 150)  # newer than the oldest: 100 leaves
    assert t.frame_info("d")["time_range"] == (150, 200)


def test_failed_static_registration_leaves_no_frame():
    t = TransformFrame()
    bad = Transform()
    bad.translation = [math.inf, 0, 0]
    with pytest.raises(ValueError, match="translation.x is inf"):
        t.register_static_frame("fixed", bad)
    assert not t.has_frame("fixed") and t.frame_count() == 0
    assert t.register_static_frame("fixed", tr(1)) == 0


def test_limits_warn_and_refuse(capfd):
    t = TransformFrame(TransformFrameConfig(2, 4))
    t.register_frame("a")
    t.register_frame("b")
    assert "Frame registry at 50% capacity (1/2)" in capfd.readouterr().err
    with pytest.raises(ValueError, match=r"Maximum frame limit \(2\) reached. Enable overflow"):
        t.register_frame("c")
    t.unregister_frame("b")
    assert not t.has_frame("b")
    assert t.register_frame("c") == 1


def test_unregistering_a_parent_with_children_is_refused():
    assert TransformFrame.unregister_frame.__doc__.endswith(
        "A static frame is refused (RuntimeError), and so is a frame that other frames name as their\n"
        "parent (ValueError): unregister them first.")
    t = TransformFrame()
    t.register_frame("world")
    t.register_frame("base", "world")
    with pytest.raises(ValueError, match="Cannot unregister frame 'world'"):
        t.unregister_frame("world")
    t.unregister_frame("base")
    t.unregister_frame("world")


def test_default_time_stamp_is_now():
    t = TransformFrame()
    t.register_frame("a")
    before = get_timestamp_ns()
    t.update_transform("a", tr())
    after = get_timestamp_ns()
    assert before <= t.frame_info("a")["time_range"][1] <= after


# ---- lookups ------------------------------------------------------------------------------------------

@pytest.fixture
def robot():
    t = TransformFrame()
    t.register_frame("world")
    t.register_frame("base", "world")
    t.update_transform("base", tr(0), 100)
    t.update_transform("base", tr(2), 200)
    return t


def test_lookups(robot):
    assert robot.tf("base", "world").translation == [2.0, 0.0, 0.0]
    assert robot.tf("world", "base").translation == [-2.0, 0.0, 0.0]
    assert robot.transform_point("base", "world", [0, 0, 0]) == [2.0, 0.0, 0.0]
    assert robot.transform_vector("base", "world", [1, 2, 3]) == [1.0, 2.0, 3.0]
    assert [robot.tf_at("base", "world", ts).translation[0] for ts in (150, 50, 250)] == [1.0, 0.0, 2.0]
    with pytest.raises(TavikTransformError) as e:
        robot.tf_at_strict("base", "world", 250)
    assert str(e.value).startswith("Transform error: Extrapolation on frame '1': requested 250ns, "
                                   "buffer range [100ns..200ns] (frame 1 is 'base')\n  hint: Requested timestamp")
    assert robot.tf_at_with_tolerance("base", "world", 250, 50).translation[0] == 2.0
    with pytest.raises(TavikTransformError):
        robot.tf_at_with_tolerance("base", "world", 250, 49)
    assert robot.can_transform_at("base", "world", 150) and not robot.can_transform_at("base", "world", 250)
    assert robot.tf_by_id(7, 7).rotation == [0.0, 0.0, 0.0, 1.0]
    assert robot.tf("base", "base").translation == [0.0, 0.0, 0.0]


def test_lookup_failures(robot):
    robot.register_frame("c", "world")
    robot.register_frame("island")
    assert robot.can_transform("c", "world")
    with pytest.raises(RuntimeError) as e:
        robot.tf("c", "world")
    assert type(e.value) is RuntimeError
    assert str(e.value) == ("Communication error: Communication serialization failed: No transform path between "
                            "'c' and 'world':\n  'c': no transform data published")
    assert robot.tf_by_id(robot.frame_id("c"), 0) is None
    # Only the frame whose missing data broke the lookup is named, once: not
    # 'base', which has data, nor the root both paths end at.
    with pytest.raises(RuntimeError) as e:
        robot.tf("c", "base")
    assert str(e.value).endswith("No transform path between 'c' and 'base':\n  'c': no transform data published")
    assert not robot.can_transform("base", "island") and robot.tf_by_id(1, 3) is None
    with pytest.raises(TavikNotFoundError):
        robot.tf("ghost", "world")
    assert not robot.can_transform_at("ghost", "world", 0)


BY_ID = "No transform path between frame 1 and frame 2: "


@pytest.mark.parametrize("lookup, first", [
    (lambda t: t.tf("base", "island"), ""),
    (lambda t: t.tf_at("base", "island", 150), ""),
    (lambda t: t.tf_at_strict("base", "island", 150), BY_ID),
    (lambda t: t.tf_at_with_tolerance("base", "island", 150, 10), BY_ID),
    (lambda t: t.transform_point("base", "island", [0.0, 0.0, 0.0]), ""),
    (lambda t: t.transform_vector("base", "island", [1.0, 0.0, 0.0]), ""),
])
def test_a_lookup_between_frames_no_chain_joins_names_them(robot, lookup, first):
    # Every lookup, by time or not, says which frames and that their trees
    # are apart, as the communication failure (RuntimeError) it is; the
    # lookups at a time by id first.
    robot.register_frame("island")
    with pytest.raises(RuntimeError) as e:
        lookup(robot)
    assert type(e.value) is RuntimeError
    assert str(e.value) == ("Communication error: Communication serialization failed: " + first + "Frames 'base' "
                            "and 'island' are in disconnected trees (root 'world' vs root 'island'). Chain: base "
                            "\u2192 ... \u2192 world, island \u2192 ... \u2192 island")


def test_staleness(robot):
    robot.register_static_frame("fixed", tr(), "world")
    robot.register_frame("never", "world")
    assert robot.is_stale("ghost") and robot.is_stale("never") and not robot.is_stale("fixed", 0.0)
    assert robot.is_stale("base", -0.0)
    assert robot.time_since_last_update("never") is None and robot.time_since_last_update("fixed") == 0.0
    robot.update_transform("never", tr(), 2**64 - 1)
    assert robot.time_since_last_update("never") == 0.0 and not robot.is_stale("never")
    for bad in (-1.0, math.nan, math.inf):
        with pytest.raises(ValueError, match="^max_age_sec must be a non-negative finite number$"):
            robot.is_stale("base", bad)


# ---- waits ---------------------------------------------------------------------------------------------

def unregistered(frame):
    return (f"Frame '{frame}' is not registered in this tree, so no transform to it can arrive: register it "
            "(register_frame) before waiting for it, or check the spelling; TransformFrame.all_frames() lists the "
            "registered frames.")


# The hint says why the wait could not end: a frame the tree does not know,
# or, with both frames known, a transform that did not come in time.
@pytest.mark.parametrize(
    "frames, src, dst, hint",
    [([], "a", "b", unregistered("a")),
     ([("world", None), ("base_link", "world")], "base_link", "nowhere", unregistered("nowhere")),
     ([("world", None), ("cam", "world")], "cam", "world",
      "Operation timed out. The resource may be contended or the system under heavy load. Consider increasing the "
      "timeout or checking system load.")],
    ids=["neither_registered", "target_never_registered", "no_transform_yet"],
)
def test_wait_times_out_with_the_timeout_text(frames, src, dst, hint):
    t = TransformFrame()
    for name, parent in frames:
        t.register_frame(name, *([parent] if parent else []))
    t0 = time.monotonic()
    with pytest.raises(TavikTimeoutError) as e:
        t.wait_for_transform(src, dst, 0.0)
    assert time.monotonic() - t0 < 5.0  # at once, with room for a loaded machine
    assert str(e.value) == (f"Timeout: Timeout waiting for 'transform '{src}' -> '{dst}'' after 0ns (deadline: 0ns)"
                            f"\n  hint: {hint}")
    with pytest.raises(TavikTimeoutError, match=r"after 50ms \(deadline: 50ms\)"):
        t.wait_for_transform(src, dst, 0.05)


@pytest.mark.parametrize("bad", [-1.0, math.nan, math.inf, -math.inf, 1e19])
def test_wait_refuses_timeouts_that_are_no_duration(bad):
    with pytest.raises(ValueError, match="timeout_sec must be a non-negative finite number"):
        TransformFrame().wait_for_transform("a", "b", bad)


def test_waiter_wakes_while_other_threads_run():
    t = TransformFrame()
    t.register_frame("world")
    t.register_frame("cam", "world")
    got, woke = [], []
    waiter = threading.Thread(target=lambda: (got.append(t.wait_for_transform("cam", "world", 10.0)),
                                               woke.append(time.monotonic())))
    waiter.start()
    # The interpreter lock is free while the waiter waits: this thread runs
    # Python code and uses the same object meanwhile.
    spins = sum(1 for _ in range(100000))
    assert spins == 100000 and t.frame_count() == 2 and not t.can_transform_at("cam", "world", 0)
    time.sleep(0.05)
    updated = time.monotonic()
    t.update_transform("cam", tr(3))
    waiter.join(5)
    assert not waiter.is_alive()
    assert got[0].translation == [3.0, 0.0, 0.0]
    assert woke[0] - updated < 1.0


def test_registration_wakes_waiters():
    t = TransformFrame()
    t.register_static_frame("world", tr())
    result = []
    waiter = threading.Thread(target=lambda: result.append(t.wait_for_transform("fixed", "world", 10.0)))
    waiter.start()
    time.sleep(0.05)
    t.register_frame("fixed", "world")  # fails tf (no data) but wakes; then data arrives
    t.update_transform("fixed", tr(1))
    waiter.join(5)
    assert result[0].translation == [1.0, 0.0, 0.0]


WAITING_CHILD = """
import os, signal, sys, threading, time
from tavik import Transform, TransformFrame
from tavik._tavik import TavikTimeoutError
signal.signal(signal.SIGINT, signal.default_int_handler)
hits = []
signal.signal(signal.SIGUSR1, lambda *args: hits.append(1))
# The helper thread can take the interpreter lock only once the main thread
# gives it up, and with this switch interval the first time is the wait.
sys.setswitchinterval(1000)
tree = TransformFrame()
gate = threading.Lock()
gate.acquire()

def helper():
    with gate:
        pass
    if sys.argv[1] == "ctrl-c":
        os.kill(os.getpid(), signal.SIGINT)
    else:  # a handler that returns: the wait goes on and gets its transform
        os.kill(os.getpid(), signal.SIGUSR1)
        time.sleep(0.2)
        tree.register_frame("b")
        tree.register_frame("a", "b")
        tree.update_transform("a", Transform.from_translation([1, 0, 0]))

threading.Thread(target=helper).start()
gate.release()
try:
    print(tree.wait_for_transform("a", "b", 10.0).translation, hits, flush=True)
except KeyboardInterrupt:
    print("KeyboardInterrupt", flush=True)
except TavikTimeoutError:
    print("TavikTimeoutError", flush=True)
"""


@pytest.mark.parametrize("mode, printed", [("ctrl-c", "KeyboardInterrupt\n"), ("handler", "[1.0, 0.0, 0.0] [1]\n")])
def test_signals_reach_a_wait_on_the_main_thread(mode, printed):
    child = subprocess.Popen([sys.executable, "-c", WAITING_CHILD, mode], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    try:
        out, err = child.communicate(timeout=60)
    finally:
        child.kill()
        child.wait()
    assert out == printed, err


def test_future_wait():
    t = TransformFrame()
    future = t.wait_for_transform_async("a", "b", 0.1)
    assert isinstance(future, concurrent.futures.Future)
    with pytest.raises(TavikTimeoutError, match=r"after 100ms \(deadline: 100ms\)"):
        future.result(5)
    t.register_frame("a")
    t.register_frame("b", "a")
    future = t.wait_for_transform_async("b", "a", 2)
    t.update_transform("b", tr(5))
    assert future.result(5).translation == [5.0, 0.0, 0.0]
    with pytest.raises(ValueError):
        t.wait_for_transform_async("b", "a", -1).result(5)


# ---- introspection and exports -----------------------------------------------------------------------

def test_introspection():
    t = TransformFrame()
    assert t.all_frames() == [] and t.frame_info_all() == [] and t.format_tree() == "TransformFrame Tree:\n"
    assert t.stats() == {"total_frames": 0, "static_frames": 0, "dynamic_frames": 0, "max_frames": 256,
                         "history_len": 32, "tree_depth": 0, "root_count": 0}
    assert t.validate() is None
    t.register_frame("world")
    t.register_frame("base", "world")
    t.register_static_frame("cam", tr(), "base")
    assert t.frame_info("cam") == {"name": "cam", "id": 2, "parent": "base", "is_static": True,
                                   "children_count": 0, "depth": 2, "time_range": None}
    assert list(t.frame_info("cam")) == ["name", "id", "parent", "is_static", "children_count", "depth", "time_range"]
    world = t.frame_info("world")
    assert (world["parent"], world["children_count"], world["depth"]) == (None, 1, 0)
    assert t.frame_chain("cam", "world") == ["cam", "base", "world"]
    assert t.frame_chain("world", "cam") == ["world", "base", "cam"]
    assert t.frame_chain("base", "base") == ["base"]
    assert t.children("base") == ["cam"] and t.parent("world") is None and t.children("ghost") == []
    assert (t.stats()["tree_depth"], t.stats()["root_count"]) == (2, 1)
    for k in range(1, 41):
        t.update_transform("base", tr(k), k)
    assert t.frame_info("base")["time_range"] == (9, 40)
    assert t.frame_id("ghost") is None and t.frame_name(999) is None and t.frame_info("ghost") is None
    with pytest.raises(OverflowError) as e:
        t.frame_name(-1)
    assert "while processing 'id'" in e.value.__notes__
    t.register_frame("a")
    t.register_frame("b")
    with pytest.raises(RuntimeError, match="^Communication error: Communication serialization failed: No transform "
                                           "path between 'a' and 'b'$"):
        t.frame_chain("a", "b")
    with pytest.raises(TavikNotFoundError, match="Frame 'ghost' not found"):
        t.frame_chain("a", "ghost")


def test_exports():
    t = TransformFrame()
    t.register_static_frame("world", tr())
    t.register_frame("base", "world")
    t.update_transform("base", tr(3, 4), 100)
    t.update_transform("base", tr(3, 4), 200)
    assert t.format_tree() == "TransformFrame Tree:\nworld [S] (static)\n└── base [D] (t=200ns)\n"
    assert "base:\n  parent: world\n  type: dynamic\n  last_update: 200ns\n  buffer_range: [100ns, 200ns]\n" \
        in t.frames_as_yaml()
    dot = t.frames_as_dot()
    assert '  "base" [label="base\\nt=[100..200]ns", shape=box];\n  "world" -> "base" [label="5.000m"];\n' in dot
    assert dot.endswith("}\n")
