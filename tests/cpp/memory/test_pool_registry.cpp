// The pool registry: name to pool id, one pool object per name per process,
// the standard geometry, a file another program finishes while a call waits
// for it, the error when neither open nor create works, and the rate limit
// of the unusable-pool report.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include "memory/image.hpp"
#include "memory/pause_points.hpp"
#include "memory/pool_registry.hpp"
#include "pool_fixture.hpp"
#include "support/test_env.hpp"

namespace tavik {
namespace {

TEST(PoolRegistry, PoolIdsFollowFnv1a) {
    EXPECT_EQ(pool_id_for_name("abc"), 440920331u);
    EXPECT_EQ(pool_id_for_name(""), 2166136261u);
    EXPECT_EQ(pool_id_for_name(kGlobalPoolName), pool_id_for_name("__tavik_global__"));
}

TEST(PoolRegistry, OneObjectPerNameAndTheStandardGeometry) {
    auto a = get_or_create_pool("abc");
    ASSERT_TRUE(a) << test::error_text(a);
    EXPECT_EQ((*a)->pool_id(), 440920331u);
    EXPECT_EQ(std::filesystem::path((*a)->path()).filename(), "tensor_pool_440920331");
    EXPECT_EQ((*a)->pool_size(), 1ull << 30);
    EXPECT_EQ((*a)->max_slots(), 1024u);
    EXPECT_EQ((*a)->slot_alignment(), 64u);
    // The second call touches no file: even a removed file does not matter.
    std::filesystem::remove((*a)->path());
    auto b = get_or_create_pool("abc");
    ASSERT_TRUE(b);
    EXPECT_EQ(a->get(), b->get());
}

TEST(PoolRegistry, ExistingFileKeepsItsGeometry) {
    const std::string name = test::unique_name("registry_geometry");
    const uint32_t id = pool_id_for_name(name);
    auto made = test::small_pool(8192, 4, id);
    ASSERT_TRUE(made);
    auto p = get_or_create_pool(name);
    ASSERT_TRUE(p);
    EXPECT_NE(p->get(), made.get());
    EXPECT_EQ((*p)->max_slots(), 4u);
    EXPECT_EQ((*p)->pool_size(), 8192u);
    // Its refusals advise as a topic's pool, whose size the program cannot set.
    EXPECT_EQ((*p)->role(), PoolRole::Topic);
    EXPECT_EQ(made->role(), PoolRole::Numbered);
}

TEST(PoolRegistry, NeitherOpenNorCreateIsAnErrorAndNotCached) {
    const std::string name = test::unique_name("registry_broken");
    const uint32_t id = pool_id_for_name(name);
    // A file of another geometry whose header is corrupt: open refuses the
    // header, create refuses the size.
    auto made = test::small_pool(4096, 4, id);
    ASSERT_TRUE(made);
    const_cast<PoolHeader&>(made->slots().header()).version = kPoolVersion + 1;
    auto p = get_or_create_pool(name);
    ASSERT_FALSE(p);
    const std::string text = p.error().to_string();
    EXPECT_TRUE(text.starts_with(fmt::format(
        "tensor pool for topic '{}' (pool_id {}): the existing pool file could not be opened (Configuration error: "
        "Tensor pool version mismatch: expected {}, got {} (the file was made by another release of tavik; remove "
        "it with `tavik clean --shm` once no program of that release uses it)), and creating it failed too\n  "
        "Caused by: ",
        name, id, kPoolVersion, kPoolVersion + 1)))
        << text;
    // Mend the file: the next call goes back to the file system.
    const_cast<PoolHeader&>(made->slots().header()).version = kPoolVersion;
    auto again = get_or_create_pool(name);
    ASSERT_TRUE(again) << test::error_text(again);
}

// A program that makes a topic's pool file is stopped after it made and
// sized the file, before it writes its header: another program's open of the
// file and its creation, which waits for the header only so long, both find
// it still being made. The first finishes the file once the second has
// given up waiting, and the second's call opens it once more and has the
// pool rather than failing.
struct Maker {
    std::atomic<int> made{0};  // 1: it has the pool; 2: it failed
    std::atomic<int> done{0};  // 1: it may end
};
Maker* g_maker = nullptr;
pid_t g_maker_pid = 0;

TEST(PoolRegistry, APoolFileMadeWhileTheCallWaitedIsOpenedOnceMore) {
    const std::string name = test::unique_name("registry_late_file");
    test::Shared<Maker> maker;
    g_maker = &*maker;
    test::ChildProcess child(::fork());
    if (child.in_child()) {
        pool_step_hook.store([](PoolStep step) noexcept {
            if (step == PoolStep::FileMade) ::raise(SIGSTOP);
        });
        auto made = get_or_create_pool(name);
        g_maker->made.store(made ? 1 : 2);
        test::wait_for(g_maker->done);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child.pid(), &status, WUNTRACED), child.pid());
    ASSERT_TRUE(WIFSTOPPED(status));

    g_maker_pid = child.pid();
    pool_step_hook.store([](PoolStep step) noexcept {
        if (step != PoolStep::OpenAgain) return;
        ::kill(g_maker_pid, SIGCONT);
        test::wait_for(g_maker->made);
    });
    auto pool = get_or_create_pool(name);
    pool_step_hook.store(nullptr);
    EXPECT_EQ(maker->made.load(), 1);
    ASSERT_TRUE(pool) << test::error_text(pool);
    EXPECT_EQ((*pool)->pool_id(), pool_id_for_name(name));
    EXPECT_EQ((*pool)->pool_size(), kStandardPoolConfig.pool_size);
    maker->done.store(1);
    child.wait();
}

TEST(PoolRegistry, GlobalPoolBacksImages) {
    auto img = Image::create(8, 4, ImageEncoding::Mono8);
    ASSERT_TRUE(img) << test::error_text(img);
    EXPECT_EQ(img->inner().pool_id, pool_id_for_name(kGlobalPoolName));
    auto global = get_or_create_pool(kGlobalPoolName);
    ASSERT_TRUE(global);
    EXPECT_EQ(img->pool().get(), global->get());
    EXPECT_EQ((*global)->role(), PoolRole::Values);
}

TEST(PoolReport, RateLimitedPerName) {
    const std::string a = test::unique_name("report_a");
    const std::string b = test::unique_name("report_b");
    const uint64_t t0 = 1'000'000;
    EXPECT_EQ(detail::admit_pool_report(a, t0), 0u);
    for (uint64_t dt : {50, 100, 200, 300}) EXPECT_FALSE(detail::admit_pool_report(a, t0 + dt));
    EXPECT_EQ(detail::admit_pool_report(b, t0 + 300), 0u);  // another name, its own limit
    EXPECT_FALSE(detail::admit_pool_report(a, t0 + 999));
    EXPECT_EQ(detail::admit_pool_report(a, t0 + 1000), 5u);
    EXPECT_FALSE(detail::admit_pool_report(a, t0 + 1500));
    EXPECT_EQ(detail::admit_pool_report(a, t0 + 2000), 1u);
}

TEST(PoolReport, EmitsAWarningWithTheError) {
    const std::string name = test::unique_name("report_text");
    test::DiagCapture diag;
    const TavikError e = MemoryError::AllocationFailed{"boom"};
    report_unusable_pool(name, e);
    report_unusable_pool(name, e);
    auto entries = diag.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, diag::Level::Warning);
    EXPECT_EQ(entries[0].target, "tavik::memory::pool_registry");
    EXPECT_EQ(entries[0].message,
              fmt::format("Topic '{}': its tensor pool (pool_id {}) can be neither opened nor created, so every "
                          "message that needs it is being DROPPED — the topic is faulted, not idle. This does not "
                          "clear by itself: Memory error: Allocation failed: boom",
                          name, pool_id_for_name(name)));
}

}  // namespace
}  // namespace tavik
