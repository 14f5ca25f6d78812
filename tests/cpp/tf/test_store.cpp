// The id-based store: slot history rings, chains through the common ancestor,
// the versioned chain cache, strict and tolerant lookups in time, and the
// frame registry with its limits, growth and unregistration rules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tf/frame_core.hpp"
#include "tf/frame_registry.hpp"
#include "tf_fixture.hpp"

namespace tavik::tf {
namespace {

using test::error_text;
using test::expect_near;
using test::translation;
using test::yaw;

// Creates a store with the given config, by default the small preset. EXPECT_TRUE records a failed
// creation before value() is taken.
std::shared_ptr<TransformFrameCore> make_core(TransformFrameConfig config = TransformFrameConfig::small()) {
    auto core = TransformFrameCore::create(config);
    EXPECT_TRUE(core.ok());
    return std::move(core).value();
}

// A slot with its own ring, as the store gives it one.
struct SlotWithRing {
    // The ring is capacity * kEntryWords zeroed words handed to the slot. It is declared before
    // slot, so it is built before the slot and destroyed after it.
    explicit SlotWithRing(size_t capacity) : ring(capacity * kEntryWords, 0) {
        slot.attach_ring(ring.data(), capacity);
    }
    std::vector<uint64_t> ring;
    FrameSlot slot;
};

// --- Slot history ring ---

struct InterpolatedCase {
    // One interpolation check: the ring size, the writes as (timestamp, x) pairs in write order,
    // the time read, and the x expected.
    const char* what;
    size_t capacity;
    std::vector<std::pair<uint64_t, double>> writes;  // timestamp, x
    uint64_t t;
    double want_x;
};

// Traces: "overwritten oldest" keeps 200 and 300 in two places, so 150 clamps to 10. "late write
// between two" reads 150 halfway between 0 and 4, giving 2. A full ring of 100 and 300 drops 100
// when 200 arrives, so 150 clamps to 10. A re-published 200 replaces x = 2 with 3, and 150 gives
// 2. "quarter" reads 250 of 1000, a quarter of 4, giving 1.
TEST(FrameSlot, ReadInterpolatedTable) {
    const std::vector<InterpolatedCase> cases = {
        {"halfway", 4, {{100, 0}, {200, 10}}, 150, 5},
        {"before oldest clamps", 4, {{100, 0}, {200, 10}}, 50, 0},
        {"after newest clamps", 4, {{100, 0}, {200, 10}}, 250, 10},
        {"at newest", 4, {{100, 0}, {200, 10}}, 200, 10},
        {"at oldest", 4, {{100, 0}, {200, 10}}, 100, 0},
        {"overwritten oldest", 2, {{100, 0}, {200, 10}, {300, 20}}, 150, 10},
        {"late write interpolates with its neighbour", 4, {{200, 10}, {100, 0}}, 150, 5},
        {"late write between two", 4, {{100, 0}, {300, 20}, {200, 4}}, 150, 2},
        {"late write into a full ring drops the oldest", 2, {{100, 0}, {300, 20}, {200, 10}}, 150, 10},
        {"re-published stamp replaces", 4, {{100, 1}, {200, 2}, {200, 3}}, 150, 2},
        {"re-published stamp read at itself", 4, {{100, 1}, {200, 2}, {200, 3}}, 200, 3},
        {"quarter", 8, {{0, 0}, {1000, 4}}, 250, 1},
        {"single entry", 1, {{500, 3}}, 0, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SlotWithRing s(c.capacity);
        // NO_FRAME as parent makes the slot a root. Writes are only checked on an initialised
        // dynamic slot.
        s.slot.initialise(NO_FRAME, FrameKind::Dynamic);
        for (auto [ts, x] : c.writes) s.slot.insert(ts, translation(x));
        auto got = s.slot.read_interpolated(c.t);
        ASSERT_TRUE(got.has_value());
        EXPECT_DOUBLE_EQ(got->translation[0], c.want_x);
    }
}

TEST(FrameSlot, InterpolatesRotation) {
    SlotWithRing s(4);
    s.slot.initialise(NO_FRAME, FrameKind::Dynamic);
    s.slot.insert(100, yaw(0));
    s.slot.insert(200, yaw(1.0));
    // Rotation is interpolated too: halfway between yaw 0 and yaw 1.0 gives yaw 0.5.
    expect_near(*s.slot.read_interpolated(150), yaw(0.5));
}

TEST(FrameSlot, StaticAndEmptySlots) {
    SlotWithRing s(4);
    // A slot never initialised, or dynamic without writes, reads as nothing and has no time range.
    EXPECT_FALSE(s.slot.read_latest().has_value());
    s.slot.initialise(NO_FRAME, FrameKind::Dynamic);
    EXPECT_FALSE(s.slot.read_latest().has_value());
    EXPECT_FALSE(s.slot.read_interpolated(5).has_value());
    EXPECT_FALSE(s.slot.time_range().has_value());

    SlotWithRing st(4);
    st.slot.initialise(3, FrameKind::Static);
    EXPECT_EQ(st.slot.parent(), 3u);
    // A static slot's range runs from 0 to STATIC_TIMESTAMP before any entry is set.
    EXPECT_EQ(st.slot.time_range(), (std::pair<uint64_t, uint64_t>{0, STATIC_TIMESTAMP}));
    st.slot.set_static_entry(translation(7));
    // A static entry answers any time, from 0 to UINT64_MAX, and reads back with timestamp 0.
    for (uint64_t t : {uint64_t{0}, uint64_t{99}, UINT64_MAX}) EXPECT_EQ(st.slot.read_interpolated(t)->translation[0], 7);
    EXPECT_EQ(st.slot.read_latest()->timestamp_ns, 0u);

    // clear returns the slot to Free with parent NO_FRAME and no entry.
    st.slot.clear();
    EXPECT_EQ(st.slot.kind(), FrameKind::Free);
    EXPECT_EQ(st.slot.parent(), NO_FRAME);
    EXPECT_FALSE(st.slot.read_latest().has_value());
}

TEST(FrameSlot, TimeRangeFollowsRetainedEntries) {
    SlotWithRing s(32);
    s.slot.initialise(NO_FRAME, FrameKind::Dynamic);
    for (uint64_t k = 0; k < 40; ++k) s.slot.insert(1000 + k, translation(double(k)));
    // 40 writes into 32 places keep the newest 32: stamps 1000 + 8 through 1000 + 39.
    EXPECT_EQ(s.slot.time_range(), (std::pair<uint64_t, uint64_t>{1008, 1039}));
    EXPECT_EQ(s.slot.read_latest()->timestamp_ns, 1039u);
}

TEST(FrameSlot, KeepsOneEntryPerStampInStampOrder) {
    using W = FrameSlot::Write;
    SlotWithRing s(3);
    s.slot.initialise(NO_FRAME, FrameKind::Dynamic);
    // Trace with three places. 200 and then 100 are both Added, out of order. 200 again is
    // Replaced. 150 fills the ring. 50 is older than all three, so it is BeforeHistory and changes
    // nothing. 120 enters and drops 100.
    EXPECT_EQ(s.slot.insert(200, translation(2)), W::Added);
    EXPECT_EQ(s.slot.insert(100, translation(1)), W::Added);
    EXPECT_EQ(s.slot.time_range(), (std::pair<uint64_t, uint64_t>{100, 200}));
    EXPECT_EQ(s.slot.read_latest()->timestamp_ns, 200u);
    EXPECT_EQ(s.slot.insert(200, translation(5)), W::Replaced);
    EXPECT_EQ(s.slot.read_latest()->transform.translation[0], 5);
    EXPECT_EQ(s.slot.insert(150, translation(3)), W::Added);  // the ring is full now
    EXPECT_EQ(s.slot.insert(50, translation(0)), W::BeforeHistory);
    EXPECT_EQ(s.slot.time_range(), (std::pair<uint64_t, uint64_t>{100, 200}));
    EXPECT_EQ(s.slot.insert(120, translation(2)), W::Added);  // 100 leaves
    EXPECT_EQ(s.slot.time_range(), (std::pair<uint64_t, uint64_t>{120, 200}));
    // 135 lies halfway between 120 (x = 2) and 150 (x = 3), so x is 2.5.
    EXPECT_EQ(s.slot.read_interpolated(135)->translation[0], 2.5);
}

TEST(FrameSlot, StaticSlotTakesNoTimedWrites) {
    SlotWithRing st(2);
    st.slot.initialise(NO_FRAME, FrameKind::Static);
    st.slot.set_static_entry(translation(1));
    // However often it is written, the ring never wraps onto entry 0.
    for (double x : {9.0, 10.0, 11.0}) EXPECT_EQ(st.slot.insert(100, translation(x)), FrameSlot::Write::Static);
    EXPECT_EQ(st.slot.read_latest()->transform.translation[0], 1);
    EXPECT_EQ(st.slot.read_interpolated(100)->translation[0], 1);
}

// --- Core: chains, composition, cache ---

// world (root) <- base <- camera, world <- arm
struct Tree {
    std::shared_ptr<TransformFrameCore> core = make_core();
    // World is the static root. Base and arm hang under world, and camera under base.
    static constexpr uint32_t world = 0, base = 1, camera = 2, arm = 3;
    Tree() {
        core->init_static(world, NO_FRAME);
        core->init_dynamic(base, world);
        core->init_dynamic(camera, base);
        core->init_dynamic(arm, world);
    }
};

TEST(TransformFrameCore, ChainsThroughCommonAncestor) {
    Tree t;
    // A chain lists ids from source to target through the common ancestor, up then down. Base to
    // camera only descends.
    EXPECT_EQ(t.core->get_or_compute_chain(t.camera, t.world), (std::vector<uint32_t>{2, 1, 0}));
    EXPECT_EQ(t.core->get_or_compute_chain(t.world, t.camera), (std::vector<uint32_t>{0, 1, 2}));
    EXPECT_EQ(t.core->get_or_compute_chain(t.camera, t.arm), (std::vector<uint32_t>{2, 1, 0, 3}));
    EXPECT_EQ(t.core->get_or_compute_chain(t.base, t.camera), (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(t.core->path_to_root(t.camera), (std::vector<uint32_t>{2, 1, 0}));
    // NO_FRAME has no path to a root.
    EXPECT_TRUE(t.core->path_to_root(NO_FRAME).empty());
    EXPECT_EQ(t.core->children(t.world), (std::vector<uint32_t>{1, 3}));
}

TEST(TransformFrameCore, ComposesUpAndDown) {
    Tree t;
    ASSERT_TRUE(t.core->update(t.base, yaw(M_PI / 2, 1, 0, 0), 10).ok());
    ASSERT_TRUE(t.core->update(t.camera, translation(0, 0, 2), 10).ok());
    ASSERT_TRUE(t.core->update(t.arm, translation(0, 5, 0), 10).ok());
    const auto up = t.core->compose_chain(*t.core->get_or_compute_chain(t.camera, t.world));
    // Base turns a quarter about z at (1,0,0), and camera's z offset of 2 is untouched by the yaw,
    // so up equals yaw(pi/2, 1, 0, 2).
    expect_near(*up, yaw(M_PI / 2, 1, 0, 2));
    const auto down = t.core->compose_chain(*t.core->get_or_compute_chain(t.world, t.camera));
    expect_near(*down, up->inverse());
    // camera -> arm: up to world, then into arm.
    const auto across = t.core->compose_chain(*t.core->get_or_compute_chain(t.camera, t.arm));
    // Camera to arm is camera to world followed by the inverse of arm in world.
    expect_near(*across, translation(0, 5, 0).inverse().compose(*up));
}

TEST(TransformFrameCore, StaticWithoutDataIsIdentityDynamicWithoutDataIsNothing) {
    Tree t;
    ASSERT_TRUE(t.core->update(t.base, translation(1), 1).ok());
    // World is static with no entry set and composes as identity. Camera is dynamic without data,
    // so its chain composes to nothing.
    EXPECT_TRUE(t.core->compose_chain(*t.core->get_or_compute_chain(t.base, t.world)).has_value());
    EXPECT_FALSE(t.core->compose_chain(*t.core->get_or_compute_chain(t.camera, t.world)).has_value());
    EXPECT_EQ(error_text(t.core->resolve_at_strict(t.camera, t.world, 1)),
              "Communication error: Communication serialization failed: Failed to compose transform chain between "
              "frame 2 and frame 0");
}

TEST(TransformFrameCore, DisconnectedTreesHaveNoChainAndCacheNothing) {
    auto core = make_core();
    core->init_dynamic(0, NO_FRAME);
    core->init_dynamic(1, NO_FRAME);
    // Two roots share no ancestor, so there is no chain.
    EXPECT_FALSE(core->get_or_compute_chain(0, 1).has_value());
    EXPECT_EQ(error_text(core->resolve_at_strict(0, 1, 5)),
              "Communication error: Communication serialization failed: No transform path between frame 0 and "
              "frame 1");
}

TEST(TransformFrameCore, CacheServesUntilAnyWrite) {
    Tree t;
    // The version moves by one per accepted write, and a cached chain is valid only for the
    // version it was stored under.
    const uint64_t v0 = t.core->version();
    ASSERT_TRUE(t.core->get_or_compute_chain(t.camera, t.world).has_value());
    EXPECT_EQ(t.core->version(), v0);  // lookups do not write
    ASSERT_TRUE(t.core->update(t.arm, translation(1), 1).ok());
    EXPECT_EQ(t.core->version(), v0 + 1);
    // The stale entry is refreshed under the same key.
    EXPECT_EQ(t.core->get_or_compute_chain(t.camera, t.world), (std::vector<uint32_t>{2, 1, 0}));
}

TEST(ChainCache, EvictsFirstInFirstOut) {
    // Trace: (1,2) and (1,3) fill two places. Refreshing (1,2) at version 5 leaves it first in
    // line, so inserting (1,4) evicts (1,2).
    ChainCache cache(2);
    const std::vector<uint32_t> chain = {1, 2};
    cache.insert(1, 2, 0, chain);
    cache.insert(1, 3, 0, chain);
    cache.insert(1, 2, 5, chain);  // refresh keeps its place
    cache.insert(1, 4, 0, chain);
    EXPECT_FALSE(cache.contains(1, 2));
    EXPECT_TRUE(cache.contains(1, 3));
    EXPECT_TRUE(cache.contains(1, 4));
    FrameChain out;
    EXPECT_TRUE(cache.lookup(1, 3, 0, out));
    // lookup also matches the version: the entry stored at 0 is absent for version 1.
    EXPECT_FALSE(cache.lookup(1, 3, 1, out));  // another version counts as absent

    // A capacity of 0 still keeps one entry: after two inserts the size is 1.
    ChainCache none(0);
    none.insert(1, 2, 0, chain);
    none.insert(1, 3, 0, chain);
    EXPECT_EQ(none.size(), 1u);
}

TEST(TransformFrameCore, LongChainsLeaveTheInlineBuffer) {
    // A chain of 100 frames, each one unit along x from its parent, has more ids than the inline
    // buffer of FrameChain holds.
    auto core = make_core(TransformFrameConfig::with_limits(100, 2));
    core->init_dynamic(0, NO_FRAME);
    for (uint32_t id = 1; id < 100; ++id) {
        core->init_dynamic(id, id - 1);
        ASSERT_TRUE(core->update(id, translation(1), 1).ok());
    }
    FrameChain chain;
    ASSERT_TRUE(core->get_or_compute_chain(99, 0, chain));
    EXPECT_EQ(chain.size(), 100u);
    // Frames 1 to 99 each add x = 1, and root 0 adds nothing, so x sums to 99.
    EXPECT_DOUBLE_EQ(core->compose_chain(chain.ids())->translation[0], 99.0);
    // A deep path needs the hashed search for the common ancestor too.
    ASSERT_TRUE(core->get_or_compute_chain(99, 50, chain));
    // From 99 up to its ancestor 50: ids 99 down to 50, 50 of them.
    EXPECT_EQ(chain.size(), 50u);
}

struct ResolveCase {
    // One lookup of base in world at t. With no tolerance the strict form is used. An empty error
    // means success with x = want_x.
    const char* what;
    uint64_t t;
    std::optional<uint64_t> tolerance;  // none: strict
    std::string error;                  // empty: success
    double want_x = 0;
};

TEST(TransformFrameCore, ResolveInTimeTable) {
    auto ex = [](uint64_t t) {
        return "Transform error: Extrapolation on frame '1': requested " + std::to_string(t) +
               "ns, buffer range [100ns..200ns]";
    };
    // Base holds x = 0 at 100 and x = 10 at 200. 99 with tolerance 1 reaches 100 and gives 0. 250
    // with tolerance 50 reaches 200 and gives 10. 251 is one past it. UINT64_MAX admits any time,
    // clamped to the nearer end.
    const std::vector<ResolveCase> cases = {
        {"inside", 150, std::nullopt, "", 5},
        {"at oldest", 100, std::nullopt, "", 0},
        {"one before oldest", 99, std::nullopt, ex(99)},
        {"one after newest", 201, std::nullopt, ex(201)},
        {"within tolerance before", 99, 1, "", 0},
        {"within tolerance after", 250, 50, "", 10},
        {"beyond tolerance", 251, 50, ex(251)},
        {"unbounded tolerance", 0, UINT64_MAX, "", 0},
        {"unbounded tolerance far after", 1'000'000, UINT64_MAX, "", 10},
    };
    Tree tree;
    ASSERT_TRUE(tree.core->update(tree.base, translation(0), 100).ok());
    ASSERT_TRUE(tree.core->update(tree.base, translation(10), 200).ok());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = c.tolerance ? tree.core->resolve_at_with_tolerance(tree.base, tree.world, c.t, *c.tolerance)
                             : tree.core->resolve_at_strict(tree.base, tree.world, c.t);
        if (c.error.empty()) {
            ASSERT_TRUE(r.ok()) << error_text(r);
            EXPECT_DOUBLE_EQ(r->translation[0], c.want_x);
        } else {
            EXPECT_EQ(error_text(r), c.error);
        }
    }
    // A frame in itself resolves at any time.
    EXPECT_TRUE(tree.core->resolve_at_strict(tree.base, tree.base, 0).ok());
}

TEST(TransformFrameCore, OnlyEntryAtZeroIsNeverExtrapolated) {
    Tree t;
    ASSERT_TRUE(t.core->update(t.base, translation(3), 0).ok());
    // A lone entry at timestamp 0 answers strict lookups at any later time instead of raising an
    // extrapolation error.
    EXPECT_TRUE(t.core->resolve_at_strict(t.base, t.world, 12345).ok());
}

TEST(TransformFrameCore, WriteErrors) {
    auto core = make_core(TransformFrameConfig::with_limits(4, 2));
    // With four frames, the valid ids are 0 to 3. NO_FRAME prints as 4294967295, the largest
    // 32-bit value.
    EXPECT_EQ(error_text(core->update(4, translation(0), 1)), "Invalid input: Frame ID 4 out of range (max 4)");
    EXPECT_EQ(error_text(core->set_static_transform(NO_FRAME, translation(0))),
              "Invalid input: Frame ID 4294967295 out of range (max 4)");
    Transform zero = translation(0);
    zero.rotation = {0, 0, 0, 0};
    // The zero-quaternion check comes before any check that the frame is initialised.
    EXPECT_EQ(error_text(core->update(0, zero, 1)), "Invalid input: Transform: rotation is zero quaternion [0,0,0,0]");
    // Stored rotations are renormalised.
    core->init_dynamic(0, NO_FRAME);
    Transform scaled = translation(1);
    scaled.rotation = {0, 0, 0, 1.5};
    ASSERT_TRUE(core->update(0, scaled, 1).ok());
    // A rotation of (0,0,0,1.5) is stored renormalised to (0,0,0,1).
    EXPECT_EQ(core->read_latest(0)->transform.rotation[3], 1.0);
    EXPECT_FALSE(core->read_latest(4).has_value());

    core->init_static(1, 0);
    ASSERT_TRUE(core->set_static_transform(1, translation(1)).ok());
    const uint64_t version = core->version();
    // A static frame refuses update. When a name is passed, the message uses it instead of the id.
    EXPECT_EQ(error_text(core->update(1, translation(9), 5)),
              "Invalid input: Frame ID 1 is static: its transform changes only through set_static_transform");
    EXPECT_EQ(error_text(core->update(1, translation(9), 5, "st")),
              "Invalid input: Frame 'st' is static: its transform changes only through set_static_transform");
    ASSERT_TRUE(core->update(0, translation(2), 2).ok());  // history of 2: stamps 1 and 2
    // A history of 2 holds stamps 1 and 2; 0 is older than both and is refused.
    EXPECT_EQ(error_text(core->update(0, translation(0), 0)),
              "Invalid input: Frame ID 0 keeps its newest 2 transforms: 0ns is older than all of them ([1ns..2ns])");
    // Only the update at stamp 2 moved the version after it was captured; the refused writes did
    // not.
    EXPECT_EQ(core->version(), version + 1) << "refused writes change nothing";
}

TEST(TransformFrameCore, StrictLookupsAfterALateWrite) {
    Tree t;
    ASSERT_TRUE(t.core->update(t.base, translation(2), 200).ok());
    ASSERT_TRUE(t.core->update(t.base, translation(1), 100).ok());
    EXPECT_EQ(t.core->time_range(t.base), (std::pair<uint64_t, uint64_t>{100, 200}));
    // Writing 200 and then 100 still reads 200 as 2, 100 as 1, and 150 halfway at 1.5.
    for (auto [when, x] : {std::pair{uint64_t{200}, 2.0}, {uint64_t{100}, 1.0}, {uint64_t{150}, 1.5}}) {
        auto r = t.core->resolve_at_strict(t.base, t.world, when);
        ASSERT_TRUE(r.ok()) << error_text(r);
        EXPECT_DOUBLE_EQ(r->translation[0], x);
    }
}

TEST(TransformFrameCore, ValidateFindsParentLoops) {
    auto core = make_core();
    core->init_dynamic(0, NO_FRAME);
    core->init_dynamic(1, 0);
    EXPECT_TRUE(core->validate().ok());
    // A loop cannot be built through the registry; the core is told one directly.
    core->init_dynamic(2, 3);
    core->init_dynamic(3, 2);
    EXPECT_EQ(error_text(core->validate()), "Invalid input: Cycle detected in frame tree");
    // Walks through the loop end, and find no chain.
    EXPECT_EQ(core->path_to_root(2).size(), core->slot_count());
    EXPECT_FALSE(core->get_or_compute_chain(2, 0).has_value());
}

TEST(TransformFrameCore, CountsFramesAndFreesSlots) {
    Tree t;
    EXPECT_EQ(t.core->static_count(), 1u);
    EXPECT_EQ(t.core->dynamic_count(), 3u);
    // reset_slot frees arm, so it leaves the dynamic count and world's children.
    t.core->reset_slot(t.arm);
    EXPECT_EQ(t.core->dynamic_count(), 2u);
    EXPECT_EQ(t.core->children(t.world), (std::vector<uint32_t>{1}));
    EXPECT_EQ(t.core->kind(t.arm), FrameKind::Free);
}

TEST(TransformFrameCore, RefusesConfigurationsItCannotHold) {
    // The fields here are max_frames, then the history length third. Zero max_frames, or a zero
    // history, is refused.
    auto r = TransformFrameCore::create(TransformFrameConfig{0, 0, 32, 64, true});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "Invalid input: TransformFrameConfig max_frames must be between 1 and 4294967295 (got 0)");
    EXPECT_FALSE(TransformFrameCore::create(TransformFrameConfig{8, 4, 0, 64, true}).ok());
}

// --- Registry ---

struct RegistryFixture {
    // core is declared before registry, so it is built first, and the registry takes it with the
    // config's frame limit and overflow flag.
    explicit RegistryFixture(TransformFrameConfig config)
        : core(make_core(config)), registry(core, config.max_frames, config.enable_overflow) {}
    std::shared_ptr<TransformFrameCore> core;
    FrameRegistry registry;
    // Registers frames f<from> .. f<to - 1> as roots.
    void fill(size_t from, size_t to) {
        for (size_t i = from; i < to; ++i)
            ASSERT_TRUE(registry.register_frame(test::numbered("f", i), std::nullopt).ok()) << i;
    }
};

TEST(FrameRegistry, WarnsOnceAndGrowsUpToPhysicalCapacity) {
    RegistryFixture f(TransformFrameConfig::small());
    // The 205th registration warns, reporting the 204 frames it holds: 204 of 256 is 79.7%,
    // printed as 79.
    f.fill(0, 204);
    testing::internal::CaptureStderr();
    f.fill(204, 205);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[tavik::transform_frame] WARNING: Frame registry at 79% capacity (204/256). Consider using "
              "TransformFrameConfig::medium() or TransformFrameConfig::large().\n");
    f.fill(205, 256);
    testing::internal::CaptureStderr();
    // With overflow, the 257th frame grows the registry from 256 to 512, and 1024 frames later it
    // grows again. The 1025th is refused.
    auto id = f.registry.register_frame("f256", std::nullopt);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[tavik::transform_frame] Auto-growing frame registry: 256 \u2192 512 (physical capacity: 1024)\n");
    EXPECT_EQ(id.value(), 256u);
    f.fill(257, 512);
    testing::internal::CaptureStderr();
    f.fill(512, 1024);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[tavik::transform_frame] Auto-growing frame registry: 512 \u2192 1024 (physical capacity: 1024)\n");
    EXPECT_EQ(error_text(f.registry.register_frame("one too many", std::nullopt)),
              "Invalid input: Maximum frame limit (1024) reached (physical capacity exhausted). Increase max_frames "
              "in TransformFrameConfig.");
}

// With overflow a frame limit above the store's 65536 slots still hands out
// ids of slots only: the frame after the last slot is refused.
TEST(FrameRegistry, FrameLimitAboveThePhysicalSlotsHandsOutSlotIdsOnly) {
    // A frame limit of 70000 with overflow still gets a store of 65536 slots, and id 65535 is the
    // last one handed out.
    RegistryFixture f(TransformFrameConfig{70000, 0, 1, 64, true});
    ASSERT_EQ(f.core->slot_count(), 65536u);
    testing::internal::CaptureStderr();  // the capacity warning
    f.fill(0, 65536);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(error_text(f.registry.register_frame("one too many", std::nullopt)),
              "Invalid input: Maximum frame limit (70000) reached (physical capacity exhausted). Increase max_frames "
              "in TransformFrameConfig.");
    EXPECT_EQ(f.registry.lookup("f65535"), 65535u);
    EXPECT_EQ(f.core->kind(65535), FrameKind::Dynamic);
}

TEST(FrameRegistry, FullWithoutOverflowReusesFreedIds) {
    RegistryFixture f(TransformFrameConfig::with_limits(256, 32));
    testing::internal::CaptureStderr();
    f.fill(0, 256);
    testing::internal::GetCapturedStderr();
    // Without overflow a full registry refuses, but unregistering f3 frees id 3 for the next name.
    EXPECT_EQ(error_text(f.registry.register_frame("x", std::nullopt)),
              "Invalid input: Maximum frame limit (256) reached. Enable overflow or use a larger TransformFrameConfig "
              "preset (medium/large/massive).");
    ASSERT_TRUE(f.registry.unregister("f3").ok());
    EXPECT_EQ(f.registry.register_frame("x", std::nullopt).value(), 3u);
    EXPECT_EQ(f.registry.lookup_name(3), "x");
}

TEST(FrameRegistry, ReRegisteredNameGetsNextNeverUsedId) {
    RegistryFixture f(TransformFrameConfig::small());
    f.fill(0, 3);
    ASSERT_TRUE(f.registry.unregister("f1").ok());
    EXPECT_FALSE(f.registry.lookup("f1").has_value());
    EXPECT_FALSE(f.registry.lookup_name(1).has_value());
    // While never-used ids remain, a re-registered name gets the next of them, 3, not its old 1.
    EXPECT_EQ(f.registry.register_frame("f1", std::nullopt).value(), 3u);
}

struct RegistryErrorCase {
    const char* what;
    std::string name;
    std::optional<std::string> parent;
    std::string error;
};

TEST(FrameRegistry, RegistrationErrors) {
    RegistryFixture f(TransformFrameConfig::small());
    ASSERT_TRUE(f.registry.register_frame("world", std::nullopt).ok());
    // Parent lookup comes before the duplicate check, and a frame cannot name itself as parent
    // because it does not yet exist.
    const std::vector<RegistryErrorCase> cases = {
        {"duplicate", "world", std::nullopt, "Resource error: frame 'world' already exists"},
        {"missing parent", "base", "nowhere", "Not found: Parent frame 'nowhere' not found"},
        {"missing parent before duplicate", "world", "nowhere", "Not found: Parent frame 'nowhere' not found"},
        {"own name as parent", "a", "a", "Not found: Parent frame 'a' not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::optional<std::string_view> parent;
        if (c.parent) parent = *c.parent;
        EXPECT_EQ(error_text(f.registry.register_frame(c.name, parent)), c.error);
    }
    // No refused registration left a name behind.
    EXPECT_EQ(f.registry.all_names(), std::vector<std::string>{"world"});
}

TEST(FrameRegistry, UnregisterRules) {
    RegistryFixture f(TransformFrameConfig::small());
    ASSERT_TRUE(f.registry.register_static("world", std::nullopt).ok());
    ASSERT_TRUE(f.registry.register_frame("base", "world").ok());
    ASSERT_TRUE(f.registry.register_frame("camera", "base").ok());
    // Static frames cannot be unregistered. An unknown name is Not found.
    EXPECT_EQ(error_text(f.registry.unregister("world")),
              "Resource error: Permission denied on 'frame 'world'': requires dynamic (non-static frame)");
    EXPECT_EQ(error_text(f.registry.unregister("ghost")), "Not found: Frame 'ghost' not found");
    // A frame with children stays: its id would otherwise pass its children to
    // whichever frame reuses it.
    EXPECT_EQ(error_text(f.registry.unregister("base")),
              "Invalid input: Cannot unregister frame 'base': 1 child frame(s) still name it as their parent; "
              "unregister them first");
    EXPECT_TRUE(f.registry.lookup("base").has_value());
    ASSERT_TRUE(f.registry.unregister("camera").ok());
    ASSERT_TRUE(f.registry.unregister("base").ok());
    EXPECT_TRUE(f.core->children(0).empty());
    EXPECT_EQ(f.core->dynamic_count(), 0u);
}

TEST(FrameRegistry, FreedIdIsNeverReparented) {
    // Without overflow and full, a freed id is handed out again; the new frame
    // starts without children and under its own parent.
    RegistryFixture f(TransformFrameConfig::with_limits(3, 2));
    ASSERT_TRUE(f.registry.register_frame("a", std::nullopt).ok());
    ASSERT_TRUE(f.registry.register_frame("b", "a").ok());
    ASSERT_TRUE(f.registry.register_frame("c", "b").ok());
    ASSERT_TRUE(f.registry.unregister("c").ok());
    EXPECT_EQ(f.registry.register_frame("d", "a").value(), 2u);
    EXPECT_EQ(f.core->parent(2), 0u);
    EXPECT_TRUE(f.core->children(2).empty());
    EXPECT_TRUE(f.core->validate().ok());
}

}  // namespace
}  // namespace tavik::tf
