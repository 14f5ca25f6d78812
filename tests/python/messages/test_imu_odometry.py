"""Imu and Odometry: defaults from the catalogue constructors, covariance
writes, the Euler conversion, the odometry update and the frame names."""

import math
import time

import pytest

from tavik import Imu, Odometry, Pose2D, Pose3D, Quaternion, Twist, Vector3


def test_imu_defaults():
    imu = Imu(0.0, 0.0, 9.81, 0.0, 0.0, 0.0)
    assert (imu.qx, imu.qy, imu.qz, imu.qw) == (0.0, 0.0, 0.0, 1.0)
    assert imu.orientation_covariance == [-1.0] * 9
    assert imu.angular_velocity_covariance == [0.0] * 9 and imu.linear_acceleration_covariance == [0.0] * 9
    assert imu.timestamp_ns == 0
    assert not imu.has_orientation() and imu.is_valid()
    assert repr(imu) == "Imu(accel=[0.000, 0.000, 9.810], gyro=[0.000, 0.000, 0.000], timestamp_ns=0)"


def test_imu_requires_six_values():
    with pytest.raises(TypeError, match=r"^Imu.__new__\(\) missing 1 required positional argument: 'gyro_z'$"):
        Imu(0.0, 0.0, 9.81, 0.0, 0.0)
    with pytest.raises(TypeError) as err:
        Imu(0, 0, 0, 0, "x", 0)
    assert err.value.__notes__ == ["while processing 'gyro_y'"]


@pytest.mark.parametrize("name", ["orientation_covariance", "angular_velocity_covariance",
                                  "linear_acceleration_covariance"])
@pytest.mark.parametrize("length", [8, 10, 0])
def test_covariance_needs_nine_elements(name, length):
    imu = Imu(0, 0, 0, 0, 0, 0)
    before = getattr(imu, name)
    with pytest.raises(ValueError) as err:
        setattr(imu, name, [0.5] * length)
    assert str(err.value) == f"{name} must have exactly 9 elements (3x3 row-major), got {length}"
    assert getattr(imu, name) == before


@pytest.mark.parametrize("value", ["123456789", 5, [0] * 8 + ["x"]])
def test_covariance_conversion_errors_name_cov(value):
    imu = Imu(0, 0, 0, 0, 0, 0)
    with pytest.raises(TypeError) as err:
        imu.angular_velocity_covariance = value
    assert err.value.__notes__ == ["while processing 'cov'"]
    with pytest.raises(AttributeError, match="property has no deleter"):
        del imu.angular_velocity_covariance


@pytest.mark.parametrize("first, present", [(0.01, True), (0.0, True), (-0.5, False), (math.nan, False)])
def test_has_orientation_reads_the_first_covariance_element(first, present):
    imu = Imu(0, 0, 0, 0, 0, 0)
    imu.orientation_covariance = [first, 0, 0, 0, 0.01, 0, 0, 0, 0.01]
    assert imu.has_orientation() is present
    imu.orientation_covariance[0] = 5.0  # the list is a copy
    assert imu.orientation_covariance[0] == first or math.isnan(first)


def test_orientation_from_euler():
    imu = Imu(0, 0, 0, 0, 0, 0)
    imu.set_orientation_from_euler(0.0, 0.0, math.pi / 2)
    assert (imu.qx, imu.qy, imu.qz, imu.qw) == (0.0, 0.0, 0.7071067811865475, 0.7071067811865476)
    assert not imu.has_orientation()
    imu.set_orientation_from_euler(roll=0, pitch=0, yaw=0)
    assert (imu.qx, imu.qy, imu.qz, imu.qw) == (0.0, 0.0, 0.0, 1.0)
    imu.set_orientation_from_euler(0.3, -0.7, 1.9)
    r, p, y = 0.15, -0.35, 0.95
    sr, cr, sp, cp, sy, cy = math.sin(r), math.cos(r), math.sin(p), math.cos(p), math.sin(y), math.cos(y)
    assert (imu.qx, imu.qy, imu.qz, imu.qw) == (sr * cp * cy - cr * sp * sy, cr * sp * cy + sr * cp * sy,
                                                 cr * cp * sy - sr * sp * cy, cr * cp * cy + sr * sp * sy)
    with pytest.raises(TypeError) as err:
        imu.set_orientation_from_euler(1.0, 2.0, "z")
    assert err.value.__notes__ == ["while processing 'yaw'"]
    assert imu.qw == cr * cp * cy + sr * sp * sy  # unchanged


@pytest.mark.parametrize("field, value, valid", [
    ("accel_x", math.nan, False), ("qw", math.inf, False), ("gyro_z", -math.inf, False), ("accel_z", 1e308, True),
])
def test_imu_is_valid(field, value, valid):
    imu = Imu(0, 0, 0, 0, 0, 0)
    setattr(imu, field, value)
    assert imu.is_valid() is valid
    imu2 = Imu(0, 0, 0, 0, 0, 0)
    imu2.linear_acceleration_covariance = [math.nan] * 9
    assert imu2.is_valid()


def test_imu_vectors_and_quaternion_are_copies():
    imu = Imu(1, 2, 3, 4, 5, 6)
    assert imu.linear_acceleration_vec() == Vector3(1, 2, 3)
    assert imu.angular_velocity_vec() == Vector3(4, 5, 6)
    q1, q2 = imu.orientation_quat(), imu.orientation_quat()
    assert q1 is not q2 and q1 == Quaternion()
    q1.w = 0.5
    assert imu.qw == 1.0


def test_imu_text_rounds_but_keeps_the_value():
    imu = Imu(1.23456, 0, 0, 0, 0, 0, 3)
    assert imu.accel_x == 1.23456
    assert repr(imu) == "Imu(accel=[1.235, 0.000, 0.000], gyro=[0.000, 0.000, 0.000], timestamp_ns=3)"


def test_odometry_defaults():
    odom = Odometry()
    assert (odom.x, odom.y, odom.theta, odom.linear_velocity, odom.angular_velocity, odom.timestamp_ns) == (
        0.0, 0.0, 0.0, 0.0, 0.0, 0)
    assert repr(odom) == "Odometry(x=0.000, y=0.000, theta=0.000, v_lin=0.000, v_ang=0.000, timestamp_ns=0)"
    odom = Odometry(1.0, 2.0, 0.5)
    assert (odom.linear_velocity, odom.angular_velocity) == (0.0, 0.0) and odom.is_valid()
    odom.theta = math.inf
    assert not odom.is_valid()


def test_odometry_update_replaces_pose_and_twist_and_stamps():
    odom = Odometry(timestamp_ns=5)
    before = time.time_ns()
    assert odom.update(Pose2D(3, 4, 1.5), Twist(linear_x=0.5, angular_z=0.1)) is None
    assert (odom.x, odom.y, odom.theta, odom.linear_velocity, odom.angular_velocity) == (3.0, 4.0, 1.5, 0.5, 0.1)
    assert before - 10**9 <= odom.timestamp_ns <= time.time_ns() + 10**9
    odom.update(Pose2D(0, 0, 0), Twist(linear_y=math.nan))
    assert not odom.is_valid()  # every twist component counts


@pytest.mark.parametrize("args, note", [
    ((Pose3D(), Twist()), "pose"),
    ((Pose2D(1, 1, 1), Vector3()), "twist"),
    ((None, Twist()), "pose"),
])
def test_odometry_update_refuses_other_classes(args, note):
    odom = Odometry(7.0)
    with pytest.raises(TypeError, match="is not an instance of") as err:
        odom.update(*args)
    assert err.value.__notes__ == [f"while processing '{note}'"]
    assert (odom.x, odom.timestamp_ns) == (7.0, 0)


def test_set_frames_warns_on_every_cut(capfd):
    odom = Odometry()
    odom.set_frames("odom", "base_link")
    odom.set_frames("f" * 31, "base_link")
    assert capfd.readouterr().err == ""
    for _ in range(2):
        odom.set_frames("f" * 32, "base_link")
        assert capfd.readouterr().err == "[WARN] Odometry frame_id '" + "f" * 32 + "' truncated to 31 bytes\n"
    odom.set_frames("p" * 40, child_frame="c" * 33)
    assert capfd.readouterr().err == (
        "[WARN] Odometry frame_id '" + "p" * 40 + "' truncated to 31 bytes\n"
        "[WARN] Odometry child_frame_id '" + "c" * 33 + "' truncated to 31 bytes\n")


def test_set_frames_converts_both_names_first(capfd):
    odom = Odometry()
    with pytest.raises(TypeError) as err:
        odom.set_frames("x" * 40, 5)
    assert err.value.__notes__ == ["while processing 'child_frame'"]
    assert capfd.readouterr().err == ""
    with pytest.raises(TypeError) as err:
        odom.set_frames(None, "base")
    assert err.value.__notes__ == ["while processing 'frame'"]
