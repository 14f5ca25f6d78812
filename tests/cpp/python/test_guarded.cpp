// The binding kit's guarded values (a scheduler's slot, a node's record) are
// safe across fork(): a child takes the lock of one it inherited at once,
// whatever the parent's threads held at the fork.
#include <gtest/gtest.h>

#include "python/kit/guarded.hpp"
#include "support/test_env.hpp"

namespace {

using namespace tavik;

TEST(KitGuarded, AForkChildTakesTheLockWhateverTheParentsThreadsHeld) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's allocator is not safe across fork()";
#endif
    // No Python code runs here: the paths taken (no poisoned lock) never
    // touch the interpreter.
    py::Guarded<long> value(0);
    const test::ForkTally tally = test::fork_beside_busy_threads(
        4, [&](int) { (void)value.with([](long& v) { ++v; }, true); }, 1000,
        [&] {
            long seen = -1;
            const bool ok = value.with([&](long& v) { seen = ++v; }, true);
            return ok && seen > 0 ? 0 : 1;
        });
    EXPECT_EQ(tally.forks, 1000);
    EXPECT_EQ(tally.hung, 0);
    EXPECT_EQ(tally.failed, 0);
}

}  // namespace
