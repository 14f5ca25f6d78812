"""Vector3, Point3 and Quaternion maths."""

import math

import pytest

from tavik import Point3, Quaternion, Vector3


def components(v):
    return tuple(getattr(v, n) for n in ("x", "y", "z", "w") if hasattr(v, n))


def test_vector3_products_and_length():
    assert Vector3(3, 4, 0).magnitude() == 5.0
    assert Vector3(1, 0, 0).cross(Vector3(0, 1, 0)) == Vector3(0, 0, 1)
    assert components(Vector3(1, 2, 3).cross(Vector3(4, 5, 6))) == (-3.0, 6.0, -3.0)
    assert Vector3(1, 2, 3).dot(Vector3(4, 5, 6)) == 32.0
    assert Vector3(1, 2, 3).dot(other=Vector3(1, 1, 1)) == 6.0
    assert components(Vector3.zero()) == (0.0, 0.0, 0.0)


@pytest.mark.parametrize(
    "start, after_normalize, from_normalized",
    [
        ((3, 0, 4), (0.6, 0.0, 0.8), (0.6, 0.0, 0.8)),
        ((0, 0, 0), (0, 0, 0), (0, 0, 0)),
        ((1e-13, 0, 0), (1e-13, 0, 0), (1.0, 0.0, 0.0)),
        ((1e-200, 0, 0), (1e-200, 0, 0), (0.0, 0.0, 0.0)),  # the squared length underflows
    ],
)
def test_vector3_normalize_and_normalized(start, after_normalize, from_normalized):
    v = Vector3(*start)
    n = v.normalized()
    assert components(v) == tuple(map(float, start))  # normalized leaves the vector alone
    assert components(n) == pytest.approx(from_normalized)
    assert v.normalize() is None
    assert components(v) == pytest.approx(after_normalize)


def test_vector3_nan_is_left_by_normalize_and_zero_from_normalized():
    v = Vector3(math.nan, 1, 2)
    v.normalize()
    assert math.isnan(v.x) and (v.y, v.z) == (1.0, 2.0)
    assert components(v.normalized()) == (0.0, 0.0, 0.0)


def test_vector3_infinities_propagate():
    assert Vector3(math.inf, 0, 0).magnitude() == math.inf
    assert math.isnan(Vector3(math.inf, 0, 0).dot(Vector3(0, 0, 0)))


def test_point3_distance_and_origin():
    assert Point3(0, 0, 0).distance_to(Point3(1, 2, 2)) == 3.0
    assert Point3(1, 2, 2).distance_to(Point3.origin()) == 3.0
    assert components(Point3.origin()) == (0.0, 0.0, 0.0)
    assert Point3(1, 2, 3).origin() == Point3()


def test_quaternion_identity_forms():
    for q in (Quaternion(), Quaternion.identity(), Quaternion.from_euler()):
        assert components(q) == (0.0, 0.0, 0.0, 1.0)


@pytest.mark.parametrize(
    "angles, expected",
    [
        (dict(yaw=math.pi / 2), (0.0, 0.0, math.sqrt(0.5), math.sqrt(0.5))),
        (dict(roll=math.pi / 2), (math.sqrt(0.5), 0.0, 0.0, math.sqrt(0.5))),
        (dict(pitch=math.pi / 2), (0.0, math.sqrt(0.5), 0.0, math.sqrt(0.5))),
        (dict(roll=math.pi), (1.0, 0.0, 0.0, 0.0)),
    ],
)
def test_quaternion_from_euler(angles, expected):
    assert components(Quaternion.from_euler(**angles)) == pytest.approx(expected, abs=1e-15)


def test_quaternion_from_euler_is_yaw_pitch_roll_product():
    r, p, y = 0.3, -0.7, 1.9

    def mul(a, b):
        ax, ay, az, aw = a
        bx, by, bz, bw = b
        return (
            aw * bx + ax * bw + ay * bz - az * by,
            aw * by - ax * bz + ay * bw + az * bx,
            aw * bz + ax * by - ay * bx + az * bw,
            aw * bw - ax * bx - ay * by - az * bz,
        )

    qx = (math.sin(r / 2), 0, 0, math.cos(r / 2))
    qy = (0, math.sin(p / 2), 0, math.cos(p / 2))
    qz = (0, 0, math.sin(y / 2), math.cos(y / 2))
    expected = mul(mul(qz, qy), qx)
    assert components(Quaternion.from_euler(r, p, y)) == pytest.approx(expected, abs=1e-15)


@pytest.mark.parametrize(
    "start, after",
    [
        ((0, 0, 0, 2), (0.0, 0.0, 0.0, 1.0)),
        ((0, 0, 0, 0), (0.0, 0.0, 0.0, 0.0)),
        ((1, 1, 1, 1), (0.5, 0.5, 0.5, 0.5)),
    ],
)
def test_quaternion_normalize(start, after):
    q = Quaternion(*start)
    assert q.normalize() is None
    assert components(q) == after


def test_quaternion_normalize_leaves_nan():
    q = Quaternion(math.nan, 0, 0, 1)
    q.normalize()
    assert math.isnan(q.x) and q.w == 1.0


@pytest.mark.parametrize(
    "values, valid",
    [
        ((0, 0, 0, 0), True),
        ((0, 0, 0, 5), True),
        ((math.inf, 0, 0, 1), False),
        ((0, 0, 0, -math.inf), False),
        ((0, math.nan, 0, 1), False),
    ],
)
def test_quaternion_is_valid(values, valid):
    assert Quaternion(*values).is_valid() is valid
