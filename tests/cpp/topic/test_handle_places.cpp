// Each topic handle is a participant of its own, whichever thread claimed its
// role and whichever uses it: handles whose roles were claimed on one thread
// name what they place in claim lines of their own, count once each in the
// participant counts (so two subscribers of one thread put the topic in a
// mode for two subscribers), and give their places back as they go; one
// whose place was taken back by its lease takes one again.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "header_fixture.hpp"
#include "open_topic.hpp"
#include "support/test_env.hpp"
#include "test_messages.hpp"
#include "topic/dispatch_pod.hpp"
#include "topic/mono_time.hpp"
#include "topic/topic.hpp"

namespace tavik {
namespace {

using test::CmdVel16;
using test::Note;

CmdVel16 message(int i) { return CmdVel16{static_cast<double>(i), static_cast<double>(-i)}; }

// Opens one handle for each role of `publishers` and takes its role: all on
// the calling thread when `one_thread`, else each on a thread of its own.
template <class T>
std::vector<std::optional<Topic<T>>> take_parts(const std::string& name, const std::vector<bool>& publishers,
                                                bool one_thread, uint32_t capacity) {
    std::vector<std::optional<Topic<T>>> handles(publishers.size());
    for (size_t i = 0; i < publishers.size(); ++i) {
        if (one_thread) {
            handles[i].emplace(test::open_topic<T>(name, capacity));
            EXPECT_TRUE(handles[i]->ring().ensure_role(publishers[i]).ok());
        } else {
            test::take_part(handles[i], name, publishers[i], capacity);
        }
    }
    return handles;
}

struct ThreadCase {
    const char* name;
    bool one_thread;  // the handles' roles were claimed on one thread
};
void PrintTo(const ThreadCase& c, std::ostream* os) { *os << c.name; }

const auto kThreadCases = ::testing::Values(ThreadCase{"OneThread", true}, ThreadCase{"OwnThreads", false});
const auto kThreadCaseName = [](const auto& info) { return std::string(info.param.name); };

// Two publishers of a broadcast topic, used from two threads: one takes its
// position (named in its claim line) and is held before it marks its slot,
// while the other sends a whole message after it. The subscribers wait at
// the held position, whose writer may still write it, and get both messages
// in order once it has: the end of one sender's placing clears nothing the
// other named.
class TwoSenders : public ::testing::TestWithParam<ThreadCase> {};

TEST_P(TwoSenders, NeitherClearsThePositionTheOtherNamed) {
    const std::string name = test::unique_name("two_senders");
    auto readers = take_parts<CmdVel16>(name, {false, false}, false, 16);
    auto senders = take_parts<CmdVel16>(name, {true, true}, GetParam().one_thread, 16);
    Topic<CmdVel16>& a = *senders[0];
    Topic<CmdVel16>& b = *senders[1];
    ASSERT_EQ(a.ring().header().backend_mode.load(), kModePodShm);
    for (auto& r : readers) ASSERT_FALSE(r->recv().has_value());

    // `a` takes its position as send_pod_broadcast does, and is held there.
    LocalState& la = a.ring().local();
    const uint64_t p = dispatch::take_broadcast_position(la);
    std::thread([&] { b.send(message(2)); }).join();
    for (auto& r : readers) EXPECT_FALSE(r->recv().has_value());  // held at `a`'s position

    std::thread([&] {
        auto& seq = dispatch::pod_sequence(la, p & la.mask);
        ASSERT_TRUE(dispatch::mark_broadcast_slot(a.ring(), seq, p));
        ASSERT_TRUE(dispatch::write_marked_broadcast_slot(la, seq, p, message(1)));
        dispatch::done_placing(la);
    }).join();
    for (auto& r : readers) {
        std::vector<double> got;
        while (auto m = r->recv()) got.push_back(m->linear);
        EXPECT_EQ(got, (std::vector<double>{1, 2}));
        EXPECT_EQ(r->missed_count(), 0u);
    }
    EXPECT_NE(a.ring().local().participant_slot, b.ring().local().participant_slot);
}

INSTANTIATE_TEST_SUITE_P(Places, TwoSenders, kThreadCases, kThreadCaseName);

// Two subscribers whose roles were claimed on one thread count as two: the
// topic takes the mode for two subscribers, and each receives every message
// sent after it joined, whatever the other reads, also as a second publisher
// joins (a plain topic), and when the messages are spilled to the topic's
// pool (a serialized one): the room of a spilled message goes back only once
// both have read it.
class TwoSubscribers : public ::testing::TestWithParam<ThreadCase> {};

TEST_P(TwoSubscribers, EachReceivesEveryMessagePlain) {
    const std::string name = test::unique_name("two_readers");
    auto readers = take_parts<CmdVel16>(name, {false, false}, GetParam().one_thread, 64);
    std::optional<Topic<CmdVel16>> first, second;
    test::take_part(first, name, true, 64);
    for (int i = 0; i < 40; ++i) first->send(message(i));
    std::vector<double> got[2];
    while (auto m = readers[0]->recv()) got[0].push_back(m->linear);
    test::take_part(second, name, true, 64);
    for (int i = 40; i < 50; ++i) (i % 2 ? first : second)->send(message(i));
    for (int k = 0; k < 2; ++k) {
        while (auto m = readers[k]->recv()) got[k].push_back(m->linear);
        ASSERT_EQ(got[k].size(), 50u) << k;
        for (int i = 0; i < 50; ++i) EXPECT_EQ(got[k][i], i) << k;
        EXPECT_EQ(readers[k]->missed_count(), 0u) << k;
    }
    EXPECT_EQ(first->ring().header().subscriber_count.load(), 2u);
    EXPECT_EQ(first->ring().header().backend_mode.load(), kModePodShm);
}

TEST_P(TwoSubscribers, EachReceivesEverySpilledMessage) {
    const std::string name = test::unique_name("two_readers_spilled");
    auto readers = take_parts<Note>(name, {false, false}, GetParam().one_thread, 16);
    std::optional<Topic<Note>> pub;
    test::take_part(pub, name, true, 16);
    auto text = [](int i) { return std::string(5000, static_cast<char>('a' + i)); };  // above 4096 bytes
    for (int i = 0; i < 8; ++i) pub->send(Note{text(i)});
    for (auto& r : readers) {
        for (int i = 0; i < 8; ++i) {
            auto m = r->recv();
            ASSERT_TRUE(m.has_value()) << i;
            EXPECT_EQ(m->text, text(i));
        }
        EXPECT_FALSE(r->recv().has_value());
        EXPECT_EQ(r->missed_count(), 0u);
    }
    EXPECT_EQ(pub->ring().header().subscriber_count.load(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Places, TwoSubscribers, kThreadCases, kThreadCaseName);

// A handle that takes its other role on another thread keeps its one place
// and both roles there; as it goes, both leave the counts at once, beside a
// handle of that other thread that lives on.
TEST(HandlePlaces, BothRolesOfAHandleLeaveTheCountsAsItGoes) {
    for (const bool publisher_first : {true, false}) {
        SCOPED_TRACE(publisher_first ? "publisher first" : "subscriber first");
        const std::string name = test::unique_name("both_roles");
        std::optional<Topic<CmdVel16>> other, both;
        test::take_part(other, name, false, 16);
        test::take_part(both, name, publisher_first, 16);
        const int place = both->ring().local().participant_slot;
        std::thread([&] { ASSERT_TRUE(both->ring().ensure_role(!publisher_first).ok()); }).join();
        TopicHeader& h = other->ring().header();
        EXPECT_EQ(both->ring().local().participant_slot, place);
        EXPECT_EQ(h.participants[place].roles.load(), kRolePublisher | kRoleSubscriber);
        EXPECT_EQ(h.publisher_count.load(), 1u);
        EXPECT_EQ(h.subscriber_count.load(), 2u);
        both.reset();
        EXPECT_EQ(h.participants[place].state.load(), kParticipantFree);
        EXPECT_EQ(h.publisher_count.load(), 0u);
        EXPECT_EQ(h.subscriber_count.load(), 1u);
    }
}

// On a topic shared across pid namespaces a place is kept by its lease
// alone. A subscriber that lost its place to the reap (made to name another
// pid namespace, which the reap judges by its lease alone), the place taken
// by a publisher since, takes a new one at its next receive: it counts again
// (the mode follows), writes nothing in the line of the place it lost, and
// receives every message sent from then on, as the mode changes with a
// third subscriber.
TEST(HandlePlaces, ASubscriberWhosePlaceWasTakenBackByItsLeaseTakesOneAgain) {
    const std::string name = test::unique_name("lease_lost");
    std::optional<Topic<CmdVel16>> pub, first, second, later_pub, third;
    test::take_part(first, name, false, 64);
    test::take_part(second, name, false, 64);
    test::take_part(pub, name, true, 64);
    TopicHeader& h = pub->ring().header();
    ASSERT_EQ(h.backend_mode.load(), kModePodShm);
    ASSERT_FALSE(first->recv().has_value());
    ASSERT_FALSE(second->recv().has_value());

    const auto lost = static_cast<uint8_t>(second->ring().local().participant_slot);
    test::name_another_pid_namespace(h, lost);
    h.reap_ended_participants_now(monotonic_ms());  // meets it: the topic is shared across namespaces
    h.reap_dead_participants_now(UINT64_MAX);       // its lease has run out
    ASSERT_EQ(h.participants[lost].state.load(), kParticipantFree);
    ASSERT_EQ(h.subscriber_count.load(), 1u);
    test::take_part(later_pub, name, true, 64);
    ASSERT_EQ(later_pub->ring().local().participant_slot, lost);

    EXPECT_FALSE(second->recv().has_value());
    for (int i = 0; i < 40; ++i) pub->send(message(i));
    std::vector<double> got_first, got_second;
    while (auto m = first->recv()) got_first.push_back(m->linear);
    test::take_part(third, name, false, 64);
    while (auto m = second->recv()) got_second.push_back(m->linear);
    std::vector<double> all(40);
    for (int i = 0; i < 40; ++i) all[i] = i;
    EXPECT_EQ(got_first, all);
    EXPECT_EQ(got_second, all);
    EXPECT_EQ(second->missed_count(), 0u);

    const int place = second->ring().local().participant_slot;
    ASSERT_GE(place, 0);
    EXPECT_NE(place, lost);
    EXPECT_TRUE(h.place_held_by(static_cast<uint8_t>(place), h.participants[place].thread_hash.load()));
    EXPECT_EQ(claim_lines(h)[lost].reading.load(), 0u);  // a publisher's place: nobody reads there
    EXPECT_EQ(h.subscriber_count.load(), 3u);
    EXPECT_EQ(h.publisher_count.load(), 2u);
    EXPECT_EQ(h.backend_mode.load(), kModePodShm);
}

// The 16 places of a topic, all held by handles of this thread: one
// subscriber (first) and 15 publishers, which have each sent message 0,
// which the subscriber has read.
std::vector<std::optional<Topic<CmdVel16>>> fill_places(const std::string& name) {
    std::vector<bool> publishers(kParticipantSlotCount, true);
    publishers[0] = false;
    auto held = take_parts<CmdVel16>(name, publishers, true, 64);
    for (size_t i = 1; i < held.size(); ++i) held[i]->send(message(0));
    while (held[0]->recv()) {
    }
    return held;
}

// What a call's failure for want of a place says: the claim's own text
// under one that says what the handle met and the limit, and how many places
// this program holds.
void expect_no_place(RingTopic& r, RingTopic::OpenStage stage, const char* met, uint32_t held) {
    std::optional<RingTopic::OpenFailure> failure = r.take_open_failure();
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->stage, stage);
    const auto* c = failure->error.get_if<TavikError::Contextual>();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->message, fmt::format("{} (16 per topic, one for each Topic that sends or receives; {} of them held "
                                      "by this program; a later call tries again)",
                                      met, held));
    ASSERT_NE(c->source, nullptr);
    EXPECT_EQ(c->source->to_string(),
              "Communication error: Communication serialization failed: No available participant slots (16/16 "
              "active). Consider reducing the number of concurrent publishers/subscribers on this topic, or "
              "increasing lease timeout to allow faster reclamation.");
}

struct RefusedCall {
    const char* name;
    bool publisher;  // the role the call takes
    // One call; true when it placed or read a message.
    std::function<bool(Topic<CmdVel16>&)> call;
};
void PrintTo(const RefusedCall& c, std::ostream* os) { *os << c.name; }

// A handle that holds no place yet, of a topic whose 16 places are held:
// each call fails (sending or receiving nothing), with its failure in the
// handle, and the next tries again; once one of the 16 goes, the next call
// takes its place and works.
class NoFreePlace : public ::testing::TestWithParam<RefusedCall> {};

TEST_P(NoFreePlace, EachCallFailsUntilAPlaceFrees) {
    const RefusedCall& c = GetParam();
    const std::string name = test::unique_name("no_place");
    auto held = fill_places(name);
    TopicHeader& h = held[0]->ring().header();
    Topic<CmdVel16> late = test::open_topic<CmdVel16>(name, 64);
    const auto stage = c.publisher ? RingTopic::OpenStage::Publish : RingTopic::OpenStage::Subscribe;
    for (int i = 0; i < 2; ++i) {
        EXPECT_FALSE(c.call(late)) << i;
        expect_no_place(late.ring(), stage, "no free participant place", 16);
        EXPECT_EQ(late.ring().local().role, 0u);
        EXPECT_EQ(late.ring().local().participant_slot, -1);
    }
    EXPECT_FALSE(held[0]->recv().has_value());  // nothing was sent
    EXPECT_EQ(late.ring().metrics().send_failures.load(), 0u);
    EXPECT_EQ(h.publisher_count.load(), 15u);
    EXPECT_EQ(h.subscriber_count.load(), 1u);

    held.back().reset();  // its place comes back as it goes
    if (c.publisher) {
        EXPECT_TRUE(c.call(late));
        auto got = held[0]->recv();
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->linear, 7);
    } else {
        held[1]->send(message(7));
        const bool got = c.call(late);
        held[1]->send(message(8));
        std::optional<CmdVel16> last;
        while (auto m = late.recv()) last = m;
        EXPECT_TRUE(got || last.has_value());
        ASSERT_TRUE(last.has_value());
        EXPECT_EQ(last->linear, 8);
    }
    EXPECT_FALSE(late.ring().open_failed());
    EXPECT_GE(late.ring().local().participant_slot, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Places, NoFreePlace,
    ::testing::Values(
        RefusedCall{"Send", true, [](Topic<CmdVel16>& t) { t.send(message(7)); return !t.ring().open_failed(); }},
        RefusedCall{"TrySend", true, [](Topic<CmdVel16>& t) { return t.try_send(message(7)); }},
        RefusedCall{"SendBlocking", true,
                    [](Topic<CmdVel16>& t) {
                        return t.send_blocking(message(7), std::chrono::seconds(5)) == ops::BlockingSend::Sent;
                    }},
        RefusedCall{"Recv", false, [](Topic<CmdVel16>& t) { return t.recv().has_value(); }},
        RefusedCall{"ReadLatest", false, [](Topic<CmdVel16>& t) { return t.read_latest().has_value(); }}),
    kThreadCaseName);

// On a topic shared across pid namespaces, a handle (a publisher, or the
// subscriber) whose place was taken back by its lease and taken by another
// since, with no other free, is told
// so by each send or receive (which sends or receives nothing) until one
// frees, and then takes that one.
class PlaceLost : public ::testing::TestWithParam<bool> {};

TEST_P(PlaceLost, EachCallFailsUntilAPlaceFrees) {
    const bool publisher = GetParam();
    const std::string name = test::unique_name("place_lost");
    auto held = fill_places(name);
    TopicHeader& h = held[0]->ring().header();
    std::optional<Topic<CmdVel16>>& lost = publisher ? held[1] : held[0];
    std::optional<Topic<CmdVel16>> newcomer;
    const auto place = static_cast<uint8_t>(lost->ring().local().participant_slot);
    test::name_another_pid_namespace(h, place);
    h.reap_ended_participants_now(monotonic_ms());  // meets it: the topic is shared across namespaces
    h.reap_dead_participants_now(UINT64_MAX);       // its lease has run out
    ASSERT_EQ(h.participants[place].state.load(), kParticipantFree);
    test::take_part(newcomer, name, true, 64);
    ASSERT_EQ(newcomer->ring().local().participant_slot, place);

    const auto stage = publisher ? RingTopic::OpenStage::Publish : RingTopic::OpenStage::Receive;
    for (int i = 0; i < 2; ++i) {
        if (publisher) {
            EXPECT_FALSE(lost->try_send(message(7)));
        } else {
            EXPECT_FALSE(lost->recv().has_value());
        }
        expect_no_place(lost->ring(), stage,
                        "its participant place was taken back after its lease and no free one is left", 16);
        EXPECT_EQ(lost->ring().local().participant_slot, -1);
    }
    held.back().reset();  // a publisher goes: the next call takes its place
    if (publisher) {
        EXPECT_TRUE(lost->try_send(message(7)));
        std::optional<CmdVel16> last;
        while (auto m = held[0]->recv()) last = m;
        ASSERT_TRUE(last.has_value());
        EXPECT_EQ(last->linear, 7);
    } else {
        (void)lost->recv();
        newcomer->send(message(7));
        auto got = lost->recv();
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->linear, 7);
    }
    EXPECT_FALSE(lost->ring().open_failed());
    EXPECT_GE(lost->ring().local().participant_slot, 0);
}

INSTANTIATE_TEST_SUITE_P(Places, PlaceLost, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "Publisher" : "Subscriber"); });

}  // namespace
}  // namespace tavik
