// A run killed at any step of its save, whether a fork() child's copy of a
// recorded run or another program recording under the same session name:
// whatever it left in the session's folder (node files without their session
// file, a temporary file) takes no other run's session with it: the other
// run's session stays listed and replays as its nodes sent, whichever saved
// first. The killed run is held at each step of its save in turn and killed
// there with SIGKILL.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "messages/control.hpp"
#include "recording_fixture.hpp"
#include "scheduler_fixture.hpp"
#include "scheduling/recording/recording_manager.hpp"
#include "scheduling/recording/recording_stop_point.hpp"
#include "support/test_env.hpp"
#include "topic/process_fixture.hpp"
#include "topic/topic.hpp"

namespace tavik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::SimScheduler;

// What the killed run and the test tell each other, in memory both see.
struct Board {
    std::atomic<int> held{0};  // 1: the killed run came to the step it is killed at
    std::atomic<int> go{0};    // 1: the killed run may save
};

Board* g_board = nullptr;
int g_steps = 0;    // the steps of its save the killed run came to
int g_kill_at = 0;  // the step it is held at to be killed

// At the step it is killed at, the killed run says so and waits.
void hold_to_be_killed(RecordingStopPoint p) noexcept {
    if (p != RecordingStopPoint::FileWritten && p != RecordingStopPoint::FileNamed) return;
    if (++g_steps != g_kill_at) return;
    g_board->held.store(1);
    for (;;) ::pause();
}

// A recording scheduler on simulated time of nodes "a" and "b", each sending
// CmdVel(k) at its k-th tick on a topic of its own, recording into session
// `session`.
struct RecordedRun {
    SimScheduler s;
    std::vector<std::shared_ptr<Topic<msg::CmdVel>>> topics;

    explicit RecordedRun(const std::string& session) {
        RecordingConfigYaml y = RecordingConfigYaml::full();
        y.session = session;
        s.sched.apply_recording_config(y);
        for (const char* name : {"a", "b"}) {
            auto topic = Topic<msg::CmdVel>::with_capacity(test::unique_name(std::string("killed_") + name), 64);
            EXPECT_TRUE(topic.ok());
            auto pub = std::make_shared<Topic<msg::CmdVel>>(std::move(topic).value());
            topics.push_back(pub);
            auto script = s.add(name);
            script->on_tick = [pub, node = script.get()] {
                pub->send(msg::CmdVel{static_cast<uint64_t>(node->ticks), 0.0f, 0.0f});
            };
        }
    }
    bool step(int cycles) {
        for (int i = 0; i < cycles; ++i)
            if (!s.sched.tick_once().ok()) return false;
        return true;
    }
};

// Who is killed in its save: a fork() child's copy of the other run, or
// another program recording under the same session name.
enum class Killed : uint8_t { ForkedCopy, OtherProgram };
// How it saves: with stop_recording(), or at its run's end.
enum class Saves : uint8_t { StopRecording, RunEnd };
// Whether the killed run saves before the other run saves, or after.
enum class Order : uint8_t { KilledSavesFirst, OtherSavesFirst };

struct Row {
    Killed killed;
    Saves saves;
    Order order;
};

// The CmdVel stamps a replay of the session file `session` places, by node.
std::map<std::string, std::vector<uint64_t>> replayed(const fs::path& session, std::string& why) {
    std::map<std::string, std::vector<uint64_t>> out;
    auto replay = Scheduler::replay_from(session);
    if (!replay.ok()) {
        why = replay.error().to_string();
        return out;
    }
    for (const auto& [node, replayer] : replay->record.replay()->replayers()) {
        for (const NodeTickSnapshot& s : replayer.recording().snapshots) {
            for (const RecordedMessage& m : s.outputs) {
                msg::CmdVel v{};
                if (m.bytes.size() == sizeof v) std::memcpy(&v, m.bytes.data(), sizeof v);
                out[node].push_back(v.timestamp_ns);
            }
        }
    }
    return out;
}

class ARunKilledInItsSave : public test::RecordingDirs, public ::testing::WithParamInterface<Row> {};

TEST_P(ARunKilledInItsSave, TakesNoOtherRunsSessionWithIt) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's allocator is not safe across fork()";
#endif
    const Row row = GetParam();
    test::Shared<Board> shared;
    Board& board = *shared;
    bool left_node_files = false;  // a kill left node files without their session file
    bool saved_whole = false;      // the killed run came through its save
    for (int step = 1; !saved_whole && step <= 32; ++step) {
        SCOPED_TRACE(fmt::format("killed at step {} of its save", step));
        board.held.store(0);
        board.go.store(0);
        const std::string session = fmt::format("shared_{}", step);
        // The killed run's body, in its own process.
        const auto killed = [&](RecordedRun* copy) {
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, STDOUT_FILENO);
            ::dup2(null, STDERR_FILENO);
            g_board = &board;
            g_kill_at = step;
            set_recording_stop_hook(hold_to_be_killed);
            if (row.order == Order::OtherSavesFirst && !test::wait_for(board.go, 1, 60s)) return 2;
            std::optional<RecordedRun> other;
            RecordedRun& saver = copy != nullptr ? *copy : other.emplace(session);
            // A copy ticks on as a run of its own; either saves.
            if (row.saves == Saves::RunEnd) return saver.s.sched.run_with_filter(std::nullopt, 50ms).ok() ? 0 : 3;
            if (!saver.step(2)) return 4;
            return saver.s.sched.stop_recording().ok() ? 0 : 5;
        };
        std::optional<test::Console> quiet(std::in_place);
        pid_t pid = -1;
        if (row.killed == Killed::OtherProgram) pid = test::start_child([&] { return killed(nullptr); });
        RecordedRun run(session);
        ASSERT_TRUE(run.step(3));
        if (row.killed == Killed::ForkedCopy) pid = test::start_child([&] { return killed(&run); });
        ASSERT_GT(pid, 0);
        // The killed run is held at its step (or came through its save) and
        // is killed; the other run ticks on and saves, before or after.
        fs::path session_file;
        const auto save = [&] {
            ASSERT_TRUE(run.step(2));
            auto files = run.s.sched.stop_recording();
            ASSERT_TRUE(files.ok());
            session_file = files->back();
        };
        const auto kill = [&] {
            int status = 0;
            bool ended = false;
            ASSERT_TRUE(test::wait_until(
                [&] { return board.held.load() != 0 || (ended = ::waitpid(pid, &status, WNOHANG) == pid); }, 60s));
            if (ended) {
                ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
                saved_whole = true;
                return;
            }
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        };
        if (row.order == Order::OtherSavesFirst) {
            save();
            board.go.store(1);
            kill();
        } else {
            kill();
            save();
        }
        quiet.reset();
        ASSERT_TRUE(session_file.filename().string().starts_with("scheduler@")) << session_file;

        // What the kill left: node files of the killed run that no session
        // file names.
        size_t sessions = 0, files = 0;
        for (const auto& e : fs::directory_iterator(session_file.parent_path())) {
            const std::string name = e.path().filename().string();
            sessions += name.starts_with("scheduler@") && name.ends_with(".tavik");
            files += name.ends_with(".tavik");
        }
        left_node_files = left_node_files || (sessions == 1 && files > 3);

        auto listed = RecordingManager().list_sessions();
        ASSERT_TRUE(listed.ok());
        EXPECT_TRUE(std::find(listed->begin(), listed->end(), session) != listed->end()) << "not listed";
        std::string why;
        std::optional<test::Console> replaying(std::in_place);
        const auto placed = replayed(session_file, why);
        replaying.reset();
        EXPECT_EQ(placed, (std::map<std::string, std::vector<uint64_t>>{{"a", {1, 2, 3, 4, 5}}, {"b", {1, 2, 3, 4, 5}}}))
            << why;
    }
    EXPECT_TRUE(saved_whole) << "the killed run never came through its save";
    EXPECT_TRUE(left_node_files) << "no kill left node files without their session file";
}

INSTANTIATE_TEST_SUITE_P(Runs, ARunKilledInItsSave,
                         ::testing::Values(Row{Killed::ForkedCopy, Saves::StopRecording, Order::KilledSavesFirst},
                                           Row{Killed::ForkedCopy, Saves::StopRecording, Order::OtherSavesFirst},
                                           Row{Killed::ForkedCopy, Saves::RunEnd, Order::KilledSavesFirst},
                                           Row{Killed::ForkedCopy, Saves::RunEnd, Order::OtherSavesFirst},
                                           Row{Killed::OtherProgram, Saves::RunEnd, Order::KilledSavesFirst},
                                           Row{Killed::OtherProgram, Saves::StopRecording, Order::OtherSavesFirst}),
                         [](const auto& info) {
                             const Row& r = info.param;
                             return fmt::format("{}_{}_{}", r.killed == Killed::ForkedCopy ? "ForkedCopy" : "OtherProgram",
                                                r.saves == Saves::RunEnd ? "RunEnd" : "StopRecording",
                                                r.order == Order::KilledSavesFirst ? "KilledSavesFirst"
                                                                                   : "OtherSavesFirst");
                         });

}  // namespace
}  // namespace tavik
