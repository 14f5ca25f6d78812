// Send and receive operations within one process: the three slot layouts,
// full-ring policies, the loopback path, read_latest, slot growth with its
// epoch move, content logging, the message counters of handles and threads,
// event notification, and plain values moving without a heap allocation.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <thread>
#include <vector>

#include "core/event_notifier.hpp"
#include "messages/generic.hpp"
#include "support/test_env.hpp"
#include "open_topic.hpp"
#include "test_messages.hpp"
#include "topic/dispatch.hpp"
#include "topic/slot_growth.hpp"
#include "topic/thread_state.hpp"
#include "topic/topic.hpp"

// Every heap allocation of this executable is counted per thread, so a test
// can show that a path allocates nothing.
namespace {
thread_local long heap_allocations = 0;

void* counted_alloc(std::size_t n, std::size_t align) {
    ++heap_allocations;
    if (n == 0) n = 1;
    void* p = align <= alignof(std::max_align_t) ? std::malloc(n)
                                                 : std::aligned_alloc(align, (n + align - 1) / align * align);
    if (!p) throw std::bad_alloc();
    return p;
}
}  // namespace

// The replaced pair allocates with malloc and frees with free; g++ 12 at -O1
// reads the inlined free as a mismatch with operator new.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) { return counted_alloc(n, 0); }
void* operator new(std::size_t n, std::align_val_t a) { return counted_alloc(n, static_cast<std::size_t>(a)); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace tavik {
namespace {

using namespace std::chrono_literals;
using test::CameraInfo368;
using test::CmdVel16;
using test::Note;

using test::open_topic;

CmdVel16 cmd(int i) { return CmdVel16{static_cast<double>(i), -static_cast<double>(i)}; }
CameraInfo368 cam(int i) {
    CameraInfo368 c;
    for (auto& w : c.words) w = static_cast<uint64_t>(i) * 0x9E3779B97F4A7C15ULL;
    return c;
}
Note note(int i) { return Note{"note " + std::to_string(i)}; }

int value_of(const CmdVel16& m) { return static_cast<int>(m.linear); }
int value_of(const CameraInfo368& m) {
    for (auto w : m.words)
        if (w != m.words[0]) return -1;  // torn
    for (int i = 0; i < 1 << 16; ++i)
        if (static_cast<uint64_t>(i) * 0x9E3779B97F4A7C15ULL == m.words[0]) return i;
    return -2;
}
int value_of(const Note& m) { return std::stoi(m.text.substr(5)); }

template <class T>
T make(int i) {
    if constexpr (std::is_same_v<T, CmdVel16>) return cmd(i);
    else if constexpr (std::is_same_v<T, CameraInfo368>) return cam(i);
    else return note(i);
}

template <class T>
class SendRecvLayouts : public ::testing::Test {};
using Layouts = ::testing::Types<CmdVel16, CameraInfo368, Note>;
TYPED_TEST_SUITE(SendRecvLayouts, Layouts);

// A publisher handle and a subscriber handle: messages arrive whole, once, in
// order, and an empty ring gives nothing.
TYPED_TEST(SendRecvLayouts, MessagesArriveInOrderOnce) {
    std::string name = test::unique_name("layouts");
    auto pub = open_topic<TypeParam>(name, 8);
    auto sub = open_topic<TypeParam>(name, 8);
    EXPECT_FALSE(sub.recv().has_value());
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 6; ++i) pub.send(make<TypeParam>(round * 10 + i));
        for (int i = 0; i < 6; ++i) {
            auto got = sub.recv();
            ASSERT_TRUE(got.has_value()) << round << "/" << i;
            EXPECT_EQ(value_of(*got), round * 10 + i);
        }
        EXPECT_FALSE(sub.recv().has_value());
    }
    EXPECT_EQ(sub.missed_count(), 0u);
    EXPECT_EQ(pub.ring().metrics().send_failures.load(), 0u);
    // Every message placed and every message handed over counts once.
    EXPECT_EQ(pub.ring().local().messages_sent, 18u);
    EXPECT_EQ(sub.ring().local().messages_received, 18u);
    EXPECT_EQ(pub.ring().local().messages_received, 0u);
    EXPECT_EQ(pub.ring().header().publish_counter.load(), 18u);
}

TYPED_TEST(SendRecvLayouts, ReadLatestReturnsNewestWithoutConsuming) {
    std::string name = test::unique_name("latest");
    auto pub = open_topic<TypeParam>(name, 8);
    auto sub = open_topic<TypeParam>(name, 8);
    EXPECT_FALSE(sub.read_latest().has_value());
    for (int i = 1; i <= 3; ++i) pub.send(make<TypeParam>(i));
    for (int k = 0; k < 2; ++k) {
        auto got = sub.read_latest();
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(value_of(*got), 3);
    }
    auto first = sub.recv();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(value_of(*first), 1);
}

// A handle that only reads the newest message takes nothing from the ring:
// alone or beside a subscriber that receives, each read answers the message
// just sent, and the topic keeps the mode, the publisher the dropped count
// and the subscriber the messages it has without that handle.
TYPED_TEST(SendRecvLayouts, AHandleThatOnlyReadsTheNewestHoldsNoSenderBack) {
    struct Seen {
        uint8_t mode = 0;
        uint64_t dropped = 0;
        std::vector<int> received;
        uint64_t missed = 0;
        bool operator==(const Seen&) const = default;
    };
    for (const bool beside : {false, true}) {
        auto run = [&](bool reader_too) {
            const std::string name = test::unique_name("newest_only");
            auto pub = open_topic<TypeParam>(name, 8);
            std::optional<Topic<TypeParam>> sub;
            std::optional<Topic<TypeParam>> reader;
            if (beside) {
                sub.emplace(open_topic<TypeParam>(name, 8));
                EXPECT_FALSE(sub->recv().has_value());
            }
            if (reader_too) reader.emplace(open_topic<TypeParam>(name, 8));
            Seen seen;
            for (int i = 0; i < 40; ++i) {
                pub.send(make<TypeParam>(i));
                if (reader) {
                    auto got = reader->read_latest();
                    EXPECT_TRUE(got.has_value() && value_of(*got) == i) << "beside " << beside << ", sent " << i;
                }
                if (sub && i % 4 == 3)
                    while (auto got = sub->recv()) seen.received.push_back(value_of(*got));
            }
            seen.mode = pub.ring().header().backend_mode.load();
            seen.dropped = pub.ring().metrics().send_failures.load();
            seen.missed = sub ? sub->missed_count() : 0;
            return seen;
        };
        EXPECT_TRUE(run(true) == run(false)) << "beside " << beside;
    }
}

// A slot caught while its writer copies (writing mark) or holding another
// position is never returned: read_latest falls back to the message before it.
TEST(ReadLatest, TornOrStaleSlotFallsBackToThePreviousMessage) {
    std::string name = test::unique_name("torn");
    auto pub = open_topic<CmdVel16>(name, 8);
    auto sub = open_topic<CmdVel16>(name, 8);
    pub.send(cmd(1));
    pub.send(cmd(2));
    ASSERT_TRUE(sub.read_latest().has_value());
    const LocalState& l = sub.ring().local();
    auto& seq = dispatch::pod_sequence(l, 1);
    ASSERT_EQ(seq.load(), 2u);

    struct Case {
        const char* what;
        uint64_t word;
    };
    const Case cases[] = {
        {"being written", 2 | dispatch::kWritingMark},
        {"stale position", 1},  // the word of an older message
        {"later lap", 2 + 8},
    };
    for (const auto& c : cases) {
        seq.store(c.word);
        auto got = sub.read_latest();
        ASSERT_TRUE(got.has_value()) << c.what;
        EXPECT_EQ(value_of(*got), 1) << c.what;
    }
    // Both slots unreadable: nothing rather than a torn value.
    dispatch::pod_sequence(l, 0).store(1 | dispatch::kWritingMark);
    seq.store(2 | dispatch::kWritingMark);
    EXPECT_FALSE(sub.read_latest().has_value());
}

TEST(ReadLatest, SerializedLengthIsBoundedBySlot) {
    std::string name = test::unique_name("torn_serde");
    auto pub = open_topic<Note>(name, 4, 64);
    auto sub = open_topic<Note>(name, 4, 64);
    pub.send(note(1));
    pub.send(note(2));
    const LocalState& l = sub.ring().local();
    ASSERT_TRUE(sub.read_latest().has_value());
    uint8_t* slot = dispatch::serde_slot(l, 1);
    const uint64_t huge = uint64_t{1} << 40;
    std::memcpy(slot + 8, &huge, 8);
    auto got = sub.read_latest();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->text, "note 1");
    // The consumer skips the unreadable slot (that receive gives nothing)
    // and goes on.
    pub.send(note(3));
    std::vector<std::string> seen;
    for (int i = 0; i < 4; ++i)
        if (auto m = sub.recv()) seen.push_back(m->text);
    EXPECT_EQ(seen, (std::vector<std::string>{"note 1", "note 3"}));
}

// One handle that sends and receives reads back its own messages in order.
TEST(Loopback, OneHandleReadsBackItsOwnMessages) {
    auto t = open_topic<CmdVel16>(test::unique_name("loop"), 8);
    for (int round = 0; round < 4; ++round) {
        for (int i = 0; i < 5; ++i) t.send(cmd(round * 10 + i));
        for (int i = 0; i < 5; ++i) {
            auto got = t.recv();
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(value_of(*got), round * 10 + i);
        }
        EXPECT_FALSE(t.recv().has_value());
    }
    // The newest message placed, though this handle consumed everything, as
    // for any other reader of the topic.
    auto latest = t.read_latest();
    ASSERT_TRUE(latest.has_value());
    EXPECT_EQ(value_of(*latest), 34);
    t.send(cmd(99));
    latest = t.read_latest();
    ASSERT_TRUE(latest.has_value());
    EXPECT_EQ(value_of(*latest), 99);
}

// A handle with both roles beside another publisher handle of the same thread
// (a place of its own, so the header counts two publishers): the other
// publisher's messages are neither overwritten nor lost.
TEST(Loopback, AnotherHandleOfTheThreadKeepsItsSlots) {
    std::string name = test::unique_name("loop_other");
    auto both = open_topic<CmdVel16>(name, 8);
    auto other = open_topic<CmdVel16>(name, 8);
    both.send(cmd(0));
    ASSERT_TRUE(both.recv().has_value());
    other.send(cmd(100));
    both.send(cmd(1));
    other.send(cmd(101));
    both.send(cmd(2));
    std::vector<int> seen;
    while (auto m = both.recv()) seen.push_back(value_of(*m));
    EXPECT_EQ(seen, (std::vector<int>{100, 1, 101, 2}));
}

// Once both roles are taken, plain values (the co-located and split layouts,
// and the generic message, whose slot copy moves only its used bytes) travel
// without a single heap allocation: between two handles, and through the
// loopback path of one handle.
template <class T>
class NoAllocation : public ::testing::Test {};
using PlainTypes = ::testing::Types<CmdVel16, CameraInfo368, msg::GenericMessage>;
TYPED_TEST_SUITE(NoAllocation, PlainTypes);

TYPED_TEST(NoAllocation, SendAndReceiveAllocateNothing) {
    TypeParam value{};
    if constexpr (std::is_same_v<TypeParam, msg::GenericMessage>) {
        const uint8_t payload[] = {0xa3, 'a', 'b', 'c'};
        value = msg::GenericMessage::with_payload(payload);
    } else {
        value = make<TypeParam>(7);
    }
    const std::string name = test::unique_name("noalloc");
    auto pub = open_topic<TypeParam>(name, 8);
    auto sub = open_topic<TypeParam>(name, 8);
    auto loop = open_topic<TypeParam>(test::unique_name("noalloc_loop"), 8);
    struct Pair {
        const char* what;
        Topic<TypeParam>& from;
        Topic<TypeParam>& to;
    };
    for (const Pair& p : {Pair{"two handles", pub, sub}, Pair{"loopback", loop, loop}}) {
        p.from.send(value);  // takes the roles
        ASSERT_TRUE(p.to.recv().has_value()) << p.what;
        const long before = heap_allocations;
        for (int i = 0; i < 100; ++i) {
            p.from.send(value);
            auto got = p.to.recv();
            ASSERT_TRUE(got.has_value()) << p.what;
            ASSERT_EQ(std::memcmp(&*got, &value, sizeof value), 0) << p.what;
        }
        EXPECT_FALSE(p.to.recv().has_value()) << p.what;
        EXPECT_EQ(heap_allocations - before, 0) << p.what;
    }
}

TEST(FullRing, SendWithoutSubscriberDiscardsTheOldest) {
    std::string name = test::unique_name("nosub");
    auto pub = open_topic<CmdVel16>(name, 4);
    for (int i = 0; i < 10; ++i) pub.send(cmd(i));
    auto& h = pub.ring().header();
    EXPECT_EQ(h.head.load(), 10u);
    // Every send past the ring discards one old message.
    EXPECT_EQ(pub.ring().metrics().send_failures.load(), 6u);
    EXPECT_EQ(h.tail.load(), 10u - 4u);
    auto sub = open_topic<CmdVel16>(name, 4);
    std::vector<int> seen;
    while (auto m = sub.recv()) seen.push_back(value_of(*m));
    EXPECT_EQ(seen, (std::vector<int>{6, 7, 8, 9}));
}

// A head another process wrote over, about 2^32 positions ahead (a negative
// 32-bit number in its low half), is no count of discarded messages: the
// send to the full ring that nothing reads counts none for the jump, and
// the head goes back to after the newest message the ring holds, where the
// send places its message.
TEST(FullRing, AHeadWrittenOverFarAheadCountsNothingDiscarded) {
    auto pub = open_topic<CmdVel16>(test::unique_name("forged_head"), 4);
    for (int i = 0; i < 4; ++i) pub.send(cmd(i));
    auto& h = pub.ring().header();
    h.head.store((uint64_t{1} << 32) - 13389);
    pub.send(cmd(4));
    EXPECT_EQ(pub.ring().metrics().send_failures.load(), 0u);
    EXPECT_EQ(h.head.load(), 5u);
}

TEST(FullRing, DrainingSubscriberMakesSendDropAndCount) {
    std::string name = test::unique_name("slow");
    auto pub = open_topic<CmdVel16>(name, 4);
    auto sub = open_topic<CmdVel16>(name, 4);
    ASSERT_FALSE(sub.recv().has_value());  // subscribed
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(pub.try_send(cmd(i)));
    EXPECT_FALSE(pub.try_send(cmd(4)));
    EXPECT_EQ(pub.send_blocking(cmd(4), 0ns), ops::BlockingSend::TimedOut);
    // The subscriber's tail just moved (drain watch starts): send drops.
    pub.send(cmd(5));
    EXPECT_EQ(pub.ring().metrics().send_failures.load(), 1u);
    // After reading, the ring has room again.
    ASSERT_TRUE(sub.recv().has_value());
    ASSERT_TRUE(sub.recv().has_value());
    EXPECT_EQ(pub.send_blocking(cmd(6), 1s), ops::BlockingSend::Sent);
    std::vector<int> seen;
    while (auto m = sub.recv()) seen.push_back(value_of(*m));
    EXPECT_EQ(seen, (std::vector<int>{2, 3, 6}));
}

// A subscriber that stopped reading for a whole lease counts as not draining:
// send then discards the oldest message instead of dropping the new one.
TEST(FullRing, StalledSubscriberLosesTheOldestAfterALease) {
    std::string name = test::unique_name("stalled");
    auto pub = open_topic<CmdVel16>(name, 4);
    auto sub = open_topic<CmdVel16>(name, 4);
    pub.ring().header().lease_ms.store(30);
    ASSERT_FALSE(sub.recv().has_value());
    for (int i = 0; i < 4; ++i) pub.send(cmd(i));
    pub.send(cmd(4));  // the drain watch starts: dropped
    EXPECT_EQ(pub.ring().metrics().send_failures.load(), 1u);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    pub.send(cmd(5));  // the tail stood still for a lease: the oldest goes
    EXPECT_EQ(pub.ring().metrics().send_failures.load(), 2u);
    EXPECT_EQ(pub.ring().header().tail.load(), 1u);
    // The subscriber finds itself lapped and resumes half a ring behind the
    // head, counting what it skipped.
    std::vector<int> seen;
    for (int i = 0; i < 4; ++i)
        if (auto m = sub.recv()) seen.push_back(value_of(*m));
    EXPECT_EQ(seen, (std::vector<int>{3, 5}));
    EXPECT_EQ(sub.missed_count(), 3u);
}

// Two subscribers of `name`, each opened and subscribed on a thread of its
// own: the topic broadcasts.
void subscribe_two(const std::string& name, std::optional<Topic<CmdVel16>> (&subs)[2]) {
    for (auto& sub : subs) {
        std::thread([&] {
            sub.emplace(open_topic<CmdVel16>(name, 4));
            (void)sub->recv();
        }).join();
    }
}

TEST(FullRing, SendBlockingIsUnsupportedOnBroadcast) {
    std::string name = test::unique_name("bcast_block");
    auto pub = open_topic<CmdVel16>(name, 4);
    std::optional<Topic<CmdVel16>> subs[2];
    subscribe_two(name, subs);
    pub.send(cmd(1));  // takes the role and follows the mode
    EXPECT_EQ(pub.ring().header().backend_mode.load(), kModePodShm);
    EXPECT_EQ(pub.send_blocking(cmd(2), 1s), ops::BlockingSend::Unsupported);
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(pub.try_send(cmd(i)));  // never full
}

// A publisher's first blocking send answers as every later one does: it
// takes its place, finds the topic broadcasting, and sends nothing.
TEST(FullRing, SendBlockingIsUnsupportedOnBroadcastFromTheFirstCall) {
    std::string name = test::unique_name("bcast_first");
    std::optional<Topic<CmdVel16>> subs[2];
    subscribe_two(name, subs);
    auto pub = open_topic<CmdVel16>(name, 4);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(pub.send_blocking(cmd(i), 1s), ops::BlockingSend::Unsupported) << i;
    for (auto& sub : subs) EXPECT_FALSE(sub->recv().has_value());
}

// The topic goes back to the single consumer's mode once the second
// subscriber drops its handle, and its one subscriber goes on receiving.
TEST(ModeFollowsCounts, ASubscriberLeavingTakesTheTopicBackToOneSubscribersMode) {
    std::string name = test::unique_name("leaving");
    auto pub = open_topic<CmdVel16>(name, 4);
    std::optional<Topic<CmdVel16>> subs[2];
    subscribe_two(name, subs);
    pub.send(cmd(1));
    EXPECT_EQ(pub.ring().header().backend_mode.load(), kModePodShm);
    subs[1].reset();
    EXPECT_EQ(pub.ring().header().backend_mode.load(), kModeSpscShm);
    pub.send(cmd(2));
    for (int want : {1, 2}) {
        auto got = subs[0]->recv();
        ASSERT_TRUE(got.has_value()) << want;
        EXPECT_EQ(got->linear, want);
    }
    EXPECT_EQ(subs[0]->missed_count(), 0u);
}

TEST(SlotGrowth, GrownSlotSizes) {
    EXPECT_EQ(grown_slot_size(100, 64), 256u);
    EXPECT_EQ(grown_slot_size(100, 512), 1024u);
    EXPECT_EQ(grown_slot_size(0, 1), 16u);
}

// A message larger than the slot grows it: the epoch moves under the
// migration lock, every handle adopts the new stride, and messages already in
// the ring are still delivered.
TEST(SlotGrowth, EpochMovesAndEveryHandleAdoptsTheNewStride) {
    std::string name = test::unique_name("grow");
    auto pub = open_topic<Note>(name, 8, 64);
    std::optional<Topic<Note>> sub;
    std::thread([&] {
        sub.emplace(open_topic<Note>(name, 8, 64));
        (void)sub->recv();
    }).join();
    pub.send(note(1));
    pub.send(note(2));
    auto& h = pub.ring().header();
    const uint64_t epoch_before = h.epoch.load();
    Note big{std::string(100, 'x')};
    big.text.replace(0, 5, "note ");
    big.text.replace(5, 1, "3");
    pub.send(big);
    EXPECT_EQ(h.slot_size.load(), 256u);
    EXPECT_EQ(h.epoch.load(), epoch_before + 1);
    EXPECT_EQ(pub.ring().local().slot_size, 256u);
    EXPECT_EQ(h.migration_lock.load(), 0u);

    std::vector<std::string> seen;
    std::thread([&] {
        while (auto m = sub->recv()) seen.push_back(m->text.substr(0, 6));
    }).join();
    EXPECT_EQ(seen, (std::vector<std::string>{"note 1", "note 2", "note 3"}));
    EXPECT_EQ(sub->ring().local().slot_size, 256u);
    EXPECT_EQ(sub->ring().local().epoch, h.epoch.load());
}

// One thread sends through several slot-size growths while another receives:
// every delivered message is one a sender wrote, whole, in order; a copy torn
// by slots moving under the reader is dropped and read again at its new place.
TEST(SlotGrowth, ConcurrentReceiverNeverDeliversATornCopy) {
    constexpr int kTopics = 40;
    constexpr int kPerTopic = 300;
    auto text_of = [](int i) {
        // g++ 12 reports "literal" + std::string as an overlapping copy when optimising: a false -Wrestrict.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
        std::string t = "m" + std::to_string(i) + ":";
#pragma GCC diagnostic pop
        const size_t len = 24 + static_cast<size_t>(i % kPerTopic) * 13;  // up to about 3.9 KB
        while (t.size() < len) t.push_back(static_cast<char>('a' + (t.size() * 7 + i) % 26));
        return t;
    };
    int corrupt = 0, delivered = 0, out_of_order = 0;
    for (int k = 0; k < kTopics; ++k) {
        const std::string name = test::unique_name("grow_race");
        auto pub = open_topic<Note>(name, 512, 64);
        std::atomic<bool> subscribed{false};
        std::atomic<bool> done{false};
        std::thread reader([&] {
            auto sub = open_topic<Note>(name, 512, 64);
            (void)sub.recv();
            subscribed.store(true);
            int last = -1;
            auto take = [&](const Note& m) {
                const int i = std::atoi(m.text.c_str() + 1);
                if (m.text != text_of(i)) ++corrupt;
                if (i <= last) ++out_of_order;
                last = i;
                ++delivered;
                // A slow reader keeps the ring full, so growths move unread slots.
                const auto until = std::chrono::steady_clock::now() + 20us;
                while (std::chrono::steady_clock::now() < until) {
                }
            };
            while (!done.load()) {
                if (auto m = sub.recv()) take(*m);
            }
            while (auto m = sub.recv()) take(*m);
        });
        while (!subscribed.load()) std::this_thread::yield();
        for (int i = 0; i < kPerTopic; ++i) pub.send(Note{text_of(k * kPerTopic + i)});
        done.store(true);
        reader.join();
    }
    EXPECT_EQ(corrupt, 0);
    EXPECT_EQ(out_of_order, 0);
    EXPECT_GT(delivered, kTopics * kPerTopic / 2);
}

TEST(ContentLogging, CountsAndLogsWhileTheHeaderByteIsSet) {
    std::string name = test::unique_name("content");
    auto pub = open_topic<CmdVel16>(name, 8);
    auto sub = open_topic<CmdVel16>(name, 8);
    pub.ring().header().content_logging.store(1);
    pub.send(cmd(1));
    auto got = sub.recv();
    ASSERT_TRUE(got.has_value());
    EXPECT_FALSE(sub.recv().has_value());
    EXPECT_EQ(pub.ring().local().messages_sent, 1u);
    EXPECT_EQ(sub.ring().local().messages_received, 1u);
}

// A thread's traffic counts what its own sends placed and its own receives
// handed over: not a refused try_send, not an empty receive, not a
// read_latest, and nothing another thread did.
TEST(MessageCounters, AThreadCountsItsOwnPlacedAndReceivedMessages) {
    std::string name = test::unique_name("traffic");
    auto pub = open_topic<CmdVel16>(name, 2);
    auto sub = open_topic<CmdVel16>(name, 2);
    EXPECT_FALSE(sub.recv().has_value());  // a subscriber that does not drain yet
    const ThreadTraffic before = thread_traffic();
    EXPECT_TRUE(pub.try_send(cmd(1)));
    EXPECT_TRUE(pub.try_send(cmd(2)));
    EXPECT_FALSE(pub.try_send(cmd(3)));
    EXPECT_TRUE(sub.read_latest().has_value());
    std::thread([&] {
        for (int i = 0; i < 2; ++i) EXPECT_TRUE(sub.recv().has_value());
    }).join();
    pub.send(cmd(4));
    EXPECT_TRUE(sub.recv().has_value());
    EXPECT_FALSE(sub.recv().has_value());
    const ThreadTraffic after = thread_traffic();
    EXPECT_EQ(after.sent - before.sent, 3u);
    EXPECT_EQ(after.received - before.received, 1u);
    EXPECT_EQ(pub.ring().local().messages_sent, 3u);
    EXPECT_EQ(sub.ring().local().messages_received, 3u);
}

// An event-driven node is woken once for each message a send placed, on
// every send path, and never for one it could not place: 40 sends into a
// full 8-slot ring that a subscriber holds (and does not read) place 8.
enum class SendPath { Send, TrySend, SendBlocking };
template <class T>
class EventNotification : public ::testing::Test {};
TYPED_TEST_SUITE(EventNotification, Layouts);

TYPED_TEST(EventNotification, WakesOncePerPlacedMessageOnEverySendPath) {
    for (const SendPath path : {SendPath::Send, SendPath::TrySend, SendPath::SendBlocking}) {
        SCOPED_TRACE(static_cast<int>(path));
        const std::string name = test::unique_name("event");
        auto notifier = std::make_shared<EventNotifier>();
        register_event_notifier(test::unique_name("node"), name, notifier);
        auto pub = open_topic<TypeParam>(name, 8);
        auto sub = open_topic<TypeParam>(name, 8);
        EXPECT_FALSE(sub.recv().has_value());  // joins, and reads no more
        // The subscriber is not taken for gone while the sends go on.
        pub.ring().header().lease_ms.store(600'000);
        for (int i = 0; i < 40; ++i) {
            switch (path) {
                case SendPath::Send: pub.send(make<TypeParam>(i)); break;
                case SendPath::TrySend: (void)pub.try_send(make<TypeParam>(i)); break;
                case SendPath::SendBlocking: (void)pub.send_blocking(make<TypeParam>(i), 0ns); break;
            }
        }
        EXPECT_EQ(pub.ring().local().messages_sent, 8u);
        EXPECT_EQ(notifier->sequence.load(), 8u);
        if (path == SendPath::Send) {
            EXPECT_EQ(pub.ring().metrics().send_failures.load(), 32u);
        }
    }
}

// After a migration from SpscShm to PodShm a subscriber that already read
// keeps its position; the new subscriber starts at the header tail.
// A receive that passes over a position goes on to the next message waiting
// and hands it over, counting what it lost, whatever the receive routine: a
// position whose writer was killed inside its copy (its slot marked, never
// published: passed over once it stood a while, counted), one whose writer
// was killed before it marked it (let go, not counted: no message was
// placed there), or a slot whose bytes cannot be read (counted).
enum class Loss : uint8_t { KilledInsideItsCopy, KilledBeforeItsMark, Unreadable };
struct LossCase {
    const char* name;
    bool serialized;
    bool keeps_newest;  // a ring that keeps its newest values, as pool-backed topics' do
    Loss loss;
};
void PrintTo(const LossCase& c, std::ostream* os) { *os << c.name; }

class ReceiveAfterALoss : public ::testing::TestWithParam<LossCase> {};

template <class T, class Make, class Value>
void expect_next_after_a_loss(const LossCase& c, Make make, Value value) {
    const std::string name = test::unique_name("after_loss");
    auto sub = open_topic<T>(name, 8);
    if (c.keeps_newest) sub.ring().keep_newest();
    auto pub = open_topic<T>(name, 8);
    ASSERT_FALSE(sub.recv().has_value());  // takes its role
    TopicHeader& h = pub.ring().header();
    h.lease_ms.store(20);
    const bool unreadable = c.loss == Loss::Unreadable;
    if (!unreadable) {
        // Claimed by a writer killed before it published, marked by it when
        // it was killed inside its copy.
        const uint64_t p = h.head.fetch_add(1);
        const LocalState& l = sub.ring().local();
        auto& word = c.serialized ? dispatch::serde_sequence(l, p & l.mask) : dispatch::pod_sequence(l, p & l.mask);
        if (c.loss == Loss::KilledInsideItsCopy) word.store((p + 1) | dispatch::kWritingMark);
    }
    pub.send(make(0));
    pub.send(make(1));
    if (unreadable) {
        const uint64_t n = uint64_t{1} << 20;  // beyond the slot
        std::memcpy(dispatch::serde_slot(sub.ring().local(), 0) + 8, &n, sizeof n);
    }
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    for (;;) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        const uint64_t passed = sub.ring().passes_over;
        std::optional<T> m = sub.recv();
        if (sub.ring().passes_over == passed) {
            ASSERT_FALSE(m.has_value());  // still waiting for the writer
            std::this_thread::sleep_for(1ms);
            continue;
        }
        ASSERT_TRUE(m.has_value());
        EXPECT_EQ(value(*m), unreadable ? 1 : 0);
        EXPECT_EQ(sub.missed_count(), c.loss == Loss::KilledBeforeItsMark ? 0u : 1u);
        return;
    }
}

TEST_P(ReceiveAfterALoss, HandsOverTheNextMessageWaiting) {
    const LossCase& c = GetParam();
    if (c.serialized) {
        expect_next_after_a_loss<Note>(c, [](int i) { return Note{std::to_string(i)}; },
                                       [](const Note& n) { return std::stoi(n.text); });
    } else {
        expect_next_after_a_loss<CmdVel16>(c, cmd, [](const CmdVel16& m) { return value_of(m); });
    }
}

INSTANTIATE_TEST_SUITE_P(Routines, ReceiveAfterALoss,
                         ::testing::Values(LossCase{"PlainWriterKilled", false, false, Loss::KilledInsideItsCopy},
                                           LossCase{"PlainKeepingTheNewestWriterKilled", false, true,
                                                    Loss::KilledInsideItsCopy},
                                           LossCase{"SerializedWriterKilled", true, false, Loss::KilledInsideItsCopy},
                                           LossCase{"PlainWriterKilledBeforeItsMark", false, false,
                                                    Loss::KilledBeforeItsMark},
                                           LossCase{"SerializedWriterKilledBeforeItsMark", true, false,
                                                    Loss::KilledBeforeItsMark},
                                           LossCase{"SerializedUnreadable", true, false, Loss::Unreadable}),
                         [](const auto& info) { return std::string(info.param.name); });

// One receive passes over every lost message waiting before the next one it
// can hand over, however many: of twelve messages in a ring of sixteen, the
// first eleven cannot be read, and the first receive hands over the twelfth.
TEST(ReceiveAfterLosses, PassesOverEveryLostMessageWaitingInOneCall) {
    const std::string name = test::unique_name("after_losses");
    auto sub = open_topic<Note>(name, 16);
    auto pub = open_topic<Note>(name, 16);
    ASSERT_FALSE(sub.recv().has_value());  // takes its role
    for (int i = 0; i < 12; ++i) pub.send(Note{std::to_string(i)});
    const uint64_t n = uint64_t{1} << 20;  // beyond the slot
    for (uint64_t p = 0; p < 11; ++p) std::memcpy(dispatch::serde_slot(sub.ring().local(), p) + 8, &n, sizeof n);
    std::optional<Note> m = sub.recv();
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->text, "11");
    EXPECT_EQ(sub.missed_count(), 11u);
    EXPECT_FALSE(sub.recv().has_value());
}

TEST(EpochChange, SubscriberKeepsItsPositionAcrossAMigration) {
    std::string name = test::unique_name("migrate");
    auto pub = open_topic<CmdVel16>(name, 16);
    auto sub = open_topic<CmdVel16>(name, 16);
    for (int i = 0; i < 5; ++i) pub.send(cmd(i));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(sub.recv().has_value());
    std::optional<Topic<CmdVel16>> late;
    std::thread([&] {
        late.emplace(open_topic<CmdVel16>(name, 16));
        (void)late->recv();
    }).join();
    EXPECT_EQ(pub.ring().header().backend_mode.load(), kModePodShm);
    for (int i = 5; i < 8; ++i) pub.send(cmd(i));
    EXPECT_EQ(pub.ring().local().backend_mode, kModePodShm);
    std::vector<int> seen;
    while (auto m = sub.recv()) seen.push_back(value_of(*m));
    EXPECT_EQ(seen, (std::vector<int>{3, 4, 5, 6, 7}));
    EXPECT_EQ(sub.ring().recv_routine(), RecvRoutine::PodBroadcast);
    EXPECT_EQ(sub.missed_count(), 0u);
}

TEST(EpochChange, UnaddressableGeometryKeepsTheOldOne) {
    std::string name = test::unique_name("badgeo");
    auto t = open_topic<CmdVel16>(name, 8);
    ASSERT_TRUE(t.ring().ensure_role(false).ok());
    auto& h = t.ring().header();
    test::DiagCapture diags;
    h.capacity.store(16);  // with mask 7: not addressable
    h.epoch.fetch_add(1);
    t.ring().handle_epoch_change();
    EXPECT_EQ(t.ring().local().capacity, 8u);
    EXPECT_EQ(t.ring().local().epoch, h.epoch.load());
    EXPECT_TRUE(diags.contains("keeping the last valid geometry"));
    h.capacity.store(8);
}

}  // namespace
}  // namespace tavik
