// The message catalogue: every built-in message type, declared once.
//
// TAVIK_MESSAGE_CATALOGUE(X) calls X once per type, in catalogue order, with
//   X(Name, Module, Kind, Size, Align, TopicKind, PythonIndex, Built)
// - Name: the type's short name, also the name a topic stores in its header;
// - Module: the module path of the type (its type path is Module::Name);
// - Kind: Fixed (the memory image travels) or Serialized (the compact encoding
//   travels);
// - Size, Align: what a topic of the type records in its header;
// - TopicKind: the kind tag of the Python topic class (0 to 74 the typed
//   kinds, 79 the generic kind);
// - PythonIndex: the position of the type's Python class in the module's
//   registration order (kNoPythonClass for the generic message);
// - Built: 1 once the record type exists in C++ (its header is included by
//   "messages/all.hpp"), 0 before. Flipping it to 1 is what makes the
//   compile-time checks in catalogue.cpp and MessageTypeOf pick the type up.
//
// Everything else (the MessageId enumeration, the entry table, the topic-kind
// and Python-registration orders) is derived from this one table.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tavik::msg {

inline constexpr uint8_t kNoPythonClass = 0xFF;

// clang-format off
#define TAVIK_MESSAGE_CATALOGUE(X) \
    X(Accel,                    "tavik_types::math",                          Fixed,      56,    8, 17, 17, 1) \
    X(AccelStamped,             "tavik_types::math",                          Fixed,      96,    8, 18, 18, 1) \
    X(Point3,                   "tavik_types::math",                          Fixed,      24,    8, 11, 11, 1) \
    X(Pose2D,                   "tavik_types::math",                          Fixed,      32,    8,  1,  1, 1) \
    X(Pose3D,                   "tavik_types::math",                          Fixed,      64,    8,  2,  5, 1) \
    X(PoseStamped,              "tavik_types::math",                          Fixed,      104,   8, 14, 14, 1) \
    X(PoseWithCovariance,       "tavik_types::math",                          Fixed,      392,   8, 15, 15, 1) \
    X(Quaternion,               "tavik_types::math",                          Fixed,      32,    8, 12, 12, 1) \
    X(TransformStamped,         "tavik_types::math",                          Fixed,      64,    8, 13, 13, 1) \
    X(Twist,                    "tavik_types::math",                          Fixed,      56,    8,  9,  9, 1) \
    X(TwistWithCovariance,      "tavik_types::math",                          Fixed,      384,   8, 16, 16, 1) \
    X(Vector3,                  "tavik_types::math",                          Fixed,      24,    8, 10, 10, 1) \
    X(Clock,                    "tavik_types::time",                          Fixed,      40,    8,  7,  7, 1) \
    X(TimeReference,            "tavik_types::time",                          Fixed,      56,    8,  8,  8, 1) \
    X(DiagnosticReport,         "tavik_types::diagnostics",                   Fixed,      1600,  8, 65, 64, 1) \
    X(DiagnosticStatus,         "tavik_types::diagnostics",                   Fixed,      176,   8, 33, 33, 1) \
    X(DiagnosticValue,          "tavik_types::diagnostics",                   Fixed,      97,    1, 64, 63, 1) \
    X(EmergencyStop,            "tavik_types::diagnostics",                   Fixed,      112,   8, 34, 34, 1) \
    X(Heartbeat,                "tavik_types::diagnostics",                   Fixed,      72,    8, 32, 32, 1) \
    X(NodeHeartbeat,            "tavik_types::diagnostics",                   Fixed,      48,    8, 66, 65, 1) \
    X(ResourceUsage,            "tavik_types::diagnostics",                   Fixed,      72,    8, 35, 35, 1) \
    X(SafetyStatus,             "tavik_types::diagnostics",                   Fixed,      24,    8, 67, 66, 1) \
    X(GenericMessage,           "tavik_types::generic",                       Fixed,      4364,  4, 79, kNoPythonClass, 1) \
    X(BatteryState,             "tavik_robotics::messages::sensor",           Fixed,      104,   8, 26, 26, 1) \
    X(FluidPressure,            "tavik_robotics::messages::sensor",           Fixed,      56,    8, 30, 30, 1) \
    X(Illuminance,              "tavik_robotics::messages::sensor",           Fixed,      56,    8, 31, 31, 1) \
    X(Imu,                      "tavik_robotics::messages::sensor",           Fixed,      304,   8,  3,  2, 1) \
    X(JointState,               "tavik_robotics::messages::sensor",           Fixed,      912,   8,  6,  6, 1) \
    X(LaserScan,                "tavik_robotics::messages::sensor",           Fixed,      1480,  8,  5,  4, 1) \
    X(MagneticField,            "tavik_robotics::messages::sensor",           Fixed,      136,   8, 28, 28, 1) \
    X(NavSatFix,                "tavik_robotics::messages::sensor",           Fixed,      128,   8, 27, 27, 1) \
    X(Odometry,                 "tavik_robotics::messages::sensor",           Fixed,      736,   8,  4,  3, 1) \
    X(RangeSensor,              "tavik_robotics::messages::sensor",           Fixed,      32,    8, 25, 25, 1) \
    X(Temperature,              "tavik_robotics::messages::sensor",           Fixed,      56,    8, 29, 29, 1) \
    X(CameraInfo,               "tavik_robotics::messages::vision",           Fixed,      368,   8, 58, 58, 1) \
    X(CompressedImage,          "tavik_robotics::messages::vision",           Serialized, 80,    8, 57, 57, 1) \
    X(RegionOfInterest,         "tavik_robotics::messages::vision",           Fixed,      20,    4, 59, 59, 1) \
    X(StereoInfo,               "tavik_robotics::messages::vision",           Fixed,      752,   8, 60, 60, 1) \
    X(PlaneArray,               "tavik_robotics::messages::perception",       Fixed,      2128,  8, 56, 56, 1) \
    X(PlaneDetection,           "tavik_robotics::messages::perception",       Fixed,      128,   8, 55, 55, 1) \
    X(PointField,               "tavik_robotics::messages::perception",       Fixed,      28,    4, 54, 54, 1) \
    X(BoundingBox2D,            "tavik_robotics::messages::detection",        Fixed,      16,    4, 44, 44, 1) \
    X(BoundingBox3D,            "tavik_robotics::messages::detection",        Fixed,      48,    4, 45, 45, 1) \
    X(Detection,                "tavik_robotics::messages::detection",        Fixed,      72,    4, 46, 46, 1) \
    X(Detection3D,              "tavik_robotics::messages::detection",        Fixed,      104,   4, 47, 47, 1) \
    X(Landmark,                 "tavik_robotics::messages::landmark",         Fixed,      16,    4, 51, 51, 1) \
    X(Landmark3D,               "tavik_robotics::messages::landmark",         Fixed,      20,    1, 52, 52, 1) \
    X(LandmarkArray,            "tavik_robotics::messages::landmark",         Fixed,      40,    8, 53, 53, 1) \
    X(SegmentationMask,         "tavik_robotics::messages::segmentation",     Fixed,      64,    8, 48, 48, 1) \
    X(TrackedObject,            "tavik_robotics::messages::tracking",         Fixed,      96,    8, 49, 49, 1) \
    X(TrackingHeader,           "tavik_robotics::messages::tracking",         Fixed,      32,    8, 50, 50, 1) \
    X(AudioFrame,               "tavik_robotics::messages::audio",            Fixed,      19256, 8, 74, 73, 1) \
    X(JoystickInput,            "tavik_robotics::messages::joystick_msg",     Fixed,      72,    8, 42, 42, 1) \
    X(KeyboardInput,            "tavik_robotics::messages::keyboard_input_msg", Fixed,    72,    8, 43, 43, 1) \
    X(CmdVel,                   "tavik_robotics::messages::cmd_vel",          Fixed,      16,    8,  0,  0, 1) \
    X(DifferentialDriveCommand, "tavik_robotics::messages::control",          Fixed,      40,    8, 21, 21, 1) \
    X(JointCommand,             "tavik_robotics::messages::control",          Fixed,      928,   8, 24, 24, 1) \
    X(MotorCommand,             "tavik_robotics::messages::control",          Fixed,      56,    8, 19, 19, 1) \
    X(PidConfig,                "tavik_robotics::messages::control",          Fixed,      64,    8, 22, 22, 1) \
    X(ServoCommand,             "tavik_robotics::messages::control",          Fixed,      24,    8, 20, 20, 1) \
    X(TrajectoryPoint,          "tavik_robotics::messages::control",          Fixed,      136,   8, 23, 23, 1) \
    X(ContactInfo,              "tavik_robotics::messages::force",            Fixed,      136,   8, 38, 38, 1) \
    X(ForceCommand,             "tavik_robotics::messages::force",            Fixed,      224,   8, 37, 37, 1) \
    X(HapticFeedback,           "tavik_robotics::messages::force",            Fixed,      56,    8, 62, 62, 1) \
    X(ImpedanceParameters,      "tavik_robotics::messages::force",            Fixed,      208,   8, 61, 61, 1) \
    X(TactileArray,             "tavik_robotics::messages::force",            Serialized, 72,    8, 63, 74, 1) \
    X(WrenchStamped,            "tavik_robotics::messages::force",            Fixed,      112,   8, 36, 36, 1) \
    X(CostMap,                  "tavik_robotics::messages::navigation",       Serialized, 216,   8, 73, 72, 1) \
    X(GoalResult,               "tavik_robotics::messages::navigation",       Fixed,      104,   8, 40, 40, 1) \
    X(NavGoal,                  "tavik_robotics::messages::navigation",       Fixed,      72,    8, 39, 39, 1) \
    X(NavPath,                  "tavik_robotics::messages::navigation",       Fixed,      26720, 8, 69, 68, 1) \
    X(OccupancyGrid,            "tavik_robotics::messages::navigation",       Serialized, 176,   8, 72, 71, 1) \
    X(PathPlan,                 "tavik_robotics::messages::navigation",       Fixed,      3096,  8, 41, 41, 1) \
    X(VelocityObstacle,         "tavik_robotics::messages::navigation",       Fixed,      48,    8, 70, 69, 1) \
    X(VelocityObstacles,        "tavik_robotics::messages::navigation",       Fixed,      1552,  8, 71, 70, 1) \
    X(Waypoint,                 "tavik_robotics::messages::navigation",       Fixed,      104,   8, 68, 67, 1)
// clang-format on

// Expands `x` only for rows whose Built column is 1.
#define TAVIK_IF_BUILT_0(...)
#define TAVIK_IF_BUILT_1(...) __VA_ARGS__
#define TAVIK_IF_BUILT(built, ...) TAVIK_IF_BUILT_##built(__VA_ARGS__)

enum class MessageKind : uint8_t { Fixed, Serialized };

// One value per catalogue type, in catalogue order.
enum class MessageId : uint8_t {
#define TAVIK_X(Name, ...) Name,
    TAVIK_MESSAGE_CATALOGUE(TAVIK_X)
#undef TAVIK_X
};

struct CatalogueEntry {
    MessageId id;
    std::string_view name;       // short name, stored in topic headers
    std::string_view type_path;  // module path and name
    MessageKind kind;
    uint32_t size;
    uint32_t align;
    uint8_t topic_kind;
    uint8_t python_index;  // kNoPythonClass when the type has no Python class
    bool built;
};

inline constexpr std::array kCatalogue = {
#define TAVIK_X(Name, Module, Kind, Size, Align, TopicKind, PythonIndex, Built)                      \
    CatalogueEntry{MessageId::Name, #Name, Module "::" #Name, MessageKind::Kind, Size, Align, TopicKind, \
                   PythonIndex, Built == 1},
    TAVIK_MESSAGE_CATALOGUE(TAVIK_X)
#undef TAVIK_X
};

inline constexpr size_t kMessageTypeCount = kCatalogue.size();
// Kind tags 0 to 74 are the typed topic kinds; the generic kind carries
// GenericMessage.
inline constexpr size_t kTypedTopicKindCount = 75;
inline constexpr uint8_t kGenericTopicKind = 79;
inline constexpr size_t kPythonClassCount = 75;

constexpr const CatalogueEntry& catalogue_entry(MessageId id) { return kCatalogue[static_cast<size_t>(id)]; }

// The catalogue type of a short name, if there is one.
constexpr std::optional<MessageId> find_message(std::string_view name) {
    for (const auto& e : kCatalogue)
        if (e.name == name) return e.id;
    return std::nullopt;
}

// The typed topic kinds: element k is the type of kind tag k.
inline constexpr std::array<MessageId, kTypedTopicKindCount> kTopicKindOrder = [] {
    std::array<MessageId, kTypedTopicKindCount> out{};
    for (const auto& e : kCatalogue)
        if (e.topic_kind < kTypedTopicKindCount) out[e.topic_kind] = e.id;
    return out;
}();

// The Python message classes in registration order.
inline constexpr std::array<MessageId, kPythonClassCount> kPythonRegistrationOrder = [] {
    std::array<MessageId, kPythonClassCount> out{};
    for (const auto& e : kCatalogue)
        if (e.python_index != kNoPythonClass) out[e.python_index] = e.id;
    return out;
}();

// The type of a kind tag, if the tag is a typed kind.
constexpr std::optional<MessageId> message_of_topic_kind(uint8_t tag) {
    if (tag >= kTypedTopicKindCount) return std::nullopt;
    return kTopicKindOrder[tag];
}

}  // namespace tavik::msg
