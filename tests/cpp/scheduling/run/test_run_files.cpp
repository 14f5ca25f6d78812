// A run's files as the ends of the process that do not wait for the run
// remove them: the forced exit closes the control topic of every run of the
// process (two schedulers of one name hold one topic, its fan-out region and
// an endpoint lock file each), keeping a topic another process still holds;
// the interpreter's end names the node whose shutdown did not return, once,
// and removes the run's presence files too.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include "scheduler_fixture.hpp"
#include "scheduling/discovery/node_presence.hpp"
#include "scheduling/run/run_files.hpp"
#include "support/test_env.hpp"
#include "sys/shm_layout.hpp"
#include "topic/fanout_region.hpp"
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
    EXPECT_TRUE(files->open_control_topic(name).ok());
    std::thread([&] { EXPECT_FALSE(files->next_command().has_value()); }).join();
    return files;
}

TEST(RunFiles, TheForcedExitRemovesTheControlTopicOfTwoRunsOfOneName) {
    const std::string name = unique_name("twins");
    auto first = subscribed(name);
    auto second = subscribed(name);
    // Both read once more: each has followed the topic to fan-out.
    std::thread([&] { (void)first->next_command(); }).join();
    std::thread([&] { (void)second->next_command(); }).join();
    ASSERT_EQ(control_files(name).size(), 4u) << fmt::format("{}", fmt::join(control_files(name), " "));
    remove_all_run_files();
    EXPECT_EQ(control_files(name), std::vector<std::string>{});
    // The runs go on, without a control topic.
    EXPECT_FALSE(first->control_topic_open());
    EXPECT_FALSE(second->next_command().has_value());
}

TEST(RunFiles, AControlTopicAnotherProcessHoldsStaysForIt) {
    const std::string name = unique_name("shared");
    int opened[2], removed[2];
    ASSERT_EQ(::pipe(opened), 0);
    ASSERT_EQ(::pipe(removed), 0);
    Children other;
    other.spawn([&] {
        auto files = subscribed(name);
        char c = 'o';
        (void)::write(opened[1], &c, 1);
        (void)::read(removed[0], &c, 1);
        return files->control_topic_open() ? 0 : 2;  // its files go with it, the last holder
    });
    char c = 0;
    ASSERT_EQ(::read(opened[0], &c, 1), 1);
    auto here = subscribed(name);
    remove_all_run_files();
    EXPECT_TRUE(fs::exists(sys::topic_shm_path("tavik.ctl." + name)));
    EXPECT_FALSE(here->control_topic_open());
    (void)::write(removed[1], "r", 1);
    EXPECT_EQ(other.wait_all(), std::vector<int>{0});
    EXPECT_EQ(control_files(name), std::vector<std::string>{});
    for (int f : {opened[0], opened[1], removed[0], removed[1]}) ::close(f);
}

TEST(RunFiles, TheInterpretersEndNamesAShutdownThatDidNotReturnOnce) {
    const std::string node = unique_name("stuck");
    auto presence = NodePresence::create(node, std::string("s"), {}, {}, 0, std::nullopt);
    ASSERT_TRUE(presence.ok());
    ASSERT_TRUE(presence->write().ok());
    const fs::path file = *NodePresence::presence_path(node);
    ASSERT_TRUE(fs::exists(file));

    auto files = RunFiles::begin();
    files->set_nodes({node});
    files->shutdown_begins(node);
    Console console;
    end_unfinished_runs();
    // The shutdown returns after all, cut short: its own line is not said again.
    files->shutdown_returned("Error shutting down node '" + node + "': cut short");
    console.take();
    const std::string said = "Error shutting down node '" + node + "': Node error: Node '" + node +
                             "' error: shutdown did not finish: the program ended before it returned";
    EXPECT_EQ(console.out, std::vector<std::string>{said});
    EXPECT_FALSE(fs::exists(file));
}

}  // namespace
}  // namespace tavik
