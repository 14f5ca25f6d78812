// RtConfig::apply with its degradations and warning lines, RtCpuInfo ranking
// and prefault_stack. Kernel facts and governors come from a private tree;
// scheduling changes happen in forked children or on test threads.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>

#include <thread>

#include "core/rt_config.hpp"
#include "log_test_util.hpp"
#include "sys/fake_host.hpp"

namespace tavik {
namespace {

using D = RtDegradation;

// A variant without data prints its name alone, and PriorityClamped prints a field list. Variants
// with text print it quoted, with quotes, newlines and backslashes escaped: a "b" plus a newline
// becomes "a \"b\"\n".
TEST(RtDegradation, TextForms) {
    EXPECT_EQ(D{D::NoPreemptRt{}}.to_string(), "NoPreemptRt");
    EXPECT_EQ((D{D::PriorityClamped{120, 99}}.to_string()), "PriorityClamped { requested: 120, actual: 99 }");
    EXPECT_EQ(D{D::SchedulerDegraded{"a \"b\"\n"}}.to_string(), "SchedulerDegraded(\"a \\\"b\\\"\\n\")");
    EXPECT_EQ(D{D::MemoryLockUnavailable{"x"}}.to_string(), "MemoryLockUnavailable(\"x\")");
    EXPECT_EQ(D{D::AffinityUnavailable{"c:\\"}}.to_string(), "AffinityUnavailable(\"c:\\\\\")");
    EXPECT_EQ(to_string(RtScheduler::Fifo), "Fifo");
    EXPECT_EQ(to_string(RtScheduler::Normal), "Normal");
}

// A private tree: a kernel without PREEMPT_RT (or with it) and a governor.
void kernel(const test::FakeHost& host, bool preempt_rt, const char* governor) {
    // The two kernel texts differ only in the -rt release suffix and the PREEMPT_RT marker.
    host.write("proc/version", preempt_rt ? "Linux version 6.1.0-rt PREEMPT_RT\n" : "Linux version 6.1.0 SMP\n");
    // Only cpu0's governor is written, with the trailing newline a sysfs file carries.
    host.write("sys/devices/system/cpu/cpu0/cpufreq/scaling_governor", std::string(governor) + "\n");
}

// A default RtConfig requests nothing. apply reports applied, and the timer slack set just before,
// 777, reads back unchanged. run_capturing gives the callable's return value as rc and its stderr
// as err.
TEST(RtConfigApply, EmptyRequestTouchesNothing) {
    test::FakeHost host;
    kernel(host, false, "powersave");
    auto out = test::run_capturing([&] {
        ::prctl(PR_SET_TIMERSLACK, 777ul, 0, 0, 0);
        RtApplyResult r = RtConfig{}.apply(host.paths());
        if (!r.applied()) return 1;
        return ::prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0) == 777 ? 0 : 2;
    });
    EXPECT_EQ(out.rc, 0);
    EXPECT_EQ(out.err, "");  // the governor was not even read
}

// Fifo without a priority is not applied and yields exactly one SchedulerDegraded. The thread
// stays SCHED_OTHER, yet the timer slack reads 1 afterwards. The kernel here has PREEMPT_RT, so no
// PREEMPT_RT warning is expected.
TEST(RtConfigApply, FifoWithoutPriorityChangesNoScheduling) {
    test::FakeHost host;
    kernel(host, true, "powersave");
    auto out = test::run_capturing([&] {
        RtConfig c;
        c.scheduler = RtScheduler::Fifo;
        RtApplyResult r = c.apply(host.paths());
        if (r.applied() || r.degradations().size() != 1) return 1;
        const auto* d = std::get_if<D::SchedulerDegraded>(&r.degradations()[0].v);
        if (!d || d->text != "Fifo scheduler requested without a priority; no sched_setscheduler was issued, so the "
                             "thread's scheduling policy is unchanged (add .priority(n) with n from 1 to 99)")
            return 2;
        if (::sched_getscheduler(0) != SCHED_OTHER) return 3;
        return ::prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0) == 1 ? 0 : 4;
    });
    EXPECT_EQ(out.rc, 0);
    // The governor warning comes before the degradation warning, and each line ends with a
    // newline.
    EXPECT_EQ(out.err,
              "Warning: CPU governor is 'powersave' (want 'performance'). As root, write performance to "
              "/sys/devices/system/cpu/cpu*/cpufreq/scaling_governor\n"
              "Warning: Fifo scheduler requested without a priority; no sched_setscheduler was issued, so the "
              "thread's scheduling policy is unchanged (add .priority(n) with n from 1 to 99)\n");
}

// The expected degradations, in the order apply records them. The memory-lock entry appears only
// when test::kMlockIntercepted is false. Core 999 is the only core requested, so pinning fails.
std::vector<D> unprivileged_degradations() {
    std::vector<D> out = {D{D::NoPreemptRt{}}};
    if (!test::kMlockIntercepted) {
        out.push_back(D{D::MemoryLockUnavailable{
            "memory lock failed: mlockall requires CAP_IPC_LOCK or root: Operation not permitted (os error 1)"}});
    }
    out.push_back(D{D::SchedulerDegraded{
        "Scheduler setup failed: SCHED_FIFO requires CAP_SYS_NICE or root: Operation not permitted (os error 1)"}});
    out.push_back(D{D::AffinityUnavailable{"CPU affinity failed: Failed to pin to any of cores [999]"}});
    return out;
}
// Built once, so both parameter values compare against the same list.
const std::vector<D> kUnprivileged = unprivileged_degradations();

class Unprivileged : public ::testing::TestWithParam<bool> {};

// A child that dropped root asks for everything: each refused step is one
// degradation, in order, and apply still returns.
TEST_P(Unprivileged, EveryRefusalIsADegradation) {
    // The parameter decides whether apply prints its warning lines.
    const bool warnings = GetParam();
    test::FakeHost host;
    kernel(host, false, "performance");
    // The child writes its degradation texts to this file, so the parent can show them if the exit
    // code is not 0.
    std::string got_path = "/tmp/" + test::unique_name("tavik_rt_got");
    auto out = test::run_capturing([&] {
        if (!test::drop_privileges()) return 10;
        RtConfig c;
        c.scheduler = RtScheduler::Fifo;
        c.priority = 50;
        c.memory_lock = true;
        c.cpus = sys::CpuList{999};
        c.warnings = warnings;
        RtApplyResult r = c.apply(host.paths());
        std::ofstream got(got_path);
        for (const auto& d : r.degradations()) got << d.to_string() << "\n";
        // The child returns 0 only on an exact match, order included; returning 10 means
        // privileges could not be dropped.
        return r.degradations() == kUnprivileged ? 0 : 1;
    });
    std::string got = test::read_file(got_path);
    std::filesystem::remove(got_path);
    EXPECT_EQ(out.rc, 0) << got;
    std::string want_lines;
    // NoPreemptRt carries no text, so it gets its own fixed line and the loop starts at index 1.
    // The requires check skips any variant without a text member. With the governor at
    // performance, no governor line is expected.
    if (warnings) {
        want_lines = "Warning: PREEMPT_RT kernel not detected, RT guarantees may not be met\n";
        for (size_t i = 1; i < kUnprivileged.size(); ++i) {
            std::visit(
                [&](const auto& d) {
                    if constexpr (requires { d.text; }) want_lines += "Warning: " + d.text + "\n";
                },
                kUnprivileged[i].v);
        }
    }
    EXPECT_EQ(out.err, want_lines);
}

INSTANTIATE_TEST_SUITE_P(Warnings, Unprivileged, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "printed" : "silent"; });

// With privileges: FIFO and pinning are set on a test thread; an out-of-range
// priority is clamped and recorded.
struct PrivCase {
    const char* name;
    int32_t requested;
    int32_t actual;
};

class Privileged : public ::testing::TestWithParam<PrivCase> {};

// Runs only as root. apply acts on the calling thread, so running it on a fresh thread leaves the
// runner's thread at SCHED_OTHER.
TEST_P(Privileged, SetsFifoAndPinningOnATestThread) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    const PrivCase c = GetParam();
    test::FakeHost host;
    kernel(host, true, "performance");
    // The thread fills Out, and the test reads it only after join.
    struct Out {
        std::vector<D> degradations;
        int policy = -1;
        int priority = -1;
        int cpus = -1;
    } out;
    std::thread([&] {
        RtConfig cfg;
        cfg.scheduler = RtScheduler::Fifo;
        cfg.priority = c.requested;
        cfg.cpus = sys::CpuList{0};
        cfg.warnings = false;
        out.degradations = cfg.apply(host.paths()).degradations();
        out.policy = ::sched_getscheduler(0);
        sched_param p{};
        ::sched_getparam(0, &p);
        out.priority = p.sched_priority;
        cpu_set_t set;
        CPU_ZERO(&set);
        ::sched_getaffinity(0, sizeof set, &set);
        out.cpus = CPU_COUNT(&set);
    }).join();
    std::vector<D> want;
    // A clamp is recorded only when the priority changed: 120 becomes 99 and 0 becomes 1, while 10
    // records nothing.
    if (c.requested != c.actual) want.push_back(D{D::PriorityClamped{c.requested, c.actual}});
    EXPECT_EQ(out.degradations, want);
    EXPECT_EQ(out.policy, SCHED_FIFO);
    EXPECT_EQ(out.priority, c.actual);
    // Pinning to CPU 0 leaves exactly one CPU in the affinity mask.
    EXPECT_EQ(out.cpus, 1);
    EXPECT_EQ(::sched_getscheduler(0), SCHED_OTHER);  // the runner's thread is untouched
}

INSTANTIATE_TEST_SUITE_P(Table, Privileged,
                         ::testing::Values(PrivCase{"in_range", 10, 10}, PrivCase{"above_max", 120, 99},
                                           PrivCase{"zero", 0, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- CPU ranking --------------------------------------------------------

struct RankCase {
    const char* name;
    unsigned total;
    const char* isolated;  // nullptr: file absent
    const char* nohz_full;
    sys::CpuList candidates;
};

class CpuRanking : public ::testing::TestWithParam<RankCase> {};

TEST_P(CpuRanking, Table) {
    const RankCase c = GetParam();
    cpu_set_t set;
    CPU_ZERO(&set);
    ::sched_getaffinity(0, sizeof set, &set);
    // The case is skipped when the process's affinity mask has fewer CPUs than the case's total.
    if (static_cast<unsigned>(CPU_COUNT(&set)) < c.total) GTEST_SKIP() << "needs " << c.total << " CPUs";
    test::FakeHost host;
    // Worked row: with "2-3" isolated and "3" nohz_full on four CPUs, the expected order is 3, 2,
    // 1, 0.
    host.limit_cpus(c.total);
    if (c.isolated) host.write("sys/devices/system/cpu/isolated", c.isolated);
    if (c.nohz_full) host.write("sys/devices/system/cpu/nohz_full", c.nohz_full);
    RtCpuInfo info = RtCpuInfo::detect(host.paths());
    EXPECT_EQ(info.total, c.total);
    EXPECT_EQ(info.candidates, c.candidates);
    // An absent file is expected to parse like an empty list.
    EXPECT_EQ(info.isolated, sys::parse_cpu_list(c.isolated ? c.isolated : ""));
    EXPECT_EQ(info.nohz_full, sys::parse_cpu_list(c.nohz_full ? c.nohz_full : ""));
}

INSTANTIATE_TEST_SUITE_P(
    Table, CpuRanking,
    ::testing::Values(RankCase{"none_of_four", 4, nullptr, nullptr, {3, 2, 1, 0}},
                      RankCase{"isolated_pair_nohz_one", 4, "2-3\n", "3\n", {3, 2, 1, 0}},
                      RankCase{"isolated_one_nohz_other", 4, "1\n", "2\n", {1, 2, 3, 0}},
                      RankCase{"none_of_two", 2, "", "", {1, 0}},
                      RankCase{"listed_cpus_as_they_stand", 2, "5\n", "3\n", {5, 3}},
                      RankCase{"one_cpu", 1, "0-3", "2", {2}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- stack prefaulting --------------------------------------------------

size_t prefault_on_thread(size_t stack_bytes, size_t request) {
    // Runs prefault_stack on a new thread with the given stack size. The lambda captures nothing,
    // so it converts to a pthread start function. arg lives on this frame and is read only after
    // the join.
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, stack_bytes);
    struct Arg {
        size_t request;
        size_t pages;
    } arg{request, 0};
    pthread_t t;
    EXPECT_EQ(pthread_create(
                  &t, &attr,
                  [](void* p) -> void* {
                      auto* a = static_cast<Arg*>(p);
                      a->pages = prefault_stack(a->request);
                      return nullptr;
                  },
                  &arg),
              0);
    pthread_join(t, nullptr);
    pthread_attr_destroy(&attr);
    return arg.pages;
}

// Pages are bytes rounded up to 4096: 1 and 4096 give 1, 4097 gives 2, 65536 gives 16, and 0 gives
// 0.
TEST(PrefaultStack, PagesTouched) {
    EXPECT_EQ(prefault_stack(0), 0u);
    EXPECT_EQ(prefault_stack(1), 1u);
    EXPECT_EQ(prefault_stack(4096), 1u);
    EXPECT_EQ(prefault_stack(4097), 2u);
    EXPECT_EQ(prefault_stack(65536), 16u);
}

// A 20 MiB request on a 64 MiB stack touches 4096 pages, which is 16 MiB at 4096 bytes a page.
TEST(PrefaultStack, CappedAtSixteenMebibytes) {
    EXPECT_EQ(prefault_on_thread(64u << 20, 20u << 20), 4096u);
}

// A 1 MiB stack is 256 pages, and the count must stay strictly below that while still touching
// some pages.
TEST(PrefaultStack, NeverDeeperThanTheThreadsStack) {
    size_t pages = prefault_on_thread(1u << 20, 16u << 20);  // a 1 MiB stack asked for 16 MiB
    EXPECT_GT(pages, 0u);
    EXPECT_LT(pages, 256u);
}

}  // namespace
}  // namespace tavik
