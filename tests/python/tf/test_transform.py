"""The Transform value class: construction, Euler angles, matrices,
composition, inversion, interpolation and text forms."""

import math

import pytest

from tavik._tavik import Transform

S = math.sqrt(0.5)


def close(a, b, tol=1e-12):
    return all(abs(x - y) <= tol for x, y in zip(a, b))


def test_defaults_and_normalisation():
    for t in (Transform(), Transform(None, None), Transform.identity()):
        assert t.translation == [0.0, 0.0, 0.0] and t.rotation == [0.0, 0.0, 0.0, 1.0]
    assert Transform(rotation=[0, 0, 0, 2]).rotation == [0.0, 0.0, 0.0, 1.0]
    assert Transform(rotation=[0, 0, 0, 0]).rotation == [0.0, 0.0, 0.0, 1.0]
    t = Transform()
    t.rotation = [0, 0, 0, 1e-11]
    assert t.rotation == [0.0, 0.0, 0.0, 1.0]
    t.translation = (1, 2, 3)
    assert t.translation == [1.0, 2.0, 3.0]
    assert Transform.from_translation([1, 2, 3]).rotation == [0.0, 0.0, 0.0, 1.0]


@pytest.mark.parametrize(
    "call, param, exc",
    [
        (lambda: Transform(rotation=[0, 0, 1]), "rotation", ValueError),
        (lambda: Transform(translation="abc"), "translation", TypeError),
        (lambda: Transform(translation=[1, "x", 3]), "translation", TypeError),
        (lambda: Transform.from_euler([0, 0, 0], [0, 0]), "rpy", ValueError),
        (lambda: Transform.from_matrix([[1, 0, 0, 0]] * 3), "matrix", ValueError),
        (lambda: Transform.from_matrix([[1, 0, 0]] * 4), "matrix", ValueError),
        (lambda: Transform().compose(3), "other", TypeError),
        (lambda: Transform().interpolate(Transform(), "x"), "t", TypeError),
        (lambda: Transform().transform_point([1, 2]), "point", ValueError),
        (lambda: setattr(Transform(), "translation", [1]), "value", ValueError),
    ],
)
def test_argument_errors_name_the_argument(call, param, exc):
    with pytest.raises(exc) as e:
        call()
    assert f"while processing '{param}'" in e.value.__notes__


def test_length_error_text():
    with pytest.raises(ValueError) as e:
        Transform(rotation=[0, 0, 1])
    assert str(e.value) == "expected a sequence of length 4 (got 3)"


def test_euler_round_trip_and_quarter_turn():
    t = Transform.from_euler([0, 0, 0], [0, 0, math.pi / 2])
    assert close(t.rotation, [0, 0, math.sin(math.pi / 4), math.cos(math.pi / 4)])
    assert close(t.transform_point([1, 0, 0]), [0, 1, 0], 1e-15)
    for rpy in ([0.1, 0.2, 0.3], [-3.0, 1.2, 3.1], [math.pi, -1.5, -0.5]):
        assert close(Transform.from_euler([0, 0, 0], rpy).to_euler(), rpy, 1e-9)
    pitch = Transform(rotation=[0, S, 0, S]).to_euler()[1]
    assert pitch == math.pi / 2


def test_matrices():
    ident = Transform().to_matrix()
    assert ident == [[1.0, 0.0, 0.0, 0.0], [0.0, 1.0, 0.0, 0.0], [0.0, 0.0, 1.0, 0.0], [0.0, 0.0, 0.0, 1.0]]
    t = Transform.from_euler([1, 2, 3], [0.3, -0.2, 1.0])
    back = Transform.from_matrix(t.to_matrix())
    assert close(back.translation, [1, 2, 3])
    assert close(back.rotation, t.rotation, 1e-12) or close(back.rotation, [-q for q in t.rotation], 1e-12)
    m = t.to_matrix()
    m[3] = [5, 5, 5, 5]
    assert close(Transform.from_matrix(m).rotation, back.rotation)
    zero = Transform.from_matrix([[0] * 4] * 4)
    assert zero.translation == [0.0, 0.0, 0.0] and zero.rotation == [0.0, 0.0, 1.0, 0.0]


def test_compose_inverse_interpolate_apply():
    a = Transform.from_euler([1, 2, 3], [0.1, 0.2, 0.3])
    b = Transform.from_euler([-1, 0.5, 2], [-0.4, 0.1, 1.3])
    pt = [0.3, -0.7, 2.0]
    assert close(a.compose(b).transform_point(pt), a.transform_point(b.transform_point(pt)), 1e-12)
    ident = a.compose(a.inverse())
    assert close(ident.translation, [0, 0, 0], 1e-12) and close(ident.rotation, [0, 0, 0, 1], 1e-12)
    assert close(a.interpolate(b, -1).rotation, a.interpolate(b, 0).rotation)
    assert close(a.interpolate(b, 2).translation, b.translation)
    q = Transform(rotation=[0.1, 0.2, 0.3, 0.9])
    neg = Transform(rotation=[-x for x in q.rotation])
    for t in (0.0, 0.3, 1.0):
        assert close(q.interpolate(neg, t).rotation, q.rotation, 1e-12)
    assert Transform.from_translation([1, 2, 3]).transform_vector([1, 0, 0]) == [1.0, 0.0, 0.0]
    assert Transform.from_translation([1, 2, 3]).transform_point([1, 0, 0]) == [2.0, 2.0, 3.0]


def test_angles_and_magnitude():
    assert Transform().rotation_angle() == 0.0
    assert Transform(rotation=[0, 0, 0, -1]).rotation_angle() == 2 * math.pi
    assert Transform(rotation=[0, 0, S, S]).rotation_angle() == pytest.approx(math.pi / 2)
    assert Transform.from_translation([3, 4, 0]).translation_magnitude() == 5.0


def test_text_forms():
    assert str(Transform()) == "Transform(xyz=[0.000, 0.000, 0.000], rpy=[0.000, 0.000, 0.000])"
    assert repr(Transform()) == "Transform(translation=[0.0, 0.0, 0.0], rotation=[0.0, 0.0, 0.0, 1.0])"
    assert repr(Transform.from_translation([1e16, 1e-5, -3.5])).startswith("Transform(translation=[1e16, 1e-5, -3.5]")
    assert Transform.__module__ == "builtins"
    assert Transform.__text_signature__ == "(translation=None, rotation=None)"
    assert Transform.__doc__ == "Python wrapper for Transform"
