// The cached process id follows fork(): a child sees its own pid, not the
// parent's cached one.
#include <gtest/gtest.h>
#include <unistd.h>

#include "support/test_env.hpp"
#include "sys/current_pid.hpp"

namespace tavik::sys {
namespace {

TEST(CurrentPid, CachedAndResetInForkedChildren) {
    EXPECT_EQ(current_pid(), ::getpid());
    EXPECT_EQ(current_pid(), ::getpid());
    const pid_t parent = current_pid();
    const int status = test::run_in_child([&] {
        if (current_pid() == parent) return 1;
        if (current_pid() != ::getpid()) return 2;
        // A grandchild too.
        return test::run_in_child([] { return current_pid() == ::getpid() ? 0 : 3; });
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(current_pid(), parent);
}

}  // namespace
}  // namespace tavik::sys
