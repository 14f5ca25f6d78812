#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <set>

#include "support/test_env.hpp"
#include "sys/file_lock.hpp"
#include "sys/held_file.hpp"
#include "sys/shm_layout.hpp"
#include "sys/liveness.hpp"
#include "sys/shm_clean.hpp"
#include "sys/shm_region.hpp"
#include "sys/shm_util.hpp"
#include "sys/stale_cleanup.hpp"
#include "sys_test_util.hpp"

namespace tavik::sys {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

constexpr uid_t kOtherUid = 4242;

// The bytes the blocks of `p` occupy.
uint64_t allocated(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_blocks) * 512 : 0;
}

// The pid of a process that has exited and been reaped.
pid_t dead_pid() {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
}

TEST(ParseNamespaceSid, AcceptsOnlyTheSessionForm) {
    using P = std::optional<std::pair<int32_t, uint32_t>>;
    const std::pair<const char*, P> cases[] = {
        {"tavik_sid4242_uid1000", P{{4242, 1000}}},
        {"tavik_sid-5_uid0", P{{-5, 0}}},
        {"tavik_sid+7_uid+8", P{{7, 8}}},
        {"tavik_sid2147483647_uid4294967295", P{{2147483647, 4294967295u}}},
        {"tavik_sid-2147483648_uid1", P{{-2147483648, 1}}},
        {"tavik_sid2147483648_uid1", std::nullopt},
        {"tavik_sid1_uid4294967296", std::nullopt},
        {"tavik_sid1_uid-1", std::nullopt},
        {"tavik_sid12_uid", std::nullopt},
        {"tavik_sid_uid3", std::nullopt},
        {"tavik_sid1_uid2_x", std::nullopt},
        {"tavik_sid1x_uid2", std::nullopt},
        {"tavik_sid", std::nullopt},
        {"tavik_default", std::nullopt},
        {"tavik_sid1_uid 2", std::nullopt},
    };
    for (const auto& [name, expected] : cases) EXPECT_EQ(parse_namespace_sid(name), expected) << name;
}

class StaleCleanup : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = testing::scratch_dir("shmroot");
        now_ = Clock::now();
        env_.root = root_;
        env_.own_dir_name = "tavik_own";
        env_.uid = ::getuid();
        env_.now = [this] { return now_; };
    }
    // A file of `bytes` bytes last modified `age` before the sweep's clock.
    fs::path file(const fs::path& rel, size_t bytes, Clock::duration age) {
        fs::path p = root_ / rel;
        testing::write_file(p, bytes);
        testing::set_mtime(p, now_ - age);
        return p;
    }
    fs::path session_dir(pid_t sid, uid_t uid) { return root_ / fmt::format("tavik_sid{}_uid{}", sid, uid); }

    fs::path root_;
    Clock::time_point now_;
    CleanupEnv env_;
};

TEST_F(StaleCleanup, ReapsOldUnlockedTopicAndTensorFilesOnly) {
    auto old = file("tavik_own/topics/old", 100, 3600s);
    auto young = file("tavik_own/topics/young", 100, 3599s);
    auto meta = file("tavik_own/topics/old.meta", 100, 10h);
    auto held = file("tavik_own/topics/held", 100, 10h);
    auto nested = file("tavik_own/topics/cam/left", 30, 2h);
    auto pool = file("tavik_own/tensors/tensor_pool_x", 50, 2h);
    auto future = file("tavik_own/topics/future", 100, -100s);
    auto ring = file("tavik_own/logs", 100, 10h);
    auto presence = file("tavik_own/nodes/n.json", 100, 10h);
    auto sched = file("tavik_own/scheduler/s", 100, 10h);
    fs::create_symlink(old, root_ / "tavik_own/topics/link");
    testing::LockHolder holder(held, LOCK_SH);
    ASSERT_TRUE(holder.locked());

    auto r = reap_abandoned_files(root_ / "tavik_own", now_);
    EXPECT_TRUE(r.errors.empty());
    EXPECT_EQ(r.reaped, 3u);
    EXPECT_EQ(r.cleaned, 3u);
    EXPECT_EQ(r.removed, 0u);
    EXPECT_EQ(r.bytes_freed, 100u + 30u + 50u);
    EXPECT_EQ(r.kept, 5u);  // young, meta, held, future, link
    for (const auto& gone : {old, nested, pool}) EXPECT_FALSE(fs::exists(gone)) << gone;
    for (const auto& stays : {young, meta, held, future, ring, presence, sched})
        EXPECT_TRUE(fs::exists(stays)) << stays;
    EXPECT_TRUE(fs::is_directory(root_ / "tavik_own/topics/cam"));  // directories stay
}

// A "topics" or "tensors" directory replaced by a link: the sweep does not
// follow it out of the namespace directory.
TEST_F(StaleCleanup, LinkedSubdirectoriesAreNotSweptThrough) {
    auto outside_topic = file("elsewhere/old_topic", 100, 10h);
    auto outside_pool = file("elsewhere/sub/tensor_pool_1", 100, 10h);
    fs::create_directories(root_ / "tavik_own");
    fs::create_directory_symlink(root_ / "elsewhere", root_ / "tavik_own/topics");
    fs::create_directory_symlink(root_ / "elsewhere", root_ / "tavik_own/tensors");
    auto r = reap_abandoned_files(root_ / "tavik_own", now_);
    EXPECT_EQ(r.reaped, 0u);
    EXPECT_TRUE(fs::exists(outside_topic));
    EXPECT_TRUE(fs::exists(outside_pool));
    EXPECT_EQ(dir_size_bytes(root_ / "tavik_own" / "topics"), 0u);
}

// What `tavik clean --shm` does: every file below the namespace directory
// that no process holds goes, whatever its age, with the meta files of topic
// files that are gone and the directories left empty, the namespace
// directory included once nothing is left.
TEST_F(StaleCleanup, NamespaceCleanRemovesEveryUnheldFileWhateverItsAge) {
    const fs::path ns = root_ / "tavik_clean";
    auto topic = file("tavik_clean/topics/cmd_vel", 100, 0s);
    auto meta = file("tavik_clean/topics/cmd_vel.meta", 10, 0s);
    auto nested = file("tavik_clean/topics/cam/left", 30, 0s);
    auto nested_meta = file("tavik_clean/topics/cam_left.meta", 10, 0s);
    auto held = file("tavik_clean/topics/held", 40, 0s);
    auto held_meta = file("tavik_clean/topics/held.meta", 10, 0s);
    auto orphan_meta = file("tavik_clean/topics/gone.meta", 10, 0s);
    auto pool = file("tavik_clean/tensors/tensor_pool_1", 50, 0s);
    auto lock = file("tavik_clean/fanout_locks/tavik.x.fanout.pub.0.lock", 1, 0s);
    auto ring = file("tavik_clean/logs", 64, 0s);
    auto presence = file("tavik_clean/nodes/n.json", 5, 0s);
    auto registry = file("tavik_clean/scheduler/Scheduler", 12352, 0s);
    auto held_registry = file("tavik_clean/scheduler/Other", 12352, 0s);
    auto outside = file("elsewhere/precious", 7, 10h);
    fs::create_directories(root_ / "elsewhere/dir");
    fs::create_symlink(outside, ns / "topics/link");
    fs::create_directory_symlink(root_ / "elsewhere/dir", ns / "tensors/linked_dir");
    testing::LockHolder holder(held, LOCK_SH);
    testing::LockHolder running_scheduler(held_registry, LOCK_EX);
    ASSERT_TRUE(holder.locked() && running_scheduler.locked());
    const std::vector<fs::path> going = {topic, meta, nested, nested_meta, orphan_meta, pool, lock, ring, presence,
                                         registry};
    uint64_t occupied = 0;
    for (const auto& f : going) occupied += allocated(f);

    auto r = clean_namespace_dir(ns);
    EXPECT_TRUE(r.errors.empty());
    std::set<fs::path> removed;
    uint64_t bytes = 0;
    for (const auto& f : r.removed) {
        removed.insert(f.path);
        bytes += f.bytes;
    }
    EXPECT_EQ(removed, std::set<fs::path>(going.begin(), going.end()));
    EXPECT_EQ(bytes, occupied);
    // Every file that stays is listed, with why.
    std::map<fs::path, std::string> kept;
    for (const auto& k : r.kept) kept[k.path] = k.reason;
    const std::map<fs::path, std::string> staying = {
        {held, "held by a live process"},
        {held_registry, "held by a live process"},
        {held_meta, "describes the topic file held, which stays"},
        {ns / "topics/link", "a symbolic link, never followed"},
        {ns / "tensors/linked_dir", "a symbolic link, never followed"},
    };
    EXPECT_EQ(kept, staying);
    for (const auto& stays : {held, held_meta, held_registry, outside}) EXPECT_TRUE(fs::exists(stays)) << stays;
    EXPECT_TRUE(fs::is_symlink(ns / "topics/link"));
    EXPECT_TRUE(fs::is_directory(root_ / "elsewhere/dir"));
    // Emptied directories go; the namespace directory stays while it holds
    // anything.
    EXPECT_FALSE(fs::exists(ns / "topics/cam"));
    EXPECT_FALSE(fs::exists(ns / "fanout_locks"));
    EXPECT_FALSE(fs::exists(ns / "nodes"));
    EXPECT_FALSE(r.directory_removed);
    EXPECT_TRUE(fs::is_directory(ns));
    EXPECT_TRUE(clean_namespace_dir(root_ / "tavik_missing").removed.empty());
}

// Presence files are held by the process they name (pid and start time),
// or by one of another pid namespace, which cannot be judged from here; the
// judge reads that from the file.
TEST_F(StaleCleanup, NamespaceCleanKeepsThePresenceFilesOfLiveProcesses) {
    const fs::path ns = root_ / "tavik_nodes";
    const pid_t me = ::getpid();
    const uint64_t my_start = pid_start_time(me);
    ASSERT_NE(my_start, 0u);
    const uint32_t here = own_pid_namespace();
    ASSERT_NE(here, 0u);
    const pid_t dead = dead_pid();
    struct Case {
        const char* name;
        FileWriter writer;
        bool stays;
    };
    const Case cases[] = {
        {"live.json", {me, my_start}, true},
        {"live_start_unknown.json", {me, 0}, true},
        {"live_this_namespace.json", {me, my_start, here}, true},
        {"other_namespace.json", {dead, 0, here + 1}, true},
        {"dead.json", {dead, 0}, false},
        {"dead_this_namespace.json", {dead, 0, here}, false},
        {"reused_pid.json", {me, my_start + 1}, false},
        {"no_pid.json", {0, 0}, false},
        {"unreadable.json", {-1, 0}, false},  // the judge finds no writer
        {"half_written.json.tmp", {-1, 0}, false},
    };
    std::map<fs::path, FileWriter> writers;
    for (const auto& c : cases) writers[file(fs::path("tavik_nodes/nodes") / c.name, 100, 0s)] = c.writer;
    const PresenceWriter judge = [&](const fs::path& p) -> std::optional<FileWriter> {
        auto it = writers.find(p);
        if (it == writers.end() || it->second.pid < 0) return std::nullopt;
        return it->second;
    };

    auto r = clean_namespace_dir(ns, judge);
    EXPECT_TRUE(r.errors.empty());
    for (const auto& c : cases) EXPECT_EQ(fs::exists(ns / "nodes" / c.name), c.stays) << c.name;
    ASSERT_EQ(r.kept.size(), 4u);
    for (const auto& k : r.kept) {
        EXPECT_EQ(k.reason, k.path.filename() == "other_namespace.json"
                                ? fmt::format("node of process {} of another pid namespace", dead)
                                : fmt::format("node of live process {}", me));
    }
    EXPECT_EQ(r.removed.size(), 6u);

    // Once they are gone too, so is the namespace directory.
    for (const auto& c : cases) writers[ns / "nodes" / c.name].pid = 0;
    r = clean_namespace_dir(ns, judge);
    EXPECT_EQ(r.removed.size(), 4u);
    EXPECT_TRUE(r.directory_removed);
    EXPECT_FALSE(fs::exists(ns));
}

// Sizes are the blocks a file occupied, not its length: a pool file is a
// sparse file of 1 GiB of which a few pages are used.
TEST_F(StaleCleanup, NamespaceCleanReportsTheSpaceFilesOccupied) {
    const fs::path ns = root_ / "tavik_sparse";
    auto pool = file("tavik_sparse/tensors/tensor_pool_9", 8192, 0s);
    fs::resize_file(pool, uint64_t{1} << 30);
    const uint64_t occupied = allocated(pool);
    ASSERT_LT(occupied, uint64_t{1} << 20);

    auto r = clean_namespace_dir(ns);
    ASSERT_EQ(r.removed.size(), 1u);
    EXPECT_EQ(r.removed[0].bytes, occupied);
    EXPECT_GE(r.removed[0].bytes, 8192u);
    EXPECT_TRUE(r.directory_removed);
}

TEST_F(StaleCleanup, SweepsTheRootAndReportsCounts) {
    // Namespaces of this user that are not sessions: files reaped, dir kept.
    file("tavik_own/topics/old", 100, 2h);
    file("tavik_robot/tensors/tensor_pool_y", 10, 2h);
    // Another user's namespace: untouched, but examined and kept.
    auto foreign = file("tavik_foreign/topics/old", 100, 2h);
    ASSERT_EQ(::chown((root_ / "tavik_foreign").c_str(), kOtherUid, kOtherUid), 0);

    // Sessions.
    const pid_t dead = dead_pid();
    file(session_dir(dead, env_.uid).filename() / "topics/t", 20, 0s);
    fs::create_directories(session_dir(0, env_.uid));
    auto alive = file(session_dir(::getpid(), env_.uid).filename() / "logs", 1, 0s);
    auto other_uid_name = file(session_dir(dead, kOtherUid).filename() / "logs", 1, 0s);
    const pid_t dead2 = dead_pid();
    auto foreign_dir = file(session_dir(dead2, env_.uid).filename() / "logs", 1, 0s);
    ASSERT_EQ(::chown(session_dir(dead2, env_.uid).c_str(), kOtherUid, kOtherUid), 0);

    pid_t zombie = ::fork();
    if (zombie == 0) ::_exit(0);
    file(session_dir(zombie, env_.uid).filename() / "tensors/p", 5, 0s);
    std::unique_ptr<pid_t, void (*)(pid_t*)> reap_zombie(&zombie, [](pid_t* p) { ::waitpid(*p, nullptr, 0); });
    for (int i = 0; i < 2000; ++i) {  // wait until it has exited (bounded)
        siginfo_t info{};
        if (::waitid(P_PID, zombie, &info, WEXITED | WNOWAIT | WNOHANG) == 0 && info.si_pid == zombie) break;
        ::usleep(1000);
    }

    // Entries that are not namespace directories are ignored.
    testing::write_file(root_ / "tavik_x", 1);
    fs::create_directory_symlink(root_ / "tavik_own", root_ / "tavik_link");
    fs::create_directories(root_ / "other_dir" / "topics");
    fs::create_directories(root_ / "tavik_");

    test::DiagCapture diag;
    auto r = cleanup_stale_namespaces(env_);
    EXPECT_TRUE(r.errors.empty()) << r.errors.front();
    EXPECT_EQ(r.removed, 3u);  // dead leader, sid 0, zombie leader
    EXPECT_EQ(r.reaped, 2u);
    EXPECT_EQ(r.cleaned, 5u);
    EXPECT_EQ(r.bytes_freed, 100u + 10u + 20u + 0u + 5u);
    // tavik_own, tavik_robot, tavik_foreign, tavik_ (not a session name),
    // the live session, the other-uid name, the foreign-owned session dir.
    EXPECT_EQ(r.kept, 7u);

    EXPECT_FALSE(fs::exists(session_dir(dead, env_.uid)));
    EXPECT_FALSE(fs::exists(session_dir(0, env_.uid)));
    EXPECT_FALSE(fs::exists(session_dir(zombie, env_.uid)));
    for (const auto& stays : {foreign, alive, other_uid_name, foreign_dir, root_ / "tavik_x"})
        EXPECT_TRUE(fs::exists(stays)) << stays;
    EXPECT_TRUE(fs::is_symlink(root_ / "tavik_link"));
    EXPECT_TRUE(fs::exists(root_ / "tavik_own"));

    EXPECT_TRUE(diag.contains(fmt::format("Removed stale SHM namespace: tavik_sid0_uid{} (freed 0 B)", env_.uid)));
    EXPECT_TRUE(diag.contains("SHM cleanup: removed 3 stale namespace(s), reaped 2 abandoned region(s), freed 135 B"));
}

TEST_F(StaleCleanup, DeadSessionWhoseFileIsStillHeldIsKept) {
    const pid_t dead = dead_pid();
    auto held = file(session_dir(dead, env_.uid).filename() / "topics/t", 20, 0s);
    {
        testing::LockHolder holder(held, LOCK_SH);
        ASSERT_TRUE(holder.locked());
        auto r = cleanup_stale_namespaces(env_);
        EXPECT_EQ(r.removed, 0u);
        EXPECT_EQ(r.kept, 1u);
        EXPECT_TRUE(fs::exists(held));
    }
    auto r = cleanup_stale_namespaces(env_);
    EXPECT_EQ(r.removed, 1u);
    EXPECT_EQ(r.bytes_freed, 20u);
    EXPECT_FALSE(fs::exists(session_dir(dead, env_.uid)));
}

// What a process of a dead session makes as the sweep has judged its
// namespace, and the path it made it at.
Fd g_made_in_session;
fs::path g_session_file;

void make_in_the_session(MakingStep step, const fs::path&) noexcept {
    if (step != MakingStep::SessionJudged || g_made_in_session) return;
    auto made = make_held_file(g_session_file, 0600, HoldKind::Shared);
    if (made.ok()) g_made_in_session = std::move(*made);
}

TEST_F(StaleCleanup, AFileMadeInADeadSessionAsTheSweepJudgesItStays) {
    const pid_t dead = dead_pid();
    const fs::path ns = session_dir(dead, env_.uid);
    const fs::path left = file(ns.filename() / "topics/left", 20, 0s);
    g_session_file = ns / "topics" / "made";
    making_step_hook.store(make_in_the_session);
    const auto r = cleanup_stale_namespaces(env_);
    making_step_hook.store(nullptr);
    ASSERT_TRUE(g_made_in_session) << "the sweep did not judge the namespace";
    EXPECT_TRUE(fs::exists(g_session_file));
    EXPECT_TRUE(same_file(g_made_in_session.get(), g_session_file));
    EXPECT_FALSE(fs::exists(left));  // nobody held it
    EXPECT_EQ(r.removed, 0u);
    EXPECT_EQ(r.kept, 1u);
    g_made_in_session.reset();
    EXPECT_EQ(cleanup_stale_namespaces(env_).removed, 1u);
    EXPECT_FALSE(fs::exists(ns));
}

// A maker killed in the middle of its making (here: a child that ends at
// the step named) leaves, once its file has a name, its file under its
// temporary name, held by nobody, wherever it makes files (killed before it
// held it, it leaves nothing: the file had no name yet): the sweep of a
// run's start or end removes it at once, in the namespace directory and each
// of its file directories; a temporary file a live maker holds stays.
MakingStep g_end_at = MakingStep::Created;
void end_the_maker(MakingStep step, const fs::path&) noexcept {
    if (step == g_end_at) ::_exit(0);
}

TEST_F(StaleCleanup, TheTemporaryFilesOfAKilledMakerGoWithTheNextSweep) {
    const fs::path ns = root_ / env_.own_dir_name;
    const std::vector<fs::path> dirs = {ns, ns / "topics", ns / "topics" / "cam", ns / "tensors", ns / "scheduler",
                                        ns / "fanout_locks"};
    for (const fs::path& d : dirs) fs::create_directories(d);
    for (const auto step : std::vector{MakingStep::Created, MakingStep::Held}) {
        for (const fs::path& d : dirs) {
            const pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                g_end_at = step;
                making_step_hook.store(end_the_maker);
                (void)make_held_file(d / "made", 0600, HoldKind::Shared, [](int fd) -> SysResult<void> {
                    return ::ftruncate(fd, 4096) == 0 ? SysResult<void>{} : err(SysError::last_os());
                });
                ::_exit(1);  // never reached: the hook ended the maker
            }
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
    }
    auto left = [&] {
        size_t n = 0;
        for (const fs::path& d : dirs)
            for (const auto& e : fs::directory_iterator(d))
                n += e.path().filename().string().starts_with(".tavik-making-");
        return n;
    };
    ASSERT_EQ(left(), dirs.size());
    // A live maker's temporary file, held: it stays.
    auto live = make_held_file(ns / "scheduler" / "live", 0600, HoldKind::Shared);
    ASSERT_TRUE(live.ok());
    const fs::path held_temp = ns / "topics" / ".tavik-making-00000000000000ab";
    testing::write_file(held_temp, 10);
    testing::LockHolder holder(held_temp, LOCK_SH);
    ASSERT_TRUE(holder.locked());

    const auto r = cleanup_stale_namespaces(env_);
    EXPECT_TRUE(r.errors.empty());
    EXPECT_EQ(left(), 1u) << "a killed maker's temporary file was left";
    EXPECT_TRUE(fs::exists(held_temp));
    EXPECT_TRUE(fs::exists(ns / "scheduler" / "live"));
    EXPECT_EQ(r.reaped, dirs.size());
    EXPECT_EQ(r.bytes_freed, dirs.size() * 4096);
}

TEST_F(StaleCleanup, InjectedLivenessDecidesForSessions) {
    fs::create_directories(session_dir(4242, env_.uid));
    env_.leader_alive = [](pid_t sid) { return sid == 4242; };
    EXPECT_EQ(cleanup_stale_namespaces(env_).kept, 1u);
    env_.leader_alive = [](pid_t) { return false; };
    EXPECT_EQ(cleanup_stale_namespaces(env_).removed, 1u);
    EXPECT_FALSE(fs::exists(session_dir(4242, env_.uid)));
}

TEST_F(StaleCleanup, MissingOrUnreadableRoot) {
    env_.root = root_ / "missing";
    auto none = cleanup_stale_namespaces(env_);
    EXPECT_TRUE(none.errors.empty());
    EXPECT_EQ(none.cleaned + none.kept, 0u);

    env_.root = file("not_a_dir", 1, 0s);
    auto r = cleanup_stale_namespaces(env_);
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_EQ(r.errors[0], "Failed to read " + env_.root.string() + ": Not a directory (os error 20)");
}

TEST_F(StaleCleanup, FileOfALiveRegionIsNeverReapedHoweverOld) {
    auto region = ShmRegion::create(test::unique_name("live"), 4096);
    ASSERT_TRUE(region.ok());
    testing::set_mtime(region->path(), Clock::now() - 24h);
    const fs::path loose = shm_base_dir() / "topics" / test::unique_name("loose");
    testing::write_file(loose, 8);
    testing::set_mtime(loose, Clock::now() - 24h);

    auto r = reap_abandoned_files(shm_base_dir(), Clock::now());
    EXPECT_TRUE(fs::exists(region->path()));
    EXPECT_FALSE(fs::exists(loose));
    EXPECT_GE(r.reaped, 1u);
}

// A topic's pool (its id that of the topic's name) stays while a live
// process holds the topic's file, whatever its age: the topic's receivers
// may still read there what senders that ended left. It goes once nobody
// holds that file, as does a pool of no topic, and one whose "topic" is a
// link (never followed) or a file of no topic's kind.
class PoolsOfHeldTopics : public StaleCleanup, public ::testing::WithParamInterface<std::string> {};

TEST_P(PoolsOfHeldTopics, StayWhileTheirTopicFileIsHeld) {
    const fs::path ns = root_ / "tavik_own";
    const auto pool_of = [&](std::string_view topic) {
        return file(fs::path("tavik_own/tensors") / pool_file_name(topic_pool_id(topic)), 50, 2h);
    };
    const fs::path held = file("tavik_own/topics/cam", 100, 2h);
    const fs::path held_nested = file("tavik_own/topics/robot/arm", 100, 2h);
    const fs::path unheld = file("tavik_own/topics/gone", 100, 2h);
    const fs::path held_meta = file("tavik_own/topics/grid.meta", 10, 2h);
    const fs::path outside = file("elsewhere/linked", 100, 2h);
    fs::create_symlink(outside, ns / "topics/linked");
    const fs::path kept_pool = pool_of("cam");
    const fs::path kept_nested_pool = pool_of("robot/arm");
    const std::vector<fs::path> gone_pools = {pool_of("gone"), pool_of("never_a_topic"), pool_of("grid.meta"),
                                              pool_of("linked"), file("tavik_own/tensors/tensor_pool_0" +
                                              std::to_string(topic_pool_id("cam")), 50, 2h)};
    testing::LockHolder a(held, LOCK_SH), b(held_nested, LOCK_SH), c(held_meta, LOCK_SH), d(outside, LOCK_SH);
    ASSERT_TRUE(a.locked() && b.locked() && c.locked() && d.locked());

    std::map<fs::path, std::string> kept;
    if (GetParam() == "Clean") {
        for (const auto& k : clean_namespace_dir(ns).kept) kept[k.path] = k.reason;
    } else {
        EXPECT_TRUE(reap_abandoned_files(ns, now_).errors.empty());
    }
    for (const auto& stays : {held, held_nested, kept_pool, kept_nested_pool}) EXPECT_TRUE(fs::exists(stays)) << stays;
    for (const auto& gone : gone_pools) EXPECT_FALSE(fs::exists(gone)) << gone;
    EXPECT_FALSE(fs::exists(unheld));
    if (GetParam() == "Clean") {
        EXPECT_EQ(kept[kept_pool], "holds messages of the topic cam, whose file a live process holds");
        EXPECT_EQ(kept[kept_nested_pool], "holds messages of the topic robot/arm, whose file a live process holds");
    }
}

INSTANTIATE_TEST_SUITE_P(CleanAndSweep, PoolsOfHeldTopics, ::testing::Values("Clean", "Sweep"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

TEST(PoolFileNames, CarryTheIdTheyWereWrittenWith) {
    for (const uint32_t id : {1u, 77u, topic_pool_id("cam"), UINT32_MAX}) EXPECT_EQ(pool_id_of_file(pool_file_name(id)), id);
    for (const char* name : {"tensor_pool_", "tensor_pool_01", "tensor_pool_4294967296", "tensor_pool_12x",
                             "tensor_pool_-1", "pool_1", "tensor_pool_99999999999"})
        EXPECT_EQ(pool_id_of_file(name), std::nullopt) << name;
    EXPECT_EQ(topic_pool_id(""), 0x811C9DC5u);
    EXPECT_EQ(topic_pool_id("a"), 0xE40C292Cu);
}

TEST(RemoveIfUnlocked, RemovesOnlyWhatNobodyHolds) {
    auto dir = testing::scratch_dir("removal");
    auto free_file = dir / "free";
    auto held_file = dir / "held";
    testing::write_file(free_file, 12);
    testing::write_file(held_file, 12);
    testing::LockHolder holder(held_file, LOCK_SH);
    ASSERT_TRUE(holder.locked());

    EXPECT_FALSE(is_shm_file_stale(held_file));
    EXPECT_TRUE(is_shm_file_stale(free_file));
    EXPECT_TRUE(is_shm_file_stale(dir / "missing"));

    auto removed = remove_if_unlocked(free_file);
    EXPECT_EQ(removed.status, StaleRemoval::Removed);
    EXPECT_EQ(removed.bytes, 12u);
    EXPECT_FALSE(fs::exists(free_file));
    EXPECT_EQ(remove_if_unlocked(held_file).status, StaleRemoval::Held);
    EXPECT_TRUE(fs::exists(held_file));
    EXPECT_EQ(remove_if_unlocked(dir / "missing").status, StaleRemoval::Missing);
    EXPECT_TRUE(tree_has_held_file(dir));
}

}  // namespace
}  // namespace tavik::sys
