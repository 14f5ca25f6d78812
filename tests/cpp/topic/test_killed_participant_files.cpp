// Every file of a topic goes with its last holder, whichever participant was
// killed (SIGKILL) at whichever step, in this pid namespace or in one of its
// own: the topic file and its meta file, the fan-out region a subscriber of
// a serialized topic takes whatever the mode (and the region's meta file),
// the endpoint lock files and the pool of its spilled messages.
//
// One table: each row runs a topic of its own with a publisher and a
// subscriber in processes of their own, beside this process, which holds the
// topic without a role (it never takes the fan-out region) and lets it go
// last. The subscriber is killed at its step: as it joins, as it receives, or
// as it takes over the migration lock of a holder killed before it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "memory/pool_registry.hpp"
#include "memory/tensor_pool.hpp"
#include "open_topic.hpp"
#include "process_fixture.hpp"
#include "support/test_env.hpp"
#include "sys/shm_layout.hpp"
#include "test_messages.hpp"
#include "topic/migration.hpp"
#include "topic/stop_point.hpp"
#include "topic/topic.hpp"

namespace tavik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Note;

// Where the killed subscriber runs.
enum class Where : uint8_t { ThisPidNamespace, OwnPidNamespace };

struct Row {
    StopPoint at;
    bool taker;  // it comes to its step taking over a killed holder's lock
    Where where;
};

std::string row_name(const ::testing::TestParamInfo<Row>& info) {
    const Row& r = info.param;
    const char* at = r.at == StopPoint::JoinPlaceTaken      ? "JoinPlaceTaken"
                     : r.at == StopPoint::JoinPositionTaken ? "JoinPositionTaken"
                     : r.at == StopPoint::ReceiveFound      ? "ReceiveFound"
                                                            : "TakeOverChangeTime";
    return fmt::format("{}{}", at, r.where == Where::OwnPidNamespace ? "_InItsOwnPidNamespace" : "");
}

// What the row's processes tell each other.
struct Board {
    std::atomic<int> ready{0};     // the publisher is set up
    std::atomic<int> go{0};        // the publisher sends
    std::atomic<int> finish{0};    // the publisher and the subscriber end
    std::atomic<int> at_step{0};   // 1: the subscriber came to its step
    std::atomic<int> held{0};      // 1: the lock holder holds (2: it could not)
};

Board* g_board = nullptr;
StopPoint g_at = StopPoint::ReceiveFound;

// At its step the subscriber says so and waits to be killed: a process
// that is pid 1 of its own namespace cannot kill itself.
void wait_to_be_killed(StopPoint p) noexcept {
    if (p != g_at) return;
    g_board->at_step.store(1);
    for (;;) ::pause();
}

// Every tenth message is spilled to the topic's pool (above 4096 bytes once
// encoded); the others fit the ring's slots.
Note message(int seq) { return Note{std::string(seq % 10 == 9 ? 5000 : 30, static_cast<char>('a' + seq % 26))}; }

int publisher(const std::string& name, Board& b) {
    auto t = test::open_topic<Note>(name, 16);
    if (!t.ring().ensure_role(true).ok()) return 3;
    b.ready.fetch_add(1);
    if (!test::wait_for(b.go, 1, 30s)) return 4;
    for (int seq = 0; b.finish.load() == 0 && seq < 100'000; ++seq) {
        t.send(message(seq));
        std::this_thread::sleep_for(1ms);
    }
    return 0;
}

int subscriber(const std::string& name, Board& b, StopPoint at) {
    g_board = &b;
    g_at = at;
    auto t = test::open_topic<Note>(name, 16);
    set_stop_hook(wait_to_be_killed);
    if (!t.ring().ensure_role(false).ok()) return 3;
    b.ready.fetch_add(1);
    while (b.finish.load() == 0) {
        while (t.recv()) {
        }
        std::this_thread::sleep_for(1ms);
    }
    return 0;
}

// A process that takes the topic's migration lock and is killed with it.
void kill_a_holder(const std::string& name, Board& b) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        auto t = test::open_topic<Note>(name, 16);
        BackendMigrator migrator(t.ring().header());
        b.held.store(migrator.lock_for_change() ? 1 : 2);
        for (;;) ::pause();
    }
    (void)test::wait_until([&] { return b.held.load() != 0; }, 10s);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

// Forks `body` as pid 1 of a pid namespace of its own; -1 where none can be
// made. This process stays in its own namespace.
pid_t fork_in_own_pid_namespace(const std::function<int()>& body) {
    const int own = ::open("/proc/self/ns/pid", O_RDONLY | O_CLOEXEC);
    if (own < 0) return -1;
    if (::unshare(CLONE_NEWPID) != 0) {
        ::close(own);
        return -1;
    }
    const pid_t pid = test::start_child(body);
    (void)::setns(own, CLONE_NEWPID);
    ::close(own);
    return pid;
}

// The files under the namespace directory that belong to `topic`: those
// whose names hold its name, and the pool of its spilled messages.
std::vector<std::string> files_of(const std::string& topic) {
    const std::string pool = TensorPool::file_path(pool_id_for_name(topic)).filename().string();
    std::vector<std::string> found;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(sys::shm_base_dir(), ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_directory()) continue;
        const std::string file = it->path().filename().string();
        if (file.find(topic) != std::string::npos || file == pool)
            found.push_back(fs::relative(it->path(), sys::shm_base_dir()).string());
    }
    std::sort(found.begin(), found.end());
    return found;
}

class KilledParticipantFiles : public ::testing::TestWithParam<Row> {};

TEST_P(KilledParticipantFiles, EveryFileOfTheTopicGoesWithItsLastHolder) {
    const Row row = GetParam();
    const std::string name = test::unique_name("files_end");
    test::Shared<Board> board;
    Board& b = *board;
    std::vector<std::string> left;
    {
        // A subscriber of a pid namespace of its own, with no /proc of it,
        // cannot see the killed lock holder end: it takes the holding over
        // once it has been held for kStalledHoldMs (that row waits 5 s).
        auto keeper = test::open_topic<Note>(name, 16);
        test::Children others;
        others.spawn([&] { return publisher(name, b); });
        ASSERT_TRUE(test::wait_until([&] { return b.ready.load() == 1; }, 30s));
        // The subscriber joins once the publisher is there; one that takes
        // a holding over comes to it before the publisher sends.
        const auto sub = [&] { return subscriber(name, b, row.at); };
        const pid_t victim =
            row.where == Where::OwnPidNamespace ? fork_in_own_pid_namespace(sub) : test::start_child(sub);
        if (victim < 0) GTEST_SKIP() << "no pid namespace can be made here";
        if (row.taker) kill_a_holder(name, b);
        if (!row.taker) b.go.store(1);
        const bool came = test::wait_until([&] { return b.at_step.load() == 1; }, 20s);
        ::kill(victim, SIGKILL);
        ::waitpid(victim, nullptr, 0);
        ASSERT_TRUE(came) << "the subscriber never came to its step";
        b.go.store(1);
        std::this_thread::sleep_for(100ms);
        b.finish.store(1);
        for (int code : others.wait_all()) EXPECT_EQ(code, 0);
        EXPECT_FALSE(files_of(name).empty());  // the topic lives while this process holds it
    }
    EXPECT_EQ(files_of(name), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Steps, KilledParticipantFiles,
    ::testing::Values(Row{StopPoint::JoinPlaceTaken, false, Where::ThisPidNamespace},
                      Row{StopPoint::JoinPositionTaken, false, Where::ThisPidNamespace},
                      Row{StopPoint::ReceiveFound, false, Where::ThisPidNamespace},
                      Row{StopPoint::TakeOverChangeTime, true, Where::ThisPidNamespace},
                      Row{StopPoint::JoinPositionTaken, false, Where::OwnPidNamespace},
                      Row{StopPoint::ReceiveFound, false, Where::OwnPidNamespace},
                      Row{StopPoint::TakeOverChangeTime, true, Where::OwnPidNamespace}),
    row_name);

}  // namespace
}  // namespace tavik
