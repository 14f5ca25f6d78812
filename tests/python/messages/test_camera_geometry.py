"""CameraInfo, RegionOfInterest and StereoInfo: the pinhole matrices, regions
in 64-bit arithmetic, and single-precision stereo depth."""

import math
import time

import pytest

from tavik import CameraInfo, RegionOfInterest, StereoInfo

IDENTITY = [1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0]


def test_camera_matrices():
    before = time.time_ns()
    c = CameraInfo(640, 480, 525.0, 525.0, 319.5, 239.5)
    assert c.camera_matrix == [525.0, 0.0, 319.5, 0.0, 525.0, 239.5, 0.0, 0.0, 1.0]
    assert c.projection_matrix == [525.0, 0.0, 319.5, 0.0, 0.0, 525.0, 239.5, 0.0, 0.0, 0.0, 1.0, 0.0]
    assert c.rectification_matrix == IDENTITY
    assert c.distortion_coefficients == [0.0] * 8
    assert c.focal_lengths() == (525.0, 525.0) and c.principal_point() == (319.5, 239.5)
    assert before - 10**9 <= c.timestamp_ns <= time.time_ns() + 10**9
    assert repr(c) == "CameraInfo(640x480, f=525.0/525.0)"


def test_camera_defaults_and_size_changes():
    c = CameraInfo()
    assert repr(c) == "CameraInfo(0x0, f=0.0/0.0)"
    assert c.camera_matrix == [0.0] * 8 + [1.0]
    c = CameraInfo(640, 480, fx=500.0, fy=510.0)
    matrices = (c.camera_matrix, c.projection_matrix, c.rectification_matrix)
    c.width = 1280
    assert repr(c) == "CameraInfo(1280x480, f=500.0/510.0)"
    assert (c.camera_matrix, c.projection_matrix, c.rectification_matrix) == matrices
    for name in ("camera_matrix", "projection_matrix", "rectification_matrix", "distortion_coefficients"):
        with pytest.raises(AttributeError):
            setattr(c, name, [0.0] * 9)
    with pytest.raises(OverflowError) as err:
        CameraInfo(height=-1)
    assert err.value.__notes__ == ["while processing 'height'"]


def test_with_distortion_model_returns_a_changed_copy():
    c = CameraInfo(640, 480, 525.0, 525.0, 319.5, 239.5)
    d = c.with_distortion_model("plumb_bob")
    assert d is not c and type(d) is CameraInfo
    for name in ("camera_matrix", "projection_matrix", "rectification_matrix", "distortion_coefficients",
                 "width", "height", "timestamp_ns"):
        assert getattr(d, name) == getattr(c, name)
    assert repr(d.with_distortion_model("m" * 20)) == repr(c)
    with pytest.raises(TypeError) as err:
        c.with_distortion_model(3)
    assert err.value.__notes__ == ["while processing 'model'"]


def test_region_of_interest():
    r = RegionOfInterest(10, 20, 100, 50)
    assert (r.x_offset, r.y_offset, r.width, r.height, r.do_rectify) == (10, 20, 100, 50, False)
    assert [r.contains(*p) for p in [(10, 20), (109, 69), (110, 20), (9, 20), (10, 70)]] == [
        True, True, False, False, False]
    assert r.area() == 5000
    assert repr(r) == "RegionOfInterest(x=10, y=20, 100x50)"
    assert not RegionOfInterest(0, 0, 0, 10).contains(0, 0)
    with pytest.raises(OverflowError) as err:
        r.contains(-1, 0)
    assert err.value.__notes__ == ["while processing 'x'"]
    r.do_rectify = True
    assert r.do_rectify is True


def test_region_arithmetic_does_not_wrap_at_32_bits():
    assert RegionOfInterest(width=70000, height=70000).area() == 4_900_000_000
    assert RegionOfInterest(width=2**32 - 1, height=2**32 - 1).area() == (2**32 - 1) ** 2
    edge = RegionOfInterest(x=2**32 - 10, y=0, width=100, height=100)
    assert edge.contains(2**32 - 1, 50)
    assert not edge.contains(2**32 - 11, 50)


def test_stereo_defaults():
    s = StereoInfo()
    assert (s.baseline, s.depth_scale) == (0.0, 1.0)
    assert repr(s) == "StereoInfo(0x0, baseline=0.000m)"
    assert s.depth_from_disparity(10.0) == 0.0
    assert s.left_camera.camera_matrix == [0.0] * 8 + [1.0]
    assert s.left_camera.projection_matrix[10] == 1.0
    assert s.left_camera.timestamp_ns > 0 and s.right_camera.timestamp_ns > 0


@pytest.mark.parametrize(
    "fx, baseline, method, argument, expected",
    [
        (700.0, 0.12, "depth_from_disparity", 42.0, 2.0),
        (700.0, 0.12, "disparity_from_depth", 2.0, 42.0),
        (700.0, 0.12, "depth_from_disparity", 0.0, math.inf),
        (700.0, 0.12, "depth_from_disparity", -3.0, math.inf),
        (700.0, 0.12, "depth_from_disparity", 1e-46, math.inf),  # rounds to 0 in single precision
        (700.0, 0.12, "disparity_from_depth", 0.0, 0.0),
        (700.0, 0.12, "disparity_from_depth", -1.0, 0.0),
        (500.0, 0.1, "depth_from_disparity", 3.0, 16.66666603088379),  # the single-precision quotient
    ],
)
def test_stereo_depth(fx, baseline, method, argument, expected):
    s = StereoInfo(CameraInfo(640, 480, fx, fx), CameraInfo(640, 480, 1.0, 1.0), baseline=baseline)
    assert getattr(s, method)(argument) == expected


def test_stereo_nan_and_argument_errors():
    s = StereoInfo(CameraInfo(fx=700.0), baseline=0.12)
    assert math.isnan(s.depth_from_disparity(math.nan))
    with pytest.raises(TypeError) as err:
        s.disparity_from_depth("far")
    assert err.value.__notes__ == ["while processing 'depth'"]
    with pytest.raises(TypeError, match="'tuple' object is not an instance of 'CameraInfo'") as err:
        StereoInfo(left_camera=(1, 2))
    assert err.value.__notes__ == ["while processing 'left_camera'"]
    with pytest.raises(TypeError) as err:
        s.right_camera = None
    assert err.value.__notes__ == ["while processing 'v'"]


def test_stereo_cameras_are_copies():
    s = StereoInfo(CameraInfo(640, 480, 500.0, 500.0), baseline=0.25)
    left = s.left_camera
    left.width = 1280
    assert repr(s) == "StereoInfo(640x480, baseline=0.250m)"
    s.left_camera = left
    assert repr(s) == "StereoInfo(1280x480, baseline=0.250m)"
