// The tensor pool across processes: a forked stress of allocation, retain,
// read and release that must end with every slot free and no allocation
// touched by another; and the dead-owner reclaim after a SIGKILL, which must
// refuse the dead allocation's descriptors without scrubbing or reusing bytes
// that live readers still see.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <ostream>
#include <random>
#include <stop_token>
#include <thread>
#include <vector>

#include "memory/depth_image.hpp"
#include "memory/image.hpp"
#include "memory/pointcloud.hpp"
#include "memory/pool_registry.hpp"
#include "memory/region_index.hpp"
#include "pool_fixture.hpp"
#include "support/test_env.hpp"

namespace tavik {
namespace {

using test::ChildProcess;
using test::Shared;
using test::wait_for;
using test::Churn;
using test::expect_made_whole;
using test::pattern_intact;
using test::tag_of;
using test::write_pattern;

// Descriptors passed between processes, each entry behind a spin lock.
struct Mailbox {
    static constexpr int kEntries = 8;
    struct Entry {
        std::atomic<uint32_t> lock{0};
        bool full = false;
        Tensor tensor;
    };
    Entry entries[kEntries];
    std::atomic<uint64_t> refusals{0};
    std::atomic<uint64_t> reads{0};
    std::atomic<int> started{0};

    static void lock(Entry& e) {
        uint32_t expected = 0;
        while (!e.lock.compare_exchange_weak(expected, 1, std::memory_order_acquire)) {
            expected = 0;
            std::this_thread::yield();
        }
    }
    static void unlock(Entry& e) { e.lock.store(0, std::memory_order_release); }  // pairs with lock()
};

TEST(TensorPoolProcesses, StressEndsWithEverySlotFree) {
    constexpr int kChildren = 4;
    constexpr int kRounds = 40000;
    constexpr uint64_t kSlots = 64;
    auto pool = test::small_pool(4 << 20, kSlots);
    ASSERT_TRUE(pool);
    Shared<Mailbox> box;

    auto child = [&](int index) {
        std::mt19937 rng(static_cast<uint32_t>(index * 7919 + 1));
        // Start together (for at most about a second), so the children overlap.
        box->started.fetch_add(1, std::memory_order_acq_rel);
        for (int spin = 0; spin < 1000 && box->started.load(std::memory_order_acquire) < kChildren; ++spin)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::vector<std::pair<Tensor, uint32_t>> own;
        for (int round = 0; round < kRounds; ++round) {
            const int action = static_cast<int>(rng() % 4);
            if (action == 0 && own.size() < 6) {
                const uint64_t n = 4 + rng() % 2000;
                auto t = pool->alloc({n}, TensorDtype::UInt8, Device::cpu());
                if (!t) continue;  // the pool may be momentarily full
                const uint32_t tag = rng();
                write_pattern(*pool->data_slice_mut(*t), tag);
                own.emplace_back(*t, tag);
            } else if (action == 1 && !own.empty()) {
                // Publish one of ours: the mailbox takes its own reference.
                auto& [t, tag] = own[rng() % own.size()];
                if (!pool->try_retain(t)) return 2;
                auto& e = box->entries[rng() % Mailbox::kEntries];
                Mailbox::lock(e);
                std::optional<Tensor> old;
                if (e.full) old = e.tensor;
                e.tensor = t;
                e.full = true;
                Mailbox::unlock(e);
                if (old) pool->release_ref(*old);
            } else if (action == 2) {
                // Read someone's: copy the descriptor, then retain it. The
                // mailbox may have dropped it meanwhile: that is a refusal.
                auto& e = box->entries[rng() % Mailbox::kEntries];
                Mailbox::lock(e);
                const bool full = e.full;
                const Tensor t = e.tensor;
                Mailbox::unlock(e);
                if (!full) continue;
                if (!pool->try_retain(t)) {
                    box->refusals.fetch_add(1, std::memory_order_relaxed);
                    continue;
                }
                auto bytes = pool->data_slice(t);
                if (!bytes || !pattern_intact(*bytes, tag_of(*bytes))) return 3;
                box->reads.fetch_add(1, std::memory_order_relaxed);
                pool->release_ref(t);
            } else if (action == 3 && !own.empty()) {
                const size_t i = rng() % own.size();
                auto [t, tag] = own[i];
                auto bytes = pool->data_slice(t);
                if (!bytes || !pattern_intact(*bytes, tag)) return 4;  // touched by another
                pool->release_ref(t);
                own.erase(own.begin() + static_cast<long>(i));
            }
        }
        for (auto& [t, tag] : own) {
            auto bytes = pool->data_slice(t);
            if (!bytes || !pattern_intact(*bytes, tag)) return 5;
            pool->release_ref(t);
        }
        return 0;
    };

    std::vector<pid_t> children;
    for (int c = 0; c < kChildren; ++c) children.push_back(test::start_child([&] { return child(c); }));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (int c = 0; c < kChildren; ++c) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        EXPECT_EQ(test::wait_for_child(children[c], std::max(left, std::chrono::milliseconds(0))), 0) << "child " << c;
    }

    // The mailbox's references are the last ones.
    for (auto& e : box->entries)
        if (e.full) pool->release_ref(e.tensor);
    const TensorPoolStats st = pool->stats();
    EXPECT_EQ(st.allocated_slots, 0u);
    EXPECT_EQ(st.total_refcount, 0u);
    EXPECT_EQ(test::hinted_slots(pool->slots()), kSlots);
    EXPECT_GT(box->reads.load(), 0u);
    std::printf("reads %llu, refused stale descriptors %llu\n", static_cast<unsigned long long>(box->reads.load()),
                static_cast<unsigned long long>(box->refusals.load()));
}

// A process that holds its allocations retains them without a single
// refusal while a receiver in another process retains and releases what it
// is handed (often the last reference, so freed slots are reused at once) and
// a third process sweeps the pool for slots that only dead processes hold:
// a sweep that meets a slot while it is freed and allocated again backs off
// without disturbing the new holder.
TEST(TensorPoolProcesses, HoldersRetainWhileOthersReleaseAndSweep) {
    constexpr auto kRun = std::chrono::milliseconds(1500);
    auto pool = test::small_pool(1 << 20, 8);
    ASSERT_TRUE(pool);
    struct Stress {
        std::atomic<int> started{0};
        std::atomic<int> stop{0};
        std::atomic<uint64_t> retains{0};
        std::atomic<uint64_t> refused{0};
        std::atomic<uint64_t> sweeps{0};
        std::atomic<uint64_t> handed{0};
        std::atomic<uint64_t> taken{0};
        // The newest descriptor the holder hands out, behind a spin lock.
        std::atomic<uint32_t> lock{0};
        bool full = false;
        Tensor tensor;
    };
    Shared<Stress> st;
    auto start_together = [&] {
        st->started.fetch_add(1, std::memory_order_acq_rel);
        for (int i = 0; i < 5000 && st->started.load(std::memory_order_acquire) < 3; ++i) ::usleep(200);
    };
    auto own_pool = [&] {
        auto p = TensorPool::open(pool->pool_id());
        return p.ok() ? *p : nullptr;
    };
    auto lock = [&] {
        uint32_t expected = 0;
        while (!st->lock.compare_exchange_weak(expected, 1, std::memory_order_acquire)) expected = 0;
    };
    auto unlock = [&] { st->lock.store(0, std::memory_order_release); };  // pairs with lock()
    // Releases the oldest references until `n` are held.
    auto keep_newest = [](TensorPool& p, std::vector<Tensor>& held, size_t n) {
        while (held.size() > n) {
            p.release_ref(held.front());
            held.erase(held.begin());
        }
    };

    // A child: its own handle of the pool, `step` until the parent says
    // stop, then every reference it still holds given back.
    auto child = [&](auto step) {
        return std::function<int()>([&, step] {
            auto p = own_pool();
            if (!p) return 1;
            start_together();
            std::vector<Tensor> held;
            while (st->stop.load(std::memory_order_acquire) == 0) step(*p, held);
            keep_newest(*p, held, 0);
            return 0;
        });
    };
    auto holder = child([&](TensorPool& p, std::vector<Tensor>& held) {
        auto t = p.alloc({64}, TensorDtype::UInt8, Device::cpu());
        if (!t) return;  // every slot momentarily in use
        held.push_back(*t);
        // A copy of a value this process holds: never refused.
        if (!p.try_retain(*t)) {
            st->refused.fetch_add(1, std::memory_order_relaxed);
        } else {
            st->retains.fetch_add(1, std::memory_order_relaxed);
            lock();
            std::optional<Tensor> old;
            if (st->full) old = st->tensor;
            st->tensor = *t;
            st->full = true;
            unlock();
            st->handed.fetch_add(1, std::memory_order_relaxed);
            if (old) p.release_ref(*old);  // the receiver may hold the last reference now
        }
        keep_newest(p, held, 2);
    });
    auto receiver = child([&](TensorPool& p, std::vector<Tensor>& held) {
        lock();
        const bool full = st->full;
        const Tensor t = st->tensor;
        unlock();
        if (full && p.try_retain(t)) {
            st->taken.fetch_add(1, std::memory_order_relaxed);
            held.push_back(t);
        }
        keep_newest(p, held, 1);
    });
    auto sweeper = child([&](TensorPool& p, std::vector<Tensor>&) {
        (void)p.reclaim_unreferenced();
        st->sweeps.fetch_add(1, std::memory_order_relaxed);
    });
    std::vector<pid_t> children;
    for (const auto& body : {holder, receiver, sweeper}) children.push_back(test::start_child(body));
    for (int i = 0; i < 10000 && st->started.load(std::memory_order_acquire) < 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(kRun);
    st->stop.store(1, std::memory_order_release);  // pairs with the children's acquire loads
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (size_t c = 0; c < children.size(); ++c) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        EXPECT_EQ(test::wait_for_child(children[c], std::max(left, std::chrono::milliseconds(0))), 0) << "child " << c;
    }
    EXPECT_EQ(st->refused.load(), 0u) << "of " << st->retains.load() << " retains";
    EXPECT_GT(st->retains.load(), 0u);
    EXPECT_GT(st->sweeps.load(), 0u);
    if (st->full) pool->release_ref(st->tensor);
    EXPECT_EQ(pool->stats().allocated_slots, 0u);
    std::printf("retains %llu, handed %llu, taken by the receiver %llu, sweeps %llu\n",
                static_cast<unsigned long long>(st->retains.load()), static_cast<unsigned long long>(st->handed.load()),
                static_cast<unsigned long long>(st->taken.load()), static_cast<unsigned long long>(st->sweeps.load()));
}

// In a forked child: waits up to 30 s for `flag` to leave 0 (the parent may
// have given up), then ends.
[[noreturn]] void wait_then_exit(const std::atomic<int>& flag) {
    for (int i = 0; i < 30000 && flag.load(std::memory_order_acquire) == 0; ++i) ::usleep(1000);
    ::_exit(0);
}

// A forked process that runs `body`, reports through `ready`, then waits to be
// killed (it ends by itself after 30 s in any case).
template <class F>
ChildProcess spawn_owner(std::atomic<int>& ready, F body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ready.store(body() ? 1 : -1, std::memory_order_release);  // pairs with wait_for
        for (int i = 0; i < 30000; ++i) ::usleep(1000);
        ::_exit(0);
    }
    return ChildProcess(pid);
}

bool wait_ready(std::atomic<int>& ready) { return wait_for(ready) == 1; }

// A process id that belongs to no process: a child that has exited and been
// reaped.
pid_t reaped_pid() {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return pid;
}

// The process word of `pid` as `pool`'s records name it: this process's own,
// or one of a process that has ended (a place of the life table with an
// incarnation no process was given).
uint64_t word_of(const TensorPool& pool, pid_t pid) {
    if (pid == ::getpid()) return pool.processes().self();
    return pool_process(static_cast<uint32_t>(pid), kPoolLives - 1, ~uint32_t{0});
}

// Holders of a reclaimed allocation keep retaining and releasing its
// descriptor while the slot is reclaimed and allocated again and again: none
// of their changes may land on a later allocation's count, so every later
// allocation stays allocated until its own reclaim.
TEST(TensorPoolProcesses, StaleHoldersNeverTouchALaterAllocationOfTheirSlot) {
    constexpr int kMinRounds = 20;
    constexpr int kMaxRounds = 5000;
    auto pool = test::small_pool(8 << 20, 1);
    ASSERT_TRUE(pool);
    const uint64_t dead = word_of(*pool, reaped_pid());
    SlotRecord& slot = pool->slots().slot(0);
    // Round r's descriptor is written before `current` names it.
    std::vector<Tensor> descs(kMaxRounds);
    std::atomic<int> current{-1};
    std::atomic<uint64_t> retained{0};
    std::atomic<uint64_t> ops{0};
    // Stopped and joined on every way out of the test, a failed assertion
    // included (a thread still joinable at its destruction aborts the process).
    std::vector<std::jthread> holders;
    for (int h = 0; h < 3; ++h) {
        holders.emplace_back([&](std::stop_token stop) {
            while (!stop.stop_requested()) {
                const int r = current.load(std::memory_order_acquire);  // pairs with the release store below
                if (r < 0) continue;
                const Tensor t = descs[static_cast<size_t>(r)];
                if (pool->try_retain(t)) {
                    retained.fetch_add(1, std::memory_order_relaxed);
                    pool->release_ref(t);
                }
                if (pool->add_ref(t)) pool->release_ref(t);
                ops.fetch_add(1, std::memory_order_relaxed);
            }
        });
    }
    int freed_by_a_stranger = 0;
    int rounds = 0;
    // At least 20 rounds and half a second.
    const auto start = std::chrono::steady_clock::now();
    auto elapsed = [&] { return std::chrono::steady_clock::now() - start; };
    while (rounds < kMaxRounds && (rounds < kMinRounds || elapsed() < std::chrono::milliseconds(500))) {
        auto t = pool->alloc({1}, TensorDtype::UInt8, Device::cpu());
        // A slot is not reclaimed while a holder references it. A holder lets
        // go within a few instructions once it runs, but on a loaded machine
        // it can be preempted inside its reference change for tens of
        // milliseconds: keep asking, first at full speed (racing the changes
        // in flight), then yielding so that a preempted holder gets the CPU.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (int attempt = 0; !t && std::chrono::steady_clock::now() < give_up; ++attempt) {
            if (attempt >= 1000) std::this_thread::yield();
            t = pool->alloc({1}, TensorDtype::UInt8, Device::cpu());
        }
        ASSERT_TRUE(t) << test::error_text(t);
        // The allocation's own reference belongs to the owner that "dies" below.
        pool->disown(*t);
        descs[static_cast<size_t>(rounds)] = *t;
        current.store(rounds, std::memory_order_release);
        ++rounds;
        // Let the holders work on this allocation for a moment (a spin: a
        // yield can cost a whole time slice on a busy machine).
        const uint64_t seen = ops.load(std::memory_order_relaxed);
        const auto pause = std::chrono::steady_clock::now() + std::chrono::microseconds(200);
        while (ops.load(std::memory_order_relaxed) < seen + 6 && std::chrono::steady_clock::now() < pause) {
        }
        if (slot.state.load() != kSlotAllocated || slot.generation.load() != t->generation) ++freed_by_a_stranger;
        slot.owner.store(dead);  // the next allocation reclaims it
        // No new references from here on (a slot is not reclaimed while a
        // holder references it); the ones in flight race with the reclaim.
        current.store(-1, std::memory_order_release);
    }
    holders.clear();  // stops and joins them
    EXPECT_EQ(freed_by_a_stranger, 0);
    EXPECT_GE(rounds, kMinRounds);
    EXPECT_GT(retained.load(), 0u);
    EXPECT_EQ(slot.guard.load(), 0u);
}

struct Handoff {
    std::atomic<int> ready{0};
    Tensor tensor;
    ImageDescriptor image;
    PointCloudDescriptor cloud;
    DepthImageDescriptor depth;
};

// The slot of a dead owner stays while a live process still references it:
// its bytes are never handed out under a reader. Once the reader lets go, the
// slot and its region are taken back and reused (and the dead allocation's
// pages released).
TEST(TensorPoolProcesses, DeadOwnerSlotIsReclaimedOnceNoLiveHolderReferencesIt) {
    auto pool = test::small_pool(4096, 2);
    ASSERT_TRUE(pool);
    Shared<Handoff> handoff;
    ChildProcess owner = spawn_owner(handoff->ready, [&] {
        auto t = pool->alloc({64}, TensorDtype::UInt8, Device::cpu());
        if (!t) return false;
        write_pattern(*pool->data_slice_mut(*t), 0xC0FFEE);
        handoff->tensor = *t;
        return true;
    });
    ASSERT_TRUE(wait_ready(handoff->ready));
    const Tensor dead = handoff->tensor;
    ASSERT_TRUE(pool->try_retain(dead));  // a live reader of the owner's data
    auto view = pool->data_slice(dead);
    ASSERT_TRUE(view);
    auto mine = pool->alloc({64}, TensorDtype::UInt8, Device::cpu());
    ASSERT_TRUE(mine);

    owner.kill();
    // The reader still holds the dead owner's slot: nothing is reclaimed.
    EXPECT_EQ(test::error_text(pool->alloc({1}, TensorDtype::UInt8, Device::cpu())),
              fmt::format("Memory error: Pool exhausted: No free tensor slots available: tensor pool {} has 2 slots, "
                          "held by 2 live values (128B). {}",
                          pool->pool_id(), test::kMoreSlotsHint));
    EXPECT_TRUE(pattern_intact(*view, 0xC0FFEE));

    pool->release_ref(dead);  // the reader lets go; the dead owner's count remains
    EXPECT_EQ(pool->slots().slot(dead.slot_id).refcount.load(), 1u);
    test::DiagCapture diag;
    auto fresh = pool->alloc({64}, TensorDtype::UInt8, Device::cpu());
    ASSERT_TRUE(fresh) << test::error_text(fresh);
    EXPECT_TRUE(diag.contains("Reclaimed 1 tensor slot(s) from dead process(es)"));
    EXPECT_EQ(fresh->slot_id, dead.slot_id);
    EXPECT_EQ(fresh->generation, dead.generation + 2);
    EXPECT_EQ(fresh->offset, dead.offset);  // the region is reused
    const auto reused = pool->data_slice(*fresh);
    ASSERT_TRUE(reused);
    for (uint8_t b : *reused) ASSERT_EQ(b, 0);  // the dead bytes are gone

    // Every descriptor of the dead allocation is refused from now on.
    EXPECT_EQ(test::error_text(pool->try_retain(dead)),
              fmt::format("Memory error: Allocation failed: Generation mismatch on retain: tensor generation {} != "
                          "slot generation {} (slot has been freed and reallocated — potential use-after-free)",
                          dead.generation, dead.generation + 2));
    EXPECT_FALSE(pool->data_slice(dead));
    pool->release_ref(dead);  // a stale drop gives nothing back
    EXPECT_EQ(pool->slots().slot(fresh->slot_id).refcount.load(), 1u);
}

// A holder in another process keeps a dead owner's slot too: the kernel's
// record of that process's lock shows it, whatever the count says.
TEST(TensorPoolProcesses, HolderInAnotherProcessKeepsADeadOwnersSlot) {
    auto pool = test::small_pool(4096, 1);
    ASSERT_TRUE(pool);
    const uint32_t id = pool->pool_id();
    Shared<Handoff> handoff;
    ChildProcess owner = spawn_owner(handoff->ready, [&] {
        auto t = pool->alloc({64}, TensorDtype::UInt8, Device::cpu());
        if (!t) return false;
        handoff->tensor = *t;
        return true;
    });
    ASSERT_TRUE(wait_ready(handoff->ready));
    Shared<std::atomic<int>> holding, done;
    ChildProcess reader(::fork());
    if (reader.in_child()) {
        auto own = TensorPool::open(id);  // a handle of its own, as any other process has
        const bool ok = own && (*own)->try_retain(handoff->tensor);
        holding->store(ok ? 1 : 2);
        wait_then_exit(*done);
    }
    ASSERT_EQ(wait_for(*holding), 1);
    owner.kill();
    EXPECT_EQ(test::error_text(pool->alloc({1}, TensorDtype::UInt8, Device::cpu())),
              fmt::format("Memory error: Pool exhausted: No free tensor slots available: tensor pool {} has 1 slot, "
                          "held by 1 live value (64B). {}",
                          id, test::kMoreSlotsHint));
    done->store(1);
    reader.wait();
    auto fresh = pool->alloc({1}, TensorDtype::UInt8, Device::cpu());
    EXPECT_TRUE(fresh) << test::error_text(fresh);
}

// The references a dead reader held are given back while the slot's owner
// lives: a camera whose killed consumer held frames gets them back. A pool
// whose slots may be referenced by topic rings (spill records, which no
// process shows) keeps them; a fork() child's references are its own and keep
// the slot while it lives.
TEST(TensorPoolProcesses, ReferencesOfDeadReadersAreGivenBackWhileTheOwnerLives) {
    struct Case {
        const char* name;
        bool ring_records;  // the pool serves a topic that spills into it
        bool reader_forked;  // the reader uses the inherited handle, not one of its own
    };
    const Case cases[] = {{"own handle", false, false}, {"inherited handle", false, true}, {"ring pool", true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto pool = test::small_pool(4096, 4);
        ASSERT_TRUE(pool);
        if (c.ring_records) pool->serve_ring_records();
        auto frame = pool->alloc({64}, TensorDtype::UInt8, Device::cpu());  // owned by this live process
        ASSERT_TRUE(frame);
        Shared<std::atomic<int>> holding, done;
        ChildProcess reader(::fork());
        if (reader.in_child()) {
            std::shared_ptr<TensorPool> mine = pool;
            if (!c.reader_forked) {
                auto own = TensorPool::open(pool->pool_id());
                mine = own ? *own : nullptr;
            }
            holding->store(mine && mine->try_retain(*frame) ? 1 : 2);
            wait_then_exit(*done);  // never gives its reference back
        }
        ASSERT_EQ(wait_for(*holding), 1);
        pool->release_ref(*frame);  // the owner lets go; the reader's reference remains
        const SlotRecord& s = pool->slots().slot(frame->slot_id);
        EXPECT_EQ(s.refcount.load(), 1u);
        EXPECT_EQ(pool->reclaim_unreferenced(), 0u);  // a live reader holds it
        EXPECT_EQ(pool->reclaim_unreferenced(true), 0u);

        reader.kill();  // dies holding the reference
        if (c.ring_records) {
            // The owner lives and a ring may still carry the slot: it stays.
            EXPECT_EQ(pool->reclaim_unreferenced(), 0u);
            EXPECT_EQ(pool->reclaim_unreferenced(true), 0u);
            EXPECT_EQ(s.state.load(), kSlotAllocated);
            continue;
        }
        EXPECT_EQ(pool->reclaim_unreferenced(), 1u);
        EXPECT_EQ(s.state.load(), kSlotFree);
        EXPECT_EQ(s.refcount.load(), 0u);
        EXPECT_EQ(s.generation.load(), frame->generation + 1);
        EXPECT_FALSE(pool->try_retain(*frame));
        auto next = pool->alloc({64}, TensorDtype::UInt8, Device::cpu());
        ASSERT_TRUE(next);
        EXPECT_EQ(next->slot_id, frame->slot_id);  // back on top of the stack, its region reused
        EXPECT_EQ(next->offset, frame->offset);
    }
}

// References kept for a topic's receivers (a sender's keep-alive window)
// outlive the process that took them: sweeps leave them, receivers still
// retain them, until an allocation finds the pool exhausted.
TEST(TensorPoolProcesses, KeptReferencesStayUntilThePoolNeedsTheirRoom) {
    auto pool = test::small_pool(4096, 4);
    ASSERT_TRUE(pool);
    Shared<Handoff> handoff;
    ChildProcess sender = spawn_owner(handoff->ready, [&] {
        auto own = TensorPool::open(pool->pool_id());
        if (!own) return false;
        auto t = (*own)->alloc({64}, TensorDtype::UInt8, Device::cpu());
        if (!t || !(*own)->keep_ref(*t)) return false;
        (*own)->release_ref(*t);  // only the kept reference remains
        handoff->tensor = *t;
        return true;
    });
    ASSERT_TRUE(wait_ready(handoff->ready));
    const Tensor frame = handoff->tensor;
    sender.kill();
    EXPECT_EQ(pool->reclaim_unreferenced(), 0u);
    ASSERT_TRUE(pool->try_retain(frame));  // a receiver still gets it
    pool->release_ref(frame);
    EXPECT_EQ(pool->slots().slot(frame.slot_id).refcount.load(), 1u);

    std::vector<Tensor> others;
    for (int i = 0; i < 3; ++i) {  // the other slots, then the pool is exhausted
        auto t = pool->alloc({64}, TensorDtype::UInt8, Device::cpu());
        ASSERT_TRUE(t) << test::error_text(t);
        EXPECT_NE(t->slot_id, frame.slot_id);
        others.push_back(*t);
    }
    auto last = pool->alloc({64}, TensorDtype::UInt8, Device::cpu());
    ASSERT_TRUE(last) << test::error_text(last);
    EXPECT_EQ(last->slot_id, frame.slot_id);
    EXPECT_FALSE(pool->try_retain(frame));
    for (const Tensor& t : others) pool->release_ref(t);
    pool->release_ref(*last);
}

// What runs short for a new value while a live sender keeps every value it
// sent for its receivers: the pool's slots, its bytes, the room /dev/shm has
// for its pages, or that room held by what a sender keeps in another pool,
// one this process has open or one only the sender has.
enum class Short { Slots, Bytes, Pages, PagesOfAnotherPool, PagesOfAPoolNotOpenHere };

struct ShortCase {
    const char* name;
    Short what;
    uint64_t shm_bytes;       // the size of the private /dev/shm
    TensorPoolConfig config;  // the pool of the new values (and of the kept ones but in another pool)
    uint64_t frame;           // the bytes of each value sent, and of each new one
};

void PrintTo(const ShortCase& c, std::ostream* os) { *os << c.name; }

// The frames a sender keeps for its receivers (a keep-alive window), told
// to let them go at the end; a receiver in its process holds the second.
struct Window {
    static constexpr int kMost = 16;
    std::atomic<int> ready{0};
    std::atomic<int> let_go{0};
    std::atomic<int> let_gone{0};
    int count = 0;
    uint32_t pool_id = 0;
    Tensor frames[kMost];
};

class KeptValuesGiveWay : public ::testing::TestWithParam<ShortCase> {};

// A new value finds no room: a value the live sender keeps gives way, kept
// longest first, and one a receiver holds stays; the receivers see a value
// that gave way as gone. The sender's own releases of what it kept later
// change nothing of the values made in their place, nor of the one a
// receiver holds.
TEST_P(KeptValuesGiveWay, KeptLongestFirstToANewValueShortOfRoom) {
    const ShortCase c = GetParam();
    const int rc = test::run_in_private_shm(c.shm_bytes, [&c]() -> int {
        constexpr const char* kKeptName = "kept_frames";
        auto pool = test::small_pool(c.config.pool_size, c.config.max_slots);
        if (!pool) return 2;
        Shared<Window> window;
        const auto sender_pool = [&]() -> std::shared_ptr<TensorPool> {
            TResult<std::shared_ptr<TensorPool>> own = err(TavikError::io("none"));
            switch (c.what) {
                case Short::PagesOfAnotherPool: own = get_or_create_pool(kKeptName); break;
                case Short::PagesOfAPoolNotOpenHere: own = TensorPool::create(test::fresh_pool_id(), c.config); break;
                default: own = TensorPool::open(pool->pool_id()); break;
            }
            return own ? *own : nullptr;
        };
        ChildProcess sender(::fork());
        if (sender.in_child()) {
            std::shared_ptr<TensorPool> own = sender_pool();
            bool ok = own != nullptr;
            // Sent until the pool, or /dev/shm, has no room for one more
            // (which would take the place of the first).
            const auto room_for_one = [&] {
                struct statvfs st {};
                return own->has_free_room(1, c.frame) && ::statvfs("/dev/shm", &st) == 0 &&
                       uint64_t{st.f_bavail} * st.f_frsize >= c.frame;
            };
            while (ok && window->count < Window::kMost && room_for_one()) {
                auto t = own->alloc({c.frame}, TensorDtype::UInt8, Device::cpu());
                if (!t) break;
                write_pattern(*own->data_slice_mut(*t), 100 + window->count);
                ok = own->keep_ref(*t);
                own->release_ref(*t);  // only the kept reference stays
                window->frames[window->count++] = *t;
            }
            ok = ok && window->count >= 4 && own->try_retain(window->frames[1]);  // a receiver's
            window->pool_id = ok ? own->pool_id() : 0;
            window->ready.store(ok ? 1 : -1);
            if (wait_for(window->let_go) == 1) {
                for (int i = 0; i < window->count; ++i) own->release_kept(window->frames[i]);
                own->release_ref(window->frames[1]);
                window->let_gone.store(1);
            }
            wait_then_exit(window->let_go);
        }
        if (!wait_ready(window->ready)) return 3;
        std::shared_ptr<TensorPool> kept_in = pool;
        if (c.what == Short::PagesOfAnotherPool) {
            auto other = get_or_create_pool(kKeptName);
            if (!other) return 4;
            kept_in = *other;
        }
        std::vector<Tensor> made;
        for (int taken : {0, 2}) {
            auto t = pool->alloc({c.frame}, TensorDtype::UInt8, Device::cpu());
            if (!t) {
                fprintf(stderr, "%s: %s\n", c.name, test::error_text(t).c_str());
                return 10 + taken;
            }
            write_pattern(*pool->data_slice_mut(*t), 7 + taken);
            made.push_back(*t);
        }
        if (c.what == Short::PagesOfAPoolNotOpenHere) {
            auto other = TensorPool::open(window->pool_id);
            if (!other) return 5;
            kept_in = *other;
        }
        // The first and the third frame gave way, the one a receiver holds
        // stayed, and so did every newer one.
        const Tensor* frames = window->frames;
        for (int i = 0; i < window->count; ++i) {
            const bool gone = i == 0 || i == 2;
            if (kept_in->holds(frames[i]) == gone) return 30 + i;
        }
        if (kept_in->try_retain(frames[0]) || kept_in->try_retain(frames[2])) return 20;
        auto held = kept_in->data_slice(frames[1]);
        if (!held || !pattern_intact(*held, 101)) return 40;
        window->let_go.store(1);
        if (wait_for(window->let_gone) != 1) return 41;
        // The sender's releases of the frames that gave way touched nothing.
        for (size_t i = 0; i < made.size(); ++i) {
            const SlotRecord& s = pool->slots().slot(made[i].slot_id);
            auto bytes = pool->data_slice(made[i]);
            if (s.refcount.load() != 1 || s.kept.load() != 0 || !bytes || !pattern_intact(*bytes, 7 + 2 * i)) return 42;
        }
        for (const Tensor& t : made) pool->release_ref(t);
        if (pool->stats().allocated_slots != 0 || kept_in->stats().allocated_slots != 0) return 43;
        return 0;
    });
    if (rc == test::kPrivateShmRefused) GTEST_SKIP() << "no private tmpfs here (unshare or mount refused)";
    EXPECT_EQ(rc, 0);
}

INSTANTIATE_TEST_SUITE_P(
    WhatRunsShort, KeptValuesGiveWay,
    ::testing::Values(ShortCase{"Slots", Short::Slots, 16 << 20, TensorPoolConfig{64 * 1024, 6, 64}, 64},
                      ShortCase{"Bytes", Short::Bytes, 16 << 20, TensorPoolConfig{6 * 1024, 16, 64}, 1024},
                      ShortCase{"Pages", Short::Pages, 1 << 20, TensorPoolConfig{8 << 20, 16, 64}, 128 * 1024},
                      ShortCase{"PagesOfAnotherPool", Short::PagesOfAnotherPool, 2 << 20,
                                TensorPoolConfig{8 << 20, 16, 64}, 128 * 1024},
                      ShortCase{"PagesOfAPoolNotOpenHere", Short::PagesOfAPoolNotOpenHere, 1 << 20,
                                TensorPoolConfig{8 << 20, 16, 64}, 128 * 1024}),
    [](const ::testing::TestParamInfo<ShortCase>& info) { return std::string(info.param.name); });

// A pool that only an ended sender's backlog holds, opened for the while by
// a new value of another pool short of room in /dev/shm: its oldest kept
// value gives way, and its file stays, with the rest of the backlog, for the
// topic's receivers. Run in a private 1 MiB /dev/shm.
TEST(TensorPoolProcesses, APoolOpenedForTheRoomOfAnotherIsLeftWithTheRestOfItsBacklog) {
    const int rc = test::run_in_private_shm(1 << 20, []() -> int {
        constexpr uint64_t kFrame = 128 * 1024;
        auto pool = test::small_pool(8 << 20, 16);
        if (!pool) return 2;
        Shared<Window> window;
        ChildProcess sender(::fork());
        if (sender.in_child()) {
            auto own = TensorPool::create(test::fresh_pool_id(), TensorPoolConfig{8 << 20, 16, 64});
            if (!own) ::_exit(1);
            struct statvfs st {};
            while (window->count < Window::kMost && ::statvfs("/dev/shm", &st) == 0 &&
                   uint64_t{st.f_bavail} * st.f_frsize >= kFrame) {
                auto t = (*own)->alloc({kFrame}, TensorDtype::UInt8, Device::cpu());
                if (!t || !(*own)->keep_ref(*t)) ::_exit(1);
                (*own)->release_ref(*t);
                window->frames[window->count++] = *t;
            }
            window->pool_id = (*own)->pool_id();
            ::_exit(window->count >= 3 ? 0 : 1);  // ends, its backlog left in the pool
        }
        int status = 0;
        if (::waitpid(sender.release(), &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return 3;
        auto made = pool->alloc({kFrame}, TensorDtype::UInt8, Device::cpu());
        if (!made) {
            fprintf(stderr, "%s\n", test::error_text(made).c_str());
            return 4;
        }
        if (!std::filesystem::exists(TensorPool::file_path(window->pool_id))) return 5;
        auto left = TensorPool::open(window->pool_id);
        if (!left) return 6;
        for (int i = 0; i < window->count; ++i)
            if ((*left)->holds(window->frames[i]) != (i != 0)) return 10 + i;
        pool->release_ref(*made);
        return 0;
    });
    if (rc == test::kPrivateShmRefused) GTEST_SKIP() << "no private tmpfs here (unshare or mount refused)";
    EXPECT_EQ(rc, 0);
}

// An allocation that finds no room for its region takes back what dead
// readers held and uses a freed slot whose region fits, wherever it sits on
// the free stack.
TEST(TensorPoolProcesses, AnAllocationWithoutRoomTakesBackWhatDeadReadersHeld) {
    auto pool = test::small_pool(4 * 1024, 8);
    ASSERT_TRUE(pool);
    std::vector<Tensor> frames;
    for (int i = 0; i < 4; ++i) {
        auto t = pool->alloc({1024}, TensorDtype::UInt8, Device::cpu());  // the whole data area
        ASSERT_TRUE(t);
        frames.push_back(*t);
    }
    auto small = pool->alloc({0}, TensorDtype::UInt8, Device::cpu());  // a slot without a region, on top later
    ASSERT_TRUE(small);
    Shared<std::atomic<int>> holding, done;
    ChildProcess reader(::fork());
    if (reader.in_child()) {
        auto own = TensorPool::open(pool->pool_id());
        bool ok = own.ok();
        for (const Tensor& t : frames) ok = ok && (*own)->try_retain(t).ok();
        holding->store(ok ? 1 : 2);
        wait_then_exit(*done);
    }
    ASSERT_EQ(wait_for(*holding), 1);
    for (const Tensor& t : frames) pool->release_ref(t);
    pool->release_ref(*small);
    EXPECT_EQ(test::error_text(pool->alloc({1024}, TensorDtype::UInt8, Device::cpu())),
              fmt::format("Memory error: Pool exhausted: tensor pool {} is full: need 1024 bytes, 0 of 4096 free, the "
                          "rest held by 4 live values (4.0KB). {}",
                          pool->pool_id(), test::kMoreRoomHint));
    reader.kill();
    auto fresh = pool->alloc({1024}, TensorDtype::UInt8, Device::cpu());
    ASSERT_TRUE(fresh) << test::error_text(fresh);
    EXPECT_EQ(pool->stats().allocated_slots, 1u);
}

TEST(TensorPoolProcesses, ValuesOfAReclaimedSlotReadNothingAndWriteNothing) {
    auto pool = test::small_pool(64 * 1024, 3);
    ASSERT_TRUE(pool);
    Shared<Handoff> handoff;
    ChildProcess owner = spawn_owner(handoff->ready, [&] {
        auto img = Image::create_on(4, 4, ImageEncoding::Rgb8, pool);
        auto pc = PointCloud::create_on(4, 3, TensorDtype::Float32, pool);
        auto depth = DepthImage::create_on(4, 4, TensorDtype::UInt16, pool);
        if (!img || !pc || !depth) return false;
        img->fill(std::vector<uint8_t>{9, 9, 9});
        handoff->image = img->descriptor();
        handoff->cloud = pc->descriptor();
        handoff->depth = depth->descriptor();
        // Leak the owners' references on purpose: the process dies holding them.
        new Image(std::move(*img));
        new PointCloud(std::move(*pc));
        new DepthImage(std::move(*depth));
        return true;
    });
    ASSERT_TRUE(wait_ready(handoff->ready));
    ASSERT_TRUE(pool->try_retain(handoff->image.inner));
    ASSERT_TRUE(pool->try_retain(handoff->cloud.inner));
    ASSERT_TRUE(pool->try_retain(handoff->depth.inner));
    auto img = Image::from_owned(handoff->image, pool);
    auto pc = PointCloud::from_owned(handoff->cloud, pool);
    auto depth = DepthImage::from_owned(handoff->depth, pool);
    ASSERT_TRUE(img && pc && depth);
    ASSERT_TRUE(img->pixel(0, 0));
    auto pixels = pool->data_slice(img->inner());
    ASSERT_TRUE(pixels);

    owner.kill();
    // The slots are taken back by a process that does not see this reader
    // (its generations move, as after any reclaim) and allocated again.
    std::vector<Tensor> fresh;
    for (const Tensor* t : {&handoff->image.inner, &handoff->cloud.inner, &handoff->depth.inner}) {
        SlotRecord& s = pool->slots().slot(t->slot_id);
        s.generation.fetch_add(2);
        s.refcount.store(1);
        Tensor again = *t;
        again.generation += 2;
        fresh.push_back(again);
    }

    struct Op {
        const char* name;
        bool refused;
    };
    const std::vector<uint8_t> red{255, 0, 0};
    const Op ops[] = {
        {"pixel", !img->pixel(1, 1)},
        {"set_pixel", !img->set_pixel(1, 1, red)},
        {"fill", !img->fill(red)},
        {"roi", !img->roi(0, 0, 2, 2)},
        {"image copy_from", !img->copy_from(std::vector<uint8_t>(img->inner().size))},
        {"point_at", !pc->point_at(0)},
        {"cloud copy_from", !pc->copy_from(std::vector<uint8_t>(pc->inner().size))},
        {"get_depth", !depth->get_depth(0, 0)},
    };
    for (const auto& op : ops) EXPECT_TRUE(op.refused) << op.name;
    // A depth write to a refused descriptor changes nothing and reports nothing.
    EXPECT_TRUE(depth->set_depth(0, 0, 1.0f));
    // The bytes the reader still sees were left alone.
    for (uint8_t b : *pixels) EXPECT_EQ(b, 9);
    // Copies of a stale owner add no reference; drops give none back.
    Image copy = *img;
    for (const Tensor& t : fresh) EXPECT_EQ(pool->slots().slot(t.slot_id).refcount.load(), 1u);
}

// The slot records, free-slot hints and region index of `pool` as written by
// the process `pid` of this pid namespace (its process word `dead`), with a
// region index of the test's own over the pool's mapping (the pool shows its
// own only for reading).
struct DeadWriter {
    TensorPool& pool;
    uint64_t dead;
    RegionIndexHeader* index_header;
    std::atomic<uint64_t>* guard_holders;
    std::atomic<uint64_t>* hints;
    RegionIndex index;
    // Where assign() leaves a holding the dead process never ended.
    alignas(RegionIndex::Lock) unsigned char dead_lock[sizeof(RegionIndex::Lock)];

    DeadWriter(TensorPool& p, pid_t pid)
        : pool(p), dead(word_of(p, pid)), index_header(nullptr), guard_holders(nullptr), hints(nullptr) {
        const auto geometry = *pool_geometry(TensorPoolConfig{p.pool_size(), p.max_slots(), p.slot_alignment()});
        auto* base = reinterpret_cast<uint8_t*>(&p.slots().header());
        index_header = reinterpret_cast<RegionIndexHeader*>(base + geometry.region_index);
        guard_holders = reinterpret_cast<std::atomic<uint64_t>*>(base + geometry.guard_holders);
        hints = reinterpret_cast<std::atomic<uint64_t>*>(base + geometry.free_hints);
        index = RegionIndex(index_header, base + geometry.copies, geometry, const_cast<SlotTable*>(&p.slots()),
                            p.pool_size(), p.slot_alignment());
    }
    SlotRecord& slot(uint32_t i) { return pool.slots().slot(i); }
    // The dead process held slot `i`'s guard locked.
    void hold_guard(uint32_t i) {
        guard_holders[i].store(dead);
        slot(i).guard.store(kGuardLocked);
    }
    // The dead process held the region index's lock, writing copy `copy` of
    // the free space (none: kFreeSpaceCopies).
    void hold_index(uint32_t copy = kFreeSpaceCopies) {
        const uint64_t word = index_header->lock.load();
        index_header->lock.store(index_word(index_holding(word) + 1, index_copy(word), true));
        index_header->holder.store(dead);
        if (copy < kFreeSpaceCopies) index_header->writers[copy].store(dead);
    }
    // The highest free slot, won by the dead process's claim (its owner word
    // and its hint), not yet marked allocated.
    uint32_t win_top() {
        const uint32_t top = pool.slots().next_hinted(static_cast<uint32_t>(pool.max_slots()));
        slot(top).owner.store(dead);
        hints[top / 64].fetch_and(~(uint64_t{1} << (top % 64)));
        return top;
    }
    // A region of `bytes` for slot `i`, written into its record and, with
    // `commit`, taken from the free space; without, the holding stays the
    // dead process's.
    void assign(uint32_t i, uint64_t bytes, bool commit) {
        // Never ended without the commit: left as the dead process left it
        // (made in storage of its own, which nothing destroys).
        auto* lock = new (dead_lock) RegionIndex::Lock(index.lock(1, [](uint64_t) { return true; }));
        ASSERT_TRUE(lock->held());
        ASSERT_TRUE(index.assign(i, bytes));
        if (commit) {
            ASSERT_TRUE(lock->commit());
            lock->~Lock();
            return;
        }
        index_header->holder.store(dead);
        for (auto& w : index_header->writers)
            if (w.load() == 1) w.store(dead);
    }
    // The region slot `i` owns goes back to the free space, as under the
    // index's lock.
    void give_region_back(uint32_t i) {
        auto lock = index.lock(1, [](uint64_t) { return true; });
        index.release(i);
        ASSERT_TRUE(lock.commit());
    }
    // An allocation of the survivor that the dead process held the last
    // reference of and had claimed the release of.
    uint32_t releasing(const Tensor& t) {
        pool.disown(t);
        slot(t.slot_id).refcount.store(0);
        slot(t.slot_id).owner.store(dead);
        return t.slot_id;
    }
};

// A process killed at each step of taking a slot, releasing it or
// reclaiming it leaves the records as below; the next process to allocate
// (which takes the region index's lock from the dead holder and finds the
// pool exhausted) makes the pool whole again.
TEST(TensorPoolProcesses, AProcessKilledInsideASlotChangeLeavesNothingLost) {
    struct Case {
        const char* name;
        // Writes what the dead process left; a slot change of the survivor's
        // allocation `t` when the case takes it over.
        void (*kill)(DeadWriter& w, const Tensor& t);
        bool takes_allocation = true;
    };
    const Case cases[] = {
        {"in a claim, after winning the slot",
         [](DeadWriter& w, const Tensor&) { (void)w.win_top(); },
         false},
        {"after claiming the slot",
         [](DeadWriter& w, const Tensor&) { w.slot(w.win_top()).state.store(kSlotAllocated); },
         false},
        {"after claiming a slot, holding the free space, its region written into its copy",
         [](DeadWriter& w, const Tensor&) {
             const uint32_t i = w.win_top();
             w.slot(i).state.store(kSlotAllocated);
             w.assign(i, 64, false);
         },
         false},
        {"after claiming a slot and its region, before publishing it",
         [](DeadWriter& w, const Tensor&) {
             const uint32_t i = w.win_top();
             w.slot(i).state.store(kSlotAllocated);
             w.assign(i, 64, true);
         },
         false},
        {"publishing, holding the slot's guard",
         [](DeadWriter& w, const Tensor& t) {
             w.releasing(t);
             w.hold_guard(t.slot_id);
             w.slot(t.slot_id).generation.fetch_add(1);
             w.slot(t.slot_id).refcount.store(1);
         }},
        {"in a release, before taking the region index's lock",
         [](DeadWriter& w, const Tensor& t) { w.releasing(t); }},
        {"in a release, holding the free space",
         [](DeadWriter& w, const Tensor& t) {
             w.releasing(t);
             w.hold_index(1);
         }},
        {"in a release, after giving the region back",
         [](DeadWriter& w, const Tensor& t) { w.give_region_back(w.releasing(t)); }},
        {"in a release, after freeing the slot, before clearing its owner",
         [](DeadWriter& w, const Tensor& t) {
             const uint32_t i = w.releasing(t);
             w.give_region_back(i);
             w.slot(i).capacity.store(0);
             w.slot(i).state.store(kSlotFree);
         }},
        {"in a reclaim, after voiding the references, holding the guard",
         [](DeadWriter& w, const Tensor& t) {
             const uint32_t i = w.releasing(t);
             w.hold_guard(i);
             w.slot(i).generation.fetch_add(1);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto pool = test::small_pool(4096, 4);
        ASSERT_TRUE(pool);
        auto t = pool->alloc({100}, TensorDtype::UInt8, Device::cpu());
        ASSERT_TRUE(t);
        DeadWriter writer(*pool, reaped_pid());
        c.kill(writer, *t);
        if (HasFatalFailure()) return;
        if (!c.takes_allocation) pool->release_ref(*t);
        expect_made_whole(*pool);
    }
}

// A release that cannot take the region index's lock (a live process keeps
// it: stopped) pushes nothing without it: the slot stays allocated to an
// owner no process has, and the next sweep once the index is free makes the
// pool whole.
TEST(TensorPoolProcesses, AReleaseWithoutTheIndexLeavesItsSlotToTheSweep) {
    auto pool = test::small_pool(4096, 4);
    ASSERT_TRUE(pool);
    auto t = pool->alloc({100}, TensorDtype::UInt8, Device::cpu());
    ASSERT_TRUE(t);
    DeadWriter writer(*pool, ::getpid());  // this process lives
    writer.hold_index();
    pool->release_ref(*t);  // does not wait for the index
    const SlotRecord& s = pool->slots().slot(t->slot_id);
    EXPECT_EQ(s.state.load(), kSlotAllocated);
    EXPECT_EQ(s.owner.load(), kOrphanOwner);
    EXPECT_EQ(s.refcount.load(), 0u);
    writer.index_header->holder.store(0);
    writer.index_header->lock.store(writer.index_header->lock.load() & ~kIndexHeld);
    expect_made_whole(*pool);
}

// What a release of another process leaves while a live process keeps the
// free space is given back as soon as the holder lets go, by the holder's
// next step, also when the releasing process made its last release and
// ended: nothing is left for a reclaim that may never come.
TEST(TensorPoolProcesses, WhatAReleaseLeavesIsGivenBackOnceTheHolderLetsGo) {
    auto pool = test::small_pool(4096, 4);
    ASSERT_TRUE(pool);
    auto mine = pool->alloc({100}, TensorDtype::UInt8, Device::cpu());
    ASSERT_TRUE(mine);
    struct Steps {
        std::atomic<int> ready{0};
        std::atomic<int> go{0};
        std::atomic<int> released{0};
        uint32_t slot = 0;
    };
    Shared<Steps> steps;
    const pid_t releaser = ::fork();
    if (releaser == 0) {
        auto t = pool->alloc({100}, TensorDtype::UInt8, Device::cpu());
        if (!t) ::_exit(1);
        steps->slot = t->slot_id;
        steps->ready.store(1);
        if (wait_for(steps->go) != 1) ::_exit(2);
        pool->release_ref(*t);  // its last step
        steps->released.store(1);
        ::_exit(0);
    }
    ChildProcess child(releaser);
    ASSERT_EQ(wait_for(steps->ready), 1);
    DeadWriter writer(*pool, ::getpid());  // this process lives
    writer.hold_index();
    steps->go.store(1);
    ASSERT_EQ(wait_for(steps->released), 1);
    child.wait();
    EXPECT_EQ(pool->slots().slot(steps->slot).owner.load(), kOrphanOwner);
    // The holder lets go, and goes on.
    writer.index_header->holder.store(0);
    writer.index_header->lock.store(writer.index_header->lock.load() & ~kIndexHeld);
    pool->release_ref(*mine);
    EXPECT_EQ(pool->slots().slot(steps->slot).state.load(), kSlotFree);
    EXPECT_EQ(pool->stats().allocated_slots, 0u);
    EXPECT_EQ(pool->stats().used_bytes, 0u);
    expect_made_whole(*pool);
}

// A slot whose guard a dead process left locked (a sweep killed before it
// let go) is retained by its live holder at once, not refused.
TEST(TensorPoolProcesses, AHolderRetainsPastTheLockOfADeadSweep) {
    auto pool = test::small_pool(4096, 2);
    ASSERT_TRUE(pool);
    auto t = pool->alloc({64}, TensorDtype::UInt8, Device::cpu());
    ASSERT_TRUE(t);
    DeadWriter writer(*pool, reaped_pid());
    writer.hold_guard(t->slot_id);
    SlotRecord& s = pool->slots().slot(t->slot_id);
    EXPECT_TRUE(pool->try_retain(*t)) << test::error_text(pool->try_retain(*t));
    EXPECT_EQ(s.refcount.load(), 2u);
    EXPECT_EQ(s.guard.load(), 0u);
    pool->release_ref(*t);
    pool->release_ref(*t);
    EXPECT_EQ(pool->stats().allocated_slots, 0u);
}

// What a process holds in the pool while it waits to be killed: the region
// index's lock, a slot it claimed and has not published, and the guard of
// another process's slot, each taken as the pool takes them, in its own name.
struct Holding {
    std::atomic<int> ready{0};  // 1: it holds them; 2: no pid namespace could be made; 3: it failed
    std::atomic<pid_t> pid{0};  // its pid here
    std::atomic<uint32_t> claimed{0};
};

// Runs a process over pool `id` that does `body` (true: it holds what it
// should) and then waits to be killed: in this process's pid namespace, or in
// one of its own (a container that shares /dev/shm), where it is the first
// process (pid 1). Returns the child made here, the process's parent, which
// ends once the process has.
template <class Body>
pid_t run_in_pool(uint32_t id, bool own_namespace, Shared<Holding>& h, Body body) {
    const pid_t child = ::fork();
    if (child != 0) return child;
    if (own_namespace && ::unshare(CLONE_NEWPID) != 0) {
        h->ready.store(2);
        ::_exit(0);
    }
    const pid_t holder = ::fork();
    if (holder == 0) {
        auto pool = TensorPool::open(id);
        if (!pool) {
            h->ready.store(3);
            ::_exit(1);
        }
        const bool held = body(**pool, *h);
        // Its pid here is known before it says it is ready (a pid of 0 would
        // make the test's kill end the test's whole process group).
        for (int i = 0; i < 30'000 && h->pid.load() == 0; ++i) ::usleep(1000);
        h->ready.store(held && h->pid.load() != 0 ? 1 : 3);
        for (int i = 0; i < 600; ++i) ::usleep(100'000);  // bounded: killed long before
        ::_exit(0);
    }
    h->pid.store(holder);
    ::waitpid(holder, nullptr, 0);
    ::_exit(0);
}

// Runs the holder of `h` over pool `id`, whose slot `locked` it locks (see
// run_in_pool).
pid_t hold_in_pool(uint32_t id, uint32_t locked, bool own_namespace, Shared<Holding>& h) {
    return run_in_pool(id, own_namespace, h, [locked](TensorPool& pool, Holding& held) {
        const uint64_t me = pool.processes().self();
        DeadWriter w(pool, ::getpid());
        // Kept until the process ends: it never lets go.
        auto* index = new RegionIndex::Lock(w.index.lock(me, [](uint64_t) { return true; }));
        auto& table = const_cast<SlotTable&>(pool.slots());
        const uint32_t top = table.next_hinted(table.max_slots());
        const bool claimed = top != kNoSlot && table.claim(top, me, [](uint64_t) { return true; });
        held.claimed.store(top);
        return index->held() && claimed && table.lock(locked, me) == SlotTable::Lock::Held;
    });
}

// A process that merely uses pool `id`: it holds one value (see
// run_in_pool).
pid_t use_pool(uint32_t id, bool own_namespace, Shared<Holding>& h) {
    return run_in_pool(id, own_namespace, h, [](TensorPool& pool, Holding&) {
        return pool.alloc({64}, TensorDtype::UInt8, Device::cpu()).ok();
    });
}

// A process of another pid namespace that shares the pool is never taken
// for ended while it lives, whatever its pid names here: an allocation under
// pressure takes back neither the slot it claimed nor the slot it locked (a
// retain leaves it that slot), and its holding of the region index, which
// does not move, is passed over only after its lease, with one line naming
// it. Killed, it shows it no longer lives (its life byte goes with its files)
// and all of it is taken back at once, as what a killed process of this
// namespace holds is.
TEST(TensorPoolProcesses, WhatAProcessOfAnotherPidNamespaceHoldsStaysWhileItLives) {
    struct Case {
        const char* name;
        bool own_namespace;
        bool killed;
    };
    const Case cases[] = {
        {"another pid namespace, alive", true, false},
        {"another pid namespace, killed", true, true},
        {"this pid namespace, alive", false, false},
        {"this pid namespace, killed", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto pool = test::small_pool(4096, 4);
        ASSERT_TRUE(pool);
        auto t = pool->alloc({64}, TensorDtype::UInt8, Device::cpu());
        ASSERT_TRUE(t);
        Shared<Holding> h;
        ChildProcess child(hold_in_pool(pool->pool_id(), t->slot_id, c.own_namespace, h));
        const int ready = wait_for(h->ready);
        if (ready == 2) GTEST_SKIP() << "no pid namespace can be made here";
        ASSERT_EQ(ready, 1);
        // Its pid as it names itself.
        const pid_t named = c.own_namespace ? 1 : h->pid.load();
        if (c.killed) {
            ::kill(h->pid.load(), SIGKILL);
            child.wait();
        }
        const SlotRecord& claimed = pool->slots().slot(h->claimed.load());
        EXPECT_EQ(pool->reclaim_unreferenced(true), c.killed ? 1u : 0u);
        EXPECT_EQ(claimed.state.load(), c.killed ? kSlotFree : kSlotAllocated);
        testing::internal::CaptureStderr();
        auto more = pool->alloc({64}, TensorDtype::UInt8, Device::cpu());
        const std::string said = testing::internal::GetCapturedStderr();
        auto retained = pool->try_retain(*t);
        EXPECT_TRUE(more) << test::error_text(more);
        if (c.killed) {
            EXPECT_EQ(said, "");
            EXPECT_TRUE(retained) << test::error_text(retained);
        } else {
            EXPECT_EQ(said, fmt::format("[tavik] tensor pool {}: process {} held its free space for over 2 s without "
                                        "letting go (stopped?), so it was taken from it\n",
                                        pool->pool_id(), named));
            EXPECT_EQ(test::error_text(retained),
                      fmt::format("Memory error: Allocation failed: tensor pool {}: slot {} has been locked by "
                                  "process {} for over 3 s; that process lives but does not let go (stopped?), so "
                                  "no reference was taken: try again",
                                  pool->pool_id(), t->slot_id, named));
            EXPECT_EQ(claimed.state.load(), kSlotAllocated);
        }
        ::kill(h->pid.load(), SIGKILL);  // its parent reaps it and ends
        child.wait();
        if (more) pool->release_ref(*more);
        if (retained) pool->release_ref(*t);
        pool->release_ref(*t);
    }
}

// Containers run their program as pid 1, each in a pid namespace of its own,
// and /proc may be the host's: a process is told from every other that uses
// the pool by its place in the pool's life table, never by its pid. A killed
// one is seen ended at once while another of its pid lives, however many
// pid namespaces used the pool before: the slot it claimed and its holdings
// of the free space and of a slot's guard are taken back at once, and no line
// says a live holder was passed over.
TEST(TensorPoolProcesses, AKilledProcessIsSeenEndedWhileAnotherOfItsPidLives) {
    for (const int earlier : {0, 9}) {
        SCOPED_TRACE(fmt::format("{} pid namespaces used the pool before", earlier));
        auto pool = test::small_pool(4096, 4);
        ASSERT_TRUE(pool);
        for (int i = 0; i < earlier; ++i) {
            Shared<Holding> used;
            ChildProcess gone(use_pool(pool->pool_id(), true, used));
            const int ready = wait_for(used->ready);
            if (ready == 2) GTEST_SKIP() << "no pid namespace can be made here";
            ASSERT_EQ(ready, 1);
            ::kill(used->pid.load(), SIGKILL);
            gone.wait();
        }
        auto t = pool->alloc({64}, TensorDtype::UInt8, Device::cpu());
        ASSERT_TRUE(t);
        Shared<Holding> other;
        ChildProcess bystander(use_pool(pool->pool_id(), true, other));
        const int ready = wait_for(other->ready);
        if (ready == 2) GTEST_SKIP() << "no pid namespace can be made here";
        ASSERT_EQ(ready, 1);
        Shared<Holding> h;
        ChildProcess child(hold_in_pool(pool->pool_id(), t->slot_id, true, h));
        ASSERT_EQ(wait_for(h->ready), 1);
        ::kill(h->pid.load(), SIGKILL);
        child.wait();
        const SlotRecord& claimed = pool->slots().slot(h->claimed.load());
        EXPECT_EQ(pool->reclaim_unreferenced(true), 1u);
        EXPECT_EQ(claimed.state.load(), kSlotFree);
        testing::internal::CaptureStderr();
        auto more = pool->alloc({64}, TensorDtype::UInt8, Device::cpu());
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_TRUE(more) << test::error_text(more);
        auto retained = pool->try_retain(*t);
        EXPECT_TRUE(retained) << test::error_text(retained);
        ::kill(other->pid.load(), SIGKILL);
        bystander.wait();
        if (more) pool->release_ref(*more);
        if (retained) pool->release_ref(*t);
        pool->release_ref(*t);
        expect_made_whole(*pool);
    }
}

// A process stopped while it holds the pool's free space: an allocation
// passes its holding over once it has not moved for its lease, with one line
// naming it. Resumed, the holder's change takes no effect (its commit
// fails): the pool stays whole.
TEST(TensorPoolProcesses, AHolderPassedOverChangesNothingWhenItGoesOn) {
    auto pool = test::small_pool(4096, 4);
    ASSERT_TRUE(pool);
    struct Steps {
        std::atomic<int> ready{0};
        std::atomic<int> verdict{0};  // 1: it changed nothing; 2: it could change what it no longer held
    };
    Shared<Steps> steps;
    const pid_t holder = ::fork();
    if (holder == 0) {
        auto own = TensorPool::open(pool->pool_id());
        if (!own) ::_exit(1);
        DeadWriter w(**own, ::getpid());
        const uint64_t me = (*own)->processes().self();
        auto& table = const_cast<SlotTable&>((*own)->slots());
        {
            auto lock = w.index.lock(me, [](uint64_t) { return true; });
            steps->ready.store(lock.held() && table.claim(0, me, [](uint64_t) { return true; }) ? 1 : 3);
            ::raise(SIGSTOP);
            // Resumed: a region for the slot it claimed.
            const bool changed = w.index.held_here() || (w.index.assign(0, 64) && lock.commit());
            steps->verdict.store(changed ? 2 : 1);
        }
        table.slot(0).capacity.store(0);
        table.unclaim(0);
        ::_exit(0);
    }
    ChildProcess child(holder);
    ASSERT_EQ(wait_for(steps->ready), 1);
    int status = 0;
    ASSERT_EQ(::waitpid(holder, &status, WUNTRACED), holder);
    ASSERT_TRUE(WIFSTOPPED(status));
    testing::internal::CaptureStderr();
    auto t = pool->alloc({64}, TensorDtype::UInt8, Device::cpu());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              fmt::format("[tavik] tensor pool {}: process {} held its free space for over 2 s without letting go "
                          "(stopped?), so it was taken from it\n",
                          pool->pool_id(), holder));
    ASSERT_TRUE(t) << test::error_text(t);
    ::kill(holder, SIGCONT);
    EXPECT_EQ(wait_for(steps->verdict), 1);
    child.wait();
    pool->release_ref(*t);
    expect_made_whole(*pool);
}

// Releases do not wait for another process: with the free space or the
// slots' guards held by a process that does not move (stopped), letting go
// of many values is done at once, with at most one line naming the holder,
// and what could not be given back is given back once the holder is gone.
TEST(TensorPoolProcesses, ReleasesDoNotWaitForAHolderThatDoesNotMove) {
    constexpr uint32_t kValues = 20;
    for (const bool guards : {false, true}) {
        SCOPED_TRACE(guards ? "the slots' guards" : "the free space");
        auto pool = test::small_pool(64 * 1024, 32);
        ASSERT_TRUE(pool);
        std::vector<Tensor> values;
        for (uint32_t i = 0; i < kValues; ++i) {
            auto t = pool->alloc({64}, TensorDtype::UInt8, Device::cpu());
            ASSERT_TRUE(t);
            values.push_back(*t);
        }
        Shared<std::atomic<int>> ready;
        const pid_t holder = ::fork();
        if (holder == 0) {
            auto own = TensorPool::open(pool->pool_id());
            if (!own) ::_exit(1);
            const uint64_t me = (*own)->processes().self();
            DeadWriter w(**own, ::getpid());
            bool held = true;
            std::optional<RegionIndex::Lock> index;
            if (guards) {
                auto& table = const_cast<SlotTable&>((*own)->slots());
                for (const Tensor& t : values) held = held && table.lock(t.slot_id, me) == SlotTable::Lock::Held;
            } else {
                index.emplace(w.index.lock(me, [](uint64_t) { return true; }));
                held = index->held();
            }
            ready->store(held ? 1 : 3);
            for (;;) ::raise(SIGSTOP);  // ended by the test
        }
        ChildProcess child(holder);
        ASSERT_EQ(wait_for(*ready), 1);
        int status = 0;
        ASSERT_EQ(::waitpid(holder, &status, WUNTRACED), holder);
        std::atomic<int> released{0};
        testing::internal::CaptureStderr();
        std::thread releaser([&] {
            for (const Tensor& t : values) pool->release_ref(t);
            released.store(1, std::memory_order_release);
        });
        // Bounded far below what waiting for the holder would take (2 or 3 s
        // for each of them).
        const int done = wait_for(released);
        releaser.join();
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(done, 1);
        if (guards) {
            EXPECT_EQ(said, fmt::format("[tavik] tensor pool {}: slot {} is locked by process {}, which does not let go "
                                        "(stopped?); its references are given back once it does\n",
                                        pool->pool_id(), values[0].slot_id, holder));
            for (const Tensor& t : values) EXPECT_EQ(pool->slots().slot(t.slot_id).refcount.load(), 1u);
        } else {
            EXPECT_EQ(said, "");
            for (const Tensor& t : values) EXPECT_EQ(pool->slots().slot(t.slot_id).owner.load(), kOrphanOwner);
        }
        child.kill();
        // The next allocation gives back what the releases left.
        auto t = pool->alloc({64}, TensorDtype::UInt8, Device::cpu());
        ASSERT_TRUE(t) << test::error_text(t);
        EXPECT_EQ(pool->stats().allocated_slots, 1u);
        pool->release_ref(*t);
        expect_made_whole(*pool);
    }
}

// Processes that allocate and release are killed at random instants (inside
// an allocation, a release, the region index's lock, anywhere): the process
// that goes on is never refused and never sees its bytes touched, and once
// the dead processes' slots are taken back the pool is whole again.
TEST(TensorPoolProcesses, ProcessesKilledAtAnyInstantLeaveThePoolWhole) {
    constexpr int kKills = 20;
    constexpr uint64_t kSlots = 128;
    auto pool = test::small_pool(2 << 20, kSlots);
    ASSERT_TRUE(pool);
    Shared<std::atomic<int>> broken;
    std::mt19937 rng(7);
    Churn mine(1);
    for (int k = 0; k < kKills; ++k) {
        ChildProcess worker(::fork());
        if (worker.in_child()) {
            Churn churn(static_cast<uint32_t>(100 + k));
            for (;;)
                if (!churn.step(*pool)) broken->store(1);
        }
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(500 + rng() % 20000);
        while (std::chrono::steady_clock::now() < until) ASSERT_TRUE(mine.step(*pool)) << "kill " << k;
        worker.kill();
    }
    EXPECT_EQ(broken->load(), 0);
    ASSERT_TRUE(mine.release_all(*pool));
    // A worker killed after it took the free space and before it named itself
    // keeps it for a lease, and the releases made meanwhile are left to its
    // next holder: the survivor's next allocation waits that out, takes the
    // free space over and gives them back.
    auto t = pool->alloc({64}, TensorDtype::UInt8, Device::cpu());
    ASSERT_TRUE(t) << test::error_text(t);
    pool->release_ref(*t);
    pool->reclaim_unreferenced(true);  // what the last dead workers held
    const TensorPoolStats st = pool->stats();
    EXPECT_EQ(st.allocated_slots, 0u);
    EXPECT_EQ(st.used_bytes, 0u);
    EXPECT_EQ(pool->regions().free_ranges(), 1u);
    expect_made_whole(*pool);
}

TEST(TensorPoolProcesses, OwnerOfAnotherUserCountsAsDeadButItsReferenceIsSeen) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another user";
    auto pool = test::small_pool(4096, 1);
    ASSERT_TRUE(pool);
    auto held = pool->alloc({8}, TensorDtype::UInt8, Device::cpu());  // owned by this (live) process
    ASSERT_TRUE(held);
    // A process of another user cannot probe this one (EPERM), so to it the
    // owner counts as dead; but the owner still references its slot, so the
    // slot is not taken from under it.
    const int status = test::run_in_child([&] {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 10;
        auto t = pool->alloc({8}, TensorDtype::UInt8, Device::cpu());
        return t ? 11 : 0;
    });
    EXPECT_EQ(status, 0);
    pool->release_ref(*held);
}

}  // namespace
}  // namespace tavik
