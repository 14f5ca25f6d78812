"""Number and byte sequences given as buffers (bytes, memoryview, array.array,
numpy arrays) are copied in one block when their item type converts without
loss, and otherwise item by item: either way the stored values, and the
refusals, are those of the same items given as a list."""

import array

import pytest

from tavik._tavik import (AudioFrame, CompressedImage, JointCommand, OccupancyGrid, PoseWithCovariance,
                          TactileArray, TrajectoryPoint)


def image_data(value):
    return CompressedImage(data=value).data


def grid_cells(value):
    g = OccupancyGrid(3, 1, 0.1)
    g.data = value
    return g.data


def forces(value):
    t = TactileArray(rows=1, cols=3)
    t.forces = value
    return t.forces


def covariance(value):
    p = PoseWithCovariance()
    p.covariance = value
    return p.covariance


def samples(value):
    return AudioFrame(samples=value).samples


def positions(value):
    return JointCommand(["a", "b", "c"], positions=value).positions


def trajectory(value):
    return TrajectoryPoint(position=value).position


def outcome(build, value):
    try:
        return build(value)
    except (TypeError, OverflowError) as e:
        return type(e)


CASES = [
    (image_data, [memoryview(bytes([255, 216, 0])), array.array("B", [255, 216, 0]), bytearray([255, 216, 0])]),
    (image_data, [array.array("H", [1, 2, 300])]),  # not bytes: item by item, and 300 is refused
    (grid_cells, [array.array("b", [-1, 0, 100]), array.array("i", [-1, 0, 100])]),
    (forces, [array.array("f", [1.5, -2.25, 1e-3]), array.array("d", [1.5, -2.25, 1e-3, 1e300])]),
    (samples, [array.array("f", [0.1, -0.5, 1.0]), array.array("d", [0.1, -0.5, 1.0])]),
    (positions, [array.array("d", [0.1, 2.5, 1e300]), array.array("f", [0.1, 2.5, 3.0])]),
    (trajectory, [array.array("d", [1.0, 2.0, 3.0]), array.array("q", [1, 2, 3])]),
    (covariance, [array.array("d", [float(i) / 7 for i in range(36)])]),
]


@pytest.mark.parametrize("build, buffers", CASES)
def test_buffers_store_what_their_items_store(build, buffers):
    for buffer in buffers:
        assert outcome(build, buffer) == outcome(build, list(buffer)), (build.__name__, buffer)


@pytest.mark.parametrize("build", [image_data, grid_cells, forces, samples, positions, trajectory, covariance])
def test_numpy_arrays_store_what_their_items_store(build):
    np = pytest.importorskip("numpy")
    kinds = {image_data: np.uint8, grid_cells: np.int8}
    dtype = kinds.get(build, np.float64)
    n = 36 if build is covariance else 3
    base = np.arange(2 * n).astype(dtype)
    for value in (base[:n], base[:n].astype(np.float32) if dtype == np.float64 else base[:n].astype(np.int64),
                  base[::2],  # strided: not one block, item by item
                  base.reshape(2, n)):  # two dimensions: rows as items
        assert outcome(build, value) == outcome(build, list(value)), (build.__name__, value)


def test_numpy_values_out_of_range_are_refused_as_in_a_list():
    np = pytest.importorskip("numpy")
    with pytest.raises(OverflowError):
        CompressedImage(data=np.array([1, 256], dtype=np.int64))
    g = OccupancyGrid(2, 1, 0.1)
    with pytest.raises(OverflowError):
        g.data = np.array([0, 200], dtype=np.int16)
    assert g.data == [-1, -1]
