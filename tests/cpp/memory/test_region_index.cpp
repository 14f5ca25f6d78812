// The region index over an anonymous shared mapping: best fit, merging of
// freed regions, and the rebuild from the slot records when the lock's holder
// died halfway through a change or the index was damaged from outside.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "memory/region_index.hpp"
#include "support/test_env.hpp"

namespace tavik {
namespace {

constexpr uint64_t kPool = 4096;
constexpr uint32_t kSlots = 8;

// Header, slot table and region index of a 4 KiB pool in memory shared with
// forked children.
class SharedIndex {
public:
    SharedIndex() {
        const TensorPoolConfig config{kPool, kSlots, 64};
        geometry_ = *pool_geometry(config);
        bytes_ = geometry_.page_map;
        base_ = static_cast<uint8_t*>(
            ::mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
        EXPECT_NE(base_, MAP_FAILED);
        table_ = SlotTable(reinterpret_cast<PoolHeader*>(base_), reinterpret_cast<SlotRecord*>(base_ + kPoolHeaderBytes),
                           kSlots, reinterpret_cast<std::atomic<uint64_t>*>(base_ + geometry_.guard_holders));
        index_ = RegionIndex(header(), ranges(), &table_, kPool, 64);
        index_.initialise();
        table_.initialise(config, 1, 0);
    }
    ~SharedIndex() { ::munmap(base_, bytes_); }
    RegionIndex* operator->() { return &index_; }
    SlotTable& slots() { return table_; }
    RegionIndexHeader* header() { return reinterpret_cast<RegionIndexHeader*>(base_ + geometry_.region_index); }
    FreeRange* ranges() { return reinterpret_cast<FreeRange*>(base_ + geometry_.free_ranges); }
    // The free ranges, by offset.
    std::vector<std::pair<uint64_t, uint64_t>> free() {
        std::vector<std::pair<uint64_t, uint64_t>> out;
        for (uint32_t i = 0; i < header()->count; ++i) out.emplace_back(ranges()[i].offset, ranges()[i].length);
        std::sort(out.begin(), out.end());
        return out;
    }
    uint64_t used() { return table_.header().used_bytes.load(); }

private:
    PoolGeometry geometry_;
    uint64_t bytes_ = 0;
    uint8_t* base_ = nullptr;
    SlotTable table_;
    RegionIndex index_;
};

bool all_alive(uint64_t) { return true; }
bool all_dead(uint64_t) { return false; }

using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;

// Steps of assignments (bytes > 0) and releases (bytes 0) of slots, and the
// free ranges after the last step.
struct Steps {
    const char* name;
    std::vector<std::pair<uint32_t, uint64_t>> steps;
    Ranges free;
};

TEST(RegionIndex, FreedRegionsMergeAndTheSmallestFittingRangeServes) {
    const Steps cases[] = {
        {"carved from the start", {{0, 64}, {1, 128}}, {{192, kPool - 192}}},
        {"a freed region between two", {{0, 64}, {1, 128}, {2, 64}, {1, 0}}, {{64, 128}, {256, kPool - 256}}},
        {"merged with the range after it", {{0, 64}, {1, 128}, {1, 0}}, {{64, kPool - 64}}},
        {"merged with the range before it", {{0, 64}, {1, 128}, {2, 64}, {0, 0}, {1, 0}}, {{0, 192}, {256, kPool - 256}}},
        {"merged on both sides", {{0, 64}, {1, 128}, {2, 64}, {0, 0}, {2, 0}, {1, 0}}, {{0, kPool}}},
        // 64 bytes fit both the 128-byte hole and the tail: the hole is smaller.
        {"best fit", {{0, 64}, {1, 128}, {2, 64}, {1, 0}, {3, 64}}, {{128, 64}, {256, kPool - 256}}},
        {"an exact fit empties its range", {{0, 64}, {1, 128}, {2, 64}, {1, 0}, {3, 128}}, {{256, kPool - 256}}},
        {"the whole pool", {{0, kPool}}, {}},
    };
    for (const Steps& c : cases) {
        SCOPED_TRACE(c.name);
        SharedIndex idx;
        auto lock = idx->lock(1, all_alive);
        ASSERT_TRUE(lock.held());
        uint64_t live = 0;
        for (auto [slot, bytes] : c.steps) {
            if (bytes == 0) {
                live -= idx.slots().slot(slot).capacity.load();
                idx->release(slot);
                EXPECT_EQ(idx.slots().slot(slot).capacity.load(), 0u);
            } else {
                ASSERT_TRUE(idx->assign(slot, bytes));
                EXPECT_EQ(idx.slots().slot(slot).capacity.load(), bytes);
                live += bytes;
            }
        }
        EXPECT_EQ(idx.free(), c.free);
        EXPECT_EQ(idx.used(), live);
        EXPECT_EQ(idx->room().free_bytes, kPool - live);
    }
}

TEST(RegionIndex, NoFreeRangeHoldsIt) {
    SharedIndex idx;
    auto lock = idx->lock(1, all_alive);
    // Every other 512 bytes in use: 2 KiB free, 512 at most in one range.
    for (uint32_t s = 0; s < 8; ++s) ASSERT_TRUE(idx->assign(s, 512));
    for (uint32_t s = 0; s < 8; s += 2) idx->release(s);
    EXPECT_FALSE(idx->assign(0, 1024));
    const RegionIndex::Room room = idx->room();
    EXPECT_EQ(room.free_bytes, 2048u);
    EXPECT_EQ(room.largest, 512u);
    EXPECT_TRUE(idx->assign(0, 512));
}

// A process that dies holding the lock, halfway through a change: the next
// process to lock finds it dead, takes its place and works the free ranges
// out from the slot records again. What a slot owns stays owned; what the
// dead holder took from a range without giving it to a slot is free again.
TEST(RegionIndex, AHolderThatDiedHalfwayIsReplacedAndItsChangeUndone) {
    SharedIndex idx;
    {
        auto lock = idx->lock(1, all_alive);
        ASSERT_TRUE(idx->assign(0, 256));
    }
    const int status = test::run_in_child([&] {
        auto lock = idx->lock(static_cast<uint32_t>(::getpid()), all_alive);
        if (!lock.held() || !idx->assign(1, 512)) return 1;
        // Half of a change: bytes taken from the free range, given to no slot.
        idx.ranges()[0].offset += 1024;
        idx.ranges()[0].length -= 1024;
        ::_exit(0);  // dies holding the lock
    });
    ASSERT_EQ(status, 0);
    EXPECT_NE(idx.header()->lock.load(), 0u);
    auto lock = idx->lock(1, all_dead);
    ASSERT_TRUE(lock.held());
    EXPECT_EQ(idx->rebuilds(), 1u);
    EXPECT_EQ(idx.free(), (Ranges{{768, kPool - 768}}));
    EXPECT_EQ(idx.used(), 768u);
}

// Free ranges that no code of the pool writes (damage from outside) are
// worked out anew from the slot records; nothing reads outside the index.
TEST(RegionIndex, DamagedRangesAreWorkedOutAgain) {
    struct Damage {
        const char* name;
        void (*apply)(RegionIndexHeader&, FreeRange*);
    };
    const Damage cases[] = {
        {"count beyond the entries", [](RegionIndexHeader& h, FreeRange*) { h.count = 1000000; }},
        {"a range past the data area", [](RegionIndexHeader&, FreeRange* r) { r[0].length = ~uint64_t{0}; }},
        {"a range of nothing", [](RegionIndexHeader&, FreeRange* r) { r[0].length = 0; }},
        {"a range off the alignment",
         [](RegionIndexHeader&, FreeRange* r) {
             r[0].offset += 8;
             r[0].length -= 8;
         }},
    };
    for (const Damage& c : cases) {
        SCOPED_TRACE(c.name);
        SharedIndex idx;
        auto lock = idx->lock(1, all_alive);
        ASSERT_TRUE(idx->assign(0, 128));
        c.apply(*idx.header(), idx.ranges());
        ASSERT_TRUE(idx->assign(1, 128));
        EXPECT_EQ(idx.free(), (Ranges{{256, kPool - 256}}));
        EXPECT_EQ(idx.used(), 256u);
    }
}

}  // namespace
}  // namespace tavik
