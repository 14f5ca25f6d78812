// Sensing and perception classes holding values that only another sender can
// produce (counts beyond a fixed array, names without terminator or not valid
// UTF-8, codes the classes never write, a known battery charge), and the
// fields the classes fill for a topic without showing them. Values are wrapped
// and copied out through the same calls the topic layer uses.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "messages/audio.hpp"
#include "messages/compressed_image.hpp"
#include "messages/detection.hpp"
#include "messages/input.hpp"
#include "messages/perception.hpp"
#include "messages/segmentation.hpp"
#include "messages/sensor.hpp"
#include "messages/tracking.hpp"
#include "python/messages/msg_api.hpp"
#include "python/messages/msg_classes.hpp"
#include "embedded_python.hpp"

namespace {

using namespace tavik;
using namespace tavik::py;
using namespace tavik::test::python;

// Checks the Python sensing and perception classes against raw structs holding values that only
// another sender could write. Examples are counts beyond a fixed array, text without a terminator
// or with bytes that are not valid UTF-8, and codes outside the known set. One embedded
// interpreter with these classes registered serves every test. Each test binds a struct to a
// Python name with receive and evaluates expressions on it with run_cases. Some tests go the other
// way, using built to evaluate an expression and copy the result back into a struct so its
// unexposed fields can be checked.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new Interpreter({
    &PyPlaneDetection, &PyMagneticField, &PyOdometry, &PyLaserScan, &PyNavSatFix, &PyBoundingBox3D, &PyDetection3D,
    &PyDetectionMsg, &PyKeyboardInput}));

// A joint_count of 200 is capped at the 16 stored joints, both in len and in every list. Names
// that fill all 32 bytes read whole. position('p' * 32) finds joint 15, because 'a' + 15 is 'p',
// and so returns 15.0.
TEST(ReceivedSensing, JointStateCountingMoreThanSixteenStaysWithinItsArrays) {
    msg::JointState js{};
    js.joint_count = 200;
    for (std::size_t i = 0; i < msg::JointState::kMaxJoints; ++i) {
        std::memset(js.names[i], 'a' + int(i), sizeof js.names[i]);  // no terminator: all 32 bytes
        js.positions[i] = double(i);
    }
    receive("js", js);
    run_cases({
        {"len(js)", "16"},
        {"len(js.names)", "16"},
        {"js.names[0] == 'a' * 32", "True"},
        {"len(js.positions), len(js.velocities), len(js.efforts)", "(16, 16, 16)"},
        {"js.position('p' * 32)", "15.0"},
        {"repr(js).startswith('JointState(16 joints: [aaaa')", "True"},
    });
}

TEST(ReceivedSensing, JointNamesThatAreNotUtf8KeepTheirPlace) {
    msg::JointState js{};
    js.joint_count = 3;
    std::memcpy(js.names[0], "hip", 3);
    js.names[1][0] = 0xff;
    js.names[1][1] = 'x';
    std::memcpy(js.names[2], "knee", 4);
    js.positions[0] = 1.0;
    js.positions[1] = 2.0;
    js.positions[2] = 3.0;
    receive("js", js);
    run_cases({
        {"js.names", "['hip', '\xEF\xBF\xBD" "x', 'knee']"},
        {"dict(zip(js.names, js.positions))['knee']", "3.0"},
        {"js.position('\\ufffdx')", "2.0"},
        {"[js.position(n) for n in js.names] == js.positions", "True"},
        {"js.position('knee')", "3.0"},
        {"repr(js)", "'JointState(3 joints: [hip, \xEF\xBF\xBD" "x, knee], timestamp_ns=0)'"},
    });
}

// num_samples claims 10000, but only the 4800 stored samples are listed, with index 4799 last.
// frame_count is 10000 / 2 channels = 5000. duration_ms is 5000 frames / 1000 Hz × 1000 = 5000.0.
// A lone UTF-8 lead byte makes frame_id read as empty.
TEST(ReceivedSensing, AudioFrameListsAtMostItsStoredSamples) {
    msg::AudioFrame frame{};
    frame.num_samples = 10000;
    frame.sample_rate = 1000;
    frame.channels = 2;
    frame.samples[4799] = 0.5f;
    frame.frame_id[0] = 0xc3;  // a lead byte alone
    receive("a", frame);
    run_cases({
        {"len(a.samples), a.num_samples, a.samples[-1]", "(4800, 10000, 0.5)"},
        {"a.frame_id", "''"},
        {"a.frame_count, a.duration_ms", "(5000, 5000.0)"},
    });
}

// Because "full" still reads 'c' * 32 after det is changed and bound again as "bad", receive must
// keep its own copy. Strict fields read as empty on one bad byte, unlike joint names. An unknown
// track state of 7 or mask type of 5 matches none of the predicates, and the mask's repr shows it
// as unknown.
TEST(ReceivedSensing, StrictNamesReadEmptyAndFullFieldsReadWhole) {
    msg::Detection det{};
    std::memset(det.class_name, 'c', sizeof det.class_name);
    receive("full", det);
    det.class_name[3] = 0xfe;
    receive("bad", det);
    msg::TrackedObject track{};
    std::memset(track.class_name, 't', sizeof track.class_name);
    track.state = 7;
    receive("track", track);
    msg::SegmentationMask mask{};
    mask.mask_type = 5;
    mask.frame_id[0] = 0x80;
    receive("mask", mask);
    run_cases({
        {"full.class_name == 'c' * 32", "True"},
        {"bad.class_name, repr(bad)", "('', \"Detection('', conf=0.00, bbox=(0, 0, 0, 0))\")"},
        {"track.class_name == 't' * 16", "True"},
        {"track.is_tentative(), track.is_confirmed(), track.is_deleted()", "(False, False, False)"},
        {"repr(mask)", "'SegmentationMask(0x0, unknown, 0 classes)'"},
        {"mask.is_semantic(), mask.is_instance(), mask.is_panoptic()", "(False, False, False)"},
        {"mask.frame_id", "''"},
    });
}

TEST(ReceivedSensing, CodesAndChargesOnlyOtherSendersWrite) {
    msg::PointField field{};
    // An unknown datatype of 200 reads back as 0, and the repr shows dtype=0 as well.
    field.datatype = 200;
    field.count = 3;
    receive("f", field);
    // time_remaining for charge 10 and current -5 is expected to be 7200.0, which matches 10 / 5 ×
    // 3600. A current of -1e-10 is treated as idle and gives None.
    msg::BatteryState battery = msg::BatteryState::create(12.0f, 50.0f);
    battery.charge = 10.0f;
    battery.current = -5.0f;
    battery.cell_count = 200;  // not exposed, never indexed
    receive("b", battery);
    battery.current = -1e-10f;
    receive("idle", battery);
    run_cases({
        {"f.datatype, f.field_size(), repr(f)", "(0, 12, \"PointField('', offset=0, dtype=0, count=3)\")"},
        {"b.time_remaining()", "7200.0"},
        {"idle.time_remaining()", "None"},
    });
}

// Values built in Python fill fields they never show. Magnetic covariance entries are -1.0.
// Odometry stamps its nested pose and twist while keeping the outer stamp it was given. LaserScan,
// NavSatFix and PlaneDetection get the fixed defaults checked below, and padding comes out zero.
TEST(ReceivedSensing, BuiltValuesCarryTheFieldsTheyDoNotShow) {
    auto mag = built<msg::MagneticField>("MagneticField(1.0, 2.0, 3.0)");
    for (double c : mag.magnetic_field_covariance) EXPECT_EQ(c, -1.0);
    EXPECT_EQ(mag.frame_id[0], 0);

    auto odom = built<msg::Odometry>("Odometry(1.0, timestamp_ns=5)");
    EXPECT_GT(odom.pose.timestamp_ns, 0u);
    EXPECT_GT(odom.twist.timestamp_ns, 0u);
    EXPECT_EQ(odom.timestamp_ns, 5u);

    // The walrus binds o among the interpreter's globals, and the list's last element is o after
    // set_frames has run. The next expression reuses that same object.
    auto framed = built<msg::Odometry>("[o := Odometry(), o.set_frames('odometry', 'base_link'), o][2]");
    EXPECT_STREQ(reinterpret_cast<const char*>(framed.frame_id), "odometry");
    EXPECT_STREQ(reinterpret_cast<const char*>(framed.child_frame_id), "base_link");
    // A shorter name ends with its NUL; the older bytes after it stay.
    auto renamed = built<msg::Odometry>("[o.set_frames('map', 'b'), o][1]");
    // The old frame_id was "odometry". After "map" and its NUL are written, byte 4 is still the
    // 'e' of the old name.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(renamed.frame_id), 5), std::string("map\0e", 5));

    auto scan = built<msg::LaserScan>("LaserScan()");
    EXPECT_EQ(scan.scan_time, 0.1f);
    EXPECT_EQ(scan.time_increment, 0.0f);

    auto fix = built<msg::NavSatFix>("NavSatFix()");
    EXPECT_EQ(fix.vdop, 99.9f);
    EXPECT_EQ(fix.position_covariance_type, 0);

    auto box = built<msg::BoundingBox3D>("BoundingBox3D.with_rotation(1, 2, 3, 4, 5, 6, 7, 8, 9)");
    for (float p : box._pad) EXPECT_EQ(p, 0.0f);

    auto key = built<msg::KeyboardInput>("KeyboardInput('a', 1, True, 7)");
    for (auto b : key._padding) EXPECT_EQ(b, 0);

    auto plane = built<msg::PlaneDetection>("PlaneDetection(1, 2, 3, 4)");
    EXPECT_EQ(plane.size[0], 0.0);
    EXPECT_EQ(plane.plane_type[0], 0);
}

// with_velocity returns a copy that changes only the velocity. Roll, a padding float and
// instance_id, none of which it can set, carry over from the received struct.
TEST(ReceivedSensing, CopiesKeepWhatTheyDoNotChange) {
    msg::Detection3D det{};
    det.bbox.roll = 0.5f;
    det.bbox._pad[1] = 2.0f;
    det.instance_id = 9;
    receive("d3", det);
    auto moved = built<msg::Detection3D>("d3.with_velocity(1, 2, 3)");
    EXPECT_EQ(moved.bbox.roll, 0.5f);
    EXPECT_EQ(moved.bbox._pad[1], 2.0f);
    EXPECT_EQ(moved.instance_id, 9u);
    EXPECT_EQ(moved.velocity_z, 3.0f);
}

// The format's 8 bytes, which have no terminator, read whole as 'jpegjpeg'. The 102400-byte
// payload (100 × 1024) reads back as (i × 7) & 255 per byte. The repr shows 320x0 because height
// was never set.
TEST(ReceivedSensing, CompressedImageOwnsItsBytes) {
    msg::CompressedImage image{};
    std::memcpy(image.format, "jpegjpeg", 8);  // no terminator
    image.data.assign(100 * 1024, 0);
    for (std::size_t i = 0; i < image.data.size(); ++i) image.data[i] = static_cast<std::uint8_t>(i * 7);
    image.width = 320;
    receive("img", image);
    run_cases({
        {"img.format, img.data_len(), img.width", "('jpegjpeg', 102400, 320)"},
        {"img.data == bytes((i * 7) & 255 for i in range(102400))", "True"},
        {"repr(img)", "'CompressedImage(jpegjpeg, 320x0, 102400 bytes)'"},
    });
    // The copy's payload must match byte for byte. Assigning new bytes replaces the whole payload
    // with those 3 bytes and leaves frame_id zeroed.
    auto copy = built<msg::CompressedImage>("img");
    EXPECT_EQ(copy.data, image.data);
    auto replaced = built<msg::CompressedImage>("[setattr(img, 'data', b'xyz'), img][1]");
    EXPECT_EQ(replaced.data, (PayloadBytes{'x', 'y', 'z'}));
    EXPECT_EQ(replaced.frame_id[0], 0);
}

}  // namespace
