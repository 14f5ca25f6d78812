// A run's files as the ends of the process that do not wait for the run
// remove them: the forced exit closes the control topic of every run of the
// process (two schedulers of one name hold one topic, its fan-out region and
// an endpoint lock file each), keeping a topic another process still holds,
// waits for the close a run's end has under way on another thread, and no run
// begun afterwards makes files; the interpreter's end names the
// node whose shutdown did not return, once, and removes the run's presence
// files too. Each end runs in a child process, as it ends the process.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <variant>

#include "scheduler_fixture.hpp"
#include "scheduling/discovery/node_presence.hpp"
#include "scheduling/run/run_files.hpp"
#include "support/test_env.hpp"
#include "sys/shm_layout.hpp"
#include "topic/fanout_region.hpp"
#include "topic/live_topics.hpp"
#include "topic/process_fixture.hpp"

namespace tavik {
namespace {

namespace fs = std::filesystem;
using namespace test;

// The files of the control topic of scheduler `name` that exist now.
std::vector<std::string> control_files(const std::string& name) {
    const std::string topic = "tavik.ctl." + name;
    std::vector<std::string> found;
    for (const fs::path& p : {sys::topic_shm_path(topic), sys::topic_shm_path(topic + "_fanout"),
                              fanout_lock_path(topic, false, 0), fanout_lock_path(topic, false, 1)}) {
        if (fs::exists(p)) found.push_back(p.filename().string());
    }
    return found;
}

// A run's files with the control topic open and its subscription made on a
// thread of its own, as a run's thread makes it (the subscribers of two
// threads take the topic to fan-out).
std::shared_ptr<RunFiles> subscribed(const std::string& name) {
    std::shared_ptr<RunFiles> files = RunFiles::begin();
    if (!files->open_control_topic(name).ok()) return nullptr;
    std::thread([&] { (void)files->next_command(); }).join();
    return files;
}

// A presence file of `node` written by this process; its path.
std::optional<fs::path> written_presence(const std::string& node) {
    auto presence = NodePresence::create(node, std::string("s"), {}, {}, 0, std::nullopt);
    if (!presence.ok() || !presence->write().ok()) return std::nullopt;
    return NodePresence::presence_path(node);
}

TEST(RunFiles, TheForcedExitRemovesTheControlTopicOfTwoRunsOfOneName) {
    const std::string name = unique_name("twins");
    const std::string node = unique_name("quick");
    const int rc = run_in_child([&] {
        auto first = subscribed(name);
        auto second = subscribed(name);
        if (!first || !second) return 2;
        // Both read once more: each has followed the topic to fan-out.
        std::thread([&] { (void)first->next_command(); }).join();
        std::thread([&] { (void)second->next_command(); }).join();
        if (control_files(name).size() != 4) return 3;
        const std::optional<fs::path> presence = written_presence(node);
        if (!presence) return 4;
        second->set_nodes({node});
        remove_all_run_files();
        if (!control_files(name).empty() || fs::exists(*presence)) return 5;
        // The runs go on, without a control topic.
        if (first->control_topic_open() || second->next_command()) return 6;
        // A run that begins now, on its way to the exit, makes no file.
        auto late = RunFiles::begin();
        if (!late->open_control_topic(name + "_late").ok() || late->control_topic_open()) return 7;
        if (fs::exists(sys::topic_shm_path("tavik.ctl." + name + "_late"))) return 8;
        if (!written_presence(node) || fs::exists(*presence)) return 9;
        return 0;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(control_files(name), std::vector<std::string>{});
}

// A run that ends on a thread of its own closes its control topic there; a
// forced exit that comes meanwhile waits for that close, which may be the one
// that removes the files (alone, or the last of two runs of one name), rather
// than ending the process while the files are still there. The close is held
// up a while, as a loaded machine may hold it.
TEST(RunFiles, TheForcedExitWaitsForAControlTopicARunsEndIsClosing) {
    for (const int runs : {1, 2}) {
        const std::string name = unique_name("closing");
        const int rc = run_in_child([&] {
            auto ending = subscribed(name);
            auto other = runs == 2 ? subscribed(name) : nullptr;
            if (!ending || (runs == 2 && !other)) return 2;
            static thread_local bool on_the_ending_thread = false;
            std::atomic<bool> closing{false};
            set_topic_lifecycle_hook([&](const TopicLifecycleEvent& e) {
                const auto* dropped = std::get_if<TopicDroppedEvent>(&e);
                if (!dropped || dropped->topic != "tavik.ctl." + name || !on_the_ending_thread) return;
                closing.store(true);
                std::this_thread::sleep_for(300ms);
            });
            std::thread ends([&] {
                on_the_ending_thread = true;
                ending.reset();  // the run's end lets its files go
            });
            while (!closing.load()) std::this_thread::yield();
            remove_all_run_files();
            const std::vector<std::string> left = control_files(name);
            ends.join();
            set_topic_lifecycle_hook({});
            return left.empty() ? 0 : 3;
        });
        EXPECT_EQ(rc, 0) << runs << " runs";
        EXPECT_EQ(control_files(name), std::vector<std::string>{}) << runs << " runs";
    }
}

TEST(RunFiles, AControlTopicAnotherProcessHoldsStaysForIt) {
    const std::string name = unique_name("shared");
    int opened[2], removed[2];
    ASSERT_EQ(::pipe(opened), 0);
    ASSERT_EQ(::pipe(removed), 0);
    Children other;
    other.spawn([&] {
        auto files = subscribed(name);
        char c = files ? 'o' : 'n';
        (void)::write(opened[1], &c, 1);
        (void)::read(removed[0], &c, 1);
        return files && files->control_topic_open() ? 0 : 2;  // its files go with it, the last holder
    });
    char c = 0;
    ASSERT_EQ(::read(opened[0], &c, 1), 1);
    ASSERT_EQ(c, 'o');
    const int rc = run_in_child([&] {
        auto here = subscribed(name);
        if (!here) return 2;
        remove_all_run_files();
        return here->control_topic_open() ? 3 : 0;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(fs::exists(sys::topic_shm_path("tavik.ctl." + name)));
    (void)::write(removed[1], "r", 1);
    EXPECT_EQ(other.wait_all(), std::vector<int>{0});
    EXPECT_EQ(control_files(name), std::vector<std::string>{});
    for (int f : {opened[0], opened[1], removed[0], removed[1]}) ::close(f);
}

TEST(RunFiles, TheInterpretersEndNamesAShutdownThatDidNotReturnOnce) {
    const std::string node = unique_name("stuck");
    const std::string said = "Error shutting down node '" + node + "': Node error: Node '" + node +
                             "' error: shutdown did not finish: the program ended before it returned";
    const int rc = run_in_child([&] {
        const std::optional<fs::path> presence = written_presence(node);
        if (!presence) return 2;
        auto files = RunFiles::begin();
        files->set_nodes({node});
        files->shutdown_begins(node);
        Console console;
        end_unfinished_runs();
        // The shutdown returns after all, cut short: its own line is not said again.
        files->shutdown_returned("Error shutting down node '" + node + "': cut short");
        console.take();
        if (console.out != std::vector<std::string>{said}) return 3;
        return fs::exists(*presence) ? 4 : 0;
    });
    EXPECT_EQ(rc, 0);
}

}  // namespace
}  // namespace tavik
