// Tensor pool in one process: slot and generation order, region reuse,
// retain/release validation, data access, file creation, joining, takeover,
// opening, statistics and the exhaustion warning.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "memory/pause_points.hpp"
#include "memory/pool_registry.hpp"
#include "memory/tensor_pool.hpp"
#include "pool_fixture.hpp"
#include "support/test_env.hpp"

namespace tavik {
namespace {

using test::error_text;
using test::small_pool;

constexpr Device kCpu = Device::cpu();

TEST(PoolGeometry, DataOffsetAndFileLength) {
    // Header 64, slots 64 each, guard holders 8 per slot, the life table 4
    // per place (1024), the region index's header 128 and 8 copies of the
    // free space (64, a bit per slot and 16 per slot and one more, in whole
    // cache lines), free-slot hints a bit per slot, page map one bit per 4
    // KiB of data and two more, in 8-byte words.
    auto standard = pool_geometry(kStandardPoolConfig);
    ASSERT_TRUE(standard);
    EXPECT_EQ(standard->guard_holders, 65600u);
    EXPECT_EQ(standard->life_table, 65600u + 1024u * 8u);
    EXPECT_EQ(standard->region_index, 73792u + 4096u);
    EXPECT_EQ(standard->copies, 77888u + 128u);
    EXPECT_EQ(standard->copy_stride, 16640u);  // 64 + 128 + 1025 * 16 = 16592, rounded up to 64
    EXPECT_EQ(standard->free_hints, 78016u + 8u * 16640u);
    EXPECT_EQ(standard->page_map, 211136u + 128u);
    EXPECT_EQ(standard->page_map_words, 4097u);
    EXPECT_EQ(standard->data_offset, 244096u);  // 244040 rounded up to 64
    EXPECT_EQ(pool_file_length(kStandardPoolConfig), 244096u + (1u << 30));
    const uint64_t small = 64 + 3 * 64 + 3 * 8 + 4096 + 128 + 8 * 192 + 8 + 8;
    EXPECT_EQ(pool_data_offset(TensorPoolConfig{4096, 3, 0}), small);
    EXPECT_EQ(pool_data_offset(TensorPoolConfig{4096, 3, 1}), small);
    EXPECT_EQ(pool_data_offset(TensorPoolConfig{4096, 3, 256}), 6144u);
    EXPECT_FALSE(pool_data_offset(TensorPoolConfig{4096, UINT64_MAX / 8, 64}));
    EXPECT_FALSE(pool_data_offset(TensorPoolConfig{UINT64_MAX - 100, 3, 64}));
}

TEST(TensorPool, SlotsComeFromTheTopAndGenerationsGrow) {
    auto pool = small_pool(64 * 1024, 1024);
    ASSERT_TRUE(pool);
    EXPECT_TRUE(pool->created());
    auto a = pool->alloc({4}, TensorDtype::Float32, kCpu);
    auto b = pool->alloc({4}, TensorDtype::Float32, kCpu);
    ASSERT_TRUE(a && b);
    // Generations count from the instance of the file.
    const uint64_t base = pool->slots().header().instance;
    EXPECT_NE(base, 0u);
    EXPECT_EQ(base & 0xFFFFFFFFu, 0u);
    EXPECT_EQ(a->slot_id, 1023u);
    EXPECT_EQ(a->generation, base + 1);
    EXPECT_EQ(b->slot_id, 1022u);

    pool->release_ref(*a);
    auto again = pool->alloc({4}, TensorDtype::Float32, kCpu);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->slot_id, 1023u);
    EXPECT_EQ(again->generation, base + 2);
    auto stale = pool->try_retain(*a);
    EXPECT_EQ(error_text(stale),
              fmt::format("Memory error: Allocation failed: Generation mismatch on retain: tensor generation {} != "
                          "slot generation {} (slot has been freed and reallocated — potential use-after-free)",
                          base + 1, base + 2));
    // A stale release gives nothing back.
    pool->release_ref(*a);
    EXPECT_EQ(pool->slots().slot(1023).refcount.load(), 1u);
}

// A freed region goes back to the free space, merged with the free ranges
// beside it, and serves the next allocation of any size that fits.
TEST(TensorPool, ReleasedRegionServesAnySizeThatFits) {
    auto pool = small_pool();
    ASSERT_TRUE(pool);
    auto t = pool->alloc({10}, TensorDtype::Float32, kCpu);
    ASSERT_TRUE(t);
    const SlotRecord& s = pool->slots().slot(t->slot_id);
    EXPECT_EQ(t->size, 40u);
    EXPECT_EQ(s.capacity.load(), 64u);
    EXPECT_EQ(pool->stats().used_bytes, 64u);

    pool->release_ref(*t);
    EXPECT_EQ(s.capacity.load(), 0u);
    EXPECT_EQ(pool->stats().used_bytes, 0u);
    auto bigger = pool->alloc({17}, TensorDtype::Float32, kCpu);
    ASSERT_TRUE(bigger);
    EXPECT_EQ(bigger->slot_id, t->slot_id);
    EXPECT_EQ(bigger->offset, t->offset);
    EXPECT_EQ(s.capacity.load(), 128u);
    EXPECT_EQ(pool->stats().used_bytes, 128u);
}

// A free slot that counts a reference change of a process killed inside it
// is passed over by an allocation (which would otherwise wait a second for
// the change before it takes its count over) while another slot is free;
// only an allocation that finds no other free slot takes it, and its count.
TEST(TensorPool, AnAllocationPassesOverAFreeSlotAKilledChangeLeftCounted) {
    auto pool = small_pool(64 * 1024, 3);
    ASSERT_TRUE(pool);
    auto t = pool->alloc({8}, TensorDtype::UInt8, kCpu);
    ASSERT_TRUE(t);
    const uint32_t left = t->slot_id;
    pool->release_ref(*t);  // free again, on top of the stack
    SlotRecord& s = pool->slots().slot(left);
    {
        // Killed inside a reference change of the slot.
        test::ChildProcess child(::fork());
        if (child.in_child()) {
            (void)const_cast<SlotTable&>(pool->slots()).enter_refs(left);
            ::raise(SIGKILL);
        }
        child.wait();
    }
    ASSERT_EQ(s.guard.load() & kGuardChanges, 1u);
    auto a = pool->alloc({8}, TensorDtype::UInt8, kCpu);
    auto b = pool->alloc({8}, TensorDtype::UInt8, kCpu);
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->slot_id, left);
    EXPECT_NE(b->slot_id, left);
    // Not waited for: a wait ends by taking the count over.
    EXPECT_EQ(s.guard.load() & kGuardChanges, 1u);
    EXPECT_EQ(s.state.load(), kSlotFree);
    auto last = pool->alloc({8}, TensorDtype::UInt8, kCpu);
    ASSERT_TRUE(last) << error_text(last);
    EXPECT_EQ(last->slot_id, left);
    EXPECT_EQ(s.guard.load() & kGuardChanges, 0u);
    EXPECT_EQ(s.refcount.load(), 1u);
}

TEST(TensorPool, ReturnedRegionIsScrubbed) {
    auto pool = small_pool();
    ASSERT_TRUE(pool);
    auto t = pool->alloc({8}, TensorDtype::UInt8, kCpu);
    ASSERT_TRUE(t);
    auto bytes = pool->data_slice_mut(*t);
    ASSERT_TRUE(bytes);
    std::memset(bytes->data(), 0xAB, bytes->size());
    uint8_t* raw = pool->data_ptr(*t);
    pool->release_ref(*t);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(raw[i], 0);
    EXPECT_EQ(pool->slots().slot(t->slot_id).state.load(), kSlotFree);
    EXPECT_EQ(pool->slots().slot(t->slot_id).owner.load(), 0u);
}

// Blocks of the pool file that hold pages.
uint64_t allocated_bytes(const std::filesystem::path& file) {
    struct stat st {};
    ::stat(file.c_str(), &st);
    return static_cast<uint64_t>(st.st_blocks) * 512;
}

// A freed region of 64 MiB or more gives its whole pages back to the system
// (they read as zeros); the bytes it shares with neighbouring regions are
// zeroed in place.
TEST(TensorPool, FreedLargeRegionReleasesItsPages) {
    constexpr uint64_t kBytes = uint64_t{64} << 20;
    const uint32_t id = test::fresh_pool_id();
    auto pool = small_pool(kBytes + (1 << 20), 16, id);
    ASSERT_TRUE(pool);
    auto neighbour = pool->alloc({100}, TensorDtype::UInt8, kCpu);  // shares the first page
    ASSERT_TRUE(neighbour);
    std::memset(pool->data_slice_mut(*neighbour)->data(), 0x5A, 100);
    auto t = pool->alloc({kBytes}, TensorDtype::UInt8, kCpu);
    ASSERT_TRUE(t);
    auto bytes = pool->data_slice_mut(*t);
    ASSERT_TRUE(bytes);
    std::memset(bytes->data(), 0xAB, bytes->size());
    const uint64_t before = allocated_bytes(test::pool_file(id));
    EXPECT_GE(before, kBytes);

    uint8_t* raw = pool->data_ptr(*t);
    pool->release_ref(*t);
    EXPECT_LE(allocated_bytes(test::pool_file(id)), before - kBytes + 8192);
    for (uint64_t i = 0; i < kBytes; i += 4093) ASSERT_EQ(raw[i], 0) << i;
    EXPECT_EQ(raw[kBytes - 1], 0);
    // The neighbour's bytes are untouched.
    const auto kept = pool->data_slice(*neighbour);
    ASSERT_TRUE(kept);
    for (uint8_t b : *kept) ASSERT_EQ(b, 0x5A);
    pool->release_ref(*neighbour);
}

// A region below 64 MiB (a spilled message, a camera frame) is cleared in
// place and keeps its pages: the pool hands it out again a frame later
// without reserving or faulting in fresh pages.
TEST(TensorPool, FreedRegionKeepsItsPagesAndIsHandedOutAgain) {
    const uint32_t id = test::fresh_pool_id();
    auto pool = small_pool(16 << 20, 16, id);
    ASSERT_TRUE(pool);
    constexpr uint64_t kBytes = 1920 * 1080 * 3;
    auto t = pool->alloc({kBytes}, TensorDtype::UInt8, kCpu);
    ASSERT_TRUE(t);
    std::memset(pool->data_slice_mut(*t)->data(), 0xAB, kBytes);
    const uint64_t held = allocated_bytes(test::pool_file(id));
    EXPECT_GE(held, kBytes);
    const uint8_t* raw = pool->data_ptr(*t);
    pool->release_ref(*t);
    EXPECT_EQ(allocated_bytes(test::pool_file(id)), held);
    for (uint64_t i = 0; i < kBytes; i += 4093) ASSERT_EQ(raw[i], 0) << i;

    auto again = pool->alloc({kBytes / 2}, TensorDtype::UInt8, kCpu);
    ASSERT_TRUE(again);
    EXPECT_EQ(pool->data_ptr(*again), raw);
    EXPECT_EQ(allocated_bytes(test::pool_file(id)), held);
    pool->release_ref(*again);
}

// An allocation over pages a freed region kept reserves only what lies
// beyond them; the pages stay with the pool file.
TEST(TensorPool, AllocationOverKeptPagesReservesOnlyTheRest) {
    const uint32_t id = test::fresh_pool_id();
    auto pool = small_pool(16 << 20, 1, id);
    ASSERT_TRUE(pool);
    constexpr uint64_t kBytes = 2 << 20;
    auto t = pool->alloc({kBytes}, TensorDtype::UInt8, kCpu);
    ASSERT_TRUE(t);
    std::memset(pool->data_slice_mut(*t)->data(), 0xAB, kBytes);
    pool->release_ref(*t);
    const uint64_t kept = allocated_bytes(test::pool_file(id));
    EXPECT_GE(kept, kBytes);

    auto larger = pool->alloc({2 * kBytes}, TensorDtype::UInt8, kCpu);
    ASSERT_TRUE(larger);
    EXPECT_EQ(larger->offset, t->offset);
    // The kept pages read as zeros; the rest is reserved anew.
    const auto bytes = pool->data_slice(*larger);
    ASSERT_TRUE(bytes);
    for (uint64_t i = 0; i < 2 * kBytes; i += 4093) ASSERT_EQ((*bytes)[i], 0) << i;
    EXPECT_GE(allocated_bytes(test::pool_file(id)), kept + kBytes);
    EXPECT_LE(allocated_bytes(test::pool_file(id)), kept + kBytes + 8192);
    pool->release_ref(*larger);
}

TEST(TensorPool, ZeroSizedShape) {
    auto pool = small_pool();
    ASSERT_TRUE(pool);
    auto t = pool->alloc({0, 3}, TensorDtype::Float32, kCpu);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->size, 0u);
    auto bytes = pool->data_slice(*t);
    ASSERT_TRUE(bytes);
    EXPECT_TRUE(bytes->empty());
}

struct AllocErrorCase {
    const char* name;
    std::vector<uint64_t> shape;
    TensorDtype dtype;
    Device device;
    std::string text;
};

TEST(TensorPool, AllocationRefusals) {
    auto pool = small_pool();
    ASSERT_TRUE(pool);
    const AllocErrorCase cases[] = {
        {"cuda", {4}, TensorDtype::Float32, Device::cuda(0),
         "Memory error: Allocation failed: device mismatch: requested cuda:0 but pool backend targets cpu "
         "(backend: mmap). Use a pool created with the matching backend, or pass Device::cpu() to alloc()."},
        {"count", {1ull << 40, 1ull << 40}, TensorDtype::UInt8, kCpu,
         "Memory error: Allocation failed: Tensor shape too large: element count overflows u64"},
        {"bytes", {1ull << 62}, TensorDtype::Float32, kCpu,
         "Memory error: Allocation failed: Tensor too large: shape * element_size overflows u64"},
        {"align", {UINT64_MAX - 3}, TensorDtype::UInt8, kCpu,
         "Memory error: Allocation failed: allocation size 18446744073709551612 overflows when aligned to 64 "
         "bytes"},
        {"dims", {1, 1, 1, 1, 1, 1, 1, 1, 2}, TensorDtype::UInt8, kCpu,
         "Memory error: Allocation failed: Tensor has 9 dimensions, but at most 8 are supported"},
        {"space", {1 << 20}, TensorDtype::UInt8, kCpu,
         fmt::format("Memory error: Pool exhausted: tensor pool {} is full: need 1048576 bytes, more than its 65536 "
                     "bytes. Hint: allocate it in a pool of its own with room for it (TensorPool(pool_id, size_mb, "
                     "max_slots) with an unused pool id).",
                     pool->pool_id())},
    };
    for (const auto& c : cases) {
        auto r = pool->alloc(c.shape, c.dtype, c.device);
        EXPECT_EQ(error_text(r), c.text) << c.name;
    }
    // No refusal kept a slot.
    EXPECT_EQ(pool->stats().allocated_slots, 0u);
    EXPECT_EQ(test::hinted_slots(pool->slots()), 16u);
}

TEST(TensorPool, OutOfDataGivesTheSlotBack) {
    auto pool = small_pool(1024, 4);
    ASSERT_TRUE(pool);
    auto big = pool->alloc({1000}, TensorDtype::UInt8, kCpu);
    ASSERT_TRUE(big);
    auto one = pool->alloc({1}, TensorDtype::UInt8, kCpu);
    EXPECT_EQ(error_text(one), fmt::format("Memory error: Pool exhausted: tensor pool {} is full: need 64 bytes, 0 of "
                                           "1024 free, the rest held by 1 live value (1.0KB). {}",
                                           pool->pool_id(), test::kMoreRoomHint));
    EXPECT_EQ(pool->stats().allocated_slots, 1u);
    EXPECT_EQ(test::hinted_slots(pool->slots()), 3u);
}

TEST(TensorPool, NoFreeSlotWhileOwnersLive) {
    auto pool = small_pool(4096, 2);
    ASSERT_TRUE(pool);
    auto a = pool->alloc({1}, TensorDtype::UInt8, kCpu);
    auto b = pool->alloc({1}, TensorDtype::UInt8, kCpu);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(error_text(pool->alloc({1}, TensorDtype::UInt8, kCpu)),
              fmt::format("Memory error: Pool exhausted: No free tensor slots available: tensor pool {} has 2 slots, "
                          "held by 2 live values (128B). {}",
                          pool->pool_id(), test::kMoreSlotsHint));
}

// Free-slot hints changed from outside neither hand a slot out twice nor
// hide a free one: every claim checks the slot's record, and when no hinted
// slot can be claimed the hints are worked out again from the records.
TEST(TensorPool, DamagedFreeSlotHintsNeitherDoubleNorLoseASlot) {
    auto pool = small_pool(4096, 4);
    ASSERT_TRUE(pool);
    const auto geometry = *pool_geometry(TensorPoolConfig{4096, 4, 64});
    auto* hints = reinterpret_cast<std::atomic<uint64_t>*>(
        reinterpret_cast<uint8_t*>(&const_cast<PoolHeader&>(pool->slots().header())) + geometry.free_hints);
    auto a = pool->alloc({1}, TensorDtype::UInt8, kCpu);
    auto b = pool->alloc({1}, TensorDtype::UInt8, kCpu);
    ASSERT_TRUE(a && b);
    hints->store(~uint64_t{0});  // every slot, and more, shown free
    auto c = pool->alloc({1}, TensorDtype::UInt8, kCpu);
    ASSERT_TRUE(c);
    EXPECT_NE(c->slot_id, a->slot_id);
    EXPECT_NE(c->slot_id, b->slot_id);
    hints->store(0);  // none shown free, one is
    auto d = pool->alloc({1}, TensorDtype::UInt8, kCpu);
    ASSERT_TRUE(d) << error_text(d);
    EXPECT_EQ(pool->stats().allocated_slots, 4u);
    for (const Tensor& t : {*a, *b, *c, *d}) pool->release_ref(t);
    EXPECT_EQ(test::hinted_slots(pool->slots()), 4u);
}

TEST(TensorPool, RetainValidatesTheDescriptor) {
    auto pool = small_pool(4096, 4, 1);
    ASSERT_TRUE(pool);
    auto t = pool->alloc({4}, TensorDtype::UInt8, kCpu);
    ASSERT_TRUE(t);
    Tensor foreign = *t;
    foreign.pool_id = 2;
    EXPECT_EQ(error_text(pool->try_retain(foreign)),
              "Memory error: Allocation failed: Pool ID mismatch: tensor belongs to pool 2, this pool is 1");
    pool->release_ref(foreign);
    Tensor out_of_range = *t;
    out_of_range.slot_id = 4;
    EXPECT_EQ(error_text(pool->try_retain(out_of_range)),
              "Memory error: Allocation failed: slot_id 4 out of range (max_slots 4) — corrupt descriptor");
    EXPECT_EQ(pool->slots().slot(t->slot_id).refcount.load(), 1u);

    ASSERT_TRUE(pool->try_retain(*t));
    EXPECT_EQ(pool->slots().slot(t->slot_id).refcount.load(), 2u);
    pool->release_ref(*t);
    pool->release_ref(*t);
    EXPECT_EQ(pool->slots().slot(t->slot_id).state.load(), kSlotFree);
    // Released but not yet reallocated: the generation still matches, the
    // count does not, and it did not before the retain either.
    EXPECT_EQ(error_text(pool->try_retain(*t)),
              fmt::format("Memory error: Allocation failed: Slot freed during retain: slot {} of tensor pool 1 held "
                          "no reference when the retain began (generation {} matched, refcount 0): the tensor it "
                          "held had already been released",
                          t->slot_id, t->generation));
}

// The slot whose last reference a retain waits on, and the retain's step:
// 0 before it checked the generation, 1 once it did.
std::atomic<const SlotRecord*> g_retained{nullptr};
std::atomic<int> g_retain_step{0};

// A retain whose slot loses its last reference to a release running beside it,
// between the retain's check of the generation and its increment, says that
// a release ran concurrently; one of a slot already free says that instead.
TEST(TensorPool, RetainTellsAReleaseBesideItFromASlotAlreadyFree) {
    auto pool = small_pool(4096, 4, 1);
    ASSERT_TRUE(pool);
    auto t = pool->alloc({4}, TensorDtype::UInt8, kCpu);
    ASSERT_TRUE(t);
    g_retained.store(&pool->slots().slot(t->slot_id));
    g_retain_step.store(0);
    pool_step_hook.store([](PoolStep step) noexcept {
        // The retain's own check only (the release checks too): it waits
        // there until the release beside it took the count to 0.
        if (step != PoolStep::RefChecked || g_retain_step.exchange(1) != 0) return;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (g_retained.load()->refcount.load() != 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
    });
    std::thread releaser([&] {
        while (g_retain_step.load() == 0) std::this_thread::yield();
        pool->release_ref(*t);
    });
    const auto retained = pool->try_retain(*t);
    releaser.join();
    pool_step_hook.store(nullptr);
    EXPECT_EQ(error_text(retained),
              "Memory error: Allocation failed: Slot freed during retain: generation matched but refcount dropped "
              "to 0 (concurrent release between generation check and refcount increment)");
    EXPECT_EQ(pool->slots().slot(t->slot_id).state.load(), kSlotFree);
    EXPECT_EQ(pool->stats().allocated_slots, 0u);
}

TEST(TensorPool, DataSliceChecksContainment) {
    auto pool = small_pool(4096, 4, 1);
    ASSERT_TRUE(pool);
    auto t = pool->alloc({4, 4}, TensorDtype::UInt8, kCpu);
    ASSERT_TRUE(t);
    auto rows = t->slice_first_dim(1, 3);
    ASSERT_TRUE(rows);
    auto bytes = pool->data_slice(*rows);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->size(), 8u);
    EXPECT_EQ(bytes->data(), pool->data_ptr(*t) + 4);

    struct Case {
        const char* name;
        Tensor t;
        std::string slice_text;
    };
    Tensor other_pool = *t;
    other_pool.pool_id = 9;
    Tensor bad_slot = *t;
    bad_slot.slot_id = 99;
    Tensor stale = *t;
    stale.generation = t->generation + 4;
    Tensor too_long = *t;
    too_long.size = 17;
    const Case cases[] = {
        {"pool", other_pool, "pool_id mismatch in data_slice: tensor belongs to pool 9, this pool is 1"},
        {"slot", bad_slot, "slot_id 99 out of range — corrupt descriptor"},
        {"generation", stale,
         fmt::format("generation mismatch in data_slice: descriptor generation {} != slot generation {} (slot was "
                     "freed and reallocated — stale spill descriptor)",
                     stale.generation, t->generation)},
        {"size", too_long,
         "descriptor/slot mismatch for slot 3: descriptor (offset 0, size 17) is not contained in slot records "
         "(offset 0, size 16)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_text(pool->data_slice(c.t)), std::string("Memory error: Allocation failed: ") + c.slice_text)
            << c.name;
    EXPECT_EQ(error_text(pool->data_slice_mut(stale)),
              fmt::format("Memory error: Allocation failed: generation mismatch in data_slice_mut: descriptor "
                          "generation {} != slot generation {} (slot was freed and reallocated — stale descriptor)",
                          stale.generation, t->generation));

    // A descriptor that starts before its slot's region.
    auto second = pool->alloc({4}, TensorDtype::UInt8, kCpu);
    ASSERT_TRUE(second);
    Tensor early = *second;
    early.offset = second->offset - 4;
    EXPECT_EQ(error_text(pool->data_slice(early)),
              "Memory error: Allocation failed: descriptor/slot mismatch for slot 2: descriptor (offset 60, size 4) "
              "is not contained in slot records (offset 64, size 4)");
    EXPECT_EQ(pool->data_ptr(other_pool), nullptr);
}

TEST(TensorPool, StatsAndSummary) {
    auto pool = small_pool(64 * 1024, 8, 3);
    ASSERT_TRUE(pool);
    auto a = pool->alloc({100}, TensorDtype::UInt8, kCpu);
    ASSERT_TRUE(a);
    ASSERT_TRUE(pool->try_retain(*a));
    TensorPoolStats st = pool->stats();
    EXPECT_EQ(st.allocated_slots, 1u);
    EXPECT_EQ(st.total_refcount, 2u);
    EXPECT_EQ(st.used_bytes, 128u);
    EXPECT_EQ(st.free_bytes, 65536u - 128u);
    EXPECT_EQ(st.summary(), "TensorPool(id=3, slots=1/8 (12%), data=128B/64.0KB (0%))");

    TensorPoolStats standard{1ull << 30, 1024, 0, 0, 0, 1ull << 30, 1};
    EXPECT_EQ(standard.summary(), "TensorPool(id=1, slots=0/1024 (0%), data=0B/1.0GB (0%))");
    const std::pair<uint64_t, const char*> bytes[] = {
        {0, "0B"}, {1023, "1023B"}, {1024, "1.0KB"}, {1536, "1.5KB"}, {1048575, "1024.0KB"},
        {1048576, "1.0MB"}, {1073741823, "1024.0MB"}, {1073741824, "1.0GB"},
    };
    for (auto [n, text] : bytes) EXPECT_EQ(format_bytes(n), text) << n;
}

TEST(TensorPool, StandardGeometryFile) {
    auto pool = TensorPool::create(test::fresh_pool_id(), kStandardPoolConfig);
    ASSERT_TRUE(pool) << error_text(pool);
    EXPECT_EQ(std::filesystem::file_size((*pool)->path()), 244096u + (1u << 30));
    TensorPoolStats st = (*pool)->stats();
    st.pool_id = 1;
    EXPECT_EQ(st.summary(), "TensorPool(id=1, slots=0/1024 (0%), data=0B/1.0GB (0%))");
    EXPECT_EQ((*pool)->backend().debug(), "MmapBackend { pool_size: 1073741824, alignment: 64 }");
}

TEST(TensorPoolFile, SecondCreateJoinsAndMismatchIsRefused) {
    const uint32_t id = test::fresh_pool_id();
    auto first = small_pool(8192, 8, id);
    ASSERT_TRUE(first);
    auto t = first->alloc({3}, TensorDtype::UInt8, kCpu);
    ASSERT_TRUE(t);

    auto joined = TensorPool::create(id, TensorPoolConfig{8192, 8, 64});
    ASSERT_TRUE(joined) << error_text(joined);
    EXPECT_FALSE((*joined)->created());
    EXPECT_EQ((*joined)->stats().allocated_slots, 1u);
    ASSERT_TRUE((*joined)->try_retain(*t));

    auto mismatch = TensorPool::create(id, TensorPoolConfig{8192, 4, 64});
    EXPECT_EQ(error_text(mismatch),
              fmt::format("Configuration error: Tensor pool {} geometry mismatch: the existing pool has (max_slots "
                          "8, pool_size 8192, slot_alignment 64) but this process requested (max_slots 4, "
                          "pool_size 8192, slot_alignment 64). Use TensorPool::open() to attach with the pool's own "
                          "geometry, or configure every process identically.",
                          id));
    auto larger = TensorPool::create(id, TensorPoolConfig{16384, 8, 64});
    EXPECT_NE(error_text(larger).find("exists but is only"), std::string::npos) << error_text(larger);
    // A pool asked whether its file holds a geometry answers as a joiner
    // asking that geometry is answered: a smaller one and its own fit.
    EXPECT_EQ(error_text((*joined)->holds(TensorPoolConfig{16384, 8, 64})), error_text(larger));
    EXPECT_TRUE((*joined)->holds(TensorPoolConfig{8192, 8, 64}));
    EXPECT_TRUE((*joined)->holds(TensorPoolConfig{4096, 4, 64}));
    EXPECT_EQ(error_text((*joined)->holds(TensorPoolConfig{4096, 1ull << 33, 64})),
              "Configuration error: Invalid tensor pool max_slots 8589934592 (at most 4294967295)");

    auto opened = TensorPool::open(id);
    ASSERT_TRUE(opened) << error_text(opened);
    EXPECT_FALSE((*opened)->created());
    EXPECT_EQ((*opened)->max_slots(), 8u);
    EXPECT_EQ((*opened)->pool_size(), 8192u);
    EXPECT_EQ((*opened)->stats().total_refcount, 2u);
}

// A file of another pool format is refused naming both versions, whatever
// geometry the joiner asks for: one shorter than that geometry's length is
// never taken for a file its creator has not finished.
TEST(TensorPoolFile, CreateRefusesAFileOfAnotherFormat) {
    const uint32_t id = test::fresh_pool_id();
    auto other = small_pool(4096, 4, id);
    ASSERT_TRUE(other);
    const_cast<PoolHeader&>(other->slots().header()).version = kPoolVersion - 1;
    const std::string refused = fmt::format(
        "Configuration error: Tensor pool version mismatch: expected {}, got {} (the file was made by another release "
        "of tavik; remove it with `tavik clean --shm` once no program of that release uses it)",
        kPoolVersion, kPoolVersion - 1);
    for (const TensorPoolConfig& asked : {TensorPoolConfig{4096, 4, 64}, TensorPoolConfig{1ull << 20, 64, 64}})
        EXPECT_EQ(error_text(TensorPool::create(id, asked)), refused) << asked.pool_size;
    const_cast<PoolHeader&>(other->slots().header()).version = kPoolVersion;
}

// A pool file removed by its last holder and made again is another instance:
// descriptors of the first name none of its slots, although slot and
// allocation count are the same.
TEST(TensorPoolFile, DescriptorOfAFileMadeAgainIsRefused) {
    const uint32_t id = test::fresh_pool_id();
    auto first = small_pool(4096, 4, id);
    ASSERT_TRUE(first);
    auto old = first->alloc({4}, TensorDtype::UInt8, kCpu);
    ASSERT_TRUE(old);
    first->release_ref(*old);
    first.reset();
    ASSERT_FALSE(std::filesystem::exists(test::pool_file(id)));

    auto second = small_pool(4096, 4, id);
    ASSERT_TRUE(second);
    EXPECT_NE(second->slots().header().instance, old->generation - 1);
    auto fresh = second->alloc({4}, TensorDtype::UInt8, kCpu);
    ASSERT_TRUE(fresh);
    ASSERT_EQ(fresh->slot_id, old->slot_id);
    EXPECT_EQ(error_text(second->try_retain(*old)),
              fmt::format("Memory error: Allocation failed: Stale descriptor: tensor generation {} is from another "
                          "instance of tensor pool {} (the file it was allocated in has been removed; slot {} is at "
                          "generation {} here)",
                          old->generation, id, old->slot_id, fresh->generation));
    EXPECT_FALSE(second->data_slice(*old));
    second->release_ref(*old);  // names nothing here: gives nothing back
    EXPECT_EQ(second->slots().slot(fresh->slot_id).refcount.load(), 1u);
}

// A handle that stays (values that outlive the interpreter hold it) lets go
// of the file as its last holder would: the file goes once no other handle
// holds it, while the handles that let go stay usable.
TEST(TensorPoolFile, LettingGoRemovesTheFileOnlyForTheLastHolder) {
    const uint32_t id = test::fresh_pool_id();
    auto first = small_pool(4096, 4, id);
    ASSERT_TRUE(first);
    auto held = first->alloc({4}, TensorDtype::UInt8, kCpu);
    ASSERT_TRUE(held);
    auto second = TensorPool::open(id);
    ASSERT_TRUE(second) << error_text(second);

    first->let_go_of_file();
    EXPECT_TRUE(std::filesystem::exists(test::pool_file(id)));  // the second handle holds it
    (*second)->let_go_of_file();
    EXPECT_FALSE(std::filesystem::exists(test::pool_file(id)));

    ASSERT_TRUE(first->data_slice_mut(*held));
    (*first->data_slice_mut(*held))[0] = 7;
    EXPECT_EQ((*(*second)->data_slice(*held))[0], 7);
    // A file made again under the id is not the one they let go of.
    auto again = small_pool(4096, 4, id);
    ASSERT_TRUE(again);
    first.reset();
    second->reset();
    EXPECT_TRUE(std::filesystem::exists(test::pool_file(id)));
}

TEST(TensorPoolFile, CreateRefusesBadAlignment) {
    auto r = TensorPool::create(test::fresh_pool_id(), TensorPoolConfig{4096, 4, 48});
    EXPECT_EQ(error_text(r), "Configuration error: Invalid tensor pool slot_alignment 48 (must be a power of two)");
}

// A file of the full length whose header was never written.
int make_abandoned_file(uint32_t id, const TensorPoolConfig& config) {
    std::filesystem::create_directories(test::pool_file(id).parent_path());
    int fd = ::open(test::pool_file(id).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(*pool_file_length(config))), 0);
    return fd;
}

TEST(TensorPoolFile, AbandonedFileIsTakenOver) {
    const uint32_t id = test::fresh_pool_id();
    const TensorPoolConfig config{4096, 4, 64};
    ::close(make_abandoned_file(id, config));
    test::DiagCapture diag;
    auto pool = TensorPool::create(id, config);
    ASSERT_TRUE(pool) << error_text(pool);
    EXPECT_TRUE((*pool)->created());
    EXPECT_TRUE(diag.contains(
        fmt::format("tensor pool {}: creator died before writing the header; reclaiming the abandoned file", id)));
    auto t = (*pool)->alloc({8}, TensorDtype::UInt8, kCpu);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->slot_id, 3u);
}

TEST(TensorPoolFile, UnfinishedFileOfALiveCreatorIsRefused) {
    const uint32_t id = test::fresh_pool_id();
    const TensorPoolConfig config{4096, 4, 64};
    int creator = make_abandoned_file(id, config);
    ASSERT_EQ(::flock(creator, LOCK_SH), 0);  // the creator still holds its lock
    auto pool = TensorPool::create(id, config);
    EXPECT_EQ(error_text(pool), "Configuration error: Invalid tensor pool magic");
    ::close(creator);
}

TEST(TensorPoolFile, OpenRefusals) {
    EXPECT_EQ(error_text(TensorPool::open(7)), "Configuration error: Tensor pool 7 does not exist");

    const uint32_t short_id = test::fresh_pool_id();
    std::filesystem::create_directories(test::pool_file(short_id).parent_path());
    int fd = ::open(test::pool_file(short_id).c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 10), 0);
    EXPECT_EQ(error_text(TensorPool::open(short_id)),
              fmt::format("Configuration error: tensor pool {} is 10 bytes, smaller than its 64-byte header — the "
                          "file is truncated, or its creator was interrupted between create and set_len. Mapping it "
                          "would take SIGBUS rather than return an error.",
                          short_id));
    ASSERT_EQ(::ftruncate(fd, 4096), 0);
    EXPECT_EQ(error_text(TensorPool::open(short_id)), "Configuration error: Invalid tensor pool magic");
    ::close(fd);

    // Headers that lie about their geometry.
    const uint32_t id = test::fresh_pool_id();
    auto pool = small_pool(4096, 4, id);
    ASSERT_TRUE(pool);
    auto& h = const_cast<PoolHeader&>(pool->slots().header());
    h.pool_size = 1ull << 20;
    EXPECT_EQ(error_text(TensorPool::open(id)),
              "Configuration error: Tensor pool geometry (1054784 bytes: 4 slots + 1048576 data) exceeds mapped "
              "file size (10240 bytes) — corrupt header");
    h.pool_size = 4096;
    h.slot_alignment = 48;
    EXPECT_EQ(error_text(TensorPool::open(id)),
              "Configuration error: Invalid tensor pool slot_alignment 48 (must be a power of two)");
    h.slot_alignment = 64;
    h.version = kPoolVersion - 1;
    EXPECT_EQ(error_text(TensorPool::open(id)),
              fmt::format("Configuration error: Tensor pool version mismatch: expected {}, got {} (the file was made "
                          "by another release of tavik; remove it with `tavik clean --shm` once no program of that "
                          "release uses it)",
                          kPoolVersion, kPoolVersion - 1));
    h.version = kPoolVersion;
}

// open() reads the header's geometry words once and uses what it checked:
// a pool of this version's layout is exactly as long as its geometry says,
// so a word changed in a live pool is refused, whichever it is.
struct LayoutCase {
    const char* name;
    void (*change)(PoolHeaderWords&);
    std::optional<PoolLayoutFault::Kind> fault;
};

class PoolLayoutCheck : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(PoolLayoutCheck, AcceptsOnlyTheGeometryTheFileWasMadeWith) {
    const uint64_t length = *pool_file_length(kStandardPoolConfig);
    PoolHeaderWords words{kPoolVersion, 1, kStandardPoolConfig.pool_size, 1024, 64};
    GetParam().change(words);
    const auto fault = pool_layout_fault(words, length);
    ASSERT_EQ(fault.has_value(), GetParam().fault.has_value());
    if (fault) EXPECT_EQ(fault->kind, *GetParam().fault);
}

using Kind = PoolLayoutFault::Kind;
INSTANTIATE_TEST_SUITE_P(
    Words, PoolLayoutCheck,
    ::testing::Values(
        LayoutCase{"AsMade", [](PoolHeaderWords&) {}, std::nullopt},
        LayoutCase{"MoreSlots", [](PoolHeaderWords& w) { w.max_slots = 3000; }, Kind::Exceeds},
        LayoutCase{"FewerSlots", [](PoolHeaderWords& w) { w.max_slots = 1000; }, Kind::Length},
        LayoutCase{"NoSlots", [](PoolHeaderWords& w) { w.max_slots = 0; }, Kind::Length},
        // 1 leaves the data area where the tables end, 56 bytes before it.
        LayoutCase{"AlignmentOne", [](PoolHeaderWords& w) { w.slot_alignment = 1; }, Kind::Length},
        LayoutCase{"AlignmentEight", [](PoolHeaderWords& w) { w.slot_alignment = 8; }, Kind::Length},
        LayoutCase{"AlignmentLarger", [](PoolHeaderWords& w) { w.slot_alignment = 256; }, Kind::Exceeds},
        LayoutCase{"AlignmentZero", [](PoolHeaderWords& w) { w.slot_alignment = 0; }, Kind::Alignment},
        LayoutCase{"AlignmentNotAPowerOfTwo", [](PoolHeaderWords& w) { w.slot_alignment = 48; }, Kind::Alignment},
        LayoutCase{"SmallerData", [](PoolHeaderWords& w) { w.pool_size -= 4096; }, Kind::Length},
        LayoutCase{"Version", [](PoolHeaderWords& w) { w.version = kPoolVersion + 1; }, Kind::Version},
        LayoutCase{"Overflow", [](PoolHeaderWords& w) { w.pool_size = UINT64_MAX - 10; }, Kind::Overflow}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TensorPoolFile, OpenRefusesAGeometryThatIsNotTheFilesLength) {
    const uint32_t id = test::fresh_pool_id();
    auto pool = small_pool(4096, 4, id);
    ASSERT_TRUE(pool);
    auto& h = const_cast<PoolHeader&>(pool->slots().header());
    h.max_slots = 3;
    EXPECT_EQ(error_text(TensorPool::open(id)),
              "Configuration error: Tensor pool geometry (10176 bytes: 3 slots + 4096 data, slot_alignment 64) is "
              "not the length of the file (10240 bytes) — corrupt header");
    h.max_slots = 4;
    h.slot_alignment = 1;
    EXPECT_FALSE(TensorPool::open(id).ok());
    h.slot_alignment = 64;
    auto opened = TensorPool::open(id);
    ASSERT_TRUE(opened);
    EXPECT_EQ((*opened)->max_slots(), 4u);
}

// Printed once, counting the slots in use when it is printed, also before the
// handle's scan has completed a pass over a large slot table.
TEST(TensorPoolWarning, PrintedOnceWhenNearlyFull) {
    struct Case {
        uint64_t slots;
        int more_in_use;  // allocations besides the one that fills the data area
        const char* counted;
        const char* held;
    };
    for (const Case& c : {Case{16, 0, "1/16 (6%)", "1 live value"}, Case{1024, 49, "50/1024 (5%)", "50 live values"}}) {
        SCOPED_TRACE(c.counted);
        const uint32_t id = test::fresh_pool_id();
        auto filler = small_pool(10 * 64, c.slots, id);
        ASSERT_TRUE(filler);
        auto big = filler->alloc({9 * 64}, TensorDtype::UInt8, kCpu);  // 90 % of the data area
        ASSERT_TRUE(big);
        for (int i = 0; i < c.more_in_use; ++i) ASSERT_TRUE(filler->alloc({0}, TensorDtype::UInt8, kCpu));

        auto pool = TensorPool::open(id);
        ASSERT_TRUE(pool);
        testing::internal::CaptureStderr();
        for (int i = 0; i < 201; ++i) {
            auto t = (*pool)->alloc({1}, TensorDtype::UInt8, kCpu);
            ASSERT_TRUE(t);
            (*pool)->release_ref(*t);
        }
        const std::string out = testing::internal::GetCapturedStderr();
        const std::string line = fmt::format(
            "[tavik::tensor_pool] WARNING: TensorPool(id={}, slots={}, data=576B/640B (90%)), held by {} (576B)\n"
            "  hint: {}\n",
            id, c.counted, c.held, std::string_view(test::kMoreRoomHint).substr(6));
        EXPECT_EQ(out, line);
    }
}

TEST(TensorPoolWarning, ExactlyEightyPercentStaysQuiet) {
    const uint32_t id = test::fresh_pool_id();
    auto filler = small_pool(10 * 64, 16, id);
    ASSERT_TRUE(filler);
    auto t = filler->alloc({8 * 64}, TensorDtype::UInt8, kCpu);
    ASSERT_TRUE(t);
    auto pool = TensorPool::open(id);
    ASSERT_TRUE(pool);
    testing::internal::CaptureStderr();
    auto one = (*pool)->alloc({1}, TensorDtype::UInt8, kCpu);
    EXPECT_TRUE(one);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(TensorPoolWarning, SlotOccupancyCountsAfterAFullPass) {
    auto pool = small_pool(64 * 1024, 8);
    ASSERT_TRUE(pool);
    std::vector<Tensor> held;
    testing::internal::CaptureStderr();
    for (int i = 0; i < 7; ++i) held.push_back(*pool->alloc({1}, TensorDtype::UInt8, kCpu));
    // 7 of 8 slots are held; the 65th allocation's scan sees them.
    for (int i = 0; i < 57; ++i) {
        auto t = pool->alloc({1}, TensorDtype::UInt8, kCpu);
        ASSERT_TRUE(t);
        pool->release_ref(*t);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    testing::internal::CaptureStderr();
    auto t = pool->alloc({1}, TensorDtype::UInt8, kCpu);
    ASSERT_TRUE(t);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("slots=7/8 (88%)"), std::string::npos);
}

// A pool nearly full of the values a sender that ended kept for its topics'
// receivers warns of them, and says that they are given back as needed.
TEST(TensorPoolWarning, SaysWhatHoldsTheSlotsAndTheHintThatFits) {
    auto pool = small_pool(64 * 1024, 16);
    ASSERT_TRUE(pool);
    const int code = test::run_in_child([&] {
        for (int i = 0; i < 14; ++i) {
            auto t = pool->alloc({1}, TensorDtype::UInt8, kCpu);
            if (!t || !pool->keep_ref(*t)) return 1;
            pool->release_ref(*t);  // only the kept reference stays, as a window leaves it
        }
        return 0;
    });
    ASSERT_EQ(code, 0);
    testing::internal::CaptureStderr();
    auto t = pool->alloc({1}, TensorDtype::UInt8, kCpu);
    ASSERT_TRUE(t);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              fmt::format("[tavik::tensor_pool] WARNING: TensorPool(id={}, slots=14/16 (88%), data=896B/64.0KB (1%)), "
                          "held by 14 values (896B) in the kept windows of senders that ended, given back as the "
                          "pool needs the room\n  hint: The pool gives these back as it needs the room: nothing needs "
                          "to be done.\n",
                          pool->pool_id()));
}


// A message spilled into a topic's pool is held by the ring's record, which no
// process shows: the pool's texts tell one a live sender keeps until its
// receivers take it from one a sender that ended left, instead of counting
// either as given back within a second.
TEST(TensorPoolWarning, SaysWhoseSpilledMessagesHoldTheSlots) {
    auto pool = small_pool(64 * 1024, 16);
    ASSERT_TRUE(pool);
    pool->serve_ring_records();
    auto spill = [&] {
        // As a spilling sender does: the record's reference replaces the
        // allocation's, then the sender lets go of its own hold.
        auto t = pool->alloc({64}, TensorDtype::UInt8, kCpu);
        if (!t || !pool->try_retain(*t)) return false;
        pool->release_ref(*t);
        pool->disown(*t);
        return true;
    };
    ASSERT_EQ(test::run_in_child([&] {
                  for (int i = 0; i < 2; ++i)
                      if (!spill()) return 1;
                  return 0;
              }),
              0);
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(spill());
    const PoolUsage u = pool->usage();
    EXPECT_EQ(u.unread.slots, 8u);
    EXPECT_EQ(u.stranded.slots, 2u);
    EXPECT_EQ(u.ended.slots, 0u);
    EXPECT_EQ(u.held_by(),
              "8 messages (512B) that live senders spilled, kept until their receivers take them, 2 messages (128B) "
              "that senders that ended spilled, given back as the pool needs the room");
    EXPECT_EQ(u.hint(false, PoolRole::Topic),
              "A topic's message above 4096 bytes once encoded stays here until its subscribers have received it: "
              "let them receive more often, or close the subscriptions of programs that no longer receive.");
}

}  // namespace
}  // namespace tavik
