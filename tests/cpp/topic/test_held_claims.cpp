// A sender held where its claim line names what it places (SIGSTOP), killed
// there (SIGKILL), or held so while the topic takes it for a participant of
// another pid namespace: the words it left in its claim line hold no reader
// back once it has ended, nor for longer than the topic's lease while it
// cannot be seen to end. The other sender's messages all arrive, in order
// and whole, or are counted in the subscriber's missed_count(), exactly; a
// held sender that resumes writes nothing over a message: its position was
// let go (it had not marked its slot), not counted, and it places its
// message at a later one.
//
// The broadcast sender takes its position at once (as one does after
// kClaimAttempts lost claims of the head), naming every position from the
// head on while it takes it, and is held right after it took it, before it
// named it (the stop point BroadcastPositionTaken). The senders of the
// other rings claim a position through the head and are held before they
// write it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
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
#include "topic/mono_time.hpp"
#include "topic/stop_point.hpp"
#include "topic/topic.hpp"

namespace tavik {
namespace {

using namespace std::chrono_literals;
using test::CmdVel16;
using test::Note;

enum class Ring : uint8_t {
    Broadcast,              // two subscribers of plain values
    BroadcastKeepsNewest,   // ... of a ring that keeps its newest values (pool-backed topics)
    SingleConsumer,         // one subscriber of plain values, senders claiming through the head
    SingleConsumerSerialized,
};
enum class Fate : uint8_t {
    Stopped,                // held past the lease, then resumed
    Killed,                 // killed where it was held
    OfAnotherPidNamespace,  // held past the lease, its place naming another pid namespace
};
// How the other sender sends: a message every 10 ms, so that the held
// sender's position holds the subscriber back for its lease before a whole
// ring follows it; or all at once, a whole ring following it at once.
enum class Pace : uint8_t { Paced, AllAtOnce };
struct Case {
    const char* name;
    Ring ring;
    Fate fate;
    Pace pace = Pace::Paced;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

bool broadcast(Ring r) { return r == Ring::Broadcast || r == Ring::BroadcastKeepsNewest; }

// The lease of the cases whose sender may still write: short, so that a
// case takes well under a second. A killed sender's is the default (5 s),
// which no case waits for.
constexpr uint32_t kShortLeaseMs = 100;
constexpr uint64_t kCapacity = 16;
constexpr int kHeldSendersMessage = 1000;

template <class T>
T numbered(int i) {
    if constexpr (std::is_same_v<T, CmdVel16>) {
        return CmdVel16{static_cast<double>(i), static_cast<double>(-i)};
    } else {
        return Note{std::string(24, static_cast<char>('a' + i % 26)) + std::to_string(i)};
    }
}
// The number of a message, and whether it is whole (-1: torn).
template <class T>
int number_of(const T& m) {
    if constexpr (std::is_same_v<T, CmdVel16>) {
        return m.angular == -m.linear ? static_cast<int>(m.linear) : -1;
    } else {
        if (m.text.size() <= 24) return -1;
        const int i = std::stoi(m.text.substr(24));
        return m.text == numbered<Note>(i).text ? i : -1;
    }
}

struct Board {
    std::atomic<int> held{0};  // 1: it holds its position, and stops
    std::atomic<pid_t> pid{0};
    std::atomic<int> place{-1};
    std::atomic<uint64_t> position{0};
    std::atomic<int> done{0};    // once resumed: 1 when it has finished
    std::atomic<int> wrote{-1};  // 1: it wrote its message at its position
};

Board* g_board = nullptr;
void hold_once_taken(StopPoint point) noexcept {
    if (point != StopPoint::BroadcastPositionTaken || g_board->held.load() != 0) return;
    g_board->held.store(1);
    ::raise(SIGSTOP);
}

// The held sender: takes its position with the send routine's own steps,
// stops, and once resumed finishes as the routine does. A broadcast sender
// whose position was given up sends its message again, as send() does.
template <class T>
int held_sender(const std::string& name, Ring ring, Board& board) {
    auto t = test::open_topic<T>(name, kCapacity);
    if (ring == Ring::BroadcastKeepsNewest) t.ring().keep_newest();
    if (!t.ring().ensure_role(true).ok()) return 3;
    RingTopic& r = t.ring();
    LocalState& l = r.local();
    board.pid.store(::getpid());
    board.place.store(l.participant_slot);
    const T message = numbered<T>(kHeldSendersMessage);
    if (broadcast(ring)) {
        if constexpr (std::is_same_v<T, CmdVel16>) {
            g_board = &board;
            set_stop_hook(hold_once_taken);
            const uint64_t p = dispatch::take_broadcast_position_at_once(l);
            set_stop_hook(nullptr);
            board.position.store(p);
            auto& seq = dispatch::pod_sequence(l, p & l.mask);
            const bool wrote = dispatch::mark_broadcast_slot(r, seq, p) &&
                               dispatch::write_marked_broadcast_slot(l, seq, p, message);
            if (!wrote) dispatch::drop_broadcast_gap(l, p);
            dispatch::done_placing(l);
            board.wrote.store(wrote ? 1 : 0);
            if (!wrote) t.send(message);
        }
    } else {
        uint64_t p = l.header->head.load();
        while (!dispatch::claim_position(l, p)) {
        }
        board.position.store(p);
        board.held.store(1);
        ::raise(SIGSTOP);
        bool wrote = false;
        if constexpr (std::is_same_v<T, CmdVel16>) {
            wrote = dispatch::write_claimed_pod(r, p, message);
        } else {
            wrote = dispatch::write_serde(r, p, dispatch::SerdePlacement::Inline, SpillRecord{}, Encoding::of(message));
        }
        dispatch::done_placing(l);
        board.wrote.store(wrote ? 1 : 0);
        if (!wrote) t.send(message);
    }
    board.done.store(1);
    return 0;
}

template <class T>
void run_case(const Case& c) {
    const std::string name = test::unique_name("held_claim");
    const bool keeps_newest = c.ring == Ring::BroadcastKeepsNewest;
    std::optional<Topic<T>> reader, other, pub;
    test::take_part(reader, name, false, kCapacity, std::nullopt, keeps_newest);
    if (broadcast(c.ring)) test::take_part(other, name, false, kCapacity, std::nullopt, keeps_newest);
    test::take_part(pub, name, true, kCapacity, std::nullopt, keeps_newest);
    TopicHeader& h = pub->ring().header();
    const bool may_still_write = c.fate != Fate::Killed;
    if (may_still_write) h.lease_ms.store(kShortLeaseMs);
    const uint64_t lease = h.effective_lease_ms();
    ASSERT_FALSE(reader->recv().has_value());  // takes its routine

    test::Shared<Board> board;
    test::Children children;
    children.spawn([&] { return held_sender<T>(name, c.ring, *board); });
    ASSERT_TRUE(test::wait_for(board->held, 1, 30s));
    const pid_t sender = board->pid.load();
    int status = 0;
    ASSERT_EQ(::waitpid(sender, &status, WUNTRACED), sender);
    ASSERT_TRUE(WIFSTOPPED(status));
    if (c.fate == Fate::Killed) {
        ::kill(sender, SIGKILL);
        // Once it has ended (left unreaped: the children are waited for last).
        siginfo_t ended{};
        ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(sender), &ended, WEXITED | WNOWAIT), 0);
    }
    if (c.fate == Fate::OfAnotherPidNamespace) test::name_another_pid_namespace(h, board->place.load());

    // The other sender sends two rings' worth (the first message after the
    // held sender's position), while the subscriber reads after each.
    std::vector<int> got;
    auto read = [&] {
        while (auto m = reader->recv()) got.push_back(number_of(*m));
    };
    constexpr int kSent = 2 * kCapacity;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kSent; ++i) {
        pub->send(numbered<T>(i));
        if (c.pace == Pace::AllAtOnce) continue;
        read();
        std::this_thread::sleep_for(10ms);
    }
    // ... and reads on until it has come to the head.
    auto caught_up = [&] { return reader->ring().local().tail >= h.head.load(); };
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!caught_up() && std::chrono::steady_clock::now() < until) {
        read();
        std::this_thread::sleep_for(1ms);
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    ASSERT_TRUE(caught_up());
    if (!may_still_write) {
        // A sender that has ended holds nobody back: well within its lease,
        // each message arrives.
        EXPECT_LT(static_cast<uint64_t>(took.count()), lease / 2);
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.back(), kSent - 1);
        EXPECT_EQ(pub->ring().metrics().send_failures.load(), 0u);
    }

    const uint64_t dropped = pub->ring().metrics().send_failures.load();
    if (may_still_write) {
        // Resumed, it writes nothing over what the subscriber reads: its
        // position was let go, and it places its message at a later one.
        ::kill(sender, SIGCONT);
        ASSERT_TRUE(test::wait_for(board->done, 1, 10s));
        EXPECT_EQ(board->wrote.load(), 0);
        const auto again = std::chrono::steady_clock::now() + 10s;
        while ((got.empty() || got.back() != kHeldSendersMessage) && std::chrono::steady_clock::now() < again) {
            read();
            std::this_thread::sleep_for(1ms);
        }
        ASSERT_EQ(got.back(), kHeldSendersMessage);
        got.pop_back();
    }
    read();
    // In order and whole, each once, and every message sent is received or
    // counted, the held sender's position never: its sender had not marked
    // its slot (nothing was lost there), so its subscriber let it go.
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_GE(got[i], 0);
        if (i > 0) {
            EXPECT_LT(got[i - 1], got[i]);
        }
    }
    EXPECT_EQ(got.size() + reader->missed_count(), kSent - dropped)
        << "received " << got.size() << ", missed " << reader->missed_count() << ", dropped " << dropped;

    for (int code : children.wait_all(30s)) EXPECT_EQ(code, may_still_write ? 0 : 128 + SIGKILL);
}

class HeldClaim : public ::testing::TestWithParam<Case> {};

TEST_P(HeldClaim, HoldsNoReaderBackOnceItsSenderHasEndedOrForLongerThanTheLease) {
    const Case& c = GetParam();
    if (c.ring == Ring::SingleConsumerSerialized) {
        run_case<Note>(c);
    } else {
        run_case<CmdVel16>(c);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Senders, HeldClaim,
    ::testing::Values(Case{"BroadcastStopped", Ring::Broadcast, Fate::Stopped},
                      Case{"BroadcastStoppedWhileARingFollows", Ring::Broadcast, Fate::Stopped, Pace::AllAtOnce},
                      Case{"BroadcastKilled", Ring::Broadcast, Fate::Killed},
                      Case{"BroadcastOfAnotherPidNamespace", Ring::Broadcast, Fate::OfAnotherPidNamespace},
                      Case{"BroadcastKeepsNewestStopped", Ring::BroadcastKeepsNewest, Fate::Stopped},
                      Case{"BroadcastKeepsNewestKilled", Ring::BroadcastKeepsNewest, Fate::Killed},
                      Case{"SingleConsumerStopped", Ring::SingleConsumer, Fate::Stopped},
                      Case{"SingleConsumerKilled", Ring::SingleConsumer, Fate::Killed},
                      Case{"SingleConsumerOfAnotherPidNamespace", Ring::SingleConsumer, Fate::OfAnotherPidNamespace},
                      Case{"SerializedStopped", Ring::SingleConsumerSerialized, Fate::Stopped},
                      Case{"SerializedKilled", Ring::SingleConsumerSerialized, Fate::Killed},
                      Case{"SerializedOfAnotherPidNamespace", Ring::SingleConsumerSerialized,
                           Fate::OfAnotherPidNamespace}),
    [](const auto& info) { return std::string(info.param.name); });

// Two senders stopped one after the other at one slot, the second of
// another pid namespace: the first stopped inside its copy into the slot of
// its position, the second as it took the position of that slot a lap
// later, before it marked it, and held there past its lease, so that its
// participant place is taken back and its position kept as left in the
// place's claim line. The subscriber passes the second one's position over
// while the first still holds the slot: it lets it go, through that word,
// not counted. Resumed (before the first one, which still holds the slot,
// or after it, once the slot is free), the second writes nothing there and
// places its message at a later position, which the subscriber receives
// once. Its namespace named in its place as another's, or a real one
// (unshare, where this process may make one).
struct TwoStopsCase {
    const char* name;
    bool real_namespace;
    bool first_resumes_first;
};
void PrintTo(const TwoStopsCase& c, std::ostream* os) { *os << c.name; }

struct TwoStopsBoard {
    std::atomic<int> ready[2] = {};      // each sender holds its position
    std::atomic<int> go_on[2] = {};      // each sender goes on
    std::atomic<pid_t> pid[2] = {};      // as this process sees it
    std::atomic<int> place{-1};          // the second one's participant place
    std::atomic<uint64_t> position[2] = {};
    std::atomic<int> wrote{-1};          // the second wrote its position (1), or sent again (0)
    std::atomic<int> no_namespace{0};    // no pid namespace could be made here
};

// Waits (bounded) for the test to let sender `k` go on, without a system
// call it could be stopped inside of.
void hold_until_told(TwoStopsBoard& b, int k) {
    (void)test::wait_until([&] { return b.go_on[k].load() != 0; }, 60s);
}

// Sender `k` of the two: takes the next position with the routine's own
// step. The first (0) marks its slot, holds there (the test stops it)
// before it copies, and told to go on finishes its message. The second (1),
// which takes the position a lap after the first one's, holds there before
// it marks it, and told to go on writes it as the routine does, or sends its
// message again.
int two_stops_sender(const std::string& name, TwoStopsBoard& b, int k) {
    auto t = test::open_topic<CmdVel16>(name, kCapacity);
    if (!t.ring().ensure_role(true).ok()) return 3;
    RingTopic& r = t.ring();
    LocalState& l = r.local();
    uint64_t p = l.header->head.load();
    while (!dispatch::claim_position(l, p)) {
    }
    auto& seq = dispatch::pod_sequence(l, p & l.mask);
    uint64_t replaced = 0;
    if (k == 0 && (!dispatch::mark_claimed_slot(r, seq, p, replaced) || !dispatch::keeps_its_position(r, seq, p)))
        return 4;
    b.position[k].store(p);
    if (k == 0) b.pid[0].store(::getpid());
    if (k == 1) b.place.store(l.participant_slot);
    b.ready[k].store(1);
    hold_until_told(b, k);
    const CmdVel16 message = numbered<CmdVel16>(kHeldSendersMessage + (k == 0 ? 1 : 0));
    if (k == 0) {
        dispatch::write_pod(l, p, message, false);
        dispatch::done_placing(l);
        return 0;
    }
    const bool wrote = dispatch::write_claimed_pod(r, p, message);
    dispatch::done_placing(l);
    b.wrote.store(wrote ? 1 : 0);
    if (!wrote) t.send(message);
    return 0;
}

class TwoStops : public ::testing::TestWithParam<TwoStopsCase> {};

TEST_P(TwoStops, TheSecondOfAnotherPidNamespaceIsLetGoAndSendsAgain) {
    const TwoStopsCase& c = GetParam();
    const std::string name = test::unique_name("two_stops");
    std::optional<Topic<CmdVel16>> reader, pub;
    test::take_part(reader, name, false, kCapacity);
    test::take_part(pub, name, true, kCapacity);
    TopicHeader& h = pub->ring().header();
    h.lease_ms.store(kShortLeaseMs);
    ASSERT_FALSE(reader->recv().has_value());  // takes its routine
    test::Shared<TwoStopsBoard> board;
    test::Children children;
    children.spawn([&] { return two_stops_sender(name, *board, 0); });
    ASSERT_TRUE(test::wait_for(board->ready[0], 1, 30s));
    ::kill(board->pid[0].load(), SIGSTOP);
    const uint64_t first_at = board->position[0].load();
    // The rest of its lap, then the second sender at its slot.
    for (uint64_t i = 1; i < kCapacity; ++i) ASSERT_TRUE(pub->try_send(numbered<CmdVel16>(static_cast<int>(i))));
    if (c.real_namespace) {
        children.spawn([&] {
            if (::unshare(CLONE_NEWPID) != 0) {
                board->no_namespace.store(1);
                return 0;
            }
            const pid_t second = ::fork();  // pid 1 of the new namespace
            if (second == 0) ::_exit(two_stops_sender(name, *board, 1));
            board->pid[1].store(second);
            int status = 0;
            if (second < 0 || ::waitpid(second, &status, 0) != second || !WIFEXITED(status)) return 10;
            return WEXITSTATUS(status);
        });
        ASSERT_TRUE(test::wait_until([&] { return board->ready[1].load() != 0 || board->no_namespace.load(); }, 30s));
        if (board->no_namespace.load() != 0) {
            ::kill(board->pid[0].load(), SIGCONT);
            board->go_on[0].store(1);
            GTEST_SKIP() << "no pid namespace can be made here";
        }
    } else {
        children.spawn([&] {
            board->pid[1].store(::getpid());
            return two_stops_sender(name, *board, 1);
        });
        ASSERT_TRUE(test::wait_for(board->ready[1], 1, 30s));
        test::name_another_pid_namespace(h, static_cast<uint8_t>(board->place.load()));
    }
    ASSERT_TRUE(test::wait_until([&] { return board->pid[1].load() != 0; }));
    ::kill(board->pid[1].load(), SIGSTOP);
    const uint64_t second_at = board->position[1].load();
    ASSERT_EQ(second_at, first_at + kCapacity);
    // Past its lease its place is taken back, its position kept as left.
    const uint8_t place = static_cast<uint8_t>(board->place.load());
    ClaimLine& line = claim_lines(h)[place];
    ASSERT_TRUE(test::wait_until(
        [&] {
            h.reap_dead_participants_now(monotonic_ms());
            return line.left.load() == second_at + 1;
        },
        10s));

    // The subscriber reads on past the second one's position.
    std::vector<int> got;
    auto read = [&] {
        while (auto m = reader->recv()) got.push_back(number_of(*m));
    };
    ASSERT_TRUE(test::wait_until(
        [&] {
            read();
            return reader->ring().local().tail > second_at;
        },
        20s));
    EXPECT_EQ(line.left.load(), let_go_claim_word(second_at));
    const int resumed_first = c.first_resumes_first ? 0 : 1;
    for (int k : {resumed_first, 1 - resumed_first}) {
        ::kill(board->pid[k].load(), SIGCONT);
        board->go_on[k].store(1);
        if (k == 1) ASSERT_TRUE(test::wait_until([&] { return board->wrote.load() != -1; }, 10s));
        if (k == 0) std::this_thread::sleep_for(std::chrono::milliseconds(kShortLeaseMs));
    }
    EXPECT_EQ(board->wrote.load(), 0);
    ASSERT_TRUE(test::wait_until(
        [&] {
            read();
            return !got.empty() && got.back() == kHeldSendersMessage;
        },
        20s));
    for (int code : children.wait_all(30s)) EXPECT_EQ(code, 0);
    read();
    std::vector<int> want;
    for (int i = 1; i < static_cast<int>(kCapacity); ++i) want.push_back(i);
    want.push_back(kHeldSendersMessage);
    EXPECT_EQ(got, want);
    EXPECT_EQ(reader->missed_count(), 1u);  // the first one's, passed over inside its copy
}

INSTANTIATE_TEST_SUITE_P(Senders, TwoStops,
                         ::testing::Values(TwoStopsCase{"SecondResumedFirst", false, false},
                                           TwoStopsCase{"FirstResumedFirst", false, true},
                                           TwoStopsCase{"RealNamespaceSecondResumedFirst", true, false},
                                           TwoStopsCase{"RealNamespaceFirstResumedFirst", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavik
