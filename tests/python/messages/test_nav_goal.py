"""NavGoal and GoalResult: defaults, the goal tests (headings compared a
whole number of turns apart), copy-returning builders, status mapping,
with_error, text forms and topic names."""

import math
import time

import pytest

from tavik._tavik import GoalResult, NavGoal, Pose2D

PI = math.pi


def test_nav_goal_defaults():
    g = NavGoal()
    assert (g.x, g.y, g.theta, g.tolerance_position, g.tolerance_angle, g.timeout_seconds) == (
        0.0, 0.0, 0.0, 0.1, 0.1, 30.0)
    assert (g.priority, g.goal_id, g.timestamp_ns) == (1, 0, 0)
    g = NavGoal(1.0, 2.0, 0.5, position_tolerance=0.2, angle_tolerance=0.3, timeout=5.0, timestamp_ns=8)
    assert (g.x, g.y, g.theta, g.tolerance_position, g.tolerance_angle, g.timeout_seconds, g.timestamp_ns) == (
        1.0, 2.0, 0.5, 0.2, 0.3, 5.0, 8)
    assert repr(g) == "NavGoal(x=1.000, y=2.000, theta=0.500, timeout=5.0s)"


@pytest.mark.parametrize(
    "goal, current, reached",
    [
        (NavGoal(3.0, 4.0, position_tolerance=5.0), Pose2D(0.0, 0.0, 0.0), True),  # exactly at the tolerance
        (NavGoal(3.0, 4.0, position_tolerance=4.99), Pose2D(0.0, 0.0, 0.0), False),
        (NavGoal(position_tolerance=-1.0), Pose2D(0.0, 0.0, 0.0), False),
        (NavGoal(math.nan, 0.0), Pose2D(0.0, 0.0, 0.0), False),
        (NavGoal(position_tolerance=math.nan), Pose2D(0.0, 0.0, 0.0), False),
    ],
)
def test_position_test(goal, current, reached):
    assert goal.is_position_reached(current) is reached


@pytest.mark.parametrize(
    "target, heading, tolerance, reached",
    [
        (0.0, 0.25, 0.25, True),           # exactly at the tolerance
        (3.0, -3.0, 0.3, True),            # 6.0 apart: 2 pi - 6.0 = 0.283
        (3.0, -3.0, 0.1, False),
        (0.0, PI, PI, True),               # pi apart is compared as pi
        (0.0, PI, 3.14, False),
        (0.0, 4 * PI, 0.0, True),          # two whole turns apart
        (0.0, 3 * PI, 0.1, False),         # opposite headings, one turn and a half apart
        (0.0, -3 * PI, 0.1, False),
        (1.0, 1.0 + 10 * PI, 1e-9, True),
        (0.0, math.nan, 1.0, False),
        (0.0, math.inf, 1.0, False),
        (0.0, 0.0, math.nan, False),
    ],
)
def test_orientation_test(target, heading, tolerance, reached):
    goal = NavGoal(theta=target, angle_tolerance=tolerance)
    assert goal.is_orientation_reached(Pose2D(0.0, 0.0, heading)) is reached


def test_is_reached_needs_both():
    goal = NavGoal(1.0, 0.0, 0.0)
    assert goal.is_reached(Pose2D(1.05, 0.0, 0.05))
    assert not goal.is_reached(Pose2D(1.5, 0.0, 0.0))
    assert not goal.is_reached(Pose2D(1.0, 0.0, 3 * PI))


def test_builders_return_modified_copies():
    goal = NavGoal(1.0, 2.0, timestamp_ns=7)
    goal.goal_id = 12
    later = goal.with_timeout(5.0)
    assert later.timeout_seconds == 5.0 and goal.timeout_seconds == 30.0
    assert (later.x, later.y, later.priority, later.goal_id, later.timestamp_ns) == (1.0, 2.0, 1, 12, 7)
    urgent = goal.with_priority(priority=9)
    assert urgent.priority == 9 and goal.priority == 1 and urgent.goal_id == 12
    for bad in (256, -1):
        with pytest.raises(OverflowError) as info:
            goal.with_priority(bad)
        assert info.value.__notes__ == ["while processing 'priority'"]


@pytest.mark.parametrize("method", ["is_position_reached", "is_orientation_reached", "is_reached"])
def test_goal_tests_take_a_pose2d(method):
    with pytest.raises(TypeError) as info:
        getattr(NavGoal(), method)((0.0, 0.0, 0.0))
    assert str(info.value) == "'tuple' object is not an instance of 'Pose2D'"
    assert info.value.__notes__ == ["while processing 'current'"]


def test_nav_goal_argument_errors():
    with pytest.raises(TypeError) as info:
        NavGoal(timeout="long")
    assert info.value.__notes__ == ["while processing 'timeout'"]
    with pytest.raises(TypeError, match="unexpected keyword argument 'tolerance_position'"):
        NavGoal(tolerance_position=1.0)


def test_goal_result_defaults_and_fields():
    r = GoalResult()
    assert (r.goal_id, r.status, r.distance_to_goal, r.eta_seconds, r.progress, r.timestamp_ns) == (
        0, 0, 0.0, 0.0, 0.0, 0)
    r = GoalResult(7, 1, 0.1, 5)
    assert (r.goal_id, r.status, r.progress, r.timestamp_ns) == (7, 1, 0.10000000149011612, 5)


@pytest.mark.parametrize(
    "status, stored, name",
    [(0, 0, "Pending"), (1, 1, "Active"), (2, 2, "Succeeded"), (3, 3, "Aborted"), (4, 4, "Cancelled"),
     (5, 5, "?"), (6, 6, "?"), (7, 0, "Pending"), (9, 0, "Pending"), (255, 0, "Pending")],
)
def test_status_codes(status, stored, name):
    r = GoalResult(status=status)
    assert r.status == stored
    assert repr(r) == f"GoalResult(id=0, status={name}, progress=0.0%)"


def test_status_setter_stores_any_byte():
    r = GoalResult()
    r.status = 9
    assert r.status == 9 and repr(r) == "GoalResult(id=0, status=?, progress=0.0%)"
    with pytest.raises(AttributeError):
        r.goal_id = 3


@pytest.mark.parametrize("progress, shown", [(0.5, "50.0"), (1.0, "100.0"), (0.123, "12.3"), (-0.25, "-25.0")])
def test_progress_in_percent(progress, shown):
    assert repr(GoalResult(3, 1, progress)) == f"GoalResult(id=3, status=Active, progress={shown}%)"


def test_with_error_returns_a_copy():
    r = GoalResult(4, 3, 0.5, 9)
    failed = r.with_error("blocked")
    assert (failed.goal_id, failed.status, failed.progress, failed.timestamp_ns) == (4, 3, 0.5, 9)
    assert failed is not r
    with pytest.raises(TypeError) as info:
        r.with_error(5)
    assert str(info.value) == "'int' object is not an instance of 'str'"
    assert info.value.__notes__ == ["while processing 'message'"]


@pytest.mark.parametrize("cls, name", [(GoalResult, "nav_result"), (NavGoal, "nav_goal")])
def test_topic_names(cls, name):
    assert cls.__topic_name__ == name == cls().__topic_name__
