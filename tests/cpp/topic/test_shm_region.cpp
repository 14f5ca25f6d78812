#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "support/test_env.hpp"
#include "topic/shm_region.hpp"

namespace tavik {
namespace {

std::string allocation_text(const TavikError& e) {
    const auto* mem = e.get_if<MemoryError>();
    if (!mem) return "<not a memory error>";
    const auto* a = std::get_if<MemoryError::AllocationFailed>(&mem->v);
    return a ? a->reason : "<not AllocationFailed>";
}

TEST(CoreShmRegion, GrowAtLeastDoublesAndNeverShrinks) {
    auto r = ShmRegion::open(test::unique_name("grow"), 1 << 20);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    auto& region = **r;
    EXPECT_TRUE(region.created());
    EXPECT_EQ(region.len(), 1u << 20);

    uint8_t* before = region.base();
    std::memcpy(before + 100, "marker", 6);

    ASSERT_TRUE(region.grow(1000).ok());  // not above the current length: nothing happens
    EXPECT_EQ(region.len(), 1u << 20);
    EXPECT_EQ(region.base(), before);

    ASSERT_TRUE(region.grow((1 << 20) + 1).ok());
    EXPECT_EQ(region.len(), 2u << 20);
    ASSERT_TRUE(region.grow(5'000'000).ok());
    EXPECT_EQ(region.len(), 5'000'000u);

    // The old address still reads the same bytes of the file, and so does the new one.
    EXPECT_EQ(0, std::memcmp(before + 100, "marker", 6));
    EXPECT_EQ(0, std::memcmp(region.base() + 100, "marker", 6));
    std::memcpy(region.base() + 200, "fresh", 5);
    EXPECT_EQ(0, std::memcmp(before + 200, "fresh", 5));
}

// Every growth reserves the pages it adds (the cap of 32 retained mappings is
// the OS layer's and tested there: 32 doublings cannot all be backed). A
// growth the file system cannot back is the memory error, the file keeps its
// length, and the region keeps serving its old size.
TEST(CoreShmRegion, GrowthThatCannotBeBackedFailsAndTheRegionStaysUsable) {
    const int rc = test::run_in_private_shm(1 << 20, [] {
        auto r = ShmRegion::open("cap", 64 << 10);
        if (!r.ok()) return 1;
        auto& region = **r;
        auto failed = region.grow(16 << 20);
        if (failed.ok()) return 2;
        if (allocation_text(failed.error()).rfind("Failed to grow SHM file to 16777216 bytes", 0) != 0) return 3;
        if (region.len() != (64u << 10)) return 4;
        if (std::filesystem::file_size(region.path()) != (64u << 10)) return 6;
        region.base()[region.len() - 1] = 7;
        return region.base()[region.len() - 1] == 7 ? 0 : 5;
    });
    if (rc == test::kPrivateShmRefused) GTEST_SKIP() << "no private tmpfs here";
    EXPECT_EQ(rc, 0);
}

// Threads of the parent look whether the region must grow while the main
// thread forks: every child grows the region it inherited at once.
TEST(CoreShmRegion, AForkChildGrowsTheRegionWhateverTheParentsThreadsHeld) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's allocator is not safe across fork()";
#endif
    auto r = ShmRegion::open(test::unique_name("fork_grow"), 4096);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    auto& region = **r;
    const test::ForkTally tally = test::fork_beside_busy_threads(
        4, [&](int) { (void)region.grow(region.len()); }, 500,
        [&] {
            if (!region.grow(region.len() + 1).ok() || region.len() != 8192) return 1;
            region.base()[8191] = 7;
            return 0;
        });
    EXPECT_EQ(tally.forks, 500);
    EXPECT_EQ(tally.hung, 0);
    EXPECT_EQ(tally.failed, 0);
}

TEST(CoreShmRegion, SecondOpenerSharesTheFile) {
    std::string name = test::unique_name("share");
    auto a = ShmRegion::open(name, 8192);
    ASSERT_TRUE(a.ok());
    auto b = ShmRegion::open(name, 4096);
    ASSERT_TRUE(b.ok());
    EXPECT_FALSE((*b)->created());
    EXPECT_EQ((*b)->len(), 8192u);
    (*a)->base()[10] = 42;
    EXPECT_EQ((*b)->base()[10], 42);
}

TEST(CoreShmRegion, OsErrorsBecomeAllocationFailures) {
    const char* names[] = {"..", "/abs", "a/../b"};
    for (const char* n : names) {
        auto r = ShmRegion::open(n, 4096);
        ASSERT_FALSE(r.ok()) << n;
        EXPECT_NE(allocation_text(r.error()).find("SHM region name"), std::string::npos)
            << n << ": " << allocation_text(r.error());
    }
}

}  // namespace
}  // namespace tavik
