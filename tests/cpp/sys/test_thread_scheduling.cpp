// A thread the runtime starts keeps the scheduling of the program's threads,
// and a fork() child forked on it starts with that, whatever the thread made
// of its own since - also a thread started by another of the runtime's that
// had changed its own. Here the threads pin themselves to one CPU (which needs
// no privilege) and raise their niceness; the program's thread keeps its CPUs.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include "support/test_env.hpp"
#include "sys/owned_thread.hpp"
#include "sys/thread_scheduling.hpp"

namespace tavik::test {
namespace {

// Pins the calling thread to the last CPU it may use and raises its niceness.
void make_its_own(const sys::ThreadScheduling& program) {
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int c = CPU_SETSIZE - 1; c >= 0; --c) {
        if (!CPU_ISSET(c, &program.cpus)) continue;
        CPU_SET(c, &one);
        break;
    }
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    ASSERT_EQ(::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), program.nice + 3), 0);
}

// Forks on the calling thread: 0 when the child's thread has the CPUs of
// `program` (and its niceness, where this process may lower it again).
int fork_and_compare(const sys::ThreadScheduling& program) {
    const bool may_lower = ::geteuid() == 0;
    const pid_t child = ::fork();
    if (child == 0) {
        const sys::ThreadScheduling now = sys::this_thread_scheduling();
        int differs = 0;
        if (!now.cpus_known || !CPU_EQUAL(&now.cpus, &program.cpus)) differs |= 1;
        if (may_lower && now.nice != program.nice) differs |= 2;
        ::_exit(differs);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return 100;
    return WEXITSTATUS(status);
}

struct ForkOnARuntimeThread : testing::TestWithParam<bool> {};

TEST_P(ForkOnARuntimeThread, TheChildStartsAsTheProgramsThreads) {
    const bool nested = GetParam();
    const sys::ThreadScheduling program = sys::this_thread_scheduling();
    ASSERT_TRUE(program.cpus_known);
    if (CPU_COUNT(&program.cpus) < 2) GTEST_SKIP() << "needs two CPUs";
    std::atomic<int> answer{-1};
    sys::OwnedThread outer([&] {
        make_its_own(program);
        if (!nested) {
            answer = fork_and_compare(program);
            return;
        }
        // A thread the runtime starts from its own thread, which took a CPU
        // of its own: it keeps what the program's threads have all the same.
        sys::OwnedThread inner([&] {
            make_its_own(program);
            answer = fork_and_compare(program);
        });
        inner.join();
    });
    outer.join();
    EXPECT_EQ(answer.load(), 0) << "1: CPUs, 2: niceness differ from the program's";
    // The program's own thread keeps what it set for itself.
    const sys::ThreadScheduling after = sys::this_thread_scheduling();
    EXPECT_TRUE(CPU_EQUAL(&after.cpus, &program.cpus));
}

// A thread the runtime starts from one of its own that took a CPU and a
// niceness of its own begins as the program's threads do.
TEST(StartedOnARuntimeThread, BeginsAsTheProgramsThreads) {
    const sys::ThreadScheduling program = sys::this_thread_scheduling();
    ASSERT_TRUE(program.cpus_known);
    if (CPU_COUNT(&program.cpus) < 2) GTEST_SKIP() << "needs two CPUs";
    const bool may_lower = ::geteuid() == 0;
    std::atomic<int> differs{-1};
    sys::OwnedThread outer([&] {
        make_its_own(program);
        sys::OwnedThread inner([&] {
            const sys::ThreadScheduling now = sys::this_thread_scheduling();
            differs = (!now.cpus_known || !CPU_EQUAL(&now.cpus, &program.cpus) ? 1 : 0) |
                      (may_lower && now.nice != program.nice ? 2 : 0);
        });
        inner.join();
    });
    outer.join();
    EXPECT_EQ(differs.load(), 0) << "1: CPUs, 2: niceness differ from the program's";
}

INSTANTIATE_TEST_SUITE_P(Starters, ForkOnARuntimeThread, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& p) {
                             return p.param ? "StartedByARuntimeThread" : "StartedByTheProgram";
                         });

}  // namespace
}  // namespace tavik::test
