/*
 * Checks how ring geometry read from a shared topic header is validated. The table runs each
 * geometry, message size and mapped byte count through ring_geometry_fault and
 * ring_geometry_valid, which must agree: a fault text exactly when the geometry is invalid. A
 * second test breaks the capacity mask of an initialized shared header and checks that
 * validate_ring_geometry reports the same fault as a topic-creation failure naming the topic.
 */
#include <gtest/gtest.h>

#include "header_fixture.hpp"
#include "topic/geometry.hpp"

namespace tavik {
namespace {

struct FaultCase {
    const char* what;
    // Brace order in the table is capacity, capacity_mask, slot_size, layout, co_located, as the
    // fault texts show.
    RingGeometry g;
    // Message size the slot must hold: under the co-located layout a 16-byte message needs a slot
    // of at least 24, under the split layout a 368-byte one needs at least 368.
    uint32_t type_size;
    // Bytes mapped, which must cover the ring including kRingOffset: 1024 slots of 64 need
    // kRingOffset + 65536, reported as 67200 bytes, so one byte less fails.
    uint64_t mapped;
    std::string fault;  // empty: valid
};

TEST(RingGeometry, FaultTable) {
    const FaultCase cases[] = {
        {"co-located ok", {1024, 1023, 64, 2, 1}, 16, kRingOffset + 1024 * 64, ""},
        {"split ok", {1024, 1023, 368, 2, 0}, 368, kRingOffset + 1024 * 376, ""},
        {"serialized ok", {16, 15, 8192, 1, 0}, 24, kRingOffset + 16 * 8200, ""},
        {"capacity 3", {3, 2, 64, 2, 1}, 16, 1 << 20,
         "shared header declares ring capacity 3, which is not a power of two — slot indices are computed as "
         "`seq & capacity_mask` with no bounds check, so this ring cannot be addressed safely"},
        {"capacity 0", {0, 0, 64, 2, 1}, 16, 1 << 20,
         "shared header declares ring capacity 0, which is not a power of two — slot indices are computed as "
         "`seq & capacity_mask` with no bounds check, so this ring cannot be addressed safely"},
        {"mask 0x7", {16, 7, 64, 2, 1}, 16, 1 << 20,
         "shared header declares capacity 16 with capacity_mask 0x7 (must be capacity - 1) — indexing with that "
         "mask reads and writes outside the ring"},
        {"slot 0", {16, 15, 0, 2, 1}, 16, 1 << 20,
         "shared header declares slot_size 0 — every slot would alias slot 0"},
        {"co-located slot too small", {16, 15, 20, 2, 1}, 16, 1 << 20,
         "shared header declares slot_size 20 for a 16-byte POD message under the co-located layout, which needs "
         "at least 24 — each write would run past its slot"},
        {"split slot too small", {16, 15, 300, 2, 0}, 368, 1 << 20,
         "shared header declares slot_size 300 for a 368-byte POD message under the split layout, which needs at "
         "least 368 — each write would run past its slot"},
        {"past the mapping", {1024, 1023, 64, 2, 1}, 16, kRingOffset + 1024 * 64 - 1,
         "shared header declares a 67200-byte ring (capacity 1024, slot_size 64) but only 67199 bytes are mapped — "
         "the data path would address 1 bytes past the end of the mapping"},
        // The largest geometry the u32 fields can declare still fits 64 bits.
        {"largest", {0x80000000u, 0x7FFFFFFFu, 0xFFFFFFFFu, 1, 0}, 8, 1 << 20,
         "shared header declares a 9223372051887163008-byte ring (capacity 2147483648, slot_size 4294967295) but "
         "only 1048576 bytes are mapped — the data path would address 9223372051886114432 bytes past the end of "
         "the mapping"},
        {"bad layout", {16, 15, 64, 7, 0}, 16, 1 << 20,
         "shared header declares layout 7, which is neither 1 (serialized) nor 2 (plain values)"},
        {"co-located serialized", {16, 15, 64, 1, 1}, 16, 1 << 20,
         "shared header declares co_located 1 for layout 1 — only plain-value rings can be co-located, so slot "
         "offsets would not match the file size"},
        {"co-located byte 2", {16, 15, 64, 2, 2}, 16, 1 << 20,
         "shared header declares co_located 2 for layout 2 — only plain-value rings can be co-located, so slot "
         "offsets would not match the file size"},
    };
    // Both entry points run on every case so the text-returning check and the boolean check cannot
    // drift apart; `what` labels a failing case.
    for (const auto& c : cases) {
        auto fault = ring_geometry_fault(c.g, c.type_size, c.mapped);
        EXPECT_EQ(fault.value_or(""), c.fault) << c.what;
        EXPECT_EQ(ring_geometry_valid(c.g, c.type_size, c.mapped), c.fault.empty()) << c.what;
    }
}

TEST(RingGeometry, ValidateNamesTheTopic) {
    test::SharedHeader h;
    h->init(16, 8, true, 16, 64, "CmdVel", 0);
    // On success the result carries the slot size, 64 here.
    auto ok = validate_ring_geometry("cmd_vel", *h, kRingOffset + 16 * 64, 16);
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(*ok, 64u);

    // Only the mask changes after init, so capacity 16 with mask 0x7 must hit the same mask fault
    // as the table.
    h->capacity_mask.store(7);
    auto bad = validate_ring_geometry("cmd_vel", *h, kRingOffset + 16 * 64, 16);
    ASSERT_FALSE(bad.ok());
    // The fault arrives nested: a CommunicationError holding TopicCreationFailed, with the topic
    // name and the geometry fault text as its reason.
    const auto* comm = bad.error().get_if<CommunicationError>();
    ASSERT_NE(comm, nullptr);
    const auto* failed = std::get_if<CommunicationError::TopicCreationFailed>(&comm->v);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->topic, "cmd_vel");
    EXPECT_NE(failed->reason.find("capacity_mask 0x7"), std::string::npos);
}

}  // namespace
}  // namespace tavik
