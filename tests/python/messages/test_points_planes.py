"""PointField, PlaneDetection and PlaneArray: element types, plane distances
and containment, and the fixed array of planes."""

import math
import time

import pytest

from tavik import PlaneArray, PlaneDetection, Point3, PointField, Vector3


def test_point_field_defaults():
    f = PointField()
    assert (f.name, f.offset, f.datatype, f.count, f.field_size()) == ("", 0, 0, 1, 4)
    assert repr(f) == "PointField('', offset=0, dtype=0, count=1)"


@pytest.mark.parametrize(
    "code, stored, size",
    [(0, 0, 4), (1, 1, 8), (2, 2, 2), (3, 3, 2), (4, 4, 1), (5, 5, 2), (6, 6, 4), (7, 7, 8), (8, 8, 1),
     (9, 9, 2), (10, 10, 4), (11, 0, 4), (12, 0, 4), (200, 0, 4), (255, 0, 4)],
)
def test_point_field_datatype_codes(code, stored, size):
    f = PointField("x", 0, code, 3)
    assert (f.datatype, f.field_size()) == (stored, size * 3)


@pytest.mark.parametrize("code, count", [(1, 536870912), (7, 2**32 - 1), (4, 2**32 - 1)])
def test_point_field_size_does_not_wrap_at_32_bits(code, count):
    size = {1: 8, 7: 8, 4: 1}[code]
    assert PointField(datatype=code, count=count).field_size() == size * count


@pytest.mark.parametrize("code", [256, -1])
def test_point_field_datatype_is_a_byte(code):
    with pytest.raises(OverflowError) as err:
        PointField(datatype=code)
    assert err.value.__notes__ == ["while processing 'datatype'"]


@pytest.mark.parametrize(
    "given, read",
    [("intensity_channel_0", "intensity_chann"), ("a" * 14 + "\u00e9", "a" * 14), ("rg\0b", "rg")],
)
def test_point_field_names(given, read):
    f = PointField(given, 12, 7, 1)
    assert f.name == read
    assert repr(f) == f"PointField('{read}', offset=12, dtype=7, count=1)"


def test_point_field_read_only():
    f = PointField()
    for name in ("name", "datatype"):
        with pytest.raises(AttributeError):
            setattr(f, name, 1)
    f.offset, f.count = 16, 4
    assert (f.offset, f.count) == (16, 4)


def test_plane_defaults():
    before = time.time_ns()
    p = PlaneDetection()
    assert p.coefficients == (0.0, 0.0, 1.0, 0.0)
    assert p.normal == Vector3(0, 0, 1) and p.center == Point3(0, 0, 0)
    assert (p.confidence, p.inlier_count, p.plane_type) == (0.5, 0, "")
    assert before - 10**9 <= p.timestamp_ns <= time.time_ns() + 10**9
    assert repr(p) == "PlaneDetection(type='', conf=0.50, inliers=0)"


@pytest.mark.parametrize(
    "plane, point, distance",
    [
        (dict(), (0, 0, 5), 5.0),
        (dict(), (0, 0, -5), 5.0),
        (dict(a=2, c=0, d=-4), (5, 0, 0), 3.0),  # the plane x = 2
        (dict(a=0, b=0, c=0), (1, 2, 3), math.inf),
        (dict(a=1e-13, b=0, c=0), (1, 2, 3), math.inf),
        (dict(a=1, b=2, c=2, d=-3), (1, 1, 1), 2 / 3),
    ],
)
def test_plane_distance(plane, point, distance):
    assert PlaneDetection(**plane).distance_to_point(*point) == distance


@pytest.mark.parametrize(
    "plane, point, tolerance, inside",
    [
        (dict(), (3, 4, 0), 0.0, True),
        (dict(), (0, 0, 0.001), 0.01, True),
        (dict(), (0, 0, 0.001), 0.0001, False),
        (dict(a=0, b=0, c=0), (0, 0, 0), 1e300, False),
        (dict(a=0, b=0, c=0), (0, 0, 0), math.inf, True),
        (dict(), (0, 0, 0), math.nan, False),
        (dict(d=math.nan), (0, 0, 0), math.inf, False),
    ],
)
def test_plane_contains_point(plane, point, tolerance, inside):
    assert PlaneDetection(**plane).contains_point(*point, tolerance) is inside


def test_plane_copies_and_arguments():
    p = PlaneDetection(cx=1, cy=2, cz=3)
    c = p.center
    c.x = 10.0
    assert p.center == Point3(1, 2, 3)
    for name in ("coefficients", "center", "normal", "plane_type"):
        with pytest.raises(AttributeError):
            setattr(p, name, 1)
    with pytest.raises(TypeError) as err:
        p.contains_point(0, 0, 0, "wide")
    assert err.value.__notes__ == ["while processing 'tolerance'"]
    with pytest.raises(TypeError) as err:
        p.distance_to_point(0, "y", 0)
    assert err.value.__notes__ == ["while processing 'py'"]
    p.inlier_count, p.confidence = 1200, 0.95
    assert repr(p) == "PlaneDetection(type='', conf=0.95, inliers=1200)"


def test_plane_array_fills_to_sixteen():
    planes = PlaneArray()
    assert (len(planes), planes.count, planes.frame_id, planes.timestamp_ns) == (0, 0, "", 0)
    assert repr(planes) == "PlaneArray(0 planes)"
    for i in range(16):
        assert planes.add_plane(PlaneDetection(d=float(i))) is None
    with pytest.raises(ValueError, match=r"^PlaneArray is full \(max 16\)$"):
        planes.add_plane(PlaneDetection())
    assert len(planes) == 16 and planes.count == 16
    assert [p.coefficients[3] for p in planes] == [float(i) for i in range(16)]
    assert repr(planes) == "PlaneArray(16 planes)"


def test_plane_array_indexing():
    planes = PlaneArray()
    with pytest.raises(IndexError, match="^Index out of range$"):
        planes[0]
    for index in (-1, 1.0, slice(0, 1)):
        with pytest.raises((OverflowError, TypeError)) as err:
            planes[index]
        assert err.value.__notes__ == ["while processing 'index'"]
    plane = PlaneDetection()
    planes.add_plane(plane)
    copy = planes[0]
    copy.confidence = 0.1
    assert planes[0].confidence == 0.5
    assert plane not in planes  # elements are new objects and compare by identity
    with pytest.raises(TypeError) as err:
        planes.add_plane(Point3())
    assert err.value.__notes__ == ["while processing 'plane'"]
    assert len(planes) == 1
