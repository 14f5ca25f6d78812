// A holder of a topic's migration lock stopped (SIGSTOP) at each write it
// makes under its holding: a migration's commit, the lock given back, a
// takeover's own writes, a slot growth, a reset of cursors no participant
// could have produced. Where a compare-and-swap fences the write, the
// holding is taken over once it has been seen held for the lease (with a
// line naming the holder), and the holder, resumed, changes nothing shared;
// where none can (a growth's slot size and moves, the cursors), the holding
// is kept while the holder lives, stopped as it is, and completes once it
// is resumed. The topic's messages arrive whole and in order either way.
// Every case runs at once, each on a topic of its own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "open_topic.hpp"
#include "process_fixture.hpp"
#include "support/test_env.hpp"
#include "test_messages.hpp"
#include "topic/dispatch.hpp"
#include "topic/migration.hpp"
#include "topic/migration_lock.hpp"
#include "topic/slot_growth.hpp"
#include "topic/stop_point.hpp"
#include "topic/topic.hpp"

namespace tavik {
namespace {

using namespace std::chrono_literals;
using test::CmdVel16;
using test::Note;

// What a holder process and the test tell each other.
struct Board {
    std::atomic<int> ready{0};    // 1: set up (3: it failed)
    std::atomic<int> go{0};       // 1: take the step
    std::atomic<int> stopped{0};  // 1: at its stop point
    std::atomic<int> done{0};     // 1: the step returned, after it was resumed
    std::atomic<int> leave{0};    // 1: it may end
    std::atomic<pid_t> pid{0};
};

// The stop point a holder process stops at, once.
StopPoint g_stop_at = StopPoint::NameHolding;
Board* g_board = nullptr;
bool g_stopped = false;

void stop_here(StopPoint p) noexcept {
    if (p != g_stop_at || g_stopped) return;
    g_stopped = true;
    g_board->stopped.store(1);
    ::raise(SIGSTOP);
}

// What the holder does, on which topic.
enum class Scene : uint8_t {
    Join,            // a second subscriber of a plain topic: the topic moves to broadcast
    LeaveFanout,     // a publisher of a serialized topic in fan-out mode whose second subscriber was killed
    TakeOver,        // takes over the lock a killed holder of a plain topic kept
    TakeOverFanout,  // the same on a serialized topic in fan-out mode
    Growth,          // grows the slots of a serialized topic
    Recovery,        // resets the cursors of a plain topic planted out of reach
};

struct Case {
    const char* name;
    StopPoint at;
    Scene scene;
    bool kept;  // the holding is kept while its holder lives (no compare-and-swap fences the write)
};

const Case kCases[] = {
    {"NameHolding", StopPoint::NameHolding, Scene::Join, false},
    {"CommitExitHead", StopPoint::CommitExitHead, Scene::LeaveFanout, false},
    {"CommitMode", StopPoint::CommitMode, Scene::Join, false},
    {"CommitChangeTime", StopPoint::CommitChangeTime, Scene::Join, false},
    {"CommitEpoch", StopPoint::CommitEpoch, Scene::Join, false},
    {"ReleaseName", StopPoint::ReleaseName, Scene::Join, false},
    {"ReleaseByte", StopPoint::ReleaseByte, Scene::Join, false},
    {"TakeOverExitHead", StopPoint::TakeOverExitHead, Scene::TakeOverFanout, false},
    {"TakeOverChangeTime", StopPoint::TakeOverChangeTime, Scene::TakeOver, false},
    {"EnterCommitting", StopPoint::EnterCommitting, Scene::Growth, false},
    {"GrowthSlotSize", StopPoint::GrowthSlotSize, Scene::Growth, true},
    {"GrowthMoveSlots", StopPoint::GrowthMoveSlots, Scene::Growth, true},
    {"GrowthSlotMoved", StopPoint::GrowthSlotMoved, Scene::Growth, true},
    {"RecoveryCursors", StopPoint::RecoveryCursors, Scene::Recovery, true},
};
constexpr size_t kCaseCount = std::size(kCases);

bool serialized(Scene s) {
    return s == Scene::LeaveFanout || s == Scene::TakeOverFanout || s == Scene::Growth;
}

// The header words a holder writes under its holding.
struct Words {
    uint8_t mode = 0;
    uint8_t lock = 0;
    uint32_t fence = 0;
    uint64_t epoch = 0;
    uint64_t exit_head = 0;
    uint64_t change_ms = 0;
    uint64_t holder = 0;
    uint32_t holder_stamp = 0;
    uint32_t holder_pid_ns = 0;
    uint32_t slot_size = 0;
    uint64_t head = 0;
    uint64_t tail = 0;

    static Words of(const TopicHeader& h) {
        return Words{h.backend_mode.load(),   h.migration_lock.load(),        h.migration_lock_fence.load(),
                     h.epoch.load(),          h.fanout_exit_head.load(),      h.last_change_ms.load(),
                     h.migration_lock_holder.load(), h.migration_lock_holder_stamp.load(),
                     h.migration_lock_holder_pid_ns.load(), h.slot_size.load(), h.head.load(), h.tail.load()};
    }
    bool operator==(const Words&) const = default;
};
std::string text(const Words& w) {
    return fmt::format(
        "mode {} lock {} fence {:#x} epoch {} exit head {} change {} holder {:#x}/{}/{} slot {} head {} tail {}",
        w.mode, w.lock, w.fence, w.epoch, w.exit_head, w.change_ms, w.holder, w.holder_stamp, w.holder_pid_ns,
        w.slot_size, w.head, w.tail);
}

// A process that takes a subscriber's role, or the migration lock, of
// `name` and is then killed.
void killed_helper(const std::string& name, bool serialized_topic, bool take_lock) {
    test::Shared<Board> board;
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::optional<Topic<CmdVel16>> pod;
        std::optional<Topic<Note>> note;
        if (serialized_topic) {
            note.emplace(test::open_topic<Note>(name, 16));
        } else {
            pod.emplace(test::open_topic<CmdVel16>(name, 16));
        }
        RingTopic& ring = pod ? pod->ring() : note->ring();
        BackendMigrator migrator(ring.header());
        const bool ok = take_lock ? migrator.lock_for_change() : ring.ensure_role(false).ok();
        board->ready.store(ok ? 1 : 3);
        for (;;) ::pause();
    }
    EXPECT_TRUE(test::wait_for(board->ready, 1, 30s));
    EXPECT_EQ(board->ready.load(), 1);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

// One case's topic and the test's handles of it.
struct HolderRun {
    std::string topic;
    std::optional<Topic<CmdVel16>> pod_pub, pod_sub;
    std::optional<Topic<Note>> note_pub, note_sub, note_sub2;
    TopicHeader* header = nullptr;
    int fd = -1;
    pid_t child = 0;
    bool taken = false;
    uint64_t next = 0;  // the test's holding after the takeover
    Words saved{};      // the words as the takeover left them
    Words before_resume{};
    Words after_resume{};
};

void set_up(const Case& c, HolderRun& run) {
    run.topic = test::unique_name(std::string("stopped_holder_") + c.name);
    const std::string& name = run.topic;
    switch (c.scene) {
        case Scene::Join:
        case Scene::TakeOver:
        case Scene::Recovery:
            test::take_part(run.pod_pub, name, true);
            test::take_part(run.pod_sub, name, false);
            run.header = &run.pod_pub->ring().header();
            run.fd = run.pod_pub->ring().region().fd();
            break;
        case Scene::LeaveFanout:
        case Scene::TakeOverFanout:
            test::take_part(run.note_pub, name, true);
            test::take_part(run.note_sub, name, false);
            if (c.scene == Scene::LeaveFanout) {
                killed_helper(name, true, false);  // a second subscriber, killed
            } else {
                test::take_part(run.note_sub2, name, false);
            }
            run.header = &run.note_pub->ring().header();
            run.fd = run.note_pub->ring().region().fd();
            break;
        case Scene::Growth:
            test::take_part(run.note_pub, name, true, 16, uint64_t{64});
            test::take_part(run.note_sub, name, false, 16, uint64_t{64});
            run.header = &run.note_pub->ring().header();
            run.fd = run.note_pub->ring().region().fd();
            // Waiting in the ring across the growth.
            run.note_pub->send(Note{"before 1"});
            run.note_pub->send(Note{"before 2"});
            break;
    }
    if (c.scene == Scene::TakeOver || c.scene == Scene::TakeOverFanout) {
        killed_helper(name, serialized(c.scene), true);  // it leaves the lock held
    }
}

// The holder process's step, after it was set up.
int holder_step(const Case& c, const std::string& name, Board& board) {
    g_board = &board;
    g_stop_at = c.at;
    std::optional<Topic<CmdVel16>> pod;
    std::optional<Topic<Note>> note;
    if (serialized(c.scene)) {
        note.emplace(test::open_topic<Note>(name, 16));
    } else {
        pod.emplace(test::open_topic<CmdVel16>(name, 16));
    }
    RingTopic& ring = pod ? pod->ring() : note->ring();
    if (c.scene == Scene::Growth || c.scene == Scene::Recovery) {
        if (!ring.ensure_role(true).ok()) return 3;
    }
    board.pid.store(::getpid());
    board.ready.store(1);
    if (!test::wait_for(board.go, 1, 60s)) return 4;
    set_stop_hook(stop_here);
    switch (c.scene) {
        case Scene::Join: (void)ring.ensure_role(false); break;
        case Scene::LeaveFanout: (void)ring.ensure_role(true); break;
        case Scene::TakeOver:
        case Scene::TakeOverFanout:
            free_abandoned_migration_lock(ring.header(), name, ring.region().fd());
            break;
        case Scene::Growth: (void)auto_grow_slot_size(ring, 100); break;
        case Scene::Recovery: (void)ring.recover_corrupt_cursors(); break;
    }
    set_stop_hook(nullptr);
    board.done.store(1);
    test::wait_for(board.leave, 1, 120s);
    return g_stopped ? 0 : 5;
}

// Messages sent now through the test's handles arrive whole and in order
// (a serialized topic's first ones were sent before the holding).
void check_messages(const Case& c, HolderRun& run) {
    SCOPED_TRACE(c.name);
    if (run.pod_pub) {
        for (int i = 0; i < 4; ++i) run.pod_pub->send(CmdVel16{double(i), double(-i)});
        std::vector<int> got;
        for (int tries = 0; tries < 1000 && got.size() < 4; ++tries) {
            if (auto m = run.pod_sub->recv()) {
                EXPECT_EQ(m->angular, -m->linear);
                got.push_back(int(m->linear));
            } else {
                std::this_thread::sleep_for(1ms);
            }
        }
        EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3}));
        return;
    }
    const std::string tail(80, 'x');  // above the grown-from slots
    for (int i = 0; i < 4; ++i) run.note_pub->send(Note{fmt::format("{} {}", i, tail)});
    std::vector<std::string> want;
    if (c.scene == Scene::Growth) want = {"before 1", "before 2"};
    for (int i = 0; i < 4; ++i) want.push_back(fmt::format("{} {}", i, tail));
    std::vector<std::string> got;
    for (int tries = 0; tries < 1000 && got.size() < want.size(); ++tries) {
        if (auto m = run.note_sub->recv()) {
            got.push_back(m->text);
        } else {
            std::this_thread::sleep_for(1ms);
        }
    }
    EXPECT_EQ(got, want);
}

TEST(StoppedHolder, ChangesNothingOnceTakenOverOrIsWaitedForWhereNothingFencesIt) {
    std::array<HolderRun, kCaseCount> runs;
    test::Shared<std::array<Board, kCaseCount>> boards;
    test::Children children;
    for (size_t k = 0; k < kCaseCount; ++k) {
        set_up(kCases[k], runs[k]);
        ASSERT_NE(runs[k].header, nullptr);
        Board& board = (*boards)[k];
        const Case& c = kCases[k];
        const std::string name = runs[k].topic;
        children.spawn([&board, &c, name] { return holder_step(c, name, board); });
    }
    for (size_t k = 0; k < kCaseCount; ++k) {
        Board& board = (*boards)[k];
        ASSERT_TRUE(test::wait_for(board.ready, 1, 30s)) << kCases[k].name;
        ASSERT_EQ(board.ready.load(), 1) << kCases[k].name;
        runs[k].child = board.pid.load();
        if (kCases[k].scene == Scene::Recovery) runs[k].header->head.store(dispatch::kPositionLimit + 5);
        board.go.store(1);
    }
    for (size_t k = 0; k < kCaseCount; ++k) {
        ASSERT_TRUE(test::wait_for((*boards)[k].stopped, 1, 30s)) << kCases[k].name;
        int status = 0;
        ASSERT_EQ(::waitpid(runs[k].child, &status, WUNTRACED), runs[k].child);
        ASSERT_TRUE(WIFSTOPPED(status)) << kCases[k].name;
    }

    // The test judges every holding as any participant does, until each
    // fenced one has been taken over and every one has been seen held for
    // longer than the lease.
    testing::internal::CaptureStderr();
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        bool all_taken = true;
        for (size_t k = 0; k < kCaseCount; ++k) {
            HolderRun& run = runs[k];
            if (run.taken) continue;
            free_abandoned_migration_lock(*run.header, run.topic, run.fd);
            run.taken = run.header->migration_lock.load() == 0;
            if (!kCases[k].kept && !run.taken) all_taken = false;
        }
        const auto waited = std::chrono::steady_clock::now() - start;
        if ((all_taken && waited > std::chrono::milliseconds(kStalledHoldMs) + 500ms) || waited > 60s) break;
        std::this_thread::sleep_for(2ms);
    }
    const std::string said = testing::internal::GetCapturedStderr();

    for (size_t k = 0; k < kCaseCount; ++k) {
        const Case& c = kCases[k];
        HolderRun& run = runs[k];
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run.taken, !c.kept);
        const bool line = said.find(fmt::format("topic '{}': ", run.topic)) != std::string::npos;
        EXPECT_EQ(line, !c.kept) << said;
        if (run.taken) {
            // The next holding (the test's) makes what the takeover wrote
            // differ from what the stopped holder would write: another mode,
            // an exit head and a change time past any it noted.
            TopicHeader& h = *run.header;
            run.next = try_take_migration_lock(h);
            ASSERT_NE(run.next, 0u);
            run.saved = Words::of(h);
            h.backend_mode.store(run.saved.mode == kModeMpscShm ? kModeSpscShm : kModeMpscShm);
            h.fanout_exit_head.store(run.saved.head + 1000);
            h.last_change_ms.store(run.saved.change_ms + 3'600'000);
        }
        run.before_resume = Words::of(*run.header);
        ::kill(run.child, SIGCONT);
    }
    for (size_t k = 0; k < kCaseCount; ++k) {
        ASSERT_TRUE(test::wait_for((*boards)[k].done, 1, 30s)) << kCases[k].name;
        runs[k].after_resume = Words::of(*runs[k].header);
    }
    for (size_t k = 0; k < kCaseCount; ++k) {
        const Case& c = kCases[k];
        const HolderRun& run = runs[k];
        SCOPED_TRACE(c.name);
        if (!c.kept) {
            // Resumed after its holding was taken over, it changed nothing
            // (the next holder's lock included).
            EXPECT_EQ(run.after_resume, run.before_resume)
                << "before: " << text(run.before_resume) << "\nafter:  " << text(run.after_resume);
        } else {
            // Kept while it was stopped, it completed once resumed.
            EXPECT_EQ(run.before_resume.lock, 1);
            EXPECT_EQ(run.after_resume.lock, 0);
            EXPECT_EQ(run.after_resume.epoch, run.before_resume.epoch + 1);
            if (c.scene == Scene::Growth) {
                EXPECT_GT(run.after_resume.slot_size, 64u);
            }
            if (c.scene == Scene::Recovery) {
                EXPECT_LT(run.after_resume.head, dispatch::kPositionLimit);
            }
        }
    }
    for (auto& run : runs) {
        if (run.next == 0) continue;
        TopicHeader& h = *run.header;
        h.backend_mode.store(run.saved.mode);
        h.fanout_exit_head.store(run.saved.exit_head);
        h.last_change_ms.store(run.saved.change_ms);
        release_migration_lock(h, run.next);
    }
    for (size_t k = 0; k < kCaseCount; ++k) check_messages(kCases[k], runs[k]);
    for (size_t k = 0; k < kCaseCount; ++k) (*boards)[k].leave.store(1);
    const std::vector<int> codes = children.wait_all(30s);
    for (size_t k = 0; k < codes.size(); ++k) EXPECT_EQ(codes[k], 0) << kCases[k].name;
}

}  // namespace
}  // namespace tavik
