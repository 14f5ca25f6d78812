// Room in a tensor pool's data area: freed regions serve allocations of any
// size, a long stream of random sizes whose live total stays under half the
// pool never runs out, a refusal says whether the pool is full or
// fragmented (or /dev/shm full of other files), and a release cut short by
// the releaser's death gives its slot and region back; one given up behind
// holders that do not let go names a real process or none.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <deque>
#include <random>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "pool_fixture.hpp"
#include "support/test_env.hpp"
#include "sys/liveness.hpp"

namespace tavik {
namespace {

constexpr Device kCpu = Device::cpu();

uint64_t aligned(uint64_t n) { return (n + 63) / 64 * 64; }

// Nothing allocated, the whole data area one free range.
void expect_whole(const TensorPool& pool) {
    const TensorPoolStats st = pool.stats();
    EXPECT_EQ(st.allocated_slots, 0u);
    EXPECT_EQ(st.used_bytes, 0u);
    EXPECT_EQ(pool.regions().free_ranges(), 1u);
    EXPECT_EQ(pool.regions().room().largest, pool.pool_size());
}

// The header of the pool's region index, for a test to write as another
// process would.
RegionIndexHeader* index_header(const TensorPool& pool) {
    const auto geometry = pool_geometry(TensorPoolConfig{pool.pool_size(), pool.max_slots(), pool.slot_alignment()});
    auto* base = reinterpret_cast<uint8_t*>(&const_cast<PoolHeader&>(pool.slots().header()));
    return reinterpret_cast<RegionIndexHeader*>(base + geometry->region_index);
}

// Sizes up to 1/64 of the pool, freed oldest first or at random: 200,000
// allocations with at most half the pool live, none refused.
TEST(PoolRoom, RandomSizesWithBoundedLiveDataNeverRunOut) {
    constexpr uint64_t kBytes = 1 << 20;
    constexpr size_t kSlots = 256;
    auto pool = test::small_pool(kBytes, kSlots);
    ASSERT_TRUE(pool);
    std::mt19937_64 rng(20260613);
    std::deque<Tensor> live;
    uint64_t total = 0;
    for (int i = 0; i < 200000; ++i) {
        const uint64_t n = 1 + rng() % (kBytes / 64);
        while (total + aligned(n) > kBytes / 2 || live.size() + 1 >= kSlots) {
            const size_t j = rng() % 2 == 0 ? 0 : rng() % live.size();
            total -= aligned(live[j].size);
            pool->release_ref(live[j]);
            live.erase(live.begin() + static_cast<long>(j));
        }
        auto t = pool->alloc({n}, TensorDtype::UInt8, kCpu);
        ASSERT_TRUE(t) << "allocation " << i << ": " << test::error_text(t);
        total += aligned(n);
        live.push_back(*t);
    }
    EXPECT_EQ(pool->stats().used_bytes, total);
    for (const Tensor& t : live) pool->release_ref(t);
    expect_whole(*pool);
}

TEST(PoolRoom, ARefusalSaysWhetherThePoolIsFullOrFragmented) {
    auto pool = test::small_pool(4096, 8);
    ASSERT_TRUE(pool);
    std::vector<Tensor> held;
    for (int i = 0; i < 8; ++i) held.push_back(*pool->alloc({512}, TensorDtype::UInt8, kCpu));
    EXPECT_EQ(test::error_text(pool->alloc({0}, TensorDtype::UInt8, kCpu)),
              fmt::format("Memory error: Pool exhausted: No free tensor slots available: tensor pool {} has 8 slots, "
                          "held by 8 live values (4.0KB). {}",
                          pool->pool_id(), test::kMoreSlotsHint));
    for (int i = 0; i < 8; i += 2) pool->release_ref(held[i]);
    EXPECT_EQ(test::error_text(pool->alloc({1024}, TensorDtype::UInt8, kCpu)),
              fmt::format("Memory error: Pool exhausted: tensor pool {} is fragmented: need 1024 bytes, 2048 of 4096 "
                          "free but the largest free range holds 512, the rest held by 4 live values (2.0KB). {}",
                          pool->pool_id(), test::kMoreRoomHint));
    EXPECT_EQ(test::error_text(pool->alloc({4000}, TensorDtype::UInt8, kCpu)),
              fmt::format("Memory error: Pool exhausted: tensor pool {} is full: need 4032 bytes, 2048 of 4096 free, "
                          "the rest held by 4 live values (2.0KB). {}",
                          pool->pool_id(), test::kMoreRoomHint));
    EXPECT_EQ(pool->stats().allocated_slots, 4u);  // the refusals kept no slot
    for (int i = 1; i < 8; i += 2) pool->release_ref(held[i]);
    expect_whole(*pool);
    auto all = pool->alloc({4096}, TensorDtype::UInt8, kCpu);
    EXPECT_TRUE(all) << test::error_text(all);
}

// What a refusal advises follows what the pool serves: a pool the program
// reaches by its id can be made with more slots or room, the others have a
// fixed size and only letting go of what they hold helps.
struct RoleCase {
    const char* name;
    PoolRole role;
    const char* slots_hint;
    const char* room_hint;
    const char* too_large_hint;
};

class RefusalHint : public ::testing::TestWithParam<RoleCase> {};

TEST_P(RefusalHint, SaysWhatTheProgramCanDo) {
    const RoleCase& c = GetParam();
    auto pool = test::small_pool(4096, 4);
    ASSERT_TRUE(pool);
    pool->serve_as(c.role);
    std::vector<Tensor> held;
    for (int i = 0; i < 4; ++i) held.push_back(*pool->alloc({64}, TensorDtype::UInt8, kCpu));
    EXPECT_EQ(test::error_text(pool->alloc({1}, TensorDtype::UInt8, kCpu)),
              fmt::format("Memory error: Pool exhausted: No free tensor slots available: tensor pool {} has 4 slots, "
                          "held by 4 live values (256B). Hint: {}",
                          pool->pool_id(), c.slots_hint));
    pool->release_ref(held.back());
    held.pop_back();
    EXPECT_EQ(test::error_text(pool->alloc({4000}, TensorDtype::UInt8, kCpu)),
              fmt::format("Memory error: Pool exhausted: tensor pool {} is full: need 4032 bytes, 3904 of 4096 free, "
                          "the rest held by 3 live values (192B). Hint: {}",
                          pool->pool_id(), c.room_hint));
    EXPECT_EQ(test::error_text(pool->alloc({5000}, TensorDtype::UInt8, kCpu)),
              fmt::format("Memory error: Pool exhausted: tensor pool {} is full: need 5056 bytes, more than its 4096 "
                          "bytes. Hint: {}",
                          pool->pool_id(), c.too_large_hint));
    for (const Tensor& t : held) pool->release_ref(t);
}

constexpr const char* kOwnPool =
    "allocate it in a pool of its own with room for it (TensorPool(pool_id, size_mb, max_slots) with an unused pool "
    "id).";
constexpr const char* kFixedSize =
    "this pool's size is fixed: hold such data in a Tensor of a pool of its own with room for it "
    "(TensorPool(pool_id, size_mb, max_slots).alloc(...) with an unused pool id).";
constexpr const char* kImages =
    "Every image, point cloud and depth image shares this pool, whose size is fixed: drop every reference to those "
    "no longer needed, and every array made from them.";
constexpr const char* kTopic =
    "This is a topic's pool, whose size is fixed: drop the values sent or received on the topic once done with "
    "them, and every array made from them.";

INSTANTIATE_TEST_SUITE_P(
    Roles, RefusalHint,
    ::testing::Values(RoleCase{"numbered", PoolRole::Numbered, test::kMoreSlotsHint + 6, test::kMoreRoomHint + 6,
                               kOwnPool},
                      RoleCase{"values", PoolRole::Values, kImages, kImages, kFixedSize},
                      RoleCase{"topic", PoolRole::Topic, kTopic, kTopic, kFixedSize}),
    [](const ::testing::TestParamInfo<RoleCase>& info) { return std::string(info.param.name); });

// A value whose pages /dev/shm has no room for, while another file fills it
// and the program holds one value of the same size in the pool: the refusal
// is the file system's (the room is another file's, whatever letting go of
// that value would give back), with what the pool holds, not the pool's
// exhaustion and its advice. Run in a private 4 MiB /dev/shm.
TEST(PoolRoom, AValueRefusedWhileAnotherFileFillsDevShmSaysTheFileSystemIsFull) {
    struct Refusal {
        int code = 0;
        char text[2048] = {};
    };
    test::Shared<Refusal> refusal;
    const int rc = test::run_in_private_shm(4 << 20, [&] {
        auto pool = test::small_pool(1 << 20, 16);
        if (!pool) return 1;
        auto held = pool->alloc({64 << 10}, TensorDtype::UInt8, kCpu);
        if (!held || !test::fill_shm_but(0)) return 2;
        auto refused = pool->alloc({64 << 10}, TensorDtype::UInt8, kCpu);
        if (refused) return 3;
        refusal->code = refused.error().os_code();
        std::snprintf(refusal->text, sizeof refusal->text, "%s", refused.error().to_string().c_str());
        return 0;
    });
    if (rc == test::kPrivateShmRefused) GTEST_SKIP() << "no private tmpfs here (unshare or mount refused)";
    ASSERT_EQ(rc, 0);
    const std::string text = refusal->text;
    EXPECT_EQ(refusal->code, ENOSPC) << text;
    EXPECT_NE(text.find("No space left on device"), std::string::npos) << text;
    EXPECT_NE(text.find("of /dev/shm (0B free), held by 1 live value (64.0KB)"), std::string::npos) << text;
    EXPECT_EQ(text.find("Pool exhausted"), std::string::npos) << text;
}

// The pages of values let go of stay with their pool for its next values
// until a new value finds no room in /dev/shm: where one pool's values took
// all of it, the pages they leave go back for another pool's new value. Run
// in a private 4 MiB /dev/shm.
TEST(PoolRoom, PagesValuesLeftGoBackForANewValueOfAnotherPool) {
    const int rc = test::run_in_private_shm(4 << 20, [] {
        auto first = test::small_pool(16 << 20, 64);
        auto second = test::small_pool(16 << 20, 64);
        if (!first || !second) return 1;
        std::vector<Tensor> held;
        for (;;) {
            auto t = first->alloc({256 << 10}, TensorDtype::UInt8, kCpu);
            if (!t) break;
            held.push_back(*t);
        }
        if (held.size() < 8) return 2;
        if (second->alloc({1 << 20}, TensorDtype::UInt8, kCpu)) return 3;  // all of it is the first pool's
        for (const Tensor& t : held) first->release_ref(t);
        auto made = second->alloc({1 << 20}, TensorDtype::UInt8, kCpu);
        if (!made) {
            fprintf(stderr, "%s\n", test::error_text(made).c_str());
            return 4;
        }
        second->release_ref(*made);
        return 0;
    });
    if (rc == test::kPrivateShmRefused) GTEST_SKIP() << "no private tmpfs here (unshare or mount refused)";
    EXPECT_EQ(rc, 0);
}

// A process that dies while it releases an allocation (its last reference
// gone, the region not yet given back) leaves a slot of a dead owner: the
// reclaim takes it back, region included.
TEST(PoolRoom, AReleaseCutShortByDeathIsFinishedByTheReclaim) {
    auto pool = test::small_pool(4096, 4);
    ASSERT_TRUE(pool);
    const int status = test::run_in_child([&] {
        auto t = pool->alloc({1024}, TensorDtype::UInt8, kCpu);
        if (!t) return 1;
        std::memset(pool->data_slice_mut(*t)->data(), 0xEE, 1024);
        auto& table = const_cast<SlotTable&>(pool->slots());
        const uint64_t owner = table.slot(t->slot_id).owner.load();
        if (!table.drop_ref(t->slot_id, t->generation) ||
            !table.claim_release(t->slot_id, pool->processes().self(), owner))
            return 2;
        ::_exit(0);  // dies before the region is cleared and given back
    });
    ASSERT_EQ(status, 0);
    EXPECT_EQ(pool->stats().allocated_slots, 1u);
    EXPECT_EQ(pool->stats().used_bytes, 1024u);
    EXPECT_EQ(pool->reclaim_unreferenced(true), 1u);
    expect_whole(*pool);
    auto again = pool->alloc({4096}, TensorDtype::UInt8, kCpu);
    ASSERT_TRUE(again) << test::error_text(again);
    const auto bytes = pool->data_slice(*again);
    ASSERT_TRUE(bytes);
    for (uint8_t b : *bytes) ASSERT_EQ(b, 0);  // the dead bytes were cleared
}

// A pid that belongs to no process: a child that has exited and been reaped.
pid_t reaped_pid() {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
}

// The region index's lock left held by a process that is gone (its place in
// the life table held by no process, or given to another since, this one):
// the next allocation takes it over at once, and nothing the holder may have
// written is read (it wrote a copy of the free space of its own).
TEST(PoolRoom, AnIndexLockLeftByAProcessThatIsGoneIsTakenOver) {
    struct Case {
        const char* name;
        bool own_place;
    };
    // As the pool's records name a process that held a place: the place,
    // and an incarnation of it that is not the current one.
    auto word = [](const TensorPool& pool, bool own_place) {
        const uint64_t self = pool.processes().self();
        const uint32_t place = own_place ? process_life(self) : process_life(self) % (kPoolLives - 1) + 1;
        return pool_process(static_cast<uint32_t>(reaped_pid()), place, process_tag(self) + 7);
    };
    const Case cases[] = {
        {"a place no process holds", false},
        {"a place given to another process since", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto pool = test::small_pool(4096, 4);
        ASSERT_TRUE(pool);
        RegionIndexHeader* index = index_header(*pool);
        ASSERT_NE(process_life(pool->processes().self()), 0u);
        index->lock.store(index_word(2, 0, true));
        index->holder.store(word(*pool, c.own_place));
        const auto start = std::chrono::steady_clock::now();
        auto t = pool->alloc({64}, TensorDtype::UInt8, kCpu);
        ASSERT_TRUE(t) << test::error_text(t);
        // Below the 2 s the lock is waited for, with room for a loaded machine.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
        EXPECT_EQ(pool->regions().rebuilds(), 0u);
        EXPECT_FALSE(index_held(index->lock.load()));
        EXPECT_EQ(index->holder.load(), 0u);
        pool->release_ref(*t);
        expect_whole(*pool);
    }
}

// A chain of holders of the free space that stop one after the other, each
// inside the holding it took over from the one before (its word moves before
// a lease runs out, and the last holder named may be none): an allocation
// waits for them and is given up, naming a live process or none, never
// "process 0".
TEST(PoolRoom, AnAllocationGivenUpBehindAChainOfStoppedHoldersNamesARealProcessOrNone) {
    struct Case {
        const char* name;
        bool named;
        const char* says;
    };
    const Case cases[] = {
        {"the last holder named itself", true, "process {} holds its free space and does not let go"},
        {"it had not named itself yet", false, "held, and not let go, by a holder that has not named itself"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto pool = test::small_pool(4096, 4);
        ASSERT_TRUE(pool);
        RegionIndexHeader* index = index_header(*pool);
        index->lock.store(index_word(2, 0, true));
        index->holder.store(c.named ? pool->processes().self() : 0);
        std::atomic<bool> done{false};
        std::thread chain([&] {
            // Each holding is taken over by the next stopped holder well
            // within its lease.
            for (uint64_t holding = 3; !done.load(); ++holding) {
                for (int i = 0; i < 50 && !done.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
                if (!done.load()) index->lock.store(index_word(holding, 0, true));
            }
        });
        auto t = pool->alloc({64}, TensorDtype::UInt8, kCpu);
        done.store(true);
        chain.join();
        ASSERT_FALSE(t);
        const std::string text = test::error_text(t);
        EXPECT_NE(text.find(fmt::format(fmt::runtime(c.says), ::getpid())), std::string::npos) << text;
        EXPECT_EQ(text.find("process 0"), std::string::npos) << text;
        EXPECT_NE(text.find("try again"), std::string::npos) << text;
        index->lock.store(index_word(0, 0, false));
        index->holder.store(0);
    }
}

}  // namespace
}  // namespace tavik
