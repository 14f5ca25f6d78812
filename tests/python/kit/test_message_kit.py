"""What every message class shares: argument matching and conversion errors
with their notes, properties, representation, equality and hashing, class
options, text signatures and registration order."""

import inspect
import math
import weakref

import pytest

from tavik import _tavik
from tavik._tavik import CmdVel, Point3, Quaternion, Vector3

REGISTRATION_ORDER = """
CmdVel Pose2D Imu Odometry LaserScan Pose3D JointState Clock TimeReference Twist Vector3 Point3
Quaternion TransformStamped PoseStamped PoseWithCovariance TwistWithCovariance Accel AccelStamped
MotorCommand ServoCommand DifferentialDriveCommand PidConfig TrajectoryPoint JointCommand RangeSensor
BatteryState NavSatFix MagneticField Temperature FluidPressure Illuminance Heartbeat DiagnosticStatus
EmergencyStop ResourceUsage WrenchStamped ForceCommand ContactInfo NavGoal GoalResult PathPlan
JoystickInput KeyboardInput BoundingBox2D BoundingBox3D Detection Detection3D SegmentationMask
TrackedObject TrackingHeader Landmark Landmark3D LandmarkArray PointField PlaneDetection PlaneArray
CompressedImage CameraInfo RegionOfInterest StereoInfo ImpedanceParameters HapticFeedback
DiagnosticValue DiagnosticReport NodeHeartbeat SafetyStatus Waypoint NavPath VelocityObstacle
VelocityObstacles OccupancyGrid CostMap AudioFrame TactileArray
""".split()

BUILT = [CmdVel, Vector3, Point3, Quaternion]


class Index:
    """An int-like object: only __index__."""

    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


class Real:
    """A float-like object: only __float__."""

    def __float__(self):
        return 2.5


def test_registration_follows_the_fixed_order():
    assert len(REGISTRATION_ORDER) == 75
    names = list(_tavik.__all__)
    registered = [n for n in names if n in REGISTRATION_ORDER]
    assert registered == [n for n in REGISTRATION_ORDER if n in registered]
    for cls in BUILT:
        assert cls.__name__ in registered
        assert getattr(_tavik, cls.__name__) is cls
    # After the submodules and before the exception types.
    assert names.index(registered[-1]) < names.index("TavikNotFoundError")


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: Point3(1, 2, 3, 4), "Point3.__new__() takes from 0 to 3 positional arguments but 4 were given"),
        (lambda: Point3(q=1), "Point3.__new__() got an unexpected keyword argument 'q'"),
        (lambda: Point3(1, x=2), "Point3.__new__() got multiple values for argument 'x'"),
        (lambda: CmdVel(), "CmdVel.__new__() missing 2 required positional arguments: 'linear' and 'angular'"),
        (lambda: CmdVel(1.0), "CmdVel.__new__() missing 1 required positional argument: 'angular'"),
        (lambda: CmdVel(angular=1.0), "CmdVel.__new__() missing 1 required positional argument: 'linear'"),
        (lambda: CmdVel(1, 2, 3, 4), "CmdVel.__new__() takes from 2 to 3 positional arguments but 4 were given"),
        (lambda: CmdVel(1, 2, bogus=3), "CmdVel.__new__() got an unexpected keyword argument 'bogus'"),
        (lambda: Vector3().dot(), "Vector3.dot() missing 1 required positional argument: 'other'"),
        (lambda: Vector3().dot(Vector3(), Vector3()), "Vector3.dot() takes 1 positional arguments but 2 were given"),
        (lambda: Vector3().cross(o=Vector3()), "Vector3.cross() got an unexpected keyword argument 'o'"),
        (lambda: CmdVel.zero(1), "CmdVel.zero() takes 0 positional arguments but 1 was given"),
        (lambda: Vector3().magnitude(1, 2), "Vector3.magnitude() takes 0 positional arguments but 2 were given"),
        (lambda: Quaternion.from_euler(1, 2, 3, 4),
         "Quaternion.from_euler() takes from 0 to 3 positional arguments but 4 were given"),
        (lambda: Quaternion.from_euler(1, roll=2), "Quaternion.from_euler() got multiple values for argument 'roll'"),
        (lambda: CmdVel.__new__(CmdVel, 1), "CmdVel.__new__() missing 1 required positional argument: 'angular'"),
    ],
)
def test_argument_matching_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message
    assert not getattr(info.value, "__notes__", None)


@pytest.mark.parametrize(
    "call, error, text, param",
    [
        (lambda: CmdVel("1", 0), TypeError, None, "linear"),
        (lambda: CmdVel(0, None), TypeError, None, "angular"),
        (lambda: CmdVel(1, 2, -1), OverflowError, None, "timestamp_ns"),
        (lambda: CmdVel(1, 2, 2**64), OverflowError, None, "timestamp_ns"),
        (lambda: CmdVel(1, 2, 1.5), TypeError, None, "timestamp_ns"),
        (lambda: CmdVel(1, 2, timestamp_ns="7"), TypeError, None, "timestamp_ns"),
        (lambda: Point3(x="a"), TypeError, None, "x"),
        (lambda: Point3(1, 2, 10**400), OverflowError, None, "z"),
        (lambda: Quaternion(w=[1]), TypeError, None, "w"),
        (lambda: Quaternion.from_euler(yaw="a"), TypeError, None, "yaw"),
        (lambda: Vector3().dot(Point3()), TypeError, "'Point3' object is not an instance of 'Vector3'", "other"),
        (lambda: Vector3().cross(None), TypeError, "'None' is not an instance of 'Vector3'", "other"),
        (lambda: Vector3().dot((1, 2, 3)), TypeError, "'tuple' object is not an instance of 'Vector3'", "other"),
        (lambda: Point3().distance_to(Vector3()), TypeError, "'Vector3' object is not an instance of 'Point3'",
         "other"),
    ],
)
def test_conversion_errors_carry_the_parameter_note(call, error, text, param):
    with pytest.raises(error) as info:
        call()
    assert type(info.value) is error
    if text is not None:
        assert str(info.value) == text
    assert info.value.__notes__ == [f"while processing '{param}'"]


@pytest.mark.parametrize(
    "make, attr, expected",
    [
        (lambda: CmdVel(1, True), "angular", 1.0),
        (lambda: CmdVel(Real(), 0), "linear", 2.5),
        (lambda: CmdVel(Index(3), 0), "linear", 3.0),
        (lambda: CmdVel(0.1, 0), "linear", 0.10000000149011612),
        (lambda: CmdVel(1e39, 0), "linear", math.inf),
        (lambda: CmdVel(-1e39, 0), "linear", -math.inf),
        (lambda: CmdVel(0, 0, 2**64 - 1), "timestamp_ns", 2**64 - 1),
        (lambda: CmdVel(0, 0, Index(42)), "timestamp_ns", 42),
        (lambda: CmdVel(0, 0, True), "timestamp_ns", 1),
        (lambda: Point3(x=10**20), "x", 1e20),
        (lambda: Point3(z=Real()), "z", 2.5),
        (lambda: Quaternion(), "w", 1.0),
    ],
)
def test_accepted_conversions(make, attr, expected):
    assert getattr(make(), attr) == expected


def test_f32_field_keeps_nan():
    assert math.isnan(CmdVel(math.nan, 0).linear)


@pytest.mark.parametrize(
    "obj, attr, good, bad, error",
    [
        (Point3(1, 2, 3), "x", 5.0, "x", TypeError),
        (CmdVel(1.5, 0.5), "linear", 0.25, "fast", TypeError),
        (CmdVel(1.5, 0.5, 9), "timestamp_ns", 2**64 - 1, -1, OverflowError),
        (Quaternion(), "w", -1.0, None, TypeError),
    ],
)
def test_property_write_converts_first_and_names_v(obj, attr, good, bad, error):
    setattr(obj, attr, good)
    assert getattr(obj, attr) == good
    with pytest.raises(error) as info:
        setattr(obj, attr, bad)
    assert info.value.__notes__ == ["while processing 'v'"]
    assert getattr(obj, attr) == good


@pytest.mark.parametrize("cls, attr", [(Point3, "x"), (CmdVel, "linear"), (Quaternion, "w"), (Vector3, "z")])
def test_properties_cannot_be_deleted_and_no_other_attributes_exist(cls, attr):
    obj = cls(1, 2)
    with pytest.raises(AttributeError) as info:
        delattr(obj, attr)
    assert str(info.value) == "property has no deleter"
    with pytest.raises(AttributeError):
        obj.foo = 1
    with pytest.raises(AttributeError):
        obj.__dict__


@pytest.mark.parametrize("cls", BUILT)
def test_class_options(cls):
    assert cls.__module__ == "builtins"
    assert cls.__qualname__ == cls.__name__
    assert cls.__bases__ == (object,)
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    obj = cls(1, 2)
    with pytest.raises(TypeError):
        weakref.ref(obj)
    assert repr(obj) == str(obj)


@pytest.mark.parametrize(
    "target, signature, summary",
    [
        (CmdVel, "(linear, angular, timestamp_ns=0)", "Velocity command message for differential drive robots"),
        (Vector3, "(x=0.0, y=0.0, z=0.0)", "3D vector"),
        (Point3, "(x=0.0, y=0.0, z=0.0)", "3D point"),
        (Quaternion, "(x=0.0, y=0.0, z=0.0, w=1.0)", "Quaternion orientation (x, y, z, w)"),
        (CmdVel.zero, "()", "Stop command: zero linear and angular velocity."),
        (Vector3.zero, "()", None),
        (Point3.origin, "()", None),
        (Quaternion.identity, "()", None),
        (Quaternion.from_euler, "(roll=0.0, pitch=0.0, yaw=0.0)", None),
        (Vector3(1, 2, 3).dot, "(other)", None),
        (Point3().distance_to, "(other)", None),
        (Quaternion().normalize, "()", None),
    ],
)
def test_text_signatures_and_summaries(target, signature, summary):
    assert str(inspect.signature(target)) == signature
    assert "--" not in target.__doc__
    if summary is not None:
        assert target.__doc__.splitlines()[0] == summary


def test_topic_name_is_a_class_attribute():
    assert CmdVel.__topic_name__ == "cmd_vel"
    assert CmdVel(0, 0).__topic_name__ == "cmd_vel"
    assert type(CmdVel.__dict__["__topic_name__"]) is str
    for cls in (Vector3, Point3, Quaternion):
        assert not hasattr(cls, "__topic_name__")


@pytest.mark.parametrize(
    "obj, text",
    [
        (Point3(math.nan, -0.0, 1.0005), "Point3(NaN, -0.000, 1.000)"),
        (Point3(2.0005, 0.0625, -math.inf), "Point3(2.001, 0.062, -inf)"),
        (Vector3(math.inf, 1e20, -1e-9), "Vector3(inf, 100000000000000000000.000, -0.000)"),
        (Quaternion(0, 0, 0.70710678, 0.70710678), "Quaternion(0.000, 0.000, 0.707, 0.707)"),
        (CmdVel(1.5, -0.25, 7), "CmdVel(linear=1.500, angular=-0.250, timestamp_ns=7)"),
        (CmdVel(math.nan, 0.0005, 2**64 - 1), "CmdVel(linear=NaN, angular=0.001, timestamp_ns=18446744073709551615)"),
    ],
)
def test_representation(obj, text):
    assert repr(obj) == text


@pytest.mark.parametrize(
    "a, b, equal",
    [
        (Point3(1, 2, 3), Point3(1, 2, 3 + 1e-10), True),
        (Point3(1, 2, 3), Point3(1, 2, 3.001), False),
        (Point3(1, 2, 3), Vector3(1, 2, 3), False),
        (Point3(1, 2, 3), (1, 2, 3), False),
        (Vector3(1, 2, 3), Vector3(1, 2, 3), True),
        (Quaternion(0, 0, 0, 1), Quaternion(0, 0, 1e-10, 1), True),
        (Quaternion(0, 0, 0, 1), Quaternion(0, 0, 0, 1 + 2e-9), False),
        (CmdVel(1.0, 0.5, 10), CmdVel(1.0000005, 0.5, 99), True),
        (CmdVel(1.0, 0.5), CmdVel(1.00001, 0.5), False),
        (CmdVel(1.0, 0.5), CmdVel(1.0, 0.50001), False),
        (CmdVel(1, 2), 1, False),
        (CmdVel(math.nan, 0), CmdVel(math.nan, 0), False),
    ],
)
def test_equality(a, b, equal):
    assert (a == b) is equal
    assert (a != b) is (not equal)
    assert (b == a) is equal


@pytest.mark.parametrize("obj", [Point3(math.nan), Vector3(0, math.nan), Quaternion(w=math.nan), CmdVel(0, math.nan)])
def test_nan_is_unequal_to_itself(obj):
    assert not (obj == obj)
    assert obj != obj


@pytest.mark.parametrize("cls", BUILT)
def test_classes_with_equality_are_unhashable_and_unordered(cls):
    a, b = cls(1, 2), cls(1, 2)
    with pytest.raises(TypeError):
        hash(a)
    with pytest.raises(TypeError):
        {a}
    for op in ("__lt__", "__le__", "__gt__", "__ge__"):
        assert getattr(a, op)(b) is NotImplemented
    with pytest.raises(TypeError):
        a < b


def test_getters_return_new_values_and_objects_are_independent():
    a = Vector3(1, 2, 3)
    b = Vector3.zero()
    c = Vector3.zero()
    assert b is not c
    b.x = 5
    assert c.x == 0.0 and a.x == 1.0
    n = a.normalized()
    assert n is not a and a.x == 1.0
