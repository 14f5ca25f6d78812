// A publisher process killed (SIGKILL) or stopped (SIGSTOP) while it writes
// a ring slot, as a chaos run leaves one: the writer takes its position with
// the send routine's own steps and stops before its copy. No send of a
// surviving publisher waits for it, the subscriber goes on within the lease
// and receives every message it does not count as missed, in order and
// whole, and a stopped writer that resumes after its slot was passed over
// writes nothing over what took its place.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "header_fixture.hpp"
#include "open_topic.hpp"
#include "process_fixture.hpp"
#include "support/test_env.hpp"
#include "test_messages.hpp"
#include "topic/dispatch_pod.hpp"
#include "topic/dispatch_serde.hpp"
#include "topic/encoding.hpp"
#include "topic/mono_time.hpp"
#include "topic/slot_growth.hpp"
#include "topic/stop_point.hpp"
#include "topic/topic.hpp"

namespace tavik {
namespace {

using namespace std::chrono_literals;
using test::CmdVel16;

// A whole message carries its value twice.
CmdVel16 message(int i) { return CmdVel16{static_cast<double>(i), static_cast<double>(-i)}; }
bool whole(const CmdVel16& m) { return m.angular == -m.linear; }

struct Board {
    std::atomic<int> ready{0};  // 1: it holds its position, mid-write
    std::atomic<pid_t> pid{0};
    std::atomic<uint64_t> position{0};
    std::atomic<int> wrote{-1};  // once resumed: 1 it wrote its message, 0 it wrote nothing
};

enum class Fate : uint8_t { Killed, Stopped };
struct Case {
    const char* name;
    bool broadcast;  // two subscribers (else one)
    Fate fate;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class StalledWriter : public ::testing::TestWithParam<Case> {};

// A handle that takes its role on a thread of its own (a participant of its
// own).
std::optional<Topic<CmdVel16>> participant(const std::string& name, bool publisher) {
    std::optional<Topic<CmdVel16>> t;
    std::thread([&] {
        t.emplace(test::open_topic<CmdVel16>(name, 16));
        (void)t->ring().ensure_role(publisher);
    }).join();
    return t;
}

TEST_P(StalledWriter, NoSendWaitsAndTheSubscriberGoesOn) {
    const Case& c = GetParam();
    const std::string name = test::unique_name("stalled_writer");
    auto reader = participant(name, false);
    auto other = c.broadcast ? participant(name, false) : std::nullopt;
    auto pub = participant(name, true);
    TopicHeader& h = pub->ring().header();
    h.lease_ms.store(100);
    ASSERT_FALSE(reader->recv().has_value());  // takes its routine

    test::Shared<Board> board;
    test::Children children;
    children.spawn([&]() -> int {
        auto t = test::open_topic<CmdVel16>(name, 16);
        if (!t.ring().ensure_role(true).ok()) return 3;
        LocalState& l = t.ring().local();
        uint64_t p = 0;
        bool marked = true;
        if (c.broadcast) {
            // send_pod_broadcast's steps up to its copy.
            p = dispatch::take_broadcast_position(l);
            marked = dispatch::mark_broadcast_slot(t.ring(), dispatch::pod_sequence(l, p & l.mask), p);
        } else {
            // send_mp_pod's claim.
            p = h.head.load();
            while (!dispatch::claim_position(l, p)) {
            }
        }
        board->position.store(p);
        board->pid.store(::getpid());
        board->ready.store(marked ? 1 : 2);
        ::raise(SIGSTOP);  // mid-write (killed here in the other case)
        const bool wrote = c.broadcast ? dispatch::write_marked_broadcast_slot(
                                             l, dispatch::pod_sequence(l, p & l.mask), p, message(-1))
                                       : dispatch::write_claimed_pod(t.ring(), p, message(-1));
        board->wrote.store(wrote ? 1 : 0);
        return 0;
    });
    ASSERT_TRUE(test::wait_for(board->ready, 1));
    ASSERT_EQ(board->ready.load(), 1);
    const pid_t writer = board->pid.load();
    int status = 0;
    ASSERT_EQ(::waitpid(writer, &status, WUNTRACED), writer);
    ASSERT_TRUE(WIFSTOPPED(status));
    if (c.fate == Fate::Killed) {
        ::kill(writer, SIGKILL);
        // Once it has ended (left unreaped: the children are waited for last).
        siginfo_t ended{};
        ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(writer), &ended, WEXITED | WNOWAIT), 0);
    }
    const uint64_t p = board->position.load();
    const auto& seq = dispatch::pod_sequence(pub->ring().local(), p & 15);
    ASSERT_EQ(h.backend_mode.load(), c.broadcast ? kModePodShm : kModeMpscShm);

    // The surviving publisher sends three laps, paced as a node would, while
    // the subscriber reads.
    constexpr int kSent = 48;
    std::vector<int> got;
    auto read = [&] {
        while (auto m = reader->recv()) {
            EXPECT_TRUE(whole(*m));
            got.push_back(static_cast<int>(m->linear));
        }
    };
    bool mark_outlived_a_lap = false;
    for (int i = 0; i < kSent; ++i) {
        pub->send(message(i));
        // The send that reached the marked slot a lap later gave its
        // position up instead of waiting (a wait ends by taking it over).
        if (c.broadcast && h.head.load() == p + 18) {
            mark_outlived_a_lap = (seq.load() & dispatch::kWritingMark) != 0;
        }
        read();
        std::this_thread::sleep_for(25ms);
    }
    const auto until = std::chrono::steady_clock::now() + 20s;
    while ((got.empty() || got.back() != kSent - 1) && std::chrono::steady_clock::now() < until) {
        read();
        std::this_thread::sleep_for(1ms);
    }
    // While its writer lives (stopped); a killed one's is taken back at once.
    if (c.broadcast) {
        EXPECT_EQ(mark_outlived_a_lap, c.fate == Fate::Stopped);
    }
    // In the order sent, each once, none of them the stalled writer's. The
    // broadcast writer's position, which it marked, is counted; the single
    // consumer's writer had not marked its own, which is let go, not
    // counted.
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), kSent - 1);
    for (size_t i = 1; i < got.size(); ++i) EXPECT_LT(got[i - 1], got[i]);
    EXPECT_GE(got.front(), 0);
    if (c.broadcast) {
        EXPECT_GE(reader->missed_count(), 1u);
    } else {
        EXPECT_EQ(reader->missed_count(), 0u);
    }
    // The subscriber went on within the lease, long before the ring (16
    // messages, one sent every 25 ms) was full.
    EXPECT_EQ(pub->ring().metrics().send_failures.load(), 0u);

    if (c.fate == Fate::Stopped) {
        // Resumed, it writes nothing over a slot written since: a broadcast
        // writer's slot was kept for it (the later laps gave their positions
        // there up while it lived), and it finishes its message in it; the
        // single consumer's writer finds its position let go and writes
        // nothing.
        ::kill(writer, SIGCONT);
        EXPECT_TRUE(test::wait_for(board->wrote, 0));
        EXPECT_EQ(board->wrote.load(), c.broadcast ? 1 : 0);
        if (c.broadcast) {
            EXPECT_EQ(seq.load(), p + 1);
        }
    }
    for (int code : children.wait_all(30s)) EXPECT_EQ(code, c.fate == Fate::Stopped ? 0 : 128 + SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(
    Writers, StalledWriter,
    ::testing::Values(Case{"BroadcastWriterKilled", true, Fate::Killed},
                      Case{"BroadcastWriterStopped", true, Fate::Stopped},
                      Case{"SingleConsumerWriterKilled", false, Fate::Killed},
                      Case{"SingleConsumerWriterStopped", false, Fate::Stopped}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavik

namespace tavik {
namespace {

// A writer stopped inside its copy of a message into a ring slot (half of
// its bytes written), long enough for its position to be passed over and
// for writers of later laps to come to its slot, then resumed: it writes the
// rest of its bytes and stops again before it publishes, while its
// subscriber reads. No message anyone receives holds bytes of two messages:
// later laps keep off the slot while its writer lives.
enum class Ring : uint8_t { Broadcast, SingleConsumer, SingleConsumerSerialized };
struct CopyCase {
    const char* name;
    Ring ring;
};
void PrintTo(const CopyCase& c, std::ostream* os) { *os << c.name; }

// Calls `run` with a message of the type the ring carries: a serialized
// one's, or a plain value.
template <class Run>
void with_message_of(Ring ring, Run&& run) {
    if (ring == Ring::SingleConsumerSerialized) {
        run(test::Note{});
    } else {
        run(CmdVel16{});
    }
}

class StoppedInsideItsCopy : public ::testing::TestWithParam<CopyCase> {};

struct CopyBoard {
    std::atomic<int> stops{0};  // how many times it stopped
    std::atomic<pid_t> pid{0};
    std::atomic<int> place{-1};  // its participant slot
    std::atomic<uint64_t> position{0};
    std::atomic<int> failed{0};
    std::atomic<int> wrote{-1};  // once it is done: 1 it wrote its message, 0 it wrote nothing
};

// Message `i` of each kind, and whether a received one is whole.
CmdVel16 plain_message(int i) { return CmdVel16{static_cast<double>(i), static_cast<double>(-i)}; }
test::Note serde_message(int i) { return test::Note{std::string(40, static_cast<char>('a' + i % 26))}; }
bool whole(const test::Note& n) {
    return n.text.size() == 40 && n.text.find_first_not_of(n.text[0]) == std::string::npos;
}

// Where a writer stops first, before the two stops of its copy.
enum class EarlierStop : uint8_t {
    None,
    BeforeItsClaim,    // it holds its place, and names no position yet
    TakingItsPosition  // a broadcast writer that takes its position at once,
                       // having named every position from the head on
};

// The writer process's board, for its stop hook.
CopyBoard* g_writer_board = nullptr;
void stop_as_it_takes_its_position(StopPoint point) noexcept {
    if (point != StopPoint::BroadcastPositionTaken) return;
    g_writer_board->stops.store(1);
    ::raise(SIGSTOP);
}

// The writer process: takes position `p` with the routine's own steps, then
// copies `v` in two halves, stopping after the first and before it
// publishes (and, first, where `earlier` says).
template <class T>
int stopped_writer(const std::string& name, const CopyCase& c, CopyBoard& board,
                   EarlierStop earlier = EarlierStop::None) {
    auto t = test::open_topic<T>(name, 16);
    if (!t.ring().ensure_role(true).ok()) return 3;
    RingTopic& r = t.ring();
    LocalState& l = r.local();
    TopicHeader& h = *l.header;
    board.place.store(l.participant_slot);
    board.pid.store(::getpid());
    if (earlier == EarlierStop::BeforeItsClaim) {
        board.stops.store(1);
        ::raise(SIGSTOP);
    }
    uint64_t p = 0;
    uint8_t* dst = nullptr;
    std::vector<uint8_t> bytes;
    if constexpr (std::is_same_v<T, CmdVel16>) {
        const CmdVel16 v{1000, -1000};
        bytes.assign(reinterpret_cast<const uint8_t*>(&v), reinterpret_cast<const uint8_t*>(&v) + sizeof v);
    } else {
        const test::Note note{std::string(40, 'Z')};
        const auto encoding = Encoding::of(note);
        bytes.resize(8 + encoding.size);
        const uint64_t n = encoding.size;
        std::memcpy(bytes.data(), &n, 8);
        encoding.write_into({bytes.data() + 8, static_cast<size_t>(n)});
    }
    if (c.ring == Ring::Broadcast) {
        if (earlier == EarlierStop::TakingItsPosition) {
            g_writer_board = &board;
            set_stop_hook(stop_as_it_takes_its_position);
            p = dispatch::take_broadcast_position_at_once(l);
            set_stop_hook(nullptr);
        } else {
            p = dispatch::take_broadcast_position(l);
        }
        if (!dispatch::mark_broadcast_slot(r, dispatch::pod_sequence(l, p & l.mask), p)) return 4;
        dst = dispatch::pod_payload(l, p & l.mask);
    } else {
        p = h.head.load();
        while (!dispatch::claim_position(l, p)) {
        }
        auto& seq = c.ring == Ring::SingleConsumer ? dispatch::pod_sequence(l, p & l.mask)
                                                   : dispatch::serde_sequence(l, p & l.mask);
        uint64_t replaced = 0;
        if (!dispatch::mark_claimed_slot(r, seq, p, replaced)) return 4;
        dst = c.ring == Ring::SingleConsumer ? dispatch::pod_payload(l, p & l.mask)
                                             : dispatch::serde_slot(l, p & l.mask) + 8;
    }
    board.position.store(p);
    const int stops = board.stops.load();
    const size_t half = bytes.size() / 2;
    std::memcpy(dst, bytes.data(), half);
    board.stops.store(stops + 1);
    ::raise(SIGSTOP);  // inside its copy
    std::memcpy(dst + half, bytes.data() + half, bytes.size() - half);
    board.stops.store(stops + 2);
    ::raise(SIGSTOP);  // before it publishes
    auto& seq = c.ring == Ring::SingleConsumerSerialized ? dispatch::serde_sequence(l, p & l.mask)
                                                          : dispatch::pod_sequence(l, p & l.mask);
    if (c.ring == Ring::Broadcast) {
        dispatch::publish_broadcast_slot(seq, p);
    } else {
        seq.store(p + 1, std::memory_order_release);
    }
    board.wrote.store(1);
    return 0;
}

// Waits until `pid` has stopped for the `n`th time.
bool stopped(CopyBoard& board, int n) {
    if (!test::wait_for(board.stops, n, 30s)) return false;
    int status = 0;
    return ::waitpid(board.pid.load(), &status, WUNTRACED) == board.pid.load() && WIFSTOPPED(status);
}

// A subscriber of a topic and one of its publishers: the messages sent and
// those received.
template <class T>
struct Traffic {
    Traffic(Topic<T>& r, Topic<T>& p) : reader(r), pub(p) {}

    Topic<T>& reader;
    Topic<T>& pub;
    std::vector<T> got;
    int sent = 0;

    static T message(int i) {
        if constexpr (std::is_same_v<T, CmdVel16>) {
            return plain_message(i);
        } else {
            return serde_message(i);
        }
    }
    // Receives what there is, up to position `end`.
    void read_below(uint64_t end) {
        while (reader.ring().local().tail < end) {
            auto m = reader.recv();
            if (!m) break;
            got.push_back(*m);
        }
    }
    // Sends, paced as a node would, until the head has passed `head`, while
    // the subscriber reads what comes before `end`.
    void send_until(uint64_t head, uint64_t end) {
        const TopicHeader& h = pub.ring().header();
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (h.head.load() < head && std::chrono::steady_clock::now() < until) {
            pub.send(message(sent++));
            read_below(end);
            std::this_thread::sleep_for(10ms);
        }
    }
    // Whether `m` is the last message sent.
    bool last(const T& m) const {
        if constexpr (std::is_same_v<T, CmdVel16>) {
            return m.linear == sent - 1;
        } else {
            return m.text == serde_message(sent - 1).text;
        }
    }
    // Sends a few more, then receives everything (positions passed over
    // after the lease on the way): each message received is whole, and the
    // last one sent arrives.
    void expect_whole_to_the_last() {
        for (int i = 0; i < 4; ++i) pub.send(message(sent++));
        const auto until = std::chrono::steady_clock::now() + 20s;
        while ((got.empty() || !last(got.back())) && std::chrono::steady_clock::now() < until) {
            read_below(UINT64_MAX);
            std::this_thread::sleep_for(1ms);
        }
        ASSERT_FALSE(got.empty());
        for (const T& m : got) EXPECT_TRUE(whole(m));
        EXPECT_TRUE(last(got.back()));
    }
};

template <class T>
void run_copy_case(const CopyCase& c) {
    const std::string name = test::unique_name("stopped_copy");
    std::optional<Topic<T>> reader, other, pub;
    test::take_part(reader, name, false);
    if (c.ring == Ring::Broadcast) test::take_part(other, name, false);
    test::take_part(pub, name, true);
    TopicHeader& h = pub->ring().header();
    h.lease_ms.store(100);
    ASSERT_FALSE(reader->recv().has_value());  // takes its routine

    test::Shared<CopyBoard> board;
    test::Children children;
    children.spawn([&] { return stopped_writer<T>(name, c, *board); });
    ASSERT_TRUE(stopped(*board, 1));
    const uint64_t p = board->position.load();

    // Two laps and more: the writers of later laps come to its slot after
    // the lease (a broadcast writer gives its position up there once, then
    // comes back a lap later); the subscriber stops before the second.
    Traffic<T> traffic(*reader, *pub);
    const uint64_t second_lap = p + (c.ring == Ring::Broadcast ? 32 : 16);
    traffic.send_until(second_lap + 4, second_lap);
    // Resumed, it writes the rest of its copy; the subscriber reads now.
    ::kill(board->pid.load(), SIGCONT);
    ASSERT_TRUE(stopped(*board, 2));
    traffic.read_below(UINT64_MAX);
    ::kill(board->pid.load(), SIGCONT);
    for (int code : children.wait_all(30s)) EXPECT_EQ(code, 0);
    traffic.expect_whole_to_the_last();
}

TEST_P(StoppedInsideItsCopy, NoSubscriberReceivesItsBytesMixedWithAnothersMessage) {
    const CopyCase& c = GetParam();
    with_message_of(c.ring, [&](auto m) { run_copy_case<decltype(m)>(c); });
}

INSTANTIATE_TEST_SUITE_P(Writers, StoppedInsideItsCopy,
                         ::testing::Values(CopyCase{"Broadcast", Ring::Broadcast},
                                           CopyCase{"SingleConsumer", Ring::SingleConsumer},
                                           CopyCase{"SingleConsumerSerialized", Ring::SingleConsumerSerialized}),
                         [](const auto& info) { return std::string(info.param.name); });

// Two writers, one after the other in one participant place, each of
// another pid namespace (as its place names it) and each stopped inside its
// copy of a message long enough for the place to be taken back from it by
// its lease alone: the second took the place once it was taken back from
// the first, and was taken back from in turn, either there or before it
// named its position in the place's line (before its claim, or as it took
// a broadcast position at once, naming every position from the head on),
// naming it then in the free place's line or in that of a handle that took
// the place meanwhile and gives it back after. The place keeps both
// positions: no third participant takes it while both
// may still be written, the writers of later laps keep off both slots, and,
// resumed, each writer finishes its message in its own slot while nobody
// receives bytes of two messages. Once the first has published its message,
// the place is taken again, keeping the second's position.
enum class Second : uint8_t {
    TakenBackInTurn,
    NamesItsPositionAfterward,
    NamesItsPositionInTheNextHoldersLine,
    TakesItsPositionAtOnce,
};
struct KeptCase {
    const char* name;
    Ring ring;
    Second second;
};
void PrintTo(const KeptCase& c, std::ostream* os) { *os << c.name; }

class TwoWritersOfOnePlace : public ::testing::TestWithParam<KeptCase> {};

// Takes participant slot `place` back as its lease alone lets a reaper take
// the place of a process of another pid namespace, stopped or not.
void take_back_by_lease(TopicHeader& h, int place) {
    test::name_another_pid_namespace(h, static_cast<uint8_t>(place));
    h.reap_ended_participants_now(monotonic_ms());  // meets it: the topic is shared across namespaces
    h.reap_dead_participants_now(monotonic_ms() + 10 * h.effective_lease_ms());
}

template <class T>
void run_kept_case(const KeptCase& c) {
    const std::string name = test::unique_name("kept_positions");
    std::optional<Topic<T>> reader, other, pub, next_holder, third, fourth;
    test::take_part(reader, name, false);
    if (c.ring == Ring::Broadcast) test::take_part(other, name, false);
    test::take_part(pub, name, true);
    TopicHeader& h = pub->ring().header();
    h.lease_ms.store(100);
    ASSERT_FALSE(reader->recv().has_value());  // takes its routine

    const CopyCase copy{c.name, c.ring};
    const bool afterward = c.second != Second::TakenBackInTurn;
    const EarlierStop earlier = c.second == Second::TakesItsPositionAtOnce ? EarlierStop::TakingItsPosition
                                : afterward                                  ? EarlierStop::BeforeItsClaim
                                                                             : EarlierStop::None;
    test::Shared<CopyBoard> first, second;
    test::Children children;
    children.spawn([&] { return stopped_writer<T>(name, copy, *first); });
    ASSERT_TRUE(stopped(*first, 1));
    const int place = first->place.load();
    ASSERT_GE(place, 0);
    take_back_by_lease(h, place);
    ASSERT_EQ(h.participants[place].state.load(), kParticipantFree);

    children.spawn([&] { return stopped_writer<T>(name, copy, *second, earlier); });
    ASSERT_TRUE(stopped(*second, 1));
    ASSERT_EQ(second->place.load(), place);
    const uint64_t named = claim_lines(h)[place].placing.load();
    constexpr uint64_t kTakingAtOnce = uint64_t{1} << 63;  // its name of every position from the head on
    ASSERT_EQ(named & kTakingAtOnce, c.second == Second::TakesItsPositionAtOnce ? kTakingAtOnce : 0);
    take_back_by_lease(h, place);
    ASSERT_EQ(h.participants[place].state.load(), kParticipantFree);
    if (c.second == Second::NamesItsPositionInTheNextHoldersLine) {
        test::take_part(next_holder, name, true);
        ASSERT_EQ(next_holder->ring().local().participant_slot, place);
    }
    if (afterward) {
        ::kill(second->pid.load(), SIGCONT);
        ASSERT_TRUE(stopped(*second, 2));
    }
    next_holder.reset();  // gives the place back
    const uint64_t p1 = first->position.load();
    const uint64_t p2 = second->position.load();
    ASSERT_NE(p1, p2);

    // Both may still be written: a new participant takes another place.
    test::take_part(third, name, true);
    EXPECT_NE(third->ring().local().participant_slot, place);

    // Two laps and more past both positions, the subscriber stopping before
    // the second lap of the first.
    Traffic<T> traffic(*reader, *pub);
    const uint64_t laps = c.ring == Ring::Broadcast ? 32 : 16;
    traffic.send_until(std::max(p1, p2) + laps + 4, std::min(p1, p2) + laps);
    const LocalState& l = pub->ring().local();
    auto word = [&](uint64_t p) {
        return c.ring == Ring::SingleConsumerSerialized ? dispatch::serde_sequence(l, p & l.mask).load()
                                                        : dispatch::pod_sequence(l, p & l.mask).load();
    };
    // Neither slot went to a later lap: each still carries its position's
    // mark (its writer's, or the subscriber's that passed it over).
    EXPECT_EQ(word(p1), (p1 + 1) | dispatch::kWritingMark);
    EXPECT_EQ(word(p2), (p2 + 1) | dispatch::kWritingMark);

    // The first finishes its copy (the subscriber reads meanwhile) and
    // publishes its message in its slot.
    const int copying = afterward ? 2 : 1;
    ::kill(first->pid.load(), SIGCONT);
    ASSERT_TRUE(stopped(*first, 2));
    traffic.read_below(UINT64_MAX);
    ::kill(first->pid.load(), SIGCONT);
    ASSERT_TRUE(test::wait_for(first->wrote, 1));
    EXPECT_EQ(word(p1), p1 + 1);
    // Its position finished, the place is taken again, the second's kept.
    test::take_part(fourth, name, true);
    EXPECT_EQ(fourth->ring().local().participant_slot, place);
    EXPECT_EQ(claim_lines(h)[place].left.load(), p2 + 1);
    EXPECT_EQ(claim_lines(h)[place].placing.load(), 0u);

    ::kill(second->pid.load(), SIGCONT);
    ASSERT_TRUE(stopped(*second, copying + 1));
    traffic.read_below(UINT64_MAX);
    ::kill(second->pid.load(), SIGCONT);
    for (int code : children.wait_all(30s)) EXPECT_EQ(code, 0);
    EXPECT_EQ(word(p2), p2 + 1);
    traffic.expect_whole_to_the_last();
}

TEST_P(TwoWritersOfOnePlace, KeepTheirSlotsOutOfUseWhileEachMayStillWriteIt) {
    const KeptCase& c = GetParam();
    with_message_of(c.ring, [&](auto m) { run_kept_case<decltype(m)>(c); });
}

INSTANTIATE_TEST_SUITE_P(
    Writers, TwoWritersOfOnePlace,
    ::testing::Values(KeptCase{"SingleConsumerTakenBackInTurn", Ring::SingleConsumer, Second::TakenBackInTurn},
                      KeptCase{"SingleConsumerNamesItsPositionAfterward", Ring::SingleConsumer,
                               Second::NamesItsPositionAfterward},
                      KeptCase{"SingleConsumerNamesItsPositionInTheNextHoldersLine", Ring::SingleConsumer,
                               Second::NamesItsPositionInTheNextHoldersLine},
                      KeptCase{"SerializedTakenBackInTurn", Ring::SingleConsumerSerialized, Second::TakenBackInTurn},
                      KeptCase{"BroadcastTakenBackInTurn", Ring::Broadcast, Second::TakenBackInTurn},
                      KeptCase{"BroadcastNamesItsPositionAfterward", Ring::Broadcast,
                               Second::NamesItsPositionAfterward},
                      KeptCase{"BroadcastTakesItsPositionAtOnce", Ring::Broadcast, Second::TakesItsPositionAtOnce}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavik

namespace tavik {
namespace {

// Ring positions nobody will write any more, beside a sender that lives on
// (another process, which sends nothing): a sender killed (SIGKILL) inside
// its copy of a message, or a head another process moved a few hundred
// positions ahead (no sender claimed what it skipped). Once the subscriber
// has passed them over, their slots are back in use at the next lap: lap
// after lap, every message sent arrives, in order, and no sender gives a
// position up.
enum class Hole : uint8_t { KilledWriter, ForgedHead };
struct HoleCase {
    const char* name;
    Ring ring;
    Hole hole;
};
void PrintTo(const HoleCase& c, std::ostream* os) { *os << c.name; }

class PassedOverSlot : public ::testing::TestWithParam<HoleCase> {};

struct LiveSender {
    std::atomic<int> ready{0};
    std::atomic<int> leave{0};
};

template <class T>
T numbered(int i) {
    if constexpr (std::is_same_v<T, CmdVel16>) {
        return plain_message(i);
    } else {
        return test::Note{std::to_string(i)};
    }
}
template <class T>
int number_of(const T& m) {
    if constexpr (std::is_same_v<T, CmdVel16>) {
        return static_cast<int>(m.linear);
    } else {
        return std::stoi(m.text);
    }
}

template <class T>
void run_hole_case(const HoleCase& c) {
    const uint32_t capacity = c.hole == Hole::KilledWriter ? 16 : 1024;
    const std::string name = test::unique_name("slot_back");
    std::optional<Topic<T>> reader, other, pub;
    test::take_part(reader, name, false, capacity);
    if (c.ring == Ring::Broadcast) test::take_part(other, name, false, capacity);
    test::take_part(pub, name, true, capacity);
    TopicHeader& h = pub->ring().header();
    h.lease_ms.store(5);
    ASSERT_FALSE(reader->recv().has_value());  // takes its routine

    test::Shared<LiveSender> live;
    test::Shared<CopyBoard> copy;
    test::Children children;
    children.spawn([&] {
        auto t = test::open_topic<T>(name, capacity);
        if (!t.ring().ensure_role(true).ok()) return 3;
        live->ready.store(1);
        while (live->leave.load() == 0) std::this_thread::sleep_for(1ms);
        return 0;
    });
    ASSERT_TRUE(test::wait_for(live->ready, 1));
    uint64_t hole_end = 0;
    if (c.hole == Hole::KilledWriter) {
        children.spawn([&] { return stopped_writer<T>(name, CopyCase{c.name, c.ring}, *copy); });
        ASSERT_TRUE(stopped(*copy, 1));
        ::kill(copy->pid.load(), SIGKILL);
        // Once it has ended (left unreaped: the children are waited for last).
        siginfo_t ended{};
        ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(copy->pid.load()), &ended, WEXITED | WNOWAIT), 0);
        hole_end = copy->position.load() + 1;
    } else {
        hole_end = h.head.load() + 300;
        h.head.store(hole_end);
    }

    std::vector<int> got;
    auto read = [&] {
        while (auto m = reader->recv()) got.push_back(number_of(*m));
    };
    // The subscriber passes the positions over, and the sender comes to
    // their slots a lap later.
    int sent = 0;
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (reader->ring().local().tail < hole_end + capacity && std::chrono::steady_clock::now() < until) {
        pub->send(numbered<T>(sent++));
        read();
        if (sent % 16 == 0) std::this_thread::sleep_for(1ms);
    }
    ASSERT_GE(reader->ring().local().tail, hole_end + capacity);
    // ... and has read all that was sent.
    while (reader->ring().local().tail < h.head.load() && std::chrono::steady_clock::now() < until) {
        read();
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(reader->ring().local().tail, h.head.load());
    for (size_t i = 1; i < got.size(); ++i) ASSERT_LT(got[i - 1], got[i]);

    // Three laps more: each message arrives (the subscriber reads after each
    // send, waiting a little where it must), nothing is missed and every
    // send takes one position.
    const uint64_t head = h.head.load();
    const uint64_t missed = reader->missed_count();
    const uint64_t dropped = pub->ring().metrics().send_failures.load();
    got.clear();
    std::vector<int> expected;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (uint32_t i = 0; i < 3 * capacity && std::chrono::steady_clock::now() < deadline; ++i) {
        expected.push_back(sent);
        pub->send(numbered<T>(sent++));
        while (got.size() < expected.size() && std::chrono::steady_clock::now() < deadline) {
            if (auto m = reader->recv()) {
                got.push_back(number_of(*m));
            } else {
                std::this_thread::sleep_for(100us);
            }
        }
    }
    ASSERT_EQ(expected.size(), 3 * capacity);
    EXPECT_EQ(got, expected);
    EXPECT_EQ(reader->missed_count(), missed);
    EXPECT_EQ(h.head.load() - head, 3 * capacity);
    EXPECT_EQ(pub->ring().metrics().send_failures.load(), dropped);

    live->leave.store(1);
    const std::vector<int> codes = children.wait_all(30s);
    EXPECT_EQ(codes.front(), 0);
}

TEST_P(PassedOverSlot, IsBackInUseAtTheNextLapWhileAnotherSenderLives) {
    const HoleCase& c = GetParam();
    with_message_of(c.ring, [&](auto m) { run_hole_case<decltype(m)>(c); });
}

INSTANTIATE_TEST_SUITE_P(
    Holes, PassedOverSlot,
    ::testing::Values(HoleCase{"BroadcastWriterKilled", Ring::Broadcast, Hole::KilledWriter},
                      HoleCase{"SingleConsumerWriterKilled", Ring::SingleConsumer, Hole::KilledWriter},
                      HoleCase{"SingleConsumerSerializedWriterKilled", Ring::SingleConsumerSerialized,
                               Hole::KilledWriter},
                      HoleCase{"SingleConsumerHeadMovedAhead", Ring::SingleConsumer, Hole::ForgedHead}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavik

namespace tavik {
namespace {

// A serialized topic of 16 slots of 64 bytes, with a subscriber and a
// publisher of the test's.
// With a lease of `lease_ms` (0: the default), so that a position left
// unwritten is counted well within a test.
struct SmallSlots {
    std::optional<Topic<test::Note>> reader, pub;
    explicit SmallSlots(const std::string& name, uint32_t lease_ms = 0) {
        test::take_part(reader, name, false, 16, 64);
        test::take_part(pub, name, true, 16, 64);
        if (lease_ms != 0) header().lease_ms.store(lease_ms);
    }
    TopicHeader& header() { return pub->ring().header(); }
};

// Receives the texts of `reader`'s messages into `got` until it holds `n`,
// or 20 s have passed.
void receive_texts(Topic<test::Note>& reader, std::vector<std::string>& got, size_t n) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (got.size() < n && std::chrono::steady_clock::now() < until) {
        if (auto m = reader.recv()) {
            got.push_back(m->text);
        } else {
            std::this_thread::sleep_for(1ms);
        }
    }
}

// A writer process of serialized topic `name` (16 slots of 64 bytes) that
// claims a position and stops before it writes.
int claim_and_stop(const std::string& name, CopyBoard& board) {
    auto t = test::open_topic<test::Note>(name, 16, 64);
    if (!t.ring().ensure_role(true).ok()) return 3;
    LocalState& l = t.ring().local();
    uint64_t p = l.header->head.load();
    while (!dispatch::claim_position(l, p)) {
    }
    board.position.store(p);
    board.pid.store(::getpid());
    board.stops.store(1);
    ::raise(SIGSTOP);  // before it writes
    return 0;
}

// A slot growth moves no slot while a writer that claimed a position of the
// last lap, and has not written it, may still write it with the old stride:
// also where its slot holds the position of the lap before, which that
// position's writer let go unwritten. The message that needed the growth is
// not placed meanwhile, and the slots keep their size.
TEST(SlotGrowth, WaitsForAWriterWhoseSlotTheLapBeforeLetGo) {
    const std::string name = test::unique_name("growth_let_go");
    SmallSlots topic(name);
    auto& [reader, pub] = topic;
    TopicHeader& h = topic.header();
    for (int i = 0; i < 19; ++i) {
        pub->send(test::Note{std::to_string(i)});
        ASSERT_TRUE(reader->recv().has_value());
    }
    // Position 3's writer let it go unwritten (as one whose position was
    // passed over before it began does); position 19 takes its slot next.
    dispatch::serde_sequence(pub->ring().local(), 3).store(dispatch::let_go_word(3));

    test::Shared<CopyBoard> board;
    test::Children children;
    children.spawn([&] { return claim_and_stop(name, *board); });
    ASSERT_TRUE(stopped(*board, 1));
    ASSERT_EQ(board->position.load(), 19u);

    // A message larger than the slots: they would grow.
    pub->send(test::Note{std::string(100, 'x')});
    EXPECT_EQ(h.slot_size.load(), 64u);
    EXPECT_EQ(pub->ring().metrics().send_failures.load(), 1u);
    ::kill(board->pid.load(), SIGKILL);
    for (int code : children.wait_all(30s)) EXPECT_EQ(code, 128 + SIGKILL);
}

}  // namespace
}  // namespace tavik

namespace tavik {
namespace {

// A sender of a serialized topic held (SIGSTOP) between its look at the
// slots and its claim of a position while the test's publisher grows the
// slots (64 -> 256 bytes), then again after its claim, before it writes,
// while that publisher sends a 200-byte message at the new size. The sender
// takes its steps with the send routine's own pieces. It finds the slots
// moved when it looks again after its claim and writes nothing: no message
// gets its bytes, and the subscriber passes its position over at once,
// without counting it, and receives every message whole and in order.
int sender_held_around_its_claim(const std::string& name, CopyBoard& board) {
    auto t = test::open_topic<test::Note>(name, 16, 64);
    if (!t.ring().ensure_role(true).ok()) return 3;
    RingTopic& r = t.ring();
    LocalState& l = r.local();
    const test::Note note{"from the held sender"};
    const Encoding encoding = Encoding::of(note);
    uint64_t p = l.header->head.load();
    if (dispatch::slots_moving(l)) return 4;
    board.pid.store(::getpid());
    board.stops.store(1);
    ::raise(SIGSTOP);  // between its check and its claim
    while (!dispatch::claim_position(l, p)) {
    }
    board.position.store(p);
    const bool holds = dispatch::claim_holds_stride(l);
    if (!holds) dispatch::withdraw_position(l, p);
    board.stops.store(2);
    ::raise(SIGSTOP);  // after its claim, before it writes
    const bool wrote = holds && dispatch::write_serde(r, p, dispatch::SerdePlacement::Inline, SpillRecord{}, encoding);
    dispatch::done_placing(l);
    board.wrote.store(wrote ? 1 : 0);
    return 0;
}

TEST(SlotGrowth, ASenderThatClaimsAcrossItWritesNothingWithTheOldStride) {
    const std::string name = test::unique_name("growth_held_claim");
    SmallSlots topic(name, 200);
    auto& [reader, pub] = topic;
    TopicHeader& h = topic.header();
    pub->send(test::Note{"before 1"});
    pub->send(test::Note{"before 2"});

    test::Shared<CopyBoard> board;
    test::Children children;
    children.spawn([&] { return sender_held_around_its_claim(name, *board); });
    ASSERT_TRUE(stopped(*board, 1));
    const test::Note grows{std::string(100, 'g')};
    pub->send(grows);
    ASSERT_EQ(h.slot_size.load(), 256u);
    ::kill(board->pid.load(), SIGCONT);
    ASSERT_TRUE(stopped(*board, 2));
    const test::Note after{std::string(200, 'a')};
    pub->send(after);
    ::kill(board->pid.load(), SIGCONT);
    for (int code : children.wait_all(30s)) EXPECT_EQ(code, 0);
    EXPECT_EQ(board->wrote.load(), 0);
    EXPECT_EQ(pub->ring().metrics().send_failures.load(), 0u);

    std::vector<std::string> got;
    receive_texts(*reader, got, 4);
    EXPECT_EQ(got, (std::vector<std::string>{"before 1", "before 2", grows.text, after.text}));
    EXPECT_EQ(reader->missed_count(), 0u);
    EXPECT_GT(reader->ring().local().tail, board->position.load());
}

// A sender of a serialized topic held (SIGSTOP) between its look at the
// slots and its claim of a position twice, while the test's publisher grows
// the slots each time (64 -> 256 -> 1024 bytes): it finds the slots moved
// after its first claim and withdraws that position, and does not claim
// again until that withdrawal is settled in its slot, so no later withdrawal
// of its own overwrites its note of the first. The subscriber passes the
// withdrawn position over at once, uncounted, and receives every message.
int sender_held_across_two_growths(const std::string& name, CopyBoard& board) {
    auto t = test::open_topic<test::Note>(name, 16, 64);
    if (!t.ring().ensure_role(true).ok()) return 3;
    RingTopic& r = t.ring();
    LocalState& l = r.local();
    board.pid.store(::getpid());
    for (int round = 1; round <= 2; ++round) {
        r.handle_epoch_change();  // follows the growth before
        if (dispatch::slots_moving(l)) return 4;
        board.stops.store(round);
        ::raise(SIGSTOP);  // between its look and its claim
        // send_mp_serde's steps from there.
        if (!dispatch::settle_withdrawn_position(r)) continue;
        uint64_t p = l.header->head.load();
        while (!dispatch::claim_position(l, p)) {
        }
        if (round == 1) board.position.store(p);
        if (dispatch::claim_holds_stride(l)) return 5;
        dispatch::withdraw_position(l, p);
        dispatch::done_placing(l);
    }
    t.send(test::Note{"from the held sender"});
    return t.ring().metrics().send_failures.load() == 0 ? 0 : 6;
}

TEST(SlotGrowth, ASenderThatWithdrawsTwiceKeepsItsFirstWithdrawalKnown) {
    const std::string name = test::unique_name("growth_withdrawn_twice");
    SmallSlots topic(name, 200);
    auto& [reader, pub] = topic;
    TopicHeader& h = topic.header();
    std::vector<std::string> sent{"before 1", "before 2", std::string(100, 'g'), std::string(400, 'G'),
                                  "from the held sender"};
    pub->send(test::Note{sent[0]});
    pub->send(test::Note{sent[1]});

    test::Shared<CopyBoard> board;
    test::Children children;
    children.spawn([&] { return sender_held_across_two_growths(name, *board); });
    ASSERT_TRUE(stopped(*board, 1));
    pub->send(test::Note{sent[2]});
    ASSERT_EQ(h.slot_size.load(), 256u);
    ::kill(board->pid.load(), SIGCONT);
    ASSERT_TRUE(stopped(*board, 2));
    pub->send(test::Note{sent[3]});
    ASSERT_EQ(h.slot_size.load(), 1024u);
    ::kill(board->pid.load(), SIGCONT);
    for (int code : children.wait_all(30s)) EXPECT_EQ(code, 0);
    EXPECT_EQ(pub->ring().metrics().send_failures.load(), 0u);

    std::vector<std::string> got;
    receive_texts(*reader, got, sent.size());
    EXPECT_EQ(got, sent);
    EXPECT_EQ(reader->missed_count(), 0u);
    EXPECT_GT(reader->ring().local().tail, board->position.load());
}

// A growth that backs out (a writer that claimed a position is held before
// it writes, so the slots cannot move) while a publisher process joins the
// topic and sends: the joiner took the slot size the growth published, its
// send meanwhile is not placed (the ring is changing), and the epoch the
// back-out moves makes it take the old size again, so its later messages go
// through.
Board* g_grower_board = nullptr;
void hold_grower(StopPoint p) noexcept {
    if (p != StopPoint::GrowthWaitForWriters) return;
    g_grower_board->ready.store(1);
    ::raise(SIGSTOP);
}

struct JoinerBoard {
    std::atomic<int> joined{0};  // 1: it took its role
    std::atomic<uint64_t> slot_size{0};
    std::atomic<uint64_t> dropped_meanwhile{0};
    std::atomic<int> go{0};
    std::atomic<int> sent{0};  // 1: it sent its messages
    std::atomic<uint64_t> dropped{0};
};

TEST(SlotGrowth, AHandleThatJoinedWhileAGrowthBackedOutSendsAtTheSlotSizeTheRingHas) {
    const std::string name = test::unique_name("growth_backed_out");
    std::optional<Topic<test::Note>> reader;
    test::take_part(reader, name, false, 16, 64);
    TopicHeader& h = reader->ring().header();
    h.lease_ms.store(200);

    // A writer that claimed a position and is held before it writes.
    test::Shared<CopyBoard> claimant;
    test::Shared<Board> grower;
    test::Shared<JoinerBoard> joiner;
    test::Children children;
    children.spawn([&] { return claim_and_stop(name, *claimant); });
    ASSERT_TRUE(stopped(*claimant, 1));
    // A growth, held once it has published the new slot size.
    children.spawn([&] {
        auto t = test::open_topic<test::Note>(name, 16, 64);
        if (!t.ring().ensure_role(true).ok()) return 3;
        g_grower_board = &*grower;
        grower->pid.store(::getpid());
        set_stop_hook(hold_grower);
        auto grown = auto_grow_slot_size(t.ring(), 100);
        set_stop_hook(nullptr);
        grower->wrote.store(grown.ok() && *grown ? 1 : 0);
        return 0;
    });
    ASSERT_TRUE(test::wait_for(grower->ready, 1, 30s));
    int status = 0;
    ASSERT_EQ(::waitpid(grower->pid.load(), &status, WUNTRACED), grower->pid.load());
    ASSERT_EQ(h.slot_size.load(), 256u);

    // The joiner.
    children.spawn([&] {
        auto t = test::open_topic<test::Note>(name, 16, 64);
        if (!t.ring().ensure_role(true).ok()) return 3;
        joiner->slot_size.store(t.ring().local().slot_size);
        t.send(test::Note{"while the ring changes"});
        joiner->dropped_meanwhile.store(t.ring().metrics().send_failures.load());
        joiner->joined.store(1);
        if (!test::wait_for(joiner->go, 1, 30s)) return 4;
        for (int i = 0; i < 4; ++i) t.send(test::Note{"joined " + std::to_string(i)});
        joiner->dropped.store(t.ring().metrics().send_failures.load() - joiner->dropped_meanwhile.load());
        joiner->sent.store(1);
        return 0;
    });
    ASSERT_TRUE(test::wait_for(joiner->joined, 1, 30s));
    EXPECT_EQ(joiner->slot_size.load(), 256u);  // what the growth published
    EXPECT_EQ(joiner->dropped_meanwhile.load(), 1u);
    ::kill(grower->pid.load(), SIGCONT);
    ASSERT_TRUE(test::wait_for(grower->wrote, 0, 30s));
    EXPECT_EQ(grower->wrote.load(), 0);  // backed out: the claimant may still write
    EXPECT_EQ(h.slot_size.load(), 64u);
    ::kill(claimant->pid.load(), SIGKILL);

    joiner->go.store(1);
    ASSERT_TRUE(test::wait_for(joiner->sent, 1, 30s));
    EXPECT_EQ(joiner->dropped.load(), 0u);
    std::vector<std::string> got;
    receive_texts(*reader, got, 4);
    EXPECT_EQ(got, (std::vector<std::string>{"joined 0", "joined 1", "joined 2", "joined 3"}));
    const std::vector<int> codes = children.wait_all(30s);
    ASSERT_EQ(codes.size(), 3u);
    EXPECT_EQ(codes[0], 128 + SIGKILL);
    EXPECT_EQ(codes[1], 0);
    EXPECT_EQ(codes[2], 0);
}

}  // namespace
}  // namespace tavik

namespace tavik {
namespace {

// A subscriber that reads while another process grows the slots of a
// serialized topic (16 slots of 64 bytes, grown to 256): the grower is held
// once every slot has moved to its place under the new size, before it
// raises the epoch, and the subscriber, which still reads with the old size,
// calls recv() meanwhile. What it finds at its slot's old place is no word
// of its own position (a slot moved there): it decides nothing from it,
// neither that it was lapped nor that the position was given up, and once
// the growth is done it receives every message, in order, none counted as
// missed. As the only subscriber; as a subscriber of a topic in fan-out mode
// that reads what the ring still holds; as a competing consumer of a header
// found in mode 8.
enum class GrowthReader : uint8_t { SingleConsumer, FanoutRing, Competing };
class ReaderWhileSlotsGrow : public ::testing::TestWithParam<GrowthReader> {};

CopyBoard* g_growth_board = nullptr;
TopicHeader* g_growth_header = nullptr;
// Holds the grower once it has moved the last slot.
void hold_after_last_move(StopPoint p) noexcept {
    if (p != StopPoint::GrowthSlotMoved || g_growth_header->growth_moved_down_to.load() != 1) return;
    g_growth_board->stops.store(1);
    ::raise(SIGSTOP);
}

TEST_P(ReaderWhileSlotsGrow, LosesNothingToTheMove) {
    const GrowthReader kind = GetParam();
    const std::string name = test::unique_name("growth_reader");
    std::optional<Topic<test::Note>> reader, pub, second;
    test::take_part(reader, name, false, 16, 64);
    test::take_part(pub, name, true, 16, 64);
    TopicHeader& h = pub->ring().header();

    // The grower, a publisher of its own (the topic has two from here on).
    test::Shared<CopyBoard> board;
    test::Shared<JoinerBoard> grower;
    test::Children children;
    children.spawn([&] {
        auto t = test::open_topic<test::Note>(name, 16, 64);
        if (!t.ring().ensure_role(true).ok()) return 3;
        grower->joined.store(1);
        if (!test::wait_for(grower->go, 1, 30s)) return 4;
        g_growth_board = &*board;
        g_growth_header = &t.ring().header();
        board->pid.store(::getpid());
        set_stop_hook(hold_after_last_move);
        auto grown = auto_grow_slot_size(t.ring(), 100);
        set_stop_hook(nullptr);
        return grown.ok() && *grown ? 0 : 5;
    });
    ASSERT_TRUE(test::wait_for(grower->joined, 1, 30s));
    if (kind == GrowthReader::Competing) {
        test::take_part(second, name, false, 16, 64);
        h.backend_mode.store(kModeSpmcShm);
        h.epoch.fetch_add(1);
    }
    for (auto* t : {&*reader, &*pub}) t->ring().handle_epoch_change();
    ASSERT_FALSE(reader->recv().has_value());

    std::vector<std::string> got;
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(pub->try_send(test::Note{std::to_string(i)}));
        if (i >= 8) continue;
        auto m = reader->recv();
        ASSERT_TRUE(m.has_value());
        got.push_back(m->text);
    }
    if (kind == GrowthReader::FanoutRing) {
        // A second subscriber: the topic moves to fan-out, and the reader
        // reads the ring from where it stands.
        test::take_part(second, name, false, 16, 64);
        ASSERT_EQ(normalise_mode(h.backend_mode.load()), kModeFanoutShm);
        reader->ring().handle_epoch_change();
        ASSERT_EQ(reader->ring().recv_routine(), RecvRoutine::Fanout);
    }

    grower->go.store(1);
    ASSERT_TRUE(stopped(*board, 1));
    ASSERT_EQ(h.slot_size.load(), 256u);
    for (int i = 0; i < 4; ++i) {
        if (auto m = reader->recv()) got.push_back(m->text);
    }
    ::kill(board->pid.load(), SIGCONT);
    for (int code : children.wait_all(30s)) EXPECT_EQ(code, 0);

    receive_texts(*reader, got, 20);
    std::vector<std::string> sent;
    for (int i = 0; i < 20; ++i) sent.push_back(std::to_string(i));
    EXPECT_EQ(got, sent);
    EXPECT_EQ(reader->missed_count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Readers, ReaderWhileSlotsGrow,
                         ::testing::Values(GrowthReader::SingleConsumer, GrowthReader::FanoutRing,
                                           GrowthReader::Competing),
                         [](const auto& info) {
                             switch (info.param) {
                                 case GrowthReader::SingleConsumer: return "SingleConsumer";
                                 case GrowthReader::FanoutRing: return "FanoutRing";
                                 default: return "Competing";
                             }
                         });

}  // namespace
}  // namespace tavik

namespace tavik {
namespace {

// A broadcast sender whose claims of the head all lost their races takes the
// next position at once. Held (SIGSTOP) just after it took it (position 3),
// while the test's publisher places four more messages: the subscriber that
// comes to position 3 waits there, rather than passing it over as a position
// nobody writes, and once the sender resumes and places its message there it
// receives that one and those after it, in order, none counted as missed.
Board* g_taking_board = nullptr;
void hold_after_taking(StopPoint p) noexcept {
    if (p != StopPoint::BroadcastPositionTaken) return;
    g_taking_board->ready.store(1);
    ::raise(SIGSTOP);
}

// The sender: takes its position at once (held there), then marks its
// slot and writes message 100, as send_pod_broadcast does.
int sender_taking_at_once(const std::string& name, Board& board) {
    Topic<CmdVel16> t = test::open_topic<CmdVel16>(name, 16);
    if (!t.ring().ensure_role(true).ok()) return 3;
    g_taking_board = &board;
    board.pid.store(::getpid());
    set_stop_hook(hold_after_taking);
    LocalState& l = t.ring().local();
    const uint64_t p = dispatch::take_broadcast_position_at_once(l);
    set_stop_hook(nullptr);
    board.position.store(p);
    auto& seq = dispatch::pod_sequence(l, p & l.mask);
    const bool wrote =
        dispatch::mark_broadcast_slot(t.ring(), seq, p) && dispatch::write_marked_broadcast_slot(l, seq, p, message(100));
    dispatch::done_placing(l);
    board.wrote.store(wrote ? 1 : 0);
    return 0;
}

TEST(BroadcastSender, NamesThePositionItTakesAtOnceBeforeTakingIt) {
    const std::string name = test::unique_name("taken_at_once");
    auto reader = participant(name, false);
    auto other = participant(name, false);
    auto pub = participant(name, true);
    TopicHeader& h = pub->ring().header();
    ASSERT_EQ(h.backend_mode.load(), kModePodShm);
    ASSERT_FALSE(reader->recv().has_value());  // takes its routine
    std::vector<int> got;
    auto read = [&] {
        while (auto m = reader->recv()) got.push_back(static_cast<int>(m->linear));
    };
    for (int i = 0; i < 3; ++i) pub->send(message(i));
    read();

    test::Shared<Board> board;
    test::Children children;
    children.spawn([&] { return sender_taking_at_once(name, *board); });
    ASSERT_TRUE(test::wait_for(board->ready, 1, 30s));
    int status = 0;
    ASSERT_EQ(::waitpid(board->pid.load(), &status, WUNTRACED), board->pid.load());
    ASSERT_TRUE(WIFSTOPPED(status));
    ASSERT_EQ(h.head.load(), 4u);
    for (int i = 4; i < 8; ++i) pub->send(message(i));
    for (int i = 0; i < 10; ++i) read();
    ::kill(board->pid.load(), SIGCONT);
    for (int code : children.wait_all(30s)) EXPECT_EQ(code, 0);
    EXPECT_EQ(board->position.load(), 3u);
    EXPECT_EQ(board->wrote.load(), 1);
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (got.size() < 8 && std::chrono::steady_clock::now() < until) {
        read();
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 100, 4, 5, 6, 7}));
    EXPECT_EQ(reader->missed_count(), 0u);
}

}  // namespace
}  // namespace tavik
