"""Sequence arguments are converted from a private copy of their items: an
element whose conversion (__float__, __index__) empties the caller's list
cannot pull the other items away while they are read."""

import pytest

from tavik._tavik import (AudioFrame, CompressedImage, JointCommand, JointState, LaserScan, OccupancyGrid, PathPlan,
                   PoseWithCovariance, TactileArray, TrajectoryPoint)


class Clearing:
    """A number that empties `victim` (its own list) when converted."""

    def __init__(self, value):
        self.value = value
        self.victim = []

    def __float__(self):
        self.victim.clear()
        return float(self.value)

    def __index__(self):
        self.victim.clear()
        return int(self.value)


def clearing_list(first, rest):
    """[Clearing(first), *rest] whose first element empties the list. The
    other items are new objects held by the list alone, so emptying it frees
    them."""
    items = [Clearing(first)] + [float(str(v)) if isinstance(v, float) else v for v in rest]
    items[0].victim = items
    return items


def waypoints():
    """Three [x, y, theta] lists; converting the first x empties the outer list."""
    outer = [[Clearing(1), 2.0, 3.0], [float("4"), float("5"), float("6")], [float("7"), float("8"), float("9")]]
    outer[0][0].victim = outer
    return outer


def grid():
    g = OccupancyGrid(3, 1, 0.1)
    g.data = clearing_list(10, [20, 30])
    return g.data


def tactile():
    t = TactileArray(rows=1, cols=3)
    t.forces = clearing_list(1.0, [2.0, 3.0])
    return t.forces


def covariance():
    p = PoseWithCovariance()
    p.covariance = clearing_list(1.0, [float(i) for i in range(2, 37)])
    return p.covariance


@pytest.mark.parametrize(
    "build, expected",
    [
        (lambda: [JointState(["a", "b", "c"], clearing_list(1.0, [2.5, 3.5])).position(n) for n in "abc"],
         [1.0, 2.5, 3.5]),
        (lambda: LaserScan(ranges=clearing_list(1.0, [2.0, 3.0])).ranges[:3], [1.0, 2.0, 3.0]),
        (lambda: CompressedImage(data=clearing_list(1, [2, 3])).data, b"\x01\x02\x03"),
        (lambda: AudioFrame(samples=clearing_list(1.0, [0.5, 0.25])).samples, [1.0, 0.5, 0.25]),
        (lambda: [PathPlan.from_waypoints(waypoints()).waypoint(i) for i in range(3)],
         [(1.0, 2.0, 3.0), (4.0, 5.0, 6.0), (7.0, 8.0, 9.0)]),
        (lambda: JointCommand(["a", "b"], positions=clearing_list(1.0, [2.0])).positions, [1.0, 2.0]),
        (lambda: TrajectoryPoint(position=clearing_list(1.0, [2.0, 3.0])).position, [1.0, 2.0, 3.0]),
        (grid, [10, 20, 30]),
        (tactile, [1.0, 2.0, 3.0]),
        (covariance, [float(i) for i in range(1, 37)]),
    ],
    ids=["JointState", "LaserScan", "CompressedImage", "AudioFrame", "PathPlan", "JointCommand", "TrajectoryPoint",
         "OccupancyGrid.data", "TactileArray.forces", "PoseWithCovariance.covariance"],
)
def test_an_element_that_empties_its_list_leaves_the_conversion_its_items(build, expected):
    got = build()
    if isinstance(expected, list) and got and isinstance(got[0], tuple):
        got = [tuple(v) for v in got]
    assert got == expected
