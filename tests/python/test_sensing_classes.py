"""What every sensing and perception message class shares: its place in
`__all__`, its text signature and summary, its default topic name, and the
rules of the message-class pattern (no subclassing, no new attributes,
identity equality)."""

import inspect

import pytest

import tavik
from tavik import _tavik

REGISTRATION_ORDER = (
    "CmdVel Pose2D Imu Odometry LaserScan Pose3D JointState Clock TimeReference Twist Vector3 Point3 "
    "Quaternion TransformStamped PoseStamped PoseWithCovariance TwistWithCovariance Accel AccelStamped "
    "MotorCommand ServoCommand DifferentialDriveCommand PidConfig TrajectoryPoint JointCommand RangeSensor "
    "BatteryState NavSatFix MagneticField Temperature FluidPressure Illuminance Heartbeat DiagnosticStatus "
    "EmergencyStop ResourceUsage WrenchStamped ForceCommand ContactInfo NavGoal GoalResult PathPlan "
    "JoystickInput KeyboardInput BoundingBox2D BoundingBox3D Detection Detection3D SegmentationMask "
    "TrackedObject TrackingHeader Landmark Landmark3D LandmarkArray PointField PlaneDetection PlaneArray "
    "CompressedImage CameraInfo RegionOfInterest StereoInfo ImpedanceParameters HapticFeedback "
    "DiagnosticValue DiagnosticReport NodeHeartbeat SafetyStatus Waypoint NavPath VelocityObstacle "
    "VelocityObstacles OccupancyGrid CostMap AudioFrame TactileArray"
).split()

# class name, text signature, summary line (None: the docstring has none), __topic_name__
CLASSES = [
    ("LaserScan", "(angle_min=0.0, angle_max=0.0, angle_increment=0.0, range_min=0.0, range_max=0.0, "
     "ranges=None, timestamp_ns=0)", "Laser scan message (range measurements from a LiDAR)", "scan"),
    ("RangeSensor", "(range=0.0, sensor_type=0, field_of_view=0.1, min_range=0.02, max_range=4.0, timestamp_ns=0)",
     "Range sensor reading (ultrasonic, infrared, etc.)", "range"),
    ("JointState", "(names=None, positions=None, velocities=None, efforts=None, timestamp_ns=0)",
     "Joint state feedback message", "joint_states"),
    ("BatteryState", "(voltage=0.0, percentage=0.0, current=0.0, temperature=25.0, power_supply_status=0, "
     "timestamp_ns=0)", "Battery status message", "battery"),
    ("NavSatFix", "(latitude=0.0, longitude=0.0, altitude=0.0, timestamp_ns=0)", "GPS/GNSS position data", "gps"),
    ("MagneticField", "(x=0.0, y=0.0, z=0.0, timestamp_ns=0)", "Magnetometer data (3-axis magnetic field)", "mag"),
    ("Temperature", "(temperature=0.0, variance=0.0, timestamp_ns=0)", "Temperature sensor reading", "temperature"),
    ("FluidPressure", "(pressure=0.0, variance=0.0, timestamp_ns=0)",
     "Fluid pressure sensor reading (barometer, etc.)", "pressure"),
    ("Illuminance", "(illuminance=0.0, variance=0.0, timestamp_ns=0)",
     "Illuminance sensor reading (light level in Lux)", "illuminance"),
    ("AudioFrame", "(sample_rate=16000, channels=1, samples=None, timestamp_ns=0, frame_id='')",
     "AudioFrame \u2014 audio data from a microphone or audio source.", None),
    ("Imu", "(accel_x, accel_y, accel_z, gyro_x, gyro_y, gyro_z, timestamp_ns=0)",
     "IMU (Inertial Measurement Unit) sensor message", "imu"),
    ("Odometry", "(x=0.0, y=0.0, theta=0.0, linear_velocity=0.0, angular_velocity=0.0, timestamp_ns=0)",
     "Odometry message (pose + velocity)", "odom"),
    ("JoystickInput", "(joystick_id=0, element_id=0, value=0.0, pressed=False)", "Joystick input event", "joystick"),
    ("KeyboardInput", "(key_name='', code=0, pressed=True, modifiers=0)", "Keyboard input event", "keyboard"),
    ("CameraInfo", "(width=0, height=0, fx=0.0, fy=0.0, cx=0.0, cy=0.0)", None, "camera_info"),
    ("RegionOfInterest", "(x=0, y=0, width=0, height=0, do_rectify=False)", None, "region_of_interest"),
    ("StereoInfo", "(left_camera=Ellipsis, right_camera=Ellipsis, baseline=0.0, depth_scale=1.0)", None,
     "stereo_info"),
    ("BoundingBox2D", "(x=0.0, y=0.0, width=0.0, height=0.0)", "2D bounding box for object detection", "bbox2d"),
    ("BoundingBox3D", "(cx=0.0, cy=0.0, cz=0.0, length=0.0, width=0.0, height=0.0, yaw=0.0)",
     "3D bounding box for 3D object detection", "bbox3d"),
    ("Detection", "(class_name='', confidence=0.0, x=0.0, y=0.0, width=0.0, height=0.0, class_id=0, instance_id=0)",
     "2D object detection result", "detection"),
    ("Detection3D", "(class_name='', confidence=0.0, cx=0.0, cy=0.0, cz=0.0, length=0.0, width=0.0, height=0.0, "
     "yaw=0.0)", "3D object detection result", "detection3d"),
    ("TrackedObject", "(track_id=0, x=0.0, y=0.0, width=0.0, height=0.0, class_id=0, confidence=0.0)",
     "Tracked object with ID, velocity, and state", "tracked_object"),
    ("TrackingHeader", "(num_tracks=0, frame_id=0)", "Header for tracking frame data", "tracking_header"),
    ("SegmentationMask", "(width=0, height=0, mask_type=0, num_classes=0)",
     "Segmentation mask header (semantic, instance, or panoptic)", "segmentation_mask"),
    ("Landmark", "(x=0.0, y=0.0, visibility=1.0, index=0)", "2D landmark/keypoint for pose estimation", "landmark"),
    ("Landmark3D", "(x=0.0, y=0.0, z=0.0, visibility=1.0, index=0)", "3D landmark/keypoint for pose estimation",
     "landmark3d"),
    ("LandmarkArray", "(num_landmarks=17, dimension=2)",
     "Landmark array header for pose estimation (COCO, MediaPipe, etc.)", "landmark_array"),
    ("PointField", "(name='', offset=0, datatype=0, count=1)", "Point cloud field descriptor", "point_field"),
    ("PlaneDetection", "(a=0.0, b=0.0, c=1.0, d=0.0, cx=0.0, cy=0.0, cz=0.0, nx=0.0, ny=0.0, nz=1.0)",
     "Detected plane in 3D space", "plane_detection"),
    ("PlaneArray", "()", "Array of up to 16 detected planes", "plane_array"),
    ("CompressedImage", "(format='jpeg', data=Ellipsis, width=0, height=0)", None, "compressed_image"),
]

NAMES = [c[0] for c in CLASSES]


def test_all_lists_the_bound_message_classes_in_registration_order():
    listed = [name for name in _tavik.__all__ if name in REGISTRATION_ORDER]
    assert listed == [name for name in REGISTRATION_ORDER if name in listed]
    assert set(NAMES) <= set(listed)
    assert tavik.__all__ == list(_tavik.__all__)


def test_the_top_level_names_are_the_message_classes():
    for name in ("Detection", "BoundingBox2D", "Landmark", "TrackedObject"):
        cls = getattr(_tavik, name)
        assert cls.__module__ == "builtins"
        assert cls.__qualname__ == name


@pytest.mark.parametrize("name, signature, summary, topic", CLASSES, ids=NAMES)
def test_signature_summary_and_topic_name(name, signature, summary, topic):
    cls = getattr(tavik, name)
    assert str(inspect.signature(cls)) == signature
    doc = cls.__doc__ or ""
    if summary is None:
        assert doc.strip() == ""
    else:
        assert doc.splitlines()[0] == summary
    if topic is None:
        assert not hasattr(cls, "__topic_name__")
    else:
        assert cls.__topic_name__ == topic
        assert type(cls.__topic_name__) is str


def sample(name):
    cls = getattr(tavik, name)
    if name == "Imu":
        return cls(0, 0, 0, 0, 0, 0)
    return cls()


@pytest.mark.parametrize("name", NAMES)
def test_pattern_rules(name):
    cls = getattr(tavik, name)
    obj = sample(name)
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    with pytest.raises(AttributeError):
        obj.no_such_attribute = 1
    other = sample(name)
    assert obj == obj and obj != other  # identity equality
    assert len({obj, other}) == 2  # identity hashing
    with pytest.raises(TypeError):
        _ = obj < other
    text = repr(obj)
    assert text == str(obj)
    assert text.startswith(name + "(")


@pytest.mark.parametrize("name", NAMES)
def test_unknown_keyword_and_too_many_positional_arguments(name):
    cls = getattr(tavik, name)
    with pytest.raises(TypeError, match=rf"^{name}\.__new__\(\) got an unexpected keyword argument 'bogus'$"):
        cls(bogus=1)
    count = len(inspect.signature(cls).parameters)
    with pytest.raises(TypeError, match=rf"^{name}\.__new__\(\) takes .*{count} positional arguments? but "
                                         rf"{count + 1} (was|were) given$"):
        cls(*([0] * (count + 1)))
