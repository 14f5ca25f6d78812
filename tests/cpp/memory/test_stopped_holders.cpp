// Real processes stopped at each step at which they write inside a holding of
// a pool's free space, kept stopped until another process has taken the
// holding over (after its lease), then let go on. Both go on allocating and
// releasing, each allocation tagged and its tag checked before release: no
// allocation of one may share bytes with a live one of the other, and once
// both have let go of everything the pool is whole. Likewise a process
// stopped inside a reference change of a slot until another has taken the
// slot back and allocated it anew: its change, once it goes on, touches
// nothing of the new allocation.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "memory/pause_points.hpp"
#include "pool_fixture.hpp"
#include "support/test_env.hpp"

namespace tavik {
namespace {

using test::ChildProcess;
using test::Churn;
using test::Shared;

// Sizes from a few multiples of the alignment, so that freed regions are
// often taken again whole and every kind of change of the free ranges comes
// up within a few hundred allocations.
uint64_t few_sizes(std::mt19937& rng) { return 64 * (1 + rng() % 4); }

struct Case {
    const char* name;
    PoolStep step;
    bool allocating;  // in an allocation's holding, else a release's
};

// Steps each process of a case takes side by side with the other before
// both are told to end.
constexpr int kSideBySideSteps = 8;

// What one case's processes and the test tell each other.
struct Round {
    // 1: the other process starts; 2: it goes on allocating and releasing;
    // 3: both let go of everything and end. A stage is waited for as reached
    // or passed: a process kept from running may first see 2 once it is 3.
    std::atomic<int> go{0};
    std::atomic<int> took_over{0};  // the other process's first allocation went through
    std::atomic<int> went_on{0};    // the stopped process ended the step it was stopped in
    // Each process took kSideBySideSteps steps since the stage 2.
    std::atomic<int> stopped_worked{0};
    std::atomic<int> other_worked{0};
};

// The pools, processes and rounds of a table of cases run side by side: in
// each, a process to stop and another to go on meanwhile.
template <size_t N>
struct SideBySide {
    Shared<std::array<Round, N>> rounds;
    std::vector<std::shared_ptr<TensorPool>> pools;
    // Killed and reaped however the test ends.
    std::deque<ChildProcess> stopped;
    std::deque<ChildProcess> others;
};

// Whether `child` stopped (rather than ended).
bool stops(const ChildProcess& child) {
    int status = 0;
    return ::waitpid(child.pid(), &status, WUNTRACED) == child.pid() && WIFSTOPPED(status);
}

// The stopped process: where its hook is to stop it, and whether it did.
PoolStep g_stop_at = PoolStep::HoldingTaken;
bool g_stop_allocating = false;
const Churn* g_churn = nullptr;
bool g_stopped = false;

void stop_here(PoolStep step) noexcept {
    if (step != g_stop_at || g_stopped || g_churn->allocating != g_stop_allocating) return;
    g_stopped = true;
    ::raise(SIGSTOP);
}

constexpr int kMostSteps = 20000;
enum Verdict { kWhole = 0, kNoPool = 1, kTouched = 2, kNeverStopped = 3 };

// Allocates and releases until its hook stops it at `step`; once let go on,
// goes on until told to end, then lets go of everything.
int stopped_holder(uint32_t pool_id, const Case& c, Round& round, uint32_t seed) {
    auto pool = TensorPool::open(pool_id);
    if (!pool) return kNoPool;
    g_stop_at = c.step;
    g_stop_allocating = c.allocating;
    pool_step_hook.store(stop_here);
    Churn churn(seed, few_sizes, true);
    g_churn = &churn;
    for (int n = 0; n < kMostSteps && !g_stopped; ++n)
        if (!churn.step(**pool)) return kTouched;
    if (!g_stopped) return kNeverStopped;
    round.went_on.store(1);
    for (int side_by_side = 0; round.go.load() != 3;) {
        if (!churn.step(**pool)) return kTouched;
        if (round.go.load() >= 2 && ++side_by_side == kSideBySideSteps) round.stopped_worked.store(1);
    }
    return churn.release_all(**pool) ? kWhole : kTouched;
}

// Fills the pool (its first allocation waits for the stopped process's
// holding to be taken over), so that every byte the stopped process could
// still write to is one of its live values, then allocates and releases
// until told to end.
int other_process(uint32_t pool_id, Round& round, uint32_t seed) {
    auto pool = TensorPool::open(pool_id);
    if (!pool) return kNoPool;
    Churn churn(seed, few_sizes, true);
    for (const uint64_t bytes : {1024, 64})
        while (churn.add(**pool, bytes)) {
        }
    round.took_over.store(1);
    // Watched, whole, while the stopped process goes on.
    while (round.go.load() < 2) {
        if (!churn.intact(**pool)) return kTouched;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (int side_by_side = 0; round.go.load() != 3;) {
        if (!churn.step(**pool)) return kTouched;
        if (++side_by_side == kSideBySideSteps) round.other_worked.store(1);
    }
    return churn.release_all(**pool) ? kWhole : kTouched;
}

TEST(StoppedHolders, WhatAHolderWritesAfterItsHoldingWasTakenChangesNothing) {
    using enum PoolStep;
    const Case cases[] = {
        {"allocating: the holding taken", HoldingTaken, true},
        {"allocating: the holder named", HolderNamed, true},
        {"allocating: a copy of the free space chosen", CopyChosen, true},
        {"allocating: a copy of the free space taken", CopyClaimed, true},
        {"allocating: the copy's counts", CopyHeader, true},
        {"allocating: the copy's marks of slots", CopySlots, true},
        {"allocating: the copy's free ranges", CopyRanges, true},
        {"allocating: a free range cut", RangeCut, true},
        {"allocating: the last free range moved", RangeMoved, true},
        {"allocating: the count of free ranges", CountWritten, true},
        {"allocating: the slot marked", SlotMarked, true},
        {"allocating: the bytes in use", UsedWritten, true},
        {"allocating: the slot's offset", OffsetWritten, true},
        {"allocating: the slot's capacity", CapacityWritten, true},
        {"allocating: the copy made current", Committed, true},
        {"allocating: the copy let go", CopyLetGo, true},
        {"releasing: the holding taken", HoldingTaken, false},
        {"releasing: the holder named", HolderNamed, false},
        {"releasing: a copy of the free space chosen", CopyChosen, false},
        {"releasing: a copy of the free space taken", CopyClaimed, false},
        {"releasing: the copy's counts", CopyHeader, false},
        {"releasing: the copy's marks of slots", CopySlots, false},
        {"releasing: the copy's free ranges", CopyRanges, false},
        {"releasing: the slot unmarked", SlotMarked, false},
        {"releasing: the bytes in use", UsedWritten, false},
        {"releasing: a free range grown", RangeGrown, false},
        {"releasing: the last free range moved", RangeMoved, false},
        {"releasing: a free range added", RangeAdded, false},
        {"releasing: the count of free ranges", CountWritten, false},
        {"releasing: the copy made current", Committed, false},
        {"releasing: the copy let go", CopyLetGo, false},
    };
    constexpr size_t kCases = std::size(cases);
    SideBySide<kCases> run;
    for (size_t i = 0; i < kCases; ++i) {
        run.pools.push_back(test::small_pool(64 * 1024, 256));
        ASSERT_TRUE(run.pools.back());
        const uint32_t id = run.pools[i]->pool_id();
        Round& round = (*run.rounds)[i];
        const Case& c = cases[i];
        run.stopped.emplace_back(test::start_child([=, &round, &c] { return stopped_holder(id, c, round, 1 + i); }));
    }
    // Each stops inside a holding (or ends, having never come to its step).
    std::vector<bool> stopped(kCases);
    for (size_t i = 0; i < kCases; ++i) {
        stopped[i] = stops(run.stopped[i]);
        EXPECT_TRUE(stopped[i]) << cases[i].name << ": never came to its step";
    }
    for (size_t i = 0; i < kCases; ++i) {
        const uint32_t id = run.pools[i]->pool_id();
        Round& round = (*run.rounds)[i];
        run.others.emplace_back(test::start_child([=, &round] { return other_process(id, round, 1000 + i); }));
        round.go.store(1);
    }
    // The other processes take the holdings over after their lease, all at
    // once; then the stopped ones go on and end the step they were stopped
    // in, watched, and both work side by side for some steps each.
    for (size_t i = 0; i < kCases; ++i)
        EXPECT_EQ(test::wait_for((*run.rounds)[i].took_over), 1) << cases[i].name;
    for (size_t i = 0; i < kCases; ++i)
        if (stopped[i]) ::kill(run.stopped[i].pid(), SIGCONT);
    for (size_t i = 0; i < kCases; ++i) {
        if (stopped[i]) {
            EXPECT_EQ(test::wait_for((*run.rounds)[i].went_on), 1) << cases[i].name;
        }
    }
    for (auto& r : *run.rounds) r.go.store(2);
    for (size_t i = 0; i < kCases; ++i) {
        if (stopped[i]) {
            EXPECT_EQ(test::wait_for((*run.rounds)[i].stopped_worked), 1) << cases[i].name;
        }
        EXPECT_EQ(test::wait_for((*run.rounds)[i].other_worked), 1) << cases[i].name;
    }
    for (auto& r : *run.rounds) r.go.store(3);
    for (size_t i = 0; i < kCases; ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(test::wait_for_child(run.stopped[i].release(), std::chrono::seconds(20)), kWhole);
        EXPECT_EQ(test::wait_for_child(run.others[i].release(), std::chrono::seconds(20)), kWhole);
        test::expect_made_whole(*run.pools[i]);
    }
}

// A word naming no live process: a place of the life table at an
// incarnation it was never given.
uint64_t ended_process() { return pool_process(1, kPoolLives - 1, ~uint32_t{0}); }

// The process that allocates a slot another process was stopped inside a
// reference change of: it takes the slot back once that change has not ended
// for a second, and publishes it anew; then it checks that its allocation
// keeps its count, its owner and its bytes while the stopped process goes on.
int reallocating_process(uint32_t pool_id, Round& round) {
    auto pool = TensorPool::open(pool_id);
    if (!pool) return kNoPool;
    auto t = (*pool)->alloc({64}, TensorDtype::UInt8, Device::cpu());
    if (!t) return kTouched;
    test::write_pattern(*(*pool)->data_slice_mut(*t), 0xBEEF);
    round.took_over.store(1);
    while (round.go.load() != 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const SlotRecord& s = (*pool)->slots().slot(t->slot_id);
    auto bytes = (*pool)->data_slice(*t);
    const bool whole = bytes && test::pattern_intact(*bytes, 0xBEEF) && s.refcount.load() == 1 &&
                       s.state.load() == kSlotAllocated && s.owner.load() == (*pool)->processes().self();
    (*pool)->release_ref(*t);
    return whole ? kWhole : kTouched;
}

// A process stopped inside a reference change of a slot, right after it
// checked the slot's generation, for longer than another process waits for
// the changes in flight (a second: it then takes them for those of a process
// that died inside them). That process takes the slot back (its owner ended
// and no live process shows it held, as with a topic's spilled message) and
// allocates it anew; the stopped process's change, once it goes on, lands on
// nothing: the new allocation keeps its count, its owner and its bytes.
TEST(StoppedHolders, AReferenceChangeThatGoesOnAfterItsSlotWasAllocatedAnewChangesNothing) {
    const bool releases[] = {true, false};  // a release, a retain
    constexpr size_t kCases = std::size(releases);
    SideBySide<kCases> run;
    for (size_t i = 0; i < kCases; ++i) {
        run.pools.push_back(test::small_pool(4096, 1));
        TensorPool& pool = *run.pools.back();
        auto t = pool.alloc({64}, TensorDtype::UInt8, Device::cpu());
        ASSERT_TRUE(t);
        // The reference is no process's now, and its owner ended.
        pool.disown(*t);
        pool.slots().slot(t->slot_id).owner.store(ended_process());
        const uint32_t id = pool.pool_id();
        const bool release = releases[i];
        const Tensor desc = *t;
        run.stopped.emplace_back(test::start_child([=] {
            auto own = TensorPool::open(id);
            if (!own) return kNoPool;
            g_stop_at = PoolStep::RefChecked;
            pool_step_hook.store([](PoolStep step) noexcept {
                if (step == g_stop_at && !std::exchange(g_stopped, true)) ::raise(SIGSTOP);
            });
            if (release) {
                (*own)->release_ref(desc);
            } else if ((*own)->try_retain(desc)) {
                (*own)->release_ref(desc);
            }
            return g_stopped ? kWhole : kNeverStopped;
        }));
    }
    for (size_t i = 0; i < kCases; ++i) {
        ASSERT_TRUE(stops(run.stopped[i]));
        const uint32_t id = run.pools[i]->pool_id();
        Round& round = (*run.rounds)[i];
        run.others.emplace_back(test::start_child([=, &round] { return reallocating_process(id, round); }));
    }
    for (size_t i = 0; i < kCases; ++i) ASSERT_EQ(test::wait_for((*run.rounds)[i].took_over), 1);
    for (size_t i = 0; i < kCases; ++i) ::kill(run.stopped[i].pid(), SIGCONT);
    for (size_t i = 0; i < kCases; ++i) {
        SCOPED_TRACE(releases[i] ? "releasing" : "retaining");
        EXPECT_EQ(test::wait_for_child(run.stopped[i].release(), std::chrono::seconds(20)), kWhole);
        (*run.rounds)[i].go.store(2);
        EXPECT_EQ(test::wait_for_child(run.others[i].release(), std::chrono::seconds(20)), kWhole);
        test::expect_made_whole(*run.pools[i]);
    }
}

}  // namespace
}  // namespace tavik
