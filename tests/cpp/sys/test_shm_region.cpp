#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/test_env.hpp"
#include "sys/file_lock.hpp"
#include "sys/mapping.hpp"
#include "sys/shm_layout.hpp"
#include "sys/shm_region.hpp"
#include "sys/stale_cleanup.hpp"
#include "sys/topic_meta.hpp"
#include "sys_test_util.hpp"

namespace tavik::sys {
namespace {

namespace fs = std::filesystem;

TEST(ShmRegion, TwoProcessesShareOneRegionAndTheLastHolderRemovesIt) {
    const std::string name = test::unique_name("cam") + "/left";
    auto created = ShmRegion::create(name, 65536);
    ASSERT_TRUE(created.ok()) << created.error().to_string();
    EXPECT_TRUE(created->created());
    EXPECT_EQ(created->size(), 65536u);
    EXPECT_EQ(created->path(), topic_shm_path(name));
    EXPECT_EQ(testing::mode_of(created->path()), 0600);
    const fs::path meta = topic_meta_path(name);
    ASSERT_TRUE(fs::exists(meta));
    EXPECT_EQ(meta.parent_path(), shm_base_dir() / "topics");  // sanitised: "cam_..._left.meta"
    EXPECT_NE(test::read_file(meta).find(R"("size":65536,"creator_pid":)"), std::string::npos);

    // A child joins by name, reads what the parent wrote, writes back and
    // drops its region: not the last holder, so the file stays.
    std::memcpy(created->data() + 100, "parent", 6);
    int rc = test::run_in_child([&] {
        auto joined = ShmRegion::create(name, 4096);
        if (!joined.ok() || joined->created() || joined->size() != 65536) return 2;
        if (std::memcmp(joined->data() + 100, "parent", 6) != 0) return 3;
        std::memcpy(joined->data() + 200, "child", 5);
        return 0;
    });
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(std::memcmp(created->data() + 200, "child", 5), 0);
    EXPECT_TRUE(fs::exists(created->path()));
    EXPECT_TRUE(fs::exists(meta));

    const fs::path path = created->path();
    { auto last = std::move(*created); }
    EXPECT_FALSE(fs::exists(path));
    EXPECT_FALSE(fs::exists(meta));
}

TEST(ShmRegion, LastHolderInAnotherProcessRemovesTheFile) {
    const std::string name = test::unique_name("handoff");
    auto first = ShmRegion::create(name, 4096);
    ASSERT_TRUE(first.ok());
    const fs::path path = first->path();
    int joined[2], dropped[2];
    ASSERT_EQ(::pipe(joined), 0);
    ASSERT_EQ(::pipe(dropped), 0);
    int rc = -99;
    std::thread child([&] {
        rc = test::run_in_child([&] {
            // The copy of the parent's region that fork() gave this child is
            // a hold of its own: let go of it, as a process that ends does.
            { auto inherited = std::move(*first); }
            auto region = ShmRegion::open_existing(name, 4096);
            char c = region.ok() ? 1 : 0;
            (void)::write(joined[1], &c, 1);
            (void)::read(dropped[0], &c, 1);  // wait until the parent dropped its region
            return region.ok() ? 0 : 2;      // dropping here: the last holder
        });
    });
    char c = 0;
    const bool child_opened = ::read(joined[0], &c, 1) == 1 && c == 1;
    if (child_opened) {
        { auto drop = std::move(*first); }
        EXPECT_TRUE(fs::exists(path));  // the child still holds it
    }
    (void)::write(dropped[1], &c, 1);
    child.join();
    ASSERT_TRUE(child_opened);
    EXPECT_EQ(rc, 0);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_FALSE(fs::exists(topic_meta_path(name)));
    for (int fd : {joined[0], joined[1], dropped[0], dropped[1]}) ::close(fd);
}

TEST(ShmRegion, AForkChildDroppingAnInheritedRegionLeavesTheFile) {
    const std::string name = test::unique_name("inherited");
    auto region = ShmRegion::create(name, 4096);
    ASSERT_TRUE(region.ok());
    const fs::path path = region->path();
    // The child shares the parent's lock: it would pass the last-holder test.
    int rc = test::run_in_child([&] {
        { auto drop = std::move(*region); }
        return fs::exists(path) && fs::exists(topic_meta_path(name)) ? 0 : 1;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(fs::exists(path));
    // The parent's lock is untouched: it is still the last holder.
    { auto drop = std::move(*region); }
    EXPECT_FALSE(fs::exists(path));
}

// One byte through a pipe, waiting at most 30 s; 'T' when nothing came.
char receive(int fd) {
    struct pollfd p {fd, POLLIN, 0};
    char c = 'T';
    if (::poll(&p, 1, 30000) == 1 && ::read(fd, &c, 1) != 1) c = 'T';
    return c;
}

// How the parent of the next test forks and ends.
enum class ParentFork { Plain, Killed, AtOpenFilesLimit, WithoutProc };

struct OutlivedCase {
    const char* name;
    ParentFork how;
};

// In a mount namespace of its own, /proc unmounted (as in a container that
// mounts none); false when that is not permitted here.
bool leave_proc() {
    return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           ::umount2("/proc", MNT_DETACH) == 0;
}

class OutlivedRegion : public ::testing::TestWithParam<OutlivedCase> {};

// A parent lets go of its region and exits (or is killed) while the child it
// forked still uses the file: the file stays, and the child, now its last
// holder, removes it. Also where the parent forked at its open-files limit
// (the child raising its limit at once) or without /proc: the child never
// keeps its parent's description, nor its lock.
TEST_P(OutlivedRegion, AForkChildOutlivingItsParentKeepsTheFileAndRemovesItLast) {
    const ParentFork how = GetParam().how;
    const std::string name = test::unique_name("outlived");
    const fs::path path = topic_shm_path(name);
    int go[2], answer[2], running[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(answer), 0);
    ASSERT_EQ(::pipe(running), 0);
    const int parent = test::run_in_child([&] {
        if (how == ParentFork::WithoutProc && !leave_proc()) return 77;
        auto region = ShmRegion::create(name, 4096);
        if (!region.ok()) return 2;
        std::memcpy(region->data(), "parent", 6);
        test::OpenFilesLimit limit;
        if (how == ParentFork::AtOpenFilesLimit) {
            limit = test::reach_open_files_limit();
            if (!limit.reached) return 4;
        }
        const pid_t child = ::fork();
        if (how == ParentFork::AtOpenFilesLimit) (void)::setrlimit(RLIMIT_NOFILE, &limit.was);
        if (child == 0) {
            (void)::write(running[1], "r", 1);  // its fork step is over
            // Told when the parent has gone (or the test ended).
            const bool kept = receive(go[0]) == 'g' && fs::exists(path) &&
                              std::memcmp(region->data(), "parent", 6) == 0;
            { auto drop = std::move(*region); }
            const char c = kept && !fs::exists(path) && !fs::exists(topic_meta_path(name)) ? 'y' : 'n';
            (void)::write(answer[1], &c, 1);
            ::_exit(0);
        }
        for (int fd : limit.taken) ::close(fd);
        if (child < 0 || receive(running[0]) != 'r') return 3;
        if (how == ParentFork::Killed) ::kill(::getpid(), SIGKILL);
        return 0;  // the parent's region goes here, then the process
    });
    ::close(go[0]);
    ::close(answer[1]);
    for (int fd : running) ::close(fd);
    if (parent == 77) {
        for (int fd : {go[1], answer[0]}) ::close(fd);
        GTEST_SKIP() << "no mount namespace without /proc here";
    }
    EXPECT_EQ(parent, how == ParentFork::Killed ? 128 + SIGKILL : 0);
    EXPECT_TRUE(fs::exists(path));
    (void)::write(go[1], "g", 1);
    ::close(go[1]);
    EXPECT_EQ(receive(answer[0]), 'y');
    ::close(answer[0]);
    EXPECT_FALSE(fs::exists(path));
}

INSTANTIATE_TEST_SUITE_P(Parents, OutlivedRegion,
                         ::testing::Values(OutlivedCase{"plain", ParentFork::Plain},
                                           OutlivedCase{"killed", ParentFork::Killed},
                                           OutlivedCase{"at_open_files_limit", ParentFork::AtOpenFilesLimit},
                                           OutlivedCase{"without_proc", ParentFork::WithoutProc}),
                         [](const auto& info) { return std::string(info.param.name); });

// A region kept from fork() children (a run's control topic) is its opener's
// alone: a child forked while the opener holds it gets no hold of it (its
// fork step closes the descriptor it inherited, and dropping its copy of the
// region touches nothing), so the opener's drop removes the file while the
// child lives.
TEST(ShmRegion, ARegionKeptFromForkChildrenGoesWithItsOpenerWhileAChildLives) {
    const std::string name = test::unique_name("kept");
    auto region = ShmRegion::create(name, 4096);
    ASSERT_TRUE(region.ok());
    region->keep_from_fork_children();
    const fs::path path = region->path();
    const int fd = region->fd();
    int dropped[2];
    ASSERT_EQ(::pipe(dropped), 0);
    const pid_t child = test::start_child([&] {
        const bool closed = ::fcntl(fd, F_GETFD) == -1 && errno == EBADF;
        const bool gone = receive(dropped[0]) == 'd' && !fs::exists(path);
        { auto drop = std::move(*region); }
        return closed ? (gone ? 0 : 3) : 2;
    });
    ASSERT_GT(child, 0);
    { auto drop = std::move(*region); }
    EXPECT_FALSE(fs::exists(path));
    EXPECT_FALSE(fs::exists(topic_meta_path(name)));
    (void)::write(dropped[1], "d", 1);
    EXPECT_EQ(test::wait_for_child(child), 0);
    for (int f : dropped) ::close(f);
}

// An opener takes the file at the length its maker gave it, whatever size
// it asks for: it neither lengthens nor shortens a file it did not make.
TEST(ShmRegion, ExistingFileIsOpenedAtItsOwnLengthAndGetsNoMeta) {
    const std::string name = test::unique_name("existing");
    const fs::path path = topic_shm_path(name);
    fs::create_directories(path.parent_path());
    testing::write_file(path, 8192);
    testing::LockHolder holder(path, LOCK_SH);  // a live holder of the file
    ASSERT_TRUE(holder.locked());

    for (const uint64_t asked : {uint64_t{16384}, uint64_t{1024}}) {
        auto opened = ShmRegion::create(name, asked);
        ASSERT_TRUE(opened.ok()) << opened.error().to_string();
        EXPECT_FALSE(opened->created());
        EXPECT_EQ(opened->size(), 8192u) << asked;
        EXPECT_EQ(fs::file_size(path), 8192u) << asked;
    }
    EXPECT_FALSE(fs::exists(topic_meta_path(name)));
}

// An existing file that nobody holds was left by holders that died: it is
// replaced by a new file, as if its last holder had removed it.
TEST(ShmRegion, FileThatNobodyHoldsIsReplaced) {
    const std::string name = test::unique_name("abandoned");
    const fs::path path = topic_shm_path(name);
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << std::string(16384, 'd');
    std::ofstream(topic_meta_path(name)) << "stale";
    auto fresh = ShmRegion::create(name, 4096);
    ASSERT_TRUE(fresh.ok()) << fresh.error().to_string();
    EXPECT_TRUE(fresh->created());
    EXPECT_EQ(fresh->size(), 4096u);
    EXPECT_EQ(fs::file_size(path), 4096u);
    EXPECT_EQ(fresh->data()[0], 0);
    EXPECT_NE(test::read_file(topic_meta_path(name)), "stale");
}

TEST(ShmRegion, CreationErrors) {
    struct Case {
        std::string name;
        uint64_t size;
        std::string message;
    };
    const Case cases[] = {
        {"ok_name", 0, "SHM region size must be > 0"},
        {"", 4096, "SHM region name must not be empty"},
        {"../x", 4096, R"(SHM region name must not contain a ".." path component, got "../x")"},
        {"/abs", 4096, R"(SHM region name must be relative, got absolute path "/abs")"},
    };
    for (const auto& c : cases) {
        auto r = ShmRegion::create(c.name, c.size);
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error().to_string(), c.message);
    }
    EXPECT_FALSE(fs::exists(topic_shm_path("ok_name")));
}

TEST(ShmRegion, OpenExistingNeverCreates) {
    const std::string name = test::unique_name("absent");
    auto missing = ShmRegion::open_existing(name, 0);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().code(), ENOENT);
    EXPECT_EQ(missing.error().to_string(), "No such file or directory (os error 2)");
    EXPECT_FALSE(fs::exists(topic_shm_path(name)));

    auto region = ShmRegion::create(name, 4096);
    ASSERT_TRUE(region.ok());
    auto small = ShmRegion::open_existing(name, 8192);
    ASSERT_FALSE(small.ok());
    EXPECT_EQ(small.error().to_string(), "existing SHM region is too small");
    auto fits = ShmRegion::open_existing(name, 4096);
    ASSERT_TRUE(fits.ok());
    EXPECT_FALSE(fits->created());
    EXPECT_EQ(fits->size(), 4096u);
}

// A region used in parts maps only its first bytes; a part is mapped on its
// own, at any offset, and reads and writes the file's bytes there.
TEST(ShmRegion, ARegionMappedInPartsMapsEachPartWhereItLies) {
    const uint64_t size = 8 << 20;
    auto region = ShmRegion::create(test::unique_name("parts"), size, 4352, 4352);
    ASSERT_TRUE(region.ok()) << region.error().to_string();
    EXPECT_EQ(region->size(), 4352u);
    EXPECT_EQ(region->file_size(), size);
    const uint64_t offset = 4352 + 3 * 131'328;  // not on a page boundary
    uint8_t* at = nullptr;
    auto part = Mapping::map_shared_span(region->fd(), offset, 131'328, at);
    ASSERT_TRUE(part.ok()) << part.error().to_string();
    ASSERT_NE(at, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(part->data()) % 4096, 0u);
    EXPECT_GE(part->data() + part->size(), at + 131'328);
    std::memcpy(at, "part", 4);
    char back[4] = {};
    ASSERT_EQ(::pread(region->fd(), back, 4, static_cast<off_t>(offset)), 4);
    EXPECT_EQ(std::memcmp(back, "part", 4), 0);
    EXPECT_FALSE(Mapping::map_shared_span(region->fd(), offset, 0, at).ok());
}

TEST(ShmRegion, GrowthKeepsOldAddressesAndStopsAtTheCap) {
    auto r = ShmRegion::create(test::unique_name("grow"), 4096);
    ASSERT_TRUE(r.ok());
    ShmRegion& region = *r;
    uint8_t* first = region.data();
    std::memcpy(first + 10, "kept", 4);

    auto same = region.grow_unchecked(4096);
    ASSERT_FALSE(same.ok());
    EXPECT_EQ(same.error().to_string(), "grow_unchecked: new_size (4096) must be > current size (4096)");

    for (int i = 1; i <= 32; ++i) {
        auto g = region.grow_unchecked(4096u * (i + 1));
        ASSERT_TRUE(g.ok()) << i << ": " << g.error().to_string();
    }
    EXPECT_EQ(region.retired_count(), 32u);
    EXPECT_EQ(region.size(), 4096u * 33);

    auto refused = region.grow_unchecked(region.size() + 4096);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().to_string(),
              "refusing to grow: 32 mappings already retained (cap 32); see MAX_RETIRED_MAPPINGS");
    EXPECT_EQ(region.size(), 4096u * 33);
    EXPECT_EQ(fs::file_size(region.path()), 4096u * 33);

    // The first mapping still shows the file, and so does the current one.
    EXPECT_EQ(std::memcmp(region.data() + 10, "kept", 4), 0);
    std::memcpy(region.data() + 20, "new", 3);
    EXPECT_EQ(std::memcmp(first + 20, "new", 3), 0);
    region.data()[region.size() - 1] = 9;
    EXPECT_EQ(region.data()[region.size() - 1], 9);
}

TEST(ShmRegion, GrowthNeverShrinksAFileAnotherHolderEnlarged) {
    const std::string name = test::unique_name("race_grow");
    auto a = ShmRegion::create(name, 4096);
    auto b = ShmRegion::create(name, 4096);
    ASSERT_TRUE(a.ok() && b.ok());
    ASSERT_TRUE(a->grow_unchecked(65536).ok());
    a->data()[65535] = 5;
    ASSERT_TRUE(b->grow_unchecked(8192).ok());  // a smaller growth of its own view
    EXPECT_EQ(fs::file_size(a->path()), 65536u);
    EXPECT_EQ(a->data()[65535], 5);  // still mapped and backed
}

TEST(ShmRegion, TwoRegionsOfOneNameInOneProcessAreTwoHolders) {
    const std::string name = test::unique_name("twice");
    auto a = ShmRegion::create(name, 4096);
    auto b = ShmRegion::create(name, 4096);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_TRUE(a->created());
    EXPECT_FALSE(b->created());
    const fs::path path = a->path();
    const fs::path meta = topic_meta_path(name);
    { auto drop = std::move(*a); }
    EXPECT_TRUE(fs::exists(path));
    EXPECT_TRUE(fs::exists(meta));
    { auto drop = std::move(*b); }
    EXPECT_FALSE(fs::exists(path));
    EXPECT_FALSE(fs::exists(meta));
}

TEST(ShmRegion, MovedRegionReleasesOnce) {
    const std::string name = test::unique_name("moved");
    auto r = ShmRegion::create(name, 4096);
    ASSERT_TRUE(r.ok());
    ShmRegion moved = std::move(*r);
    auto other = ShmRegion::create(test::unique_name("other"), 4096);
    ASSERT_TRUE(other.ok());
    const fs::path other_path = other->path();
    *other = std::move(moved);  // releases the other region (its last holder)
    EXPECT_FALSE(fs::exists(other_path));
    EXPECT_TRUE(fs::exists(other->path()));
    EXPECT_EQ(other->name(), name);
}

// An opener that opened the file just before its remover took the exclusive
// lock must not keep the unlinked file: it sees the path gone once it gets its
// shared lock and creates a fresh file, which later openers share.
TEST(ShmRegion, OpenerRacingARemoverEndsUpOnTheNamedFile) {
    const std::string name = test::unique_name("race");
    const fs::path path = topic_shm_path(name);
    fs::create_directories(path.parent_path());
    testing::write_file(path, 4096);

    // The "remover": an exclusive lock on its own descriptor of the file.
    int remover = ::open(path.c_str(), O_RDONLY);
    ASSERT_EQ(::flock(remover, LOCK_EX), 0);

    std::optional<SysResult<ShmRegion>> opened;
    std::thread opener([&] { opened.emplace(ShmRegion::create(name, 4096)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let it block on its shared lock
    const int unlinked = ::unlink(path.c_str());  // unlinked while the lock is held
    ::close(remover);
    opener.join();
    ASSERT_EQ(unlinked, 0);

    ASSERT_TRUE(opened.has_value() && opened->ok()) << opened->error().to_string();
    ShmRegion& region = **opened;
    EXPECT_TRUE(same_file(region.fd(), path));
    EXPECT_TRUE(region.created());
    auto joined = ShmRegion::create(name, 4096);
    ASSERT_TRUE(joined.ok());
    region.data()[0] = 77;
    EXPECT_EQ(joined->data()[0], 77);
}

// Openers, last holders and a sweeper churning on one name in several
// processes: whoever holds a region always holds the file its path names.
TEST(ShmRegion, ConcurrentOpenersAndRemoversAgreeOnOneFile) {
    const std::string name = test::unique_name("churn");
    const fs::path path = topic_shm_path(name);
    ASSERT_TRUE(ShmRegion::create(name, 4096).ok());  // creates the directories
    auto opener = [&] {
        for (int i = 0; i < 300; ++i) {
            auto r = ShmRegion::create(name, 4096);
            if (!r.ok()) return 2;
            if (!same_file(r->fd(), path)) return 3;
            r->data()[0] = 1;
        }
        return 0;
    };
    auto sweeper = [&] {
        for (int i = 0; i < 600; ++i) (void)remove_if_unlocked(path);
        return 0;
    };
    // Forked from this thread alone: forking while other threads run can
    // leave a child stuck on a lock one of them held.
    std::vector<pid_t> pids;
    for (auto* body : {&opener, &opener, &opener}) {
        pid_t pid = ::fork();
        if (pid == 0) ::_exit((*body)());
        pids.push_back(pid);
    }
    if (pid_t pid = ::fork(); pid == 0) ::_exit(sweeper());
    else pids.push_back(pid);
    std::vector<int> rcs;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (pid_t pid : pids) {
        int status = 0;
        while (::waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        rcs.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }
    for (int rc : rcs) EXPECT_EQ(rc, 0);
}

}  // namespace
}  // namespace tavik::sys
