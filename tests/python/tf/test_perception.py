"""The perception submodule: boxes, detections and their byte form, detection
lists, tracked objects, points, landmarks, COCO indices and point buffers."""

import struct
import sys

import numpy as np
import pytest

import tavik
from tavik import _tavik
from tavik._tavik import perception as p

NAMES = ["BoundingBox2D", "Detection", "DetectionList", "PointXYZ", "PointXYZRGB", "PointCloudBuffer",
         "Landmark", "TrackedObject", "COCOPose"]


def f32(v):
    return struct.unpack("<f", struct.pack("<f", v))[0]


def test_submodule_registration():
    assert p.__all__ == NAMES
    assert p.__name__ == "perception"
    assert p.__doc__ == "TAVIK perception types - Detection, PointCloud, Landmark for AI/ML pipelines"
    assert sys.modules["tavik._tavik.perception"] is p
    import tavik._tavik.perception as again  # noqa: F401  importable by its dotted name
    assert again is p
    assert "perception" in _tavik.__all__ and tavik.perception is p
    assert not hasattr(p, "PyDetectionListIter")
    for name in NAMES:
        assert getattr(p, name).__module__ == "builtins"


# ---- boxes --------------------------------------------------------------------------------------

def test_bounding_box_values_and_repr():
    b = p.BoundingBox2D(1, 2, 3, 4)
    assert repr(b) == "BoundingBox2D(x=1.0, y=2.0, w=3.0, h=4.0)"
    assert (b.center_x, b.center_y, b.area) == (2.5, 4.0, 12.0)
    assert b.as_tuple() == (1.0, 2.0, 3.0, 4.0)
    assert b.as_xyxy() == (1.0, 2.0, 4.0, 6.0)
    assert p.BoundingBox2D().as_tuple() == (0.0, 0.0, 0.0, 0.0)
    c = p.BoundingBox2D.from_center(5, 5, 2, 4)
    assert c.as_tuple() == (4.0, 3.0, 2.0, 4.0)
    with pytest.raises(TypeError):
        p.BoundingBox2D(None)
    with pytest.raises(AttributeError):
        b.x = 3


@pytest.mark.parametrize(
    "a, b, want",
    [
        ((0, 0, 10, 10), (5, 5, 10, 10), f32(25.0) / f32(175.0)),
        ((0, 0, 1, 1), (5, 5, 1, 1), 0.0),
        ((0, 0, 4, 4), (0, 0, 4, 4), 1.0),
        ((0, 0, 0, 0), (0, 0, 0, 0), 0.0),
    ],
)
def test_iou(a, b, want):
    assert p.BoundingBox2D(*a).iou(p.BoundingBox2D(*b)) == pytest.approx(want, rel=1e-7)


def test_iou_refuses_the_message_class():
    with pytest.raises(TypeError) as e:
        p.BoundingBox2D().iou(_tavik.BoundingBox2D())
    assert "while processing 'other'" in e.value.__notes__


# Two classes of one name are told apart by the modules that hold them.
@pytest.mark.parametrize("call, given, wanted", [
    (lambda: tavik.Topic(tavik.Detection).send(p.Detection("cat", 0.5, 1, 2, 3, 4)),
     "tavik.perception.Detection", "tavik.Detection"),
    (lambda: p.BoundingBox2D().iou(_tavik.BoundingBox2D()), "tavik.BoundingBox2D", "tavik.perception.BoundingBox2D"),
    (lambda: tavik.BoundingBox2D().iou(p.BoundingBox2D()), "tavik.perception.BoundingBox2D", "tavik.BoundingBox2D"),
])
def test_a_class_of_the_same_name_is_named_with_its_module(call, given, wanted):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == f"'{given}' object is not an instance of '{wanted}'"


# ---- detections ---------------------------------------------------------------------------------

def test_detection_fields_and_repr():
    d = p.Detection("cat", 0.5, 1, 2, 3, 4)
    assert repr(d) == "Detection('cat', conf=0.50, bbox=(1, 2, 3, 4))"
    assert (d.class_name, d.confidence, d.class_id, d.instance_id) == ("cat", 0.5, 0, 0)
    assert p.Detection("x", 0.1, 0, 0, 0, 0).confidence == 0.10000000149011612
    assert d.bbox.as_tuple() == (1.0, 2.0, 3.0, 4.0) and d.bbox is not d.bbox
    assert d.is_confident(0.5) and not d.is_confident(float("nan"))
    assert p.Detection.from_bbox(p.BoundingBox2D(1, 1, 2, 2), "dog", 0.9, 3, 4).class_id == 3
    with pytest.raises(TypeError):
        p.Detection.from_bbox(_tavik.BoundingBox2D(), "dog", 0.9)
    with pytest.raises(OverflowError):
        p.Detection("cat", 0.5, 1, 2, 3, 4, -1)


def test_detection_byte_form():
    d = p.Detection("person", 0.75, 1.5, 2.5, 3.5, 4.5, 7, 9)
    raw = d.to_bytes()
    assert len(raw) == 72 == p.Detection.from_bytes(raw).to_bytes().__len__()
    assert struct.unpack_from("<5fI", raw) == (1.5, 2.5, 3.5, 4.5, 0.75, 7)
    assert raw[24:30] == b"person" and raw[30:56] == bytes(26)
    assert struct.unpack_from("<I", raw, 56) == (9,) and raw[60:] == bytes(12)
    back = p.Detection.from_bytes(raw)
    assert (back.class_name, back.class_id, back.instance_id, back.bbox.as_tuple()) == ("person", 7, 9, (1.5, 2.5, 3.5, 4.5))


@pytest.mark.parametrize(
    "name, want",
    [
        ("a" * 31, "a" * 31),
        ("a" * 32, "a" * 31),
        ("a" * 30 + "é", "a" * 30 + "\ufffd"),  # a two-byte character cut in the middle
        ("ab\0cd", "ab"),
    ],
)
def test_detection_names_through_bytes(name, want):
    assert p.Detection.from_bytes(p.Detection(name, 1, 0, 0, 0, 0).to_bytes()).class_name == want


def test_detection_from_bytes_errors():
    with pytest.raises(ValueError, match=r"^Detection requires exactly 72 bytes, got 71$"):
        p.Detection.from_bytes(bytes(71))
    with pytest.raises(ValueError, match="got 73"):
        p.Detection.from_bytes(bytes(73))
    with pytest.raises(TypeError) as e:
        p.Detection.from_bytes(bytearray(72))
    assert "while processing 'data'" in e.value.__notes__
    full = bytearray(72)
    full[24:56] = b"b" * 32
    assert p.Detection.from_bytes(bytes(full)).class_name == "b" * 32


# ---- detection lists -------------------------------------------------------------------------

def test_detection_list_collects_both_detection_classes():
    lst = p.DetectionList()
    assert repr(lst) == "DetectionList(0 detections)" and len(lst) == 0
    d = p.Detection("cat", 0.5, 1, 2, 3, 4, 7, 9)
    lst.append(d)
    msg = _tavik.Detection(class_name="dog", confidence=0.9)
    lst.append(msg)
    assert repr(lst) == "DetectionList(2 detections)"
    assert lst[1].class_name == "dog" and lst[0] is not lst[0]
    assert d not in lst  # reads hand out new objects
    with pytest.raises(TypeError, match=r"^expected a Detection object \(tavik.Detection or a DetectionList element\)$"):
        lst.append(p.BoundingBox2D())
    assert len(lst) == 2
    with pytest.raises(OverflowError):
        lst[-1]
    with pytest.raises(IndexError, match="^Index out of range$"):
        lst[2]
    with pytest.raises(TypeError):
        lst[0:1]
    assert lst.to_dicts()[0] == {"class_name": "cat", "confidence": 0.5, "class_id": 7, "instance_id": 9,
                                 "bbox": (1.0, 2.0, 3.0, 4.0)}
    assert list(lst.to_dicts()[0]) == ["class_name", "confidence", "class_id", "instance_id", "bbox"]


def test_detection_list_filters_iteration_and_bytes():
    dets = [p.Detection("cat", 0.5, 0, 0, 1, 1), p.Detection("Cat", 0.9, 0, 0, 1, 1), p.Detection("dog", 0.4, 0, 0, 1, 1)]
    lst = p.DetectionList.from_list(dets)
    assert [d.class_name for d in lst.filter_class("cat")] == ["cat"]
    assert [d.class_name for d in lst.filter_confidence(0.5)] == ["cat", "Cat"]
    it = iter(lst)
    lst.append(p.Detection("late", 1, 0, 0, 1, 1))
    assert [d.class_name for d in it] == ["cat", "Cat", "dog"]
    with pytest.raises(StopIteration):
        next(it)
    raw = lst.to_bytes()
    assert len(raw) == 4 * 72 and raw[:72] == dets[0].to_bytes()
    assert [d.class_name for d in p.DetectionList.from_bytes(raw)] == ["cat", "Cat", "dog", "late"]
    assert [len(p.DetectionList.from_bytes(bytes(n))) for n in (0, 71, 143, 144)] == [0, 0, 1, 2]
    assert p.DetectionList().to_bytes() == b""
    with pytest.raises(TypeError):
        p.DetectionList.from_list("cats")
    with pytest.raises(TypeError, match="expected a Detection"):
        p.DetectionList.from_list([dets[0], 3])


def test_full_message_name_is_kept_then_cut_in_bytes():
    msg = _tavik.Detection(class_name="c" * 40)
    lst = p.DetectionList()
    lst.append(msg)
    name = lst[0].class_name
    assert name == msg.class_name
    assert p.Detection.from_bytes(lst.to_bytes()).class_name == name[:31]


# ---- tracked objects ---------------------------------------------------------------------------

def test_tracked_object_bookkeeping():
    t = p.TrackedObject(7, p.BoundingBox2D(0, 0, 10, 10), "car", 0.876)
    assert repr(t) == "TrackedObject(id=7, 'car', conf=0.88, age=0)"
    assert (t.velocity, t.age, t.hits, t.is_tentative()) == ((0.0, 0.0), 0, 1, True)
    t.update(p.BoundingBox2D(2, 4, 10, 10), 0.9)
    assert t.velocity == (2.0, 4.0) and t.speed() == f32(20 ** 0.5)
    t.mark_missed()
    assert t.velocity == (2.0, 4.0)
    t.update(p.BoundingBox2D(2, 4, 20, 10), 0.9)
    assert t.velocity == (5.0, 0.0) and (t.age, t.hits) == (3, 3)
    t.delete()
    t.confirm()
    assert t.is_confirmed() and not t.is_deleted()
    assert p.TrackedObject(2**64 - 1, p.BoundingBox2D(), "x", 1).track_id == 2**64 - 1
    with pytest.raises(OverflowError):
        p.TrackedObject(-1, p.BoundingBox2D(), "x", 1)


# ---- points and landmarks ----------------------------------------------------------------------

def test_points_and_landmarks():
    assert p.PointXYZ().distance() == 0.0 and p.PointXYZ(3, 4, 0).distance() == 5.0
    pt = p.PointXYZ(0.1, 0, 0)
    assert pt.x == 0.10000000149011612 and repr(pt) == "PointXYZ(0.100, 0.000, 0.000)"
    assert p.PointXYZ(1, 1, 1).distance_to(p.PointXYZ(1, 1, 3)) == 2.0
    arr = p.PointXYZ(1, 2, 3).to_numpy()
    assert arr.shape == (3,) and arr.dtype == np.float64
    c = p.PointXYZRGB(1, 2, 3, 10, 20, 30)
    assert repr(c) == "PointXYZRGB(1.000, 2.000, 3.000, rgb=(10, 20, 30))"
    assert p.PointXYZRGB().rgb() == (255, 255, 255) and c.xyz().as_tuple() == (1.0, 2.0, 3.0)
    with pytest.raises(OverflowError) as e:
        p.PointXYZRGB(r=256)
    assert "while processing 'r'" in e.value.__notes__
    assert p.Landmark(0, 0).is_visible(1.0) and not p.Landmark(0, 0, 0.49).is_visible(0.5)
    assert repr(p.Landmark(10, 20, 0.5, p.COCOPose.LEFT_WRIST)) == "Landmark(10.0, 20.0, vis=0.50, idx=9)"
    assert p.Landmark(0, 0).distance_to(p.Landmark(3, 4, 0.1, 2)) == 5.0
    with pytest.raises(TypeError):
        p.Landmark(0, 0).distance_to(_tavik.Landmark())
    assert (p.COCOPose.NUM_KEYPOINTS, p.COCOPose.RIGHT_ANKLE, p.COCOPose.NOSE) == (17, 16, 0)
    with pytest.raises(TypeError):
        p.COCOPose()


# ---- point-cloud buffer --------------------------------------------------------------------------

def test_point_cloud_buffer():
    buf = p.PointCloudBuffer(frame_id="lidar")
    assert len(buf) == 0 and buf.to_numpy().shape == (0, 3)
    empty = buf.to_bytes()
    assert len(empty) == 64 and struct.unpack_from("<QII", empty) == (0, 0, 12) and empty[32:37] == b"lidar"
    buf.add_point(1, 2, 3)
    buf.add_point(4, 5, 6)
    assert repr(buf) == "PointCloudBuffer(2 points, frame='lidar')"
    raw = buf.to_bytes()
    assert len(raw) == 88 and struct.unpack_from("<6f", raw, 64) == (1, 2, 3, 4, 5, 6)
    assert repr(buf[0]) == "PointXYZ(1.000, 2.000, 3.000)"
    with pytest.raises(IndexError, match="^Index out of range$"):
        buf[2]
    with pytest.raises(OverflowError):
        buf[-1]


@pytest.mark.parametrize("shape, points, code", [((5, 3), 5, 0), ((5, 4), 5, 2), ((5, 6), 5, 2)])
def test_point_cloud_from_numpy(shape, points, code):
    arr = np.arange(np.prod(shape), dtype=np.float64).reshape(shape) + 0.1
    buf = p.PointCloudBuffer.from_numpy(arr, "cam")
    assert len(buf) == points and struct.unpack_from("<I", buf.to_bytes(), 8) == (code,)
    out = buf.to_numpy()
    assert out.dtype == np.float64 and out.shape == (points, 3)
    assert np.array_equal(out, arr[:, :3].astype(np.float32).astype(np.float64))
    buf.add_point(0, 0, 0)
    assert struct.unpack_from("<I", buf.to_bytes(), 8) == (code,)


@pytest.mark.parametrize("shape", [(5, 2), (15,), (2, 3, 3)])
def test_point_cloud_from_numpy_refuses_shapes(shape):
    with pytest.raises(ValueError, match=r"^Array must be \(N, 3\) or \(N, 4\)$"):
        p.PointCloudBuffer.from_numpy(np.zeros(shape))


def test_point_cloud_long_frame_name_and_huge_capacity():
    buf = p.PointCloudBuffer(2**40, "f" * 40)  # the reservation is only a hint
    assert buf.frame_id == "f" * 40 and "f" * 40 in repr(buf)
    raw = buf.to_bytes()
    assert raw[32:63] == b"f" * 31 and raw[63] == 0
