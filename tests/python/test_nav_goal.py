"""GoalResult: status mapping, read-only goal id, with_error, text form and
topic name. (NavGoal is tested in test_nav_goal_tests.py.)"""

import pytest

from tavik._tavik import GoalResult

F32_HALF = 0.5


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


@pytest.mark.parametrize("cls, name", [(GoalResult, "nav_result")])
def test_topic_names(cls, name):
    assert cls.__topic_name__ == name == cls().__topic_name__
