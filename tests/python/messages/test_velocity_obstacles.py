"""VelocityObstacle and VelocityObstacles: defaults, the py_ keyword,
read-only tuples, the 32-obstacle capacity, copies in and out, text forms and
topic names."""

import pytest

from tavik._tavik import VelocityObstacle, VelocityObstacles

F32_TENTH = 0.10000000149011612


def test_obstacle_defaults_and_fields():
    o = VelocityObstacle()
    assert (o.position, o.velocity, o.radius, o.time_horizon, o.obstacle_id) == ((0.0, 0.0), (0.0, 0.0), 0.0, 1.0, 0)
    assert repr(o) == "VelocityObstacle(pos=(0.0, 0.0), r=0.00, id=0)"
    o = VelocityObstacle(1.25, py_=2.0, vx=-1, vy=0.5, radius=0.1, time_horizon=3, obstacle_id=42)
    assert (o.position, o.velocity, o.radius, o.time_horizon, o.obstacle_id) == (
        (1.25, 2.0), (-1.0, 0.5), F32_TENTH, 3.0, 42)
    assert repr(o) == "VelocityObstacle(pos=(1.2, 2.0), r=0.10, id=42)"


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda: VelocityObstacle(py=1.0), TypeError,
         "VelocityObstacle.__new__() got an unexpected keyword argument 'py'"),
        (lambda: VelocityObstacle(obstacle_id=2**32), OverflowError,
         "out of range integral type conversion attempted: expected an integer from 0 to 4294967295, got 4294967296"),
        (lambda: VelocityObstacles(1), TypeError, "VelocityObstacles.__new__() takes 0 positional arguments but 1 was "
                                                  "given"),
    ],
)
def test_constructor_errors(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    assert str(info.value) == message


@pytest.mark.parametrize("prop", ["position", "velocity"])
def test_obstacle_tuples_are_read_only(prop):
    with pytest.raises(AttributeError):
        setattr(VelocityObstacle(), prop, (1.0, 2.0))


def test_collection_capacity_and_copies():
    obstacles = VelocityObstacles()
    assert (obstacles.count, obstacles.get_obstacles(), obstacles.timestamp_ns) == (0, [], 0)
    assert repr(obstacles) == "VelocityObstacles(0 obstacles)"
    for i in range(32):
        assert obstacles.add_obstacle(VelocityObstacle(px=i, obstacle_id=i)) is None
    with pytest.raises(OverflowError, match="^max 32 velocity obstacles$"):
        obstacles.add_obstacle(VelocityObstacle())
    assert obstacles.count == 32
    assert [o.obstacle_id for o in obstacles.get_obstacles()] == list(range(32))
    assert repr(obstacles) == "VelocityObstacles(32 obstacles)"


def test_stored_obstacles_are_copies():
    o = VelocityObstacle(radius=1.0)
    obstacles = VelocityObstacles()
    obstacles.add_obstacle(obs=o)
    o.radius = 5.0
    first = obstacles.get_obstacles()[0]
    assert first.radius == 1.0
    first.radius = 7.0
    assert obstacles.get_obstacles()[0].radius == 1.0


def test_add_obstacle_refuses_other_objects_and_keeps_the_stamp():
    obstacles = VelocityObstacles()
    obstacles.timestamp_ns = 12
    with pytest.raises(TypeError) as info:
        obstacles.add_obstacle(5)
    assert str(info.value) == "'int' object is not an instance of 'VelocityObstacle'"
    assert info.value.__notes__ == ["while processing 'obs'"]
    assert obstacles.count == 0
    obstacles.add_obstacle(VelocityObstacle())
    assert obstacles.timestamp_ns == 12
    with pytest.raises(AttributeError):
        obstacles.count = 3


@pytest.mark.parametrize("cls, name", [(VelocityObstacle, "velocity_obstacle"),
                                       (VelocityObstacles, "velocity_obstacles")])
def test_topic_names(cls, name):
    assert cls.__topic_name__ == name == cls().__topic_name__
