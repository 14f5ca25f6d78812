"""BoundingBox2D, BoundingBox3D, Detection and Detection3D: single-precision
geometry, intersection over union, strict class names and box copies."""

import math

import numpy as np
import pytest

from tavik import BoundingBox2D, BoundingBox3D, Detection, Detection3D

f32 = np.float32


def test_box_defaults():
    b = BoundingBox2D()
    assert b.as_tuple() == (0.0, 0.0, 0.0, 0.0)
    assert (b.area, b.center_x, b.center_y) == (0.0, 0.0, 0.0)
    assert b.iou(BoundingBox2D(0, 0, 5, 5)) == 0.0
    assert BoundingBox2D(x=0.1).x == 0.10000000149011612


def test_from_center():
    b = BoundingBox2D.from_center(10, 10, 4, 6)
    assert b.as_tuple() == (8.0, 7.0, 4.0, 6.0)
    assert b.as_xyxy() == (8.0, 7.0, 12.0, 13.0)
    assert (b.center_x, b.center_y) == (10.0, 10.0)
    b = BoundingBox2D.from_center(0.1, 0.2, 0.3, 0.7)
    assert b.x == float(f32(0.1) - f32(0.3) * f32(0.5))
    assert b.y == float(f32(0.2) - f32(0.7) * f32(0.5))


@pytest.mark.parametrize(
    "a, b, expected",
    [
        ((0, 0, 10, 10), (5, 5, 10, 10), 0.1428571492433548),  # 25 / 175 in single precision
        ((0, 0, 10, 10), (10, 0, 10, 10), 0.0),  # touching
        ((1, 2, 3, 4), (1, 2, 3, 4), 1.0),
        ((0, 0, -2, 3), (0, 0, 5, 5), 0.0),  # negative width
        ((0, 0, 0, 0), (0, 0, 0, 0), 0.0),  # no union
        ((0, 0, math.nan, 10), (0, 0, 10, 10), 0.0),
        ((0.1, 0.2, 0.3, 0.4), (0.2, 0.1, 0.5, 0.3), None),
    ],
)
def test_iou(a, b, expected):
    result = BoundingBox2D(*a).iou(BoundingBox2D(*b))
    if expected is None:  # the steps in single precision
        ax, ay, aw, ah = map(f32, a)
        bx, by, bw, bh = map(f32, b)
        w = max(min(ax + aw, bx + bw) - max(ax, bx), f32(0))
        h = max(min(ay + ah, by + bh) - max(ay, by), f32(0))
        i = w * h
        expected = float(i / ((aw * ah + bw * bh) - i))
    assert result == expected


@pytest.mark.parametrize("other", [(0, 0, 1, 1), BoundingBox3D(), None])
def test_iou_needs_a_box(other):
    with pytest.raises(TypeError, match="is not an instance of 'BoundingBox2D'") as err:
        BoundingBox2D().iou(other)
    assert err.value.__notes__ == ["while processing 'other'"]


def test_box_area_text_and_identity():
    b = BoundingBox2D(0, 0, -2, 3)
    assert b.area == -6.0
    assert repr(BoundingBox2D(1, 2, 3, 4)) == "BoundingBox2D(x=1.0, y=2.0, w=3.0, h=4.0)"
    assert BoundingBox2D(1, 2, 3, 4) != BoundingBox2D(1, 2, 3, 4)
    with pytest.raises(AttributeError):
        b.area = 1.0


def test_box_3d():
    b = BoundingBox3D()
    assert repr(b) == "BoundingBox3D(cx=0.00, cy=0.00, cz=0.00, l=0.00, w=0.00, h=0.00, yaw=0.00)"
    b = BoundingBox3D(length=2, width=3, height=4, yaw=0.5)
    assert b.volume == 24.0 and (b.roll, b.pitch, b.yaw) == (0.0, 0.0, 0.5)
    r = BoundingBox3D.with_rotation(1, 2, 3, 4, 5, 6, 0.1, 0.2, 0.3)
    assert (r.cx, r.length, r.roll, r.pitch) == (1.0, 4.0, float(f32(0.1)), float(f32(0.2)))
    assert BoundingBox3D(length=0.1, width=0.2, height=0.3).volume == float((f32(0.2) * f32(0.1)) * f32(0.3))
    with pytest.raises(TypeError, match=r"with_rotation\(\) missing 1 required positional argument: 'yaw'"):
        BoundingBox3D.with_rotation(1, 2, 3, 4, 5, 6, 7, 8)


def test_detection_defaults():
    d = Detection()
    assert (d.class_name, d.confidence, d.class_id, d.instance_id) == ("", 0.0, 0, 0)
    assert d.bbox.as_tuple() == (0.0, 0.0, 0.0, 0.0)
    assert repr(d) == "Detection('', conf=0.00, bbox=(0, 0, 0, 0))"
    d3 = Detection3D()
    assert repr(d3) == "Detection3D('', conf=0.00, pos=(0.00, 0.00, 0.00))"
    assert (d3.velocity_x, d3.velocity_y, d3.velocity_z, d3.class_id, d3.instance_id) == (0.0, 0.0, 0.0, 0, 0)
    assert (d3.bbox.roll, d3.bbox.pitch) == (0.0, 0.0)


def test_detection_text_uses_shortest_box_values():
    d = Detection("it's", 0.876, 12.5, 0.1, 3, 1e20)
    assert repr(d) == "Detection('it's', conf=0.88, bbox=(12.5, 0.1, 3, 100000000000000000000))"


@pytest.mark.parametrize("cls", [Detection, Detection3D])
@pytest.mark.parametrize(
    "given, read",
    [("c" * 40, "c" * 31), ("c" * 30 + "\u00e9", "c" * 30), ("car\0bus", "car"), ("v\u00e9lo", "v\u00e9lo")],
)
def test_class_names_are_cut_and_read_strictly(cls, given, read):
    assert cls(given).class_name == read
    d = cls()
    d.class_name = given
    assert d.class_name == read


def test_is_confident():
    d = Detection(confidence=0.5)
    assert d.is_confident(0.5) and not d.is_confident(0.6) and not d.is_confident(math.nan)
    assert not Detection(confidence=math.nan).is_confident(0.0)
    with pytest.raises(TypeError) as err:
        d.is_confident(None)
    assert err.value.__notes__ == ["while processing 'threshold'"]


def test_box_property_copies():
    d = Detection("cat", 0.9, 1, 2, 3, 4)
    box = d.bbox
    box.x = 100.0
    assert d.bbox.x == 1.0 and d.bbox is not d.bbox
    d.bbox = box
    assert d.bbox.x == 100.0
    with pytest.raises(TypeError) as err:
        d.bbox = BoundingBox3D()
    assert err.value.__notes__ == ["while processing 'bbox'"]
    assert d.bbox.x == 100.0
    d3 = Detection3D()
    with pytest.raises(TypeError) as err:
        d3.bbox = BoundingBox2D()
    assert err.value.__notes__ == ["while processing 'bbox'"]
    d3.bbox = BoundingBox3D.with_rotation(1, 2, 3, 4, 5, 6, 0.5, 0.25, 0.125)
    assert (d3.bbox.roll, d3.bbox.pitch, d3.bbox.yaw) == (0.5, 0.25, 0.125)


OUT_OF_RANGE = "out of range integral type conversion attempted"
BEYOND_64_BITS = "Python int too large to convert to C long"


@pytest.mark.parametrize("value, text", [(-1, OUT_OF_RANGE), (2**32, OUT_OF_RANGE), (2**70, BEYOND_64_BITS)])
@pytest.mark.parametrize("field", ["class_id", "instance_id"])
@pytest.mark.parametrize("cls", [Detection, Detection3D])
def test_ids_are_unsigned_32_bit(cls, field, value, text):
    d = cls()
    d.class_id = d.instance_id = 3
    with pytest.raises(OverflowError) as err:
        setattr(d, field, value)
    assert str(err.value) == text
    assert err.value.__notes__ == ["while processing 'v'"]
    assert getattr(d, field) == 3


@pytest.mark.parametrize("call", [lambda: Detection(class_id=-1), lambda: Detection(instance_id=2**32),
                                  lambda: Detection().with_class_id(-1)])
def test_detection_ids_out_of_range_read_the_same_in_every_call(call):
    with pytest.raises(OverflowError) as err:
        call()
    assert str(err.value) == OUT_OF_RANGE


def test_with_class_id_and_with_velocity_return_copies():
    d = Detection("dog", 0.7, 1, 2, 3, 4, class_id=3, instance_id=9)
    e = d.with_class_id(7)
    assert (d.class_id, e.class_id) == (3, 7)
    assert (e.class_name, e.confidence, e.instance_id, e.bbox.as_tuple()) == (
        d.class_name, d.confidence, d.instance_id, d.bbox.as_tuple())
    with pytest.raises(OverflowError) as err:
        d.with_class_id(-1)
    assert err.value.__notes__ == ["while processing 'class_id'"]
    d3 = Detection3D("truck", 0.5, 1, 2, 3)
    d3.instance_id = 4
    v = d3.with_velocity(1, 2, 3)
    assert (v.velocity_x, v.velocity_y, v.velocity_z) == (1.0, 2.0, 3.0)
    assert (v.class_name, v.instance_id, v.bbox.cx, d3.velocity_x) == ("truck", 4, 1.0, 0.0)
