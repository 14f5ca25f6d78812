// The host's one steering account: runs of several processes hold CPUs in any
// order, die without letting go, and the host ends as it was found; values
// someone else set meanwhile stay; the record is private to its host tree.
// Processes are stand-ins whose liveness the test decides; only a private
// /proc, /sys and /run tree is written.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "executors/account_holder.hpp"
#include "scheduling/executors/host_steering.hpp"
#include "scheduling/executors/host_steering_account.hpp"
#include "support/test_env.hpp"
#include "sys/cpu_list.hpp"
#include "sys/fake_host.hpp"
#include "sys/file_space.hpp"
#include "sys/liveness.hpp"

namespace tavik::test {
namespace {

struct AccountTest : testing::Test {
    FakeHost host{"/dev/shm"};  // thousands of small rewrites: kept in memory
    size_t cpus = sys::available_parallelism();
    std::string all;
    std::set<pid_t> dead;
    SteeringAlive alive = [this](const SteeringProcess& p) { return dead.count(p.pid) == 0; };

    void SetUp() override {
        if (cpus < 3 || cpus > 63) GTEST_SKIP() << "needs 3 to 63 CPUs to leave an interrupt a CPU";
        all = fmt::format("{:x}\n", (uint64_t{1} << cpus) - 1);
        host.write("sys/devices/system/cpu/online", fmt::format("0-{}\n", cpus - 1));
        lay();
    }
    void lay() {
        host.write("proc/irq/3/smp_affinity", all);
        host.write("proc/irq/4/smp_affinity", "1\n");
        host.write("proc/irq/default_smp_affinity", all);  // a file, not an interrupt
        for (size_t c = 0; c < cpus; ++c) host.write(governor(c), "schedutil\n");
    }
    static std::string governor(size_t c) { return fmt::format("sys/devices/system/cpu/cpu{}/cpufreq/scaling_governor", c); }
    std::string without(const std::set<size_t>& off) const {
        uint64_t mask = (uint64_t{1} << cpus) - 1;
        for (size_t c : off) mask &= ~(uint64_t{1} << c);
        return fmt::format("{:x}", mask);
    }
    // The host as steering for `held` leaves it (as found when nothing is held).
    void expect_held(const std::set<size_t>& held) const {
        EXPECT_EQ(host.read("proc/irq/3/smp_affinity"), held.empty() ? all : without(held));
        EXPECT_EQ(host.read("proc/irq/4/smp_affinity"), held.empty() ? "1\n" : without(held));
        EXPECT_EQ(host.read("proc/irq/default_smp_affinity"), all);
        for (size_t c = 0; c < cpus; ++c) {
            EXPECT_EQ(host.read(governor(c)), held.count(c) ? "performance" : "schedutil\n") << "CPU " << c;
        }
    }
    // One change of the account: `change(account, outcome)`.
    template <class Change>
    SteeringOutcome with_account(Change change) {
        SteeringOutcome out;
        auto account = HostSteeringAccount::open(host.paths());
        EXPECT_TRUE(account.ok()) << account.error().to_string();
        if (account) change(*account, out);
        return out;
    }
    SteeringOutcome hold(pid_t pid, sys::CpuList cpus_held) {
        return with_account([&](auto& a, auto& out) { a.hold(SteeringProcess{pid, 7}, cpus_held, alive, out); });
    }
    SteeringOutcome release(pid_t pid, sys::CpuList cpus_held) {
        return with_account([&](auto& a, auto& out) { a.release(SteeringProcess{pid, 7}, cpus_held, alive, out); });
    }
    SteeringOutcome settle() {
        return with_account([&](auto& a, auto& out) { a.settle(alive, out); });
    }
    sys::CpuList held_now() {
        sys::CpuList held;
        (void)with_account([&](auto& a, auto&) { held = a.held(); });
        return held;
    }
};

// One run: a process that holds one CPU, then lets go of it or is killed.
enum class Step { Hold, Release, Die };

struct Event {
    size_t run;
    Step step;
};

// Every order of the runs' steps in which each run holds before it ends;
// run `victim` (none when -1) is killed instead of letting go.
void interleavings(size_t runs, int victim, std::vector<Event>& prefix, std::vector<int>& done,
                   std::vector<std::vector<Event>>& out) {
    bool any = false;
    for (size_t r = 0; r < runs; ++r) {
        if (done[r] == 2) continue;
        any = true;
        const Step step = done[r] == 0 ? Step::Hold : (victim == static_cast<int>(r) ? Step::Die : Step::Release);
        prefix.push_back({r, step});
        done[r] += 1;
        interleavings(runs, victim, prefix, done, out);
        done[r] -= 1;
        prefix.pop_back();
    }
    if (!any) out.push_back(prefix);
}

std::string describe(const std::vector<Event>& events) {
    std::string text;
    for (const Event& e : events) {
        const char* verb = e.step == Step::Hold ? "+" : e.step == Step::Release ? "-" : "kill ";
        text += fmt::format("{}{} ", verb, static_cast<char>('A' + e.run));
    }
    return text;
}

// Two and three runs in every order, with and without one of them killed: A
// and C share a CPU, B has its own. After every step the host is steered
// exactly for the CPUs the account still holds; after the last (and the
// settling that the next run or `tavik clean --shm` does), it is as found.
struct Interleaving : AccountTest, testing::WithParamInterface<std::tuple<size_t, int>> {};

TEST_P(Interleaving, EveryOrderLeavesTheHostAsFound) {
    const auto [runs, victim] = GetParam();
    const std::vector<size_t> cpu_of = {cpus - 1, cpus - 2, cpus - 1};
    std::vector<std::vector<Event>> orders;
    std::vector<Event> prefix;
    std::vector<int> done(runs, 0);
    interleavings(runs, victim, prefix, done, orders);
    ASSERT_FALSE(orders.empty());
    for (const std::vector<Event>& order : orders) {
        SCOPED_TRACE(describe(order));
        dead.clear();
        std::set<size_t> in_account;  // runs whose holds the account keeps
        auto held = [&] {
            std::set<size_t> c;
            for (size_t r : in_account) c.insert(cpu_of[r]);
            return c;
        };
        auto drop_dead = [&] {
            for (auto it = in_account.begin(); it != in_account.end();) {
                it = dead.count(static_cast<pid_t>(100 + *it)) ? in_account.erase(it) : std::next(it);
            }
        };
        for (const Event& e : order) {
            const auto pid = static_cast<pid_t>(100 + e.run);
            switch (e.step) {
                case Step::Hold:
                    (void)hold(pid, {cpu_of[e.run]});
                    drop_dead();
                    in_account.insert(e.run);
                    break;
                case Step::Release:
                    (void)release(pid, {cpu_of[e.run]});
                    drop_dead();
                    in_account.erase(e.run);
                    break;
                case Step::Die:
                    dead.insert(pid);  // the account learns of it at its next change
                    break;
            }
            expect_held(held());
        }
        (void)settle();
        expect_held({});
        auto account = HostSteeringAccount::open(host.paths());
        ASSERT_TRUE(account.ok());
        EXPECT_TRUE(account->held().empty());  // the next order starts from an empty record
        if (HasFailure()) return;
    }
}

INSTANTIATE_TEST_SUITE_P(Runs, Interleaving,
                         testing::Values(std::make_tuple(size_t{2}, -1), std::make_tuple(size_t{2}, 0),
                                         std::make_tuple(size_t{3}, -1), std::make_tuple(size_t{3}, 0),
                                         std::make_tuple(size_t{3}, 1)));

TEST_F(AccountTest, TheFirstHolderSavesAndTheLastPutsBackAndSaysSo) {
    const size_t a = cpus - 1;
    SteeringOutcome first = hold(1, {a});
    ASSERT_EQ(first.governors.size(), 1u);
    EXPECT_EQ(first.governors[0].governor, "performance");
    EXPECT_EQ(first.irqs_moved, 2u);
    EXPECT_EQ(steering_lines(first, true),
              (std::vector<std::string>{fmt::format("[RT] CPU {} governor → performance", a),
                                        fmt::format("[RT] Moved 2 IRQs off core(s) [{}]", a)}));
    EXPECT_TRUE(steering_lines(first, false).empty());
    SteeringOutcome second = hold(2, {a});
    EXPECT_TRUE(second.governors.empty());  // already set by the first holder
    // The interrupts are already off the CPU: the second holder moved none,
    // and the first letting go while the second holds it moves none either.
    EXPECT_TRUE(steering_lines(second, true).empty());
    EXPECT_TRUE(steering_lines(release(1, {a}), true).empty());
    expect_held({a});
    SteeringOutcome last = release(2, {a});
    EXPECT_EQ(steering_lines(last, true), (std::vector<std::string>{fmt::format("[RT] CPU {} governor → schedutil", a),
                                                                    "[RT] Restored 2 IRQ affinities"}));
    expect_held({});
}

// A process of another pid namespace, with a /proc of its own (a container
// that steers the host), holds a CPU: its pid means another process here,
// or none, so it cannot be judged from here, and the settling that every
// change of the account makes leaves its holds, and what it steered, alone.
// A holder whose entry names this namespace, or none (a process built
// before), is judged by its pid as ever.
TEST_F(AccountTest, TheHoldsOfAProcessInAnotherPidNamespaceStay) {
    const size_t cpu = cpus - 1;
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t outer = ::fork();
    if (outer == 0) {
        char held = 0;
        if (::unshare(CLONE_NEWPID | CLONE_NEWNS) == 0) {
            const pid_t inner = ::fork();  // pid 1 of the new namespace
            if (inner == 0) {
                (void)::prctl(PR_SET_PDEATHSIG, SIGKILL);
                if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                    ::mount("proc", "/proc", "proc", 0, nullptr) == 0) {
                    SteeringOutcome out;
                    if (auto account = HostSteeringAccount::open(host.paths())) {
                        account->hold(this_steering_process(), {cpu}, steering_process_alive, out);
                        held = 1;
                    }
                }
                (void)::write(ready[1], &held, 1);
                for (int i = 0; i < 600; ++i) ::usleep(100'000);  // bounded; killed long before
                ::_exit(0);
            }
            ::waitpid(inner, nullptr, 0);
        } else {
            (void)::write(ready[1], &held, 1);
        }
        ::_exit(0);
    }
    ::close(ready[1]);
    char held = 0;
    (void)::read(ready[0], &held, 1);
    ::close(ready[0]);
    if (held == 0) {
        ::kill(outer, SIGKILL);
        ::waitpid(outer, nullptr, 0);
        GTEST_SKIP() << "no pid namespace with a /proc of its own here";
    }
    const SteeringOutcome settled =
        with_account([&](auto& a, auto& out) { a.settle(steering_process_alive, out); });
    EXPECT_EQ(settled.dropped, 0u);
    expect_held({cpu});
    ::kill(outer, SIGKILL);  // and the holder, whose parent it is
    ::waitpid(outer, nullptr, 0);

    // One that names this namespace, or none, is judged by its pid; a word
    // left by another entry names none for this one.
    const pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    const auto own = static_cast<uint16_t>(sys::own_pid_namespace());
    EXPECT_FALSE(steering_process_alive(SteeringProcess{gone, 7, own}));
    EXPECT_FALSE(steering_process_alive(SteeringProcess{gone, 7, std::nullopt}));
    EXPECT_TRUE(steering_process_alive(SteeringProcess{gone, 7, static_cast<uint16_t>(own ^ 1)}));
    // The word of fixed entries (whose ties are the same in every run: the
    // tie is a byte, and one entry in 255 of another pid or start time
    // shares it).
    constexpr uint32_t pid = 4321;
    constexpr uint16_t tag = 0x2a5e;
    constexpr uint32_t word = steering_layout::pid_namespace_word(pid, 7, tag);
    EXPECT_EQ(steering_layout::pid_namespace_of(word, pid, 7), tag);
    EXPECT_EQ(steering_layout::pid_namespace_of(word, pid, 8), std::nullopt);
    EXPECT_EQ(steering_layout::pid_namespace_of(word, pid + 1, 7), std::nullopt);
    EXPECT_EQ(steering_layout::pid_namespace_of(0, pid, 7), std::nullopt);
}

// A fork child that has its parent's pid (pid 1 of a pid namespace of its
// own, forked by a process that is pid 1 of another, maybe in the same
// clock tick) is another holder: it sees its parent's hold as another's, and
// what it holds and lets go of leaves its parent's hold as it was.
TEST_F(AccountTest, AChildWithItsParentsPidIsAnotherHolder) {
    const size_t a = cpus - 1, b = cpus - 2;
    const int status = run_as_pid_one([&] {
        const SteeringProcess parent = this_steering_process();
        SteeringOutcome out;
        {
            auto account = HostSteeringAccount::open(host.paths());
            if (!account) return 10;
            account->hold(parent, {a}, steering_process_alive, out);
        }
        const int child = fork_pid_one([&] {
            const SteeringProcess me = this_steering_process();
            auto account = HostSteeringAccount::open(host.paths());
            if (!account) return 20;
            const OtherRuns others = account->others(me);
            if (others.count(a) == 0 || others.at(a) != std::vector<RunHolder>{{1, ""}}) return 21;
            account->hold(me, {b}, steering_process_alive, out);
            account->release(me, {a, b}, steering_process_alive, out);
            return account->held() == sys::CpuList{a} ? 0 : 22;
        });
        if (child != 0) return child;
        auto account = HostSteeringAccount::open(host.paths());
        if (!account) return 30;
        if (account->held() != sys::CpuList{a}) return 31;
        account->release(parent, {a}, steering_process_alive, out);
        return account->held().empty() ? 0 : 32;
    });
    if (status == kNoPidNamespace) GTEST_SKIP() << "no pid namespace can be made here";
    EXPECT_EQ(status, 0);
    expect_held({});
}

// A holder's namespace word is its own. A process built before the word
// existed takes a free entry and writes its pid, start time and CPUs there,
// leaving the word as it finds it: the entry that a process of another
// namespace let go of keeps no word for it to find, whether this build let
// go of it or one built before did (which leaves the word: the next change
// of this build clears it). The new holder is judged by its pid and dropped
// once it has ended, also when the word the earlier holder left would tie to
// it (the tie is a byte wide: it does for one entry in 255).
struct StaleWordTest : AccountTest, testing::WithParamInterface<bool> {
    static constexpr uint16_t kHere = 1, kThere = 2;  // stand-in pid namespaces
    SteeringAlive judged = [this](const SteeringProcess& p) {
        if (p.pid_namespace && *p.pid_namespace != kHere) return true;  // cannot be judged from here
        return dead.count(p.pid) == 0;
    };
    // Writes `value` at `offset` of the first entry of holders, as a process
    // that knows the layout writes it.
    template <class T>
    void poke_holder(size_t offset, T value) const {
        std::fstream f(host.paths().run / "tavik/host_steering", std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(static_cast<std::streamoff>(offsetof(steering_layout::Record, holders) + offset));
        f.write(reinterpret_cast<const char*>(&value), sizeof value);
    }
};

TEST_P(StaleWordTest, AnEntryTakenByAProcessBuiltBeforeNamesNoEarlierHoldersNamespace) {
    const size_t cpu = cpus - 1;
    const SteeringProcess earlier{500, 7, kThere};
    (void)with_account([&](auto& a, auto& out) { a.hold(earlier, {cpu}, judged, out); });
    if (GetParam()) {
        // Let go of by a process built before: the entry's use word alone.
        poke_holder(offsetof(steering_layout::Holder, pid), uint32_t{0});
        (void)with_account([&](auto& a, auto& out) { a.settle(judged, out); });
    } else {
        (void)with_account([&](auto& a, auto& out) { a.release(earlier, {cpu}, judged, out); });
    }
    ASSERT_TRUE(held_now().empty());
    // A start time for which the earlier holder's word would tie to the new one.
    const uint32_t word = steering_layout::pid_namespace_word(500, 7, kThere);
    uint64_t start = 8;
    while (steering_layout::pid_namespace_of(word, 600, start) != kThere && start < 100'000) ++start;
    ASSERT_EQ(steering_layout::pid_namespace_of(word, 600, start), kThere);
    poke_holder(offsetof(steering_layout::Holder, cpus) + cpu / 64 * 8, uint64_t{1} << (cpu % 64));
    poke_holder(offsetof(steering_layout::Holder, start_time), start);
    poke_holder(offsetof(steering_layout::Holder, pid), uint32_t{600});
    EXPECT_EQ(held_now(), sys::CpuList{cpu});
    dead.insert(600);
    const SteeringOutcome settled = with_account([&](auto& a, auto& out) { a.settle(judged, out); });
    EXPECT_EQ(settled.dropped, 1u);
    EXPECT_TRUE(held_now().empty());
    expect_held({});
}

INSTANTIATE_TEST_SUITE_P(LetGoOf, StaleWordTest, testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ByAProcessBuiltBefore" : "ByThisBuild"; });

TEST_F(AccountTest, ValuesSomeoneElseSetWhileHeldStayAsTheySetThem) {
    const size_t a = cpus - 1, b = cpus - 2;
    (void)hold(1, {a});
    host.write("proc/irq/3/smp_affinity", "2\n");
    host.write(governor(a), "ondemand\n");
    (void)hold(2, {b});  // steering again leaves the changed interrupt alone
    EXPECT_EQ(host.read("proc/irq/3/smp_affinity"), "2\n");
    EXPECT_EQ(host.read("proc/irq/4/smp_affinity"), without({a, b}));
    (void)release(1, {a});
    (void)release(2, {b});
    EXPECT_EQ(host.read("proc/irq/3/smp_affinity"), "2\n");
    EXPECT_EQ(host.read(governor(a)), "ondemand\n");
    EXPECT_EQ(host.read("proc/irq/4/smp_affinity"), "1\n");
    EXPECT_EQ(host.read(governor(b)), "schedutil\n");
}

// The kernel shows masks in 32-bit words with leading zeros: what it shows
// for the mask steering wrote is still steering's, and the text first found
// comes back byte for byte.
TEST_F(AccountTest, KernelRenderingsOfMasksAreRecognisedAndRestoredExactly) {
    const size_t a = cpus - 1;
    const std::string wide = fmt::format("00000000,{:08x}\n", (uint64_t{1} << cpus) - 1);
    host.write("proc/irq/3/smp_affinity", wide);
    (void)hold(1, {a});
    host.write("proc/irq/3/smp_affinity", fmt::format("00000000,{:08x}\n", std::stoull(without({a}), nullptr, 16)));
    (void)release(1, {a});
    EXPECT_EQ(host.read("proc/irq/3/smp_affinity"), wide);
    EXPECT_EQ(host.read("proc/irq/4/smp_affinity"), "1\n");
}

// A process killed inside its write of a host file of an injected tree
// leaves the file empty (emptied as the write begins): the next change of
// the account - the settling of `tavik clean --shm`, or another process's
// hold - puts it back from the record, whichever files were cut short.
struct CutShort : AccountTest, testing::WithParamInterface<std::tuple<const char*, bool>> {};

TEST_P(CutShort, AWriteCutShortIsPutBackFromTheRecord) {
    const auto [files, by_a_hold] = GetParam();
    const size_t a = cpus - 1, b = cpus - 2;
    (void)hold(100, {a});
    const std::string which = files;
    if (which != "interrupts") host.write(governor(a), "");
    if (which != "governor") {
        host.write("proc/irq/3/smp_affinity", "");
        host.write("proc/irq/4/smp_affinity", "");
    }
    dead.insert(100);
    if (by_a_hold) {
        (void)hold(200, {b});
        expect_held({b});
        (void)release(200, {b});
    } else {
        (void)settle();
    }
    expect_held({});
}

INSTANTIATE_TEST_SUITE_P(Files, CutShort,
                         testing::Combine(testing::Values("governor", "interrupts", "both"), testing::Bool()));

// Another process holds the account and has stalled - stopped, or stuck in a
// change: an opening waits for it no longer than a holder that makes no step
// for two seconds is waited for, takes nothing from it, and says which
// process holds the lock; once that process ends, the account opens.
struct Stalled : AccountTest, testing::WithParamInterface<AccountHolder::Kind> {};

TEST_P(Stalled, AnOpeningWaitsNoLongerAndNamesTheHolder) {
    (void)hold(1, {cpus - 1});
    AccountHolder holder(host.paths(), GetParam());
    ASSERT_TRUE(holder.holds());
    auto refused = HostSteeringAccount::open(host.paths());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code(), EWOULDBLOCK);
    EXPECT_NE(refused.error().to_string().find(fmt::format(
                  "host_steering stayed locked by process {}, which made no progress for 2 s (stopped, or stuck in a "
                  "change)",
                  holder.pid())),
              std::string::npos)
        << refused.error().to_string();
    // `tavik clean --shm` says so too, and what puts back what it left.
    const std::vector<std::string> clean = settle_host_steering(host.paths());
    ASSERT_EQ(clean.size(), 1u);
    EXPECT_EQ(clean[0].rfind("[RT] Could not put back what ended runs left steered: ", 0), 0u) << clean[0];
    EXPECT_NE(clean[0].find("; `tavik clean --shm` puts it back once that process goes on or ends"), std::string::npos)
        << clean[0];
    expect_held({cpus - 1});  // nothing changed meanwhile
    EXPECT_EQ(holder.end(), 0);
    EXPECT_EQ(held_now(), sys::CpuList{cpus - 1});
}

INSTANTIATE_TEST_SUITE_P(Holders, Stalled, testing::Values(AccountHolder::Kind::Stopped, AccountHolder::Kind::Stuck),
                         [](const testing::TestParamInfo<AccountHolder::Kind>& p) {
                             return p.param == AccountHolder::Kind::Stopped ? "Stopped" : "Stuck";
                         });

// A holder that keeps the account longer than a stalled one is waited for,
// but goes on with its changes all the while, is waited for.
TEST_F(AccountTest, AnOpeningWaitsForAHolderThatGoesOn) {
    AccountHolder holder(host.paths(), AccountHolder::Kind::GoesOn);
    ASSERT_TRUE(holder.holds());
    auto opened = HostSteeringAccount::open(host.paths());
    EXPECT_TRUE(opened.ok()) << opened.error().to_string();
}

// A process forked while another of its threads holds the account keeps
// neither the lock nor the record's mapping, which would keep the lock's
// description (and the lock) for as long as it lives.
TEST_F(AccountTest, AForkChildKeepsNoLockOfTheAccount) {
    int release[2];
    ASSERT_EQ(::pipe(release), 0);
    pid_t child = -1;
    {
        auto held = HostSteeringAccount::open(host.paths());
        ASSERT_TRUE(held.ok());
        child = start_child([&] {
            ::close(release[1]);
            char c;
            (void)::read(release[0], &c, 1);
            return 0;
        });
    }
    ::close(release[0]);
    auto opened = HostSteeringAccount::open(host.paths());
    EXPECT_TRUE(opened.ok()) << opened.error().to_string();
    ::close(release[1]);
    EXPECT_EQ(wait_for_child(child), 0);
}

TEST_F(AccountTest, EachHostTreeHasItsOwnRecord) {
    FakeHost other;
    other.write("sys/devices/system/cpu/online", fmt::format("0-{}\n", cpus - 1));
    other.write("proc/irq/3/smp_affinity", all);
    (void)hold(1, {cpus - 1});
    EXPECT_TRUE(std::filesystem::is_regular_file(host.paths().run / "tavik/host_steering"));
    EXPECT_EQ((std::filesystem::status(host.paths().run / "tavik").permissions() & std::filesystem::perms::all),
              std::filesystem::perms::owner_all);
    auto account = HostSteeringAccount::open(other.paths());
    ASSERT_TRUE(account.ok());
    EXPECT_TRUE(account->held().empty());
    EXPECT_EQ(other.read("proc/irq/3/smp_affinity"), all);
}

TEST_F(AccountTest, ARecordOfAnotherFormatStartsEmpty) {
    (void)hold(1, {cpus - 1});
    const auto record = host.paths().run / "tavik/host_steering";
    std::filesystem::resize_file(record, 100);
    auto account = HostSteeringAccount::open(host.paths());
    ASSERT_TRUE(account.ok());
    EXPECT_TRUE(account->held().empty());
    EXPECT_EQ(std::filesystem::file_size(record), steering_layout::kRecordBytes);
}

TEST_F(AccountTest, APlantedLinkOrAForeignRecordIsRefused) {
    TempDir elsewhere("steer_elsewhere");
    std::filesystem::create_directories(host.paths().run);
    std::filesystem::create_directory_symlink(elsewhere.path(), host.paths().run / "tavik");
    auto linked = HostSteeringAccount::open(host.paths());
    ASSERT_FALSE(linked.ok());
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));
    std::filesystem::remove(host.paths().run / "tavik");

    if (::geteuid() != 0) GTEST_SKIP() << "giving a record to another user needs root";
    (void)hold(1, {cpus - 1});
    (void)release(1, {cpus - 1});
    const auto record = host.paths().run / "tavik/host_steering";
    ASSERT_EQ(::chown(record.c_str(), 65534, 65534), 0);
    auto foreign = HostSteeringAccount::open(host.paths());
    ASSERT_FALSE(foreign.ok());
    EXPECT_NE(foreign.error().to_string().find("not a file of this user"), std::string::npos);
}

// --- the runs behind the holds

struct RunsTest : AccountTest {
    const std::filesystem::path runs_file = host.paths().run / "tavik/host_steering_runs";
    void claim(pid_t pid, uint64_t serial, sys::CpuList held, std::string_view name) {
        (void)with_account([&](auto& a, auto& out) {
            a.hold(SteeringProcess{pid, 7}, held, alive, out);
            a.claim(SteeringProcess{pid, 7}, serial, held, name);
        });
    }
    OtherRuns others_of(pid_t pid) {
        OtherRuns got;
        (void)with_account([&](auto& a, auto& out) {
            a.settle(alive, out);
            got = a.others(SteeringProcess{pid, 7});
        });
        return got;
    }
    // Overwrites bytes of the runs record at `offset`.
    void poke(size_t offset, std::string_view bytes) const {
        std::fstream f(runs_file, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(static_cast<std::streamoff>(offset));
        f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
};

// Two runs of one process and a process that lists no runs (built before the
// list existed): each CPU names its runs, and a process sees its own other
// runs but not its holds as such.
TEST_F(RunsTest, EachHeldCpuNamesTheRunsHoldingIt) {
    const size_t a = cpus - 1, b = cpus - 2;
    claim(100, 1, {a}, "arm");
    claim(100, 2, {b}, "leg");
    (void)hold(200, {a});
    const OtherRuns seen = others_of(300);
    EXPECT_EQ(seen, (OtherRuns{{a, {{100, "arm"}, {200, ""}}}, {b, {{100, "leg"}}}}));
    EXPECT_EQ(others_of(100), (OtherRuns{{a, {{200, ""}, {100, "arm"}}}, {b, {{100, "leg"}}}}));
    (void)with_account([&](auto& acc, auto&) { acc.unclaim(SteeringProcess{100, 7}, 2); });
    EXPECT_EQ(others_of(300)[b], (std::vector<RunHolder>{{100, ""}}));  // still held, by a run no longer listed
    (void)with_account([&](auto& acc, auto&) { acc.unclaim(SteeringProcess{100, 7}, std::nullopt); });
    EXPECT_EQ(others_of(300)[a], (std::vector<RunHolder>{{100, ""}, {200, ""}}));
}

TEST_F(RunsTest, TheRunsOfAnEndedProcessGoWithItsHolds) {
    claim(100, 1, {cpus - 1}, "arm");
    claim(101, 1, {cpus - 2}, "leg");
    dead.insert(100);
    EXPECT_EQ(others_of(300), (OtherRuns{{cpus - 2, {{101, "leg"}}}}));
    dead.insert(101);
    EXPECT_TRUE(others_of(300).empty());
    expect_held({});
}

// Listing runs leaves the first record byte for byte as it was (but for the
// words of its header that name the lock's holder and count its steps), so
// that a process that knows only that record reads it as ever.
TEST_F(RunsTest, TheFirstRecordKeepsItsLayout) {
    const auto record = host.paths().run / "tavik/host_steering";
    (void)hold(100, {cpus - 1});
    const std::string before = read_file(record);
    (void)with_account([&](auto& a, auto&) { a.claim(SteeringProcess{100, 7}, 1, {cpus - 1}, "arm"); });
    const std::string after = read_file(record);
    const size_t holder_words = offsetof(steering_layout::Header, steps);
    const size_t end = offsetof(steering_layout::Header, reserved_end);
    ASSERT_EQ(after.size(), before.size());
    EXPECT_EQ(after.substr(0, holder_words), before.substr(0, holder_words));
    EXPECT_EQ(after.substr(end), before.substr(end));
    EXPECT_EQ(before.size(), steering_layout::kRecordBytes);
    EXPECT_EQ(std::filesystem::file_size(runs_file), steering_layout::kRunsRecordBytes);
}

TEST_F(RunsTest, ALongNameIsCutAtACharacterBoundaryAndABadOneReadsAsUnknown) {
    const std::string long_name = std::string(steering_layout::kNameBytes - 1, 'a') + "\xc3\xa9";  // "é" at the cut
    claim(100, 1, {cpus - 1}, long_name);
    EXPECT_EQ(others_of(300)[cpus - 1], (std::vector<RunHolder>{{100, std::string(steering_layout::kNameBytes - 1, 'a')}}));

    const size_t entry = offsetof(steering_layout::RunsRecord, runs);
    poke(entry + offsetof(steering_layout::Run, name), "\xff\xfe");  // not UTF-8
    EXPECT_EQ(others_of(300)[cpus - 1], (std::vector<RunHolder>{{100, ""}}));
    const uint32_t too_long = 1u << 30;
    poke(entry + offsetof(steering_layout::Run, name_length), std::string_view(reinterpret_cast<const char*>(&too_long), 4));
    EXPECT_EQ(others_of(300)[cpus - 1], (std::vector<RunHolder>{{100, ""}}));
}

// A runs record that is a planted link is neither followed nor needed: the
// account steers and knows no names.
TEST_F(RunsTest, APlantedLinkForTheRunsRecordIsNotFollowed) {
    TempDir elsewhere("steer_runs_elsewhere");
    const auto target = elsewhere.path() / "target";
    std::ofstream(target) << "x";
    std::filesystem::create_directories(runs_file.parent_path());
    std::filesystem::create_symlink(target, runs_file);
    claim(100, 1, {cpus - 1}, "arm");
    expect_held({cpus - 1});
    EXPECT_EQ(others_of(300)[cpus - 1], (std::vector<RunHolder>{{100, ""}}));
    EXPECT_EQ(read_file(target), "x");
}

// --- the records' pages

// The bytes of `path` that have their pages (the whole file when every page
// is reserved).
uint64_t bytes_with_pages(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_blocks) * 512 : 0;
}

// The file name whose reservations the hook refuses as a full file system would.
std::atomic<const char*> g_refused{nullptr};

int refuse_named_file(int fd, uint64_t, uint64_t) noexcept {
    const char* refused = g_refused.load();
    char target[4096];
    const ssize_t n = ::readlink(fmt::format("/proc/self/fd/{}", fd).c_str(), target, sizeof target - 1);
    if (refused == nullptr || n <= 0) return 0;
    target[n] = '\0';
    const char* name = std::strrchr(target, '/');
    return name != nullptr && std::strcmp(name + 1, refused) == 0 ? ENOSPC : 0;
}

// A run tree with no room for the pages of one of the records: without the
// first, the steering says why it could not steer and leaves the host as
// found; without the runs record, it steers and names no runs.
struct NoRoomFor : RunsTest, testing::WithParamInterface<const char*> {
    void TearDown() override {
        sys::reservation_hook.store(nullptr);
        g_refused.store(nullptr);
    }
};

TEST_P(NoRoomFor, IsSaidOrCostsOnlyTheRunNames) {
    const bool runs_record = std::strcmp(GetParam(), "host_steering_runs") == 0;
    const auto refused = host.paths().run / "tavik" / GetParam();
    const size_t cpu = cpus - 1;
    g_refused.store(GetParam());
    sys::reservation_hook.store(refuse_named_file);
    SteeringStart started =
        HostSteering::start([&](const OtherRuns&) { return sys::CpuList{cpu}; }, "arm", host.paths(), false);
    sys::reservation_hook.store(nullptr);
    EXPECT_LT(std::filesystem::file_size(refused), runs_record ? steering_layout::kRunsRecordBytes
                                                               : steering_layout::kRecordBytes);
    if (!runs_record) {
        EXPECT_FALSE(started.steering);
        EXPECT_EQ(started.lines, (std::vector<std::string>{fmt::format(
                                     "[RT] Could not steer interrupts or governors: cannot reserve the pages of {}: {}",
                                     refused.string(), sys::OsError{ENOSPC}.to_string())}));
        expect_held({});
        EXPECT_TRUE(held_now().empty());  // the next change, with room, starts the record again
        return;
    }
    ASSERT_TRUE(started.steering);
    expect_held({cpu});
    EXPECT_EQ(others_of(300), (OtherRuns{{cpu, {{::getpid(), ""}}}}));
    started.steering.reset();
    expect_held({});
}

INSTANTIATE_TEST_SUITE_P(Records, NoRoomFor, testing::Values("host_steering", "host_steering_runs"),
                         [](const auto& info) { return std::string(info.param) == "host_steering" ? "TheRecord" : "TheRunsRecord"; });

// Records of the right format that a build which did not reserve their pages
// left sparse, one hold in them: opening the account keeps the hold and
// reserves every page before any is written.
TEST_F(AccountTest, ARecordLeftSparseHasEveryPageReservedOnceOpened) {
    const auto dir = host.paths().run / "tavik";
    std::filesystem::create_directories(dir);
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
    const size_t cpu = cpus - 1;
    steering_layout::Holder holder{};
    holder.pid.store(1);
    holder.start_time = 7;
    holder.cpus[cpu / 64] = uint64_t{1} << (cpu % 64);
    struct Made {
        const char* name;
        size_t bytes;
        uint64_t magic;
        uint32_t version;
    };
    const Made made[] = {{"host_steering", steering_layout::kRecordBytes, steering_layout::kMagic, steering_layout::kVersion},
                         {"host_steering_runs", steering_layout::kRunsRecordBytes, steering_layout::kRunsMagic,
                          steering_layout::kRunsVersion}};
    for (const Made& m : made) {
        const int fd = ::open((dir / m.name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(m.bytes)), 0);
        EXPECT_EQ(::pwrite(fd, &m.magic, sizeof m.magic, 0), static_cast<ssize_t>(sizeof m.magic));
        EXPECT_EQ(::pwrite(fd, &m.version, sizeof m.version, 8), static_cast<ssize_t>(sizeof m.version));
        if (m.magic == steering_layout::kMagic) {
            EXPECT_EQ(::pwrite(fd, &holder, sizeof holder, offsetof(steering_layout::Record, holders)),
                      static_cast<ssize_t>(sizeof holder));
        }
        ::close(fd);
        ASSERT_LT(bytes_with_pages(dir / m.name), m.bytes) << m.name << ": this file system keeps no file sparse";
    }
    auto account = HostSteeringAccount::open(host.paths());
    ASSERT_TRUE(account.ok()) << account.error().to_string();
    EXPECT_EQ(account->held(), sys::CpuList{cpu});
    for (const Made& m : made) {
        EXPECT_EQ(std::filesystem::file_size(dir / m.name), m.bytes) << m.name;
        EXPECT_GE(bytes_with_pages(dir / m.name), m.bytes) << m.name;
    }
}

// A run tree in a tmpfs with no room left: opening an account whose record
// has no pages yet is an error, where the first write to an unreserved page
// would end the process with SIGBUS; a record made while there was room
// keeps its pages and is used as ever.
TEST_F(AccountTest, AFullRunTreeIsAnErrorNotASignal) {
    const size_t cpu = cpus - 1;
    const int status = run_in_private_shm(4 << 20, [&] {
        auto lay_tree = [&](FakeHost& tree) {
            tree.write("sys/devices/system/cpu/online", fmt::format("0-{}\n", cpus - 1));
            tree.write("proc/irq/3/smp_affinity", all);
            tree.write(governor(cpu), "schedutil\n");
            tree.mkdir("run");
        };
        FakeHost made{"/dev/shm"}, unmade{"/dev/shm"};
        lay_tree(made);
        lay_tree(unmade);
        SteeringOutcome out;
        if (auto account = HostSteeringAccount::open(made.paths()); !account) return 1;
        if (!fill_shm_but(0)) return 2;
        if (auto account = HostSteeringAccount::open(unmade.paths()); account || account.error().code() != ENOSPC) {
            if (account) account->hold(SteeringProcess{1, 7}, {cpu}, alive, out);
            return 3;
        }
        if (unmade.read("proc/irq/3/smp_affinity") != all || unmade.read(governor(cpu)) != "schedutil\n") return 4;
        auto account = HostSteeringAccount::open(made.paths());
        if (!account) return 5;
        account->hold(SteeringProcess{1, 7}, {cpu}, alive, out);
        account->release(SteeringProcess{1, 7}, {cpu}, alive, out);
        return out.governors.size() == 2 && made.read(governor(cpu)) == "schedutil\n" ? 0 : 6;
    });
    if (status == kPrivateShmRefused) GTEST_SKIP() << "no private tmpfs here (unshare or mount refused)";
    EXPECT_EQ(status, 0) << (status == 128 + SIGBUS ? "killed by SIGBUS" : "");
}

}  // namespace
}  // namespace tavik::test
