// Signals, forced termination and crash reports, each in a process of its
// own: SIGTERM and Ctrl+C stop a run cleanly, the handlers that were there
// before come back when the run ends where the program did not change them
// meanwhile, a forced termination fires only when the stop takes too long,
// and failures write a crash report.
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/panic.hpp"
#include "executors/account_holder.hpp"
#include "scheduler_fixture.hpp"
#include "scheduling/executors/host_steering.hpp"
#include "scheduling/executors/rt_diag.hpp"
#include "scheduling/run/signal_handling.hpp"
#include "scheduling/telemetry/crash_report.hpp"
#include "scheduling/telemetry/telemetry.hpp"
#include "sys/cpu_list.hpp"
#include "sys/fake_host.hpp"
#include "sys/terminal.hpp"
#include "sys/thread_name.hpp"
#include "topic/process_fixture.hpp"

namespace tavik {
namespace {

using namespace test;

std::filesystem::path temp_dir() { return std::filesystem::temp_directory_path(); }

// A forked child whose standard output and error go to files; `during` runs
// in the parent while the child lives.
struct ChildRun {
    int status = -1;  // exit status, 128 + signal, or -1 when the watchdog killed it
    pid_t pid = 0;
    std::string out, err;
};

ChildRun run_child(const std::function<int()>& body, const std::function<void(pid_t)>& during = {},
                   std::chrono::seconds timeout = std::chrono::seconds(20)) {
    static int counter = 0;
    const std::string stem = (temp_dir() / ("child_" + std::to_string(::getpid()) + "_" + std::to_string(++counter))).string();
    ChildRun r;
    r.pid = ::fork();
    if (r.pid == 0) {
        (void)!std::freopen((stem + ".out").c_str(), "w", stdout);
        (void)!std::freopen((stem + ".err").c_str(), "w", stderr);
        int code = 99;
        try {
            code = body();
        } catch (...) {
        }
        std::fflush(nullptr);
        ::_exit(code);
    }
    if (during) during(r.pid);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    for (;;) {
        if (::waitpid(r.pid, &status, WNOHANG) == r.pid) {
            r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(r.pid, SIGKILL);
            ::waitpid(r.pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(2ms);
    }
    r.out = read_file(stem + ".out");
    r.err = read_file(stem + ".err");
    return r;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

size_t count_of(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

struct Ticks {
    std::atomic<int> ticks{0};
};

// A real-time scheduler whose one node counts its ticks into `shared`.
std::unique_ptr<Scheduler> counting_scheduler(Shared<Ticks>& shared, std::function<TResult<>()> on_shutdown = {}) {
    auto sched = std::make_unique<Scheduler>();
    auto script = std::make_shared<Script>();
    script->on_tick = [&shared] { shared->ticks.fetch_add(1); };
    script->on_shutdown = std::move(on_shutdown);
    NodeRegistration reg(std::make_unique<ScriptedNode>("counter", script));
    (void)reg.validate();
    sched->add_configured(std::move(reg));
    return sched;
}

// Sends `signo` once the child's node has ticked a few times.
std::function<void(pid_t)> signal_when_ticking(Shared<Ticks>& shared, int signo) {
    return [&shared, signo](pid_t pid) {
        if (wait_for(shared->ticks, 3)) ::kill(pid, signo);
    };
}

std::atomic<int> g_custom_sigint{0};
extern "C" void custom_sigint(int) { g_custom_sigint.fetch_add(1); }

TEST(Signals, SigtermStopsARunCleanly) {
    Shared<Ticks> shared;
    ChildRun r = run_child(
        [&] {
            auto sched = counting_scheduler(shared);
            if (!sched->run_with_filter(std::nullopt, 15s).ok()) return 10;
            struct sigaction now {};
            ::sigaction(SIGTERM, nullptr, &now);
            return now.sa_handler == SIG_DFL ? 0 : 11;  // the default disposition is back
        },
        signal_when_ticking(shared, SIGTERM));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "\nSIGTERM received! Shutting down TAVIK scheduler...\n"));
    EXPECT_TRUE(contains(r.out, "Shutdown node 'counter' successfully"));
    EXPECT_TRUE(contains(r.out, "Scheduler shutdown complete"));
}

// A scheduler of three nodes named "first", "loading" and "third"; their
// scripts, in that order, in `scripts`.
std::unique_ptr<Scheduler> three_nodes(std::vector<std::shared_ptr<Script>>& scripts) {
    auto sched = std::make_unique<Scheduler>();
    sched->settings.verbose = false;
    for (const char* name : {"first", "loading", "third"}) {
        auto script = std::make_shared<Script>();
        scripts.push_back(script);
        NodeRegistration reg(std::make_unique<ScriptedNode>(name, script));
        (void)reg.validate();
        sched->add_configured(std::move(reg));
    }
    return sched;
}

// Waits until the process has received `signo` since `before` counts (10 s
// at most).
void wait_for_signal(int signo, uint64_t before) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while ((signo == SIGTERM ? sigterm_count() : ctrl_c_count()) == before && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
}

struct InitCase {
    int signo;
    bool second_run;  // the signal comes in a later run's init, not the first's
};

class SignalDuringInit : public ::testing::TestWithParam<InitCase> {};

// A signal while the run initialises its nodes (the second one's init waits
// for it, then goes on a while): no further node is initialised, the two
// initialised ones are shut down and the run returns, as the signal in the
// loop ends it, and its stop reason names the signal. The program's own
// handler of that signal does not run.
TEST_P(SignalDuringInit, EndsTheRunAfterThatInit) {
    const InitCase c = GetParam();
    Shared<Ticks> shared;
    ChildRun r = run_child(
        [&] {
            struct sigaction host {};
            host.sa_handler = custom_sigint;
            sigemptyset(&host.sa_mask);
            ::sigaction(c.signo, &host, nullptr);
            set_force_terminate_delay(300ms);
            std::vector<std::shared_ptr<Script>> scripts;
            auto sched = three_nodes(scripts);
            if (c.second_run && !sched->run_with_filter(std::nullopt, 20ms).ok()) return 9;
            const int run = c.second_run ? 2 : 1;
            scripts[1]->on_init = [&, run] {
                if (scripts[1]->inits != run) return TResult<>{};
                const uint64_t before = c.signo == SIGTERM ? sigterm_count() : ctrl_c_count();
                shared->ticks.store(1);
                wait_for_signal(c.signo, before);
                std::this_thread::sleep_for(600ms);  // longer than the forced exit's delay
                return TResult<>{};
            };
            const int ticks_before = scripts[0]->ticks;
            if (!sched->run_with_filter(std::nullopt, 15s).ok()) return 10;
            if (scripts[0]->shutdowns != run || scripts[1]->shutdowns != run) return 11;
            if (scripts[2]->inits != run - 1 || scripts[0]->ticks != ticks_before) return 12;
            if (sched->run_state.last_stop_reason() != (c.signo == SIGTERM ? "SIGTERM received" : "Ctrl+C received"))
                return 13;
            if (g_custom_sigint.load() != 0) return 14;
            struct sigaction now {};
            ::sigaction(c.signo, nullptr, &now);
            return now.sa_handler == custom_sigint ? 0 : 15;
        },
        [&shared](pid_t pid) {
            if (wait_for(shared->ticks, 1)) ::kill(pid, GetParam().signo);
        });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_FALSE(contains(r.out, "Force terminating"));
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalDuringInit,
                         ::testing::Values(InitCase{SIGTERM, false}, InitCase{SIGINT, false}, InitCase{SIGTERM, true},
                                           InitCase{SIGINT, true}));

// The forced exit waits for the init under way: its count starts when that
// init returns, so the node it initialised is shut down; an init that never
// returns still has the process ended once the wait's limit has passed.
TEST(Signals, AForcedExitWaitsForTheInitUnderWayWithinItsLimit) {
    struct Case {
        std::chrono::milliseconds init_after_signal;
        int status;
    };
    for (const Case c : {Case{1000ms, 0}, Case{10000ms, kForcedTermExitStatus}}) {
        Shared<Ticks> shared;
        ChildRun r = run_child(
            [&] {
                set_force_terminate_delay(300ms);
                set_init_wait_limit(1500ms);
                std::vector<std::shared_ptr<Script>> scripts;
                auto sched = three_nodes(scripts);
                scripts[1]->on_init = [&] {
                    const uint64_t before = sigterm_count();
                    shared->ticks.store(1);
                    wait_for_signal(SIGTERM, before);
                    std::this_thread::sleep_for(c.init_after_signal);
                    return TResult<>{};
                };
                if (!sched->run_with_filter(std::nullopt, 15s).ok()) return 10;
                return scripts[0]->shutdowns == 1 && scripts[1]->shutdowns == 1 && scripts[2]->inits == 0 ? 0 : 11;
            },
            [&shared](pid_t pid) {
                if (wait_for(shared->ticks, 1)) ::kill(pid, SIGTERM);
            });
        EXPECT_EQ(r.status, c.status) << c.init_after_signal.count() << r.out << r.err;
        EXPECT_EQ(contains(r.out, "Force terminating - cleaning up session..."), c.status != 0) << r.out;
    }
}

// A signal's forced exit is judged by the calls it reached: a run opened
// after it (here while the run it ended still shuts its node down) is
// neither waited for, nor ended, nor does its init put the forced exit off.
TEST(Signals, ASignalsForcedExitIsJudgedByTheCallsItReached) {
    for (const bool stuck : {false, true}) {
        Shared<Ticks> shared;
        ChildRun r = run_child(
            [&] {
                set_force_terminate_delay(300ms);
                std::atomic<bool> b_began{false};
                const uint64_t before = sigterm_count();
                auto a = counting_scheduler(shared, [&] {
                    // Once the later run has begun; for good when stuck.
                    while (stuck || !b_began.load()) std::this_thread::sleep_for(1ms);
                    return TResult<>{};
                });
                std::thread run_a([&] { (void)a->run_with_filter(std::nullopt, 15s); });
                wait_for_signal(SIGTERM, before);
                std::vector<std::shared_ptr<Script>> scripts;
                auto b = three_nodes(scripts);
                scripts[0]->on_init = [&] {
                    b_began.store(true);
                    return TResult<>{};
                };
                if (stuck) {
                    // Runs with an init each, again and again, longer than the delay.
                    const auto until = std::chrono::steady_clock::now() + 5s;
                    while (std::chrono::steady_clock::now() < until) (void)b->run_with_filter(std::nullopt, 20ms);
                    std::fflush(nullptr);
                    ::_exit(12);  // the first run's thread still holds what it runs on
                }
                const bool b_ran = b->run_with_filter(std::nullopt, 900ms).ok();
                run_a.join();
                return b_ran && scripts[2]->shutdowns == 1 ? 0 : 11;
            },
            signal_when_ticking(shared, SIGTERM));
        EXPECT_EQ(r.status, stuck ? kForcedTermExitStatus : 0) << stuck << r.out << r.err;
        EXPECT_EQ(contains(r.out, "Force terminating - cleaning up session..."), stuck) << r.out;
    }
}

// A signal while the run stops (its node shuts down after the run reached
// its time limit), or once it has stopped and before its call returns, is
// still the run's: its stop reason names it, and the program's handler does
// not run.
TEST(Signals, ASignalWhileTheRunStopsOrReturnsIsTheRuns) {
    for (const bool in_shutdown : {true, false}) {
        ChildRun r = run_child([&] {
            struct sigaction host {};
            host.sa_handler = custom_sigint;
            sigemptyset(&host.sa_mask);
            ::sigaction(SIGINT, &host, nullptr);
            set_force_terminate_delay(5s);
            Shared<Ticks> shared;
            auto sched = counting_scheduler(shared, [in_shutdown] {
                if (in_shutdown) ::raise(SIGINT);
                return TResult<>{};
            });
            // The call around the run, as the Python layer opens it.
            sched->open_call(CallSignals::Policy::Run);
            if (!sched->run_with_filter(std::nullopt, 50ms).ok()) return 10;
            if (!in_shutdown) ::raise(SIGINT);
            sched->close_call();
            if (sched->run_state.last_stop_reason() != "Ctrl+C received") return 11;
            return g_custom_sigint.load() == 0 ? 0 : 12;
        });
        EXPECT_EQ(r.status, 0) << in_shutdown << r.out << r.err;
        EXPECT_TRUE(contains(r.out, "\nCtrl+C received! Shutting down TAVIK scheduler...\n")) << r.out;
    }
}

// A call that ends while its nodes initialise (a node asked to end it, as a
// Python node's SystemExit does) initialises no further node, in a run and
// in a single cycle.
TEST(Signals, ACallThatEndsInitialisesNoFurtherNode) {
    for (const bool single_cycle : {false, true}) {
        SimScheduler s;
        Console quiet;
        auto first = s.add("first");
        auto ending = s.add("ending");
        auto third = s.add("third");
        ending->on_init = [&] {
            s.sched.run_state.call()->end();
            return TResult<>{};
        };
        ASSERT_TRUE((single_cycle ? s.sched.tick_once() : s.sched.run_with_filter(std::nullopt, 1s)).ok());
        EXPECT_EQ(first->inits, 1) << single_cycle;
        EXPECT_EQ(ending->inits, 1) << single_cycle;
        EXPECT_EQ(third->inits, 0) << single_cycle;
        EXPECT_EQ(first->shutdowns, single_cycle ? 0 : 1) << single_cycle;
        EXPECT_EQ(ending->shutdowns, single_cycle ? 0 : 1) << single_cycle;
    }
}

TEST(Signals, CtrlCStopsARunAndHandsTheSignalBackAfterIt) {
    Shared<Ticks> shared;
    ChildRun r = run_child(
        [&] {
            // What the host interpreter would have installed.
            struct sigaction host {};
            host.sa_handler = custom_sigint;
            sigemptyset(&host.sa_mask);
            ::sigaction(SIGINT, &host, nullptr);
            set_force_terminate_delay(300ms);
            auto sched = counting_scheduler(shared);
            if (!sched->run_with_filter(std::nullopt, 15s).ok()) return 10;
            if (g_custom_sigint.load() != 0) return 11;  // the run had the signal, not the host
            // Past the force-terminate delay: the clean stop called it off.
            std::this_thread::sleep_for(800ms);
            struct sigaction now {};
            ::sigaction(SIGINT, nullptr, &now);
            if (now.sa_handler != custom_sigint) return 12;
            ::raise(SIGINT);
            return g_custom_sigint.load() == 1 ? 0 : 13;
        },
        signal_when_ticking(shared, SIGINT));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "\nCtrl+C received! Shutting down TAVIK scheduler...\n"));
    EXPECT_TRUE(contains(r.out, "Scheduler shutdown complete"));
    EXPECT_FALSE(contains(r.out, "Force terminating"));
}

TEST(Signals, CtrlCForcesTerminationWhenTheStopHangs) {
    Shared<Ticks> shared;
    ChildRun r = run_child(
        [&] {
            set_force_terminate_delay(300ms);
            auto sched = counting_scheduler(shared, [] {
                std::this_thread::sleep_for(10s);  // a shutdown that never ends in time
                return TResult<>{};
            });
            (void)sched->run_with_filter(std::nullopt, 15s);
            return 0;
        },
        signal_when_ticking(shared, SIGINT));
    EXPECT_EQ(r.status, kForcedExitStatus) << r.out << r.err;
    // The line names the node whose shutdown held the end up.
    EXPECT_TRUE(
        contains(r.out, "Force terminating - cleaning up session... (node 'counter' did not finish its shutdown)\n"))
        << r.out;
    EXPECT_FALSE(contains(r.out, "Scheduler shutdown complete"));
}

// What a run's call does once its nodes are shut down is not waited for by
// the forced exit: each step has a bound of its own. Here that step lasts
// longer than the (shortened) delay after the signal, and the process goes
// on to end as the program does: the caller's own return (as the Python
// layer's wait for the interpreter lock), or putting back the host's
// steering while another process holds the host's steering account and
// never goes on (the end waits 2 s for it, then says what stays steered).
enum class AfterTheShutdowns { CallerReturns, HostSteering };

struct SlowEndCase {
    AfterTheShutdowns step;
    int signo;
};

class SlowEndAfterTheShutdowns : public ::testing::TestWithParam<SlowEndCase> {};

TEST_P(SlowEndAfterTheShutdowns, BringsNoForcedExit) {
    const SlowEndCase c = GetParam();
    const bool steering = c.step == AfterTheShutdowns::HostSteering;
    const size_t cpus = sys::available_parallelism();
    if (steering && (cpus < 2 || cpus > 63)) GTEST_SKIP() << "needs 2 to 63 CPUs to steer an interrupt";
    FakeHost host;
    host.write("sys/devices/system/cpu/online", fmt::format("0-{}\n", cpus - 1));
    host.write("proc/irq/5/smp_affinity", fmt::format("{:x}\n", (uint64_t{1} << cpus) - 1));
    for (size_t cpu = 0; cpu < cpus; ++cpu)
        host.write(fmt::format("sys/devices/system/cpu/cpu{}/cpufreq/scaling_governor", cpu), "ondemand\n");
    Shared<Ticks> shared;
    std::unique_ptr<AccountHolder> holder;
    ChildRun r = run_child(
        [&] {
            set_force_terminate_delay(steering ? 1s : 300ms);
            auto sched = std::make_unique<Scheduler>();
            sched->platform.executor_launchers = ExecutorLaunchers::builtin(host.paths());
            if (sched->platform.capabilities) sched->platform.capabilities->memlock_ok = false;
            auto script = std::make_shared<Script>();
            script->on_tick = [&shared] { shared->ticks.fetch_add(1); };
            NodeRegistration reg(std::make_unique<ScriptedNode>("counter", script));
            if (steering) reg.rate_hz = reg.timing_rate_hz = 200.0;  // a real-time chain, pinned
            (void)reg.validate();
            sched->add_configured(std::move(reg));
            sched->open_call(CallSignals::Policy::Run);
            if (!sched->run_with_filter(std::nullopt, 30s).ok()) return 10;
            sys::print_line("run returned");
            if (!steering) std::this_thread::sleep_for(1500ms);  // the caller's slow return
            sched->close_call();
            const std::string reason = c.signo == SIGTERM ? "SIGTERM received" : "Ctrl+C received";
            if (sched->run_state.last_stop_reason() != reason) return 11;
            return script->shutdowns == 1 ? 0 : 12;
        },
        [&](pid_t pid) {
            if (!wait_for(shared->ticks, 3)) return;
            // Taken once the run has steered the host, and never let go while the run ends.
            if (steering) holder = std::make_unique<AccountHolder>(host.paths(), AccountHolder::Kind::Stuck);
            ::kill(pid, c.signo);
        });
    ASSERT_TRUE(!steering || (holder && holder->holds())) << r.out << r.err;
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_FALSE(contains(r.out, "Force terminating")) << r.out;
    const size_t shut_down = r.out.find("Shutdown node 'counter' successfully");
    const size_t returned = r.out.find("run returned");
    EXPECT_LT(shut_down, returned) << r.out;
    if (steering) {
        // The node was shut down before the end waited for the account.
        const size_t stays = r.out.find("[RT] Could not put back the steering of CPU(s) ");
        EXPECT_LT(shut_down, stays) << r.out;
        EXPECT_LT(stays, returned) << r.out;
    }
}

INSTANTIATE_TEST_SUITE_P(Signals, SlowEndAfterTheShutdowns,
                         ::testing::Values(SlowEndCase{AfterTheShutdowns::CallerReturns, SIGINT},
                                           SlowEndCase{AfterTheShutdowns::HostSteering, SIGTERM}));

// SIGTERM while the loop is stuck in a tick, where it never polls the flag:
// the process is still ended after the force-terminate delay, and what the
// run changed on the host (here, a governor and an interrupt steered for a
// real-time CPU) is put back first.
TEST(Signals, SigtermForcesTerminationWhenTheLoopHangsAndPutsTheHostBack) {
    const size_t cpus = sys::available_parallelism();
    if (cpus < 2 || cpus > 63) GTEST_SKIP() << "needs 2 to 63 CPUs to steer an interrupt";
    FakeHost host;
    const std::string all = fmt::format("{:x}\n", (uint64_t{1} << cpus) - 1);
    host.write("sys/devices/system/cpu/online", fmt::format("0-{}\n", cpus - 1));
    host.write("proc/irq/5/smp_affinity", all);
    const std::string governor = fmt::format("sys/devices/system/cpu/cpu{}/cpufreq/scaling_governor", cpus - 1);
    host.write(governor, "ondemand\n");
    Shared<Ticks> shared;
    ChildRun r = run_child(
        [&] {
            set_force_terminate_delay(300ms);
            auto steering = HostSteering::acquire({cpus - 1}, host.paths(), false);
            if (host.read(governor) != "performance") return 10;
            auto sched = std::make_unique<Scheduler>();
            sched->settings.verbose = false;
            auto script = std::make_shared<Script>();
            script->on_tick = [&shared] {
                if (shared->ticks.fetch_add(1) >= 2) std::this_thread::sleep_for(15s);  // stuck from the third
            };
            NodeRegistration reg(std::make_unique<ScriptedNode>("stuck", script));
            (void)reg.validate();
            sched->add_configured(std::move(reg));
            (void)sched->run_with_filter(std::nullopt, 15s);
            return 0;
        },
        signal_when_ticking(shared, SIGTERM));
    EXPECT_EQ(r.status, kForcedTermExitStatus) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "Force terminating - cleaning up session...\n"));
    EXPECT_EQ(host.read(governor), "ondemand\n");
    EXPECT_EQ(host.read("proc/irq/5/smp_affinity"), all);
}

// Two signals, the second 50 ms after the first, during a node's init;
// another node's shutdown never returns, so both forced exits are due at
// once (after that init returned). The process ends with the first signal's
// status and one "Force terminating" line, whichever forced exit comes first.
class TwoSignals : public ::testing::TestWithParam<std::pair<int, int>> {};

TEST_P(TwoSignals, TheForcedExitGivesTheFirstOnesStatusOnce) {
    const auto [first, second] = GetParam();
    for (int round = 0; round < 4; ++round) {
        ChildRun r = run_child([first, second] {
            set_force_terminate_delay(300ms);
            std::vector<std::shared_ptr<Script>> scripts;
            auto sched = three_nodes(scripts);
            scripts[0]->on_shutdown = [] {
                std::this_thread::sleep_for(15s);
                return TResult<>{};
            };
            scripts[1]->on_init = [first, second] {
                ::raise(first);
                std::this_thread::sleep_for(50ms);
                ::raise(second);
                std::this_thread::sleep_for(200ms);
                return TResult<>{};
            };
            (void)sched->run_with_filter(std::nullopt, 15s);
            return 0;
        });
        EXPECT_EQ(r.status, 128 + first) << round << r.out << r.err;
        EXPECT_EQ(count_of(r.out, "Force terminating - cleaning up session..."), 1u) << round << r.out;
    }
}

INSTANTIATE_TEST_SUITE_P(Signals, TwoSignals,
                         ::testing::Values(std::pair{SIGINT, SIGTERM}, std::pair{SIGTERM, SIGINT}));

// A run goes on on a thread of its own while this thread forks children and
// sends each a signal at once: each child has the disposition it had before
// the run (the default ends it), and the signal never reaches the run.
class SignalToAForkChild : public ::testing::TestWithParam<int> {};

TEST_P(SignalToAForkChild, IsTheChildsAndNeverTheRuns) {
    const int signo = GetParam();
    ChildRun r = run_child([signo] {
        Shared<Ticks> shared;
        auto sched = counting_scheduler(shared);
        std::thread run([&] { (void)sched->run_with_filter(std::nullopt, 60s); });
        if (!wait_for(shared->ticks, 3)) return 10;
        int code = 0;
        for (int i = 0; i < 20 && code == 0; ++i) {
            const pid_t child = ::fork();
            if (child == 0) {
                std::this_thread::sleep_for(20s);
                ::_exit(7);
            }
            ::kill(child, signo);
            int status = 0;
            ::waitpid(child, &status, 0);
            if (!WIFSIGNALED(status) || WTERMSIG(status) != signo) code = 11;
        }
        if (code == 0 && !sched->run_state.is_running()) code = 12;
        sched->run_state.stop();
        run.join();
        return code;
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_FALSE(contains(r.out, "received! Shutting down")) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalToAForkChild, ::testing::Values(SIGINT, SIGTERM));

std::atomic<int> g_library_handler{0};
extern "C" void library_handler(int) { g_library_handler.fetch_add(1); }

// What a C library does with a signal: installs a handler of its own,
// keeping the disposition it found, and puts that one back later.
struct Library {
    int signo;
    struct sigaction found {};
    void install() {
        struct sigaction own {};
        own.sa_handler = library_handler;
        sigemptyset(&own.sa_mask);
        (void)::sigaction(signo, &own, &found);
    }
    void put_back() { (void)::sigaction(signo, &found, nullptr); }
};

struct LibraryCase {
    int signo;
    bool programs_handler;  // the program's handler before the runs, else the default disposition
    const char* when;       // when the library installs its handler and puts back what it found
};

class LibraryAroundRuns : public ::testing::TestWithParam<LibraryCase> {};

// After the runs the signal has the program's latest setting: the library's
// handler where it was installed during a run and is still there; where the
// library put back what it found, that setting, and the run's handler it
// may have found acts as the setting the run found (the program's handler
// is called, the default disposition ends the process by the signal).
TEST_P(LibraryAroundRuns, LeaveTheProgramsLatestSetting) {
    const LibraryCase c = GetParam();
    const std::string when = c.when;
    ChildRun r = run_child([&]() -> int {
        if (c.programs_handler) {
            struct sigaction host {};
            host.sa_handler = custom_sigint;
            sigemptyset(&host.sa_mask);
            ::sigaction(c.signo, &host, nullptr);
        }
        Library library{c.signo};
        if (when == "before, put back in the run") library.install();
        auto sched = std::make_unique<Scheduler>();
        sched->settings.verbose = false;
        auto script = std::make_shared<Script>();
        script->on_init = [&] {
            if (script->inits == 1 && when != "before, put back in the run") library.install();
            if (script->inits == 2 && when == "in the first run, put back in the second") library.put_back();
            return TResult<>{};
        };
        script->on_tick = [&] {
            if (when == "before, put back in the run") library.put_back();
            sched->run_state.stop();
        };
        NodeRegistration reg(std::make_unique<ScriptedNode>("library_user", script));
        (void)reg.validate();
        sched->add_configured(std::move(reg));
        const int runs = when.find("second") != std::string::npos ? 2 : 1;
        for (int run = 0; run < runs; ++run) {
            if (!sched->run_with_filter(std::nullopt, 15s).ok()) return 10;
        }
        struct sigaction now {};
        ::sigaction(c.signo, nullptr, &now);
        const bool librarys = (now.sa_flags & SA_SIGINFO) == 0 && now.sa_handler == library_handler;
        // The library's handler stays where it installed it during a run.
        if (librarys != (when.find("in the run") == 0 || when.find("in the first run, put back after") == 0)) return 11;
        if (when.find("put back after") != std::string::npos) library.put_back();
        ::raise(c.signo);
        if (when == "in the run, kept") return g_library_handler == 1 && g_custom_sigint == 0 ? 0 : 12;
        return g_library_handler == 0 && g_custom_sigint == 1 ? 0 : 13;
    });
    const bool ended_by_signal = !c.programs_handler && std::string(c.when) != "in the run, kept";
    EXPECT_EQ(r.status, ended_by_signal ? 128 + c.signo : 0) << r.out << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Signals, LibraryAroundRuns,
    ::testing::ValuesIn([] {
        std::vector<LibraryCase> cases;
        for (const int signo : {SIGINT, SIGTERM}) {
            for (const bool programs : {false, true}) {
                for (const char* when : {"in the run, put back after it", "before, put back in the run",
                                         "in the run, kept", "in the first run, put back after the second",
                                         "in the first run, put back in the second"}) {
                    cases.push_back(LibraryCase{signo, programs, when});
                }
            }
        }
        return cases;
    }()),
    [](const auto& info) {
        std::string name = fmt::format("{}_{}_{}", info.param.signo == SIGINT ? "SIGINT" : "SIGTERM",
                                       info.param.programs_handler ? "handler" : "default", info.param.when);
        for (char& ch : name) {
            if (std::isalnum(static_cast<unsigned char>(ch)) == 0) ch = '_';
        }
        return name;
    });

std::atomic<int> g_numbered_calls[24]{};
template <size_t N>
void numbered_handler(int) {
    g_numbered_calls[N].fetch_add(1);
}
template <size_t... N>
std::array<void (*)(int), sizeof...(N)> numbered_handlers(std::index_sequence<N...>) {
    return {&numbered_handler<N>...};
}

// More different settings than the runs have handlers to stand for them: a
// run after each of 24 handlers the program installs in turn, each kept by a
// library installed during the run and put back after it. Each put back
// acts as the handler its own run found.
TEST(Signals, EveryRunsHandlerActsAsWhatItsRunFound) {
    ChildRun r = run_child([]() -> int {
        const auto handlers = numbered_handlers(std::make_index_sequence<24>{});
        Library library{SIGTERM};
        auto sched = std::make_unique<Scheduler>();
        sched->settings.verbose = false;
        auto script = std::make_shared<Script>();
        script->on_init = [&] {
            library.install();
            return TResult<>{};
        };
        script->on_tick = [&] { sched->run_state.stop(); };
        NodeRegistration reg(std::make_unique<ScriptedNode>("library_user", script));
        (void)reg.validate();
        sched->add_configured(std::move(reg));
        for (size_t n = 0; n < handlers.size(); ++n) {
            struct sigaction own {};
            own.sa_handler = handlers[n];
            sigemptyset(&own.sa_mask);
            ::sigaction(SIGTERM, &own, nullptr);
            if (!sched->run_with_filter(std::nullopt, 15s).ok()) return 10;
            library.put_back();
            ::raise(SIGTERM);
            for (size_t m = 0; m < handlers.size(); ++m) {
                if (g_numbered_calls[m] != (m == n ? 1 : 0)) return 11;
            }
            g_numbered_calls[n] = 0;
        }
        return g_library_handler == 0 ? 0 : 12;
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// A process whose main thread ends (as a fork() child's only thread ends when
// it was one of its parent's threading.Thread threads) once it has had the
// runtime start a thread that waits for work: the signal thread of a run it
// made on another thread, the executors' line drain, or the export thread of
// a telemetry manager it keeps. The process ends once its main thread has.
class EndOfTheProgramsThreads : public ::testing::TestWithParam<const char*> {};

TEST_P(EndOfTheProgramsThreads, EndsTheProcess) {
    const std::string kind = GetParam();
    ChildRun r = run_child(
        [&kind]() -> int {
            if (kind == "signal thread") {
                Shared<Ticks> shared;
                auto sched = counting_scheduler(shared);
                std::thread run([&] { (void)sched->run_with_filter(std::nullopt, 100ms); });
                run.join();
            } else if (kind == "line drain") {
                start_rt_diag_drain();
            } else {
                (void)new TelemetryManager(TelemetryEndpoint::from_string("http://127.0.0.1:9/metrics"), 1000);
            }
            std::fflush(nullptr);
            // This thread ends, and only it: no unwinding, no exit().
            ::syscall(SYS_exit, 0);
            return 1;
        },
        {}, 20s);
    EXPECT_EQ(r.status, 0) << kind << r.out << r.err;
}

INSTANTIATE_TEST_SUITE_P(Signals, EndOfTheProgramsThreads, ::testing::Values("signal thread", "line drain", "telemetry export"));

struct ChildPid {
    std::atomic<int> pid{0};
};

TEST(CrashReport, ANodeFailureWritesTheReportOnce) {
    ChildRun r = run_child([] {
        SimScheduler s;
        s.sched.settings.name = "crashy";
        int n = 0;
        auto bad = s.add("wheel");
        bad->on_tick = [&n] { throw std::runtime_error("wheel jammed " + std::to_string(++n)); };
        if (!s.sched.run_with_filter(std::nullopt, 30ms).ok()) return 10;
        const NodeInfo& info = *s.sched.nodes.at(0).info;
        std::printf("failed ticks: %llu of %d\n", static_cast<unsigned long long>(info.metrics.failed_ticks), n);
        return 0;
    });
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::filesystem::path report = crash_report_path(r.pid);
    ASSERT_TRUE(std::filesystem::exists(report));
    EXPECT_EQ(std::filesystem::status(report).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    const std::vector<std::string> lines = lines_of(read_file(report));
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(lines[0], "=== TAVIK Crash Report ===");
    EXPECT_EQ(lines[1], "Scheduler: crashy");
    EXPECT_EQ(lines[2], "PID: " + std::to_string(r.pid));
    EXPECT_EQ(lines[3], "Thread: main");
    EXPECT_EQ(lines[4].rfind("Location: ", 0), 0u);
    EXPECT_TRUE(contains(lines[4], "node_tick.cpp:"));
    // Named from the repository's top, not from where the build ran.
    EXPECT_EQ(lines[4].rfind("Location: src/scheduling/run/node_tick.cpp:", 0), 0u) << lines[4];
    EXPECT_EQ(lines[5], "Panic: wheel jammed 1");  // later failures do not overwrite it
    EXPECT_EQ(lines[6], "Blackbox flushed: false");
    EXPECT_EQ(lines[7], "===========================");
    // Standard error has the first report in full; the failures that follow
    // within the second are only counted, and each is logged once at most.
    EXPECT_TRUE(contains(r.err, "Panic: wheel jammed 1\n"));
    EXPECT_FALSE(contains(r.err, "Panic: wheel jammed 2\n"));
    EXPECT_EQ(count_of(r.err, "=== TAVIK Crash Report ==="), 1u) << r.err;
    EXPECT_EQ(count_of(r.err, "Node panicked: wheel jammed"), 1u) << r.err;
    EXPECT_EQ(count_of(r.out, "Node 'wheel' panicked during execution"), 1u) << r.out;
    EXPECT_EQ(count_of(r.out, " Node 'wheel' failed: "), 1u) << r.out;
    // Nothing lost from the counters.
    EXPECT_TRUE(contains(r.out, "failed ticks: 3 of 3\n")) << r.out;
    std::filesystem::remove(report);
}

// A failure that knows where the node's own code failed (a Python node's
// exception) is reported there, not where the runtime captured it.
TEST(CrashReport, AFailureOfNodeCodeNamesItsOwnLocation) {
    ChildRun r = run_child([] {
        SimScheduler s;
        auto bad = s.add("wheel");
        bad->on_tick = [] { throw NodeCodeFailure("ValueError: wheel jammed", "robot/wheel.py:12:5"); };
        return s.sched.run_with_filter(std::nullopt, 30ms).ok() ? 0 : 10;
    });
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::filesystem::path report = crash_report_path(r.pid);
    const std::vector<std::string> lines = lines_of(read_file(report));
    ASSERT_EQ(lines.size(), 8u) << read_file(report);
    EXPECT_EQ(lines[4], "Location: robot/wheel.py:12:5");
    EXPECT_EQ(lines[5], "Panic: ValueError: wheel jammed");
    std::filesystem::remove(report);
}

// One more failure of a node: the first in full, then one summary line a
// second at most, covering the failures since the last line.
TEST(CrashReport, AFailingNodeIsReportedInFullOnceThenSummarisedEverySecond) {
    struct Step {
        uint64_t at_ms;
        FailureEcho echo;
        uint64_t unreported_after;
    };
    const Step steps[] = {{0, FailureEcho::Full, 0},       {100, FailureEcho::Quiet, 1},  {900, FailureEcho::Quiet, 2},
                          {1000, FailureEcho::Summary, 0}, {1500, FailureEcho::Quiet, 1}, {3000, FailureEcho::Summary, 0},
                          {3001, FailureEcho::Quiet, 1}};
    FailureRhythm rhythm;
    for (const Step& step : steps) {
        EXPECT_EQ(next_failure_echo(rhythm, 5'000'000'000ull + step.at_ms * 1'000'000), step.echo) << step.at_ms;
        EXPECT_EQ(rhythm.unreported, step.unreported_after) << step.at_ms;
        EXPECT_EQ(rhythm.latest, step.echo);
    }
}

// A report keeps the whole failure text, however long, in the file and on
// standard error.
TEST(CrashReport, AHugeFailureTextIsKeptWhole) {
    std::string accented = "x";
    for (int i = 0; i < (1 << 19); ++i) accented += "\xC3\xA9";
    for (const std::string& huge : {std::string(1 << 20, 'x') + "END", accented + "END"}) {
        ChildRun r = run_child([&] {
            SimScheduler s;
            auto bad = s.add("huge");
            bad->on_tick = [&] { throw std::runtime_error(huge); };
            return s.sched.run_with_filter(std::nullopt, 10ms).ok() ? 0 : 10;
        });
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        const std::filesystem::path report = crash_report_path(r.pid);
        const std::string text = read_file(report);
        EXPECT_TRUE(contains(text, "Panic: " + huge + "\n")) << text.substr(text.size() - 200);
        EXPECT_TRUE(contains(r.err, "Panic: " + huge + "\n")) << r.err.substr(0, 200);
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 8);
        std::filesystem::remove(report);
    }
}

TEST(CrashReport, UncaughtExceptionsAreReportedBeforeTheProcessEnds) {
    ChildRun r = run_child([] {
        const struct rlimit no_core {0, 0};
        ::setrlimit(RLIMIT_CORE, &no_core);  // the abort leaves no core file
        SimScheduler s;
        s.sched.settings.name = "doomed";
        s.add("idle");
        (void)s.sched.run_with_filter(std::nullopt, 10ms);
        std::thread([] {
            sys::set_current_thread_name("tavik-test-worker");
            throw std::runtime_error("boom");
        }).join();
        return 0;
    });
    EXPECT_EQ(r.status, 128 + SIGABRT) << r.out << r.err;
    const std::string report = read_file(crash_report_path(r.pid));
    EXPECT_TRUE(contains(report, "Scheduler: doomed\n"));
    EXPECT_TRUE(contains(report, "Thread: tavik-test-worker\n"));
    EXPECT_TRUE(contains(report, "Location: <unknown>:0:0\n"));
    EXPECT_TRUE(contains(report, "Panic: boom\n"));
    std::filesystem::remove(crash_report_path(r.pid));
}

// Reports of this process go to standard error (its file is created once).
// The black box is said flushed only when its records are in its log: not by
// the report that found it busy.
TEST(CrashReport, ThreadNamesPayloadsAndABusyBlackBox) {
    test::TempDir tmp("tavik_crash_box");
    auto box = std::make_shared<SharedBlackBox>(BlackBox(1).with_path(tmp.path()));
    box->record(bbe::Custom{"before", "the failures"});
    set_crash_report_context("sched", box);
    Console console;
    std::thread([] { (void)catch_panic([] { throw 42; }); }).join();
    std::thread([] {
        sys::set_current_thread_name("tavik-compute-3");
        (void)catch_panic([] { throw std::runtime_error("bad input"); });
    }).join();
    // The lock is held here: the failing thread neither flushes nor waits.
    box->with([](BlackBox&) { std::thread([] { (void)catch_panic([] { throw 1; }); }).join(); });
    console.take();
    const auto& e = console.err;
    EXPECT_NE(std::find(e.begin(), e.end(), "Thread: <unnamed>"), e.end());
    EXPECT_NE(std::find(e.begin(), e.end(), "Panic: unknown panic payload"), e.end());
    EXPECT_NE(std::find(e.begin(), e.end(), "Thread: tavik-compute-3"), e.end());
    EXPECT_NE(std::find(e.begin(), e.end(), "Panic: bad input"), e.end());
    EXPECT_EQ(std::count(e.begin(), e.end(), "Blackbox flushed: true"), 2);
    EXPECT_EQ(std::count(e.begin(), e.end(), "Blackbox flushed: false"), 1);
    EXPECT_EQ(std::count(e.begin(), e.end(), "Scheduler: sched"), 3);
    EXPECT_TRUE(contains(read_file(tmp.path() / "blackbox.wal"), "the failures"));
    std::filesystem::remove(crash_report_path(::getpid()));
}

// A black box kept in memory only has no records in a file: never said
// flushed.
TEST(CrashReport, ABlackBoxWithoutALogIsNotSaidFlushed) {
    auto box = std::make_shared<SharedBlackBox>(BlackBox(1));
    set_crash_report_context("sched", box);
    Console console;
    std::thread([] { (void)catch_panic([] { throw 7; }); }).join();
    console.take();
    const auto& e = console.err;
    EXPECT_EQ(std::count(e.begin(), e.end(), "Blackbox flushed: false"), 1);
    EXPECT_EQ(std::count(e.begin(), e.end(), "Blackbox flushed: true"), 0);
    std::filesystem::remove(crash_report_path(::getpid()));
}

TEST(CrashReport, Format) {
    EXPECT_EQ(format_crash_report("s", 42, "main", "a.cpp:1:2", "oops", true),
              "=== TAVIK Crash Report ===\nScheduler: s\nPID: 42\nThread: main\nLocation: a.cpp:1:2\nPanic: oops\n"
              "Blackbox flushed: true\n===========================\n");
    // Eight lines whatever the texts hold: a panic of several lines (a Python
    // traceback) keeps them on its one line, and no text forges a line.
    EXPECT_EQ(format_crash_report("s\nPID: 1", 42, "main", "<string>:7:21",
                                  "ValueError: boom\n  File \"<string>\", line 7, in tick\n    raise X\n\x1b[2J", false),
              "=== TAVIK Crash Report ===\nScheduler: s\\x0aPID: 1\nPID: 42\nThread: main\nLocation: <string>:7:21\n"
              "Panic: ValueError: boom | File \"<string>\", line 7, in tick | raise X | \\x1b[2J\n"
              "Blackbox flushed: false\n===========================\n");
    // Bytes that are not UTF-8 (a thread's name, a path in a C++ failure) and
    // characters that break lines elsewhere are escaped, every text kept.
    EXPECT_EQ(format_crash_report("s\xE2\x80\xA8Thread: x", 42, "w\xFF", "dir\xFF/x.py:3:5",
                                  std::string("no such file: dir\xFF/a\0b", 22), false),
              "=== TAVIK Crash Report ===\nScheduler: s\\u2028Thread: x\nPID: 42\nThread: w\\xff\n"
              "Location: dir\\xff/x.py:3:5\nPanic: no such file: dir\\xff/a\\x00b\n"
              "Blackbox flushed: false\n===========================\n");
    // A name is shown as it is written, blanks at either end included.
    EXPECT_EQ(format_crash_report("  a\nb  ", 42, " w\t", "x.py:1:1", "boom", false),
              "=== TAVIK Crash Report ===\nScheduler:   a\\x0ab  \nPID: 42\nThread:  w\\x09\nLocation: x.py:1:1\n"
              "Panic: boom\nBlackbox flushed: false\n===========================\n");
}

}  // namespace
}  // namespace tavik
