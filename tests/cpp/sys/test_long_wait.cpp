// A wait that lasts gives up what its thread holds through the hooks, once,
// and takes it back when it ends; a thread that keeps everything gives up
// nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "sys/long_wait.hpp"

namespace tavik::sys {
namespace {

int g_let_go = 0;
int g_taken_back = 0;
int g_token = 0;

void* count_let_go() noexcept {
    ++g_let_go;
    return &g_token;
}
void count_take_back(void* token) noexcept {
    if (token == &g_token) ++g_taken_back;
}

TEST(LongWait, GivesUpOnceAfterAFewMillisecondsAndTakesBackAtItsEnd) {
    struct Case {
        const char* name;
        bool keep;
        int given_up;
    };
    const Case cases[] = {{"a thread that may give up", false, 1}, {"a thread that keeps everything", true, 0}};
    set_long_wait_hooks(LongWaitHooks{count_let_go, count_take_back});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_let_go = g_taken_back = 0;
        {
            std::optional<KeepDuringLongWaits> keep;
            if (c.keep) keep.emplace();
            LongWait wait;
            wait.waited();
            EXPECT_EQ(g_let_go, 0);  // a wait that has just begun keeps everything
            std::this_thread::sleep_for(kLongWaitAfter + std::chrono::milliseconds(1));
            wait.waited();
            wait.waited();
            EXPECT_EQ(g_let_go, c.given_up);
            EXPECT_EQ(g_taken_back, 0);
        }
        EXPECT_EQ(g_taken_back, c.given_up);
    }
    set_long_wait_hooks(LongWaitHooks{});
}

}  // namespace
}  // namespace tavik::sys
