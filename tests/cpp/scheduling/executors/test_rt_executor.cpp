// The real-time chain executor: chain layout and CPU assignment, the refusal
// of shared cores, the cyclic wait's grid arithmetic and environment, thread
// names, and whole 1 kHz runs through the scheduler - privileged (SCHED_FIFO)
// and in a child without privileges (SCHED_OTHER). CPU governors and
// interrupt affinity are only ever written below a private /proc and /sys.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "executor_fixture.hpp"
#include "scheduling/executors/cyclic_wait.hpp"
#include "scheduling/executors/rt_executor.hpp"
#include "support/test_env.hpp"
#include "sys/cpu_list.hpp"
#include "sys/fake_host.hpp"
#include "sys/thread_scheduling.hpp"

namespace tavik::test {
namespace {

// Sets an environment variable for the life of the object.
struct EnvVar {
    // setenv is called with overwrite set, so a value already in the environment is replaced for
    // the object's life. Only the pointer to the name is kept, so the name must outlive the
    // object; every use here passes a string literal.
    EnvVar(const char* name, const char* value) : name_(name) { ::setenv(name, value, 1); }
    // The variable is removed outright on destruction, so the next test reads it as unset.
    ~EnvVar() { ::unsetenv(name_); }
    const char* name_;
};

// Nodes are added in the given order, each with a fresh Script of its own, and each entry's setup
// function shapes that node's registration.
RtChain chain_of(std::vector<std::pair<std::string, std::function<void(NodeRegistration&)>>> nodes) {
    RtChain chain;
    for (auto& [name, setup] : nodes) chain.push_back(make_node(name, std::make_shared<Script>(), setup));
    return chain;
}

// The value set is a position in the process's CPU list, not a CPU number: the pool tests below
// pass core(cpus - 1) and expect the chain on process[cpus - 1].
auto core(size_t c) {
    return [c](NodeRegistration& r) { r.core = c; };
}

// One chain of one node per entry, named `prefix` and its index, the node
// naming the entry's core.
std::vector<RtChain> chains_naming(const std::vector<std::optional<size_t>>& cores, const std::string& prefix) {
    std::vector<RtChain> chains;
    for (size_t i = 0; i < cores.size(); ++i) {
        // Copied out so each chain's setup lambda keeps its own entry by value after the loop
        // moves on; nullopt leaves the node naming no core.
        const auto named = cores[i];
        // Names run prefix0, prefix1, …, which is what the expected warning texts quote, for
        // example 'n0' and 'n1'.
        chains.push_back(chain_of({{prefix + std::to_string(i), [named](NodeRegistration& r) { r.core = named; }}}));
    }
    return chains;
}

// --- layout

struct CoreCase {
    const char* label;
    std::vector<std::optional<size_t>> named;  // per chain: the core one node names
    // Empty means there is no rotation, so a chain that names no core gets no CPU at all.
    sys::CpuList rt_cpus;
    std::vector<std::optional<size_t>> expected;
};

class ChainCores : public testing::TestWithParam<CoreCase> {};

// Each chain's CPU must match, and its named flag must be set exactly when that chain named a
// core. For named_chain_still_moves_the_rotation, {5, none, none} on {2, 3}: chain 0 keeps 5 but
// still uses up rotation slot 2, so chain 1 gets 3 and chain 2 wraps back to 2.
TEST_P(ChainCores, NamedCoresWinAndTheRotationMovesForEveryChain) {
    const CoreCase& c = GetParam();
    const std::vector<RtChain> chains = chains_naming(c.named, "c");
    const auto cores = assign_chain_cores(chains, c.rt_cpus);
    ASSERT_EQ(cores.size(), c.expected.size());
    for (size_t i = 0; i < cores.size(); ++i) {
        EXPECT_EQ(cores[i].cpu, c.expected[i]) << i;
        EXPECT_EQ(cores[i].named, c.named[i].has_value()) << i;
    }
}

// rotation_wraps: three unnamed chains on {2, 3} take 2, 3 and then 2 again. no_list_named:
// without a list, only the chain naming 4 is pinned.
INSTANTIATE_TEST_SUITE_P(
    Layouts, ChainCores,
    testing::Values(CoreCase{"no_list_no_core", {std::nullopt, std::nullopt}, {}, {std::nullopt, std::nullopt}},
                    CoreCase{"no_list_named", {std::nullopt, 4}, {}, {std::nullopt, 4}},
                    CoreCase{"rotation_wraps", {std::nullopt, std::nullopt, std::nullopt}, {2, 3}, {2, 3, 2}},
                    CoreCase{"named_chain_still_moves_the_rotation", {5, std::nullopt, std::nullopt}, {2, 3}, {5, 3, 2}}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(RtChainPlan, SortingNamesPeriodsAndMixedCores) {
    RtChain chain = chain_of({{"late", [](NodeRegistration& r) { r.rate_hz = 100.0; }},
                              {"early", [](NodeRegistration& r) { r.rate_hz = 200.0; r.core = 1; }},
                              {"also_early", core(2)}});
    // A higher order than the other two nodes' moves 'late' behind them once sorted, so 'early' is
    // first and gives the chain its name.
    chain[0].order = 5;
    sort_chain(chain);
    EXPECT_EQ(chain_name(chain), "early");
    EXPECT_EQ(chain[1].node_name(), "also_early");
    // 5 ms is the 200 Hz node's period; neither the 100 Hz node nor the node without a rate
    // lengthens it past that.
    EXPECT_EQ(chain_period(chain, 10ms), 5ms);
    // A chain whose nodes set no rate, and an empty chain on the next line, both fall back to the
    // default period passed in.
    EXPECT_EQ(chain_period(chain_of({{"x", {}}}), 10ms), 10ms);
    EXPECT_EQ(chain_period({}, 7ms), 7ms);
    EXPECT_EQ(chain_name({}), "<empty>");
    // After sorting, 'early' names CPU 1 and 'also_early' names CPU 2; the warning picks the first
    // named core in chain order.
    EXPECT_EQ(mixed_core_warning(chain),
              "[RT] WARNING: chain 'early' contains nodes pinned to different cores; the whole chain shares one "
              "thread, so CPU 1 (the first named) wins and the others are ignored. Split them into separate chains "
              "to give them separate cores.");
    // Two nodes naming the same core are not mixed, so no warning is given.
    EXPECT_EQ(mixed_core_warning(chain_of({{"a", core(1)}, {"b", core(1)}})), std::nullopt);
}

TEST(RtChainPlan, SharedCoresWarnAndRefuseAsTheWaitModeDemands) {
    std::vector<RtChain> wrapped;
    for (const char* n : {"a", "b", "c"}) wrapped.push_back(chain_of({{n, {}}}));
    // Three unnamed chains on {2, 3} give a→2, b→3, c→2, so only CPU 2 is shared.
    const auto cores = assign_chain_cores(wrapped, {2, 3});
    // The last argument is the spin flag. In sleeping mode a wrapped rotation only warns and does
    // not refuse.
    CoreSharing sleep = check_core_sharing(wrapped, cores, false);
    ASSERT_EQ(sleep.warnings.size(), 1u);
    EXPECT_EQ(sleep.warnings[0],
              "[RT] WARNING: RT chains 'a' and 'c' are both pinned to CPU 2 (there are more RT chains than RT CPUs, "
              "so the round-robin wrapped). SCHED_FIFO does not time-slice between equal priorities, so each chain's "
              "tick is added in full to the other's worst-case wake latency. Fix: widen the scheduler's RT CPU list, "
              "or reduce the number of RT chains.");
    EXPECT_FALSE(sleep.refusal);
    // The same layout under spin wait is refused, and its warning says why: a spinning tick loop
    // never gives the shared core up.
    CoreSharing spin = check_core_sharing(wrapped, cores, true);
    EXPECT_NE(spin.warnings[0].find("with TAVIK_RT_WAIT=spin the tick loop never yields at all"), std::string::npos);
    ASSERT_TRUE(spin.refusal);

    std::vector<RtChain> named;
    for (const char* n : {"x", "y", "z"}) named.push_back(chain_of({{n, core(1)}}));
    // Without a list, the named cores stand as given, so all three chains land on CPU 1. This is
    // refused even in sleeping mode because every chain named it.
    CoreSharing all = check_core_sharing(named, assign_chain_cores(named, {}), false);
    // One warning per shared CPU, however many chains share it.
    EXPECT_EQ(all.warnings.size(), 1u);  // one per shared CPU
    EXPECT_EQ(all.refusal,
              "RT chains 'x', 'y' and 'z' are all pinned to CPU 1 (they all name it with .core()). SCHED_FIFO chains "
              "sharing one core cannot all meet their deadlines. Fix: give them different .core() values, or merge "
              "them into one chain. To run this configuration anyway, set TAVIK_RT_ALLOW_CORE_SHARING=1.");
    // With two chains left, the wording turns from "all" to "both".
    named.pop_back();
    EXPECT_EQ(check_core_sharing(named, assign_chain_cores(named, {}), false).refusal,
              "RT chains 'x' and 'y' are both pinned to CPU 1 (both chains name it with .core()). Two SCHED_FIFO "
              "chains on one core cannot both meet their deadlines. Fix: give them different .core() values, or "
              "merge them into one chain. To run this configuration anyway, set TAVIK_RT_ALLOW_CORE_SHARING=1.");
}

struct SharedCpuCase {
    const char* label;
    std::vector<std::optional<size_t>> named;  // per chain "n<i>": the core it names
    sys::CpuList rt_cpus;
    // Only the head of each warning is compared; the reason text after the cut is checked
    // elsewhere.
    std::vector<std::string> warnings;  // the text of each, up to "). SCHED_FIFO"
    bool refused;
};

class SharedCpus : public testing::TestWithParam<SharedCpuCase> {};

TEST_P(SharedCpus, OneWarningPerSharedCpuNamesItsChains) {
    const SharedCpuCase& c = GetParam();
    const std::vector<RtChain> chains = chains_naming(c.named, "n");
    const CoreSharing got = check_core_sharing(chains, assign_chain_cores(chains, c.rt_cpus), false);
    std::vector<std::string> heads;
    // If the marker is missing, find returns npos and the whole warning is kept, which then fails
    // to match the expected head.
    for (const std::string& w : got.warnings) heads.push_back(w.substr(0, w.find("). SCHED_FIFO")));
    EXPECT_EQ(heads, c.warnings);
    EXPECT_EQ(got.refusal.has_value(), c.refused);
}

// Ten empty optionals: ten chains that name no core.
const std::vector<std::optional<size_t>> kTenUnnamed(10);

// ten_on_one_cpu lists four names then "and 6 more", while four_fit_in_full shows four names need
// no "more". two_of_three_name_it is refused because two chains name CPU 5. In one_names_it only
// one chain names CPU 4, so there is just a warning, and its reason is the wrap. In none_shared
// the unnamed chain's rotation slot wraps to 3, where no other chain is.
INSTANTIATE_TEST_SUITE_P(
    Layouts, SharedCpus,
    testing::Values(
        SharedCpuCase{"ten_on_one_cpu", kTenUnnamed, {7},
                      {"[RT] WARNING: 10 RT chains ('n0', 'n1', 'n2', 'n3' and 6 more) are all pinned to CPU 7 (there "
                       "are more RT chains than RT CPUs, so the round-robin wrapped"},
                      false},
        SharedCpuCase{"five_on_two_cpus", std::vector<std::optional<size_t>>(5), {2, 3},
                      {"[RT] WARNING: RT chains 'n0', 'n2' and 'n4' are all pinned to CPU 2 (there are more RT chains "
                       "than RT CPUs, so the round-robin wrapped",
                       "[RT] WARNING: RT chains 'n1' and 'n3' are both pinned to CPU 3 (there are more RT chains than "
                       "RT CPUs, so the round-robin wrapped"},
                      false},
        SharedCpuCase{"four_fit_in_full", std::vector<std::optional<size_t>>(4), {0},
                      {"[RT] WARNING: RT chains 'n0', 'n1', 'n2' and 'n3' are all pinned to CPU 0 (there are more RT "
                       "chains than RT CPUs, so the round-robin wrapped"},
                      false},
        SharedCpuCase{"two_of_three_name_it", {5, std::nullopt, 5}, {5},
                      {"[RT] WARNING: RT chains 'n0', 'n1' and 'n2' are all pinned to CPU 5 (2 of them name it with "
                       ".core()"},
                      true},
        SharedCpuCase{"one_names_it", {4, std::nullopt}, {4},
                      {"[RT] WARNING: RT chains 'n0' and 'n1' are both pinned to CPU 4 (there are more RT chains than "
                       "RT CPUs, so the round-robin wrapped"},
                      false},
        SharedCpuCase{"none_shared", {1, 2, std::nullopt}, {3}, {}, false}),
    [](const auto& info) { return std::string(info.param.label); });

// --- the RT CPU list, from what other runs hold

struct ChosenCase {
    const char* label;
    RtCpuRequest request;
    // Keys are CPU numbers, while request positions and the chosen list are positions in the
    // process's CPU list.
    OtherRuns others;  // by CPU number
    sys::CpuList process;
    sys::CpuList chosen;  // positions
};

class ChosenCpus : public testing::TestWithParam<ChosenCase> {};

TEST_P(ChosenCpus, DefaultListsAvoidCpusOtherRunsHold) {
    const ChosenCase& c = GetParam();
    EXPECT_EQ(chosen_cpus(c.request, c.others, c.process), c.chosen);
}

const sys::CpuList kEight{0, 1, 2, 3, 4, 5, 6, 7};
// Positions 7 down to 1 in order of preference, a list that was not named, at most one to take,
// and this run's scheduler name.
const RtCpuRequest kAfterTheFirst{{7, 6, 5, 4, 3, 2, 1}, false, 1, "me"};
// Another run's holder: pid 4242, scheduler "other".
const RunHolder kOther{4242, "other"};

// Each pair is (CPU, how many holders); {{7, 2}} puts two copies of kOther on CPU 7.
OtherRuns held_by(std::vector<std::pair<size_t, size_t>> cpu_runs) {
    OtherRuns out;
    for (auto [cpu, runs] : cpu_runs) out[cpu] = std::vector<RunHolder>(runs, kOther);
    return out;
}

// In the_next_free_one, 7 is held, 6 is free, so {6}. In all_held_the_least_held, CPUs 6, 5, 3, 2
// and 1 each have one holder; 6 comes first in the preference order. In
// positions_of_a_restricted_process the process has {4, 5, 6, 7}, so position 3 is CPU 7 (held)
// and position 2 is CPU 6 (free). In past_the_process_cpus_passed_over, positions 3 and 2 do not
// exist among two CPUs, which leaves 1. A named list stands even when it is held.
INSTANTIATE_TEST_SUITE_P(
    Lists, ChosenCpus,
    testing::Values(
        ChosenCase{"named_list_stands", {{1, 7}, true, 0, "me"}, held_by({{7, 1}}), kEight, {1, 7}},
        ChosenCase{"the_last_when_free", kAfterTheFirst, {}, kEight, {7}},
        ChosenCase{"the_next_free_one", kAfterTheFirst, held_by({{7, 1}, {5, 1}}), kEight, {6}},
        ChosenCase{"all_held_the_least_held", kAfterTheFirst,
                   held_by({{7, 2}, {6, 1}, {5, 1}, {4, 3}, {3, 1}, {2, 1}, {1, 1}}), kEight, {6}},
        ChosenCase{"free_isolated_ones", {{2, 3, 6}, false, 3, "me"}, held_by({{3, 1}}), kEight, {2, 6}},
        ChosenCase{"at_most_most", {{2, 3, 6}, false, 2, "me"}, {}, kEight, {2, 3}},
        ChosenCase{"positions_of_a_restricted_process", {{3, 2, 1}, false, 1, "me"}, held_by({{7, 1}}),
                   {4, 5, 6, 7}, {2}},
        ChosenCase{"past_the_process_cpus_passed_over", {{3, 2, 1}, false, 1, "me"}, {}, {4, 5}, {1}},
        ChosenCase{"nothing_to_choose_from", {{}, false, 1, "me"}, {}, kEight, {}}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(RtChainPlan, ChainCoresNameTheCpusAtTheirPositions) {
    const std::vector<ChainCore> positions{{0, true}, {3, false}, {std::nullopt, false}, {9, true}};
    // Positions map through {4, 5, 6, 7}: 0→4 and 3→7, no position stays unpinned, and 9 lies past
    // the list, so that chain is unpinned but still counts as named.
    const std::vector<ChainCore> cpus = resolve_chain_cores(positions, {4, 5, 6, 7});
    ASSERT_EQ(cpus.size(), 4u);
    EXPECT_EQ(cpus[0].cpu, 4u);
    EXPECT_EQ(cpus[1].cpu, 7u);
    EXPECT_EQ(cpus[2].cpu, std::nullopt);
    EXPECT_EQ(cpus[3].cpu, std::nullopt);  // no CPU of the process: not pinned
    EXPECT_TRUE(cpus[0].named && !cpus[1].named && cpus[3].named);
}

struct OtherRunsCase {
    const char* label;
    std::vector<std::optional<size_t>> named;  // per chain "n<i>": the core it names
    // Here these entries are handed to the rotation as CPU numbers and matched against the CPU
    // keys of others.
    RtCpuRequest request;                       // its cpus: the rotation's CPUs
    OtherRuns others;
    std::vector<std::string> warnings;
};

class OtherRunsWarnings : public testing::TestWithParam<OtherRunsCase> {};

TEST_P(OtherRunsWarnings, OneWarningPerCpuSharedWithOtherRuns) {
    const OtherRunsCase& c = GetParam();
    const std::vector<RtChain> chains = chains_naming(c.named, "n");
    const auto cores = assign_chain_cores(chains, c.request.cpus);
    // Each warning covers one CPU the program shares with other runs, naming the program's chains
    // on it and the other runs' pids.
    EXPECT_EQ(other_runs_warnings(chains, cores, c.others, c.request), c.warnings);
}

// The shared middle of every expected warning; the reason in parentheses comes before it and a fix
// after it.
const std::string kWhy = ". SCHED_FIFO does not time-slice between equal priorities, so each program's tick is added in "
                         "full to the other's worst-case wake latency. Fix: ";
// The fix given when the CPU was named by .core() or by a named RT CPU list, rather than picked
// from the defaults.
const std::string kNamedFix = "give each program CPUs of its own (.core(), Scheduler(cores=...) or TAVIK_RT_CORES).";

// In nobody_else, CPU 6 is held but the chain sits on 7, so there is nothing to warn. In
// the_default_had_to_share, pid 13 has an empty scheduler name and is quoted without one, and the
// fix leaves out .core(). In the_list_names_it, two entries for pid 12 print once, with the
// newline and quotes escaped. In core_names_it, five holders show as four plus "and 1 more", and
// n1 warns separately for rotation CPU 5.
INSTANTIATE_TEST_SUITE_P(
    Layouts, OtherRunsWarnings,
    testing::Values(
        OtherRunsCase{"nobody_else", {std::nullopt}, {{7}, false, 1, "me"}, held_by({{6, 1}}), {}},
        OtherRunsCase{"the_default_had_to_share",
                      {std::nullopt, std::nullopt},
                      {{7}, false, 1, "me"},
                      {{7, {{12, "planner"}, {13, ""}}}},
                      {"[RT] WARNING: RT chains 'n0' and 'n1' of this program and the RT chains of pid 12 (scheduler "
                       "\"planner\") and pid 13 are pinned to CPU 7 (every CPU this run could take is held by another "
                       "run)" + kWhy +
                       "give each program CPUs of its own (Scheduler(cores=...) or TAVIK_RT_CORES), or run fewer "
                       "real-time programs at once."}},
        OtherRunsCase{"the_list_names_it",
                      {std::nullopt, std::nullopt},
                      {{5, 6}, true, 0, "me"},
                      {{6, {{12, "arm\n\"x\""}, {12, "arm\n\"x\""}}}},
                      {"[RT] WARNING: RT chain 'n1' of this program and the RT chains of pid 12 (scheduler "
                       "\"arm\\n\\\"x\\\"\") are pinned to CPU 6 (this program's RT CPU list names it)" + kWhy +
                       kNamedFix}},
        OtherRunsCase{"core_names_it",
                      {3, std::nullopt},
                      {{5}, true, 0, "me"},
                      {{3, {{1, "a"}, {2, "b"}, {3, "c"}, {4, "d"}, {5, "e"}}}, {5, {{9, "z"}}}},
                      {"[RT] WARNING: RT chain 'n0' of this program and the RT chains of pid 1 (scheduler \"a\"), pid 2 "
                       "(scheduler \"b\"), pid 3 (scheduler \"c\"), pid 4 (scheduler \"d\") and 1 more are pinned "
                       "to CPU 3 (.core() names it)" + kWhy + kNamedFix,
                       "[RT] WARNING: RT chain 'n1' of this program and the RT chains of pid 9 (scheduler \"z\") are "
                       "pinned to CPU 5 (this program's RT CPU list names it)" + kWhy + kNamedFix}}),
    [](const auto& info) { return std::string(info.param.label); });

struct SharingCase {
    const char* value;
    bool allowed;
};

class CoreSharingEnv : public testing::TestWithParam<SharingCase> {};

TEST_P(CoreSharingEnv, OnlyAMeaningfulValueAllowsSharing) {
    // The variable is set only for this case's scope and removed before the next value runs.
    EnvVar env("TAVIK_RT_ALLOW_CORE_SHARING", GetParam().value);
    EXPECT_EQ(rt_core_sharing_allowed(), GetParam().allowed);
}

// Only "1" and "yes" allow sharing; empty, "0" and "false" refuse.
INSTANTIATE_TEST_SUITE_P(Values, CoreSharingEnv,
                         testing::Values(SharingCase{"1", true}, SharingCase{"yes", true}, SharingCase{"", false},
                                         SharingCase{"0", false}, SharingCase{"false", false}));

// --- the cyclic wait

TEST(CyclicWait, AnOverrunSkipsToTheNextFutureSlot) {
    const uint64_t p = 1'000'000;
    const uint64_t d = 5'000'000'000;
    // Work ended at D + 3.5 ms: the slot D + P is 2.5 ms past.
    const SlotStep s = step_to_future_slot(d + p, p, d + 3'500'000);
    EXPECT_TRUE(s.overrun);
    EXPECT_EQ(s.skipped, 3u);
    EXPECT_EQ(s.deadline, d + 4 * p);
    // Ending exactly on the deadline counts as an overrun, so the next deadline is one period on.
    const SlotStep exact = step_to_future_slot(d + p, p, d + p);
    EXPECT_TRUE(exact.overrun);
    EXPECT_EQ(exact.deadline, d + 2 * p);
    // Work that ends before its deadline is no overrun.
    EXPECT_FALSE(step_to_future_slot(d + p, p, d).overrun);
    // Near the top of the range, the next deadline stays at UINT64_MAX instead of wrapping to a
    // small value.
    EXPECT_EQ(step_to_future_slot(UINT64_MAX - 5, p, UINT64_MAX).deadline, UINT64_MAX);
}

TEST(CyclicWait, ATargetInThePastIsNeverSleptOn) {
    // The second value is taken from the first and the result stops at zero: 15,000 − 20,000 gives
    // 0, and 50,000 − 20,000 gives 30,000.
    EXPECT_EQ(sleep_target(15'000, 20'000), 0u);
    EXPECT_EQ(sleep_target(50'000, 20'000), 30'000u);
    EXPECT_FALSE(worth_sleeping(1'000, 2'000'000));  // past: no wrap to a huge remaining time
    // At least 10 µs must remain before a sleep is worth taking: 1,009,999 − 1,000,000 = 9,999 ns
    // is too short, and 10,000 ns is enough.
    EXPECT_FALSE(worth_sleeping(1'009'999, 1'000'000));
    EXPECT_TRUE(worth_sleeping(1'010'000, 1'000'000));
}

struct GuardCase {
    std::optional<std::string> value;
    uint64_t period_ns;
    uint64_t guard_ns;
};

class SpinGuard : public testing::TestWithParam<GuardCase> {};

// The value is microseconds, and unset or unreadable text gives 20 µs. The result is capped at a
// sixteenth of the period.
TEST_P(SpinGuard, ParsesMicrosecondsAndCapsAtASixteenthOfThePeriod) {
    const GuardCase& c = GetParam();
    // The view points into the case's own string, which outlives the call.
    const auto v = c.value ? std::optional<std::string_view>(*c.value) : std::nullopt;
    EXPECT_EQ(spin_guard_ns(v, c.period_ns), c.guard_ns);
}

// "5000" µs is above 1 ms / 16 = 62.5 µs, so it is capped there. "+7" gives 7 µs. "-5", "5us",
// empty and an overflowing value fall back to 20 µs. The largest 64-bit count with a 1 s period is
// capped at 62.5 ms, and the default on a 160 µs period is capped at 10 µs.
INSTANTIATE_TEST_SUITE_P(
    Values, SpinGuard,
    testing::Values(GuardCase{std::nullopt, 1'000'000, 20'000}, GuardCase{"0", 1'000'000, 0},
                    GuardCase{"5000", 1'000'000, 62'500}, GuardCase{"+7", 1'000'000, 7'000},
                    GuardCase{"-5", 1'000'000, 20'000}, GuardCase{"5us", 1'000'000, 20'000},
                    GuardCase{"", 1'000'000, 20'000}, GuardCase{"99999999999999999999", 1'000'000, 20'000},
                    GuardCase{"18446744073709551615", 1'000'000'000, 62'500'000},
                    GuardCase{std::nullopt, 160'000, 10'000}));

TEST(CyclicWait, ModesFromTheEnvironmentText) {
    EXPECT_EQ(wait_mode_from(std::nullopt).mode, WaitMode::AbsoluteSleep);
    EXPECT_EQ(wait_mode_from("sleep").mode, WaitMode::AbsoluteSleep);
    EXPECT_FALSE(wait_mode_from("sleep").unrecognised);
    EXPECT_EQ(wait_mode_from("spin").mode, WaitMode::Spin);
    // Matching is case-sensitive: "SPIN" falls back to AbsoluteSleep and is flagged as
    // unrecognised.
    EXPECT_EQ(wait_mode_from("SPIN").mode, WaitMode::AbsoluteSleep);
    EXPECT_TRUE(wait_mode_from("SPIN").unrecognised);
    EXPECT_EQ(wait_mode_name(WaitMode::PortableSleep), "PortableSleep");
}

TEST(CyclicWait, WaitsOnTheGridAndAccountsEveryWake) {
    for (WaitMode mode : {WaitMode::AbsoluteSleep, WaitMode::Spin}) {
        // Totals are process-wide and other waits may add to them, so only lower bounds are
        // checked against this snapshot.
        const CyclicWaitCounts before = rt_wait_totals();
        const uint64_t start = monotonic_now_ns();
        // A 1 ms period with a 20 µs guard, on a grid starting now, so twenty waits cannot end
        // before 20 ms have passed.
        CyclicWait wait(1'000'000, 20'000, mode, start);
        for (int i = 0; i < 20; ++i) (void)wait.wait();
        EXPECT_GE(monotonic_now_ns(), start + 20'000'000);
        EXPECT_EQ(wait.local().slots, 20u);
        // The largest lateness seen is at least the last wait's lateness.
        EXPECT_GE(wait.local().late_max_ns, wait.lateness_ns());
        if (mode == WaitMode::Spin) {
            EXPECT_GT(wait.local().spin_ns, 0u);
        }
        // Flushing moves the local counts into the process totals and zeroes them, which the next
        // two checks see.
        wait.flush();
        EXPECT_EQ(wait.local().slots, 0u);
        EXPECT_GE(rt_wait_totals().slots, before.slots + 20);
        // The thread's end line counts every wait, also those a flush took.
        for (int i = 0; i < 3; ++i) (void)wait.wait();
        const CyclicWaitCounts all = wait.since_start();
        // since_start adds flushed and local counts: 20 flushed plus 3 since gives 23.
        EXPECT_EQ(all.slots, 23u);
        EXPECT_GE(all.late_max_ns, wait.lateness_ns());
        EXPECT_GE(all.late_sum_ns, wait.local().late_sum_ns);
    }
}

// A stop ends a wait of a one-minute period at once, asleep or spinning,
// and the unfinished wait is no slot.
class CyclicWaitStop : public testing::TestWithParam<WaitMode> {};

TEST_P(CyclicWaitStop, AStopEndsTheWaitWhateverItsPeriod) {
    RunFlag running;
    // A one-minute period, so only the stop can end this wait within the test's time.
    CyclicWait wait(60'000'000'000, 20'000, GetParam());
    std::thread stopper([&] {
        std::this_thread::sleep_for(20ms);
        // Cleared from another thread 20 ms in, while the wait is asleep or spinning.
        running.store(false, std::memory_order_release);
    });
    // nullopt means the wait ended without reaching a slot.
    EXPECT_EQ(wait.wait(&running), std::nullopt);
    stopper.join();
    EXPECT_EQ(wait.since_start().slots, 0u);
    EXPECT_EQ(wait.wait(&running), std::nullopt);  // cleared already
}

INSTANTIATE_TEST_SUITE_P(Modes, CyclicWaitStop, testing::Values(WaitMode::AbsoluteSleep, WaitMode::Spin));

// --- the pool

struct RtPoolTest : testing::Test {
    // The private /proc and /sys tree that every pool in these tests writes governors and
    // interrupt affinities into.
    FakeHost host;
    SharedMonitors m = make_monitors();
    RunningFlag running = make_running();
};

TEST_F(RtPoolTest, RefusedCoreSharingIsAnErrorUnlessAllowed) {
    std::vector<RtChain> chains;
    chains.push_back(chain_of({{"x", core(0)}}));
    chains.push_back(chain_of({{"y", core(0)}}));
    Console console;
    // Both chains name position 0, and the sharing environment variable is not set yet, so the
    // start is refused.
    auto refused = RtExecutor::start_pool(chains, running, 10ms, m, {}, host.paths());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind(), TavikError::Kind::Internal);
    // The CPU at position 0 of the process's CPUs.
    EXPECT_NE(refused.error().to_string().find(
                  fmt::format("RT chains 'x' and 'y' are both pinned to CPU {}", sys::process_cpus().front())),
              std::string::npos);
    // On refusal the chains stay with the caller, untouched.
    ASSERT_EQ(chains.size(), 2u);  // left to the caller, who shuts them down
    EXPECT_EQ(chains[0].at(0).node_name(), "x");

    EnvVar allow("TAVIK_RT_ALLOW_CORE_SHARING", "1");
    chains.clear();
    chains.push_back(chain_of({{"x", core(0)}}));
    chains.push_back(chain_of({{"y", core(0)}}));
    // Cleared before the start, so each thread sets up and ends at once.
    running->store(false);  // the threads set up and end at once
    auto started = RtExecutor::start_pool(chains, running, 10ms, m, {}, host.paths());
    ASSERT_TRUE(started.ok());
    // A successful start takes the chains out of the caller's vector; stop() hands the nodes back.
    EXPECT_TRUE(chains.empty());
    NodeList back = started.value()->stop();
    console.take();
    EXPECT_EQ(back.size(), 2u);
    EXPECT_TRUE(has_line_with(console.out, "[RT] TAVIK_RT_ALLOW_CORE_SHARING is set — starting with a shared RT core "
                                           "anyway. Deadline misses on the affected chains are expected."));
    // The diagnostics drain thread is up once a pool has started.
    EXPECT_TRUE(rt_diag_drain_running());
}

// Chains pinned to the two highest CPUs steer interrupts off both at once,
// before their threads start, and stop() puts back what every interrupt and
// governor held (an interrupt an operator had pinned to the first CPU
// included). The private tree's machine has the process's CPUs online.
TEST_F(RtPoolTest, ChainsSteerOffTheUnionOfTheirCpusAndStopPutsTheHostBack) {
    const sys::CpuList& process = sys::process_cpus();
    const size_t cpus = process.size();
    // Masks below are 64-bit words with one bit per CPU, so every CPU must be numbered below 64.
    // Three CPUs leave at least one for the interrupts.
    if (cpus < 3 || process.back() > 63) GTEST_SKIP() << "needs 3 CPUs, numbered below 64, to leave an interrupt a CPU";
    uint64_t every = 0;
    // For example, CPUs 0–3 give every = 0xf.
    for (size_t c : process) every |= uint64_t{1} << c;
    const std::string all = fmt::format("{:x}\n", every);
    host.write("sys/devices/system/cpu/online", fmt::format("{}\n", fmt::join(process, ",")));
    host.write("proc/irq/10/smp_affinity", all);
    // Interrupt 11 is pinned to the first CPU only.
    host.write("proc/irq/11/smp_affinity", fmt::format("{:x}\n", uint64_t{1} << process.front()));  // the first CPU
    const std::string governor = "sys/devices/system/cpu/cpu{}/cpufreq/scaling_governor";
    for (size_t c : process) host.write(fmt::format(fmt::runtime(governor), c), "powersave\n");
    // The chains name the last two positions, so they land on the last two CPUs, a and b.
    const size_t a = process[cpus - 1], b = process[cpus - 2];
    std::vector<RtChain> chains;
    chains.push_back(chain_of({{"x", core(cpus - 1)}}));
    chains.push_back(chain_of({{"y", core(cpus - 2)}}));
    Console console;
    auto started = RtExecutor::start_pool(chains, running, 10ms, m, {}, host.paths());
    ASSERT_TRUE(started.ok());
    // With CPUs 0–3 and chains on 3 and 2, steered is 0x3.
    const uint64_t steered = every & ~(uint64_t{1} << a) & ~(uint64_t{1} << b);
    // The interrupt on the first CPU is off the chains' CPUs already, and left
    // as it is, when the first CPU is all that is left.
    const uint64_t first = uint64_t{1} << process.front();
    EXPECT_EQ(host.read("proc/irq/10/smp_affinity"), fmt::format("{:x}", steered));
    // Interrupt 11 is rewritten to the steered mask, losing its newline. The exception is three
    // CPUs: there steered equals the first CPU's bit, so it is left untouched with its newline
    // still on.
    EXPECT_EQ(host.read("proc/irq/11/smp_affinity"), fmt::format("{:x}", steered) + (steered == first ? "\n" : ""));
    for (size_t c : {a, b}) EXPECT_EQ(host.read(fmt::format(fmt::runtime(governor), c)), "performance");
    running->store(false);
    EXPECT_EQ(started.value()->stop().size(), 2u);
    console.take();
    // stop() writes back the exact text each file held, trailing newline included.
    EXPECT_EQ(host.read("proc/irq/10/smp_affinity"), all);
    EXPECT_EQ(host.read("proc/irq/11/smp_affinity"), fmt::format("{:x}\n", uint64_t{1} << process.front()));
    for (size_t c : process) EXPECT_EQ(host.read(fmt::format(fmt::runtime(governor), c)), "powersave\n");
    // The count is 1 when interrupt 11 was left alone and 2 otherwise; CPUs are listed lower
    // first.
    EXPECT_TRUE(has_line_with(console.out,
                              fmt::format("[RT] Moved {} IRQs off core(s) [{}, {}]", steered == first ? 1 : 2, b, a)))
        << testing::PrintToString(console.out);
}

// Many chains set themselves up at once, each writing its set-up lines in one
// write: every chain's lines stay together, in their order.
TEST_F(RtPoolTest, ChainsStartingTogetherKeepTheirSetUpLinesTogether) {
    constexpr size_t kChains = 64;
    std::vector<RtChain> chains;
    for (size_t k = 0; k < kChains; ++k) {
        chains.push_back(chain_of({{fmt::format("c{}", k), [](NodeRegistration& r) { r.rate_hz = 100.0; }}}));
    }
    // Only set-up and end lines are printed, so each chain's block is easy to find.
    running->store(false);  // set-up and end lines only
    Console console;
    auto started = RtExecutor::start_pool(chains, running, 10ms, m, {}, host.paths());
    ASSERT_TRUE(started.ok());
    EXPECT_EQ(started.value()->stop().size(), kChains);
    console.take();
    const auto starts_with = [&](size_t i, std::string_view head) {
        // Bounds-checked, so i − 1 at i = 0 wraps to a huge index and reads as no match instead of
        // out of range.
        return i < console.out.size() && console.out[i].rfind(head, 0) == 0;
    };
    size_t blocks = 0;
    for (size_t i = 0; i < console.out.size(); ++i) {
        if (!starts_with(i, "[RT-thread] Pre-faulted 64KB of stack")) continue;
        blocks += 1;
        // The line before each stack pre-fault is the priority line or one of two failure lines,
        // depending on privileges.
        EXPECT_TRUE(starts_with(i - 1, "[RT] Set RT priority 80") ||
                    starts_with(i - 1, "[RT-thread] Could not set SCHED_FIFO") ||
                    starts_with(i - 1, "[RT-thread] Could not reduce timer slack"))
            << i << testing::PrintToString(console.out);
        EXPECT_TRUE(starts_with(i + 1, "[RT-thread] Started with 1 nodes, tick period 10ms")) << i;
        EXPECT_TRUE(starts_with(i + 2, "[RT-thread] Cyclic wait: AbsoluteSleep, period 10000us")) << i;
    }
    // One block per chain proves no chain's set-up lines were split or lost.
    EXPECT_EQ(blocks, kChains);
}

TEST_F(RtPoolTest, ThreadsAreNamedByChainAndReturnTheirNodesInOrder) {
    auto names = std::make_shared<std::vector<std::string>>(2);
    std::vector<RtChain> chains;
    for (int k = 0; k < 2; ++k) {
        auto script = std::make_shared<Script>();
        script->on_tick = [names, k, running = running] {
            char buf[16] = {};
            // Linux thread names fit in 16 bytes including the terminator.
            pthread_getname_np(pthread_self(), buf, sizeof buf);
            (*names)[k] = buf;
        };
        RtChain chain;
        chain.push_back(make_node("n" + std::to_string(k), script, [](NodeRegistration& r) { r.rate_hz = 1000.0; }));
        chains.push_back(std::move(chain));
    }
    Console console;
    auto started = RtExecutor::start_pool(chains, running, 10ms, m, {}, host.paths());
    ASSERT_TRUE(started.ok());
    std::this_thread::sleep_for(50ms);
    running->store(false);
    NodeList back = started.value()->stop();
    console.take();
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0].node_name(), "n0");
    EXPECT_EQ(back[1].node_name(), "n1");
    // Threads are named by their chain's index in the list.
    EXPECT_EQ(*names, (std::vector<std::string>{"tavik-rt-0", "tavik-rt-1"}));
    EXPECT_TRUE(has_line_with(console.out, "[RT-thread] Stopped (1 nodes returning to scheduler)"));
}

// A chain thread that cannot be made fails the start, and no chain is lost:
// the run's flag is cleared, a chain whose thread ends in time comes back to
// the caller with those never started, and one whose thread is still in a
// tick comes back through the late returns, shut down, once that tick
// returns.
TEST_F(RtPoolTest, AThreadThatCannotBeMadeGivesEveryChainBack) {
    // Gives the pool somewhere to hand back a node whose thread is still in a tick when the start
    // fails.
    m.late_returns = std::make_shared<LateReturns>();
    std::atomic<bool> in_tick{false}, release{false};
    auto stuck = std::make_shared<Script>();
    // The first tick signals it has begun, then blocks until the test sets release.
    stuck->on_tick = [&] {
        in_tick = true;
        while (!release) std::this_thread::sleep_for(1ms);
    };
    auto ends = std::make_shared<Script>();
    std::vector<RtChain> chains;
    // 'unstarted' shares the 'ends' script, so the shutdown count checked below covers both nodes.
    for (auto [name, script] : {std::pair{"ends", ends}, std::pair{"stuck", stuck}, std::pair{"unstarted", ends}}) {
        RtChain chain;
        chain.push_back(make_node(name, script));
        chains.push_back(std::move(chain));
    }
    size_t made = 0;
    const RtExecutor::ChainSpawn spawn = [&](std::string name, std::function<NodeList()> body) {
        // The third spawn fails, but only once the second chain's thread is inside its blocked
        // tick, so that thread cannot end in time.
        if (made++ == 2) {
            EXPECT_TRUE(eventually([&] { return in_tick.load(); }));
            throw std::system_error(EAGAIN, std::generic_category(), "no thread for it");
        }
        return ExecutorThread<NodeList>::spawn(std::move(name), std::move(body));
    };
    Console console;
    auto started = RtExecutor::start_pool(chains, running, 10ms, m, {}, host.paths(), spawn);
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().kind(), TavikError::Kind::Internal);
    EXPECT_NE(started.error().to_string().find("Failed to spawn RT thread: no thread for it"), std::string::npos);
    // The failed start clears the run flag, and that lets the 'ends' thread stop.
    EXPECT_FALSE(running->load());
    std::vector<std::string> back;
    for (const RtChain& chain : chains) {
        for (const RegisteredNode& n : chain) back.push_back(n.node_name());
    }
    EXPECT_EQ(back, (std::vector<std::string>{"ends", "unstarted"}));  // for the caller to shut down
    // Nodes given back to the caller are not shut down by the pool.
    EXPECT_EQ(ends->shutdowns, 0);
    EXPECT_FALSE(m.late_returns->any());

    // The stuck tick now returns; its node is shut down once and comes back through the late
    // returns.
    release = true;
    ASSERT_TRUE(eventually([&] { return m.late_returns->any(); }));
    const std::vector<RegisteredNode> late = m.late_returns->take();
    ASSERT_EQ(late.size(), 1u);
    EXPECT_EQ(late[0].node_name(), "stuck");
    EXPECT_EQ(stuck->shutdowns, 1);
    EXPECT_EQ(stuck->ticks, 1);
    console.take();
    // The failed start waited 3 s for thread 1 before detaching it.
    EXPECT_TRUE(has_line_with(console.out, "[RT-thread 1] thread did not exit within 3s — detaching"));
    EXPECT_TRUE(has_line_with(console.out, "[RT-thread 1] A tick that had not returned when its run ended has "
                                           "returned: node 'stuck' shut down and given back to the scheduler"));
}

TEST_F(RtPoolTest, DeadlineChainsAskForSchedDeadline) {
    std::vector<RtChain> chains;
    chains.push_back(chain_of({{"dl", [](NodeRegistration& r) {
                                    r.rate_hz = 1000.0;
                                    r.budget = 200us;
                                    r.deadline = 900us;
                                    // Budget 200 µs, deadline 900 µs, and the 1000 Hz rate gives a
                                    // period of 1000 µs, the three values the granted line
                                    // reports.
                                    r.sched_deadline = true;
                                }}}));
    running->store(false);  // set-up only
    Console console;
    auto started = RtExecutor::start_pool(chains, running, 10ms, m, {}, host.paths());
    ASSERT_TRUE(started.ok());
    EXPECT_EQ(started.value()->stop().size(), 1u);
    console.take();
    const bool granted =
        has_line_with(console.out, "[RT-thread] SCHED_DEADLINE active (runtime=200us deadline=900us period=1000us)");
    const bool refused = has_line_with(console.out, "[RT-thread] SCHED_DEADLINE failed: ") &&
                         has_line_with(console.out, " — falling back to SCHED_FIFO");
    // Exactly one outcome must be reported: the policy is either granted or refused with a
    // fall-back to SCHED_FIFO.
    EXPECT_TRUE(granted != refused) << testing::PrintToString(console.out);
}

// A node on a chain pinned to the last CPU forks in its tick: the child's
// thread runs as the program's threads do (here this test's thread: its
// policy, priority, niceness and CPUs), not as the chain's, whether the chain
// has SCHED_FIFO or SCHED_DEADLINE (which the kernel would refuse a fork).
struct ForkedOnAChain : RtPoolTest, testing::WithParamInterface<bool> {};

TEST_P(ForkedOnAChain, TheChildsThreadRunsAsTheProgramsThreads) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for SCHED_FIFO and SCHED_DEADLINE";
    const bool deadline = GetParam();
    const sys::CpuList& process = sys::process_cpus();
    if (process.size() < 2) GTEST_SKIP() << "needs a CPU besides the first";
    // Captured before the pool starts, from the test's own thread, and compared by the child
    // below.
    const sys::ThreadScheduling program = sys::this_thread_scheduling();
    ASSERT_TRUE(program.cpus_known);
    // What the chain's thread and the forked child had; the child's status.
    struct Seen {
        std::atomic<bool> done{false};
        int chain_policy = -1;
        int child_status = -1;
    };
    auto seen = std::make_shared<Seen>();
    auto script = std::make_shared<Script>();
    script->on_tick = [seen, program, running = running] {
        // Only the first tick forks; later ticks before the stop do nothing.
        if (seen->done.load()) return;
        // The reset-on-fork flag may appear in the reported policy, so it is masked off before
        // comparing with the plain policy value.
        seen->chain_policy = sys::this_thread_scheduling().policy & ~SCHED_RESET_ON_FORK;
        const pid_t child = ::fork();
        if (child == 0) {
            const sys::ThreadScheduling now = sys::this_thread_scheduling();
            int differs = 0;
            // Each kind of difference sets its own bit, and the child's exit code carries the set
            // of them.
            if (now.policy != program.policy || now.priority != program.priority) differs |= 1;
            if (now.nice != program.nice) differs |= 2;
            if (!now.cpus_known || !CPU_EQUAL(&now.cpus, &program.cpus)) differs |= 4;
            ::_exit(differs);
        }
        int status = 0;
        if (child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status)) {
            seen->child_status = WEXITSTATUS(status);
        } else {
            // 100 + errno when fork failed, and 99 when the wait failed or the child did not exit
            // normally; neither can be mistaken for the 0–7 bit codes.
            seen->child_status = child < 0 ? 100 + errno : 99;
        }
        seen->done.store(true);
        running->store(false);
    };
    std::vector<RtChain> chains;
    RtChain chain;
    chain.push_back(make_node("forker", script, [&](NodeRegistration& r) {
        r.rate_hz = 100.0;
        // The last position, so the chain runs on a CPU other than the first.
        r.core = process.size() - 1;
        if (!deadline) return;
        r.budget = 2ms;
        r.deadline = 9ms;
        r.sched_deadline = true;
    }));
    chains.push_back(std::move(chain));
    Console console;
    auto started = RtExecutor::start_pool(chains, running, 10ms, m, {}, host.paths());
    ASSERT_TRUE(started.ok());
    ASSERT_TRUE(eventually([&] { return seen->done.load(); }));
    EXPECT_EQ(started.value()->stop().size(), 1u);
    console.take();
    // The kernel may refuse SCHED_DEADLINE, and the fork case is then not reached under it.
    if (deadline && has_line_with(console.out, "[RT-thread] SCHED_DEADLINE failed: ")) {
        GTEST_SKIP() << "SCHED_DEADLINE refused here: " << testing::PrintToString(console.out);
    }
    // 6 is Linux's policy number for SCHED_DEADLINE.
    EXPECT_EQ(seen->chain_policy, deadline ? 6 : SCHED_FIFO);
    EXPECT_EQ(seen->child_status, 0) << "1: policy or priority, 2: niceness, 4: CPUs differ from the program's";
}

INSTANTIATE_TEST_SUITE_P(Policies, ForkedOnAChain, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& p) { return p.param ? "Deadline" : "Fifo"; });

// A pool given CPUs to choose from takes one that no other run holds; when
// every one is held it shares the least held and says whose chains are there.
// The other run here is another scheduler's of this process.
TEST_F(RtPoolTest, ADefaultListTakesACpuNoOtherRunHoldsOrNamesTheRunItShares) {
    const sys::CpuList& process = sys::process_cpus();
    if (process.size() < 3) GTEST_SKIP() << "needs two CPUs besides the first";
    RtCpuRequest request{{}, false, 1, "mine"};
    // Positions from the last down to 1; the size_t loop ends when p reaches 0, so it does not
    // wrap.
    for (size_t p = process.size() - 1; p >= 1; --p) request.cpus.push_back(p);
    sys::CpuList after_the_first(process.begin() + 1, process.end());
    const struct {
        sys::CpuList held;  // by the other run
        size_t cpu;         // the chain's
        bool shares;
    } cases[] = {{{process.back()}, process[process.size() - 2], false}, {after_the_first, process.back(), true}};
    for (const auto& c : cases) {
        // The callback gives the CPUs this other scheduler reports as held, standing in for
        // another run.
        SteeringStart other =
            HostSteering::start([&](const OtherRuns&) { return c.held; }, "other", host.paths(), false);
        ASSERT_TRUE(other.steering);
        auto ticked_on = std::make_shared<std::atomic<int>>(-1);
        auto script = std::make_shared<Script>();
        script->on_tick = [ticked_on] { ticked_on->store(::sched_getcpu()); };
        std::vector<RtChain> chains;
        chains.push_back(RtChain{});
        chains[0].push_back(make_node("x", script, [](NodeRegistration& r) { r.rate_hz = 1000.0; }));
        RunningFlag run = make_running();
        Console console;
        auto started = RtExecutor::start_pool(chains, run, 10ms, m, request, host.paths());
        ASSERT_TRUE(started.ok());
        // Waits up to 400 × 5 ms = 2 s for the chain's first tick to report its CPU.
        for (int i = 0; i < 400 && ticked_on->load() < 0; ++i) std::this_thread::sleep_for(5ms);
        run->store(false);
        EXPECT_EQ(started.value()->stop().size(), 1u);
        console.take();
        EXPECT_EQ(ticked_on->load(), static_cast<int>(c.cpu));
        const std::string shared = fmt::format(
            "[RT] WARNING: RT chain 'x' of this program and the RT chains of pid {} (scheduler \"other\") are pinned "
            "to CPU {} (every CPU this run could take is held by another run).",
            ::getpid(), c.cpu);
        EXPECT_EQ(has_line_with(console.out, shared), c.shares) << testing::PrintToString(console.out);
    }
}

// --- whole runs

// A private tree with a governor for every CPU, the online list and one
// interrupt.
void prepare_host(const FakeHost& host) {
    for (size_t c : sys::process_cpus()) {
        host.write("sys/devices/system/cpu/cpu" + std::to_string(c) + "/cpufreq/scaling_governor", "powersave\n");
    }
    // The machine of the tree has the process's CPUs online.
    host.write("sys/devices/system/cpu/online", fmt::format("{}\n", fmt::join(sys::process_cpus(), ",")));
    // Interrupt 10 starts on mask ff, which the privileged run expects to find again once the run
    // ends.
    host.write("proc/irq/10/smp_affinity", "ff\n");
}

// A scheduler with one real-time node at 1 kHz whose governor and interrupt
// changes land in `host`.
struct RtRun {
    Scheduler sched;
    std::shared_ptr<Script> script = std::make_shared<Script>();

    explicit RtRun(const FakeHost& host) {
        // Routes the built-in launchers' governor and interrupt writes into the private tree.
        sched.platform.executor_launchers = ExecutorLaunchers::builtin(host.paths());
        if (sched.platform.capabilities) sched.platform.capabilities->memlock_ok = false;
        NodeRegistration reg(std::make_unique<ScriptedNode>("ctl", script));
        // Both rates are set to 1 kHz, so the node's tick period is 1 ms.
        reg.rate_hz = reg.timing_rate_hz = 1000.0;
        EXPECT_TRUE(reg.validate().ok());
        sched.add_configured(std::move(reg));
    }

    // Runs until the node's 500th tick ends the run; the console lines. The
    // limit only bounds a run that never gets there: without SCHED_FIFO a
    // loaded machine may give the thread far less than a second per second.
    // `seconds` is how long the run took.
    static constexpr int kTicks = 500;
    double seconds = 0;
    std::vector<std::string> run_to_tick_count(int ticks = kTicks) {
        RunningFlag flag = sched.run_state.running();
        // The script is captured as a raw pointer; a shared_ptr to itself, kept in its own
        // callback, would keep it alive forever.
        script->on_tick = [s = script.get(), flag, ticks] {
            if (s->ticks == ticks) flag->store(false, std::memory_order_release);
        };
        Console console;
        const auto start = std::chrono::steady_clock::now();
        // 120 s only bounds a run that never reaches the tick count.
        EXPECT_TRUE(sched.run_with_filter(std::nullopt, 120s).ok());
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        console.take();
        return console.out;
    }

    // Never faster than 1 kHz: at most one tick per period of the run, and a
    // few for the grid's first slot and the thread's set-up.
    bool within_rate() const { return script->ticks <= static_cast<int>(seconds * 1000.0) + 10; }
};

TEST(RtRunPrivileged, AOneKilohertzNodeRunsUnderFifo) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for SCHED_FIFO";
    FakeHost host;
    prepare_host(host);
    RtRun run(host);
    const CyclicWaitCounts before = rt_wait_totals();
    // Longer than a second, so the chain's once-a-second flush happens.
    constexpr int kTicks = 1100;
    const auto out = run.run_to_tick_count(kTicks);
    const CyclicWaitCounts after = rt_wait_totals();
    EXPECT_TRUE(has_line_with(out, "[RT-thread] Cyclic wait: AbsoluteSleep, period 1000us, guard spin 20000ns, "
                                   "RT policy ACTIVE"))
        << testing::PrintToString(out);
    EXPECT_GE(run.script->ticks, kTicks);
    EXPECT_TRUE(run.within_rate()) << run.script->ticks << " ticks in " << run.seconds << " s";
    // Every wait after a tick is a slot, but the last: the stop the
    // 1100th tick makes ends that wait at once.
    EXPECT_GE(after.slots - before.slots, static_cast<uint64_t>(kTicks - 1));
    // The end line counts every wait of the run.
    unsigned long long slots = 0;
    const auto end = std::find_if(out.begin(), out.end(), [](const std::string& l) {
        return l.find(" slots, wake late mean ") != std::string::npos;
    });
    ASSERT_NE(end, out.end()) << testing::PrintToString(out);
    // The end line begins with the slot count; sscanf returns 1 only if it read it.
    ASSERT_EQ(std::sscanf(end->c_str(), "[RT-thread] Cyclic wait: %llu slots", &slots), 1) << *end;
    EXPECT_GE(slots + 1, static_cast<unsigned long long>(run.script->ticks)) << *end;
    EXPECT_EQ(run.script->shutdowns, 1);
    // The governor was set in the private tree only, and put back at the end.
    // The default: the last CPU, at its position among the process's CPUs.
    const size_t cpu = sys::process_cpus()[run.sched.platform.capabilities->cpus.total - 1];
    EXPECT_TRUE(has_line_with(out, fmt::format("[RT] CPU {} governor → performance", cpu)));
    EXPECT_EQ(host.read("sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/cpufreq/scaling_governor"),
              "powersave\n");
    // So was the interrupt's affinity: every online CPU but the chain's.
    if (cpu < 64) {
        EXPECT_TRUE(has_line_with(out, fmt::format("[RT] Moved 1 IRQs off core(s) [{}]", cpu)));
        EXPECT_TRUE(has_line_with(out, "[RT] Restored 1 IRQ affinities"));
        EXPECT_EQ(host.read("proc/irq/10/smp_affinity"), "ff\n");
    }
}

TEST(RtRunUnprivileged, AOneKilohertzNodeRunsDegradedWithoutPrivileges) {
    FakeHost host;
    prepare_host(host);
    const int code = run_in_child([&] {
        char home[] = "/tmp/tavik_home_XXXXXX";
        // The directory is opened to everyone so the user the child drops to can still write its
        // home there.
        if (!::mkdtemp(home) || ::chmod(home, 0777) != 0) return 10;
        ::setenv("HOME", home, 1);
        // Codes 10 and 11 mark a set-up failure and 20–25 each check below, so the parent's single
        // code says which step failed.
        if (!drop_privileges()) return 11;
        RtRun run(host);
        // The loop thread asks for SCHED_FIFO too, which without privileges yields the "RT
        // degraded" line checked next.
        run.sched.settings.rt_scheduling_class = true;  // the loop thread asks for SCHED_FIFO too
        const auto out = run.run_to_tick_count();
        if (!has_line_with(out, "[SCHEDULER] RT degraded: ")) return 20;
        if (!has_line_with(out, "[RT-thread] Could not set SCHED_FIFO: ")) return 21;
        if (!has_line_with(out, "RT policy not granted (SCHED_OTHER)")) return 22;
        if (!has_line_with(out, " slots, wake late mean ")) return 23;
        // The run ends only on the node's 500th tick, so fewer ticks means it hit the 120 s limit.
        if (run.script->ticks < RtRun::kTicks) return 24;
        if (!run.within_rate()) return 25;
        return 0;
    });
    EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace tavik::test
