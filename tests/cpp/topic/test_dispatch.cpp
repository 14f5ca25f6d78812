// Slot routine edge cases: the single consumer's tail publication, a lapped
// broadcast reader, the competing-consumer routines of a header found in mode
// 8, and the spread of a new epoch to the other handles of a process.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "support/test_env.hpp"
#include "open_topic.hpp"
#include "test_messages.hpp"
#include "topic/dispatch_pod.hpp"
#include "topic/dispatch_serde.hpp"
#include "topic/stop_point.hpp"
#include "topic/topic.hpp"

namespace tavik {
namespace {

using test::CmdVel16;
using test::Note;

using test::open_topic;

// A handle opened and given a role on a thread of its own, so that it holds
// its own participant slot.
template <class T>
std::optional<Topic<T>> participant(const std::string& name, uint32_t capacity, bool publisher,
                                    std::optional<uint64_t> slot = {}) {
    std::optional<Topic<T>> t;
    std::thread([&] {
        t.emplace(open_topic<T>(name, capacity, slot));
        (void)t->ring().ensure_role(publisher);
    }).join();
    return t;
}

CmdVel16 cmd(int i) { return CmdVel16{static_cast<double>(i), 0}; }

TEST(SingleConsumer, TailIsPublishedOnceEveryHalfRing) {
    struct Case {
        uint32_t capacity;
        int reads_before_room;  // receives after which the producer has room again
    };
    const Case cases[] = {{8, 4}, {2, 1}, {1, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.capacity);
        std::string name = test::unique_name("half");
        auto pub = open_topic<CmdVel16>(name, c.capacity);
        auto sub = open_topic<CmdVel16>(name, c.capacity);
        ASSERT_FALSE(sub.recv().has_value());
        for (uint32_t i = 0; i < c.capacity; ++i) ASSERT_TRUE(pub.try_send(cmd(static_cast<int>(i))));
        EXPECT_FALSE(pub.try_send(cmd(100)));
        for (int r = 1; r <= c.reads_before_room; ++r) {
            ASSERT_TRUE(sub.recv().has_value());
            if (r < c.reads_before_room) {
                EXPECT_FALSE(pub.try_send(cmd(100))) << "after " << r << " reads";
            }
        }
        EXPECT_EQ(sub.ring().header().tail.load(), static_cast<uint64_t>(c.reads_before_room));
        EXPECT_TRUE(pub.try_send(cmd(100)));
    }
}

// Whether every message placed on the topic since `reader` joined (`placed`)
// was received by it or counted in its missed_count(): it reads up to the
// head (2,000 receives at most, half a millisecond apart when nothing came).
template <class T>
void expect_received_or_counted(Topic<T>& reader, uint64_t placed) {
    uint64_t received = 0;
    const TopicHeader& h = reader.ring().header();
    for (int tries = 0; tries < 2000 && reader.ring().local().tail < h.head.load(); ++tries) {
        if (reader.recv()) {
            ++received;
        } else {
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    }
    EXPECT_EQ(received + reader.missed_count(), placed)
        << "received " << received << " + missed " << reader.missed_count();
}

// A writer held inside its copy keeps its slot from the later laps, whose
// writers give their positions there up (they place nothing there). A single
// consumer that the other sender lapped meanwhile (it freed no place for a
// lease, so the sends let the oldest go) counts as missed what was written
// over and the held writer's message, but no position given up.
TEST(SingleConsumer, ALappedReaderCountsNoGivenUpPositionAsMissed) {
    std::string name = test::unique_name("given_up_single");
    auto reader = participant<CmdVel16>(name, 8, false);
    auto held = participant<CmdVel16>(name, 8, true);
    auto pub = participant<CmdVel16>(name, 8, true);
    pub->ring().header().lease_ms.store(30);
    ASSERT_FALSE(reader->recv().has_value());
    LocalState& lh = held->ring().local();
    uint64_t p = 0;
    uint64_t replaced = 0;
    ASSERT_TRUE(dispatch::claim_position(lh, p));
    ASSERT_TRUE(dispatch::mark_claimed_slot(held->ring(), dispatch::pod_sequence(lh, 0), 0, replaced));
    for (int i = 1; i < 10; ++i) pub->send(cmd(i));  // position 8 given up; then the ring is full
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    for (int i = 10; i < 30; ++i) pub->send(cmd(i));  // the oldest go, up to position 8
    expect_received_or_counted(*reader, 1 + pub->ring().local().messages_sent);
    dispatch::done_placing(lh);
}

// A writer held after it took its position, past the lease: a broadcast
// reader ahead of the other lets its position go (the let-go word in its
// slot), and the writer, resumed, finds it let go and writes nothing there.
// The faster reader leaves: the slower one is the topic's single consumer,
// with that position still before it. The sender laps it (it reads nothing
// for a lease): the sends let the oldest go, but never past the position let
// go, so that the consumer passes it over uncounted; received + missed is
// what was placed.
TEST(SingleConsumer, ALappedReaderCountsNoPositionAnotherReaderLetGo) {
    std::string name = test::unique_name("let_go_ahead");
    auto reader = participant<CmdVel16>(name, 8, false);
    auto ahead = participant<CmdVel16>(name, 8, false);
    auto held = participant<CmdVel16>(name, 8, true);
    auto pub = participant<CmdVel16>(name, 8, true);
    TopicHeader& h = pub->ring().header();
    h.lease_ms.store(30);
    ASSERT_EQ(h.backend_mode.load(), kModePodShm);
    ASSERT_FALSE(reader->recv().has_value());
    ASSERT_FALSE(ahead->recv().has_value());
    LocalState& lh = held->ring().local();
    uint64_t p = h.head.load();
    ASSERT_TRUE(dispatch::claim_position(lh, p));
    for (int i = 0; i < 3; ++i) pub->send(cmd(i));
    int read = 0;
    for (int tries = 0; tries < 2000 && read < 3; ++tries) {
        if (ahead->recv()) {
            ++read;
        } else {
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    }
    ASSERT_EQ(read, 3);
    ASSERT_EQ(dispatch::pod_sequence(lh, p & lh.mask).load(), dispatch::let_go_word(p));
    // Resumed: its position let go, it writes nothing there.
    uint64_t replaced = 0;
    EXPECT_FALSE(dispatch::mark_claimed_slot(held->ring(), dispatch::pod_sequence(lh, p & lh.mask), p, replaced));
    dispatch::done_placing(lh);
    ahead.reset();
    ASSERT_EQ(h.backend_mode.load(), kModeMpscShm);
    for (int i = 3; i < 12; ++i) pub->send(cmd(i));  // the ring is full: the drain watch starts
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    for (int i = 12; i < 40; ++i) pub->send(cmd(i));
    expect_received_or_counted(*reader, pub->ring().local().messages_sent);
}

// The same on a serialized topic, whose position let go before the consumer
// came to it is one its writer withdrew: it claimed it just after another
// sender grew the slots, found them grown, and let it go in its slot with
// its next send.
TEST(SingleConsumer, ALappedSerializedReaderCountsNoPositionItsWriterWithdrew) {
    std::string name = test::unique_name("let_go_withdrawn");
    auto reader = participant<Note>(name, 8, false, uint64_t{64});
    auto writer = participant<Note>(name, 8, true, uint64_t{64});
    auto pub = participant<Note>(name, 8, true, uint64_t{64});
    TopicHeader& h = pub->ring().header();
    h.lease_ms.store(30);
    ASSERT_FALSE(reader->recv().has_value());
    LocalState& lw = writer->ring().local();
    ASSERT_FALSE(dispatch::slots_moving(lw));
    pub->send(Note{std::string(100, 'g')});  // the slots grow
    ASSERT_GT(h.slot_size.load(), 64u);
    uint64_t p = h.head.load();
    ASSERT_TRUE(dispatch::claim_position(lw, p));
    ASSERT_FALSE(dispatch::claim_holds_stride(lw));
    dispatch::withdraw_position(lw, p);
    dispatch::done_placing(lw);
    writer->send(Note{"after its withdrawal"});
    ASSERT_EQ(dispatch::serde_sequence(lw, p & lw.mask).load(), dispatch::let_go_word(p));
    for (int i = 0; i < 9; ++i) pub->send(Note{"full"});  // the ring is full: the drain watch starts
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    for (int i = 0; i < 28; ++i) pub->send(Note{"late"});
    expect_received_or_counted(*reader, pub->ring().local().messages_sent + lw.messages_sent);
}

TEST(Broadcast, LappedReaderSkipsToHalfARingBehind) {
    std::string name = test::unique_name("lapped");
    auto reader = participant<CmdVel16>(name, 8, false);
    auto other = participant<CmdVel16>(name, 8, false);
    auto pub = participant<CmdVel16>(name, 8, true);
    ASSERT_EQ(pub->ring().header().backend_mode.load(), kModePodShm);
    ASSERT_FALSE(reader->recv().has_value());  // adopts the broadcast routines
    ASSERT_EQ(reader->ring().recv_routine(), RecvRoutine::PodBroadcast);
    for (int i = 0; i < 20; ++i) pub->send(cmd(i));
    // The receive that finds the reader lapped goes on to the oldest kept.
    auto next = reader->recv();
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->linear, 16);
    EXPECT_EQ(reader->missed_count(), 16u);
}

// A broadcast topic of capacity 8 whose reader has adopted the broadcast
// routines.
struct BroadcastTopic {
    std::optional<Topic<CmdVel16>> reader, other, pub;
    explicit BroadcastTopic(const std::string& name)
        : reader(participant<CmdVel16>(name, 8, false)),
          other(participant<CmdVel16>(name, 8, false)),
          pub(participant<CmdVel16>(name, 8, true)) {
        EXPECT_EQ(pub->ring().header().backend_mode.load(), kModePodShm);
        EXPECT_FALSE(reader->recv().has_value());
    }
    std::atomic<uint64_t>& sequence(uint64_t slot) { return dispatch::pod_sequence(pub->ring().local(), slot); }
    // A writer claimed position 0, marked its slot and stopped mid-copy: its
    // line keeps the position as left (it may still write it). That word.
    std::atomic<uint64_t>& writer_stopped_in_slot_0() {
        TopicHeader& h = pub->ring().header();
        auto& left = claim_lines(h)[kParticipantSlotCount - 1].left;
        left.store(1);
        h.head.fetch_add(1);
        sequence(0).store(1 | dispatch::kWritingMark);
        return left;
    }
    // Receives into `got` until it holds `n` messages or `tries` receives
    // (half a millisecond apart when nothing came) have been made.
    void read_until(std::vector<double>& got, size_t n, int tries) {
        for (int i = 0; i < tries && got.size() < n; ++i) {
            if (auto m = reader->recv()) {
                got.push_back(m->linear);
            } else {
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
        }
    }
    // Receives until the reader stands at the head (or 2,000 tries, half a
    // millisecond apart when nothing came, have been made): how many.
    uint64_t read_to_head() {
        uint64_t received = 0;
        const TopicHeader& h = pub->ring().header();
        for (int tries = 0; tries < 2000 && reader->ring().local().tail < h.head.load(); ++tries) {
            if (reader->recv()) {
                ++received;
            } else {
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
        }
        return received;
    }
    std::vector<double> drain() {
        std::vector<double> got;
        for (int i = 0; i < 16; ++i)
            if (auto m = reader->recv()) got.push_back(m->linear);
        return got;
    }
};

TEST(Broadcast, AWriterLeavesASlotThatALaterLapHolds) {
    BroadcastTopic b(test::unique_name("overtaken"));
    for (int i = 0; i < 9; ++i) b.pub->send(cmd(i));  // position 8 is in slot 0
    auto& seq = b.sequence(0);
    // A writer of position 0 that comes late writes nothing over position 8.
    EXPECT_FALSE(dispatch::mark_broadcast_slot(b.pub->ring(), seq, 0));
    EXPECT_EQ(seq.load(), 9u);
    EXPECT_EQ(b.drain(), (std::vector<double>{5, 6, 7, 8}));
    EXPECT_EQ(b.reader->missed_count(), 5u);
}

// Neither send nor try_send waits for a slot an earlier lap's writer still
// has marked: while a writer that may still write it lives, the call gives its
// position up (send then places its message at the next position), lap after
// lap; the first call that meets the mark once none may write it takes the
// slot over at once. A lease word longer than this process's own bound does
// not make a reader's wait for a stalled writer longer.
enum class Call : uint8_t { Send, TrySend };
class MarkedBroadcastSlot : public ::testing::TestWithParam<Call> {};

TEST_P(MarkedBroadcastSlot, NoCallWaitsForIt) {
    const bool send = GetParam() == Call::Send;
    BroadcastTopic b(test::unique_name("nowait"));
    auto& h = b.pub->ring().header();
    h.lease_ms.store(0xFFFFFFFFu);
    EXPECT_EQ(dispatch::stalled_writer_ms(h), kDefaultLeaseMs);
    h.lease_ms.store(1000);
    EXPECT_EQ(dispatch::stalled_writer_ms(h), 1000u);
    // A writer claimed position 0, marked its slot and stopped mid-copy; its
    // slot was taken back from it by its lease alone (its line keeps the
    // position as left: it may still write it).
    auto& left = claim_lines(h)[kParticipantSlotCount - 1].left;
    left.store(1);
    h.head.fetch_add(1);
    b.sequence(0).store(1 | dispatch::kWritingMark);
    for (int i = 1; i <= 7; ++i) ASSERT_TRUE(b.pub->try_send(cmd(i)));
    // Position 8 meets slot 0's mark, and so do later laps: each call returns
    // with the mark still there (a call that waited would have taken the
    // slot over).
    int i = 8;
    for (int lap = 0; lap < 3; ++lap) {
        if (send) {
            b.pub->send(cmd(i));
            EXPECT_EQ(b.sequence(1).load(), h.head.load());  // placed at the next position
        } else {
            EXPECT_FALSE(b.pub->try_send(cmd(i)));
        }
        EXPECT_EQ(b.sequence(0).load(), 1 | dispatch::kWritingMark);
        // On to the next lap.
        while (h.head.load() % 8 != 0) ASSERT_TRUE(b.pub->try_send(cmd(++i)));
        ++i;
    }
    // Once none may write it, the next call that comes to it takes it over.
    left.store(0);
    if (send) {
        b.pub->send(cmd(i));
    } else {
        EXPECT_TRUE(b.pub->try_send(cmd(i)));
    }
    EXPECT_EQ(b.sequence(0).load(), h.head.load());
}

INSTANTIATE_TEST_SUITE_P(Calls, MarkedBroadcastSlot, ::testing::Values(Call::Send, Call::TrySend),
                         [](const auto& info) { return info.param == Call::Send ? "Send" : "TrySend"; });

// A reader passes over a position whose writer gave it up (an earlier lap's
// writer still marks its slot) at once, not after a lease, and does not count
// it: no message was lost there.
TEST(Broadcast, AReaderPassesOverAPositionItsWriterGaveUp) {
    BroadcastTopic b(test::unique_name("given_up"));
    auto& h = b.pub->ring().header();
    // A writer claimed position 0, marked its slot and stopped mid-copy (its
    // line keeps the position: it may still write it); the reader passes
    // that position over after a short lease.
    h.lease_ms.store(20);
    b.writer_stopped_in_slot_0();
    std::vector<double> got;
    for (int i = 1; i <= 7; ++i) b.pub->send(cmd(i));
    b.read_until(got, 7, 10000);
    ASSERT_EQ(got.size(), 7u);
    h.lease_ms.store(0);  // 5 s from here on
    b.pub->send(cmd(8));  // position 8 is given up, 9 holds the message
    b.pub->send(cmd(9));
    b.read_until(got, 9, 2000);  // far fewer tries than a lease of them would take
    EXPECT_EQ(got, (std::vector<double>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(b.reader->missed_count(), 1u);  // the stopped writer's
    EXPECT_EQ(b.sequence(0).load(), 1 | dispatch::kWritingMark);
}

// A position given up while an earlier lap's writer still marked its slot
// held no message, also once that writer has published (its slot then holds
// the older lap, unmarked): the reader that comes to it passes it over at
// once and does not count it.
TEST(Broadcast, AGivenUpPositionIsPassedOverUncountedAfterTheEarlierLapIsPublished) {
    BroadcastTopic b(test::unique_name("given_up_published"));
    auto& h = b.pub->ring().header();
    // A writer claimed position 0, marked its slot and stopped mid-copy (its
    // line keeps the position: it may still write it); the reader passes
    // that position over after a short lease.
    h.lease_ms.store(20);
    auto& left = b.writer_stopped_in_slot_0();
    for (int i = 1; i <= 7; ++i) b.pub->send(cmd(i));
    std::vector<double> got;
    b.read_until(got, 7, 10000);
    ASSERT_EQ(got.size(), 7u);
    b.pub->send(cmd(8));  // position 8 is given up, 9 holds the message
    b.pub->send(cmd(9));
    ASSERT_EQ(b.reader->ring().local().tail, 8u);
    // The stopped writer resumes and publishes position 0.
    b.sequence(0).store(1);
    left.store(0);
    h.lease_ms.store(0);  // 5 s from here on
    b.read_until(got, 9, 2000);  // far fewer tries than a lease of them would take
    EXPECT_EQ(got, (std::vector<double>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(b.reader->missed_count(), 1u);  // position 0, passed over unpublished
}

// A reader lapped over positions given up at a slot an earlier lap's writer
// still marks (one a lap) counts as missed only the positions that held a
// message: what it received and what it missed add up to what was placed.
TEST(Broadcast, ALappedReaderCountsNoGivenUpPositionAsMissed) {
    BroadcastTopic b(test::unique_name("given_up_lapped"));
    auto& h = b.pub->ring().header();
    b.writer_stopped_in_slot_0();
    uint64_t placed = 1;  // the stopped writer's, lost to the reader
    int given_up = 0;
    for (int i = 1; h.head.load() < 4 * 8 + 3; ++i) {
        if (b.pub->try_send(cmd(i))) {
            ++placed;
        } else {
            ++given_up;
        }
    }
    EXPECT_EQ(given_up, 4);  // positions 8, 16, 24 and 32
    const uint64_t received = b.read_to_head();
    EXPECT_EQ(b.reader->ring().local().tail, h.head.load());
    EXPECT_GT(b.reader->missed_count(), 0u);
    EXPECT_EQ(received + b.reader->missed_count(), placed);
}

// Positions another sender took and gave up in three ring slots (it placed
// nothing there): the publisher that marks those slots a lap later notes
// each gap, and keeps every note a subscriber that may still pass over the
// positions it tells of needs (one that would write over such a note gives
// its position up instead, and places its message at the next one). A
// reader lapped over all three counts as missed exactly the positions that
// held a message.
TEST(Broadcast, ALappedReaderCountsNoPositionOfThreeGapsAsMissed) {
    const std::string name = test::unique_name("three_gaps");
    BroadcastTopic b(name);
    auto giver = participant<CmdVel16>(name, 8, true);
    auto& h = b.pub->ring().header();
    uint64_t placed = 0;
    ASSERT_TRUE(b.pub->try_send(cmd(0)));
    ++placed;
    for (int i = 0; i < 3; ++i) {  // positions 1, 2 and 3
        const LocalState& l = giver->ring().local();
        (void)dispatch::take_broadcast_position(l);
        dispatch::done_placing(l);
    }
    for (int i = 1; h.head.load() < 30; ++i) {
        if (b.pub->try_send(cmd(i))) ++placed;
    }
    const uint64_t received = b.read_to_head();
    EXPECT_EQ(b.reader->ring().local().tail, h.head.load());
    EXPECT_GT(b.reader->missed_count(), 0u);
    EXPECT_EQ(received + b.reader->missed_count(), placed);
}

TEST(Broadcast, AReaderSkipsASlotWhoseWriterDiedBeforePublishingIt) {
    BroadcastTopic b(test::unique_name("hole"));
    b.pub->ring().header().lease_ms.store(50);
    // A writer took position 0 and died before publishing it.
    b.pub->ring().header().head.fetch_add(1);
    b.sequence(0).store(1 | dispatch::kWritingMark);
    b.pub->send(cmd(1));
    b.pub->send(cmd(2));
    std::vector<double> got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (got.size() < 2 && std::chrono::steady_clock::now() < deadline) {
        if (auto m = b.reader->recv()) {
            got.push_back(m->linear);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    EXPECT_EQ(got, (std::vector<double>{1, 2}));
    EXPECT_EQ(b.reader->missed_count(), 1u);
}

// A header found in mode 8 (never written by this runtime): one producer,
// competing consumers; every message reaches exactly one consumer.
template <class T>
void competing_consumers(T (*make)(int), int (*value)(const T&), std::optional<uint64_t> slot) {
    std::string name = test::unique_name("spmc");
    auto a = participant<T>(name, 16, false, slot);
    auto b = participant<T>(name, 16, false, slot);
    auto pub = participant<T>(name, 16, true, slot);
    auto& h = pub->ring().header();
    h.backend_mode.store(kModeSpmcShm);
    h.epoch.fetch_add(1);
    for (auto* t : {&*a, &*b, &*pub}) t->ring().handle_epoch_change();
    EXPECT_EQ(a->ring().recv_routine(), T::kSerialized ? RecvRoutine::SpmcSerde : RecvRoutine::SpmcPod);
    for (int i = 0; i < 12; ++i) ASSERT_TRUE(pub->try_send(make(i)));
    std::multiset<int> seen;
    for (int round = 0; round < 20; ++round) {
        for (auto* t : {&*a, &*b})
            if (auto m = t->recv()) seen.insert(value(*m));
    }
    std::multiset<int> all;
    for (int i = 0; i < 12; ++i) all.insert(i);
    EXPECT_EQ(seen, all);
}

struct PlainProbe {
    double v = 0;
    static constexpr std::string_view kTypePath = "tavik::test::PlainProbe";
    static constexpr bool kSerialized = false;
};

TEST(CompetingConsumers, EveryMessageReachesOneConsumer) {
    competing_consumers<PlainProbe>([](int i) { return PlainProbe{static_cast<double>(i)}; },
                                    [](const PlainProbe& p) { return static_cast<int>(p.v); }, std::nullopt);
}

struct NoteProbe : Note {
    static constexpr std::string_view kTypePath = "tavik::test::NoteProbe";
    static NoteProbe decode(compact::Reader& r) { return NoteProbe{Note::decode(r)}; }
};

TEST(CompetingConsumers, SerializedMessagesReachOneConsumer) {
    competing_consumers<NoteProbe>([](int i) { return NoteProbe{Note{std::to_string(i)}}; },
                                   [](const NoteProbe& n) { return std::stoi(n.text); }, 64);
}

// A handle that notices a new epoch in the header stores it into the process
// epoch cell; the other handles of the topic in this process switch at the
// start of their next call.
TEST(EpochCell, NewEpochReachesTheOtherHandlesOfTheProcess) {
    std::string name = test::unique_name("cell");
    auto pub = participant<CmdVel16>(name, 8, true);
    auto sub = participant<CmdVel16>(name, 8, false);
    ASSERT_TRUE(pub->try_send(cmd(1)));
    ASSERT_TRUE(sub->recv().has_value());
    auto& h = sub->ring().header();
    const uint64_t e = h.epoch.fetch_add(1) + 1;
    EXPECT_FALSE(pub->ring().epoch_cell_moved());
    ASSERT_FALSE(sub->recv().has_value());  // an empty receive compares the header epoch
    EXPECT_EQ(sub->ring().local().epoch, e);
    EXPECT_EQ(sub->ring().epoch_cell().load(), e);
    EXPECT_TRUE(pub->ring().epoch_cell_moved());
    ASSERT_TRUE(pub->try_send(cmd(2)));
    EXPECT_EQ(pub->ring().local().epoch, e);
    auto got = sub->recv();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->linear, 2);
}

// A producer still on the single-consumer routine when another process moved
// the topic to broadcast (so the process cell never heard of it) finds the
// ring full: the refused send looks at the header epoch and places the
// message under the new mode instead of refusing it for ever.
TEST(StaleProducer, RefusedSendFollowsTheHeaderEpoch) {
    std::string name = test::unique_name("stale");
    auto pub = open_topic<CmdVel16>(name, 4);
    auto sub = participant<CmdVel16>(name, 4, false);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(pub.try_send(cmd(i)));
    ASSERT_FALSE(pub.try_send(cmd(4)));
    auto& h = pub.ring().header();
    // What a migration in another process leaves behind.
    h.backend_mode.store(kModePodShm);
    h.epoch.fetch_add(1);
    EXPECT_TRUE(pub.try_send(cmd(5)));
    EXPECT_EQ(pub.ring().send_routine(), SendRoutine::PodBroadcast);
}

// A producer or a consumer whose topic another process moved to broadcast
// (so the process cell never heard of it) takes the broadcast routine for its
// very next call, whatever that call finds: a producer that went on with the
// many-producer routine would write, unmarked, a slot broadcast writers of a
// later lap write too, and a consumer on the single consumer's routine would
// mark slots they write.
TEST(StaleRoutine, TheNextCallFollowsTheHeaderEpoch) {
    for (const bool send : {true, false}) {
        SCOPED_TRACE(send ? "send" : "receive");
        std::string name = test::unique_name("stale_next");
        auto pub = participant<CmdVel16>(name, 16, true);
        auto sub = participant<CmdVel16>(name, 16, false);
        for (int i = 0; i < 6; ++i) {
            ASSERT_TRUE(pub->try_send(cmd(i)));
            ASSERT_TRUE(sub->recv().has_value());
        }
        ASSERT_TRUE(pub->try_send(cmd(6)));  // waiting for the consumer's next call
        auto& h = pub->ring().header();
        // What a migration in another process leaves behind.
        h.backend_mode.store(kModePodShm);
        h.epoch.fetch_add(1);
        if (send) {
            ASSERT_TRUE(pub->try_send(cmd(7)));
            EXPECT_EQ(pub->ring().send_routine(), SendRoutine::PodBroadcast);
        } else {
            (void)sub->recv();
            EXPECT_EQ(sub->ring().recv_routine(), RecvRoutine::PodBroadcast);
        }
    }
}

// Two writers one after the other at one slot: the earlier lap's writer
// marked slot 0 (position 0) and holds it; the writer of position 4 (the
// same slot, a lap later) took its position and is held before it marked
// it. A reader whose wait for it ran out asks it, through its claim line,
// whether it lets the position go, and the two answer once, step by step,
// in one process (each handle a participant of its own):
// - asked while the earlier writer still holds the slot: let go; the writer
//   gives the position up (it could not mark the slot anyway);
// - asked, then the earlier writer published: let go; the writer marks the
//   slot, finds the answer, and takes its mark back (the let-go word);
// - the writer marked the slot (the earlier writer done) before the
//   question came, and had not looked at its name yet: the reader waits for
//   it, and the writer, finding the question, lets the position go; a reader
//   that passes the position over at once, or whose wait ran out, keeps it
//   (counted), and the writer, finding it kept, writes it;
// - asked where the writer's place was taken back by its lease alone (as a
//   holder's of another pid namespace is), its position kept as left: let
//   go, and the writer reads the answer there.
// Either way the reader and the writer agree: a position let go is one the
// writer never writes, and one kept one it does.
enum class Asked : uint8_t { WhileTheEarlierHoldsTheSlot, ThenTheEarlierPublished, AfterTheWritersMark };

// A topic of capacity 4 whose slot 0 the earlier lap's writer marked for
// position 0 (its line names it), with positions 1 to 3 placed, and the
// writer that comes to slot 0 next.
struct EarlierLapHoldsSlot0 {
    std::optional<Topic<CmdVel16>> reader, earlier, filler, writer;
    explicit EarlierLapHoldsSlot0(const std::string& name)
        : reader(participant<CmdVel16>(name, 4, false)),
          earlier(participant<CmdVel16>(name, 4, true)),
          filler(participant<CmdVel16>(name, 4, true)),
          writer(participant<CmdVel16>(name, 4, true)) {
        EXPECT_FALSE(reader->recv().has_value());
        uint64_t p = 0;
        uint64_t replaced = 0;
        EXPECT_TRUE(dispatch::claim_position(earlier->ring().local(), p));
        EXPECT_TRUE(dispatch::mark_claimed_slot(earlier->ring(), slot(), 0, replaced));
        EXPECT_TRUE(dispatch::keeps_its_position(earlier->ring(), slot(), 0));
        for (int i = 1; i <= 3; ++i) EXPECT_TRUE(filler->try_send(cmd(i)));
    }
    std::atomic<uint64_t>& slot() { return dispatch::pod_sequence(earlier->ring().local(), 0); }
    // The earlier lap's writer finishes its message.
    void earlier_publishes() {
        LocalState& le = earlier->ring().local();
        dispatch::copy_in(dispatch::pod_payload(le, 0), cmd(0));
        slot().store(1);
        dispatch::done_placing(le);
    }
};
struct QuestionCase {
    const char* name;
    Asked asked;
    bool at_once;       // the reader passes the position over at once
    bool lease_passes;  // the reader looks again after the lease
    bool taken_back;    // the writer's place was taken back, its position kept as left
    dispatch::Unpublished judged;
    bool writes;  // the writer writes its position
};
class WritersQuestion : public ::testing::TestWithParam<QuestionCase> {};

TEST_P(WritersQuestion, TheReaderAndTheWriterAgree) {
    using dispatch::Unpublished;
    const QuestionCase& c = GetParam();
    EarlierLapHoldsSlot0 t(test::unique_name("question"));
    auto& reader = t.reader;
    auto& writer = t.writer;
    TopicHeader& h = reader->ring().header();
    if (c.lease_passes) h.lease_ms.store(20);
    LocalState& lw = writer->ring().local();
    auto& slot = t.slot();
    uint64_t replaced = 0;
    uint64_t p = h.head.load();
    ASSERT_TRUE(dispatch::claim_position(lw, p));
    ASSERT_EQ(p, 4u);
    if (c.taken_back) {
        // As the participant table keeps it: as left, then no longer named.
        claim_lines(h)[lw.participant_slot].left.store(5);
        lw.placing->store(0);
    }
    auto& name_word = *lw.placing;
    if (c.asked == Asked::AfterTheWritersMark) {
        t.earlier_publishes();
        ASSERT_TRUE(dispatch::mark_claimed_slot(writer->ring(), slot, 4, replaced));
        // A reader that met the earlier writer's mark asked meanwhile.
        uint64_t named = 5;
        ASSERT_TRUE(name_word.compare_exchange_strong(named, asked_claim_word(4)));
    }
    Unpublished judged = dispatch::judge_unpublished(reader->ring(), 4, dispatch::ClaimHold::Lapsed, c.at_once);
    if (c.lease_passes) {
        EXPECT_EQ(judged, Unpublished::Undecided);
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        judged = dispatch::judge_unpublished(reader->ring(), 4, dispatch::ClaimHold::Lapsed, c.at_once);
    }
    EXPECT_EQ(judged, c.judged);
    if (c.asked == Asked::ThenTheEarlierPublished) t.earlier_publishes();
    bool writes = false;
    if (c.asked == Asked::AfterTheWritersMark) {
        writes = dispatch::keeps_its_position(writer->ring(), slot, 4);
        if (writes) dispatch::write_pod(lw, 4, cmd(4), false);
    } else {
        writes = dispatch::write_claimed_pod(writer->ring(), 4, cmd(4));
    }
    dispatch::done_placing(lw);
    EXPECT_EQ(writes, c.writes);
    // What the slot says once both are done, and what a reader makes of it.
    if (writes) {
        EXPECT_EQ(slot.load(), 5u);
    } else if (c.asked == Asked::WhileTheEarlierHoldsTheSlot) {
        EXPECT_EQ(slot.load(), 1 | dispatch::kWritingMark);
    } else {
        EXPECT_EQ(slot.load(), dispatch::let_go_word(4));
    }
    if (!writes) EXPECT_EQ(dispatch::judge_unpublished(reader->ring(), 4, dispatch::ClaimHold::None), Unpublished::LetGo);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, WritersQuestion,
    ::testing::Values(
        QuestionCase{"AskedWhileTheEarlierHoldsTheSlot", Asked::WhileTheEarlierHoldsTheSlot, false, false, false,
                     dispatch::Unpublished::LetGo, false},
        QuestionCase{"AskedThenTheEarlierPublished", Asked::ThenTheEarlierPublished, false, false, false,
                     dispatch::Unpublished::LetGo, false},
        QuestionCase{"MarkedFirstTheReaderWaits", Asked::AfterTheWritersMark, false, false, false,
                     dispatch::Unpublished::Undecided, false},
        QuestionCase{"MarkedFirstPassedOverAtOnce", Asked::AfterTheWritersMark, true, false, false,
                     dispatch::Unpublished::Lost, true},
        QuestionCase{"MarkedFirstTheWaitRunsOut", Asked::AfterTheWritersMark, false, true, false,
                     dispatch::Unpublished::Lost, true},
        QuestionCase{"AskedWhereItsPlaceWasTakenBack", Asked::ThenTheEarlierPublished, false, false, true,
                     dispatch::Unpublished::LetGo, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The same question to a writer that takes its position at once (as a
// broadcast writer does after kClaimAttempts lost claims), asked while it is
// held right after it took it, before it named it: its word names every
// position from the head it saw on, and the reader raises that first
// position past the one it lets go. The writer finds its position let go as
// it names it, and writes nothing there, whether the earlier writer still
// holds the slot or has published.
class AtOnceWritersQuestion : public ::testing::TestWithParam<bool> {};

struct AtOnceQuestion {
    RingTopic* reader = nullptr;
    dispatch::Unpublished judged = dispatch::Unpublished::Undecided;
};
AtOnceQuestion g_at_once;

void ask_as_it_takes_its_position(StopPoint p) noexcept {
    if (p != StopPoint::BroadcastPositionTaken) return;
    g_at_once.judged = dispatch::judge_unpublished(*g_at_once.reader, 4, dispatch::ClaimHold::Lapsed);
}

TEST_P(AtOnceWritersQuestion, TheWriterLetsThePositionGo) {
    const bool earlier_done = GetParam();
    EarlierLapHoldsSlot0 t(test::unique_name("question_at_once"));
    LocalState& lw = t.writer->ring().local();
    auto& slot = t.slot();
    g_at_once = AtOnceQuestion{&t.reader->ring()};
    set_stop_hook(ask_as_it_takes_its_position);
    const uint64_t p = dispatch::take_broadcast_position_at_once(lw);
    set_stop_hook(nullptr);
    ASSERT_EQ(p, 4u);
    EXPECT_EQ(g_at_once.judged, dispatch::Unpublished::LetGo);
    EXPECT_EQ(lw.placing->load(), let_go_claim_word(4));
    if (earlier_done) t.earlier_publishes();
    EXPECT_FALSE(dispatch::mark_broadcast_slot(t.writer->ring(), slot, 4));
    dispatch::done_placing(lw);
    EXPECT_EQ(slot.load(), earlier_done ? dispatch::let_go_word(4) : 1 | dispatch::kWritingMark);
}

INSTANTIATE_TEST_SUITE_P(Earlier, AtOnceWritersQuestion, ::testing::Bool(), [](const auto& info) {
    return info.param ? "EarlierPublished" : "EarlierHoldsTheSlot";
});

// A handle that both sends and receives, as the single consumer, counts the
// places it has read as free to its own sends: a full ring must not pull its
// reading position back to the tail last published, or it would read
// messages twice.
TEST(BothRoles, FullRingNeverRewindsTheReader) {
    std::string name = test::unique_name("rewind");
    auto both = open_topic<CmdVel16>(name, 8);
    auto other = open_topic<CmdVel16>(name, 8);  // a second handle: no loopback
    for (int i = 0; i < 8; ++i) both.send(cmd(i));
    for (int i = 0; i < 3; ++i) {
        auto m = both.recv();
        ASSERT_TRUE(m.has_value());
        EXPECT_EQ(m->linear, i);
    }
    // The slots read are free again; then the ring is full.
    for (int i = 8; i < 11; ++i) EXPECT_TRUE(both.try_send(cmd(i)));
    EXPECT_FALSE(both.try_send(cmd(100)));
    std::vector<int> seen;
    for (int i = 0; i < 12; ++i)
        if (auto m = both.recv()) seen.push_back(static_cast<int>(m->linear));
    EXPECT_EQ(seen, (std::vector<int>{3, 4, 5, 6, 7, 8, 9, 10}));
}


// The single consumer that also sends, whose receives stopped for a lease:
// its sends let the oldest messages go (nothing drained the ring), and it
// reads on from where it stood, counting what went as missed.
TEST(BothRoles, TheOldestItsSendsLetGoAreCountedAsItReadsOn) {
    std::string name = test::unique_name("letgo");
    auto both = open_topic<CmdVel16>(name, 8);
    auto other = participant<CmdVel16>(name, 8, true);  // a second publisher: no loopback
    both.ring().header().lease_ms.store(30);
    ASSERT_FALSE(both.recv().has_value());
    for (int i = 0; i < 8; ++i) both.send(cmd(i));
    both.send(cmd(8));  // the ring is full: the drain watch starts
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    for (int i = 9; i < 30; ++i) both.send(cmd(i));  // each lets the oldest go
    ASSERT_GT(both.ring().header().tail.load(), 8u);
    expect_received_or_counted(both, both.ring().local().messages_sent);
}

// A subscriber that sends for the first time keeps where it reads, wherever
// the topic's shared tail stands (a late subscriber of a broadcast ring
// raises it to a ring behind the head): what it had not read it receives, or
// counts as missed.
TEST(BothRoles, AFirstSendKeepsTheReadingPosition) {
    std::string name = test::unique_name("firstsend");
    auto pub = participant<CmdVel16>(name, 16, true);
    auto both = participant<CmdVel16>(name, 16, false);
    auto other = participant<CmdVel16>(name, 16, false);
    for (int i = 0; i < 40; ++i) pub->send(cmd(i));
    auto late = participant<CmdVel16>(name, 16, false);
    ASSERT_GT(both->ring().header().tail.load(), both->ring().local().tail);
    both->send(cmd(40));
    expect_received_or_counted(*both, 41);
}

}  // namespace
}  // namespace tavik
