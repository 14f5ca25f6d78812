// The region index over an anonymous shared mapping: best fit, merging of
// freed regions, changes that take effect only when their holding commits
// them, the holding of a process that died halfway through a change, copies
// kept by live writers, and ranges damaged from outside.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "memory/pause_points.hpp"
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
                           kSlots, reinterpret_cast<std::atomic<uint64_t>*>(base_ + geometry_.guard_holders),
                           reinterpret_cast<std::atomic<uint64_t>*>(base_ + geometry_.free_hints));
        index_ = RegionIndex(header(), base_ + geometry_.copies, geometry_, &table_, kPool, 64);
        index_.initialise();
        table_.initialise(config, 1, 0);
    }
    ~SharedIndex() { ::munmap(base_, bytes_); }
    RegionIndex* operator->() { return &index_; }
    SlotTable& slots() { return table_; }
    RegionIndexHeader* header() { return reinterpret_cast<RegionIndexHeader*>(base_ + geometry_.region_index); }
    // The current copy of the free space.
    FreeSpaceCopyHeader* current() {
        return reinterpret_cast<FreeSpaceCopyHeader*>(base_ + geometry_.copies +
                                                      geometry_.copy_stride * index_copy(header()->lock.load()));
    }
    FreeRange* ranges() {
        return reinterpret_cast<FreeRange*>(reinterpret_cast<uint8_t*>(current()) + kFreeSpaceCopyHeaderBytes +
                                            geometry_.slot_words * 8);
    }
    // Its free ranges, by offset.
    std::vector<std::pair<uint64_t, uint64_t>> free() {
        std::vector<std::pair<uint64_t, uint64_t>> out;
        for (uint32_t i = 0; i < current()->count; ++i) out.emplace_back(ranges()[i].offset, ranges()[i].length);
        std::sort(out.begin(), out.end());
        return out;
    }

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
        uint64_t live = 0;
        for (auto [slot, bytes] : c.steps) {
            auto lock = idx->lock(1, all_alive);
            ASSERT_TRUE(lock.held());
            if (bytes == 0) {
                live -= idx.slots().slot(slot).capacity.load();
                idx->release(slot);
                ASSERT_TRUE(lock.commit());
                EXPECT_FALSE(idx->owns_region(slot));
                idx.slots().slot(slot).capacity.store(0);
            } else {
                ASSERT_TRUE(idx->assign(slot, bytes));
                EXPECT_EQ(idx.slots().slot(slot).capacity.load(), bytes);
                ASSERT_TRUE(lock.commit());
                EXPECT_TRUE(idx->owns_region(slot));
                live += bytes;
            }
        }
        EXPECT_EQ(idx.free(), c.free);
        EXPECT_EQ(idx->used_bytes(), live);
        EXPECT_EQ(idx->room().free_bytes, kPool - live);
    }
}

// A part of a free range (the pages a pool gives back) goes to a slot, and
// what is before and after it stays free; a part that is worth nothing, or
// does not lie within its range on the alignment, is not taken.
TEST(RegionIndex, APartOfAFreeRangeGoesToASlotAndTheRestStaysFree) {
    struct Case {
        const char* name;
        RegionIndex::Part part;  // of the range [256, kPool): slot 0 holds [0, 256)
        std::optional<uint64_t> given;
        Ranges free;
    };
    const Case cases[] = {
        {"its start", {1, 256, 512}, 256, {{768, kPool - 768}}},
        {"its middle", {1, 1024, 512}, 1024, {{256, 768}, {1536, kPool - 1536}}},
        {"its end", {1, 2048, kPool - 2048}, 2048, {{256, 1792}}},
        {"all of it", {1, 256, kPool - 256}, 256, {}},
        {"worth nothing", {0, 1024, 512}, std::nullopt, {{256, kPool - 256}}},
        {"off the alignment", {1, 1000, 512}, std::nullopt, {{256, kPool - 256}}},
        {"before the range", {1, 0, 512}, std::nullopt, {{256, kPool - 256}}},
        {"past its end", {1, 3840, 512}, std::nullopt, {{256, kPool - 256}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SharedIndex idx;
        auto lock = idx->lock(1, all_alive);
        ASSERT_TRUE(idx->assign(0, 256));
        const auto pick = [](const void* part, uint64_t, uint64_t) noexcept {
            return *static_cast<const RegionIndex::Part*>(part);
        };
        const std::optional<FreeRange> given = idx->assign_part(1, pick, &c.part);
        ASSERT_TRUE(lock.commit());
        EXPECT_EQ(given ? std::optional(given->offset) : std::nullopt, c.given);
        EXPECT_EQ(idx.free(), c.free);
        if (!given) continue;
        EXPECT_EQ(idx.slots().slot(1).offset.load(), given->offset);
        EXPECT_EQ(idx.slots().slot(1).capacity.load(), c.part.length);
        auto back = idx->lock(1, all_alive);
        idx->release(1);
        ASSERT_TRUE(back.commit());
        EXPECT_EQ(idx.free(), (Ranges{{256, kPool - 256}}));  // merged back whole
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

// Changes take effect only when their holding commits them: a holding that
// ends without, or that was taken over first, leaves the free space as it
// was, and a copy a holder wrote is never read.
TEST(RegionIndex, ChangesTakeEffectOnlyWhenTheirHoldingCommitsThem) {
    SharedIndex idx;
    {
        auto lock = idx->lock(1, all_alive);
        ASSERT_TRUE(idx->assign(0, 256));
    }
    EXPECT_EQ(idx.free(), (Ranges{{0, kPool}}));
    EXPECT_FALSE(idx->owns_region(0));
    auto lock = idx->lock(1, all_alive);
    ASSERT_TRUE(idx->assign(0, 256));
    // Taken over (the holder died, as this test's "all dead" judges it).
    auto other = idx->lock(2, all_dead);
    ASSERT_TRUE(other.held());
    EXPECT_FALSE(lock.commit());
    EXPECT_TRUE(other.commit());
    EXPECT_EQ(idx.free(), (Ranges{{0, kPool}}));
    EXPECT_EQ(idx->used_bytes(), 0u);
}

// A process that dies holding the lock, halfway through a change: the next
// process to lock finds it dead and takes its place; what it wrote was its
// own copy of the free space, so what a slot owns stays owned and nothing
// else changed. Nothing is worked out anew.
TEST(RegionIndex, AHolderThatDiedHalfwayIsReplacedAndItsChangeUndone) {
    SharedIndex idx;
    {
        auto lock = idx->lock(1, all_alive);
        ASSERT_TRUE(idx->assign(0, 256));
        ASSERT_TRUE(lock.commit());
    }
    const int status = test::run_in_child([&] {
        auto lock = idx->lock(static_cast<uint32_t>(::getpid()), all_alive);
        if (!lock.held() || !idx->assign(1, 512)) return 1;
        ::_exit(0);  // dies holding the lock
    });
    ASSERT_EQ(status, 0);
    EXPECT_TRUE(index_held(idx.header()->lock.load()));
    auto lock = idx->lock(1, all_dead);
    ASSERT_TRUE(lock.held());
    EXPECT_EQ(idx->rebuilds(), 0u);
    EXPECT_EQ(idx.free(), (Ranges{{256, kPool - 256}}));
    EXPECT_EQ(idx->used_bytes(), 256u);
    EXPECT_TRUE(lock.commit());
}

// A copy of the free space that a live process writes (a holder that was
// passed over and has not gone on) is never taken by another holding; with
// every copy but the current one kept so, the index cannot be had (a brief
// wait gives up at once, naming a writer) until one of them ends.
TEST(RegionIndex, CopiesKeptByLiveWritersAreNeverTaken) {
    SharedIndex idx;
    for (uint32_t k = 1; k < kFreeSpaceCopies; ++k) idx.header()->writers[k].store(100 + k);
    {
        auto lock = idx->lock(1, [](uint64_t p) { return p != 0; }, RegionIndex::Wait::Briefly);
        EXPECT_FALSE(lock.held());
        EXPECT_GT(lock.holder(), 100u);
    }
    EXPECT_FALSE(index_held(idx.header()->lock.load()));
    // The writer of copy 3 ended: its copy is the one taken.
    auto lock = idx->lock(1, [](uint64_t p) { return p != 103; }, RegionIndex::Wait::Briefly);
    ASSERT_TRUE(lock.held());
    ASSERT_TRUE(idx->assign(0, 64));
    ASSERT_TRUE(lock.commit());
    EXPECT_EQ(index_copy(idx.header()->lock.load()), 3u);
    for (uint32_t k = 1; k < kFreeSpaceCopies; ++k)
        EXPECT_EQ(idx.header()->writers[k].load(), k == 3 ? 0u : 100u + k);
}

// A real holder stopped after it judged a copy of the free space free to
// take and before it claimed it, kept stopped while another process takes its
// holding over and makes that very copy current with its own change. Once let
// go on, the stopped holder claims nothing current: its change never reaches
// the free space (nothing of slot 5 is recorded, no byte is counted twice).
uint64_t g_stopped_holder = 0;

TEST(RegionIndex, AHolderStoppedBeforeItClaimsACopyNeverWritesTheCurrentOne) {
    SharedIndex idx;
    const pid_t child = test::start_child([&] {
        pool_step_hook.store([](PoolStep step) noexcept {
            static bool stopped = false;
            if (step == PoolStep::CopyChosen && !std::exchange(stopped, true)) ::raise(SIGSTOP);
        });
        auto lock = idx->lock(static_cast<uint32_t>(::getpid()), all_alive);
        if (!lock.held()) return 1;
        (void)idx->assign(5, 1024);
        return lock.commit() ? 2 : 0;  // taken over: its commit fails
    });
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, WUNTRACED), child);
    ASSERT_TRUE(WIFSTOPPED(status));
    {
        // Judged ended, as after its lease.
        g_stopped_holder = static_cast<uint64_t>(child);
        auto lock = idx->lock(1, [](uint64_t p) { return p != g_stopped_holder; });
        ASSERT_TRUE(lock.held());
        ASSERT_TRUE(idx->assign(0, 64));
        ASSERT_TRUE(lock.commit());
    }
    ::kill(child, SIGCONT);
    EXPECT_EQ(test::wait_for_child(child), 0);
    EXPECT_EQ(idx.free(), (Ranges{{64, kPool - 64}}));
    EXPECT_EQ(idx->used_bytes(), 64u);
    EXPECT_FALSE(idx->owns_region(5));
    EXPECT_TRUE(idx->owns_region(0));
}

// Free ranges that no code of the pool writes (damage from outside) are
// worked out anew from the slot records; nothing reads outside the index.
TEST(RegionIndex, DamagedRangesAreWorkedOutAgain) {
    struct Damage {
        const char* name;
        void (*apply)(FreeSpaceCopyHeader&, FreeRange*);
    };
    const Damage cases[] = {
        {"count beyond the entries", [](FreeSpaceCopyHeader& h, FreeRange*) { h.count = 1000000; }},
        {"a range past the data area", [](FreeSpaceCopyHeader&, FreeRange* r) { r[0].length = ~uint64_t{0}; }},
        {"a range of nothing", [](FreeSpaceCopyHeader&, FreeRange* r) { r[0].length = 0; }},
        {"a range off the alignment",
         [](FreeSpaceCopyHeader&, FreeRange* r) {
             r[0].offset += 8;
             r[0].length -= 8;
         }},
    };
    for (const Damage& c : cases) {
        SCOPED_TRACE(c.name);
        SharedIndex idx;
        {
            auto lock = idx->lock(1, all_alive);
            ASSERT_TRUE(idx->assign(0, 128));
            ASSERT_TRUE(lock.commit());
        }
        c.apply(*idx.current(), idx.ranges());
        auto lock = idx->lock(1, all_alive);
        ASSERT_TRUE(idx->assign(1, 128));
        ASSERT_TRUE(lock.commit());
        EXPECT_EQ(idx.free(), (Ranges{{256, kPool - 256}}));
        EXPECT_EQ(idx->used_bytes(), 256u);
        EXPECT_EQ(idx->rebuilds(), 1u);
    }
}

}  // namespace
}  // namespace tavik
