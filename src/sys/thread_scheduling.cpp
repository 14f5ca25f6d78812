#include "sys/thread_scheduling.hpp"

#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sys/fork_safe.hpp"
#include "sys/process_wide.hpp"

namespace tavik::sys {

namespace {

// What the calling thread keeps (keep_program_scheduling); a thread of the
// program keeps nothing. Plain data: no initialisation on a thread's first
// use, and a fork() child's thread has its copy.
constinit thread_local ThreadScheduling t_program{};
constinit thread_local bool t_kept = false;

bool same_cpus(const cpu_set_t& a, const cpu_set_t& b) noexcept { return CPU_EQUAL(&a, &b); }

// The fork step that gives the child's thread what the program's threads
// have, when the thread that forked is one the runtime started. It runs
// before fork() returns in the child, so the child's own code, and every
// thread it starts, runs as the program's threads do.
struct ForkStep final : ForkHook {
    ForkStep() { join_forks(); }
    void in_child() noexcept override {
        if (t_kept) take_thread_scheduling(t_program);
    }
};

void join_fork_step() noexcept {
    static constinit ProcessWide<ForkStep> step;
    try {
        (void)step.get();
    } catch (...) {
        // Out of memory: children forked on this thread keep its scheduling.
    }
}

}  // namespace

ThreadScheduling this_thread_scheduling() noexcept {
    ThreadScheduling s;
    const int policy = ::sched_getscheduler(0);
    sched_param param{};
    if (policy >= 0 && ::sched_getparam(0, &param) == 0) {
        s.policy = policy;
        s.priority = param.sched_priority;
    }
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
    if (errno == 0) s.nice = nice;
    const int slack = ::prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
    if (slack > 0) s.timer_slack = static_cast<unsigned long>(slack);
    s.cpus_known = ::sched_getaffinity(0, sizeof s.cpus, &s.cpus) == 0;
    return s;
}

void take_thread_scheduling(const ThreadScheduling& s) noexcept {
    const ThreadScheduling now = this_thread_scheduling();
    if (now.policy != s.policy || now.priority != s.priority) {
        sched_param param{};
        param.sched_priority = s.priority;
        (void)::sched_setscheduler(0, s.policy, &param);
    }
    if (now.nice != s.nice) (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), s.nice);
    if (s.cpus_known && (!now.cpus_known || !same_cpus(now.cpus, s.cpus))) {
        (void)::sched_setaffinity(0, sizeof s.cpus, &s.cpus);
    }
    if (s.timer_slack != 0 && now.timer_slack != s.timer_slack) {
        (void)::prctl(PR_SET_TIMERSLACK, s.timer_slack, 0, 0, 0);
    }
}

ThreadScheduling program_scheduling() noexcept { return t_kept ? t_program : this_thread_scheduling(); }

void keep_program_scheduling(const ThreadScheduling& s) noexcept {
    join_fork_step();
    t_program = s;
    t_kept = true;
}

}  // namespace tavik::sys
