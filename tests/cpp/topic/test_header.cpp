/*
 * Checks that TopicHeader::init lays down an exact byte image and zeroes stale memory, and covers
 * the capacity rounding, co-location and type-name truncation rules. It also covers the
 * five-second lease fallback, the same-process test and the thread hash. Offsets are read straight
 * from the raw bytes, so any change to the header layout shows up here. The writer's pid, thread
 * hash and change time vary per run, so the golden image copies them from the header after
 * checking them on their own.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <thread>

#include "header_fixture.hpp"
#include "topic/header.hpp"
#include "topic/mono_time.hpp"
#include "topic/thread_identity.hpp"

namespace tavik {
namespace {

// Copies v's bytes in at an offset with memcpy, so the offset needn't suit T's alignment.
template <class T>
void put(std::array<uint8_t, kTopicHeaderSize>& b, size_t off, T v) {
    std::memcpy(b.data() + off, &v, sizeof v);
}
template <class T>
T get(const uint8_t* b, size_t off) {
    // memcpy reads the field without assuming the offset is aligned for T.
    T v;
    std::memcpy(&v, b + off, sizeof v);
    return v;
}

TEST(TopicHeader, InitWritesGoldenBytes) {
    test::SharedHeader h;
    uint64_t before = monotonic_ms();
    h->init(368, 8, true, 1000, 368, "CameraInfo", 0);
    uint64_t after = monotonic_ms();
    const uint8_t* b = h.bytes();

    // The three fields that depend on the writer.
    EXPECT_EQ(get<uint32_t>(b, 24), static_cast<uint32_t>(::getpid()));
    EXPECT_EQ(get<uint64_t>(b, 32), current_thread_hash());
    // The change time must fall between the clock readings taken just before and after init.
    uint64_t changed = get<uint64_t>(b, 208);
    EXPECT_GE(changed, before);
    EXPECT_LE(changed, after);

    // Every byte the test doesn't set stays zero, so the comparison also demands zero in each
    // unset field.
    std::array<uint8_t, kTopicHeaderSize> g{};
    std::memcpy(g.data(), "EVITPADA", 8);
    put<uint32_t>(g, 8, 6);         // version
    put<uint32_t>(g, 12, 368);      // type_size
    put<uint32_t>(g, 16, 8);        // type_align
    g[20] = 2;                      // layout: plain values
    put<uint32_t>(g, 24, get<uint32_t>(b, 24));
    put<uint64_t>(g, 32, get<uint64_t>(b, 32));
    // A requested capacity of 1000 rounds up to 1024, giving mask 1023, as CapacityRule checks.
    put<uint32_t>(g, 72, 1024);     // capacity
    put<uint32_t>(g, 76, 1023);     // capacity_mask
    put<uint32_t>(g, 80, 368);      // slot_size
    put<uint32_t>(g, 204, 5000);    // lease_ms
    put<uint64_t>(g, 208, changed);
    std::memcpy(g.data() + 216, "CameraInfo", 10);
    EXPECT_EQ(0, std::memcmp(g.data(), b, kTopicHeaderSize));
    // The memcmp alone can't say where the images differ; this loop names the first differing
    // byte.
    for (size_t i = 0; i < kTopicHeaderSize; ++i) ASSERT_EQ(g[i], b[i]) << "byte " << i;
}

TEST(TopicHeader, InitOfSerializedControlTopicGoldenBytes) {
    test::SharedHeader h;
    // A non-POD type gives layout byte 1 and is never co-located; the 8192 slot size and kind 8
    // come straight from the arguments.
    h->init(32, 8, false, 128, 8192, "ControlCommand", 8);
    const uint8_t* b = h.bytes();
    EXPECT_EQ(get<uint64_t>(b, 0), kTopicMagic);
    EXPECT_EQ(b[20], 1);   // serialized
    EXPECT_EQ(b[48], 8);   // kind
    EXPECT_EQ(b[49], 0);   // never co-located
    EXPECT_EQ(get<uint32_t>(b, 72), 128u);
    EXPECT_EQ(get<uint32_t>(b, 76), 127u);
    EXPECT_EQ(get<uint32_t>(b, 80), 8192u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b + 216)), "ControlCommand");
    EXPECT_EQ(h->type_name_str(), "ControlCommand");
}

TEST(TopicHeader, InitOverwritesStaleMemory) {
    test::SharedHeader h;
    // Filling with 0xAB makes any field that init leaves untouched show up as nonzero.
    std::memset(static_cast<void*>(&*h), 0xAB, kTopicHeaderSize);
    h->init(16, 8, true, 4, 64, "CmdVel", 0);
    const uint8_t* b = h.bytes();
    // The cursors, counts and the migration lock's holder words.
    for (size_t off : {52u, 56u, 60u, 64u, 88u, 96u, 112u, 116u, 120u, 124u, 128u, 136u, 192u, 196u, 200u, 252u})
        EXPECT_EQ(get<uint32_t>(b, off), 0u) << off;
    for (const auto& p : h->participants) {
        EXPECT_EQ(p.pid.load(), 0u);
        EXPECT_EQ(p.thread_hash.load(), 0u);
        EXPECT_EQ(p.roles.load(), 0);
        EXPECT_EQ(p.state.load(), kParticipantFree);
        EXPECT_EQ(p.pinned.load(), 0);
        EXPECT_EQ(p.deadline_ms.load(), 0u);
    }
    EXPECT_EQ(h->backend_mode.load(), 0);
    EXPECT_EQ(h->migration_lock.load(), 0);
    EXPECT_EQ(h->content_logging.load(), 0);
    EXPECT_EQ(h->epoch.load(), 0u);
    // After the six bytes of "CmdVel" the rest of the name field must be zero, not just
    // terminated.
    for (size_t i = 216 + 6; i < 248; ++i) ASSERT_EQ(b[i], 0) << i;
    EXPECT_EQ(h->type_name_str(), "CmdVel");
}

TEST(TopicHeader, CapacityRule) {
    // 0 and 1 both give 1; other requests round up to a power of two, e.g. 1025 gives 2048, and
    // the mask is always capacity minus one.
    const std::pair<uint32_t, uint32_t> cases[] = {{0, 1}, {1, 1}, {3, 4}, {1000, 1024}, {1024, 1024}, {1025, 2048}};
    for (auto [requested, expected] : cases) {
        test::SharedHeader h;
        h->init(16, 8, true, requested, 64, "T", 0);
        EXPECT_EQ(h->capacity.load(), expected) << requested;
        EXPECT_EQ(h->capacity_mask.load(), expected - 1) << requested;
    }
}

TEST(TopicHeader, CoLocatedRule) {
    struct Case { uint32_t size, align; bool pod; uint8_t co_located; };
    // In these cases only POD types of size 1 to 56 with alignment 1 to 8 come out co-located;
    // size 57, alignment 16, non-POD, zero size or zero alignment do not.
    const Case cases[] = {
        {56, 8, true, 1}, {57, 8, true, 0}, {16, 16, true, 0}, {16, 8, false, 0},
        {1, 1, true, 1},  {12, 4, true, 1}, {0, 8, true, 0},   {8, 0, true, 0},
    };
    for (const auto& c : cases) {
        test::SharedHeader h;
        h->init(c.size, c.align, c.pod, 8, 64, "T", 0);
        EXPECT_EQ(h->co_located.load(), c.co_located) << c.size << "/" << c.align << "/" << c.pod;
    }
}

TEST(TopicHeader, TypeNameIsCutAtACharacterBoundary) {
    std::string ascii40(40, 'x');
    // At most 31 bytes are kept, so 40 and 32 bytes both cut to 31.
    EXPECT_EQ(type_name_as_stored(ascii40), std::string(31, 'x'));
    EXPECT_EQ(type_name_as_stored(std::string(31, 'y')), std::string(31, 'y'));
    EXPECT_EQ(type_name_as_stored(std::string(32, 'z')), std::string(31, 'z'));
    // Bytes 31 and 32 (1-based) are one two-byte character: cut to 30 bytes.
    std::string split = std::string(30, 'a') + "\xC3\xA9" + "bbb";
    // Keeping 31 bytes would split the two-byte character, so the cut falls back to 30.
    EXPECT_EQ(type_name_as_stored(split), std::string(30, 'a'));
    EXPECT_EQ(type_name_as_stored("Imu"), "Imu");

    test::SharedHeader h;
    h->init(16, 8, true, 8, 64, split, 0);
    EXPECT_EQ(h->type_name_str(), std::string(30, 'a'));
}

TEST(TopicHeader, TypeNameThatIsNotUtf8ReadsAsEmpty) {
    test::SharedHeader h;
    h->init(16, 8, true, 8, 64, "Good", 0);
    // type_name_str yields an empty string rather than a partial name when the stored bytes are
    // not valid UTF-8.
    std::memcpy(h->type_name, "\xFF\xFE", 2);
    EXPECT_EQ(h->type_name_str(), "");
    // No terminating zero: all 32 bytes.
    std::memset(h->type_name, 'q', kTypeNameBytes);
    EXPECT_EQ(h->type_name_str(), std::string(32, 'q'));
}

TEST(TopicHeader, ZeroLeaseReadsAsFiveSeconds) {
    test::SharedHeader h;
    h->init(16, 8, true, 8, 64, "T", 0);
    h->lease_ms.store(0);
    EXPECT_EQ(h->effective_lease_ms(), 5000u);
    uint64_t before = monotonic_ms();
    // register_role sets the participant's deadline from the effective lease, so it lands between
    // before+5000 and now+5000.
    ASSERT_TRUE(h->register_role(kRolePublisher, new_handle_tag()).ok());
    uint64_t deadline = h->participants[0].deadline_ms.load();
    EXPECT_GE(deadline, before + 5000);
    EXPECT_LE(deadline, monotonic_ms() + 5000);
}

TEST(TopicHeader, IsSameProcess) {
    test::SharedHeader h;
    h->init(16, 8, true, 8, 64, "T", 0);
    EXPECT_TRUE(h->is_same_process());
    // A creator pid of 0 still counts as this process.
    h->creator_pid.store(0);
    EXPECT_TRUE(h->is_same_process());
    // Created by another process, no participant yet.
    h->creator_pid.store(static_cast<uint32_t>(::getpid()) + 1);
    EXPECT_FALSE(h->is_same_process());
    h->creator_pid.store(static_cast<uint32_t>(::getpid()));
    // Even with a matching creator, an active participant with another pid makes the answer false.
    h->participants[3].pid.store(1);
    h->participants[3].state.store(kParticipantActive);
    EXPECT_FALSE(h->is_same_process());
}

TEST(ThreadHash, SipHashReferenceVectors) {
    // Reference vectors of SipHash-2-4, key 00..0f: the empty input and 00..07.
    uint8_t key[16];
    // The key is bytes 0 through 15, split into k0 and k1 by memcpy.
    for (int i = 0; i < 16; ++i) key[i] = static_cast<uint8_t>(i);
    uint64_t k0, k1;
    std::memcpy(&k0, key, 8);
    std::memcpy(&k1, key + 8, 8);
    uint8_t msg[8] = {0, 1, 2, 3, 4, 5, 6, 7};
    EXPECT_EQ(siphash24(k0, k1, msg, 0), 0x726fdb47dd0e0e31ULL);
    EXPECT_EQ(siphash24(k0, k1, msg, 8), 0x93f5f5799a932462ULL);
}

TEST(ThreadHash, ThreadsHaveDistinctStableHashes) {
    uint64_t mine = current_thread_hash();
    EXPECT_EQ(mine, current_thread_hash());
    uint64_t id = current_thread_id();
    // The thread hash is siphash13 of the thread id under an all-zero key.
    EXPECT_EQ(mine, siphash13(0, 0, &id, 8));
    uint64_t other = 0, other_id = 0;
    std::thread t([&] { other = current_thread_hash(); other_id = current_thread_id(); });
    // Joining before the checks makes the other thread's writes visible here.
    t.join();
    EXPECT_NE(other_id, id);
    EXPECT_NE(other, mine);
}

}  // namespace
}  // namespace tavik
