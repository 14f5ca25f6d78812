// A publisher process killed (SIGKILL) or stopped (SIGSTOP) while it writes
// a ring slot, as a chaos run leaves one: the writer takes its position with
// the send routine's own steps and stops before its copy. No send of a
// surviving publisher waits for it, the subscriber goes on within the lease
// and receives every message it does not count as missed, in order and
// whole, and a stopped writer that resumes after its slot was passed over
// writes nothing there.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "open_topic.hpp"
#include "process_fixture.hpp"
#include "support/test_env.hpp"
#include "test_messages.hpp"
#include "topic/dispatch_pod.hpp"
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
            p = h.head.fetch_add(1);
            marked = dispatch::mark_broadcast_slot(t.ring(), dispatch::pod_sequence(l, p & l.mask), p);
        } else {
            // send_mp_pod's claim.
            p = h.head.load();
            while (!h.head.compare_exchange_weak(p, p + 1)) {
            }
        }
        board->position.store(p);
        board->pid.store(::getpid());
        board->ready.store(marked ? 1 : 2);
        ::raise(SIGSTOP);  // mid-write (killed here in the other case)
        const bool wrote = c.broadcast ? dispatch::write_marked_broadcast_slot(
                                             l, dispatch::pod_sequence(l, p & l.mask), p, message(-1))
                                       : dispatch::write_claimed_pod(l, p, message(-1));
        board->wrote.store(wrote ? 1 : 0);
        return 0;
    });
    ASSERT_TRUE(test::wait_for(board->ready, 1));
    ASSERT_EQ(board->ready.load(), 1);
    const pid_t writer = board->pid.load();
    int status = 0;
    ASSERT_EQ(::waitpid(writer, &status, WUNTRACED), writer);
    ASSERT_TRUE(WIFSTOPPED(status));
    if (c.fate == Fate::Killed) ::kill(writer, SIGKILL);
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
    if (c.broadcast) {
        EXPECT_TRUE(mark_outlived_a_lap);
    }
    // In the order sent, each once, none of them the stalled writer's.
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), kSent - 1);
    for (size_t i = 1; i < got.size(); ++i) EXPECT_LT(got[i - 1], got[i]);
    EXPECT_GE(got.front(), 0);
    EXPECT_GE(reader->missed_count(), 1u);
    // The subscriber went on within the lease, long before the ring (16
    // messages, one sent every 25 ms) was full.
    EXPECT_EQ(pub->ring().metrics().send_failures.load(), 0u);

    if (c.fate == Fate::Stopped) {
        // Resumed, it writes nothing over the slot passed over and written since.
        ::kill(writer, SIGCONT);
        EXPECT_TRUE(test::wait_for(board->wrote, 0));
        EXPECT_EQ(board->wrote.load(), 0);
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
