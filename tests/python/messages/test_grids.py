"""OccupancyGrid and CostMap: construction, owned cells, cell access and
world/cell conversions, costs and obstacle inflation (the worked values),
grids that cannot be allocated, text forms and topic names."""

import time

import pytest

from tavik._tavik import CostMap, OccupancyGrid, Pose2D


def recent(stamp):
    return abs(stamp - time.time_ns()) < 1_000_000_000


def grid_of(cells, width, height=1, resolution=1.0):
    g = OccupancyGrid(width, height, resolution)
    g.data = cells
    return g


def test_grid_defaults():
    g = OccupancyGrid()
    assert (g.width, g.height, g.data, g.resolution) == (0, 0, [], 0.05000000074505806)
    assert recent(g.timestamp_ns) and recent(g.origin.timestamp_ns)
    assert (g.origin.x, g.origin.y, g.origin.theta) == (0.0, 0.0, 0.0)
    assert repr(g) == "OccupancyGrid(0x0, res=0.050m)"


def test_grid_cells():
    g = OccupancyGrid(10, 5, 0.1)
    assert g.data == [-1] * 50 and repr(g) == "OccupancyGrid(10x5, res=0.100m)"
    assert g.occupancy(9, 4) == -1
    assert g.occupancy(10, 0) is None and g.occupancy(0, 5) is None
    assert g.is_free(0.05, 0.05) is False and g.is_occupied(0.05, 0.05) is False


@pytest.mark.parametrize("value, stored", [(120, 100), (-5, -1), (127, 100), (-128, -1), (49, 49), (0, 0)])
def test_set_occupancy_clamps(value, stored):
    g = OccupancyGrid(10, 5, 0.1)
    assert g.set_occupancy(1, 1, value) is True
    assert g.occupancy(1, 1) == stored


def test_set_occupancy_outside_and_errors():
    g = OccupancyGrid(10, 5, 0.1)
    assert g.set_occupancy(10, 0, 50) is False
    for bad, exc, note in ((200, OverflowError, "value"), (-129, OverflowError, "value"), (1.5, TypeError, "value"),
                           (-1, OverflowError, "grid_x")):
        with pytest.raises(exc) as info:
            g.set_occupancy(bad if note == "grid_x" else 1, 1, 0 if note == "grid_x" else bad)
        assert info.value.__notes__ == [f"while processing '{note}'"]


@pytest.mark.parametrize("cell, free, occupied", [(49, True, False), (50, False, True), (0, True, False),
                                                  (100, False, True), (-1, False, False)])
def test_free_and_occupied(cell, free, occupied):
    g = grid_of([cell], 1, 1, 0.1)
    assert (g.is_free(0.05, 0.05), g.is_occupied(0.05, 0.05)) == (free, occupied)
    assert (g.is_free(0.15, 0.05), g.is_occupied(-0.05, 0.05)) == (False, False)


@pytest.mark.parametrize(
    "point, cell",
    [((0.3, 0.0), (3, 0)), ((0.25, 0.05), (2, 0)), ((-0.01, 0.0), None), ((0.999, 0.4), (9, 4)), ((1.0, 0.0), None),
     ((float("nan"), 0.0), (0, 0)), ((1e300, 0.0), None), ((-1e300, 0.0), None)],
)
def test_world_to_grid(point, cell):
    assert OccupancyGrid(10, 5, 0.1).world_to_grid(*point) == cell


def test_grid_to_world_and_origin():
    g = OccupancyGrid(10, 5, 0.1)
    assert g.grid_to_world(0, 0) == pytest.approx((0.05, 0.05))
    assert g.grid_to_world(10, 0) is None
    pose = g.origin
    pose.x = 5.0
    assert g.origin.x == 0.0
    g.origin = Pose2D(5.0, -1.0, 0.3, 42)
    assert (g.origin.x, g.origin.y, g.origin.theta, g.origin.timestamp_ns) == (5.0, -1.0, 0.3, 42)
    assert g.world_to_grid(5.3, -1.0) == (3, 0) and g.grid_to_world(0, 0) == pytest.approx((5.05, -0.95))
    with pytest.raises(TypeError):
        g.origin = (0.0, 0.0, 0.0)


def test_data_is_owned_and_unchecked_against_the_size():
    g = OccupancyGrid(2, 2, 1.0)
    g.data = [0, 10, 20, 30, 40, 50]
    assert (g.width, g.height, len(g.data)) == (2, 2, 6)
    assert g.occupancy(1, 1) == 30
    g.data = [1]
    assert g.occupancy(1, 0) is None and g.set_occupancy(1, 1, 5) is False and g.is_free(1.5, 1.5) is False
    read = g.data
    read[0] = 99
    assert g.data == [1]
    for bad, exc in (([128], OverflowError), ("ab", TypeError), ([1, None], TypeError)):
        with pytest.raises(exc) as info:
            g.data = bad
        assert info.value.__notes__ == ["while processing 'v'"]
    assert g.data == [1]
    for prop in ("width", "height"):
        with pytest.raises(AttributeError):
            setattr(g, prop, 3)


def test_grids_that_cannot_be_allocated_raise_memory_error():
    with pytest.raises(MemoryError):
        OccupancyGrid(2**32 - 1, 2**32 - 1)


def test_cost_map_defaults():
    m = CostMap()
    assert (m.costs, m.cost_scaling_factor, m.lethal_cost, m.inflation_radius) == (b"", 10.0, 253, 0.550000011920929)
    assert repr(m) == "CostMap(0x0, inflation=0.55m)"
    g = m.occupancy_grid
    assert (g.width, g.height, g.resolution) == (0, 0, 0.05000000074505806) and recent(g.timestamp_ns)


def test_base_costs():
    m = CostMap(grid_of([-1, 0, 30, 64, 65, 100], 6), 0.0)
    assert list(m.costs) == [255, 0, 60, 128, 253, 253]
    assert [m.cost(x + 0.5, 0.5) for x in range(6)] == [255, 0, 60, 128, 253, 253]
    assert m.cost(-1.0, 0.5) == 253 and m.cost(0.5, 1.5) == 253


def test_inflation_worked_example():
    m = CostMap(grid_of([100, 0, 0, 0, 0], 5), inflation_radius=2.5)
    assert list(m.costs) == [253, 1, 0, 0, 0]
    m.cost_scaling_factor = 1.0
    assert list(m.costs) == [253, 1, 0, 0, 0]
    m.compute_costs()
    assert list(m.costs) == [253, 151, 50, 0, 0]


def test_unknown_cells_inflate_like_obstacles():
    m = CostMap(grid_of([-1, 0, 0, 0, 0], 5), 2.5)
    m.cost_scaling_factor = 1.0
    m.compute_costs()
    assert list(m.costs) == [255, 151, 50, 0, 0]


def test_lethal_cost_changes_only_on_recompute():
    m = CostMap(grid_of([100, 0, 0], 3), 0.0)
    m.lethal_cost = 200
    assert list(m.costs) == [253, 0, 0] and m.cost(-5.0, 0.0) == 200
    m.compute_costs()
    assert list(m.costs) == [200, 0, 0]


def test_cost_map_copies_its_grid():
    g = grid_of([0, 100], 2)
    m = CostMap(g, 0.0)
    g.set_occupancy(0, 0, 100)
    assert list(m.costs) == [0, 253] and m.occupancy_grid.data == [0, 100]
    copy = m.occupancy_grid
    copy.set_occupancy(1, 0, 0)
    assert m.occupancy_grid.data == [0, 100]
    with pytest.raises(AttributeError):
        m.costs = b"\x00\x00"


def test_cost_map_argument_errors():
    with pytest.raises(TypeError) as info:
        CostMap([0, 1])
    assert str(info.value) == "'list' object is not an instance of 'OccupancyGrid'"
    assert info.value.__notes__ == ["while processing 'grid'"]
    with pytest.raises(TypeError) as info:
        CostMap(inflation_radius="wide")
    assert info.value.__notes__ == ["while processing 'inflation_radius'"]


@pytest.mark.parametrize("cls, name", [(OccupancyGrid, "occupancy_grid"), (CostMap, "cost_map")])
def test_topic_names(cls, name):
    assert cls.__topic_name__ == name == cls().__topic_name__
