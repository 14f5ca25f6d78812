"""One distinctive value of every message class, for the topic tests, and a
field-by-field comparison of two messages (every property, nested messages
and sequences included, NaN equal to NaN)."""

import math

import tavik
from tavik import _tavik


def _cam(t):
    cam = t.CameraInfo(width=640, height=480, fx=500.0, fy=501.0, cx=320.0, cy=240.0)
    cam.timestamp_ns = 48  # the constructor stamps the time: fixed, so peers agree
    return cam


# Read-only stamps that the constructor takes from the clock: two processes
# building "the same" sample disagree on them.
CLOCK_STAMPS = {"JoystickInput": {"timestamp_ms"}, "KeyboardInput": {"timestamp_ms"}}


SAMPLES = {
    "CmdVel": lambda t: t.CmdVel(1.5, -0.25, 7),
    "Pose2D": lambda t: t.Pose2D(1.0, 2.0, 0.5, 9),
    "Imu": lambda t: t.Imu(0.1, 0.2, 9.8, 0.01, 0.02, 0.03, 11),
    "Odometry": lambda t: t.Odometry(1.0, 2.0, 0.3, 0.5, 0.1, 12),
    "LaserScan": lambda t: t.LaserScan(-1.0, 1.0, 0.01, 0.1, 10.0, [1.0, 2.0, 3.0], 13),
    "Pose3D": lambda t: t.Pose3D(1.0, 2.0, 3.0, 0.0, 0.0, 0.0, 1.0, 14),
    "JointState": lambda t: t.JointState(["a", "b", "c"], [0.1, 0.2, 0.3], [1.0, 2.0, 3.0], [4.0, 5.0, 6.0], 15),
    "Clock": lambda t: t.Clock(100, 200, 2.0, True, 1, 16),
    "TimeReference": lambda t: t.TimeReference(5, "gps", -3, 17),
    "Twist": lambda t: t.Twist(1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 18),
    "Vector3": lambda t: t.Vector3(1.0, 2.0, 3.0),
    "Point3": lambda t: t.Point3(4.0, 5.0, 6.0),
    "Quaternion": lambda t: t.Quaternion(0.0, 0.0, 0.6, 0.8),
    "TransformStamped": lambda t: t.TransformStamped(1.0, 2.0, 3.0, 0.0, 0.0, 0.6, 0.8, 19),
    "PoseStamped": lambda t: t.PoseStamped(1.0, 2.0, 3.0, 0.0, 0.0, 0.0, 1.0, "map", 20),
    "PoseWithCovariance": lambda t: t.PoseWithCovariance(1.0, 2.0, 3.0, 0.0, 0.0, 0.0, 1.0, "odom", 21),
    "TwistWithCovariance": lambda t: t.TwistWithCovariance(1.0, 2.0, 3.0, 4.0, 5.0, 6.0, "base", 22),
    "Accel": lambda t: t.Accel(1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 23),
    "AccelStamped": lambda t: t.AccelStamped(1.0, 2.0, 3.0, 4.0, 5.0, 6.0, "imu", 24),
    "MotorCommand": lambda t: t.MotorCommand(motor_id=3, mode=1, target=2.5, feed_forward=0.1, enable=False,
                                             timestamp_ns=25),
    "ServoCommand": lambda t: t.ServoCommand(2, 1.2, 0.7, False, 26),
    "DifferentialDriveCommand": lambda t: t.DifferentialDriveCommand(0.5, 0.6, timestamp_ns=27),
    "PidConfig": lambda t: t.PidConfig(2.0, 0.1, 0.05, 4, timestamp_ns=28),
    "TrajectoryPoint": lambda t: t.TrajectoryPoint([1.0, 2.0, 3.0], [0.1, 0.2, 0.3], time_from_start=1.5),
    "JointCommand": lambda t: t.JointCommand(["j1", "j2"], [0.1, 0.2], timestamp_ns=29),
    "RangeSensor": lambda t: t.RangeSensor(1.5, 1, timestamp_ns=30),
    "BatteryState": lambda t: t.BatteryState(12.5, 80.0, -1.5, 30.0, 2, 31),
    "NavSatFix": lambda t: t.NavSatFix(48.1, 11.5, 520.0, 32),
    "MagneticField": lambda t: t.MagneticField(1e-5, 2e-5, 3e-5, 33),
    "Temperature": lambda t: t.Temperature(21.5, 0.1, 34),
    "FluidPressure": lambda t: t.FluidPressure(101325.0, 1.0, 35),
    "Illuminance": lambda t: t.Illuminance(500.0, 2.0, 36),
    "Heartbeat": lambda t: t.Heartbeat("planner", 7, 37),
    "DiagnosticStatus": lambda t: t.DiagnosticStatus(1, 42, "warm", "motor", 38),
    "EmergencyStop": lambda t: t.EmergencyStop(True, "button", 39),
    "ResourceUsage": lambda t: t.ResourceUsage(12.5, 1024, 3.5, 40),
    "WrenchStamped": lambda t: t.WrenchStamped(1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 41),
    "ForceCommand": lambda t: t.ForceCommand(1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 0.5, 42),
    "ContactInfo": lambda t: t.ContactInfo(1, 3.5, 0.9, 43),
    "NavGoal": lambda t: t.NavGoal(1.0, 2.0, 0.5, 0.2, 0.1, 10.0, 44),
    "GoalResult": lambda t: t.GoalResult(5, 1, 0.5, 45),
    "PathPlan": lambda t: t.PathPlan(3.0, 4.0, 1.0, 46),
    "JoystickInput": lambda t: t.JoystickInput(1, 2, 0.5, True),
    "KeyboardInput": lambda t: t.KeyboardInput("a", 65, True, 1),
    "BoundingBox2D": lambda t: t.BoundingBox2D(1.0, 2.0, 3.0, 4.0),
    "BoundingBox3D": lambda t: t.BoundingBox3D(1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 0.5),
    "Detection": lambda t: t.Detection("cup", 0.9, 1.0, 2.0, 3.0, 4.0, 5, 6),
    "Detection3D": lambda t: t.Detection3D("car", 0.8, 1.0, 2.0, 3.0, 4.0, 2.0, 1.5, 0.1),
    "SegmentationMask": lambda t: t.SegmentationMask(64, 48, 1, 3),
    "TrackedObject": lambda t: t.TrackedObject(9, 1.0, 2.0, 3.0, 4.0, 2, 0.7),
    "TrackingHeader": lambda t: t.TrackingHeader(3, 11),
    "Landmark": lambda t: t.Landmark(1.0, 2.0, 0.9, 4),
    "Landmark3D": lambda t: t.Landmark3D(1.0, 2.0, 3.0, 0.8, 5),
    "LandmarkArray": lambda t: t.LandmarkArray(33, 3),
    "PointField": lambda t: t.PointField("x", 4, 7, 1),
    "PlaneDetection": lambda t: t.PlaneDetection(0.0, 0.0, 1.0, -0.5, 1.0, 2.0, 3.0, 0.0, 0.0, 1.0),
    "PlaneArray": lambda t: t.PlaneArray(),
    # 100 KB: travels spilled into the topic's pool.
    "CompressedImage": lambda t: t.CompressedImage("png", b"\x89PNG" + bytes(range(256)) * 400, 2, 3),
    "CameraInfo": _cam,
    "RegionOfInterest": lambda t: t.RegionOfInterest(1, 2, 30, 40, True),
    "StereoInfo": lambda t: t.StereoInfo(_cam(t), _cam(t), 0.12),
    "ImpedanceParameters": lambda t: t.ImpedanceParameters(),
    "HapticFeedback": lambda t: t.HapticFeedback(0.5, 100.0, 0.2, 1),
    "DiagnosticValue": lambda t: t.DiagnosticValue("temp", "42"),
    "DiagnosticReport": lambda t: t.DiagnosticReport("arm", 1),
    "NodeHeartbeat": lambda t: t.NodeHeartbeat(2, 1),
    "SafetyStatus": lambda t: t.SafetyStatus(),
    "Waypoint": lambda t: t.Waypoint(1.0, 2.0, 0.5),
    "NavPath": lambda t: t.NavPath(),
    "VelocityObstacle": lambda t: t.VelocityObstacle(1.0, 2.0, 0.1, 0.2, 0.5, 2.0, 3),
    "VelocityObstacles": lambda t: t.VelocityObstacles(),
    "OccupancyGrid": lambda t: t.OccupancyGrid(4, 3, 0.1),
    "CostMap": lambda t: t.CostMap(_settle(t.OccupancyGrid(4, 3, 0.1)), 0.3),
    "AudioFrame": lambda t: t.AudioFrame(16000, 1, [0.1, 0.2, 0.3], 47, "mic"),
    "TactileArray": lambda t: t.TactileArray(2, 3),
}

# Every class the module has bound (all 75 once the catalogue is complete).
BOUND = [name for name in SAMPLES if hasattr(_tavik, name)]


def properties(cls):
    """Names of the readable properties of a message class."""
    return sorted(
        name for name, attr in vars(cls).items() if type(attr).__name__ == "getset_descriptor" and not name.startswith("__")
    )


def _nudge(value):
    if isinstance(value, bool):
        return not value
    if isinstance(value, int):
        return value + 1
    if isinstance(value, float) and math.isfinite(value):
        return value + 0.5
    return None


def _settle(msg, depth=0):
    """Time stamps set to fixed values and every writable number moved off
    its constructor value, nested messages included."""
    for prop in properties(type(msg)):
        try:
            value = getattr(msg, prop)
            if type(value).__name__ in SAMPLES and depth < 2:
                setattr(msg, prop, _settle(value, depth + 1))
            elif "stamp" in prop:
                setattr(msg, prop, 1000 + len(prop))
            else:
                new = _nudge(value)
                if new is not None:
                    setattr(msg, prop, new)
        except Exception:  # read-only, or a value the class refuses
            pass
    return msg


def sample(name):
    """A value of the class `name` in which each field travels a value of
    its own, the same in every process."""
    return _settle(SAMPLES[name](tavik))


def _same(a, b, depth=0):
    if isinstance(a, float) and isinstance(b, float):
        return a == b or (math.isnan(a) and math.isnan(b))
    if isinstance(a, (list, tuple)) and isinstance(b, (list, tuple)):
        return len(a) == len(b) and all(_same(x, y, depth) for x, y in zip(a, b))
    if type(a) is type(b) and type(a).__name__ in SAMPLES:
        # A nested message (some properties answer a new message of their own
        # class, hence the depth bound).
        return depth > 2 or all(_same(getattr(a, p), getattr(b, p), depth + 1) for p in properties(type(a)))
    return a == b


def differences(a, b, skip_clock_stamps=False):
    """The properties whose values differ between two messages of one class."""
    assert type(a) is type(b)
    skip = CLOCK_STAMPS.get(type(a).__name__, set()) if skip_clock_stamps else set()
    return [p for p in properties(type(a)) if p not in skip and not _same(getattr(a, p), getattr(b, p))]
