// Geometry, time, diagnostics and safety classes holding values that only
// another sender can produce (invalid UTF-8, flags the classes never set,
// stamps in the future), and the records the classes hand to a topic (nested
// time stamps). Values are wrapped and copied out through the same calls the
// topic layer uses; counts beyond a list are in test_msg_received_counts.cpp.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "messages/diagnostics.hpp"
#include "messages/geometry.hpp"
#include "messages/time.hpp"
#include "python/messages/msg_api.hpp"
#include "python/messages/msg_classes.hpp"
#include "embedded_python.hpp"
#include "python/messages/msg_clock.hpp"

namespace {

using namespace tavik;
using namespace tavik::py;
using namespace tavik::test::python;

// Checks the Python geometry, time, diagnostics and safety classes against raw C structs that the
// classes themselves would never fill in this way. A global test environment starts one embedded
// interpreter with the listed classes registered, and every test runs in that interpreter. Each
// test fills a struct and binds it to a Python name with receive. It then checks expressions on
// that name with run_cases or eval, so the receive must come first. Going the other way, built
// evaluates a Python expression and copies the resulting value back into a struct, as the topic
// layer would.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(
    new Interpreter({&PyTwistWithCovariance, &PyAccelStamped, &PyPoseWithCovariance, &PyPoseStamped, &PyEmergencyStop,
                     &PyClock, &PyTimeReference}));

// Reads CLOCK_REALTIME as nanoseconds since the epoch, for example 2 s and 5 ns give
// 2'000'000'005. The tests take a reading before and after building a value, so that a stamp set
// during construction can be checked to lie between the two.
std::uint64_t now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

// The name fills all 32 bytes with no terminator, and len still reads 32. After update(1.5), the
// expected tuple shows the sequence wrapped from UINT64_MAX to 0, uptime set to 1.5, and alive
// left False.
TEST(ReceivedValues, HeartbeatsFromOtherSenders) {
    msg::Heartbeat beat{};
    std::memset(beat.node_name, 'n', sizeof beat.node_name);
    beat.sequence = UINT64_MAX;
    beat.alive = 0;
    receive("h", beat);
    run_cases({
        {"h.alive", "False"},
        {"len(h.node_name)", "32"},
        {"h.update(1.5)", "None"},
        {"(h.sequence, h.uptime, h.alive)", "(0, 1.5, False)"},  // the sequence wraps
    });
    msg::NodeHeartbeat node{};
    node.heartbeat_timestamp = UINT64_MAX;  // in the future
    node.last_tick_timestamp = 12;
    receive("n", node);
    // A heartbeat stamped ahead of the current time counts as fresh even when the allowed age is
    // zero.
    run_cases({
        {"n.is_fresh(0)", "True"},
        {"n.last_tick_timestamp", "12"},
    });
}

// The byte 0xff makes the source invalid UTF-8, so it reads as an empty string rather than as 'g'.
// The repr shows an empty source, and the value compares equal to TimeReference(1).
TEST(ReceivedValues, TimeReferenceSourceThatIsNotUtf8ReadsEmpty) {
    msg::TimeReference ref{};
    ref.time_ref_ns = 1;
    ref.source[0] = 'g';
    ref.source[1] = 0xff;
    receive("t", ref);
    run_cases({
        {"t.source", "''"},
        {"repr(t)", "'TimeReference(time_ref_ns=1, source=\"\", offset_ns=0, timestamp_ns=0)'"},
        {"t == TimeReference(1)", "True"},
    });
    msg::Clock clock{};
    clock.paused = 2;  // any non-zero byte is set
    clock.source = 200;
    receive("c", clock);
    // A source code of 200 passes through as a plain number.
    run_cases({{"(c.paused, c.is_paused(), c.source)", "(True, True, 200)"}});
}

// Neither auto_reset nor timestamp_ns can be changed from the with_source call, yet the copy it
// returns must carry both of them through unchanged.
TEST(ReceivedValues, EmergencyStopKeepsWhatItDoesNotShow) {
    msg::EmergencyStop stop{};
    stop.engaged = 1;
    stop.auto_reset = 1;
    std::memcpy(stop.source, "panel", 5);
    stop.timestamp_ns = 3;
    receive("e", stop);
    EXPECT_EQ(eval("e.auto_reset"), "True");
    // The copy changes only the source text, so auto_reset 1 and timestamp_ns 3 from the received
    // struct come back as they were.
    auto copy = built<msg::EmergencyStop>("e.with_source('remote')");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(copy.source)), "remote");
    EXPECT_EQ(copy.auto_reset, 1);
    EXPECT_EQ(copy.timestamp_ns, 3u);
    // A value made by the engage class method starts from zeroed bytes wherever the test checks
    // them.
    auto built_stop = built<msg::EmergencyStop>("EmergencyStop.engage('x')");
    EXPECT_EQ(built_stop.source[0], 0);
    EXPECT_EQ(built_stop.auto_reset, 0);
}

// The outer stamp and the stamp nested inside the value are separate. The constructor stamps the
// inner twist or accel with the current time, and it leaves the outer stamp at 0 unless
// timestamp_ns is passed, as 4 is here. PoseWithCovariance leaves its inner stamp at 0.
TEST(ReceivedValues, NestedStampsTravelWithTheValue) {
    std::uint64_t before = now_ns();
    auto twist = built<msg::TwistWithCovariance>("TwistWithCovariance(linear_x=1.0)");
    auto accel = built<msg::AccelStamped>("AccelStamped(linear_x=1.0, timestamp_ns=4)");
    std::uint64_t after = now_ns();
    EXPECT_EQ(twist.timestamp_ns, 0u);
    EXPECT_GE(twist.twist.timestamp_ns, before);
    EXPECT_LE(twist.twist.timestamp_ns, after);
    EXPECT_EQ(accel.timestamp_ns, 4u);
    EXPECT_GE(accel.accel.timestamp_ns, before);
    EXPECT_LE(accel.accel.timestamp_ns, after);
    EXPECT_EQ(built<msg::PoseWithCovariance>("PoseWithCovariance(x=1)").pose.timestamp_ns, 0u);

    msg::PoseStamped pose{};
    pose.pose.timestamp_ns = 77;
    pose.pose.orientation.w = 1.0;
    receive("p", pose);
    // The lambda runs setattr, which returns None, and then index [1] hands back q itself. The
    // received value is therefore changed in place and copied out with its inner stamp of 77 kept.
    auto back = built<msg::PoseStamped>("(lambda q: (setattr(q, 'x', 2.0), q)[1])(p)");
    EXPECT_EQ(back.pose.timestamp_ns, 77u);
    EXPECT_EQ(back.pose.position.x, 2.0);
}

TEST(ReceivedValues, BuiltValuesLeaveUnexposedBytesZero) {
    // Even with every positional argument given, the padding bytes that Python never sees come out
    // zero.
    auto clock = built<msg::Clock>("Clock(1, 2, 3.0, True, 2, 4)");
    for (auto b : clock._pad) EXPECT_EQ(b, 0);
    auto ref = built<msg::TimeReference>("TimeReference(source='ntp')");
    // Four bytes are compared so that the NUL after 'ntp' is checked too, not only the visible
    // text.
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(ref.source), 4), std::string_view("ntp\0", 4));
}

TEST(ReceivedValues, ClockReadingsBeforeTheEpochAreRefused) {
    // A negative seconds value is refused even when nanoseconds would bring the total close to
    // zero. Otherwise the result is seconds × 1e9 + nanoseconds, so (2, 5) gives 2'000'000'005.
    EXPECT_FALSE(epoch_ns(-1, 999'999'999).has_value());
    EXPECT_EQ(epoch_ns(0, 0), 0u);
    EXPECT_EQ(epoch_ns(2, 5), 2'000'000'005u);
    // raise_panic returns nullptr and leaves a pending error of internal_error_type that carries
    // the message.
    EXPECT_EQ(raise_panic("system clock before UNIX epoch"), nullptr);
    PyObject *type, *value, *tb;
    // PyErr_Fetch clears the pending error and hands its three references to the caller, which is
    // why each one is released with Py_XDECREF afterwards.
    PyErr_Fetch(&type, &value, &tb);
    EXPECT_EQ(type, internal_error_type());
    EXPECT_EQ(str_of(value), "system clock before UNIX epoch");
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
}

}  // namespace
