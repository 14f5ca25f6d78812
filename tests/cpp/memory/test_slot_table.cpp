// The lock-free slot protocol over an anonymous shared mapping: claims and
// their hints, reference counting, the dead-owner reclaim, and a
// multi-process claim/unclaim stress with forked children.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "memory/slot_table.hpp"
#include "sys/liveness.hpp"
#include "support/test_env.hpp"

namespace tavik {
namespace {

// A header, slot table and guard holders table in memory shared with forked
// children.
// The process 99 that a guard may name is dead and every other lives.
class Only99Dead final : public PoolProcesses {
public:
    uint64_t self() const noexcept override { return static_cast<uint32_t>(::getpid()); }
    bool lives(uint64_t p, sys::PermissionDenied) const noexcept override { return p != 99; }
};
const Only99Dead kOnly99Dead;

class SharedTable {
public:
    // Holders are judged by the process probe when `real_holders`; else as
    // Only99Dead judges them.
    explicit SharedTable(uint32_t slots, bool real_holders = false)
        : bytes_(kPoolHeaderBytes + (kSlotRecordBytes + 8) * slots + (slots + 63) / 64 * 8) {
        base_ = ::mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        EXPECT_NE(base_, MAP_FAILED);
        auto* b = static_cast<uint8_t*>(base_);
        holders_ = reinterpret_cast<std::atomic<uint64_t>*>(b + kPoolHeaderBytes + kSlotRecordBytes * slots);
        hints_ = holders_ + slots;
        table_ = SlotTable(reinterpret_cast<PoolHeader*>(b), reinterpret_cast<SlotRecord*>(b + kPoolHeaderBytes),
                           slots, holders_, hints_, real_holders ? nullptr : &kOnly99Dead);
        table_.initialise(TensorPoolConfig{1 << 20, slots, 64}, 7, 0);
    }
    ~SharedTable() { ::munmap(base_, bytes_); }
    SlotTable& operator*() { return table_; }
    SlotTable* operator->() { return &table_; }
    std::atomic<uint64_t>& holder_word(uint32_t i) { return holders_[i]; }
    std::atomic<uint64_t>& hint_word(uint32_t i) { return hints_[i / 64]; }

    // The highest hinted slot that process `me` can claim, claimed (kNoSlot:
    // none), the claimants `alive` judges dead passed.
    uint32_t claim(uint64_t me, ProcessProbe alive = [](uint64_t p) { return p != 99; }) {
        for (uint32_t i = table_.next_hinted(table_.max_slots()); i != kNoSlot; i = table_.next_hinted(i))
            if (table_.claim(i, me, alive)) return i;
        return kNoSlot;
    }
    // The slots the hints show free, highest first.
    std::vector<uint32_t> hinted() {
        std::vector<uint32_t> out;
        for (uint32_t i = table_.next_hinted(table_.max_slots()); i != kNoSlot; i = table_.next_hinted(i))
            out.push_back(i);
        return out;
    }

private:
    size_t bytes_;
    void* base_ = nullptr;
    std::atomic<uint64_t>* holders_ = nullptr;
    std::atomic<uint64_t>* hints_ = nullptr;
    SlotTable table_;
};

bool all_alive(uint64_t) { return true; }
bool all_dead(uint64_t) { return false; }
// Owner 99 is dead; the releasers of the tests (7) live.
bool only_owner_dead(uint64_t p) { return p != 99; }

TEST(SlotTable, ClaimsTakeTheHighestFreeSlotFirst) {
    SharedTable t(4);
    EXPECT_EQ(t->header().magic.load(), kPoolMagic);
    EXPECT_EQ(t->header().version, kPoolVersion);
    EXPECT_EQ(t->header().pool_id, 7u);
    EXPECT_EQ(t.hinted(), (std::vector<uint32_t>{3, 2, 1, 0}));

    EXPECT_EQ(t.claim(42), 3u);
    EXPECT_EQ(t->slot(3).state.load(), kSlotAllocated);
    EXPECT_EQ(t->slot(3).owner.load(), 42u);
    EXPECT_EQ(t->slot(3).refcount.load(), 0u);
    EXPECT_EQ(t.claim(42), 2u);
    EXPECT_EQ(t.hinted(), (std::vector<uint32_t>{1, 0}));

    t->unclaim(3);
    EXPECT_EQ(t.hinted(), (std::vector<uint32_t>{3, 1, 0}));
    EXPECT_EQ(t->slot(3).owner.load(), 0u);
    EXPECT_EQ(t->slot(3).state.load(), kSlotFree);
}

// A slot is claimed by one process only: the one whose exchange of its owner
// word won. A claimant that died before it marked the slot allocated leaves
// a slot the next claim takes; a hint is only a hint, in both directions.
TEST(SlotTable, AClaimTakesAFreeSlotOnlyOnce) {
    struct Case {
        const char* name;
        uint64_t owner;  // of slot 0, free
        uint32_t state;
        bool hinted;
        bool claimed;  // by process 7
    };
    const Case cases[] = {
        {"free", 0, kSlotFree, true, true},
        {"won by a live claimant, not yet marked", 8, kSlotFree, false, false},
        {"won by a claimant that died", 99, kSlotFree, false, true},
        {"allocated, its hint left behind", 8, kSlotAllocated, true, false},
        {"allocated to a dead owner", 99, kSlotAllocated, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SharedTable t(1);
        t->slot(0).owner.store(c.owner);
        t->slot(0).state.store(c.state);
        t.hint_word(0).store(c.hinted ? 1 : 0);
        const bool claimed = t->claim(0, 7, [](uint64_t p) { return p != 99; });
        EXPECT_EQ(claimed, c.claimed);
        EXPECT_EQ(t->slot(0).owner.load(), c.claimed ? 7u : c.owner);
        EXPECT_EQ(t->slot(0).state.load(), c.claimed ? kSlotAllocated : c.state);
        EXPECT_FALSE(t->claim(0, 9, [](uint64_t p) { return p != 99; }));  // never twice
        // A claimed slot shows no hint; a free one whose hint was lost gets it
        // back when the hints are worked out again.
        EXPECT_EQ(t.hint_word(0).load(), 0u);
        t->restore_hints([](uint64_t p) { return p != 99; });
        EXPECT_EQ(t.hint_word(0).load(), !c.claimed && c.state == kSlotFree && c.owner != 8 ? 1u : 0u);
    }
}

TEST(SlotTable, ReferenceCountsNeverGoBelowZero) {
    SharedTable t(2);
    const uint32_t i = t.claim(1);
    const uint64_t g = t->slot(i).generation.load();
    EXPECT_EQ(t->slot(i).kept.load(), 0u);  // just claimed, no kept reference
    EXPECT_FALSE(t->add_ref(i, g));  // claimed, not published: count 0
    EXPECT_FALSE(t->drop_ref(i, g));
    t->slot(i).refcount.store(1);
    EXPECT_TRUE(t->add_ref(i, g));
    EXPECT_FALSE(t->drop_ref(i, g));
    EXPECT_TRUE(t->drop_ref(i, g));  // 1 -> 0
    EXPECT_FALSE(t->drop_ref(i, g));
    EXPECT_EQ(t->slot(i).refcount.load(), 0u);
    t->unkeep(i);  // nothing kept: stays 0
    EXPECT_EQ(t->slot(i).kept.load(), 0u);
    // The holder that dropped the last reference releases the slot as its
    // owner; the slot stays allocated until the release ends.
    EXPECT_TRUE(t->claim_release(i, 7, 1));
    EXPECT_EQ(t->slot(i).owner.load(), 7u);
    EXPECT_EQ(t->slot(i).state.load(), kSlotAllocated);
    t->unclaim(i);
    EXPECT_EQ(t->slot(i).state.load(), kSlotFree);
    EXPECT_FALSE(t->claim_release(i, 7, 0));
}

// A reference change made for one allocation of a slot changes nothing of a
// later one, however late it comes: the count moves only together with a
// check of the generation, and the release is claimed only from the owner
// the change saw.
TEST(SlotTable, AChangeForAnEarlierAllocationChangesNothing) {
    SharedTable t(1);
    const uint32_t i = t.claim(1);
    SlotRecord& s = t->slot(i);
    const uint64_t old = s.generation.load();
    // Allocated anew meanwhile, to process 2, with one reference.
    s.generation.store(old + 2);
    s.owner.store(2);
    s.refcount.store(1);
    EXPECT_FALSE(t->add_ref(i, old));
    EXPECT_FALSE(t->drop_ref(i, old));
    EXPECT_EQ(s.refcount.load(), 1u);
    EXPECT_FALSE(t->claim_release(i, 7, 1));
    EXPECT_EQ(s.owner.load(), 2u);
    EXPECT_TRUE(t->add_ref(i, old + 2));
    EXPECT_EQ(s.refcount.load(), 2u);
}

TEST(SlotTable, ReclaimFreesDeadOwnersAndWithoutHooksLeavesTheirRegion) {
    SharedTable t(3);
    const uint32_t i = t.claim(99);
    SlotRecord& s = t->slot(i);
    s.generation.store(1);
    s.offset.store(128);
    s.size.store(40);
    s.capacity.store(64);
    s.refcount.store(3);  // live readers elsewhere still hold references

    EXPECT_EQ(t->reclaim_dead_owners(all_alive), 0u);
    EXPECT_EQ(t->reclaim_dead_owners(all_dead), 1u);
    EXPECT_EQ(s.state.load(), kSlotFree);
    EXPECT_EQ(s.refcount.load(), 0u);
    EXPECT_EQ(s.owner.load(), 0u);
    EXPECT_EQ(s.generation.load(), 2u);
    EXPECT_EQ(s.capacity.load(), 64u);  // still the slot's: its next allocation gives it back
    EXPECT_EQ(s.offset.load(), 128u);
    EXPECT_EQ(t.hinted().front(), i);

    // A reader whose release raced the reclaim cannot free the slot again.
    EXPECT_FALSE(t->claim_release(i, 7, 99));
    EXPECT_EQ(t.hinted().size(), 3u);
}

// Which slots each reclaim scope takes, by the owner's liveness, the count
// (0: claimed, not yet published), whether a live holder shows, and whether
// a reference is kept for a topic's receivers (taken only when the caller
// says the pool needs the room).
TEST(SlotTable, ReclaimScopes) {
    using Scope = SlotTable::ReclaimScope;
    struct Hooks final : ReclaimHooks {
        SlotTable* table = nullptr;
        bool held = false;
        int returned = 0;
        uint64_t owner_when_freed = 0;
        bool referenced(uint32_t) const noexcept override { return held; }
        uint64_t reclaimer() const noexcept override { return 5; }
        void free_slot(uint32_t slot) noexcept override {
            ++returned;
            owner_when_freed = table->slot(slot).owner.load();
            table->unclaim(slot);
        }
    };
    struct Case {
        const char* name;
        bool owner_alive;
        uint64_t refcount;
        bool held;
        Scope scope;
        bool reclaimed;
        uint32_t kept = 0;
        bool take_kept = false;
    };
    const Case cases[] = {
        {"dead owner, unheld", false, 2, false, Scope::DeadOwners, true},
        {"dead owner, held", false, 2, true, Scope::DeadOwners, false},
        {"dead claimer", false, 0, false, Scope::DeadOwners, true},
        {"live owner, dead readers only", true, 2, false, Scope::DeadOwners, false},
        {"live owner, dead readers only, unreferenced scope", true, 2, false, Scope::Unreferenced, true},
        {"live owner, held, unreferenced scope", true, 2, true, Scope::Unreferenced, false},
        {"live claimer publishing, unreferenced scope", true, 0, false, Scope::Unreferenced, false},
        {"dead owner, unreferenced scope", false, 1, false, Scope::Unreferenced, true},
        {"dead owner, kept", false, 2, false, Scope::Unreferenced, false, 1},
        {"live owner, kept", true, 2, false, Scope::Unreferenced, false, 2},
        {"dead owner, kept, room needed", false, 2, false, Scope::Unreferenced, true, 1, true},
        {"dead owner, kept, room needed, dead-owner scope", false, 1, false, Scope::DeadOwners, true, 1, true},
        {"dead owner, kept, room needed, held", false, 2, true, Scope::Unreferenced, false, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SharedTable t(2);
        const uint32_t i = t.claim(99);
        SlotRecord& s = t->slot(i);
        s.generation.store(1);
        s.capacity.store(64);
        s.refcount.store(c.refcount);
        for (uint32_t k = 0; k < c.kept; ++k) t->keep(i);
        EXPECT_EQ(t->kept(i), c.kept != 0);
        Hooks hooks;
        hooks.table = &*t;
        hooks.held = c.held;
        EXPECT_EQ(t->reclaim(c.owner_alive ? all_alive : all_dead, &hooks, c.scope, c.take_kept),
                  c.reclaimed ? 1u : 0u);
        EXPECT_EQ(s.state.load(), c.reclaimed ? kSlotFree : kSlotAllocated);
        EXPECT_EQ(s.generation.load(), c.reclaimed ? 2u : 1u);
        EXPECT_EQ(hooks.returned, c.reclaimed ? 1 : 0);
        // The reclaimer owns the slot while it frees it.
        EXPECT_EQ(hooks.owner_when_freed, c.reclaimed ? 5u : 0u);
        EXPECT_EQ(s.capacity.load(), 64u);  // with hooks to tell, the region goes back into use
        EXPECT_EQ(s.guard.load(), 0u);
    }
}

// The releaser of a dead owner's allocation keeps the reclaim away while it
// lives; once it has died, the reclaim takes the slot back.
TEST(SlotTable, ReleaseKeepsTheReclaimAwayWhileTheReleaserLives) {
    SharedTable t(2);
    const uint32_t i = t.claim(99);
    t->slot(i).refcount.store(1);
    ASSERT_TRUE(t->drop_ref(i, t->slot(i).generation.load()));
    ASSERT_TRUE(t->claim_release(i, 7, 99));
    EXPECT_EQ(t->reclaim_dead_owners(only_owner_dead), 0u);
    EXPECT_EQ(t->reclaim_dead_owners(all_dead), 1u);
    EXPECT_EQ(t->slot(i).state.load(), kSlotFree);
    EXPECT_EQ(t.hinted().size(), 2u);
}

// Runs `body` on another thread after `delay`, setting `done` first.
std::thread later(std::chrono::milliseconds delay, std::atomic<bool>& done, std::function<void()> body) {
    return std::thread([delay, &done, body = std::move(body)] {
        std::this_thread::sleep_for(delay);
        done.store(true);
        body();
    });
}

TEST(SlotTableGuard, ReclaimWaitsForAReleaseInFlight) {
    SharedTable t(2);
    const uint32_t i = t.claim(99);
    t->slot(i).refcount.store(1);
    ASSERT_TRUE(t->enter_refs(i));
    std::atomic<bool> left{false};
    std::thread releaser = later(std::chrono::milliseconds(2), left, [&] {
        ASSERT_TRUE(t->drop_ref(i, t->slot(i).generation.load()));
        ASSERT_TRUE(t->claim_release(i, 7, 99));  // the releaser frees the slot itself
        t->leave_refs(i);
    });
    // Found it released by a live process once the change was done.
    EXPECT_EQ(t->reclaim_dead_owners(only_owner_dead), 0u);
    EXPECT_TRUE(left.load());
    releaser.join();
    t->unclaim(i);
    EXPECT_EQ(t->slot(i).guard.load(), 0u);
    EXPECT_EQ(t.hinted().size(), 2u);
}

// A change waits for a slot locked by a live process to open (a sweep that
// backs off, or a publish), and lifts the lock of a holder that died at once.
TEST(SlotTableGuard, ChangesWaitForALiveHolderAndLiftADeadOnesLock) {
    SharedTable t(1);
    EXPECT_EQ(t->lock(0, 7), SlotTable::Lock::Held);
    EXPECT_EQ(t->slot(0).guard.load(), kGuardLocked);
    EXPECT_EQ(t.holder_word(0).load(), 7u);
    std::atomic<bool> unlocked{false};
    std::thread holder = later(std::chrono::milliseconds(5), unlocked, [&] { t->unlock(0); });
    EXPECT_TRUE(t->enter_refs(0));
    EXPECT_TRUE(unlocked.load());
    holder.join();
    EXPECT_EQ(t->slot(0).guard.load(), 1u);
    t->leave_refs(0);

    EXPECT_EQ(t->lock(0, 99), SlotTable::Lock::Held);  // never unlocked: its holder died
    EXPECT_TRUE(t->enter_refs(0));
    EXPECT_TRUE(t->enter_refs(0));
    EXPECT_EQ(t->slot(0).guard.load(), 2u);
    t->leave_refs(0);
    t->leave_refs(0);
    t->leave_refs(0);  // never below 0
    EXPECT_EQ(t->slot(0).guard.load(), 0u);
}

// A guard's holder is judged by its pid and start stamp: a live process
// that has the holder's pid but started at another time is not the holder,
// and its lock is lifted by a change or taken over by a lock at once. The
// holder itself (or a pid with no stamp known) is waited for until it dies.
TEST(SlotTableGuard, AHolderIsJudgedByItsPidAndStartStamp) {
    struct Case {
        const char* name;
        bool stamp;               // the holder's word has its start stamp
        uint32_t stamp_shift;     // added to it
        bool at_once;
    };
    const Case cases[] = {
        {"another start stamp", true, 1, true},
        {"its own start stamp", true, 0, false},
        {"its pid alone", false, 0, false},
    };
    for (const Case& c : cases) {
        for (bool by_lock : {false, true}) {
            SCOPED_TRACE(fmt::format("{}, {}", c.name, by_lock ? "a lock" : "a change"));
            SharedTable t(1, true);
            const pid_t holder = ::fork();
            if (holder == 0) {
                for (int i = 0; i < 300; ++i) ::usleep(100'000);  // bounded: killed long before
                ::_exit(0);
            }
            ASSERT_GT(holder, 0);
            const uint32_t pid = static_cast<uint32_t>(holder);
            t->slot(0).guard.store(kGuardLocked);
            const uint32_t stamp = c.stamp ? sys::start_stamp(sys::pid_start_time(holder)) + c.stamp_shift : 0;
            t.holder_word(0).store(pool_process(pid, 0, stamp));
            std::atomic<bool> killed{false};
            std::thread killer;
            if (!c.at_once) killer = later(std::chrono::milliseconds(50), killed, [&] { ::kill(holder, SIGKILL); });
            if (by_lock) {
                EXPECT_EQ(t->lock(0, 7), SlotTable::Lock::TookOver);
                EXPECT_EQ(t.holder_word(0).load(), 7u);
                t->unlock(0);
            } else {
                EXPECT_TRUE(t->enter_refs(0));
                EXPECT_EQ(t->slot(0).guard.load(), 1u);
                t->leave_refs(0);
            }
            EXPECT_EQ(killed.load(), !c.at_once);  // waited for the holder only while it was one
            EXPECT_EQ(t->slot(0).guard.load(), 0u);
            EXPECT_EQ(t.holder_word(0).load(), 0u);
            if (killer.joinable()) killer.join();
            if (c.at_once) ::kill(holder, SIGKILL);
            ::waitpid(holder, nullptr, 0);
        }
    }
}

TEST(SlotTableGuard, LockWaitsForChangesAndOtherHolders) {
    SharedTable t(1);
    ASSERT_TRUE(t->enter_refs(0));
    std::atomic<bool> left{false};
    std::thread changer = later(std::chrono::milliseconds(2), left, [&] { t->leave_refs(0); });
    EXPECT_EQ(t->lock(0, 7), SlotTable::Lock::Held);  // waited, no takeover
    EXPECT_TRUE(left.load());
    changer.join();

    std::atomic<bool> unlocked{false};
    std::thread holder = later(std::chrono::milliseconds(2), unlocked, [&] { t->unlock(0); });
    EXPECT_EQ(t->lock(0, 8), SlotTable::Lock::Held);
    EXPECT_TRUE(unlocked.load());
    holder.join();
    EXPECT_EQ(t->slot(0).guard.load(), kGuardLocked);
    EXPECT_EQ(t.holder_word(0).load(), 8u);
    t->unlock(0);
    EXPECT_EQ(t->slot(0).guard.load(), 0u);
    EXPECT_EQ(t.holder_word(0).load(), 0u);
}

// A slot a live process keeps locked (one stopped in the middle of a publish
// or a reclaim) is passed over by a reclaim at once, not waited for: the
// pass takes the other slots of dead owners.
TEST(SlotTableGuard, AReclaimPassesOverASlotALiveProcessKeepsLocked) {
    SharedTable t(2);
    const uint32_t held = t.claim(99);
    const uint32_t other = t.claim(99);
    t->slot(held).refcount.store(1);
    t->slot(other).refcount.store(1);
    ASSERT_EQ(t->lock(held, 8), SlotTable::Lock::Held);  // process 8 lives and never lets go
    EXPECT_TRUE(t->locked_by_other_live(held, 7));
    EXPECT_FALSE(t->locked_by_other_live(held, 8));  // its own lock
    EXPECT_FALSE(t->locked_by_other_live(other, 7));

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(t->reclaim_dead_owners(all_dead), 1u);
    // Far below the wait for a live holder that a reference change makes
    // (and the 20 s a reclaim used to wait).
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(t->slot(other).state.load(), kSlotFree);
    EXPECT_EQ(t->slot(held).state.load(), kSlotAllocated);
    EXPECT_EQ(t.holder_word(held).load(), 8u);
    t->unlock(held);
    EXPECT_FALSE(t->locked_by_other_live(held, 7));
    EXPECT_EQ(t->reclaim_dead_owners(all_dead), 1u);

    ASSERT_EQ(t->lock(held, 99), SlotTable::Lock::Held);  // a holder that died is no obstacle
    EXPECT_FALSE(t->locked_by_other_live(held, 7));
}

// What a dead process left in the guard (its lock, changes it never ended)
// is taken over by the next lock, and by one lock only: lockers that meet it
// together still hold the slot one after another.
TEST(SlotTableGuard, OneLockTakesOverWhatTheDeadLeft) {
    struct Case {
        const char* name;
        uint32_t stuck;
        uint64_t holder;
    };
    const Case cases[] = {
        {"dead changers", 3, 0},
        {"a dead holder", kGuardLocked, 99},
        {"a dead holder and a dead changer", kGuardLocked + 1, 99},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SharedTable t(1);
        t->slot(0).guard.store(c.stuck);
        t.holder_word(0).store(c.holder);
        std::atomic<int> inside{0};
        std::atomic<int> most{0};
        std::atomic<int> took_over{0};
        std::vector<std::thread> lockers;
        for (uint32_t me : {7u, 8u, 9u}) {
            lockers.emplace_back([&, me] {
                const SlotTable::Lock l = t->lock(0, me);
                if (l == SlotTable::Lock::Busy) return;
                if (l == SlotTable::Lock::TookOver) took_over.fetch_add(1);
                const int now = inside.fetch_add(1) + 1;
                int seen = most.load();
                while (seen < now && !most.compare_exchange_weak(seen, now)) {
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                inside.fetch_sub(1);
                t->unlock(0);
            });
        }
        for (auto& l : lockers) l.join();
        EXPECT_EQ(most.load(), 1);
        EXPECT_EQ(took_over.load(), 1);
        t->leave_refs(0);  // a late leave of a taken-over change changes nothing
        EXPECT_EQ(t->slot(0).guard.load(), 0u);
    }
}

TEST(SlotTable, ForkedProcessesClaimAndGiveBackWithoutLosingSlots) {
    constexpr uint32_t kSlots = 64;
    constexpr int kChildren = 4;
    constexpr int kRounds = 20000;
    SharedTable t(kSlots);
    std::vector<int> results(kChildren);
    std::vector<std::thread> waiters;
    for (int c = 0; c < kChildren; ++c) {
        waiters.emplace_back([&, c] {
            results[c] = test::run_in_child(
                [&] {
                    const auto pid = static_cast<uint32_t>(::getpid());
                    std::vector<uint32_t> held;
                    for (int r = 0; r < kRounds; ++r) {
                        if (held.size() < 8) {
                            const uint32_t i = t.claim(pid, [](uint64_t) { return true; });
                            if (i != kNoSlot) {
                                if (t->slot(i).owner.load() != pid) return 2;
                                held.push_back(i);
                                continue;
                            }
                        }
                        if (!held.empty()) {
                            t->unclaim(held.back());
                            held.pop_back();
                        }
                    }
                    for (uint32_t i : held) t->unclaim(i);
                    return 0;
                },
                std::chrono::seconds(60));
        });
    }
    for (auto& w : waiters) w.join();
    for (int r : results) EXPECT_EQ(r, 0);
    EXPECT_EQ(t.hinted().size(), kSlots);
    for (uint32_t i = 0; i < kSlots; ++i) {
        EXPECT_EQ(t->slot(i).state.load(), kSlotFree);
        EXPECT_EQ(t->slot(i).owner.load(), 0u);
    }
}

}  // namespace
}  // namespace tavik
