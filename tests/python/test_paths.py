"""PathPlan (the compact plan): construction, from_waypoints with its
256-entry cut, add_waypoint at the limit, waypoint lookup, text form and
topic name. Waypoint and NavPath follow in the same file."""

import time

import pytest

from tavik._tavik import PathPlan

F32_TENTH = 0.10000000149011612


def test_plan_defaults():
    p = PathPlan()
    assert (p.waypoint_count, p.goal_pose, p.timestamp_ns, p.is_empty()) == (0, (0.0, 0.0, 0.0), 0, True)
    assert p.waypoint(0) is None
    p = PathPlan(goal_x=0.1, goal_y=2, goal_theta=-1, timestamp_ns=4)
    assert p.goal_pose == (F32_TENTH, 2.0, -1.0) and p.timestamp_ns == 4


def test_from_waypoints():
    p = PathPlan.from_waypoints([[0, 0, 0], (1.0, 2.0, 0.5)], goal_x=3.0)
    assert p.waypoint_count == 2 and p.waypoint(1) == (1.0, 2.0, 0.5) and p.goal_pose == (3.0, 0.0, 0.0)
    assert abs(p.timestamp_ns - time.time_ns()) < 1_000_000_000
    long = PathPlan.from_waypoints([[i, 0, 0] for i in range(300)])
    assert long.waypoint_count == 256 and long.waypoint(255) == (255.0, 0.0, 0.0) and long.waypoint(256) is None
    empty = PathPlan.from_waypoints([])
    assert empty.is_empty() and empty.timestamp_ns != 0


@pytest.mark.parametrize(
    "waypoints, exc, message",
    [
        ([[1.0, 2.0]], ValueError, "expected a sequence of length 3 (got 2)"),
        ([[1.0, 2.0, 3.0, 4.0]], ValueError, "expected a sequence of length 3 (got 4)"),
        ("abc", TypeError, "Can't extract `str` to `Vec`"),
        (5, TypeError, "'int' object is not an instance of 'Sequence'"),
        ([[1.0, "y", 0.0]], TypeError, None),
    ],
)
def test_from_waypoints_errors(waypoints, exc, message):
    with pytest.raises(exc) as info:
        PathPlan.from_waypoints(waypoints)
    if message:
        assert str(info.value) == message
    assert info.value.__notes__ == ["while processing 'waypoints'"]


def test_add_waypoint_answers_false_when_full():
    p = PathPlan()
    assert all(p.add_waypoint(i, 0.1, 0) is True for i in range(256))
    assert p.add_waypoint(1, 1, 1) is False
    assert p.waypoint_count == 256 and p.waypoint(0) == (0.0, F32_TENTH, 0.0)


@pytest.mark.parametrize("index, exc", [(-1, OverflowError), (65536, OverflowError), (1.0, TypeError)])
def test_waypoint_index_conversion(index, exc):
    with pytest.raises(exc) as info:
        PathPlan().waypoint(index)
    assert info.value.__notes__ == ["while processing 'index'"]


def test_plan_text_and_read_only_properties():
    p = PathPlan.from_waypoints([[0, 0, 0]], 1.5, -2.25, 0.125)
    assert repr(p) == "PathPlan(1 waypoints, goal=[1.50,-2.25,0.12])"
    for prop in ("waypoint_count", "goal_pose"):
        with pytest.raises(AttributeError):
            setattr(p, prop, 1)
    assert PathPlan.__topic_name__ == "path_plan"
