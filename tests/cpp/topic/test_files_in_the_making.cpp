// A clean that runs while a program makes a shared-memory file never removes
// that file, nor any file of its making: a topic's pool, a topic file (a
// fan-out region is one too), a log ring and a fan-out endpoint's lock file
// are each made with a clean of the whole namespace run at every step of
// their making (a hook at each step), and end up named by their final path,
// held by their maker, made once, and kept by the next clean; so does a
// topic file whose maker is stopped in the instant between its making and
// its hold while a clean runs in another process. A topic's meta file written while a clean judges the meta files
// of topics that are gone stays. The clean runs in this process: a lock shows
// on another description of the file as it shows on another process's.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/log_buffer.hpp"
#include "memory/tensor_pool.hpp"
#include "process_fixture.hpp"
#include "support/test_env.hpp"
#include "sys/held_file.hpp"
#include "sys/shm_clean.hpp"
#include "sys/shm_layout.hpp"
#include "sys/shm_region.hpp"
#include "sys/topic_meta.hpp"
#include "topic/fanout_region.hpp"

// Whether renameat2 answers as on a kernel without it (ENOSYS). The
// runtime's calls reach this one in place of the C library's.
std::atomic<bool> g_no_renameat2{false};

extern "C" int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) __THROW {
    if (g_no_renameat2.load()) {
        errno = ENOSYS;
        return -1;
    }
    return static_cast<int>(::syscall(SYS_renameat2, from_dir, from, to_dir, to, flags));
}

namespace tavik {
namespace {

namespace fs = std::filesystem;

template <class R>
std::string error_text(const R& r) {
    return r.ok() ? std::string() : r.error().to_string();
}

// The steps the clean in the hook ran at, and every path it removed.
struct Cleans {
    std::vector<sys::MakingStep> steps;
    std::vector<fs::path> removed;
};
Cleans g_cleans;

void clean_at_each_step(sys::MakingStep step, const fs::path&) noexcept {
    // Once per step: a maker that starts over meets the step again.
    if (std::find(g_cleans.steps.begin(), g_cleans.steps.end(), step) != g_cleans.steps.end()) return;
    g_cleans.steps.push_back(step);
    for (const sys::CleanedFile& f : sys::clean_namespace_dir(sys::shm_base_dir()).removed)
        g_cleans.removed.push_back(f.path);
}

struct HookSet {
    explicit HookSet(sys::MakingStepHook hook) { sys::making_step_hook.store(hook); }
    ~HookSet() { sys::making_step_hook.store(nullptr); }
};

// A file made by the code under test, kept by its maker until it goes.
struct Made {
    fs::path path;
    std::shared_ptr<void> maker;       // what holds the file
    std::function<bool()> holds_path;  // whether the maker's file is the one `path` names
};

struct Case {
    const char* name;
    std::function<Made()> make;
};

const Case kCases[] = {
    {"pool",
     [] {
         const uint32_t id = 0x7a000000u + static_cast<uint32_t>(::getpid() & 0xffffff);
         auto pool = TensorPool::create(id, TensorPoolConfig{1 << 16, 8, 64});
         EXPECT_TRUE(pool.ok()) << error_text(pool);
         const fs::path path = TensorPool::file_path(id);
         std::shared_ptr<TensorPool> p = pool.ok() ? *pool : nullptr;
         return Made{path, p, [path] { return test::mapped_here(path); }};
     }},
    {"topic file",
     [] {
         auto region = sys::ShmRegion::create(test::unique_name("making_topic"), 4096);
         EXPECT_TRUE(region.ok()) << error_text(region);
         auto r = std::make_shared<sys::ShmRegion>(std::move(*region));
         const fs::path path = r->path();
         return Made{path, r, [r, path] { return sys::same_file(r->fd(), path); }};
     }},
    {"log ring",
     [] {
         const fs::path path = sys::shm_base_dir() / test::unique_name("making_logs");
         auto ring = SharedLogBuffer::open_at_with_capacity(path, 4);
         EXPECT_TRUE(ring.ok()) << error_text(ring);
         std::shared_ptr<SharedLogBuffer> r = ring.ok() ? std::move(*ring) : nullptr;
         return Made{path, r, [path] { return test::mapped_here(path); }};
     }},
    {"fan-out lock file",
     [] {
         const std::string topic = test::unique_name("making_fanout");
         std::atomic<uint64_t> live{0};
         std::atomic<uint32_t> pids[1]{};
         auto claim = claim_endpoint_locked(topic, live, pids, 1, true);
         EXPECT_TRUE(claim.has_value());
         const fs::path path = fanout_lock_path(topic, true, 0);
         auto lock = claim ? std::make_shared<sys::FileLock>(std::move(claim->second)) : nullptr;
         return Made{path, lock, [lock, path] { return lock && lock->locks_file_at(path); }};
     }},
};

class FileInTheMaking : public ::testing::TestWithParam<Case> {};

TEST_P(FileInTheMaking, NoCleanAtAnyStepRemovesIt) {
    g_cleans = {};
    Made made;
    {
        const HookSet hook(clean_at_each_step);
        made = GetParam().make();
    }
    ASSERT_TRUE(made.maker);
    // The hook ran a clean at every step of the making.
    EXPECT_EQ(g_cleans.steps, (std::vector{sys::MakingStep::Created, sys::MakingStep::Held}));
    EXPECT_EQ(std::count(g_cleans.removed.begin(), g_cleans.removed.end(), made.path), 0)
        << "a clean removed " << made.path << " while it was made";
    // Nor did the clean between the making and the hold remove anything of
    // the making (the file had no name yet): its maker made it once.
    EXPECT_EQ(std::count_if(g_cleans.removed.begin(), g_cleans.removed.end(),
                            [](const fs::path& p) { return p.filename().string().starts_with(".tavik-making-"); }),
              0);
    EXPECT_TRUE(made.holds_path()) << "the maker holds a file " << made.path << " does not name";
    const sys::NamespaceCleanResult after = sys::clean_namespace_dir(sys::shm_base_dir());
    EXPECT_TRUE(std::none_of(after.removed.begin(), after.removed.end(),
                             [&](const sys::CleanedFile& f) { return f.path == made.path; }));
    EXPECT_TRUE(fs::exists(made.path));
    // Nothing of the making is left behind once the maker lets go.
    made = {};
    (void)sys::clean_namespace_dir(sys::shm_base_dir());
}

INSTANTIATE_TEST_SUITE_P(Makers, FileInTheMaking, ::testing::ValuesIn(kCases));

// The maker stops itself in the instant between the making of its file and
// its hold, the first time it comes to it, and counts each time.
std::atomic<int>* g_makings = nullptr;

void stop_before_the_hold(sys::MakingStep step, const fs::path&) noexcept {
    if (step != sys::MakingStep::Created) return;
    if (g_makings->fetch_add(1) == 0) ::raise(SIGSTOP);
}

TEST(FileInTheMaking, AMakerStoppedBeforeItsHoldLosesNothingToACleanInAnotherProcess) {
    test::Shared<std::atomic<int>> makings;
    g_makings = &*makings;
    const std::string name = test::unique_name("stopped_maker");
    // A topic of this process beside it: the clean removes no directory the
    // maker makes its file in (a maker whose directory went makes its file
    // again, in the directory made again).
    auto neighbour = sys::ShmRegion::create(test::unique_name("neighbour"), 4096);
    ASSERT_TRUE(neighbour.ok()) << error_text(neighbour);
    const pid_t maker = test::start_child([&] {
        sys::making_step_hook.store(stop_before_the_hold);
        auto region = sys::ShmRegion::create(name, 4096);
        if (!region.ok()) return 1;
        return sys::same_file(region->fd(), region->path()) ? 0 : 2;
    });
    ASSERT_GT(maker, 0);
    ASSERT_TRUE(test::came_to_a_stop(maker));
    const sys::NamespaceCleanResult r = sys::clean_namespace_dir(sys::shm_base_dir());
    ::kill(maker, SIGCONT);
    EXPECT_EQ(test::wait_for_child(maker), 0);
    for (const sys::CleanedFile& f : r.removed) ADD_FAILURE() << "the clean removed " << f.path;
    EXPECT_EQ(makings->load(), 1) << "the maker made its file again";
}

// The topic a meta file set aside describes is made there.
std::string g_meta_topic;
std::unique_ptr<sys::ShmRegion> g_made_topic;

void make_the_topic(sys::MakingStep step, const fs::path&) noexcept {
    if (step != sys::MakingStep::MetaSetAside || g_made_topic) return;
    auto region = sys::ShmRegion::create(g_meta_topic, 4096);
    if (region.ok()) g_made_topic = std::make_unique<sys::ShmRegion>(std::move(*region));
}

TEST(TopicMetaInTheMaking, TheMetaOfATopicMadeWhileACleanJudgesMetasStays) {
    g_meta_topic = test::unique_name("making_meta");
    // A meta file its topic left: a clean removes it.
    ASSERT_TRUE(sys::write_topic_meta(g_meta_topic, 1).ok());
    const fs::path meta = sys::topic_meta_path(g_meta_topic);
    ASSERT_TRUE(fs::exists(meta));
    {
        const HookSet hook(make_the_topic);
        (void)sys::clean_namespace_dir(sys::shm_base_dir());
    }
    ASSERT_TRUE(g_made_topic) << "the clean set no meta file aside";
    // The topic made as the clean judged its old meta file keeps its own.
    EXPECT_TRUE(fs::exists(meta));
    std::ifstream text(meta);
    std::string json((std::istreambuf_iterator<char>(text)), std::istreambuf_iterator<char>());
    EXPECT_NE(json.find("\"size\":4096"), std::string::npos) << json;
    g_made_topic.reset();
    EXPECT_FALSE(fs::exists(meta));  // its last holder removed it
}

}  // namespace
}  // namespace tavik

namespace tavik {
namespace {

// Where the kernel has no renameat2, a file is named by a link (its
// temporary name removed after), and a clean sets a lone meta file aside
// the same way: the topic file is made and named once, the meta file of a
// topic that is gone goes, that of a topic that stays stays, nothing is
// reported failed, and no temporary name is left.
TEST(NoRenameat2, FilesAreNamedAndMetaFilesSetAsideByLinks) {
    struct Without {
        Without() { g_no_renameat2.store(true); }
        ~Without() { g_no_renameat2.store(false); }
    } without;
    const std::string name = test::unique_name("no_renameat2");
    auto region = sys::ShmRegion::create(name, 4096);
    ASSERT_TRUE(region.ok()) << error_text(region);
    EXPECT_TRUE(sys::same_file(region->fd(), region->path()));
    const std::string gone = test::unique_name("no_renameat2_gone");
    ASSERT_TRUE(sys::write_topic_meta(gone, 1).ok());

    const sys::NamespaceCleanResult r = sys::clean_namespace_dir(sys::shm_base_dir());
    EXPECT_TRUE(r.errors.empty()) << r.errors.front();
    EXPECT_FALSE(fs::exists(sys::topic_meta_path(gone)));
    EXPECT_TRUE(fs::exists(sys::topic_meta_path(name)));
    EXPECT_TRUE(sys::same_file(region->fd(), region->path()));
    for (const auto& e : fs::directory_iterator(sys::shm_base_dir() / sys::kTopicsDir))
        EXPECT_FALSE(e.path().filename().string().starts_with(".tavik-making-")) << e.path();
}

}  // namespace
}  // namespace tavik
