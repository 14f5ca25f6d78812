// CPU list parsing, the CPUs the process started with and the parallelism
// available to it.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <optional>
#include <thread>

#include "sys/cpu_list.hpp"
#include "sys/fake_host.hpp"

namespace tavik::sys {
namespace {

// A text and the list parse_cpu_list must give for it, in the order given and with any repeats
// kept.
struct ListCase {
    const char* text;
    CpuList expected;
};

class ParseCpuList : public ::testing::TestWithParam<ListCase> {};

TEST_P(ParseCpuList, Table) { EXPECT_EQ(parse_cpu_list(GetParam().text), GetParam().expected) << GetParam().text; }

// Traced from the table: "3,1,3" keeps order and repeats; in "0-2, 5,x,7-6, 3" the "x" and the
// reversed "7-6" are dropped while the other items stay; "1-2-3" gives nothing;
// "1022-18446744073709551615" stops at 1023; "5000-6000" gives nothing, yet "2000" alone is kept.
INSTANTIATE_TEST_SUITE_P(Cases, ParseCpuList,
                         ::testing::Values(ListCase{"", {}}, ListCase{"3,1,3", {3, 1, 3}},
                                           ListCase{"1 - 3", {1, 2, 3}}, ListCase{"+2", {2}},
                                           ListCase{"0-2, 5,x,7-6, 3", {0, 1, 2, 5, 3}},
                                           ListCase{"-1", {}}, ListCase{"+", {}}, ListCase{"+-3", {}},
                                           ListCase{"0-3\n", {0, 1, 2, 3}}, ListCase{" , ,4,", {4}},
                                           ListCase{"1-+2", {1, 2}}, ListCase{"2-2", {2}},
                                           ListCase{"1-2-3", {}},
                                           ListCase{"18446744073709551616", {}},
                                           ListCase{"1022-18446744073709551615", {1022, 1023}},
                                           ListCase{"5000-6000", {}},
                                           ListCase{"2000", {2000}}));

// A range up to the largest 64-bit value is cut at kMaxCpuIndex, so 0..kMaxCpuIndex gives 1024
// entries.
TEST(ParseCpuList, HugeRangeIsClampedToTheCpuSetSize) {
    CpuList cpus = parse_cpu_list("0-18446744073709551615");
    ASSERT_EQ(cpus.size(), 1024u);
    EXPECT_EQ(cpus.front(), 0u);
    EXPECT_EQ(cpus.back(), kMaxCpuIndex);
}

TEST(FormatCpuList, Brackets) {
    EXPECT_EQ(format_cpu_list({}), "[]");
    EXPECT_EQ(format_cpu_list({2, 3}), "[2, 3]");
}

// Counts the CPUs in the calling thread's affinity mask. EXPECT is used because gtest's ASSERT
// cannot appear in a function that returns a value.
size_t affinity_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    EXPECT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
    return static_cast<size_t>(CPU_COUNT(&set));
}

// With no cpu.max in the fake tree, or with "max" as the quota, no quota applies and the answer is
// the affinity count.
TEST(AvailableParallelism, AffinityWithoutQuota) {
    test::FakeHost host;
    EXPECT_EQ(available_parallelism(host.paths()), affinity_cpus());
    host.write("proc/self/cgroup", "0::/a\n");
    host.write("sys/fs/cgroup/a/cpu.max", "max 100000\n");
    EXPECT_EQ(available_parallelism(host.paths()), affinity_cpus());
}

// The leaf's quota is "max", so the parent's applies: 150000 over a 100000 period is 1.5 CPUs,
// rounded down to 1.
TEST(AvailableParallelism, CgroupV2QuotaLowersIt) {
    test::FakeHost host;
    host.write("proc/self/cgroup", "0::/a/b\n");
    host.write("sys/fs/cgroup/a/b/cpu.max", "max 100000\n");
    host.write("sys/fs/cgroup/a/cpu.max", "150000 100000\n");  // 1.5 CPUs: 1 whole
    EXPECT_EQ(available_parallelism(host.paths()), 1u);
}

// For cgroup v1, a quota of 100000 over a period of 100000 gives 1 CPU; a quota of -1 lifts the
// limit, back to the affinity count.
TEST(AvailableParallelism, CgroupV1QuotaLowersIt) {
    test::FakeHost host;
    host.write("proc/self/cgroup", "4:memory:/x\n2:cpu,cpuacct:/x\n");
    host.write("sys/fs/cgroup/cpu,cpuacct/x/cpu.cfs_quota_us", "100000\n");
    host.write("sys/fs/cgroup/cpu,cpuacct/x/cpu.cfs_period_us", "100000\n");
    EXPECT_EQ(available_parallelism(host.paths()), 1u);
    host.write("sys/fs/cgroup/cpu,cpuacct/x/cpu.cfs_quota_us", "-1\n");
    EXPECT_EQ(available_parallelism(host.paths()), affinity_cpus());
}

// The process's CPUs are those it started with: a thread pinned since (as a
// real-time chain pins itself) changes neither them nor the parallelism.
TEST(ProcessCpus, AThreadPinnedLaterChangesNothing) {
    const CpuList started = process_cpus();
    ASSERT_FALSE(started.empty());
    EXPECT_EQ(started.size(), affinity_cpus());
    EXPECT_TRUE(std::is_sorted(started.begin(), started.end()));
    test::FakeHost host;
    struct Seen {
        CpuList cpus;
        size_t parallelism = 0;
        std::optional<size_t> last;
    } seen;
    // A fresh thread pins itself to the first started CPU and reads everything from inside. A
    // failed ASSERT only leaves the lambda, so seen stays empty and the checks below fail.
    std::thread([&] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(started.front(), &one);
        ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
        // process_cpu(i) answers the i-th started CPU; size() - 1 is the last.
        seen = {process_cpus(), available_parallelism(host.paths()), process_cpu(started.size() - 1)};
    }).join();
    EXPECT_EQ(seen.cpus, started);
    EXPECT_EQ(seen.parallelism, started.size());
    EXPECT_EQ(seen.last, started.back());
    // An index equal to the count is past the end and gives nullopt.
    EXPECT_EQ(process_cpu(started.size()), std::nullopt);
}

}  // namespace
}  // namespace tavik::sys
