// A handler another thread installs while a run puts its own in place: the
// run sets that handler aside, and the last call to leave puts it back
// itself. This executable stands in for the C library's sigaction(), so
// that such a handler lands exactly between the run's look at the signal
// and its change of it.
#include <dlfcn.h>
#include <signal.h>

#include <atomic>

#include <gtest/gtest.h>

#include "scheduling/run/call_signals.hpp"
#include "scheduling/run/signal_handling.hpp"

namespace {

using Sigaction = int (*)(int, const struct sigaction*, struct sigaction*);

// The signal whose next change to a handler taking SA_SIGINFO (the run's) is
// preceded by another thread's handler; 0 while none is.
std::atomic<int> g_cut_in{0};

void other_threads_handler(int) {}

}  // namespace

extern "C" int sigaction(int signo, const struct sigaction* act, struct sigaction* old) noexcept {
    static const auto real = reinterpret_cast<Sigaction>(::dlsym(RTLD_NEXT, "sigaction"));
    int armed = signo;
    if (act && (act->sa_flags & SA_SIGINFO) != 0 && g_cut_in.compare_exchange_strong(armed, 0)) {
        struct sigaction other {};
        other.sa_handler = other_threads_handler;
        sigemptyset(&other.sa_mask);
        (void)real(signo, &other, nullptr);
    }
    return real(signo, act, old);
}

namespace tavik {
namespace {

class HandlerInstalledMidHold : public ::testing::TestWithParam<int> {};

TEST_P(HandlerInstalledMidHold, IsSetAsideAndPutBackItself) {
    const int signo = GetParam();
    struct sigaction before {};
    ASSERT_EQ(::sigaction(signo, nullptr, &before), 0);
    g_cut_in = signo;
    {
        std::shared_ptr<CallSignals> call = CallSignals::open(CallSignals::Policy::Run, nullptr);
        ASSERT_EQ(g_cut_in.load(), 0);  // the other thread's handler came in between
        EXPECT_TRUE(runs_hold_signal(signo));
        EXPECT_TRUE(runs_handler_in_place(signo));
        call->close();
    }
    struct sigaction after {};
    ASSERT_EQ(::sigaction(signo, nullptr, &after), 0);
    EXPECT_FALSE(runs_hold_signal(signo));
    EXPECT_FALSE(runs_handler_in_place(signo));
    EXPECT_EQ(after.sa_flags & SA_SIGINFO, 0);
    EXPECT_EQ(after.sa_handler, &other_threads_handler);
    (void)::sigaction(signo, &before, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Signals, HandlerInstalledMidHold, ::testing::Values(SIGINT, SIGTERM));

}  // namespace
}  // namespace tavik
