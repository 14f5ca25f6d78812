"""What the 22 actuation and navigation classes share: registration in the
module's order, class options, text signatures, docstring summaries and
default topic names."""

import inspect
import weakref

import pytest

from tavik import _tavik

# name, topic name, first docstring line after the signature ("" for none)
CLASSES = [
    ("CmdVel", "cmd_vel", "Velocity command message for differential drive robots"),
    ("MotorCommand", "motor_cmd", "Motor command for direct motor control"),
    ("ServoCommand", "servo_cmd", "Servo command for position-controlled servos"),
    ("DifferentialDriveCommand", "diff_drive_cmd", "Differential drive motor commands"),
    ("PidConfig", "pid_config", "PID gains configuration"),
    ("TrajectoryPoint", "trajectory_point", "Trajectory point for path following"),
    ("JointCommand", "joint_cmd", "Joint command for multi-DOF systems"),
    ("WrenchStamped", "wrench", "Force/torque sensor reading (wrench with reference frame)"),
    ("ForceCommand", "force_cmd", "Force control command"),
    ("ContactInfo", "contact", "Contact detection information"),
    ("NavGoal", "nav_goal", "Navigation goal (target pose with tolerances)"),
    ("GoalResult", "nav_result", "Navigation goal result/feedback"),
    ("PathPlan", "path_plan", "Path plan with waypoints"),
    ("ImpedanceParameters", "impedance_parameters", ""),
    ("HapticFeedback", "haptic_feedback", ""),
    ("Waypoint", "waypoint", ""),
    ("NavPath", "nav_path", ""),
    ("VelocityObstacle", "velocity_obstacle", ""),
    ("VelocityObstacles", "velocity_obstacles", ""),
    ("OccupancyGrid", "occupancy_grid", ""),
    ("CostMap", "cost_map", ""),
    ("TactileArray", "tactile_array", "Tactile sensor array reading for contact-rich manipulation"),
]

SIGNATURES = {
    "MotorCommand": "(motor_id=0, mode=0, target=0.0, max_velocity=Ellipsis, max_acceleration=Ellipsis, "
                    "feed_forward=0.0, enable=True, timestamp_ns=0)",
    "PidConfig": "(kp=1.0, ki=0.0, kd=0.0, controller_id=0, integral_limit=Ellipsis, output_limit=Ellipsis, "
                 "anti_windup=True, timestamp_ns=0)",
    "VelocityObstacle": "(px=0.0, py_=0.0, vx=0.0, vy=0.0, radius=0.0, time_horizon=1.0, obstacle_id=0)",
    "NavGoal": "(x=0.0, y=0.0, theta=0.0, position_tolerance=0.1, angle_tolerance=0.1, timeout=30.0, timestamp_ns=0)",
    "CostMap": "(grid=Ellipsis, inflation_radius=0.55)",
    "ImpedanceParameters": "()",
}


def test_registered_in_order_as_the_message_classes():
    names = list(_tavik.__all__)
    positions = [names.index(name) for name, _, _ in CLASSES]
    order = [name for name, _, _ in sorted(CLASSES, key=lambda c: names.index(c[0]))]
    assert len(set(positions)) == 22
    # The module's fixed order interleaves these with other classes.
    expected = ("CmdVel MotorCommand ServoCommand DifferentialDriveCommand PidConfig TrajectoryPoint JointCommand "
                "WrenchStamped ForceCommand ContactInfo NavGoal GoalResult PathPlan ImpedanceParameters "
                "HapticFeedback Waypoint NavPath VelocityObstacle VelocityObstacles OccupancyGrid CostMap "
                "TactileArray").split()
    assert order == expected
    for name, _, _ in CLASSES:
        cls = getattr(_tavik, name)
        assert isinstance(cls, type) and cls.__name__ == name and cls.__module__ == "builtins"


@pytest.mark.parametrize("name, topic, summary", CLASSES)
def test_class_options(name, topic, summary):
    cls = getattr(_tavik, name)
    assert cls.__topic_name__ == topic
    assert (cls.__doc__ or "").split("\n")[0] == summary
    inspect.signature(cls)
    if name in SIGNATURES:
        assert str(inspect.signature(cls)) == SIGNATURES[name]
    with pytest.raises(TypeError):
        type("Derived", (cls,), {})


@pytest.mark.parametrize("name", [c[0] for c in CLASSES if c[0] != "CmdVel"])
def test_objects_have_no_dict_and_no_weak_references(name):
    obj = getattr(_tavik, name)()
    with pytest.raises(AttributeError):
        obj.not_a_property = 1
    with pytest.raises(TypeError):
        weakref.ref(obj)
    with pytest.raises(TypeError):
        obj < obj  # noqa: B015
