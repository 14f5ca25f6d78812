"""SegmentationMask, Landmark, Landmark3D and LandmarkArray: mask kinds and
sizes, keypoint distances in single precision, and the model headers."""

import math

import numpy as np
import pytest

from tavik import Landmark, Landmark3D, LandmarkArray, SegmentationMask

f32 = np.float32


def test_mask_defaults():
    m = SegmentationMask()
    assert m.is_semantic() and not m.is_instance() and not m.is_panoptic()
    assert (m.data_size(), m.frame_id, m.timestamp_ns, m.seq) == (0, "", 0, 0)
    assert repr(m) == "SegmentationMask(0x0, semantic, 0 classes)"
    assert repr(SegmentationMask(640, 480, 0, 21)) == "SegmentationMask(640x480, semantic, 21 classes)"


@pytest.mark.parametrize(
    "args, mask_type, classes, kind",
    [((4, 3, 1, 7), 1, 0, "instance"), ((4, 3, 2, 7), 2, 7, "panoptic"), ((4, 3, 9, 7), 0, 7, "semantic")],
)
def test_mask_kind_decides_what_is_stored(args, mask_type, classes, kind):
    m = SegmentationMask(*args)
    assert (m.mask_type, m.num_classes) == (mask_type, classes)
    assert repr(m) == f"SegmentationMask(4x3, {kind}, {classes} classes)"


def test_mask_factories_and_sizes():
    m = SegmentationMask.instance(10, 10)
    assert (m.num_classes, m.is_instance(), m.data_size_u16()) == (0, True, 200)
    assert SegmentationMask.semantic(2, 3, 5).num_classes == 5
    p = SegmentationMask.panoptic(width=2, height=3, num_classes=4)
    assert (p.mask_type, p.num_classes, p.data_size()) == (2, 4, 6)
    big = SegmentationMask(70000, 70000)
    assert (big.data_size(), big.data_size_u16()) == (4_900_000_000, 9_800_000_000)
    m.num_classes = 3  # the setter does not look at the kind
    assert m.num_classes == 3
    with pytest.raises(TypeError, match=r"instance\(\) takes 2 positional arguments but 3 were given"):
        SegmentationMask.instance(1, 2, 3)


def test_mask_read_only_and_conversions():
    m = SegmentationMask()
    for name in ("mask_type", "frame_id"):
        with pytest.raises(AttributeError):
            setattr(m, name, 1)
    with pytest.raises(OverflowError) as err:
        m.width = -1
    assert err.value.__notes__ == ["while processing 'v'"]
    m.seq = 2**64 - 1
    assert m.seq == 2**64 - 1


def test_landmark():
    lm = Landmark()
    assert (lm.x, lm.y, lm.visibility, lm.index) == (0.0, 0.0, 1.0, 0)
    assert repr(lm) == "Landmark(0.0, 0.0, vis=1.00, idx=0)"
    assert lm.is_visible(1.0)
    assert Landmark(x=0.1).x == 0.10000000149011612
    v = Landmark.visible(3, 4, 7)
    assert (v.x, v.y, v.visibility, v.index) == (3.0, 4.0, 1.0, 7)
    assert Landmark().distance_to(v) == 5.0


@pytest.mark.parametrize("threshold, visible", [(0.3, True), (0.31, False), (math.nan, False), (0.0, True)])
def test_landmark_visibility_threshold(threshold, visible):
    assert Landmark(visibility=0.3).is_visible(threshold) is visible
    assert Landmark3D(visibility=0.3).is_visible(threshold) is visible


def test_landmark_distances_in_single_precision():
    a, b = Landmark(0.1, 0.2), Landmark(0.7, -0.3)
    dx, dy = f32(0.1) - f32(0.7), f32(0.2) - f32(-0.3)
    assert a.distance_to(b) == float(np.sqrt(dx * dx + dy * dy))
    assert Landmark3D(1, 2, 2).distance_to(Landmark3D()) == 3.0
    p, q = Landmark3D(0.1, 0.2, 0.3), Landmark3D(0.9, 0.8, 0.7)
    dx, dy, dz = f32(0.1) - f32(0.9), f32(0.2) - f32(0.8), f32(0.3) - f32(0.7)
    assert p.distance_to(q) == float(np.sqrt((dx * dx + dy * dy) + dz * dz))


@pytest.mark.parametrize("receiver, other", [(Landmark(), Landmark3D()), (Landmark3D(), Landmark()),
                                             (Landmark(), (0, 0)), (Landmark3D(), None)])
def test_distance_to_needs_the_same_class(receiver, other):
    with pytest.raises(TypeError, match="is not an instance of") as err:
        receiver.distance_to(other)
    assert err.value.__notes__ == ["while processing 'other'"]


def test_landmark_3d():
    lm = Landmark3D(1, 2, 3, 0.5, 7)
    assert repr(lm) == "Landmark3D(1.0, 2.0, 3.0, vis=0.50, idx=7)"
    flat = lm.to_2d()
    assert type(flat) is Landmark
    assert (flat.x, flat.y, flat.visibility, flat.index) == (1.0, 2.0, 0.5, 7)
    v = Landmark3D.visible(1, 2, 3, index=4)
    assert (v.z, v.visibility, v.index) == (3.0, 1.0, 4)
    lm.z = 0.1
    assert lm.z == 0.10000000149011612


def test_landmark_array():
    h = LandmarkArray()
    assert (h.num_landmarks, h.dimension, h.data_size()) == (17, 2, 272)
    assert LandmarkArray(dimension=5).dimension == 2
    assert LandmarkArray(17, 3).data_size() == 340
    assert repr(LandmarkArray.coco_pose()) == "LandmarkArray(n=17, dim=2, conf=0.00)"
    sizes = {f.__name__: (f().num_landmarks, f().dimension, f().data_size()) for f in (
        LandmarkArray.mediapipe_face, LandmarkArray.mediapipe_hand, LandmarkArray.mediapipe_pose)}
    assert sizes == {"mediapipe_face": (468, 3, 9360), "mediapipe_hand": (21, 3, 420), "mediapipe_pose": (33, 3, 660)}
    assert LandmarkArray(2**32 - 1, 3).data_size() == (2**32 - 1) * 20
    for name in ("num_landmarks", "dimension", "bbox_x", "bbox_y", "bbox_width", "bbox_height"):
        with pytest.raises(AttributeError):
            setattr(h, name, 1)
    h.confidence = 0.8
    h.instance_id = 2
    assert repr(h) == "LandmarkArray(n=17, dim=2, conf=0.80)"
