// Headers written by something hostile or broken: a topic handle adopts a
// ring geometry only after checking it against its own mapping, refuses
// serialized slots too small for a spill record, and recovers from ring
// cursors that no producer or consumer could have reached.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "support/test_env.hpp"
#include "open_topic.hpp"
#include "test_messages.hpp"
#include "topic/geometry.hpp"
#include "topic/topic.hpp"

namespace tavik {
namespace {

using namespace std::chrono_literals;
using test::CmdVel16;
using test::Note;

using test::open_topic;

// The co-located byte flipped to 0 together with a capacity and slot size no
// mapping can hold, then a new epoch: the handle keeps its whole last valid
// geometry (the co-located byte included), so its sends stay inside the ring.
TEST(HostileGeometry, FlippedLayoutWithAnUnmappableRingIsNotAdopted) {
    const std::string name = test::unique_name("flip");
    const int rc = test::run_in_child([&] {
        auto pub = open_topic<CmdVel16>(name, 1024);
        auto sub = open_topic<CmdVel16>(name, 1024);
        pub.send(CmdVel16{1, 0});
        if (!sub.recv()) return 1;
        auto& h = pub.ring().header();
        h.co_located.store(0);
        h.capacity.store(0x80000000u);
        h.capacity_mask.store(0x7FFFFFFFu);
        h.slot_size.store(0xFFFFFFFFu);
        h.epoch.fetch_add(1);
        for (int i = 0; i < 4096; ++i) pub.send(CmdVel16{double(i), 0});
        if (pub.ring().local().capacity != 1024 || pub.ring().local().co_located != 1) return 2;
        return sub.recv().has_value() ? 0 : 3;
    });
    EXPECT_EQ(rc, 0);
}

TEST(HostileGeometry, GeometryIsAdoptedFromOneCheckedSnapshot) {
    const std::string name = test::unique_name("snapshot");
    auto t = open_topic<CmdVel16>(name, 64);
    ASSERT_TRUE(t.ring().ensure_role(true).ok());
    auto& h = t.ring().header();
    // A layout byte other than the type's is never adopted, whatever the rest.
    h.layout.store(kLayoutSerialized);
    h.co_located.store(0);
    h.epoch.fetch_add(1);
    t.ring().handle_epoch_change();
    EXPECT_EQ(t.ring().local().co_located, 1);
    EXPECT_EQ(t.ring().local().stride, 64u);
    EXPECT_EQ(t.ring().local().plain, 1);
    h.layout.store(kLayoutPlain);
    h.co_located.store(1);
}

// Serialized slots need 48 bytes for the 40-byte spill record after the
// sequence word: smaller ones are refused at creation, at attach, and when an
// epoch change publishes them.
TEST(HostileGeometry, SerializedSlotsBelow48BytesAreRefused) {
    const std::string name = test::unique_name("tiny_slots");
    auto small = Topic<Note>::with_capacity(name, 8, 47);
    ASSERT_FALSE(small.ok());
    EXPECT_EQ(small.error().to_string(),
              "Invalid input: Slot size 47 is below the minimum (48 bytes) of a serialized topic");

    auto t = open_topic<Note>(name, 8, 48);
    ASSERT_TRUE(t.ring().ensure_role(false).ok());
    auto& h = t.ring().header();
    h.slot_size.store(16);
    auto attach = Topic<Note>::with_capacity(name, 8, 48);
    ASSERT_FALSE(attach.ok());
    EXPECT_NE(attach.error().to_string().find("declares slot_size 16 for a serialized ring"), std::string::npos)
        << attach.error().to_string();
    h.epoch.fetch_add(1);
    t.ring().handle_epoch_change();
    EXPECT_EQ(t.ring().local().slot_size, 48u);
    h.slot_size.store(48);
}

// A record planted in a slot of a ring whose header claims 16-byte slots: the
// receiver never reads past its slot (the sanitizer build checks the reads).
TEST(HostileGeometry, PlantedSpillRecordInASmallSlotIsNeverRead) {
    const std::string name = test::unique_name("tiny_read");
    const int rc = test::run_in_child([&] {
        auto t = open_topic<Note>(name, 2, 48);
        auto r = open_topic<Note>(name, 2, 48);
        t.send(Note{"x"});
        auto& h = t.ring().header();
        h.slot_size.store(16);
        h.epoch.fetch_add(1);
        for (int i = 0; i < 8; ++i) (void)r.recv();
        return r.ring().local().slot_size == 48 ? 0 : 1;
    });
    EXPECT_EQ(rc, 0);
}

// Cursors no participant could have reached: a head planted near 2^64 or
// far past every message the ring holds, a tail planted past the head; and a
// head moved back below the subscriber as the epoch moves (another process's
// reset of the cursors, whose head was written over again), which the
// subscriber sees first. Delivery resumes once they are seen, instead of
// stopping for good, no message is delivered twice, and nothing is counted
// lost that the ring did not hold.
struct CursorCase {
    const char* what;
    uint64_t head;  // 0: unchanged
    uint64_t tail;  // 0: unchanged
    bool new_epoch = false;
};

void PrintTo(const CursorCase& c, std::ostream* os) { *os << c.what; }

class CorruptCursors : public ::testing::TestWithParam<CursorCase> {};

TEST_P(CorruptCursors, DeliveryResumes) {
    const std::string name = test::unique_name("cursor");
    const CursorCase c = GetParam();
    const int rc = test::run_in_child([&] {
        auto pub = open_topic<CmdVel16>(name, 16);
        auto sub = open_topic<CmdVel16>(name, 16);
        auto& h = pub.ring().header();
        h.lease_ms.store(100);
        for (int i = 0; i < 5; ++i) pub.send(CmdVel16{double(i), 0});
        for (int i = 0; i < 5; ++i)
            if (!sub.recv()) return 1;
        if (c.head != 0) h.head.store(c.head);
        if (c.tail != 0) h.tail.store(c.tail);
        if (c.new_epoch) {
            h.epoch.fetch_add(1);
            if (sub.recv()) return 2;
        }
        const auto deadline = std::chrono::steady_clock::now() + 3s;
        int delivered = 0;
        for (int i = 100; std::chrono::steady_clock::now() < deadline && delivered < 20; ++i) {
            pub.send(CmdVel16{double(i), 0});
            while (auto m = sub.recv()) {
                if (m->linear < 100) return 2;  // an old message delivered again
                ++delivered;
            }
            std::this_thread::sleep_for(1ms);
        }
        if (delivered < 20) return 3;
        // Nothing was lost but what the ring held unread: no count beyond it.
        if (sub.missed_count() > 16 || pub.ring().metrics().send_failures.load() > 16) return 5;
        return h.head.load() < (uint64_t{1} << 62) && h.tail.load() <= h.head.load() ? 0 : 4;
    });
    EXPECT_EQ(rc, 0) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Planted, CorruptCursors,
                         ::testing::Values(CursorCase{"head near 2^64", UINT64_MAX - 4, 0},
                                           CursorCase{"head past 2^62", (uint64_t{1} << 62) + 7, 0},
                                           CursorCase{"tail past the head", 0, 1'000'000},
                                           CursorCase{"head 2^31 ahead", 5 + (uint64_t{1} << 31), 0},
                                           CursorCase{"head 2^32 ahead", 5 + (uint64_t{1} << 32), 0},
                                           CursorCase{"head moved back, then a new epoch", 2, 0, true}),
                         [](const auto& info) { return std::to_string(info.index); });

}  // namespace
}  // namespace tavik
