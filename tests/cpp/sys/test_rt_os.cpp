// Real-time OS controls. Machine-wide writes (interrupt affinity, governors)
// go to a private tree only; thread controls act on a test thread or in a
// forked child, never on the test runner's main thread.
#include <gtest/gtest.h>
#include <fmt/format.h>

#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <thread>

#include "support/test_env.hpp"
#include "sys/fake_host.hpp"
#include "sys/rt.hpp"

namespace tavik::sys::rt {
namespace {

// Runs `fn` on a fresh thread and returns its result.
template <class F>
auto on_test_thread(F fn) {
    // The result type must be default-constructible; `out` is value-initialized here and filled by
    // the thread. Because join() runs before the return, the write is finished before `out` is
    // read, and any per-thread setting the callee makes (affinity, scheduling policy, timer slack)
    // ends with that thread instead of staying on the runner's thread.
    decltype(fn()) out{};
    std::thread t([&] { out = fn(); });
    t.join();
    return out;
}

// Reads the calling thread's affinity (pid 0 in sched_getaffinity means the caller) and lists the
// allowed CPU indices in ascending order, since the scan runs from 0 up. EXPECT is used because
// the function returns a value; if the call fails the set stays zeroed and the list comes back
// empty.
CpuList allowed_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    EXPECT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
    CpuList cpus;
    for (size_t c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &set)) cpus.push_back(c);
    return cpus;
}

// ---- irq mask decisions -------------------------------------------------

struct MaskCase {
    // `name` becomes the instance's test name, `online` is the raw text of the online file as
    // read, `visible` is how many CPUs the process can see, and `clear` lists the CPUs to take out
    // of the mask.
    const char* name;
    const char* online;
    size_t visible;
    CpuList clear;
    uint64_t mask;        // expected mask when `error` is empty
    const char* error;    // expected error text, empty for success
};

class IrqMask : public ::testing::TestWithParam<MaskCase> {};

TEST_P(IrqMask, Table) {
    const MaskCase& c = GetParam();
    // The path is used only in error texts; the content is passed in already read. Worked case:
    // online "0-7" sets bits 0 to 7 (0xff); clearing 6 and 7 leaves bits 0 to 5, which is 0x3f.
    auto r = irq_affinity_mask("/sys/devices/system/cpu/online", std::string(c.online), c.visible, c.clear);
    // An empty `error` selects the success branch; any non-empty text means the call must refuse
    // with exactly that text.
    if (std::string(c.error).empty()) {
        ASSERT_TRUE(r.ok()) << r.error().to_string();
        EXPECT_EQ(*r, c.mask);
    } else {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().to_string(), c.error);
    }
}

// clear_all shows that an empty result mask is a success, not a refusal. In cpu_above_63 the
// process sees all 65 CPUs, so the refusal comes from index 64 not fitting in a 64-bit mask rather
// than from the visibility check. no_cpus_named shows the content is trimmed before it is quoted
// back. The last argument names each instance after its `name` field.
INSTANTIATE_TEST_SUITE_P(
    Cases, IrqMask,
    ::testing::Values(
        MaskCase{"clear_two_of_eight", "0-7\n", 8, {6, 7}, 0x3f, ""},
        MaskCase{"clear_none", "0-7", 8, {}, 0xff, ""},
        MaskCase{"clear_all", "0-7", 8, {0, 1, 2, 3, 4, 5, 6, 7}, 0, ""},
        MaskCase{"offline_cpu", "0-7", 8, {8}, 0,
                 "asked to clear CPU 8, which is not in the machine's online set [0, 1, 2, 3, 4, 5, 6, 7]"},
        MaskCase{"cpuset_hides_cpus", "0-7", 4, {6}, 0,
                 "this process sees 4 of the machine's 8 CPUs (cpuset or taskset), so it cannot compute a correct "
                 "host-wide IRQ mask; refusing rather than rerouting interrupts for cores it cannot see"},
        MaskCase{"cpu_above_63", "0-64", 65, {}, 0,
                 "machine has CPUs up to index 64; a 64-bit affinity mask cannot name them and writing one would "
                 "confine every interrupt to CPUs 0-63. Refusing; set IRQ affinity out of band."},
        MaskCase{"no_cpus_named", " x \n", 8, {}, 0,
                 "/sys/devices/system/cpu/online holds \"x\", which names no CPUs, so the machine's CPU set is "
                 "unknown; refusing to rewrite host IRQ affinity from a guess"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(IrqMask, UnreadableOnlineFileRefuses) {
    // A failed read is handed in as an error result; the refusal text carries both the path and
    // the OS error text.
    SysResult<std::string> failed = err(SysError::from_os(OsError{ENOENT}));
    auto r = irq_affinity_mask("/x/online", failed, 8, {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(),
              "cannot read /x/online (No such file or directory (os error 2)), so the machine's CPU set is unknown; "
              "refusing to rewrite host IRQ affinity from a guess");
}

// ---- irq writes in a private tree ---------------------------------------

class MoveIrqs : public ::testing::Test {
protected:
    // Each test gets its own FakeHost tree. Of the five interrupt entries only 0, 1 and 25 have a
    // writable smp_affinity file; 7 and 9 show the two ways an entry is passed over without
    // failing the call.
    void SetUp() override {
        host.limit_cpus(2);  // the process sees exactly 2 CPUs (the machine has at least 2)
        host.write("sys/devices/system/cpu/online", "0-1\n");
        // Every affinity file starts as "ff\n", so a test can tell a rewritten file from an
        // untouched one.
        for (const char* irq : {"0", "1", "25"}) host.write(std::string("proc/irq/") + irq + "/smp_affinity", "ff\n");
        host.mkdir("proc/irq/7");                     // no smp_affinity: skipped
        host.mkdir("proc/irq/9/smp_affinity");        // a directory: the write fails, silently
        host.write("proc/irq/default_smp_affinity", "ff\n");
    }
    test::FakeHost host;
};

TEST_F(MoveIrqs, WritesTheMaskToEveryInterrupt) {
    // Online "0-1" minus CPU 1 leaves CPU 0, mask 0x1, written as "1" with no newline. The count
    // is 3 because entries 7 and 9 are not counted, and default_smp_affinity is left as it was.
    auto r = move_irqs_off_cpus({1}, host.paths());
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(*r, 3u);
    for (const char* irq : {"0", "1", "25"}) EXPECT_EQ(host.read(std::string("proc/irq/") + irq + "/smp_affinity"), "1");
    EXPECT_EQ(host.read("proc/irq/default_smp_affinity"), "ff\n");
}

// The process's CPUs decide, not the caller's: a thread pinned to one CPU
// (as a real-time chain is) steers as the process would.
TEST_F(MoveIrqs, AThreadPinnedToOneCpuJudgesTheProcessCpus) {
    // The thread is pinned to CPU 0 alone before the call; if the call judged visibility by that
    // thread's affinity it would see 1 of 2 CPUs and refuse. Returning the error text instead of
    // the count makes a refusal show up in the comparison.
    const std::string moved = on_test_thread([&] {
        EXPECT_TRUE(pin_to_cores({0}).ok());
        auto r = move_irqs_off_cpus({1}, host.paths());
        return r.ok() ? std::to_string(*r) : r.error().to_string();
    });
    EXPECT_EQ(moved, "3");
}

// Three cases: a CPU outside the online set, a clear of every CPU (accepted with zero writes), and
// an online set larger than what the process sees. The closing loop checks that none of them
// changed any file.
TEST_F(MoveIrqs, RefusalsWriteNothing) {
    auto offline = move_irqs_off_cpus({8}, host.paths());
    ASSERT_FALSE(offline.ok());
    EXPECT_EQ(offline.error().to_string(), "asked to clear CPU 8, which is not in the machine's online set [0, 1]");
    auto all = move_irqs_off_cpus({0, 1}, host.paths());
    ASSERT_TRUE(all.ok());
    EXPECT_EQ(*all, 0u);
    // With online "0-2" the machine has 3 CPUs while limit_cpus(2) still holds, which trips the
    // visibility refusal.
    host.write("sys/devices/system/cpu/online", "0-2\n");  // one CPU more than the process sees
    auto hidden = move_irqs_off_cpus({1}, host.paths());
    ASSERT_FALSE(hidden.ok());
    EXPECT_NE(hidden.error().to_string().find("sees 2 of the machine's 3 CPUs"), std::string::npos);
    for (const char* irq : {"0", "1", "25"}) EXPECT_EQ(host.read(std::string("proc/irq/") + irq + "/smp_affinity"), "ff\n");
}

TEST_F(MoveIrqs, MissingOnlineFileRefuses) {
    // Deletes the online file from the private tree only; the expected text is built from the same
    // path, so it matches wherever the tree lives.
    std::filesystem::remove(host.paths().cpu_dir() / "online");
    auto r = move_irqs_off_cpus({1}, host.paths());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(),
              fmt::format("cannot read {} (No such file or directory (os error 2)), so the machine's CPU set is "
                          "unknown; refusing to rewrite host IRQ affinity from a guess",
                          (host.paths().cpu_dir() / "online").string()));
}

TEST(MoveIrqsNoProc, AbsentIrqDirectoryDoesNothing) {
    // With neither proc/irq nor the online file present the call returns ok with zero writes,
    // unlike MissingOnlineFileRefuses, where proc/irq exists and the missing online file is
    // refused.
    test::FakeHost host;  // no proc/irq, no online file
    auto r = move_irqs_off_cpus({0}, host.paths());
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, 0u);
}

// ---- governor, kernel facts, cpu files ----------------------------------

TEST(Governor, SetAndDetectInPrivateTree) {
    // detect_cpu_governor reads cpu0's file: nullopt when it is absent, trimmed text when present.
    // set_cpu_governor writes the name without a newline; CPU 3 has no cpufreq directory in the
    // tree, so its write fails with ENOENT.
    test::FakeHost host;
    EXPECT_EQ(detect_cpu_governor(host.paths()), std::nullopt);
    host.write("sys/devices/system/cpu/cpu0/cpufreq/scaling_governor", "powersave\n");
    EXPECT_EQ(detect_cpu_governor(host.paths()), "powersave");
    ASSERT_TRUE(set_cpu_governor(0, "performance", host.paths()).ok());
    EXPECT_EQ(host.read("sys/devices/system/cpu/cpu0/cpufreq/scaling_governor"), "performance");
    auto missing = set_cpu_governor(3, "performance", host.paths());
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().to_string(),
              "Failed to set CPU 3 governor to 'performance': No such file or directory (os error 2)");
}

TEST(Capabilities, KernelFactsFromTheTree) {
    test::FakeHost host;
    // In an empty tree the version falls back to "unknown", while the CPU count and FIFO bounds
    // are still at least 1 and ordered, so they do not depend on the missing files.
    KernelCapabilities none = detect_capabilities(host.paths());
    EXPECT_EQ(none.kernel_version, "unknown");
    EXPECT_FALSE(none.preempt_rt);
    EXPECT_GE(none.cpu_count, 1u);
    EXPECT_GE(none.fifo_priority_min, 1);
    EXPECT_GE(none.fifo_priority_max, none.fifo_priority_min);

    // Only the first line of proc/version is kept, and the PREEMPT_RT marker in it sets
    // preempt_rt.
    host.write("proc/version", "Linux version 6.1.0-rt SMP PREEMPT_RT 2024\nsecond line\n");
    KernelCapabilities rt = detect_capabilities(host.paths());
    EXPECT_EQ(rt.kernel_version, "Linux version 6.1.0-rt SMP PREEMPT_RT 2024");
    EXPECT_TRUE(rt.preempt_rt);

    host.write("proc/version", "Linux version 6.1.0 SMP PREEMPT_DYNAMIC\n");
    EXPECT_FALSE(detect_capabilities(host.paths()).preempt_rt);
    // sys/kernel/realtime holding "1" sets preempt_rt even when the version line lacks the marker.
    host.write("sys/kernel/realtime", "1\n");
    EXPECT_TRUE(detect_capabilities(host.paths()).preempt_rt);

    // The CPU count follows the CPUs the process can see, as limited through the host.
    host.limit_cpus(1);
    EXPECT_EQ(detect_capabilities(host.paths()).cpu_count, 1u);
}

TEST(CpuFiles, IsolatedAndNohzFull) {
    test::FakeHost host;
    // Absent files give an empty list. The leading space is skipped and the range expands, so "
    // 2-3,6" yields {2, 3, 6}.
    EXPECT_TRUE(detect_isolated_cpus(host.paths()).empty());
    host.write("sys/devices/system/cpu/isolated", " 2-3,6\n");
    host.write("sys/devices/system/cpu/nohz_full", "3\n");
    EXPECT_EQ(detect_isolated_cpus(host.paths()), (CpuList{2, 3, 6}));
    EXPECT_EQ(detect_nohz_full_cpus(host.paths()), (CpuList{3}));
}

// ---- thread controls ----------------------------------------------------

// Positions are read against the CPUs the process had when it started, not
// against what an earlier pin left the thread: a thread pinned to the first
// CPU still reaches the last one by its position.
TEST(PinToCores, PositionsInTheProcessCpusWhateverTheThreadWasPinnedTo) {
    // pin_to_cores takes positions in this list, not CPU ids, so the test needs at least two
    // entries to tell the first from the last.
    const CpuList& process = process_cpus();
    if (process.size() < 2) GTEST_SKIP() << "needs two CPUs";
    // Results are gathered on the test thread and checked after the join, on the runner's thread.
    struct Out {
        bool empty_ok = false, refused = false;
        std::optional<size_t> first, last;
        std::string error;
        CpuList now;
    };
    Out out = on_test_thread([&] {
        Out o;
        // An empty list succeeds and yields no CPU; the call is made twice, once for the status
        // and once for the value.
        o.empty_ok = pin_to_cores({}).ok() && !*pin_to_cores({});
        // Position process.size() is one past the end, so no core can be chosen and the call
        // refuses, naming the position it was given.
        auto bad = pin_to_cores({process.size()});
        o.refused = !bad.ok();
        if (!bad.ok()) o.error = bad.error().to_string();
        // value_or(nullopt) turns a failed call into an empty optional, so the comparison below
        // fails instead of a dereference of an error.
        o.first = pin_to_cores({0}).value_or(std::nullopt);
        // Positions are tried in order: size()+3 is out of range and passed over, size()-1 is the
        // last process CPU, reached even though the thread is at that moment pinned to the first
        // one.
        o.last = pin_to_cores({process.size() + 3, process.size() - 1}).value_or(std::nullopt);
        o.now = allowed_cpus();
        return o;
    });
    EXPECT_TRUE(out.empty_ok);
    EXPECT_TRUE(out.refused);
    EXPECT_EQ(out.error, fmt::format("Failed to pin to any of cores [{}]", process.size()));
    EXPECT_EQ(out.first, process.front());
    EXPECT_EQ(out.last, process.back());
    // The thread's affinity ends up as exactly the one CPU chosen.
    EXPECT_EQ(out.now, (CpuList{process.back()}));
}

TEST(TimerSlack, SetOnTheCallingThread) {
    // Timer slack is per thread and in nanoseconds; it is read back with prctl on the same thread
    // that set it.
    long slack = on_test_thread([] {
        EXPECT_TRUE(set_timer_slack(1).ok());
        return static_cast<long>(::prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0));
    });
    EXPECT_EQ(slack, 1);
}

TEST(RealtimePriority, FifoOnATestThreadWithPrivileges) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    // The FIFO policy is set and read on the test thread; the runner's thread staying SCHED_OTHER
    // shows the change stayed on the thread that made it.
    int policy = on_test_thread([] {
        auto r = set_realtime_priority(10);
        EXPECT_TRUE(r.ok()) << r.error().to_string();
        return ::sched_getscheduler(0);
    });
    EXPECT_EQ(policy, SCHED_FIFO);
    EXPECT_EQ(::sched_getscheduler(0), SCHED_OTHER);  // the runner's own thread is untouched
}

TEST(RealtimePriority, OutOfRangeIsReported) {
    // Priority 1000 is outside the SCHED_FIFO range, so the kernel answers EINVAL; the test does
    // not skip without root, so this text is expected either way.
    std::string text = on_test_thread([] {
        auto r = set_realtime_priority(1000);
        return r.ok() ? std::string("ok") : r.error().to_string();
    });
    EXPECT_EQ(text, "sched_setscheduler(SCHED_FIFO, 1000) failed: Invalid argument (os error 22)");
}

TEST(DeadlineScheduling, RuntimeAboveDeadlineIsInvalid) {
    std::string text = on_test_thread([] {
        // Arguments are runtime, deadline and period in nanoseconds: 2,000,000 above 1,000,000
        // breaks runtime ≤ deadline ≤ period. A kernel without SCHED_DEADLINE reports "not
        // supported", and the test skips then.
        auto r = set_deadline_scheduling(2'000'000, 1'000'000, 10'000'000);
        return r.ok() ? std::string("ok") : r.error().to_string();
    });
    if (text.find("not supported") != std::string::npos) GTEST_SKIP() << text;
    EXPECT_EQ(text,
              "SCHED_DEADLINE invalid parameters: runtime=2000000ns must be \u2264 deadline=1000000ns \u2264 "
              "period=10000000ns");
}

TEST(CanSetRtPriority, RootAnswersWithoutTouchingTheThread) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    EXPECT_TRUE(on_test_thread([] {
        // The probe must answer without leaving the thread on a real-time policy; the policy is
        // checked right after, on the same thread.
        bool yes = can_set_rt_priority();
        return yes && ::sched_getscheduler(0) == SCHED_OTHER;
    }));
}

// Unprivileged answers, in a child that dropped root.
TEST(Unprivileged, ControlsAreRefusedWithClearTexts) {
    // run_in_child runs the body in a forked child, so dropping root never reaches the runner;
    // each return code from 2 to 7 names the check that failed.
    int rc = test::run_in_child([] {
        if (!test::drop_privileges()) return 2;
        if (can_set_rt_priority()) return 3;
        if (::sched_getscheduler(0) != SCHED_OTHER) return 4;  // the probe left nothing behind
        auto fifo = set_realtime_priority(50);
        if (fifo.ok() || fifo.error().to_string() !=
                             "SCHED_FIFO requires CAP_SYS_NICE or root: Operation not permitted (os error 1)")
            return 5;
        // The lock_memory text is checked only when test::kMlockIntercepted is false.
        auto lock = lock_memory();
        if (!test::kMlockIntercepted && (lock.ok() ||
            lock.error().to_string() != "mlockall requires CAP_IPC_LOCK or root: Operation not permitted (os error 1)"))
            return 6;
        auto dl = set_deadline_scheduling(1'000'000, 5'000'000, 10'000'000);
        if (dl.ok() || dl.error().to_string() !=
                           "SCHED_DEADLINE requires CAP_SYS_NICE or root: Operation not permitted (os error 1)")
            return 7;
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

TEST(LockMemory, WithPrivilegesInAChild) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    // Locking in a child keeps mlockall from pinning the runner's memory; munlockall undoes it
    // before the child returns.
    int rc = test::run_in_child([] {
        auto r = lock_memory();
        if (!r.ok()) return 1;
        ::munlockall();
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

}  // namespace
}  // namespace tavik::sys::rt
