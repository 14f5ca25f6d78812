// Fan-out region: serialized topics with several subscribers get one channel
// per (publisher, subscriber) endpoint pair, so every subscriber receives
// every message. Subscribers and publishers run in real processes.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "memory/pool_registry.hpp"
#include "process_fixture.hpp"
#include "support/test_env.hpp"
#include "test_messages.hpp"
#include "topic/dispatch_serde.hpp"
#include "topic/fanout_region.hpp"
#include "topic/migration.hpp"
#include "topic/mono_time.hpp"
#include "topic/topic.hpp"

namespace tavik {
namespace {

using namespace std::chrono_literals;
using test::Note;

TEST(FanoutGeometry, ChannelsFollowCapacityAndType) {
    struct Case {
        uint32_t type_size;
        bool plain;
        uint64_t capacity;
        uint32_t want_capacity;
        uint32_t want_slot;
    };
    const Case cases[] = {
        {24, false, 4, 16, 8192},
        {24, false, 100, 128, 8192},
        {368, true, 16, 16, 512},
        {3, true, 16, 16, 8},
        {4096, true, 1, 16, 4096},
    };
    for (const auto& c : cases) {
        auto g = FanoutGeometry::compute(c.type_size, c.plain, c.capacity);
        ASSERT_TRUE(g.has_value()) << c.type_size;
        EXPECT_EQ(g->capacity, c.want_capacity) << c.type_size << "/" << c.capacity;
        EXPECT_EQ(g->slot_size, c.want_slot) << c.type_size;
        EXPECT_EQ(g->stride, uint64_t{g->capacity} * (g->slot_size + 8) + 128);
        EXPECT_EQ(g->region_size, 256 * g->stride + 4352);
    }
    EXPECT_EQ(FanoutGeometry::compute(24, false, 16)->region_size, 33'624'320u);
    EXPECT_FALSE(FanoutGeometry::compute(5000, true, 16).has_value());
}

// The geometry words of a control block another process wrote are adopted
// only when they are exactly the layout this build defines for the type and
// the stored capacity.
struct StoredCase {
    const char* name;
    void (*change)(FanoutStoredGeometry&);
    bool accepted;
};

class FanoutStoredGeometryCheck : public ::testing::TestWithParam<StoredCase> {};

TEST_P(FanoutStoredGeometryCheck, AcceptsOnlyTheLayoutOfTheTypeAndCapacity) {
    // A serialized type's channels at capacity 64, as its creator lays them.
    const FanoutGeometry g = *FanoutGeometry::compute(24, false, 64);
    FanoutStoredGeometry stored{16, 16, g.capacity, g.slot_size, g.stride, g.capacity - 1, g.region_size};
    GetParam().change(stored);
    const auto fault = fanout_geometry_fault(stored, 24, false, g.region_size);
    EXPECT_EQ(!fault.has_value(), GetParam().accepted) << fault.value_or("accepted");
}

INSTANTIATE_TEST_SUITE_P(
    Words, FanoutStoredGeometryCheck,
    ::testing::Values(
        StoredCase{"AsLaidOut", [](FanoutStoredGeometry&) {}, true},
        // A smaller capacity with its own mask and sizes is a layout of its own.
        StoredCase{"SmallerCapacityWhole",
                   [](FanoutStoredGeometry& s) {
                       const FanoutGeometry h = *FanoutGeometry::compute(24, false, 16);
                       s = FanoutStoredGeometry{16, 16, h.capacity, h.slot_size, h.stride, 15, h.region_size};
                   },
                   true},
        StoredCase{"CapacityAlone", [](FanoutStoredGeometry& s) { s.capacity = 128; }, false},
        StoredCase{"CapacityAndMask",
                   [](FanoutStoredGeometry& s) {
                       s.capacity = 1u << 20;
                       s.mask = s.capacity - 1;
                   },
                   false},
        StoredCase{"CapacityNotAPowerOfTwo",
                   [](FanoutStoredGeometry& s) {
                       s.capacity = 48;
                       s.mask = 47;
                   },
                   false},
        StoredCase{"CapacityBelowTheMinimum",
                   [](FanoutStoredGeometry& s) {
                       s.capacity = 8;
                       s.mask = 7;
                   },
                   false},
        StoredCase{"CapacityZero",
                   [](FanoutStoredGeometry& s) {
                       s.capacity = 0;
                       s.mask = UINT32_MAX;
                   },
                   false},
        StoredCase{"SlotSize", [](FanoutStoredGeometry& s) { s.slot_size = 4096; }, false},
        StoredCase{"Stride", [](FanoutStoredGeometry& s) { s.stride += 8; }, false},
        StoredCase{"RegionSize", [](FanoutStoredGeometry& s) { s.region_size += 4096; }, false},
        StoredCase{"Endpoints", [](FanoutStoredGeometry& s) { s.publishers = 8; }, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FanoutStoredGeometryCheck, RefusesARegionLargerThanItsMapping) {
    const FanoutGeometry g = *FanoutGeometry::compute(24, false, 64);
    FanoutStoredGeometry stored{16, 16, g.capacity, g.slot_size, g.stride, g.capacity - 1, g.region_size};
    EXPECT_TRUE(fanout_geometry_fault(stored, 24, false, g.region_size - 1).has_value());
    // A plain type's slots follow its size.
    EXPECT_TRUE(fanout_geometry_fault(stored, 24, true, g.region_size).has_value());
}

// A fan-out region a program of the previous release made (the version byte
// of its magic, 4: its slots had no tiers) is never attached: its layout and
// protocol are not this one's.
TEST(FanoutRegion, ARegionOfThePreviousReleaseIsRefused) {
    const std::string name = test::unique_name("old_region");
    auto made = ShmFanoutRing::open(name, 24, false, 16);
    ASSERT_TRUE(made.ok()) << made.error().to_string();
    made->control().magic.store(0x040054554F4E4146ULL);
    auto again = ShmFanoutRing::open(name, 24, false, 16);
    ASSERT_FALSE(again.ok());
    EXPECT_NE(again.error().to_string().find("fan-out region has a foreign magic 0x40054554f4e4146"),
              std::string::npos)
        << again.error().to_string();
}

// A channel's slots go on into the tiers past the channels for a message
// longer than a slot: its publisher reserves them first, a subscriber maps
// only what the publisher made room for, and the slots' first bytes stay
// where they were.
TEST(FanoutTiers, ASlotGoesOnIntoTheTiersItsPublisherReserved) {
    const std::string name = test::unique_name("tiers");
    auto pub = ShmFanoutRing::open(name, 24, false, 16);
    auto sub = ShmFanoutRing::open(name, 24, false, 16);
    ASSERT_TRUE(pub.ok() && sub.ok());
    ASSERT_TRUE(pub->claim_publisher(name) && sub->register_subscriber_locked(name));
    const uint32_t p = *pub->publisher();
    const uint32_t s = *sub->subscriber();
    ASSERT_TRUE(pub->ensure_channel(p, s) && sub->ensure_channel(p, s));
    const uint64_t bytes = 4 * 8192 + 100;  // three tiers: a slot of 64 KiB
    std::vector<uint8_t> sent(bytes);
    for (uint64_t i = 0; i < bytes; ++i) sent[i] = static_cast<uint8_t>(i * 7 + i / 8192);
    std::vector<uint8_t> first(8192, 0x5A);
    pub->put(pub->channel(p, s), 5, 0, first.data(), first.size());

    // No room made for it yet: nothing is mapped, and it is no failure.
    EXPECT_FALSE(sub->ensure_slot_bytes(p, s, bytes, false));
    EXPECT_FALSE(sub->take_channel_failure().has_value());
    ASSERT_TRUE(pub->ensure_slot_bytes(p, s, bytes, true));
    EXPECT_EQ(pub->channel(p, s).cursors->tiers.load(), 3u);
    EXPECT_EQ(pub->slot_bytes(3), 65536u);

    // The slot's first bytes, written before the tiers came, stay.
    std::vector<uint8_t> got(bytes);
    sub->get(sub->channel(p, s), 5, 0, got.data(), first.size());
    EXPECT_TRUE(std::equal(first.begin(), first.end(), got.begin()));
    // Slot 5 whole, between slots 4 and 6 written too.
    pub->put(pub->channel(p, s), 5, 0, sent.data(), bytes);
    const std::vector<uint8_t> other(bytes, 0xEE);
    pub->put(pub->channel(p, s), 4, 0, other.data(), bytes);
    pub->put(pub->channel(p, s), 6, 0, other.data(), bytes);
    ASSERT_TRUE(sub->ensure_slot_bytes(p, s, bytes, false));
    sub->get(sub->channel(p, s), 5, 0, got.data(), bytes);
    EXPECT_EQ(got, sent);
    // From an offset too, across a tier's start.
    std::vector<uint8_t> part(1000);
    sub->get(sub->channel(p, s), 5, 16384 - 500, part.data(), part.size());
    EXPECT_TRUE(std::equal(part.begin(), part.end(), sent.begin() + (16384 - 500)));

    // More than any slot holds: refused to both, nothing kept as a failure.
    EXPECT_FALSE(pub->ensure_slot_bytes(p, s, uint64_t{8192} << 21, true));
    EXPECT_FALSE(sub->ensure_slot_bytes(p, s, uint64_t{8192} << 21, false));
    EXPECT_FALSE(pub->take_channel_failure().has_value());
}

// Where half the room /dev/shm has left does not hold the whole tier a
// message reaches, the publisher reserves as much of each slot's part of it
// as that room allows, which holds the message: the largest slots within the
// bound, as a ring's growth takes. A subscriber reads as far as the channel
// says its slots hold, and no further; a message beyond that bound is
// refused, and kept as the channel's failure.
TEST(FanoutTiers, ATierHalfTheRoomDoesNotHoldIsReservedAsFarAsItAllows) {
    constexpr uint64_t kMiB = uint64_t{1} << 20;
    const int rc = test::run_in_private_shm(64 * kMiB, [] {
        const std::string name = "tiers_part";
        auto pub = ShmFanoutRing::open(name, 24, false, 16);
        auto sub = ShmFanoutRing::open(name, 24, false, 16);
        if (!pub.ok() || !sub.ok() || !pub->claim_publisher(name) || !sub->register_subscriber_locked(name)) return 1;
        const uint32_t p = *pub->publisher();
        const uint32_t s = *sub->subscriber();
        if (!pub->ensure_channel(p, s) || !sub->ensure_channel(p, s)) return 2;
        // Tiers 1 to 4 take 1.9 MiB of 16 slots of 8 KiB, tier 5 alone 2 MiB:
        // more than half of what is left of 4 MiB. Each slot's part of tier
        // 5 gets about 64 KiB of its 128 KiB.
        if (!test::fill_shm_but(4 * kMiB)) return 3;
        const uint64_t bytes = 16 * 8192 + 1000;
        std::vector<uint8_t> sent(bytes);
        for (uint64_t i = 0; i < bytes; ++i) sent[i] = static_cast<uint8_t>(i * 13 + i / 4096);
        if (!pub->ensure_slot_bytes(p, s, bytes, true)) return 4;
        const FanoutChannelHeader& c = *pub->channel(p, s).cursors;
        const uint64_t held = c.reserved_bytes.load();
        if (c.tiers.load() != 4 || held < 16 * 8192 + 32 * 1024 || held >= 32 * 8192 || held % 64 != 0) return 5;
        pub->put(pub->channel(p, s), 3, 0, sent.data(), bytes);
        std::vector<uint8_t> got(bytes);
        if (!sub->ensure_slot_bytes(p, s, bytes, false)) return 6;
        sub->get(sub->channel(p, s), 3, 0, got.data(), bytes);
        if (got != sent) return 7;
        // No further than the channel's slots hold.
        if (sub->ensure_slot_bytes(p, s, held + 1, false)) return 8;
        if (sub->take_channel_failure().has_value()) return 9;
        // A message past what half the room left allows: refused.
        if (pub->ensure_slot_bytes(p, s, 32 * 8192, true)) return 10;
        const auto failure = pub->take_channel_failure();
        if (!failure || failure->code != ENOSPC || failure->mapping) return 11;
        return 0;
    });
    if (rc == test::kPrivateShmRefused) GTEST_SKIP() << "no private tmpfs here (unshare or mount refused)";
    EXPECT_EQ(rc, 0);
}

TEST(FanoutLocks, FileNamesReplaceUnsafeBytes) {
    EXPECT_EQ(fanout_lock_file_name("robot/cam 1", true, 0), "tavik.robot_cam_1.fanout.pub.0.lock");
    EXPECT_EQ(fanout_lock_file_name("a.b-c_d", false, 15), "tavik.a.b-c_d.fanout.sub.15.lock");
}

// An endpoint whose lock nobody holds is free, whatever pid the region
// names beside its live bit: an ended holder's, also when that pid is this
// process's (pid 1 of every container, or the pid of its parent for a
// child that is pid 1 of a namespace of its own).
TEST(FanoutLocks, AnEndpointWhoseLockNobodyHoldsIsFreeWhateverPidItNames) {
    const std::string topic = test::unique_name("fan_own_pid");
    std::atomic<uint64_t> live{1};  // endpoint 0 still marked live
    std::atomic<uint32_t> pids[kFanoutEndpoints] = {};
    pids[0].store(static_cast<uint32_t>(::getpid()));
    auto claimed = claim_endpoint_locked(topic, live, pids, kFanoutEndpoints, true);
    ASSERT_TRUE(claimed.has_value());
    EXPECT_EQ(claimed->first, 0u);
    // Held now: the next claim takes the next endpoint.
    auto next = claim_endpoint_locked(topic, live, pids, kFanoutEndpoints, true);
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->first, 1u);
    EXPECT_EQ(live.load(), 3u);
}

constexpr int kSubscribers = 3;
constexpr int kMessages = 40;
constexpr int kSpilledIndex = 20;

// Message k: short text, except one above the inline limit (spilled).
Note message(int k) {
    if (k == kSpilledIndex) return Note{std::string(6000, 's')};
    return Note{fmt::format("message {}", k)};
}

struct Board {
    std::atomic<int> ready{0};
    std::atomic<int> done{0};
    std::atomic<int> release{0};
    std::atomic<int> received[kSubscribers] = {};
    std::atomic<int> wrong[kSubscribers] = {};
};

// Receives until the fan-out region and a subscriber endpoint are held.
bool attach_subscriber(Topic<Note>& t) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!(t.ring().fanout() && t.ring().fanout()->subscriber())) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        (void)t.recv();
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Opens a handle of capacity 4 on a thread of its own and receives once, so
// it holds a subscriber slot of its own; two of them make the topic fan out.
void open_subscriber_on_own_thread(const std::string& name, std::optional<Topic<Note>>& out) {
    std::thread t([&] {
        out.emplace(std::move(Topic<Note>::with_capacity(name, 4).value()));
        (void)out->recv();
    });
    t.join();
}

// Two such subscribers, both attached to the fan-out region.
bool open_attached_pair(const std::string& name, std::optional<Topic<Note>>& a, std::optional<Topic<Note>>& b) {
    open_subscriber_on_own_thread(name, a);
    open_subscriber_on_own_thread(name, b);
    return attach_subscriber(*a) && attach_subscriber(*b);
}

// The k-th message of the spill tests: above 4096 bytes, so it is spilled.
std::string spilled_text(int k) { return std::string(5000, static_cast<char>('a' + k)); }

// Receives the spilled messages [first, last) on `sub`, in order.
void expect_spilled(Topic<Note>& sub, int first, int last) {
    for (int k = first; k < last; ++k) {
        auto m = sub.recv();
        ASSERT_TRUE(m.has_value()) << k;
        EXPECT_EQ(m->text, spilled_text(k));
    }
}

TEST(Fanout, EverySubscriberProcessReceivesEveryMessageAndA17thSubscriberIsRefused) {
    const std::string name = test::unique_name("fanout_x3");
    test::Shared<Board> board;
    test::Children children;
    for (int i = 0; i < kSubscribers; ++i) {
        children.spawn([&, i] {
            auto t = Topic<Note>::with_capacity(name, 64);
            if (!t.ok()) return 2;
            if (!attach_subscriber(*t)) return 3;
            board->ready.fetch_add(1);
            const auto deadline = std::chrono::steady_clock::now() + 15s;
            int k = 0;
            while (k < kMessages && std::chrono::steady_clock::now() < deadline) {
                auto m = t->recv();
                if (!m) {
                    std::this_thread::yield();
                    continue;
                }
                if (m->text != message(k).text) board->wrong[i].fetch_add(1);
                ++k;
            }
            board->received[i].store(k);
            board->done.fetch_add(1);
            // Hold the endpoint while the parent counts them.
            test::wait_for(board->release, 1, 15s);
            return t->missed_count() == 0 ? 0 : 4;
        });
    }
    ASSERT_TRUE(test::wait_for(board->ready, kSubscribers, 15s));

    {
        std::optional<Topic<Note>> pub(std::move(Topic<Note>::with_capacity(name, 64).value()));
        for (int k = 0; k < kMessages; ++k) pub->send(message(k));
        EXPECT_EQ(pub->ring().local().backend_mode, kModeFanoutShm);
        EXPECT_EQ(pub->ring().metrics().send_failures.load(), 0u);
        ASSERT_TRUE(test::wait_for(board->done, kSubscribers, 15s));
        // Its place goes back with it (each handle holds a place of its own).
        pub.reset();

        // 3 endpoints and places are held by the children; 13 more handles
        // here fill the 16, and the next one gets nothing: no place (its
        // receive fails, the failure left in the handle), and no endpoint
        // kept.
        std::vector<Topic<Note>> extra;
        for (int i = 0; i < 13; ++i) {
            extra.push_back(std::move(Topic<Note>::with_capacity(name, 64).value()));
            EXPECT_FALSE(extra.back().recv().has_value());
            ASSERT_NE(extra.back().ring().fanout(), nullptr);
            EXPECT_TRUE(extra.back().ring().fanout()->subscriber().has_value()) << i;
        }
        auto seventeenth = std::move(Topic<Note>::with_capacity(name, 64).value());
        EXPECT_FALSE(seventeenth.recv().has_value());
        EXPECT_EQ(seventeenth.ring().local().role, 0);
        EXPECT_EQ(seventeenth.ring().fanout(), nullptr);
        EXPECT_EQ(seventeenth.ring().header().subscriber_count.load(), 16u);
        const auto refused = seventeenth.ring().take_open_failure();
        ASSERT_TRUE(refused.has_value());
        EXPECT_EQ(refused->stage, RingTopic::OpenStage::Subscribe);

        // A handle that goes leaves its place and endpoint to the next receive.
        extra.pop_back();
        EXPECT_FALSE(seventeenth.recv().has_value());
        ASSERT_NE(seventeenth.ring().fanout(), nullptr);
        EXPECT_TRUE(seventeenth.ring().fanout()->subscriber().has_value());
        EXPECT_FALSE(seventeenth.ring().open_failed());
    }
    board->release.store(1);
    for (int code : children.wait_all()) EXPECT_EQ(code, 0);
    for (int i = 0; i < kSubscribers; ++i) {
        EXPECT_EQ(board->received[i].load(), kMessages) << i;
        EXPECT_EQ(board->wrong[i].load(), 0) << i;
    }
    // The publisher's handle gave its spilled message back when it dropped.
    EXPECT_EQ((*get_or_create_pool(name))->stats().allocated_slots, 0u);
}

TEST(Fanout, LappedSubscriberCountsTheLossAndReadsTheOldestKept) {
    const std::string name = test::unique_name("fanout_lapped");
    std::optional<Topic<Note>> a, b;
    ASSERT_TRUE(open_attached_pair(name, a, b));

    auto pub = std::move(Topic<Note>::with_capacity(name, 4).value());
    for (int k = 0; k < 40; ++k) pub.send(Note{fmt::format("{}", k)});
    // 16-slot channels: 24 messages lost, the oldest kept is message 24.
    auto first = a->recv();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->text, "24");
    EXPECT_EQ(a->missed_count(), 24u);
    int rest = 0;
    while (a->recv()) ++rest;
    EXPECT_EQ(rest, 15);
}

// The publisher keeps its capacity's worth of spilled messages unread,
// letting the oldest go before each new spill; each comes back to the pool
// once both subscribers have read it.
TEST(Fanout, PublisherKeepsItsCapacityOfSpilledMessages) {
    const std::string name = test::unique_name("fanout_spill");
    std::optional<Topic<Note>> a, b;
    ASSERT_TRUE(open_attached_pair(name, a, b));
    auto pool = *get_or_create_pool(name);
    {
        auto pub = std::move(Topic<Note>::with_capacity(name, 4).value());
        for (int k = 0; k < 5; ++k) {
            pub.send(Note{spilled_text(k)});
            EXPECT_EQ(pool->stats().allocated_slots, static_cast<uint64_t>(std::min(k + 1, 4))) << k;
        }
        // Both subscribers read the four still held; the first was released:
        // its slot is gone, and the receive that passes over it goes on.
        for (auto* sub : {&*a, &*b}) {
            expect_spilled(*sub, 1, 5);
            EXPECT_EQ(sub->missed_count(), 1u);
        }
        EXPECT_EQ(pool->stats().allocated_slots, 0u);
    }
    EXPECT_EQ(pool->stats().allocated_slots, 0u);
}

TEST(Fanout, AForkChildDroppingAnInheritedPublisherLeavesItsEndpointAndSpilledMessages) {
    const std::string name = test::unique_name("fanout_fork");
    std::optional<Topic<Note>> a, b;
    ASSERT_TRUE(open_attached_pair(name, a, b));
    auto pool = *get_or_create_pool(name);
    std::optional<Topic<Note>> pub(std::move(Topic<Note>::with_capacity(name, 4).value()));
    for (int k = 0; k < 3; ++k) pub->send(Note{spilled_text(k)});
    ASSERT_NE(pub->ring().fanout(), nullptr);
    FanoutControl& control = a->ring().fanout()->control();  // a mapping the child keeps
    const uint64_t live = control.live_publishers.load();
    ASSERT_NE(live, 0u);
    const int rc = test::run_in_child([&] {
        pub.reset();
        return control.live_publishers.load() == live && pool->stats().allocated_slots == 3 ? 0 : 1;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(control.live_publishers.load(), live);
    for (auto* sub : {&*a, &*b}) expect_spilled(*sub, 0, 3);
    pub.reset();
    EXPECT_EQ(pool->stats().allocated_slots, 0u);
}

// Receives the next `n` notes on `sub` (each receive may first follow a new
// epoch and give nothing), their texts in order.
std::vector<std::string> receive_texts(Topic<Note>& sub, int n) {
    std::vector<std::string> got;
    for (int attempt = 0; attempt < 4 * n + 8 && static_cast<int>(got.size()) < n; ++attempt) {
        if (auto m = sub.recv()) got.push_back(m->text);
    }
    return got;
}

// Such a pair, and a publisher (capacity 4) whose first message the first
// subscriber received through its channel.
Topic<Note> open_pair_and_publisher(const std::string& name, std::optional<Topic<Note>>& a,
                                    std::optional<Topic<Note>>& b) {
    EXPECT_TRUE(open_attached_pair(name, a, b));
    auto pub = std::move(Topic<Note>::with_capacity(name, 4).value());
    pub.send(Note{"0"});
    EXPECT_EQ(receive_texts(*a, 1), (std::vector<std::string>{"0"}));
    return pub;
}

const std::vector<std::string> kFive = {"0", "1", "2", "3", "4"};

// The second subscriber moves the topic to fan-out while the first, which
// subscribed before, has not received since: the publisher that comes next
// writes to both, so the first gets every message too.
TEST(Fanout, ASubscriberFromBeforeTheSwitchGetsEveryMessage) {
    const std::string name = test::unique_name("fanout_before");
    std::optional<Topic<Note>> a, b;
    open_subscriber_on_own_thread(name, a);
    open_subscriber_on_own_thread(name, b);
    ASSERT_EQ(b->ring().local().backend_mode, kModeFanoutShm);
    auto pub = std::move(Topic<Note>::with_capacity(name, 4).value());
    for (int k = 0; k < 5; ++k) pub.send(Note{fmt::format("{}", k)});
    for (auto* sub : {&*a, &*b}) {
        EXPECT_EQ(receive_texts(*sub, 5), kFive);
        EXPECT_EQ(sub->missed_count(), 0u);
        EXPECT_FALSE(sub->recv().has_value());
    }
}

// A switch back from fan-out to the ring: what the publisher wrote to the
// channels before it followed the switch is still read, before what it then
// places in the ring, and messages a publisher still places in the ring
// after a switch to fan-out are read too.
TEST(Fanout, MessagesOnEitherSideOfASwitchAreAllReceived) {
    const std::string name = test::unique_name("fanout_back");
    std::optional<Topic<Note>> a, b;
    ASSERT_TRUE(open_attached_pair(name, a, b));
    auto pub = std::move(Topic<Note>::with_capacity(name, 4).value());
    for (int k = 0; k < 3; ++k) pub.send(Note{fmt::format("{}", k)});
    // The topic leaves fan-out (as a migration commits it), and the
    // publisher places the next two in the ring.
    TopicHeader& h = pub.ring().header();
    h.backend_mode.store(kModeSpscShm);
    h.epoch.fetch_add(1);
    for (int k = 3; k < 5; ++k) pub.send(Note{fmt::format("{}", k)});
    EXPECT_EQ(pub.ring().local().backend_mode, kModeSpscShm);
    EXPECT_EQ(receive_texts(*a, 5), kFive);
    EXPECT_EQ(a->missed_count(), 0u);

    // And into fan-out again: the publisher places two more in the ring
    // before it notices, then writes to the channels.
    // The epoch is raised only after those two: they are sent as by a
    // publisher that has not yet looked at it.
    h.backend_mode.store(kModeFanoutShm);
    for (int k = 5; k < 7; ++k) pub.send(Note{fmt::format("{}", k)});
    h.epoch.fetch_add(1);
    for (int k = 7; k < 9; ++k) pub.send(Note{fmt::format("{}", k)});
    EXPECT_EQ(pub.ring().local().backend_mode, kModeFanoutShm);
    EXPECT_EQ(receive_texts(*a, 4), (std::vector<std::string>{"5", "6", "7", "8"}));
    EXPECT_EQ(a->missed_count(), 0u);
    EXPECT_FALSE(a->recv().has_value());
}

// A channel entry a subscriber cannot read is passed over and counted, and
// the same receive hands over the message behind it.
TEST(Fanout, AReceiveGoesOnPastAnUnreadableChannelEntry) {
    const std::string name = test::unique_name("fanout_unreadable");
    std::optional<Topic<Note>> a, b;
    ASSERT_TRUE(open_attached_pair(name, a, b));
    auto pub = std::move(Topic<Note>::with_capacity(name, 4).value());
    pub.send(Note{"0"});
    pub.send(Note{"1"});
    ShmFanoutRing& f = *a->ring().fanout();
    const uint32_t p = *pub.ring().fanout()->publisher();
    ASSERT_TRUE(f.ensure_channel(p, *f.subscriber()));
    const uint32_t zero = 0;  // a length no message has
    std::memcpy(f.channel(p, *f.subscriber()).slot(0, f.slot_size()), &zero, sizeof zero);
    auto m = a->recv();
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->text, "1");
    EXPECT_EQ(a->missed_count(), 1u);
    EXPECT_EQ(receive_texts(*b, 2), (std::vector<std::string>{"0", "1"}));
}

// A publisher that drops (or whose process exits) before its subscribers
// read leaves them what it wrote; a spilled message, whose slot it gave
// back, is counted as missed.
TEST(Fanout, APublisherThatDropsBeforeItsSubscribersReadLeavesThemItsMessages) {
    const std::string name = test::unique_name("fanout_gone");
    std::optional<Topic<Note>> a, b;
    ASSERT_TRUE(open_attached_pair(name, a, b));
    {
        auto pub = std::move(Topic<Note>::with_capacity(name, 4).value());
        pub.send(Note{"0"});
        pub.send(Note{"1"});
        pub.send(Note{spilled_text(2)});
        pub.send(Note{"3"});
    }
    for (auto* sub : {&*a, &*b}) {
        EXPECT_EQ(receive_texts(*sub, 3), (std::vector<std::string>{"0", "1", "3"}));
        EXPECT_EQ(sub->missed_count(), 1u);
    }
    // Once read, the next publisher that drops leaves no endpoint marked.
    {
        auto pub = std::move(Topic<Note>::with_capacity(name, 4).value());
        pub.send(Note{"4"});
        for (auto* sub : {&*a, &*b}) EXPECT_EQ(receive_texts(*sub, 1), (std::vector<std::string>{"4"}));
    }
    EXPECT_EQ(a->ring().fanout()->control().live_publishers.load(), 0u);
}

// What a subscriber that joins alone reads, as publishers were killed,
// restarted and joined at every moment.
struct JoinBoard {
    std::atomic<int> subscribed{0};
    std::atomic<int> killed_index[2] = {-1, -1};
    std::atomic<int> joined{0};
    std::atomic<int> joined_index{-1};
    std::atomic<int> go{0};
    std::atomic<int> received{0};
    std::atomic<int> numbers[16] = {};
    std::atomic<uint64_t> missed{0};
};

// Two subscriber processes are killed with unread messages in their
// channels while the topic is in fan-out mode; a third joins alone, takes
// over one of their endpoints and moves the topic back to the ring, where
// it is offered the backlog from where the subscribers stood. A publisher's
// send that began before that switch still writes to the new subscriber's
// channel. The new subscriber receives each message once and in the order
// sent: the backlog first, then what reached its channel, then the ring;
// nothing its endpoint's former holder left unread.
TEST(Fanout, ASubscriberJoiningAloneGetsTheBacklogBeforeWhatReachedItsChannelAsItJoined) {
    const std::string name = test::unique_name("fanout_join");
    auto pub = std::move(Topic<Note>::with_capacity(name, 8).value());
    pub.send(Note{"0"});  // on the ring: no subscriber yet
    test::Shared<JoinBoard> board;
    std::optional<test::Children> killed(std::in_place);
    for (int i = 0; i < 2; ++i) {
        killed->spawn([&, i] {
            auto t = Topic<Note>::with_capacity(name, 8);
            if (!t.ok() || !attach_subscriber(*t)) return 3;
            board->killed_index[i].store(static_cast<int>(*t->ring().fanout()->subscriber()));
            board->subscribed.fetch_add(1);
            test::wait_for(board->go, 1, 60s);  // killed before
            return 0;
        });
    }
    ASSERT_TRUE(test::wait_for(board->subscribed, 2, 15s));
    // Placed in the ring by the publisher before it looked at the new epoch.
    ASSERT_TRUE(dispatch::send_mp_serde(pub.ring(), Note{"1"}));
    ASSERT_TRUE(dispatch::send_mp_serde(pub.ring(), Note{"2"}));
    pub.send(Note{"3"});  // to both channels, unread
    ASSERT_EQ(pub.ring().local().backend_mode, kModeFanoutShm);
    killed.reset();  // SIGKILL

    test::Children joiner;
    joiner.spawn([&] {
        auto t = Topic<Note>::with_capacity(name, 8);
        if (!t.ok()) return 2;
        auto note = [&](const std::optional<Note>& m) {
            if (m && board->received.load() < 16) board->numbers[board->received.fetch_add(1)].store(std::stoi(m->text));
        };
        note(t->recv());  // joins
        if (t->ring().held_fanout() == nullptr || !t->ring().held_fanout()->subscriber()) return 3;
        board->joined_index.store(static_cast<int>(*t->ring().held_fanout()->subscriber()));
        board->joined.store(1);
        if (!test::wait_for(board->go, 1, 15s)) return 4;
        for (int empty = 0; empty < 8;) {
            auto m = t->recv();
            empty = m ? 0 : empty + 1;
            note(m);
        }
        board->missed.store(t->missed_count());
        return 0;
    });
    ASSERT_TRUE(test::wait_for(board->joined, 1, 15s));
    EXPECT_NE(pub.ring().header().backend_mode.load(), kModeFanoutShm);
    // A send that took the fan-out routine before the switch: it writes to
    // the new subscriber's channel. The next send follows the switch.
    ASSERT_TRUE(dispatch::send_fanout_shm(pub.ring(), Note{"4"}));
    pub.send(Note{"5"});
    EXPECT_NE(pub.ring().local().backend_mode, kModeFanoutShm);
    board->go.store(1);
    for (int code : joiner.wait_all()) EXPECT_EQ(code, 0);

    const int joined = board->joined_index.load();
    EXPECT_TRUE(joined == board->killed_index[0].load() || joined == board->killed_index[1].load()) << joined;
    std::vector<int> got;
    for (int i = 0; i < board->received.load(); ++i) got.push_back(board->numbers[i].load());
    // "0" may have been read, and the subscribers' position moved past it,
    // before the killed ones were.
    if (!got.empty() && got.front() == 0) got.erase(got.begin());
    EXPECT_EQ(got, (std::vector<int>{1, 2, 4, 5}));
    EXPECT_EQ(board->missed.load(), 0u);
}

// In fan-out mode a ring position stands claimed and unwritten, just after
// the switch, and behind it a publisher that had not yet followed the switch
// placed a message before it wrote its next one to the channels. Its writer
// may still write it (of another pid namespace, stopped as it placed it, and
// its place taken back by its lease: the place's claim line keeps the
// position): the subscriber gets the channel message after a little while,
// and passes over what stood in the ring behind the held slot, counting it,
// and lets the held position go, not counted (its writer had not marked it,
// and would place its message again). Its writer was killed (its claim line
// names the position, its process has ended): the position holds nobody
// back, and is let go, not counted (its writer never marked it), and the
// subscriber gets the older message, then the channel's. It never gets the
// older message after the newer one.
enum class RingHolder : uint8_t { KeptForAFormerHolder, Killed };
class FanoutRingSlot : public ::testing::TestWithParam<RingHolder> {};

struct ClaimBoard {
    std::atomic<int> claimed{0};
    std::atomic<pid_t> pid{0};
};

TEST_P(FanoutRingSlot, LeftUnwrittenHoldsTheChannelsBackOnlyWhileItsWriterMayWriteIt) {
    const bool killed = GetParam() == RingHolder::Killed;
    const std::string name = test::unique_name("fanout_dead_slot");
    std::optional<Topic<Note>> a, b;
    auto pub = open_pair_and_publisher(name, a, b);
    TopicHeader& h = pub.ring().header();
    h.lease_ms.store(1000);  // the channels are held back for less
    test::Shared<ClaimBoard> board;
    test::Children children;
    if (killed) {
        children.spawn([&] {
            auto t = std::move(Topic<Note>::with_capacity(name, 4).value());
            if (!t.ring().ensure_role(true).ok()) return 3;
            uint64_t p = h.head.load();
            while (!dispatch::claim_position(t.ring().local(), p)) {
            }
            board->pid.store(::getpid());
            board->claimed.store(1);
            for (;;) ::pause();
        });
        ASSERT_TRUE(test::wait_for(board->claimed, 1));
        ::kill(board->pid.load(), SIGKILL);
        // Once it has ended (left unreaped: the children are waited for last).
        siginfo_t ended{};
        ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(board->pid.load()), &ended, WEXITED | WNOWAIT), 0);
    } else {
        uint8_t free_place = 0;
        while (h.participants[free_place].state.load() != kParticipantFree) ++free_place;
        claim_lines(h)[free_place].left.store(h.head.fetch_add(1) + 1);
    }
    ASSERT_TRUE(dispatch::send_mp_serde(pub.ring(), Note{"1"}));  // placed as before the switch
    pub.send(Note{"2"});                                           // to the channels
    std::vector<std::string> got;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // Until the channel message came and what stood behind the unwritten
    // slot was read or passed over.
    while (std::chrono::steady_clock::now() < deadline &&
           !(std::find(got.begin(), got.end(), "2") != got.end() &&
             (std::find(got.begin(), got.end(), "1") != got.end() || a->missed_count() >= 1))) {
        if (auto m = a->recv()) got.push_back(m->text);
    }
    if (killed) {
        EXPECT_EQ(got, (std::vector<std::string>{"1", "2"}));
        EXPECT_EQ(a->missed_count(), 0u);
    } else {
        EXPECT_EQ(got, (std::vector<std::string>{"2"}));
        EXPECT_EQ(a->missed_count(), 1u);  // the older message behind the held slot
    }
}

INSTANTIATE_TEST_SUITE_P(Writers, FanoutRingSlot, ::testing::Values(RingHolder::KeptForAFormerHolder, RingHolder::Killed),
                         [](const auto& info) {
                             return info.param == RingHolder::Killed ? "Killed" : "KeptForAFormerHolder";
                         });

// In fan-out mode two writers that had not followed the switch stop one
// after the other at one ring slot: the first inside its copy of a message
// into it, the second as it took the position of that slot a lap later,
// before it marked it. The subscriber passes the second one's position over
// while the first still holds the slot, once it held it back for the lease
// (reading the ring), or at once as it takes a message from its channels
// (passing over what the ring still held unread): it lets the position go,
// not counted. The second, resumed while the first is still stopped, finds
// the slot held and sends its message again, which the subscriber receives:
// that message is received once and not counted; only the first one's is.
enum class PassedOver : uint8_t { InTheRing, AfterAChannelMessage };
class FanoutRingDoubleStop : public ::testing::TestWithParam<PassedOver> {};

struct DoubleStopBoard {
    std::atomic<int64_t> first_at{-1};
    std::atomic<int64_t> second_at{-1};
    std::atomic<pid_t> first{0};
    std::atomic<pid_t> second{0};
    std::atomic<int> wrote{-1};  // the second writer wrote its position (1), or sent again (0)
};
// The first writer stops inside its copy, once it marked its slot.
void stop_inside_the_copy(StopPoint p) noexcept {
    if (p != StopPoint::SendSlotMarked) return;
    ::raise(SIGSTOP);
}

// Claims the next ring position with the many-producer routine's own step
// (the ring is never full to it).
uint64_t claim_next(RingTopic& r) {
    uint64_t p = r.local().header->head.load();
    while (!dispatch::claim_position(r.local(), p)) {
    }
    return p;
}

// Writes `text` at claimed position `p` as the routine does; false when it
// may not (it wrote nothing).
bool write_claimed(RingTopic& r, uint64_t p, const std::string& text) {
    const Note n{text};
    const bool wrote = dispatch::write_serde(r, p, dispatch::SerdePlacement::Inline, SpillRecord{}, Encoding::of(n));
    dispatch::done_placing(r.local());
    return wrote;
}

TEST_P(FanoutRingDoubleStop, TheSecondOnesMessageIsReceivedOnceAndNotCounted) {
    const bool at_once = GetParam() == PassedOver::AfterAChannelMessage;
    const std::string name = test::unique_name("fanout_double_stop");
    std::optional<Topic<Note>> a, b;
    auto pub = open_pair_and_publisher(name, a, b);
    TopicHeader& h = pub.ring().header();
    h.lease_ms.store(300);
    const uint64_t capacity = h.capacity.load();
    test::Shared<DoubleStopBoard> board;
    test::Children children;
    children.spawn([&] {
        auto t = std::move(Topic<Note>::with_capacity(name, 4).value());
        if (!t.ring().ensure_role(true).ok()) return 3;
        const uint64_t p = claim_next(t.ring());
        board->first_at.store(static_cast<int64_t>(p));
        board->first.store(::getpid());
        set_stop_hook(stop_inside_the_copy);
        return write_claimed(t.ring(), p, "first") ? 0 : 4;
    });
    ASSERT_TRUE(test::wait_until([&] { return board->first.load() != 0; }, 10s));
    const pid_t first = board->first.load();
    ASSERT_TRUE(test::came_to_a_stop(first));
    // The rest of the first one's lap, placed in the ring.
    for (uint64_t k = 1; k < capacity; ++k) write_claimed(pub.ring(), claim_next(pub.ring()), std::to_string(k));
    if (at_once) pub.send(Note{"channel"});
    children.spawn([&] {
        auto t = std::move(Topic<Note>::with_capacity(name, 4).value());
        if (!t.ring().ensure_role(true).ok()) return 3;
        const uint64_t p = claim_next(t.ring());
        board->second_at.store(static_cast<int64_t>(p));
        board->second.store(::getpid());
        ::raise(SIGSTOP);
        const bool wrote = write_claimed(t.ring(), p, "second");
        if (!wrote) t.send(Note{"second"});
        board->wrote.store(wrote ? 1 : 0);
        return 0;
    });
    ASSERT_TRUE(test::wait_until([&] { return board->second.load() != 0; }, 10s));
    ASSERT_TRUE(test::came_to_a_stop(board->second.load()));
    const auto second_at = static_cast<uint64_t>(board->second_at.load());
    EXPECT_EQ(second_at, static_cast<uint64_t>(board->first_at.load()) + capacity);
    std::vector<std::string> got;
    // Until the subscriber passed the second one's position over.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline && a->ring().local().tail <= second_at) {
        if (auto m = a->recv()) got.push_back(m->text);
    }
    ASSERT_GT(a->ring().local().tail, second_at);
    // The second resumes while the first still holds the slot.
    ::kill(board->second.load(), SIGCONT);
    ASSERT_TRUE(test::wait_until([&] { return board->wrote.load() != -1; }, 10s));
    EXPECT_EQ(board->wrote.load(), 0);
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until &&
           std::find(got.begin(), got.end(), "second") == got.end()) {
        if (auto m = a->recv()) got.push_back(m->text);
    }
    ::kill(first, SIGCONT);
    for (int code : children.wait_all()) EXPECT_EQ(code, 0);
    while (auto m = a->recv()) got.push_back(m->text);
    // The first one's message counted (the second one's claim lapped the
    // subscriber there), the ring's read, then the channel's, and the second
    // one's message once.
    std::vector<std::string> want;
    for (uint64_t k = 1; k < capacity; ++k) want.push_back(std::to_string(k));
    if (at_once) want.push_back("channel");
    want.push_back("second");
    EXPECT_EQ(got, want);
    EXPECT_EQ(a->missed_count(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Subscribers, FanoutRingDoubleStop,
                         ::testing::Values(PassedOver::InTheRing, PassedOver::AfterAChannelMessage),
                         [](const auto& info) {
                             return info.param == PassedOver::InTheRing ? "InTheRing" : "AfterAChannelMessage";
                         });

// A subscriber alone on the ring has not read two messages when a second
// subscriber process moves the topic to fan-out; the publisher writes two
// more to the channels; the second one is killed and the next claim takes
// the topic back to the ring, where the publisher places two more. The
// first subscriber, which made no call all that while, gets the six in the
// order sent: what the ring held from before the fan-out period before what
// its channels got in it.
TEST(Fanout, ASubscriberThatMissedAWholeFanoutPeriodGetsEveryMessageInOrder) {
    const std::string name = test::unique_name("fanout_missed");
    std::optional<Topic<Note>> a;
    open_subscriber_on_own_thread(name, a);
    auto pub = std::move(Topic<Note>::with_capacity(name, 8).value());
    for (int k = 0; k < 2; ++k) pub.send(Note{fmt::format("{}", k)});
    test::Shared<Board> board;
    std::optional<test::Children> second(std::in_place);
    second->spawn([&] {
        auto t = Topic<Note>::with_capacity(name, 8);
        if (!t.ok() || !attach_subscriber(*t)) return 3;
        board->ready.store(1);
        test::wait_for(board->release, 1, 60s);  // killed before
        return 0;
    });
    ASSERT_TRUE(test::wait_for(board->ready, 1, 15s));
    for (int k = 2; k < 4; ++k) pub.send(Note{fmt::format("{}", k)});
    ASSERT_EQ(pub.ring().local().backend_mode, kModeFanoutShm);
    second.reset();  // SIGKILL
    // What the next claim of any participant does.
    TopicHeader& h = pub.ring().header();
    h.reap_ended_participants_now(monotonic_ms());
    ASSERT_EQ(BackendMigrator(h).migrate_to_optimal().result, MigrationResult::Migrated);
    for (int k = 4; k < 6; ++k) pub.send(Note{fmt::format("{}", k)});
    EXPECT_NE(pub.ring().local().backend_mode, kModeFanoutShm);
    EXPECT_EQ(receive_texts(*a, 6), (std::vector<std::string>{"0", "1", "2", "3", "4", "5"}));
    EXPECT_EQ(a->missed_count(), 0u);
}

// A step of a scripted run of a topic whose mode changes under a
// subscriber (FanoutOrder): what its publisher, a second subscriber process
// or the subscriber itself does next.
enum class Step : uint8_t {
    Send,      // the publisher sends the next message
    RingSend,  // the next message goes to the ring as from a publisher that has not followed the switch to fan-out
    LateSend,  // the next message goes to the channels, from a send that took the fan-out routine before the topic
               // left fan-out
    Join,      // a second subscriber process joins: the topic fans out
    Leave,     // it is killed, and the next claim takes the topic out of fan-out
    LeaveUnderWay,  // it is killed, and a migration out of fan-out has taken the lock and read the head
    Commit,         // that migration commits the mode and the epoch
    Receive,        // the subscriber receives once
};

struct OrderCase {
    const char* name;
    std::vector<Step> steps;
};
void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

class FanoutOrder : public ::testing::TestWithParam<OrderCase> {};

// A subscriber that joined first, alone on the ring, receives every message
// of the publisher once and in the order sent, whatever the topic's mode did
// between its calls and while the publisher followed it.
TEST_P(FanoutOrder, ASubscriberGetsEachMessageOnceInTheOrderSent) {
    const std::string name = test::unique_name("fanout_order");
    std::optional<Topic<Note>> a;
    std::thread([&] {
        a.emplace(std::move(Topic<Note>::with_capacity(name, 16).value()));
        (void)a->recv();
    }).join();
    auto pub = std::move(Topic<Note>::with_capacity(name, 16).value());
    TopicHeader& h = pub.ring().header();
    test::Shared<Board> board;
    std::optional<test::Children> second;
    int sent = 0;
    int joined = 0;
    std::vector<std::string> got;
    auto leave = [&] {
        second.reset();  // SIGKILL
        h.reap_ended_participants_now(monotonic_ms());
    };
    for (Step step : GetParam().steps) {
        const Note next{fmt::format("{}", sent)};
        switch (step) {
            case Step::Send: pub.send(next); break;
            case Step::RingSend: ASSERT_TRUE(dispatch::send_mp_serde(pub.ring(), next)); break;
            case Step::LateSend: ASSERT_TRUE(dispatch::send_fanout_shm(pub.ring(), next)); break;
            case Step::Join:
                second.emplace();
                second->spawn([&] {
                    auto t = Topic<Note>::with_capacity(name, 16);
                    if (!t.ok() || !attach_subscriber(*t)) return 3;
                    board->ready.fetch_add(1);
                    test::wait_for(board->release, 1, 60s);  // killed before
                    return 0;
                });
                ASSERT_TRUE(test::wait_for(board->ready, ++joined, 15s));
                ASSERT_EQ(h.backend_mode.load(), kModeFanoutShm);
                break;
            case Step::Leave:
                leave();
                ASSERT_EQ(BackendMigrator(h).migrate_to_optimal().result, MigrationResult::Migrated);
                break;
            case Step::LeaveUnderWay:
                leave();
                h.migration_lock.store(1);
                h.fanout_exit_head.store(h.head.load());
                break;
            case Step::Commit:
                h.backend_mode.store(optimal_backend_mode(h));
                h.epoch.fetch_add(1);
                h.migration_lock.store(0);
                break;
            case Step::Receive:
                if (auto m = a->recv()) got.push_back(m->text);
                break;
        }
        if (step == Step::Send || step == Step::RingSend || step == Step::LateSend) ++sent;
    }
    for (int empty = 0; empty < 8;) {
        auto m = a->recv();
        empty = m ? 0 : empty + 1;
        if (m) got.push_back(m->text);
    }
    std::vector<std::string> want;
    for (int k = 0; k < sent; ++k) want.push_back(fmt::format("{}", k));
    EXPECT_EQ(got, want);
    EXPECT_EQ(a->missed_count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, FanoutOrder,
    ::testing::Values(
        // Ring messages, a fan-out period, ring messages, another fan-out
        // period and ring messages again, with no receive between.
        OrderCase{"TwoWholeFanoutPeriodsBetweenTwoReceives",
                  {Step::Send, Step::Send, Step::Join, Step::Send, Step::Send, Step::Leave, Step::Send, Step::Send,
                   Step::Join, Step::Send, Step::Send, Step::Leave, Step::Send, Step::Send}},
        // The subscriber last received in fan-out mode; the topic left it and
        // came back while the publisher sent in each mode.
        OrderCase{"AWholeRingPeriodBetweenTwoReceivesInFanout",
                  {Step::Join, Step::Receive, Step::Send, Step::Leave, Step::Send, Step::Join, Step::Send}},
        // The subscriber received after the topic left fan-out; then a send
        // that had taken the fan-out routine before wrote to its channel, and
        // the publisher's next send followed the switch before the topic
        // fanned out again.
        OrderCase{"AChannelMessageWrittenAfterTheTopicLeftFanout",
                  {Step::Join, Step::Send, Step::Leave, Step::Receive, Step::LateSend, Step::Send, Step::Join,
                   Step::Send}},
        // A publisher that had not followed the switch to fan-out placed a
        // message in the ring after a migration out of it read the head, then
        // followed the switch to fan-out before that migration committed.
        OrderCase{"ARingMessagePlacedAsTheTopicLeftFanout",
                  {Step::Send, Step::Join, Step::LeaveUnderWay, Step::RingSend, Step::Send, Step::Commit,
                   Step::Send}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Fanout, APublisherLeftAloneSendsThroughTheRingAndWritesNoChannel) {
    const std::string name = test::unique_name("fanout_alone");
    auto pub = std::move(Topic<Note>::with_capacity(name, 4).value());
    // The subscribers' handles drop once the publisher has followed the topic
    // into fan-out: their live bits clear, their places go back, and the
    // topic goes back to the mode of one subscriber or none.
    std::atomic<int> opened{0}, dropped{0};
    std::atomic<bool> attach{false}, end{false};
    test::JoinedThreads subscribers([&] { end = true; });
    for (int i = 0; i < 2; ++i) {
        subscribers.spawn([&, i] {
            std::optional<Topic<Note>> t(std::move(Topic<Note>::with_capacity(name, 4).value()));
            (void)t->recv();
            ++opened;
            while (!attach) std::this_thread::sleep_for(1ms);
            if (i == 1) EXPECT_TRUE(attach_subscriber(*t));
            t.reset();
            ++dropped;
            while (!end) std::this_thread::sleep_for(1ms);
        });
        while (opened.load() <= i) std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(pub.ring().ensure_role(true).ok());
    ASSERT_NE(pub.ring().fanout(), nullptr);
    attach = true;
    while (dropped.load() < 2) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(pub.ring().header().subscriber_count.load(), 0u);
    EXPECT_EQ(pub.ring().header().backend_mode.load(), kModeSpscShm);
    EXPECT_TRUE(pub.try_send(Note{"nobody"}));
    EXPECT_EQ(pub.ring().header().head.load(), 1u);
    ShmFanoutRing* f = pub.ring().held_fanout();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->control().live_subscribers.load(), 0u);
    const uint32_t p = *f->publisher();
    for (uint32_t s = 0; s < kFanoutEndpoints; ++s) EXPECT_EQ(f->channel_cursors(p, s)->head.load(), 0u);
}

// A channel cursor another process wrote over: the publisher writes on at
// its own position (putting the head right), the subscriber reads on at its
// own, and trusts a head more than a channel ahead only as far as the slots
// show it written (a slot whose spilled message was read shows only the
// position written there): every message sent after arrives, nothing is
// counted.
struct ForgedCursor {
    const char* what;
    bool head;       // else the tail
    int64_t change;  // added to the word
    bool spilled = false;  // the messages are above 4096 bytes once encoded
};

void PrintTo(const ForgedCursor& c, std::ostream* os) { *os << c.what; }

class FanoutForgedCursor : public ::testing::TestWithParam<ForgedCursor> {};

TEST_P(FanoutForgedCursor, TheSubscriberGetsEveryLaterMessageAndCountsNothing) {
    const ForgedCursor c = GetParam();
    const std::string name = test::unique_name("fanout_forged");
    std::optional<Topic<Note>> a, b;
    ASSERT_TRUE(open_attached_pair(name, a, b));
    auto pub = std::move(Topic<Note>::with_capacity(name, 4).value());
    auto text = [&](int k) { return c.spilled ? spilled_text(k % 26) : fmt::format("{}", k); };
    // Each read as it comes: the publisher keeps only its last 4 spilled
    // messages unread.
    for (int k = 0; k < 5; ++k) {
        pub.send(Note{text(k)});
        EXPECT_EQ(receive_texts(*a, 1), std::vector<std::string>{text(k)});
    }
    ShmFanoutRing& f = *a->ring().fanout();
    FanoutChannelHeader& cursors = *f.channel_cursors(*pub.ring().fanout()->publisher(), *f.subscriber());
    auto& word = c.head ? cursors.head : cursors.tail;
    word.store(word.load() + static_cast<uint64_t>(c.change));
    EXPECT_FALSE(a->recv().has_value());
    std::vector<std::string> got, sent;
    for (int k = 5; k < 29; ++k) {
        sent.push_back(text(k));
        pub.send(Note{sent.back()});
        while (auto m = a->recv()) got.push_back(m->text);
    }
    EXPECT_EQ(got, sent);
    EXPECT_EQ(a->missed_count(), 0u);
    EXPECT_EQ(pub.ring().metrics().send_failures.load(), 0u);
    EXPECT_EQ(cursors.head.load(), 29u);
    EXPECT_EQ(cursors.tail.load(), 29u);
}

INSTANTIATE_TEST_SUITE_P(WrittenOver, FanoutForgedCursor,
                         ::testing::Values(ForgedCursor{"head 2^31 ahead", true, int64_t{1} << 31},
                                           ForgedCursor{"head 3 ahead", true, 3},
                                           ForgedCursor{"head 3 back", true, -3},
                                           ForgedCursor{"head 2^31 ahead of spilled messages", true,
                                                        int64_t{1} << 31, true},
                                           ForgedCursor{"tail 2^32 back", false, -(int64_t{1} << 32)},
                                           ForgedCursor{"tail 3 back", false, -3}),
                         [](const auto& info) { return std::to_string(info.index); });

}  // namespace
}  // namespace tavik
