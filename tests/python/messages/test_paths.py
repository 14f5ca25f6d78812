"""Waypoint, NavPath and PathPlan: pose and velocity copies, the builders,
the two behaviours at the 256-entry limit, the nearest-waypoint search and
progress, from_waypoints, text forms and topic names."""

import math
import time

import pytest

from tavik._tavik import NavPath, PathPlan, Pose2D, Twist, Waypoint


def recent(stamp):
    return abs(stamp - time.time_ns()) < 1_000_000_000


def test_waypoint_defaults_and_copies():
    w = Waypoint(1.0, 2.0, 0.5)
    assert repr(w) == "Waypoint(1.00, 2.00, 0.50)"
    assert (w.pose.x, w.pose.y, w.pose.theta, w.pose.timestamp_ns) == (1.0, 2.0, 0.5, 0)
    assert w.velocity == Twist(0, 0, 0, 0, 0, 0) and w.stop_required is False
    assert (w.time_from_start, w.curvature) == (0.0, 0.0)
    pose = w.pose
    pose.x = 9.0
    assert w.pose.x == 1.0


def test_waypoint_setters_copy_every_field():
    w = Waypoint()
    w.pose = Pose2D(3.0, 4.0, 1.0, 77)
    assert (w.pose.x, w.pose.timestamp_ns) == (3.0, 77)
    w.velocity = Twist(1.0, 0.0, 0.0, 0.0, 0.0, 0.5, 5)
    assert w.velocity == Twist(1.0, 0.0, 0.0, 0.0, 0.0, 0.5) and w.velocity.timestamp_ns == 5
    w.curvature = 0.1
    w.stop_required = True
    assert w.curvature == 0.10000000149011612 and w.stop_required is True
    for prop, bad in (("pose", Twist()), ("velocity", Pose2D(0, 0, 0)), ("stop_required", 1)):
        with pytest.raises(TypeError) as info:
            setattr(w, prop, bad)
        assert info.value.__notes__ == ["while processing 'v'"]


def test_waypoint_builders():
    w = Waypoint(1.0, 2.0)
    w.velocity = Twist(1.0, 0.0, 0.0, 0.0, 0.0, 0.0)
    w.time_from_start = 3.0
    stop = w.with_stop()
    assert stop.stop_required is True and stop.velocity == Twist() and recent(stop.velocity.timestamp_ns)
    assert (stop.pose.x, stop.time_from_start) == (1.0, 3.0)
    assert w.stop_required is False and w.velocity == Twist(1.0, 0.0, 0.0, 0.0, 0.0, 0.0)
    fast = w.with_velocity(Twist(2.0, 0.0, 0.0, 0.0, 0.0, 0.0, 9))
    assert fast.velocity.linear_x == 2.0 and fast.velocity.timestamp_ns == 9 and w.velocity.linear_x == 1.0
    with pytest.raises(TypeError) as info:
        w.with_velocity(3)
    assert info.value.__notes__ == ["while processing 'velocity'"]


def test_nav_path_capacity():
    path = NavPath()
    assert (path.waypoint_count, path.total_length, path.duration_seconds, path.timestamp_ns) == (0, 0.0, 0.0, 0)
    for i in range(256):
        path.add_waypoint(Waypoint(float(i)))
    with pytest.raises(OverflowError, match="^max 256 waypoints$"):
        path.add_waypoint(Waypoint())
    assert path.waypoint_count == 256 and path.total_length == 0.0
    assert [w.pose.x for w in path.get_waypoints()] == [float(i) for i in range(256)]
    assert repr(path) == "NavPath(256 waypoints, 0.0m)"
    with pytest.raises(TypeError) as info:
        NavPath().add_waypoint(Pose2D(0, 0, 0))
    assert info.value.__notes__ == ["while processing 'wp'"]


def path_of(*points):
    path = NavPath()
    for x, y in points:
        path.add_waypoint(Waypoint(x, y))
    return path


@pytest.mark.parametrize(
    "path, current, index, progress",
    [
        (path_of(), (0.0, 0.0), None, 0.0),
        (path_of((0, 0), (1, 0), (2, 0), (3, 0)), (3.0, 0.1), 3, 0.75),
        (path_of((0, 0), (1, 0), (2, 0), (3, 0)), (0.9, 5.0), 1, 0.25),
        (path_of((-1, 0), (1, 0)), (0.0, 0.0), 0, 0.0),               # a tie: the lower index
        (path_of((math.nan, 0), (5, 5)), (0.0, 0.0), 1, 0.5),        # NaN distances never win
        (path_of((math.nan, 0), (math.nan, 1)), (0.0, 0.0), 0, 0.0),
    ],
)
def test_closest_waypoint_and_progress(path, current, index, progress):
    pose = Pose2D(*current, 0.0)
    assert path.closest_waypoint_index(pose) == index
    assert path.calculate_progress(current=pose) == progress


def test_nav_path_properties():
    path = NavPath()
    path.total_length = 12.34
    path.duration_seconds = 5.0
    assert repr(path) == "NavPath(0 waypoints, 12.3m)"
    with pytest.raises(AttributeError):
        path.waypoint_count = 3
    with pytest.raises(TypeError):
        path.closest_waypoint_index(Waypoint())


@pytest.mark.parametrize("cls, name", [(Waypoint, "waypoint"), (NavPath, "nav_path")])
def test_topic_names(cls, name):
    assert cls.__topic_name__ == name == cls().__topic_name__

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
        ("abc", TypeError, "Can't extract `str` to `Vec`: expected a sequence (a list, tuple or array), not a str"),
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
