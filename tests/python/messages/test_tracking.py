"""TrackedObject and TrackingHeader: the per-frame track updates with their
single-precision arithmetic, the life cycle and the header sizes."""

import math

import numpy as np
import pytest

from tavik import BoundingBox2D, TrackedObject, TrackingHeader

f32 = np.float32


def test_new_track():
    t = TrackedObject()
    assert (t.hits, t.age, t.time_since_update, t.state) == (1, 0, 0, 0)
    assert t.is_tentative() and not t.is_confirmed() and not t.is_deleted()
    assert (t.speed(), t.heading(), t.velocity, t.class_name) == (0.0, 0.0, (0.0, 0.0), "")
    assert (t.accel_x, t.accel_y) == (0.0, 0.0)
    assert repr(t) == "TrackedObject(id=0, '', conf=0.00, age=0)"
    t = TrackedObject(2**64 - 1, 1, 2, 3, 4, class_id=5, confidence=0.25)
    assert t.bbox.as_tuple() == t.predicted_bbox.as_tuple() == (1.0, 2.0, 3.0, 4.0)
    assert (t.track_id, t.class_id, t.confidence) == (2**64 - 1, 5, 0.25)


def test_update_then_two_misses():
    t = TrackedObject(x=0, y=0, width=10, height=10)
    assert t.update(BoundingBox2D(2, 1, 10, 10), 0.8) is None
    assert t.velocity == (2.0, 1.0)
    assert t.speed() == 2.2360680103302
    assert t.heading() == pytest.approx(0.4636, abs=1e-4)
    assert t.heading() == float(f32(math.atan2(1.0, 2.0)))  # atan2 in single precision
    assert (t.age, t.hits, t.time_since_update) == (1, 2, 0)
    assert t.confidence == float(f32(0.8))
    assert t.predicted_bbox.as_tuple() == (0.0, 0.0, 10.0, 10.0)
    t.mark_missed()
    assert t.predicted_bbox.as_tuple() == (4.0, 2.0, 10.0, 10.0)
    t.mark_missed()
    assert t.predicted_bbox.as_tuple() == (4.0, 2.0, 10.0, 10.0)
    assert (t.time_since_update, t.age, t.hits) == (2, 3, 2)
    assert t.bbox.as_tuple() == (2.0, 1.0, 10.0, 10.0)
    t.update(BoundingBox2D(2, 1, 10, 10), 0.9)
    assert t.time_since_update == 0 and t.velocity == (0.0, 0.0)


def test_velocity_follows_the_centre():
    t = TrackedObject(x=0, y=0, width=10, height=10)
    t.update(BoundingBox2D(0, 0, 20, 20), 1.0)
    assert t.velocity == (5.0, 5.0)
    t = TrackedObject(x=0.1, y=0.2, width=0.3, height=0.7)
    t.update(BoundingBox2D(0.4, 0.5, 0.6, 0.9), 1.0)
    old = (f32(0.1) + f32(0.3) * f32(0.5), f32(0.2) + f32(0.7) * f32(0.5))
    new = (f32(0.4) + f32(0.6) * f32(0.5), f32(0.5) + f32(0.9) * f32(0.5))
    assert t.velocity == (float(new[0] - old[0]), float(new[1] - old[1]))
    vx, vy = f32(t.velocity[0]), f32(t.velocity[1])
    assert t.speed() == float(np.sqrt(vx * vx + vy * vy))


def test_life_cycle():
    t = TrackedObject()
    t.delete()
    assert t.is_deleted()
    t.confirm()
    assert t.is_confirmed() and t.state == 1


@pytest.mark.parametrize("name", ["confidence", "bbox", "state", "track_id", "age", "hits", "velocity_x"])
def test_read_only_properties(name):
    t = TrackedObject(confidence=0.5)
    with pytest.raises(AttributeError):
        setattr(t, name, 1)


def test_class_name_is_cut_to_15_bytes_and_read_strictly():
    t = TrackedObject()
    t.class_name = "abcdefghijklmnopqrst"
    assert t.class_name == "abcdefghijklmno"
    t.class_name = "a" * 14 + "\u00e9"
    assert t.class_name == "a" * 14
    with pytest.raises(TypeError) as err:
        t.class_name = 5
    assert err.value.__notes__ == ["while processing 'name'"]
    t.class_name = "person"
    assert repr(t) == "TrackedObject(id=0, 'person', conf=0.00, age=0)"


def test_update_refuses_other_boxes_and_changes_nothing():
    t = TrackedObject(x=1, y=1, width=2, height=2)
    with pytest.raises(TypeError) as err:
        t.update((0, 0, 1, 1), 0.5)
    assert err.value.__notes__ == ["while processing 'bbox'"]
    with pytest.raises(TypeError) as err:
        t.update(BoundingBox2D(), "high")
    assert err.value.__notes__ == ["while processing 'confidence'"]
    assert (t.age, t.hits, t.bbox.as_tuple(), t.velocity) == (0, 1, (1.0, 1.0, 2.0, 2.0), (0.0, 0.0))


def test_tracking_header():
    h = TrackingHeader()
    assert repr(h) == "TrackingHeader(tracks=0, frame=0, active=0)"
    assert (h.timestamp_ns, h.total_tracks, h.active_tracks) == (0, 0, 0)
    assert TrackingHeader(3).data_size() == 288
    assert TrackingHeader(4294967295).data_size() == 412316860320
    h = TrackingHeader(num_tracks=2, frame_id=17)
    h.active_tracks = 1
    h.timestamp_ns = h.total_tracks = 2**64 - 1
    assert repr(h) == "TrackingHeader(tracks=2, frame=17, active=1)"
    assert (h.timestamp_ns, h.total_tracks) == (2**64 - 1, 2**64 - 1)


@pytest.mark.parametrize("value", [-1, 2**32])
def test_tracking_header_counts_are_32_bit(value):
    with pytest.raises(OverflowError, match="^out of range integral type conversion attempted") as err:
        TrackingHeader(num_tracks=value)
    assert err.value.__notes__ == ["while processing 'num_tracks'"]
    h = TrackingHeader()
    with pytest.raises(OverflowError, match="^out of range integral type conversion attempted"):
        h.active_tracks = value


def test_update_holds_the_track_while_it_converts():
    t = TrackedObject(x=1, y=1, width=2, height=2)

    class ReadsTheTrack:
        def __float__(self):
            return float(t.age)

    with pytest.raises(RuntimeError, match="^Already mutably borrowed") as err:
        t.update(BoundingBox2D(5, 5, 2, 2), ReadsTheTrack())
    assert err.value.__notes__ == ["while processing 'confidence'"]
    assert (t.age, t.hits, t.bbox.as_tuple()) == (0, 1, (1.0, 1.0, 2.0, 2.0))
