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


# class, method, text signature, docstring (None: none beyond the signature)
METHODS = [
    ("LaserScan", "angle_at", "(self, index)", "Compute the angle (radians) for a given range index."),
    ("LaserScan", "is_range_valid", "(self, index)",
     "Check if the range reading at the given index is within [range_min, range_max]."),
    ("LaserScan", "min_range", "(self)", "Return the minimum valid range value, or None if no valid ranges."),
    ("RangeSensor", "is_valid", "(self)", None),
    ("JointState", "position", "(self, name)", "Look up a joint's position by name. Returns None if not found."),
    ("JointState", "velocity", "(self, name)", "Look up a joint's velocity by name. Returns None if not found."),
    ("JointState", "effort", "(self, name)", "Look up a joint's effort by name. Returns None if not found."),
    ("BatteryState", "is_low", "(self, threshold)", None),
    ("BatteryState", "is_critical", "(self)", None),
    ("BatteryState", "time_remaining", "(self)", "Estimated time remaining in seconds, or None if not discharging."),
    ("NavSatFix", "from_coordinates", "(lat, lon, alt)", "Create from GPS coordinates."),
    ("NavSatFix", "distance_to", "(self, other)", "Great-circle distance to another GPS position in meters."),
    ("NavSatFix", "horizontal_accuracy", "(self)", None),
    ("AudioFrame", "mono", "(sample_rate, samples)", "Create a mono audio frame."),
    ("AudioFrame", "stereo", "(sample_rate, samples)", "Create a stereo audio frame (interleaved L/R samples)."),
    ("AudioFrame", "multi_channel", "(sample_rate, channels, samples)", "Create a multi-channel audio frame."),
    ("Imu", "set_orientation_from_euler", "(self, roll, pitch, yaw)", ...),
    ("Imu", "orientation_quat", "(self)", ...),
    ("Odometry", "update", "(self, pose, twist)", ...),
    ("Odometry", "set_frames", "(self, frame, child_frame)", ...),
    ("JoystickInput", "new_button", "(joystick_id, button_id, name, pressed)", ...),
    ("JoystickInput", "new_axis", "(joystick_id, axis_id, name, value)", ...),
    ("JoystickInput", "new_hat", "(joystick_id, hat_id, name, value)", ...),
    ("JoystickInput", "new_connection", "(joystick_id, connected)", ...),
    ("JoystickInput", "is_connection_event", "(self)", None),
    ("KeyboardInput", "is_shift", "(self)", None),
    ("CameraInfo", "with_distortion_model", "(self, model)", ...),
    ("RegionOfInterest", "contains", "(self, x, y)", ...),
    ("StereoInfo", "depth_from_disparity", "(self, disparity)", ...),
    ("StereoInfo", "disparity_from_depth", "(self, depth)", ...),
    ("BoundingBox2D", "from_center", "(cx, cy, width, height)", ...),
    ("BoundingBox2D", "iou", "(self, other)", ...),
    ("BoundingBox3D", "with_rotation", "(cx, cy, cz, length, width, height, roll, pitch, yaw)", ...),
    ("Detection", "is_confident", "(self, threshold)", ...),
    ("Detection", "with_class_id", "(self, class_id)", "Set the class ID. Returns a new Detection."),
    ("Detection3D", "with_velocity", "(self, vx, vy, vz)", "Set velocity components. Returns a new Detection3D."),
    ("TrackedObject", "update", "(self, bbox, confidence)", ...),
    ("TrackedObject", "mark_missed", "(self)", ...),
    ("TrackingHeader", "data_size", "(self)", ...),
    ("SegmentationMask", "semantic", "(width, height, num_classes)", ...),
    ("SegmentationMask", "instance", "(width, height)", ...),
    ("SegmentationMask", "data_size_u16", "(self)", "Size of the u16 data array (for instance/panoptic masks)."),
    ("Landmark", "visible", "(x, y, index)", ...),
    ("Landmark3D", "visible", "(x, y, z, index)", ...),
    ("Landmark3D", "to_2d", "(self)", ...),
    ("LandmarkArray", "mediapipe_face", "()", ...),
    ("PointField", "field_size", "(self)", ...),
    ("PlaneDetection", "distance_to_point", "(self, px, py, pz)", "Signed distance from a point to this plane."),
    ("PlaneDetection", "contains_point", "(self, px, py, pz, tolerance)",
     "Check if a point lies on or near this plane within tolerance."),
    ("PlaneArray", "add_plane", "(self, plane)", ...),
    ("CompressedImage", "data_len", "(self)", ...),
]


@pytest.mark.parametrize("cls_name, method, signature, doc", METHODS,
                         ids=[f"{c}.{m}" for c, m, _, _ in METHODS])
def test_method_signatures(cls_name, method, signature, doc):
    function = getattr(getattr(tavik, cls_name), method)
    # "$self" in a text signature makes self positional-only
    signature = signature.replace("(self, ", "(self, /, ").replace("(self)", "(self, /)")
    assert str(inspect.signature(function)) == signature
    if doc is None:
        assert not function.__doc__
    elif doc is not ...:
        assert function.__doc__.splitlines()[0] == doc
