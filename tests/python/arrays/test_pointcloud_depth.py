"""PointCloud and DepthImage: construction, properties, point and depth
access, statistics, and the zero-copy exchange with numpy."""

import gc
import math

import numpy as np
import pytest

from tavik import DepthImage, PointCloud, Tensor


# ---- PointCloud ----------------------------------------------------------------------------------

def test_fresh_cloud():
    pc = PointCloud(1000)
    assert (pc.point_count, pc.fields_per_point, pc.dtype, pc.nbytes, len(pc)) == (1000, 3, "float32", 12000, 1000)
    assert pc.is_xyz() and not pc.has_intensity() and not pc.has_color()
    assert repr(pc) == str(pc) == "PointCloud(points=1000, fields=3, dtype='float32')"
    assert (pc.device, pc.is_gpu, pc.is_cpu(), pc.is_cuda(), pc.frame_id, pc.timestamp_ns) == \
        ("cpu", False, True, False, "", 0)
    assert PointCloud.__doc__.startswith("TAVIK PointCloud \u2014 zero-copy shared memory point cloud")


@pytest.mark.parametrize("fields, xyz, intensity, color", [
    (3, True, False, False), (4, False, True, False), (5, False, True, False), (6, False, True, True),
])
def test_field_layouts(fields, xyz, intensity, color):
    pc = PointCloud(10, fields=fields)
    assert (pc.is_xyz(), pc.has_intensity(), pc.has_color()) == (xyz, intensity, color)


def test_cloud_element_types():
    assert PointCloud(2, 3, "F64").dtype == "float64"
    assert PointCloud(2, 3, "double").dtype == "float64"
    with pytest.raises(ValueError, match="Unknown dtype: 'complex64'"):
        PointCloud(2, 3, "complex64")
    t = PointCloud(8, 4, "uint16").as_tensor()
    assert isinstance(t, Tensor) and (t.shape, t.dtype) == ([8, 4], "uint16")


def test_point_at():
    pc = PointCloud.from_numpy(np.array([[1, 2, 3], [4.5, 5, 6]], np.float32))
    assert pc.point_at(1) == [4.5, 5.0, 6.0]
    with pytest.raises(ValueError, match=r"^Point index 2 out of bounds$"):
        pc.point_at(2)
    f64 = PointCloud(2, 3, "float64")
    with pytest.raises(TypeError, match=r"^point_at\(\) as floats only supported for float32 point clouds$"):
        f64.point_at(0)
    with pytest.raises(ValueError, match="Point index 99 out of bounds"):
        f64.point_at(99)


@pytest.mark.parametrize("arr, points, fields", [
    (np.zeros((5, 4), np.float32), 5, 4), (np.zeros((3, 7), np.float32), 3, 7), (np.zeros((2, 3), ">f8"), 2, 3),
])
def test_cloud_from_numpy(arr, points, fields):
    arr = arr + np.arange(arr.size).reshape(arr.shape)
    pc = PointCloud.from_numpy(arr)
    assert (pc.point_count, pc.fields_per_point) == (points, fields)
    assert pc.to_numpy().tolist() == arr.tolist()


@pytest.mark.parametrize("arr, exc, text", [
    (np.zeros(5, np.float32), ValueError, "Expected 2D array (N, fields), got shape [5]"),
    (np.zeros((5, 3), np.complex64), ValueError, "Unknown dtype: 'complex64'"),
])
def test_cloud_from_numpy_refusals(arr, exc, text):
    with pytest.raises(exc) as e:
        PointCloud.from_numpy(arr)
    assert str(e.value).startswith(text)


def test_cloud_numpy_view():
    pc = PointCloud(4)
    a = pc.to_numpy()
    assert (a.shape, a.dtype, a.strides) == ((4, 3), np.float32, (12, 4))
    a[1] = [7, 8, 9]
    assert pc.point_at(1) == [7.0, 8.0, 9.0]
    pc[0] = [1, 2, 3]
    assert pc[0].tolist() == [1.0, 2.0, 3.0]
    with pytest.raises(NotImplementedError, match="can't delete item"):
        del pc[0]
    pc.set_frame_id("lidar" * 10)
    assert pc.frame_id == ("lidar" * 10)[:31]


# ---- DepthImage ----------------------------------------------------------------------------------

def test_fresh_depth_image():
    d = DepthImage(480, 640)
    assert (d.height, d.width, d.dtype, d.nbytes, d.depth_scale) == (480, 640, "float32", 480 * 640 * 4, 1.0)
    assert (d.frame_id, d.timestamp_ns, d.device, d.is_meters(), d.is_millimeters(), d.is_gpu) == \
        ("", 0, "cpu", True, False, False)
    assert repr(d) == "DepthImage(height=480, width=640, dtype='float32', format=meters)"
    assert repr(DepthImage(2, 3, "uint16")) == "DepthImage(height=2, width=3, dtype='uint16', format=millimeters)"


@pytest.mark.parametrize("text, dtype, nbytes", [
    ("MM", "uint16", 12), ("Millimeters", "uint16", 12), ("u16", "uint16", 12), ("Meters", "float32", 24),
    ("f32", "float32", 24), ("float", "float32", 24),
])
def test_depth_dtypes(text, dtype, nbytes):
    d = DepthImage(2, 3, text)
    assert (d.dtype, d.nbytes) == (dtype, nbytes)


def test_unknown_depth_dtype():
    with pytest.raises(ValueError, match=r"^Unknown depth dtype: 'float64'\. Valid: float32 \(meters\), uint16 "
                                         r"\(millimeters\)$"):
        DepthImage(2, 3, "float64")


def test_depth_bounds():
    d = DepthImage(480, 640)
    d.get_depth(639, 479)
    with pytest.raises(ValueError, match=r"^Pixel \(640, 0\) out of bounds$"):
        d.get_depth(640, 0)
    with pytest.raises(ValueError, match=r"^Pixel \(0, 480\) out of bounds$"):
        d.set_depth(0, 480, 1.0)


def test_millimetre_depths():
    d = DepthImage(2, 3, "uint16")
    d.set_depth(1, 1, 1.5)
    assert d.get_depth(1, 1) == 1.5
    assert d.to_numpy()[1, 1] == 1500
    d.set_depth(0, 0, 65.0)
    assert d.to_numpy()[0, 0] == 65000
    d.set_depth(0, 1, 1.0009)
    assert d.to_numpy()[1, 0] == 1000
    for bad, shown in [(70.0, "Depth 70.0000m maps to 70000.0mm"), (-0.001, "Depth -0.0010m"),
                       (float("nan"), "Depth NaNm maps to NaNmm")]:
        with pytest.raises(ValueError) as e:
            d.set_depth(0, 0, bad)
        assert str(e.value).startswith("Invalid input: " + shown)
        assert str(e.value).endswith("which is outside u16 range [0, 65535]")
    assert d.to_numpy()[0, 0] == 65000


def test_metre_depths_and_statistics():
    d = DepthImage(2, 3)
    assert d.depth_statistics() is None
    d.set_depth(0, 0, 2.0)
    d.set_depth(1, 0, 4.0)
    assert d.depth_statistics() == (2.0, 4.0, 3.0)
    d.set_depth(2, 0, -1.0)
    assert d.get_depth(2, 0) == -1.0
    d.set_depth(0, 1, float("nan"))
    d.set_depth(1, 1, float("inf"))
    assert d.depth_statistics() == (2.0, 4.0, 3.0)
    mm = DepthImage(1, 2, "uint16")
    mm.set_depth(0, 0, 1.5)
    assert mm.depth_statistics() == (1.5, 1.5, 1.5)


@pytest.mark.parametrize("arr, dtype", [
    (np.arange(6, dtype=np.float64).reshape(2, 3) / 4, "float32"),
    (np.arange(6, dtype=np.uint16).reshape(2, 3), "uint16"),
    (np.arange(6, dtype=">u2").reshape(2, 3), "uint16"),
    (np.arange(6, dtype=np.float32).reshape(3, 2).T, "float32"),
    # Doubles are rounded to float32 as astype rounds them, in any layout.
    (np.array([[0.1, 1 / 3, np.nan], [np.inf, -0.0, 2.5e-40]], ">f8"), "float32"),
    (np.arange(6, dtype=np.float64).reshape(3, 2).T / 3, "float32"),
])
def test_depth_from_numpy(arr, dtype):
    d = DepthImage.from_numpy(arr)
    assert d.dtype == dtype and (d.height, d.width) == arr.shape
    np.testing.assert_array_equal(d.to_numpy(), arr.astype(d.to_numpy().dtype))


@pytest.mark.parametrize("arr, text", [
    (np.zeros((2, 3), np.int32), "Cannot infer depth dtype from 'int32'. Expected float32 or uint16."),
    (np.zeros((2, 3, 1), np.float32), "Expected 2D array (H, W), got shape [2, 3, 1]"),
])
def test_depth_from_numpy_refusals(arr, text):
    with pytest.raises(ValueError) as e:
        DepthImage.from_numpy(arr)
    assert str(e.value) == text


def test_depth_numpy_view_and_tensor():
    d = DepthImage(2, 3)
    a = d.to_numpy()
    a[0, 1] = 7.0
    assert d.get_depth(1, 0) == 7.0
    assert d[0, 1] == 7.0
    d[1, 2] = 3.5
    assert d.get_depth(2, 1) == 3.5
    with pytest.raises(NotImplementedError):
        del d[0]
    mm = DepthImage(2, 3, "uint16")
    mm.set_depth(0, 0, 1.25)
    t = mm.as_tensor()
    assert (t.shape, t.dtype, t.tolist()[0][0]) == ([2, 3], "uint16", 1250)
    del d
    gc.collect()
    assert a[0, 1] == 7.0  # the array keeps the depth image alive
    assert math.isclose(float(a.sum()), 10.5)
