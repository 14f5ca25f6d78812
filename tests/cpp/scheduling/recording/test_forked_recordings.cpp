// A scheduler forked while a run records, from whichever thread: a node's
// tick on the scheduler's thread, on the real-time thread, on the compute,
// async-I/O or event executor, or a thread of the program. The child's copy
// saves a run of its own there and then, nodes on every executor included,
// under a session file and node files of its own; the parent's session,
// saved after, is listed and holds every tick its nodes ticked.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/event_notifier.hpp"
#include "recording_fixture.hpp"
#include "scheduler_fixture.hpp"
#include "scheduling/executors/executors.hpp"
#include "scheduling/recording/recording_file.hpp"
#include "scheduling/recording/recording_manager.hpp"
#include "scheduling/recording/recording_stop_point.hpp"
#include "support/test_env.hpp"
#include "topic/process_fixture.hpp"
#include "sys/fake_host.hpp"

namespace tavik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Console;
using test::Script;
using test::ScriptedNode;

// The nodes, each on its thread: "main" (which ends the run) and "beside" on
// the scheduler's thread, "rt" on the real-time thread, "compute", "io" and
// "event" (woken by each tick of "main") on executors.
const std::vector<std::string> kNodes{"main", "beside", "rt", "compute", "io", "event"};

// Where the fork comes from: the tick of the node of that name, or a thread
// of the program ("thread").
class AForkWhileARunRecords : public test::RecordingDirs, public ::testing::WithParamInterface<const char*> {};

TEST_P(AForkWhileARunRecords, LeavesEachProcessASessionOfItsOwn) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's allocator is not safe across fork()";
#endif
    const std::string site = GetParam();
    test::FakeHost host;
    Scheduler sched;
    sched.platform.executor_launchers = ExecutorLaunchers::builtin(host.paths());
    if (sched.platform.capabilities) sched.platform.capabilities->memlock_ok = false;
    Console console;
    RecordingConfigYaml y = RecordingConfigYaml::full();
    y.session = "forked";
    sched.apply_recording_config(y);

    const std::string topic = test::unique_name("fork_ev");
    std::map<std::string, std::shared_ptr<Script>> scripts;
    std::map<std::string, std::shared_ptr<std::atomic<int>>> ticked;  // read while the run goes on
    for (const std::string& name : kNodes) {
        scripts[name] = std::make_shared<Script>();
        ticked[name] = std::make_shared<std::atomic<int>>(0);
    }
    const auto all_ticked = [&] {
        for (const auto& [name, count] : ticked)
            if (count->load() == 0) return false;
        return true;
    };
    int names[2];
    ASSERT_EQ(::pipe(names), 0);
    std::atomic<bool> claimed{false};
    std::atomic<pid_t> child{0};
    // Forks once every node has ticked; the child saves its copy's recording
    // where it was forked, writes its session file's name and ends.
    const auto fork_once = [&] {
        if (!all_ticked() || claimed.exchange(true)) return;
        const pid_t pid = ::fork();
        if (pid == 0) {
            auto files = sched.stop_recording();
            std::string session;
            for (const fs::path& f : files.ok() ? *files : std::vector<fs::path>{})
                if (f.filename().string().starts_with("scheduler@")) session = f.filename().string();
            const bool written = ::write(names[1], session.data(), session.size()) == ssize_t(session.size());
            ::_exit(written && !session.empty() ? 0 : 1);
        }
        child.store(pid);
    };
    int status = -1;
    for (const std::string& name : kNodes) {
        auto count = ticked[name];
        scripts[name]->on_tick = [&, name, count] {
            count->fetch_add(1);
            if (name == site) fork_once();
            if (name != "main") return;
            notify_event(topic);
            // The run ends once the child has saved and ended.
            if (const pid_t pid = child.load(); pid > 0 && ::waitpid(pid, &status, WNOHANG) == pid)
                sched.run_state.running()->store(false, std::memory_order_release);
        };
        NodeRegistration reg(std::make_unique<ScriptedNode>(name, scripts[name]));
        if (name == "rt") reg.rate_hz = reg.timing_rate_hz = 200.0;
        if (name == "compute") reg.compute();
        if (name == "io") reg.async_io();
        if (name == "event") reg.on(topic);
        ASSERT_TRUE(reg.validate().ok());
        sched.add_configured(std::move(reg));
    }
    std::thread forker;
    if (site == "thread") {
        forker = std::thread([&] {
            // The bound only ends a run in which a node never ticks.
            const auto give_up = std::chrono::steady_clock::now() + 60s;
            while (!claimed.load() && std::chrono::steady_clock::now() < give_up) {
                std::this_thread::sleep_for(1ms);
                fork_once();
            }
        });
    }
    const bool ran = sched.run_with_filter(std::nullopt, 120s).ok();
    if (forker.joinable()) forker.join();
    console.take();
    ASSERT_TRUE(ran);
    ASSERT_GT(child.load(), 0) << "no fork";
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    char name[256] = {};
    ASSERT_GT(::read(names[0], name, sizeof name - 1), 0);
    ::close(names[0]);
    ::close(names[1]);

    auto listed = RecordingManager().list_sessions();
    ASSERT_TRUE(listed.ok());
    EXPECT_EQ(*listed, std::vector<std::string>{"forked"}) << testing::PrintToString(console.out);
    const fs::path folder = base() / "forked";
    const fs::path child_session = folder / name;
    fs::path parent_session;
    for (const auto& e : fs::directory_iterator(folder)) {
        const std::string f = e.path().filename().string();
        if (f.starts_with("scheduler@") && e.path() != child_session) parent_session = e.path();
    }
    std::set<std::string> parent_files;
    for (const fs::path& session : {parent_session, child_session}) {
        Console quiet;
        auto replay = Scheduler::replay_from(session);
        ASSERT_TRUE(replay.ok()) << session << ": " << replay.error().to_string();
        auto record = load_recording<SchedulerRecording>(session);
        ASSERT_TRUE(record.ok());
        // Every node saved a file in each process, each its own.
        ASSERT_EQ(record->node_files.size(), kNodes.size()) << session;
        for (const auto& [node, file] : record->node_files) {
            auto recording = load_recording<NodeRecording>(folder / file);
            ASSERT_TRUE(recording.ok()) << file;
            if (session == parent_session) {
                parent_files.insert(file);
                // The parent's holds every tick its node ticked.
                EXPECT_EQ(recording->snapshots.size(), size_t(scripts.at(node)->ticks)) << node;
            } else {
                EXPECT_FALSE(parent_files.contains(file)) << node;
                EXPECT_GE(recording->snapshots.size(), 1u) << node;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Sites, AForkWhileARunRecords,
                         ::testing::Values("beside", "rt", "compute", "io", "event", "thread"),
                         [](const auto& info) { return std::string(info.param); });

// ---- a fork while the session record changes ----------------------------------

// The change a thread of the program makes to the session record as another
// thread forks: a node admitted, a single-stepped tick (its execution
// order), a set-back of the tick count.
enum class Change : uint8_t { Add, TickOnce, SetBack };
// How long the changing thread is held half way through its change: until
// the forking thread has let the fork list go (it does when it waits for
// the lock the change holds; else only after the fork), or until the fork
// is over.
enum class Hold : uint8_t { WhileTheForkWaits, ThroughTheFork };

struct ChangeRow {
    Change change;
    Hold hold;
};

// What a session record holds, in the fields each change changes.
struct RecordShape {
    bool on = false;  // there is a session
    uint64_t node_files = 0, recorders = 0, set_backs = 0, stretch_start = 0, counted = 0;
    uint64_t steps = 0, step_bytes = 0, buffered = 0;
    bool operator==(const RecordShape&) const = default;
};

RecordShape shape_of(const RecordReplay& record) {
    const RecordingState* s = record.session();
    if (s == nullptr) return {};
    return {true,
            s->recording.node_files.size(),
            s->recorders.size(),
            s->recording.set_backs.size(),
            s->stretch_start,
            s->counted,
            s->steps.items(),
            s->steps.size(),
            s->steps.buffer().size()};
}

std::atomic<int> g_halfway{0};  // the change came half way
std::atomic<int> g_forking{0};  // the fork's prepare step began
std::atomic<int> g_forked{0};   // the fork is over, in the parent
Hold g_hold = Hold::WhileTheForkWaits;

void hold_halfway(RecordingStopPoint p) noexcept {
    if (p != RecordingStopPoint::SessionChanging || g_halfway.exchange(1) != 0) return;
    if (g_hold == Hold::ThroughTheFork) {
        (void)test::wait_for(g_forked, 1, 60s);
        return;
    }
    (void)test::wait_for(g_forking, 1, 60s);
    // A lock made joins the fork list, which the forking thread holds from
    // its prepare step: this goes on once it let the list go.
    const sys::ForkSafeMutex joins;
}

struct ForkSteps final : sys::ForkHook {
    ForkSteps() { join_forks(); }
    ~ForkSteps() { leave_forks(); }
    void before_fork() noexcept override { g_forking.store(1); }
    void in_parent() noexcept override { g_forked.store(1); }
};

class AForkWhileTheSessionRecordChanges : public test::RecordingDirs,
                                          public ::testing::WithParamInterface<ChangeRow> {};

TEST_P(AForkWhileTheSessionRecordChanges, LeavesTheChildAWholeCopyOrNone) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's allocator is not safe across fork()";
#endif
    const ChangeRow row = GetParam();
    test::SimScheduler s;
    Console console;
    RecordingConfigYaml y = RecordingConfigYaml::full();
    y.session = "changing";
    s.sched.apply_recording_config(y);
    s.add("a");
    s.add("b");
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(s.sched.tick_once().ok());
    const RecordShape before = shape_of(s.sched.record);

    struct Seen {
        RecordShape shape;
        int files = -1;  // the files the child saved
    };
    test::Shared<Seen> shared;
    Seen& seen = *shared;
    g_halfway.store(0);
    g_forking.store(0);
    g_forked.store(0);
    g_hold = row.hold;
    int status = -1;
    {
        ForkSteps steps;
        set_recording_stop_hook(hold_halfway);
        std::thread changer([&] {
            switch (row.change) {
                case Change::Add: s.add("c"); break;
                case Change::TickOnce: (void)s.sched.tick_once(); break;
                case Change::SetBack: s.sched.start_at_tick(1); break;
            }
        });
        if (test::wait_for(g_halfway, 1, 60s)) {
            status = test::run_in_child([&] {
                seen.shape = shape_of(s.sched.record);
                auto files = s.sched.stop_recording();
                seen.files = files.ok() ? static_cast<int>(files->size()) : -2;
                return 0;
            });
        }
        g_forking.store(1);  // lets the changer go on when there was no fork
        g_forked.store(1);
        changer.join();
        set_recording_stop_hook(nullptr);
    }
    const RecordShape after = shape_of(s.sched.record);
    auto saved = s.sched.stop_recording();
    console.take();
    ASSERT_EQ(status, 0);
    ASSERT_NE(before, after);
    // The child's copy is the record as it was before the change or after
    // it, never half changed, and saves whole; or, where the changing thread
    // kept its lock through the fork, the child has none and saves none.
    const RecordShape none{};
    if (row.hold == Hold::ThroughTheFork) {
        EXPECT_EQ(seen.shape, none);
        EXPECT_EQ(seen.files, 0);
    } else {
        EXPECT_TRUE(seen.shape == after || seen.shape == none) << testing::PrintToString(seen.shape.node_files);
        EXPECT_EQ(seen.files, seen.shape == after ? 3 : 0);
    }
    // The parent's session, and the child's beside it, are listed, and each
    // replays.
    ASSERT_TRUE(saved.ok());
    auto listed = RecordingManager().list_sessions();
    ASSERT_TRUE(listed.ok());
    EXPECT_EQ(*listed, std::vector<std::string>{"changing"});
    for (const auto& e : fs::directory_iterator(base() / "changing")) {
        if (!e.path().filename().string().starts_with("scheduler@")) continue;
        Console quiet;
        auto replay = Scheduler::replay_from(e.path());
        EXPECT_TRUE(replay.ok()) << e.path() << ": " << replay.error().to_string();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Changes, AForkWhileTheSessionRecordChanges,
    ::testing::Values(ChangeRow{Change::Add, Hold::WhileTheForkWaits}, ChangeRow{Change::TickOnce, Hold::WhileTheForkWaits},
                      ChangeRow{Change::SetBack, Hold::WhileTheForkWaits}, ChangeRow{Change::Add, Hold::ThroughTheFork},
                      ChangeRow{Change::TickOnce, Hold::ThroughTheFork}, ChangeRow{Change::SetBack, Hold::ThroughTheFork}),
    [](const auto& info) {
        const ChangeRow& r = info.param;
        return std::string(r.change == Change::Add ? "Add" : r.change == Change::TickOnce ? "TickOnce" : "SetBack") +
               (r.hold == Hold::WhileTheForkWaits ? "_WhileTheForkWaits" : "_ThroughTheFork");
    });

}  // namespace
}  // namespace tavik
