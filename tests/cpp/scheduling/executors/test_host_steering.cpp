// Governors and interrupt affinities that real-time chains change are put
// back: by the last holder of a CPU, by the last steering of a tree, and all
// at once for a forced exit. Only a private /proc, /sys and /run is written.
#include <gtest/gtest.h>
#include <fmt/format.h>

#include <string>
#include <unistd.h>
#include <vector>

#include "executors/account_holder.hpp"
#include "scheduling/executors/host_steering.hpp"
#include "support/test_env.hpp"
#include "sys/cpu_list.hpp"
#include "sys/fake_host.hpp"

namespace tavik::test {
namespace {

struct HostSteeringTest : testing::Test {
    FakeHost host;
    size_t cpus = sys::available_parallelism();
    std::string all;

    void SetUp() override {
        if (cpus < 3 || cpus > 63) GTEST_SKIP() << "needs 3 to 63 CPUs to leave an interrupt a CPU";
        all = fmt::format("{:x}\n", (uint64_t{1} << cpus) - 1);
        host.write("sys/devices/system/cpu/online", fmt::format("0-{}\n", cpus - 1));
        host.write("proc/irq/3/smp_affinity", all);
        host.write("proc/irq/4/smp_affinity", "1\n");
        host.write("proc/irq/default_smp_affinity", all);  // a file, not an interrupt
        for (size_t c = 0; c < cpus; ++c) host.write(governor(c), "schedutil\n");
    }

    static std::string governor(size_t c) { return fmt::format("sys/devices/system/cpu/cpu{}/cpufreq/scaling_governor", c); }
    std::string without(std::initializer_list<size_t> off) const {
        uint64_t mask = (uint64_t{1} << cpus) - 1;
        for (size_t c : off) mask &= ~(uint64_t{1} << c);
        return fmt::format("{:x}", mask);
    }
    void expect_as_found() const {
        EXPECT_EQ(host.read("proc/irq/3/smp_affinity"), all);
        EXPECT_EQ(host.read("proc/irq/4/smp_affinity"), "1\n");
        EXPECT_EQ(host.read("proc/irq/default_smp_affinity"), all);
        for (size_t c = 0; c < cpus; ++c) EXPECT_EQ(host.read(governor(c)), "schedutil\n") << c;
    }
};

TEST_F(HostSteeringTest, OverlappingSteeringsKeepEachOthersCpusAndTheLastPutsTheHostBack) {
    const size_t a = cpus - 1, b = cpus - 2;
    auto first = HostSteering::acquire({a}, host.paths(), false);
    auto second = HostSteering::acquire({b, a}, host.paths(), false);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(host.read("proc/irq/3/smp_affinity"), without({a, b}));
    EXPECT_EQ(host.read("proc/irq/4/smp_affinity"), without({a, b}));
    EXPECT_EQ(host.read(governor(a)), "performance");
    EXPECT_EQ(host.read(governor(b)), "performance");

    first.reset();  // CPU a is still held by the second
    EXPECT_EQ(host.read("proc/irq/3/smp_affinity"), without({a, b}));
    EXPECT_EQ(host.read(governor(a)), "performance");

    second.reset();
    expect_as_found();
}

TEST_F(HostSteeringTest, ReleasingOneCpuSteersOffTheOthersOnly) {
    const size_t a = cpus - 1, b = cpus - 2;
    auto first = HostSteering::acquire({a}, host.paths(), false);
    auto second = HostSteering::acquire({b}, host.paths(), false);
    first.reset();
    EXPECT_EQ(host.read("proc/irq/3/smp_affinity"), without({b}));
    EXPECT_EQ(host.read(governor(a)), "schedutil\n");
    EXPECT_EQ(host.read(governor(b)), "performance");
    second.reset();
    expect_as_found();
}

TEST_F(HostSteeringTest, AForcedExitPutsEverythingBackAndLaterReleasesChangeNothing) {
    auto held = HostSteering::acquire({cpus - 1}, host.paths(), false);
    ASSERT_EQ(host.read(governor(cpus - 1)), "performance");
    restore_host_steering();
    expect_as_found();
    host.write("proc/irq/3/smp_affinity", "2\n");  // changed by someone else since
    held.reset();
    EXPECT_EQ(host.read("proc/irq/3/smp_affinity"), "2\n");
}

TEST_F(HostSteeringTest, AForkedChildDoesNotPutBackWhatItsParentChanged) {
    auto held = HostSteering::acquire({cpus - 1}, host.paths(), false);
    const int code = run_in_child([&] {
        restore_host_steering();
        return host.read(governor(cpus - 1)) == "performance" ? 0 : 1;
    });
    EXPECT_EQ(code, 0);
    held.reset();
    expect_as_found();
}

// Threads of the parent go through the process's record of its holds (as
// the exit paths do) while the main thread forks: every child steers a CPU at
// once, whatever a parent's thread held at the fork, and puts it back.
TEST_F(HostSteeringTest, AForkedChildSteersWhateverItsParentsThreadsHeld) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's allocator is not safe across fork()";
#endif
    const size_t mine = cpus - 1;
    const ForkTally tally = fork_beside_busy_threads(
        4, [](int) { restore_host_steering(); }, 300,
        [&] {
            auto held = HostSteering::acquire({mine}, host.paths(), false);
            if (!held || host.read(governor(mine)) != "performance") return 1;
            held.reset();
            return host.read(governor(mine)) == "schedutil\n" ? 0 : 2;
        });
    EXPECT_EQ(tally.forks, 300);
    EXPECT_EQ(tally.hung, 0);
    EXPECT_EQ(tally.failed, 0);
    expect_as_found();
}

// A steering ends while another process holds the account and has stopped:
// the end says which CPU stays steered and what lets go of it, leaves the
// host as it is (it cannot tell its writes from the stopped holder's late
// ones), and once the holder has gone, this process's next steering or its
// end lets go of that CPU and the host is as found.
struct EndBesideAStoppedHolder : HostSteeringTest, testing::WithParamInterface<bool> {};

TEST_P(EndBesideAStoppedHolder, SaysWhatStaysAndTheNextChangeHereLetsGo) {
    const bool at_next_start = GetParam();
    const size_t a = cpus - 1, b = cpus - 2;
    auto held = HostSteering::acquire({a}, host.paths(), false);
    ASSERT_TRUE(held);
    {
        AccountHolder holder(host.paths(), AccountHolder::Kind::Stopped);
        ASSERT_TRUE(holder.holds());
        testing::internal::CaptureStdout();
        held.reset();
        const std::string said = testing::internal::GetCapturedStdout();
        EXPECT_NE(said.find(fmt::format("[RT] Could not put back the steering of CPU(s) [{}]: ", a)), std::string::npos)
            << said;
        EXPECT_NE(said.find(fmt::format("stayed locked by process {}, which made no progress for 2 s", holder.pid())),
                  std::string::npos)
            << said;
        EXPECT_NE(said.find("their governors and the interrupts kept off them stay as the runs set them until this "
                            "program lets go of them at its next run with pinned real-time chains or as it ends"),
                  std::string::npos)
            << said;
        EXPECT_EQ(host.read(governor(a)), "performance");
        EXPECT_EQ(host.read("proc/irq/3/smp_affinity"), without({a}));
    }  // the holder is killed: the account is free
    testing::internal::CaptureStdout();
    if (at_next_start) {
        auto next = HostSteering::acquire({b}, host.paths(), false);
        ASSERT_TRUE(next);
        EXPECT_EQ(host.read(governor(a)), "schedutil\n");
        EXPECT_EQ(host.read("proc/irq/3/smp_affinity"), without({b}));
        next.reset();
    } else {
        restore_host_steering();
    }
    const std::string said = testing::internal::GetCapturedStdout();
    EXPECT_NE(said.find(fmt::format("[RT] Let go of the steering of CPU(s) [{}], which an earlier end could not", a)),
              std::string::npos)
        << said;
    expect_as_found();
}

INSTANTIATE_TEST_SUITE_P(LetGo, EndBesideAStoppedHolder, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& p) { return p.param ? "AtNextStart" : "AtProcessEnd"; });

// Each run's plan sees what the runs before it hold, its own process's other
// schedulers included, and a run that ended is seen no more.
TEST_F(HostSteeringTest, EachPlanSeesTheRunsHoldingCpusWithTheirSchedulerNames) {
    const size_t a = cpus - 1;
    std::vector<OtherRuns> seen;
    auto plan = [&](sys::CpuList cpus_held) {
        return [&seen, cpus_held](const OtherRuns& others) {
            seen.push_back(others);
            return cpus_held;
        };
    };
    SteeringStart first = HostSteering::start(plan({a}), "arm", host.paths(), false);
    SteeringStart second = HostSteering::start(plan({a}), "leg", host.paths(), false);
    ASSERT_TRUE(first.steering && second.steering);
    first.steering.reset();
    SteeringStart third = HostSteering::start(plan({}), "eye", host.paths(), false);
    EXPECT_EQ(third.steering, nullptr);
    const pid_t me = ::getpid();
    EXPECT_EQ(seen, (std::vector<OtherRuns>{{}, {{a, {{me, "arm"}}}}, {{a, {{me, "leg"}}}}}));
    second.steering.reset();
    expect_as_found();
}

// A plan that holds nothing (a refused pool) changes nothing on the host.
TEST_F(HostSteeringTest, APlanThatHoldsNothingChangesNothing) {
    size_t calls = 0;
    SteeringStart none = HostSteering::start(
        [&](const OtherRuns&) {
            calls += 1;
            return sys::CpuList();
        },
        "arm", host.paths(), true);
    EXPECT_EQ(none.steering, nullptr);
    EXPECT_EQ(calls, 1u);
    EXPECT_TRUE(none.lines.empty());
    expect_as_found();
}

TEST_F(HostSteeringTest, AnEmptyCpuListChangesNothing) {
    EXPECT_EQ(HostSteering::acquire({}, host.paths(), true), nullptr);
    expect_as_found();
}

}  // namespace
}  // namespace tavik::test
