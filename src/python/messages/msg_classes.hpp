// The 75 message classes, each named after its catalogue type with the prefix
// "Py" (four end in "Msg", so as not to clash with the perception classes of
// the same Python names). Each is defined, with its table, in its own binding
// file; the declarations are weak so that a class not bound yet is simply a
// null address, and registration skips it. A new class therefore joins the
// module by being defined: nothing else changes.
//
// Listed in registration order (the order users see in `__all__`); the
// catalogue's Python index column holds the same order and is checked against
// this list at compile time in msg_registry.cpp.
#pragma once

#include "python/kit/kit.hpp"
#include "python/kit/msg_class.hpp"

// clang-format off
#define TAVIK_PY_MESSAGE_CLASSES(X) \
    X(CmdVel, PyCmdVel) X(Pose2D, PyPose2D) X(Imu, PyImu) X(Odometry, PyOdometry) \
    X(LaserScan, PyLaserScan) X(Pose3D, PyPose3D) X(JointState, PyJointState) X(Clock, PyClock) \
    X(TimeReference, PyTimeReference) X(Twist, PyTwist) X(Vector3, PyVector3) X(Point3, PyPoint3) \
    X(Quaternion, PyQuaternion) X(TransformStamped, PyTransformStamped) X(PoseStamped, PyPoseStamped) \
    X(PoseWithCovariance, PyPoseWithCovariance) X(TwistWithCovariance, PyTwistWithCovariance) \
    X(Accel, PyAccel) X(AccelStamped, PyAccelStamped) X(MotorCommand, PyMotorCommand) \
    X(ServoCommand, PyServoCommand) X(DifferentialDriveCommand, PyDifferentialDriveCommand) \
    X(PidConfig, PyPidConfig) X(TrajectoryPoint, PyTrajectoryPoint) X(JointCommand, PyJointCommand) \
    X(RangeSensor, PyRangeSensor) X(BatteryState, PyBatteryState) X(NavSatFix, PyNavSatFix) \
    X(MagneticField, PyMagneticField) X(Temperature, PyTemperature) X(FluidPressure, PyFluidPressure) \
    X(Illuminance, PyIlluminance) X(Heartbeat, PyHeartbeat) X(DiagnosticStatus, PyDiagnosticStatus) \
    X(EmergencyStop, PyEmergencyStop) X(ResourceUsage, PyResourceUsage) X(WrenchStamped, PyWrenchStamped) \
    X(ForceCommand, PyForceCommand) X(ContactInfo, PyContactInfo) X(NavGoal, PyNavGoal) \
    X(GoalResult, PyGoalResult) X(PathPlan, PyPathPlan) X(JoystickInput, PyJoystickInput) \
    X(KeyboardInput, PyKeyboardInput) X(BoundingBox2D, PyBoundingBox2DMsg) X(BoundingBox3D, PyBoundingBox3D) \
    X(Detection, PyDetectionMsg) X(Detection3D, PyDetection3D) X(SegmentationMask, PySegmentationMask) \
    X(TrackedObject, PyTrackedObjectMsg) X(TrackingHeader, PyTrackingHeader) X(Landmark, PyLandmarkMsg) \
    X(Landmark3D, PyLandmark3D) X(LandmarkArray, PyLandmarkArray) X(PointField, PyPointField) \
    X(PlaneDetection, PyPlaneDetection) X(PlaneArray, PyPlaneArray) X(CompressedImage, PyCompressedImage) \
    X(CameraInfo, PyCameraInfo) X(RegionOfInterest, PyRegionOfInterest) X(StereoInfo, PyStereoInfo) \
    X(ImpedanceParameters, PyImpedanceParameters) X(HapticFeedback, PyHapticFeedback) \
    X(DiagnosticValue, PyDiagnosticValue) X(DiagnosticReport, PyDiagnosticReport) \
    X(NodeHeartbeat, PyNodeHeartbeat) X(SafetyStatus, PySafetyStatus) X(Waypoint, PyWaypoint) \
    X(NavPath, PyNavPath) X(VelocityObstacle, PyVelocityObstacle) X(VelocityObstacles, PyVelocityObstacles) \
    X(OccupancyGrid, PyOccupancyGrid) X(CostMap, PyCostMap) X(AudioFrame, PyAudioFrame) \
    X(TactileArray, PyTactileArray)
// clang-format on

namespace tavik::py {

#define TAVIK_X(Name, Impl) [[gnu::weak]] extern const MsgClass Impl;
TAVIK_PY_MESSAGE_CLASSES(TAVIK_X)
#undef TAVIK_X

// Add every bound class to the module and its `__all__`, in registration
// order. Throws nb::python_error on the first failure; classes added before
// it stay on the module.
void register_message_classes(nb::module_& m);

}  // namespace tavik::py
