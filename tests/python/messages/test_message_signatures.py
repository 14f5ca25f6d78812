"""Text signatures and summary lines of the geometry, time, diagnostics and
safety classes, as inspect and help() show them."""

import inspect

import pytest

import tavik

CLASSES = [
    ("Pose2D", "(x, y, theta, timestamp_ns=0)", "2D pose message (position and orientation)"),
    ("Pose3D", "(x=0.0, y=0.0, z=0.0, qx=0.0, qy=0.0, qz=0.0, qw=1.0, timestamp_ns=0)",
     "3D pose (position + orientation) \u2014 POD-optimized"),
    ("Twist", "(linear_x=0.0, linear_y=0.0, linear_z=0.0, angular_x=0.0, angular_y=0.0, angular_z=0.0, "
     "timestamp_ns=0)", "Full 6-DOF velocity (linear + angular) for 3D robots"),
    ("Accel", "(linear_x=0.0, linear_y=0.0, linear_z=0.0, angular_x=0.0, angular_y=0.0, angular_z=0.0, "
     "timestamp_ns=0)", "3D acceleration (linear + angular)"),
    ("TransformStamped", "(tx=0.0, ty=0.0, tz=0.0, rx=0.0, ry=0.0, rz=0.0, rw=1.0, timestamp_ns=0)",
     "3D transform (translation + rotation)"),
    ("PoseStamped", "(x=0.0, y=0.0, z=0.0, qx=0.0, qy=0.0, qz=0.0, qw=1.0, frame_id='', timestamp_ns=0)",
     "3D pose with coordinate frame"),
    ("PoseWithCovariance", "(x=0.0, y=0.0, z=0.0, qx=0.0, qy=0.0, qz=0.0, qw=1.0, frame_id='', timestamp_ns=0)",
     "3D pose with 6x6 covariance matrix"),
    ("TwistWithCovariance", "(linear_x=0.0, linear_y=0.0, linear_z=0.0, angular_x=0.0, angular_y=0.0, "
     "angular_z=0.0, frame_id='', timestamp_ns=0)", "3D twist with 6x6 covariance matrix"),
    ("AccelStamped", "(linear_x=0.0, linear_y=0.0, linear_z=0.0, angular_x=0.0, angular_y=0.0, angular_z=0.0, "
     "frame_id='', timestamp_ns=0)", "3D acceleration with coordinate frame"),
    ("Clock", "(clock_ns=0, realtime_ns=0, sim_speed=1.0, paused=False, source=0, timestamp_ns=0)",
     "Clock / time synchronization message"),
    ("TimeReference", "(time_ref_ns=0, source='', offset_ns=0, timestamp_ns=0)",
     "External time reference for synchronization (GPS, NTP, PTP)"),
    ("Heartbeat", "(node_name='', node_id=0, timestamp_ns=0)", "System heartbeat message"),
    ("NodeHeartbeat", "(state=0, health=0)", ""),
    ("ResourceUsage", "(cpu_percent=0.0, memory_bytes=0, memory_percent=0.0, timestamp_ns=0)",
     "System resource usage message"),
    ("DiagnosticStatus", "(level=0, code=0, message='', component='', timestamp_ns=0)", "Diagnostic status message"),
    ("DiagnosticValue", "(key='', value='')", ""),
    ("DiagnosticReport", "(component='', level=0)", ""),
    ("EmergencyStop", "(engaged=True, reason='', timestamp_ns=0)",
     "Emergency stop message \u2014 critical safety signal"),
    ("SafetyStatus", "()", ""),
]

METHODS = [
    ("Pose2D.normalize_angle", "(self, /)"), ("Pose2D.origin", "()"), ("Pose3D.from_pose_2d", "(pose)"),
    ("Twist.new_2d", "(linear_x=0.0, angular_z=0.0)"), ("Clock.sim_time", "(sim_ns, speed)"),
    ("Clock.elapsed_since", "(self, /, earlier)"), ("TimeReference.correct_timestamp", "(self, /, local_ns)"),
    ("NodeHeartbeat.is_fresh", "(self, /, max_age_secs)"), ("DiagnosticStatus.warn", "(code, message)"),
    ("DiagnosticValue.float", "(key, value)"), ("DiagnosticReport.add_value", "(self, /, val)"),
    ("EmergencyStop.with_source", "(self, /, source)"), ("SafetyStatus.set_fault", "(self, /, code)"),
]


@pytest.mark.parametrize("name, signature, summary", CLASSES, ids=[c[0] for c in CLASSES])
def test_class_signature_summary_and_module(name, signature, summary):
    cls = getattr(tavik, name)
    assert str(inspect.signature(cls)) == signature
    assert cls.__doc__.split("\n")[0] == summary
    assert cls.__module__ == "builtins" and cls.__name__ == name
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


@pytest.mark.parametrize("path, signature", METHODS, ids=[m[0] for m in METHODS])
def test_method_signatures(path, signature):
    cls, name = path.split(".")
    assert str(inspect.signature(getattr(getattr(tavik, cls), name))) == signature
