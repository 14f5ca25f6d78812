/*
 * Tests how a topic's shared header tracks the handles that take part in it. ensure_role claims
 * one of 16 participant slots per handle, updates the publisher and subscriber counts, chooses a
 * backend mode from those counts and the message kind, and raises the epoch. Each handle then
 * derives its send and receive routines and ring addresses from that mode and the slot layout.
 * Lease deadlines let a later claimant take back the slot of a process that died, while a live
 * holder keeps its slot, across threads, forked children and killed processes.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <barrier>
#include <bit>
#include <thread>
#include <vector>

#include "support/test_env.hpp"
#include "open_topic.hpp"
#include "test_messages.hpp"
#include "topic/fanout_region.hpp"
#include "topic/live_topics.hpp"
#include "topic/mono_time.hpp"
#include "topic/topic.hpp"

namespace tavik {
namespace {

using namespace std::chrono_literals;
using test::CmdVel16;
using test::Note;

using test::open_topic;

TEST(EnsureRole, SameHandlePublishesAndSubscribesThroughOneSlot) {
    auto t = open_topic<CmdVel16>(test::unique_name("both"));
    auto& ring = t.ring();
    // Publisher only: a send routine is chosen, but there is no receive routine until a subscriber
    // role is added.
    ASSERT_TRUE(ring.ensure_role(true).ok());
    EXPECT_EQ(ring.local().role, kRolePublisher);
    EXPECT_EQ(ring.send_routine(), SendRoutine::MpPod);
    EXPECT_EQ(ring.recv_routine(), RecvRoutine::Uninitialized);
    // The subscriber role reuses the handle's existing participant slot rather than claiming a
    // second one, which is why claim_count stays 1 below.
    ASSERT_TRUE(ring.ensure_role(false).ok());
    ASSERT_TRUE(ring.ensure_role(true).ok());  // already held: nothing happens

    auto& h = ring.header();
    const auto& local = ring.local();
    EXPECT_EQ(local.role, kRolePublisher | kRoleSubscriber);
    ASSERT_GE(local.participant_slot, 0);
    EXPECT_EQ(h.participants[local.participant_slot].roles.load(), 3);
    EXPECT_EQ(h.publisher_count.load(), 1u);
    EXPECT_EQ(h.subscriber_count.load(), 1u);
    EXPECT_EQ(h.claim_count.load(), 1u);
    // One publisher and one subscriber: SpscShm, reached by one migration.
    EXPECT_EQ(h.backend_mode.load(), kModeSpscShm);
    EXPECT_EQ(h.epoch.load(), 1u);
    EXPECT_EQ(local.epoch, 1u);
    EXPECT_EQ(local.backend_mode, kModeSpscShm);
    EXPECT_EQ(t.ring().epoch_cell().load(), 1u);
    EXPECT_EQ(ring.metrics().migrations.load(), 1u);
    EXPECT_EQ(ring.send_routine(), SendRoutine::MpPod);
    EXPECT_EQ(ring.recv_routine(), RecvRoutine::MpscPod);
    EXPECT_EQ(local.op_counter, 3u);

    // Ring addresses of the co-located layout.
    auto* base = reinterpret_cast<uint8_t*>(&h);
    EXPECT_EQ(local.capacity, 8u);
    EXPECT_EQ(local.mask, 7u);
    // For a 16-byte plain message each slot is a 64-byte stride holding an 8-byte word and then
    // the payload, so payload_base is slot_area + 8; capacity 8 gives mask 7.
    EXPECT_EQ(local.slot_area, base + kRingOffset);
    EXPECT_EQ(local.payload_base, base + kRingOffset + 8);
    EXPECT_EQ(local.stride, 64u);
}

TEST(EnsureRole, ModesFollowTheCounts) {
    struct Case {
        const char* what;
        bool serialized;
        int publishers, subscribers;
        uint8_t header_mode;
        SendRoutine send;
        RecvRoutine recv;
    };
    // A 1/2 split goes to a broadcast mode, PodShm for plain messages and FanoutShm for serialized
    // ones; 1/1 is SpscShm for both kinds, and two publishers give MpscShm.
    const Case cases[] = {
        {"plain 1/0", false, 1, 0, kModeSpscShm, SendRoutine::MpPod, RecvRoutine::Uninitialized},
        {"plain 2/1", false, 2, 1, kModeMpscShm, SendRoutine::MpPod, RecvRoutine::MpscPod},
        {"plain 1/2", false, 1, 2, kModePodShm, SendRoutine::PodBroadcast, RecvRoutine::PodBroadcast},
        {"serialized 1/1", true, 1, 1, kModeSpscShm, SendRoutine::MpSerde, RecvRoutine::MpscSerde},
        {"serialized 1/2", true, 1, 2, kModeFanoutShm, SendRoutine::Fanout, RecvRoutine::Fanout},
    };
    for (const auto& c : cases) {
        std::string name = test::unique_name("modes");
        // Thread i publishes if i < publishers and subscribes if i < subscribers, so thread 0
        // holds both roles when both counts are nonzero; for "plain 2/1" thread 0 is publisher and
        // subscriber, thread 1 publisher only.
        int threads = std::max(c.publishers, c.subscribers);
        std::vector<std::thread> workers;
        // Main plus every worker: the first phase holds main until all claims are made, the second
        // keeps the workers parked until main has checked.
        std::barrier done(threads + 1);
        std::vector<std::optional<TopicHandle>> handles(threads);
        for (int i = 0; i < threads; ++i) {
            workers.emplace_back([&, i] {
                auto& type = c.serialized ? topic_type_info<Note>() : topic_type_info<CmdVel16>();
                handles[i].emplace(TopicHandle::open(type, name, 8, {}).value());
                if (i < c.publishers) (void)handles[i]->ring().ensure_role(true);
                if (i < c.subscribers) (void)handles[i]->ring().ensure_role(false);
                done.arrive_and_wait();
                done.arrive_and_wait();
            });
        }
        done.arrive_and_wait();
        // The last handle to claim sees the final mode; the others follow its
        // epoch.
        auto& h = handles[0]->ring().header();
        EXPECT_EQ(h.backend_mode.load(), c.header_mode) << c.what;
        EXPECT_EQ(h.publisher_count.load(), static_cast<uint32_t>(c.publishers)) << c.what;
        EXPECT_EQ(h.subscriber_count.load(), static_cast<uint32_t>(c.subscribers)) << c.what;
        auto& ring = handles[0]->ring();
        // Thread 0 may have claimed before later claims changed the mode; handling the epoch
        // change makes its routines match the final mode.
        ring.handle_epoch_change();
        EXPECT_EQ(ring.send_routine(), c.send) << c.what;
        EXPECT_EQ(ring.recv_routine(), c.recv) << c.what;
        done.arrive_and_wait();
        for (auto& w : workers) w.join();
    }
}

// 5000 bytes: too large for a fan-out channel.
struct Huge5000 {
    uint8_t bytes[5000] = {};
    static constexpr std::string_view kTypePath = "tavik::test::Huge5000";
};

TEST(EnsureRole, FanoutModeAttachesTheRegion) {
    auto t = open_topic<Note>(test::unique_name("fanout"));
    auto& ring = t.ring();
    ASSERT_TRUE(ring.ensure_role(false).ok());
    // Forcing fan-out mode in both header and local state, then rebuilding the backend, exercises
    // the fan-out path with a single subscriber.
    ring.header().backend_mode.store(kModeFanoutShm);
    ring.local().backend_mode = kModeFanoutShm;
    ring.initialize_backend();
    EXPECT_EQ(ring.fanout_state(), FanoutState::Attached);
    EXPECT_EQ(ring.local().backend_mode, kModeFanoutShm);
    EXPECT_EQ(ring.recv_routine(), RecvRoutine::Fanout);
    ASSERT_NE(ring.fanout(), nullptr);
}

TEST(EnsureRole, FanoutModeFallsBackAndRetriesLaterForValuesTooLargeForAChannel) {
    auto t = open_topic<Huge5000>(test::unique_name("fanout"));
    auto& ring = t.ring();
    ASSERT_TRUE(ring.ensure_role(false).ok());
    ring.header().backend_mode.store(kModeFanoutShm);
    ring.local().backend_mode = kModeFanoutShm;
    ring.initialize_backend();
    // The region cannot carry this value, so the handle drops to SpscShm locally and receives with
    // MpscPod.
    EXPECT_EQ(ring.fanout_state(), FanoutState::Unavailable);
    EXPECT_EQ(ring.local().backend_mode, kModeSpscShm);
    EXPECT_EQ(ring.recv_routine(), RecvRoutine::MpscPod);
}

// A subscriber whose process ended (or was killed) still holds its
// participant slot; the next participant to claim a role takes it back
// first, so the topic's mode is chosen for the participants that live: one
// publisher and the new subscriber, not two subscribers.
TEST(EnsureRole, AParticipantOfAnEndedProcessIsTakenBackBeforeAClaim) {
    // Each pass uses a fresh topic: first the child returns and its handle is destroyed, then the
    // child kills itself while still holding its subscriber slot.
    for (const bool killed : {false, true}) {
        const std::string name = test::unique_name("ended_sub");
        auto pub = open_topic<Note>(name);
        pub.send(Note{"before"});
        const int rc = test::run_in_child([&] {
            auto sub = Topic<Note>::with_capacity(name, 8);
            if (!sub.ok() || !sub->recv()) return 1;
            if (killed) ::raise(SIGKILL);
            return 0;
        });
        ASSERT_EQ(rc, killed ? 128 + SIGKILL : 0);
        // One that ended gave its place back as its handle went; a killed
        // one counts until a claim.
        EXPECT_EQ(pub.ring().header().subscriber_count.load(), killed ? 1u : 0u);
        auto sub = open_topic<Note>(name);
        ASSERT_TRUE(sub.ring().ensure_role(false).ok());
        EXPECT_EQ(sub.ring().header().subscriber_count.load(), 1u) << killed;
        EXPECT_EQ(sub.ring().header().backend_mode.load(), kModeSpscShm) << killed;
        // Its fan-out endpoint is the new one's: given up as it exited, or
        // claimed again once its killed holder let go of the lock file.
        ASSERT_NE(sub.ring().held_fanout(), nullptr);
        // One bit set in the live-subscriber mask: only the new subscriber.
        EXPECT_EQ(std::popcount(sub.ring().held_fanout()->control().live_subscribers.load()), 1) << killed;
        pub.send(Note{"after"});
        std::vector<std::string> got;
        while (auto m = sub.recv()) got.push_back(m->text);
        ASSERT_FALSE(got.empty()) << killed;
        EXPECT_EQ(got.back(), "after");
    }
}

// A handle whose place was taken on a thread that has ended (used by other
// threads since) keeps that place however old its lease: a claim finds
// every place held while all 16 such handles live, and gets the place of
// one at once when it is dropped.
TEST(EnsureRole, AHandleOutlivingItsThreadKeepsItsPlace) {
    const std::string name = test::unique_name("kept_place");
    std::vector<std::optional<Topic<CmdVel16>>> handles(16);
    // All 16 handles claim as subscribers, one per participant slot.
    for (auto& handle : handles) test::take_part(handle, name, false);
    TopicHeader& h = handles[0]->ring().header();
    for (auto& handle : handles) ASSERT_GE(handle->ring().local().participant_slot, 0);
    // A deadline of 1 is long past, so only the holders being alive can keep their slots.
    for (auto& p : h.participants) p.deadline_ms.store(1);  // every lease has run out
    auto claim = [&] {
        std::optional<Topic<CmdVel16>> late;
        test::take_part(late, name, true);
        return late->ring().local().participant_slot;
    };
    // -1: the seventeenth claim gets no participant slot.
    EXPECT_EQ(claim(), -1);
    const int dropped = handles[9]->ring().local().participant_slot;
    // Destroying a handle frees its slot and lowers the subscriber count at once, so the next
    // claim lands in exactly that slot.
    handles[9].reset();
    EXPECT_EQ(h.participants[dropped].state.load(), kParticipantFree);
    EXPECT_EQ(h.subscriber_count.load(), 15u);
    EXPECT_EQ(claim(), dropped);
}

TEST(EnsureRole, LateSubscriberStartsOneRingBehind) {
    auto t = open_topic<CmdVel16>(test::unique_name("late"), 1024);
    auto& h = t.ring().header();
    // As if 10000 messages had already been published.
    h.head.store(10'000);
    ASSERT_TRUE(t.ring().ensure_role(false).ok());
    EXPECT_EQ(t.ring().local().head, 10'000u);
    // tail = head - capacity = 10000 - 1024 = 8976: a new subscriber starts a full ring behind the
    // head, and the shared tail moves with it.
    EXPECT_EQ(t.ring().local().tail, 10'000u - 1024u);
    EXPECT_EQ(h.tail.load(), 10'000u - 1024u);
}

TEST(EnsureRole, SplitAndSerializedRingAddresses) {
    auto cam = open_topic<test::CameraInfo368>(test::unique_name("split"), 16);
    ASSERT_TRUE(cam.ring().ensure_role(true).ok());
    auto* base = reinterpret_cast<uint8_t*>(&cam.ring().header());
    EXPECT_EQ(cam.ring().local().slot_area, base + kRingOffset);
    // Split layout for a 368-byte message: 16 eight-byte words (128 bytes) come first, then the
    // payloads; stride is 0 here, unlike the 64 of the co-located layout.
    EXPECT_EQ(cam.ring().local().payload_base, base + kRingOffset + 8 * 16);
    EXPECT_EQ(cam.ring().local().stride, 0u);
    EXPECT_EQ(cam.ring().local().slot_size, 368u);

    auto note = open_topic<Note>(test::unique_name("serialized"), 4);
    ASSERT_TRUE(note.ring().ensure_role(false).ok());
    base = reinterpret_cast<uint8_t*>(&note.ring().header());
    // Serialized messages also use the split layout: 4 words (32 bytes) precede the payloads,
    // slots are 8192 bytes when no size is given, and plain is 0.
    EXPECT_EQ(note.ring().local().payload_base, base + kRingOffset + 8 * 4);
    EXPECT_EQ(note.ring().local().slot_size, 8192u);
    EXPECT_EQ(note.ring().local().plain, 0);
}

TEST(EnsureRole, RoleEventsAreRecordedOncePerDirection) {
    std::string name = test::unique_name("events");
    auto a = open_topic<CmdVel16>(name);
    auto b = open_topic<CmdVel16>(name);
    std::vector<TopicLifecycleEvent> seen;
    set_topic_lifecycle_hook([&](const TopicLifecycleEvent& e) { seen.push_back(e); });
    ASSERT_TRUE(a.ring().ensure_role(true).ok());
    // The second claim runs on another thread while the hook is still set, and still reaches it.
    std::thread([&] { ASSERT_TRUE(b.ring().ensure_role(true).ok()); }).join();
    set_topic_lifecycle_hook({});
    auto record = live_topic(name);
    ASSERT_TRUE(record.has_value());
    // Both publisher handles fold into one role entry of the live-topic record, which counts two
    // handles.
    ASSERT_EQ(record->roles.size(), 1u);
    EXPECT_TRUE(record->roles[0].publisher);
    EXPECT_EQ(record->handles, 2u);
    EXPECT_EQ(seen.size(), 2u);  // both events reach the observer
}

TEST(LeaseRefresh, RenewsOnlyInTheSecondHalf) {
    auto t = open_topic<CmdVel16>(test::unique_name("lease"));
    auto& ring = t.ring();
    ASSERT_TRUE(ring.ensure_role(true).ok());
    auto& deadline = ring.header().participants[ring.local().participant_slot].deadline_ms;

    uint64_t now = monotonic_ms();
    // With a 5000 ms lease, renewal happens only once less than half (2500 ms) remains; 4000 ms
    // left is not due.
    deadline.store(now + 4000);  // first half of a 5000 ms lease: kept
    ring.refresh_lease_if_due();
    EXPECT_EQ(deadline.load(), now + 4000);

    deadline.store(now + 2000);  // second half: renewed to now + 5000
    ring.refresh_lease_if_due();
    EXPECT_GE(deadline.load(), now + 5000);
    EXPECT_LE(deadline.load(), monotonic_ms() + 5000);

    deadline.store(0);  // no deadline counts as expired
    ring.refresh_lease_if_due();
    EXPECT_GE(deadline.load(), now + 5000);

    ring.header().lease_ms.store(0);  // 0 is read as 5000
    deadline.store(now + 3000);
    // 3000 ms left is above the 2500 ms halfway mark, so nothing is renewed.
    ring.refresh_lease_if_due();
    EXPECT_EQ(deadline.load(), now + 3000);
}

TEST(LeaseRefresh, HandleWithoutASlotDoesNothing) {
    auto t = open_topic<CmdVel16>(test::unique_name("noslot"));
    // No role was claimed, so there is no participant slot whose deadline could be written; every
    // deadline stays 0.
    t.ring().refresh_lease_if_due();
    for (auto& p : t.ring().header().participants) EXPECT_EQ(p.deadline_ms.load(), 0u);
}

// Two processes open one topic, claim roles and see each other in the header.
TEST(TwoProcesses, ClaimsAreVisibleAcrossProcesses) {
    std::string name = test::unique_name("xproc");
    auto mine = open_topic<CmdVel16>(name);
    // to_parent carries the child's claim result; to_child tells it when to exit, so its handle
    // stays alive while the parent checks.
    int to_child[2], to_parent[2];
    ASSERT_EQ(::pipe(to_child), 0);
    ASSERT_EQ(::pipe(to_parent), 0);
    pid_t child = ::fork();
    if (child == 0) {
        auto theirs = Topic<CmdVel16>::with_capacity(name, 8);
        char ok = theirs.ok() && theirs->ring().ensure_role(true).ok() ? 1 : 0;
        (void)::write(to_parent[1], &ok, 1);
        char go;
        (void)::read(to_child[0], &go, 1);  // hold the handle until told
        ::_exit(0);
    }
    char ok = 0;
    ASSERT_EQ(::read(to_parent[0], &ok, 1), 1);
    ASSERT_EQ(ok, 1);

    auto& h = mine.ring().header();
    EXPECT_EQ(h.publisher_count.load(), 1u);
    EXPECT_FALSE(h.is_same_process());
    bool found = false;
    for (auto& p : h.participants)
        found |= p.state.load() == kParticipantActive && p.pid.load() == static_cast<uint32_t>(child) && p.roles.load() == 1;
    EXPECT_TRUE(found);

    ASSERT_TRUE(mine.ring().ensure_role(false).ok());
    EXPECT_EQ(h.subscriber_count.load(), 1u);
    // Across processes one publisher and one subscriber still give SpscShm; this handle records
    // that it does not share a process and receives with MpscPod.
    EXPECT_EQ(h.backend_mode.load(), kModeSpscShm);
    EXPECT_EQ(mine.ring().local().same_process, 0);
    EXPECT_EQ(mine.ring().recv_routine(), RecvRoutine::MpscPod);

    char go = 1;
    (void)::write(to_child[1], &go, 1);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Sixteen processes hold every participant slot; the seventeenth claimant is
// refused until a killed holder's lease has run out.
TEST(TwoProcesses, SeventeenthProcessWaitsForAKilledHoldersLease) {
    std::string name = test::unique_name("seventeen");
    auto mine = open_topic<CmdVel16>(name);
    // A 100 ms lease lets the killed holder's slot expire within the later 250 ms sleep.
    mine.ring().header().lease_ms.store(100);
    std::vector<pid_t> children;
    // However the test ends, a failed ASSERT included, no child outlives it.
    struct KillChildren {
        std::vector<pid_t>& pids;
        ~KillChildren() {
            for (pid_t p : pids) {
                if (p <= 0) continue;
                ::kill(p, SIGKILL);
                ::waitpid(p, nullptr, 0);
            }
        }
    } const kill_children{children};
    for (int i = 0; i < 16; ++i) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        pid_t pid = ::fork();
        if (pid == 0) {
            auto t = Topic<CmdVel16>::with_capacity(name, 8);
            // Child 3 takes the subscriber role and the rest publish: 15 publishers and 1
            // subscriber fill all 16 slots.
            char ok = t.ok() && t->ring().ensure_role(i != 3).ok() ? 1 : 0;
            (void)::write(fds[1], &ok, 1);
            // Children sleep at most 300 x 100 ms = 30 s before exiting.
            for (int s = 0; s < 300; ++s) ::usleep(100'000);  // bounded: killed long before
            ::_exit(0);
        }
        char ok = 0;
        ASSERT_EQ(::read(fds[0], &ok, 1), 1);
        ::close(fds[0]);
        ::close(fds[1]);
        children.push_back(pid);
        ASSERT_EQ(ok, 1) << "child " << i;
    }
    auto& h = mine.ring().header();
    EXPECT_EQ(h.publisher_count.load(), 15u);
    EXPECT_EQ(h.subscriber_count.load(), 1u);

    // All 16 slots are held by running children, so the claim fails and this handle takes no role.
    auto refused = mine.ring().ensure_role(true);
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().to_string().find("No available participant slots (16/16 active)"), std::string::npos)
        << refused.error().to_string();
    EXPECT_EQ(mine.ring().local().role, 0);

    ::kill(children[3], SIGKILL);
    ::waitpid(children[3], nullptr, 0);
    children[3] = -1;  // reaped: its pid may be another process's by now
    std::this_thread::sleep_for(250ms);
    // The killed subscriber's slot has expired and is taken: publishers 15 + 1 = 16, subscribers
    // back to 0.
    ASSERT_TRUE(mine.ring().ensure_role(true).ok());
    EXPECT_EQ(h.publisher_count.load(), 16u);
    EXPECT_EQ(h.subscriber_count.load(), 0u);
}

}  // namespace
}  // namespace tavik
