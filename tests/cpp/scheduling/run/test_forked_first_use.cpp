// The process-wide objects of the runtime, each made by its first use: a
// fork() child uses one at once when another thread of its parent was making
// it at the fork (waiting, inside the making, for the fork list that the
// forking thread holds through the fork).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <string>
#include <utility>

#include "core/event_notifier.hpp"
#include "core/log_buffer.hpp"
#include "memory/pool_registry.hpp"
#include "scheduling/executors/host_steering.hpp"
#include "scheduling/run/signal_handling.hpp"
#include "scheduling/safety/emergency_stop.hpp"
#include "scheduling/safety/safety_hooks.hpp"
#include "scheduling/telemetry/crash_report.hpp"
#include "support/test_env.hpp"
#include "sys/fd.hpp"
#include "sys/shared_hold.hpp"
#include "topic/epoch_registry.hpp"
#include "topic/fanout_region.hpp"
#include "topic/keepalive.hpp"
#include "topic/live_topics.hpp"
#include "topic/node_registry.hpp"

namespace tavik {
namespace {

using namespace std::chrono_literals;

struct FirstUse {
    const char* name;
    // The object's type, as its mangled name ends: a type of an unnamed
    // namespace of the runtime, or a named one.
    const char* type;
    // A use that makes the object when it is the process's first; the child
    // uses it again, and must come back at once.
    std::function<void()> use;
};

// A file of the test's directory on which the caller holds a shared lock.
sys::Fd shared_locked_file() {
    const std::string path = testing::TempDir() + test::unique_name("hold");
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
        (void)::flock(fd, LOCK_SH);
        (void)::unlink(path.c_str());
    }
    return sys::Fd(fd);
}

class ForkedFirstUse : public ::testing::TestWithParam<FirstUse> {};

TEST_P(ForkedFirstUse, AChildForkedWhileAThreadMakesTheObjectUsesItAtOnce) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's allocator is not safe across fork()";
#endif
    const FirstUse& c = GetParam();
    const int status = test::fork_while_making(c.type, c.use, [&] {
        c.use();
        return 0;
    });
    // Each case runs in a process of its own under ctest; run together, an
    // earlier case may have made this one's object already.
    if (status == test::kNeverMaking) GTEST_SKIP() << "made already in this process";
    EXPECT_EQ(status, 0);  // -1: the child waited for ever for its parent's making
    c.use();
}

INSTANTIATE_TEST_SUITE_P(
    Sites, ForkedFirstUse,
    ::testing::Values(
        FirstUse{"event_notifier", "16NotifierRegistryE", [] { (void)notify_event_registered("first_use"); }},
        FirstUse{"log_ring", "7LogRingE",
                 [] {
                     LogEntry entry;
                     entry.node_name = "first_use";
                     entry.message = "first use";
                     publish_log(std::move(entry));
                 }},
        FirstUse{"pool_table", "9PoolTableE", [] { (void)live_registry_pools(); }},
        FirstUse{"pool_reports", "11ReportTableE", [] { (void)detail::admit_pool_report("first_use", 0); }},
        FirstUse{"epoch_table", "10EpochTableE", [] { (void)get_or_create_process_epoch("first_use"); }},
        FirstUse{"left_windows", "11LeftWindowsE", [] { settle_left_windows("first_use", false); }},
        FirstUse{"live_topics", "10LiveTopicsE", [] { (void)live_topic("first_use"); }},
        FirstUse{"node_registry", "17TopicNodeRegistryE",
                 [] { (void)global_topic_node_registry().subscribers_for_node("first_use"); }},
        FirstUse{"exhaustion_reports", "17ExhaustionReportsE",
                 [] { (void)should_report_endpoint_exhaustion("first_use"); }},
        FirstUse{"shared_holds", "3sys12_GLOBAL__N_18RegistryE", [] { sys::SharedHold hold(shared_locked_file()); }},
        FirstUse{"safe_state_hook", "12_GLOBAL__N_14HookE", [] { (void)request_safe_state("first use"); }},
        FirstUse{"pending_estop", "12PendingEstopE", [] { (void)pending_local_estop(); }},
        FirstUse{"host_steering", "12_GLOBAL__N_17ProcessE", [] { restore_host_steering(); }},
        FirstUse{"signal_handling", "12_GLOBAL__N_15StateE", [] { forced_exit_holds_changed(); }},
        FirstUse{"crash_context", "14CurrentContextE", [] { set_crash_report_context("first_use", nullptr); }},
        FirstUse{"failure_rhythms", "7RhythmsE", [] { (void)failure_echo("first_use"); }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavik
