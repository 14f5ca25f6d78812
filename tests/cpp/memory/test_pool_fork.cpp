// A pool across fork(): a child uses the pool whatever the parent's other
// threads were doing with it at the fork, and the values it inherits are its
// own: it holds their slots whatever the parent does, gives them back itself
// (or, dead, leaves them to the sweep), and as their last holder removes the
// file.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "memory/pause_points.hpp"
#include "memory/pool_registry.hpp"
#include "memory/tensor_handle.hpp"
#include "pool_fixture.hpp"
#include "support/test_env.hpp"

namespace tavik {
namespace {

using test::ChildProcess;
using test::Shared;
using test::wait_for;

// Forks; the child runs `body` and ends with its answer. The parent answers
// the child's exit status, or -1 once it had to kill a child that took more
// than 10 s (a hang).
template <class F>
int fork_and_wait(F body) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(body());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) != pid) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// One allocation's life in `pool`: allocated, retained, released twice.
bool use(TensorPool& pool) {
    auto t = pool.alloc({64}, TensorDtype::UInt8, Device::cpu());
    if (!t) return true;  // momentarily full: nothing held
    const bool retained = pool.try_retain(*t).ok();
    if (retained) pool.release_ref(*t);
    pool.release_ref(*t);
    return retained;
}

// Threads allocate, retain and release in a pool, make and remove a pool by
// name and open and drop handles of the pool file (each with locks of its
// own) while the main thread forks again and again: every child does the
// same at once.
TEST(TensorPoolFork, ChildrenUseThePoolWhateverTheParentsThreadsHeld) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's allocator has a lock of its own that fork() leaves as
    // it was: a child forked while another thread allocates may wait on it
    // for ever, whatever this code does.
    GTEST_SKIP() << "the address sanitizer's allocator is not safe across fork()";
#endif
    constexpr int kForks = 500;
    auto pool = test::small_pool(1 << 20, 64);
    ASSERT_TRUE(pool);
    const std::string name = test::unique_name("fork_busy");
    auto named = get_or_create_pool(name);  // kept: the lookups find it
    ASSERT_TRUE(named);
    std::atomic<bool> stop{false};
    std::vector<std::thread> busy;
    for (int i = 0; i < 2; ++i)
        busy.emplace_back([&] {
            while (!stop.load(std::memory_order_relaxed)) (void)use(*pool);
        });
    busy.emplace_back([&] {
        const std::string churn = test::unique_name("fork_churn");
        while (!stop.load(std::memory_order_relaxed)) {
            (void)get_or_create_pool(churn);  // made and removed again, the registry held meanwhile
            if (auto other = TensorPool::open(pool->pool_id())) (void)use(**other);
        }
    });
    int forks = 0;
    int hung = 0;
    int failed = 0;
    while (forks < kForks && hung == 0) {
        const int status = fork_and_wait([&] {
            if (!use(*pool)) return 1;
            if (!get_or_create_pool(name)) return 2;
            auto own = TensorPool::open(pool->pool_id());
            return own && use(**own) ? 0 : 3;
        });
        ++forks;
        hung += status == -1;
        failed += status > 0;
    }
    stop.store(true);
    for (auto& t : busy) t.join();
    EXPECT_EQ(forks, kForks);
    EXPECT_EQ(hung, 0);
    EXPECT_EQ(failed, 0);
}

// What the child and the parent share: steps, and the child's verdict.
struct Steps {
    std::atomic<int> parent_done{0};  // the parent has done its part
    std::atomic<int> verdict{0};      // 1 when the child found what it expected, else the failed check
};

bool filled_with(TensorPool& pool, const Tensor& t, uint8_t value) {
    auto bytes = pool.data_slice(t);
    return bytes && std::all_of(bytes->begin(), bytes->end(), [&](uint8_t b) { return b == value; });
}

void fill(TensorPool& pool, const Tensor& t, uint8_t value) {
    auto bytes = pool.data_slice_mut(t);
    ASSERT_TRUE(bytes);
    std::fill(bytes->begin(), bytes->end(), value);
}

uint64_t refcount(const TensorPool& pool, const Tensor& t) {
    return pool.slots().slot(t.slot_id).refcount.load();
}

// A value filled with 1s is inherited; the parent lets go of it and of a
// reference that is no value's (a topic's, say), then allocates the next
// value and fills it with 2s: the child still reads its 1s, holding one
// reference, its own; when it lets go the slot is free.
TEST(TensorPoolFork, AChildHoldsTheSlotsOfTheValuesItInherits) {
    auto pool = test::small_pool(64 * 1024, 4);
    ASSERT_TRUE(pool);
    auto value = TensorHandle::alloc(pool, std::vector<uint64_t>{256}, TensorDtype::UInt8, Device::cpu());
    ASSERT_TRUE(value);
    value->inheritable();
    fill(*pool, value->tensor(), 1);
    ASSERT_TRUE(pool->add_ref(value->tensor()));  // not a value's: the parent's alone
    const Tensor first = value->tensor();
    ASSERT_EQ(refcount(*pool, first), 2u);

    Shared<Steps> steps;
    ChildProcess child(::fork());
    if (child.in_child()) {
        int v = 1;
        if (wait_for(steps->parent_done) != 1) v = 2;
        else if (!filled_with(*pool, first, 1)) v = 3;
        else if (refcount(*pool, first) != 1) v = 4;  // the child's own
        value->let_go();
        if (v == 1 && pool->slots().slot(first.slot_id).state.load() != kSlotFree) v = 5;
        steps->verdict.store(v, std::memory_order_release);
        ::_exit(0);
    }
    EXPECT_EQ(refcount(*pool, first), 3u);  // the child's reference, taken at the fork
    value->let_go();
    pool->release_ref(first);
    EXPECT_EQ(refcount(*pool, first), 1u);
    auto next = pool->alloc({256}, TensorDtype::UInt8, Device::cpu());
    ASSERT_TRUE(next);
    EXPECT_NE(next->slot_id, first.slot_id);
    fill(*pool, *next, 2);
    steps->parent_done.store(1, std::memory_order_release);
    EXPECT_EQ(wait_for(steps->verdict), 1);
    child.wait();
    EXPECT_EQ(pool->slots().slot(first.slot_id).state.load(), kSlotFree);
    pool->release_ref(*next);
}

// The child's references show it as their holder: while it lives a sweep
// for slots of dead holders leaves the slot, and once it has died without
// letting go (killed, or ended by _exit) the sweep takes the slot back.
TEST(TensorPoolFork, TheReferencesOfADeadChildAreTakenBackByTheSweep) {
    auto pool = test::small_pool(64 * 1024, 4);
    ASSERT_TRUE(pool);
    auto value = TensorHandle::alloc(pool, std::vector<uint64_t>{64}, TensorDtype::UInt8, Device::cpu());
    ASSERT_TRUE(value);
    value->inheritable();
    const Tensor t = value->tensor();
    Shared<Steps> steps;
    ChildProcess child(::fork());
    if (child.in_child()) {
        steps->verdict.store(1, std::memory_order_release);
        (void)wait_for(steps->parent_done);
        ::_exit(0);  // never lets go
    }
    ASSERT_EQ(wait_for(steps->verdict), 1);
    value->let_go();
    const SlotRecord& s = pool->slots().slot(t.slot_id);
    EXPECT_EQ(s.refcount.load(), 1u);  // the child's
    EXPECT_EQ(pool->reclaim_unreferenced(), 0u);
    EXPECT_EQ(s.state.load(), kSlotAllocated);
    steps->parent_done.store(1, std::memory_order_release);
    child.wait();
    EXPECT_EQ(pool->reclaim_unreferenced(), 1u);
    EXPECT_EQ(s.state.load(), kSlotFree);
}

// Whether process `pid` has ended (gone, or a zombie its new parent has not
// reaped yet).
bool ended(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    FILE* f = std::fopen(path, "r");
    if (!f) return true;
    char text[512] = {};
    const size_t n = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    const char* close = std::strrchr(text, ')');
    return n == 0 || !close || close[2] == 'Z' || close[2] == 'X';
}

// A program holds three slots of a pool and is killed with SIGKILL while a
// child it forked lives on (forked before the allocations, or after them
// and then letting go of what it inherited, or keeping it). The child's
// copies of the program's descriptor and mapping of the file do not keep the
// program's holds: the sweep takes its slots back at once. What the child
// kept of its inherited values is the child's own and stays.
TEST(TensorPoolFork, TheSlotsOfAKilledProgramAreTakenBackWhileItsChildLives) {
    struct Case {
        const char* name;
        bool fork_after;
        bool child_lets_go;
        uint32_t kept_by_child;
    };
    const Case cases[] = {
        {"forked before the allocations", false, false, 0},
        {"forked after them, letting go of its values", true, true, 0},
        {"forked after them, keeping its values", true, false, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto pool = test::small_pool(64 * 1024, 4);
        ASSERT_TRUE(pool);
        struct Run {
            std::atomic<int> child{0};
            std::atomic<int> child_ready{0};
            std::atomic<int> program_ready{0};
            std::atomic<int> child_may_end{0};
        };
        Shared<Run> run;
        ChildProcess program(::fork());
        if (program.in_child()) {
            // The program's own handle of the file: its holds are on its own
            // description, which its mapping keeps open.
            auto own = TensorPool::open(pool->pool_id());
            if (!own) ::_exit(3);
            std::vector<TensorHandle> values;
            auto fork_child = [&] {
                const pid_t pid = ::fork();
                if (pid == 0) {
                    if (c.child_lets_go)
                        for (auto& v : values) v.let_go();
                    run->child_ready.store(1, std::memory_order_release);
                    (void)wait_for(run->child_may_end);
                    ::_exit(0);
                }
                run->child.store(pid, std::memory_order_release);
                (void)wait_for(run->child_ready);
            };
            if (!c.fork_after) fork_child();
            for (int i = 0; i < 3; ++i) {
                auto v = TensorHandle::alloc(*own, std::vector<uint64_t>{64}, TensorDtype::UInt8, Device::cpu());
                if (!v) ::_exit(2);
                v->inheritable();
                values.push_back(std::move(*v));
            }
            if (c.fork_after) fork_child();
            run->program_ready.store(1, std::memory_order_release);
            for (;;) ::pause();  // until killed
        }
        ASSERT_EQ(wait_for(run->program_ready), 1);
        const pid_t child = run->child.load(std::memory_order_acquire);
        ASSERT_GT(child, 0);
        program.kill();
        EXPECT_FALSE(ended(child));
        EXPECT_EQ(pool->reclaim_unreferenced(), 3u - c.kept_by_child);
        run->child_may_end.store(1, std::memory_order_release);
        for (int i = 0; i < 10000 && !ended(child); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_TRUE(ended(child));
        EXPECT_EQ(pool->reclaim_unreferenced(), c.kept_by_child);
    }
}

// A reference the parent took for no value, or marked only after the fork,
// is not the child's: the child's let_go forgets it and the count stays.
TEST(TensorPoolFork, AChildForgetsWhatItTookNoReferenceFor) {
    auto pool = test::small_pool(64 * 1024, 4);
    ASSERT_TRUE(pool);
    auto value = TensorHandle::alloc(pool, std::vector<uint64_t>{64}, TensorDtype::UInt8, Device::cpu());
    ASSERT_TRUE(value);
    const Tensor t = value->tensor();
    Shared<Steps> steps;
    ChildProcess child(::fork());
    if (child.in_child()) {
        value->inheritable();  // no reference of the child's to mark
        value->let_go();
        steps->verdict.store(refcount(*pool, t) == 1 ? 1 : 2, std::memory_order_release);
        ::_exit(0);
    }
    EXPECT_EQ(wait_for(steps->verdict), 1);
    child.wait();
    EXPECT_EQ(refcount(*pool, t), 1u);
    value->inheritable();
    value->let_go();  // the parent's own: given back
    EXPECT_EQ(pool->slots().slot(t.slot_id).state.load(), kSlotFree);
}

// The parent lets go of its value and of its last handle of the pool while
// the child still holds what it inherited: the file stays until the child,
// its last holder, lets go and drops its handle.
TEST(TensorPoolFork, TheLastHolderOfAnInheritedValueRemovesTheFile) {
    auto pool = test::small_pool(64 * 1024, 4);
    ASSERT_TRUE(pool);
    const auto file = test::pool_file(pool->pool_id());
    auto value = TensorHandle::alloc(pool, std::vector<uint64_t>{64}, TensorDtype::UInt8, Device::cpu());
    ASSERT_TRUE(value);
    value->inheritable();
    fill(*pool, value->tensor(), 7);
    const Tensor t = value->tensor();
    Shared<Steps> steps;
    ChildProcess child(::fork());
    if (child.in_child()) {
        int v = 1;
        if (wait_for(steps->parent_done) != 1) v = 2;
        else if (!filled_with(*pool, t, 7)) v = 3;
        value->let_go();
        pool.reset();
        if (v == 1 && std::filesystem::exists(file)) v = 4;
        steps->verdict.store(v, std::memory_order_release);
        ::_exit(0);
    }
    value->let_go();
    pool.reset();
    EXPECT_TRUE(std::filesystem::exists(file));  // the child holds it
    steps->parent_done.store(1, std::memory_order_release);
    EXPECT_EQ(wait_for(steps->verdict), 1);
    child.wait();
    EXPECT_FALSE(std::filesystem::exists(file));
}

// What a daemon's program does after fork(): every descriptor of `file` it
// inherited closed, and `own`, a file of its own, opened under each number.
bool give_numbers_to(const std::filesystem::path& file, const std::filesystem::path& own) {
    bool ok = true;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (std::filesystem::read_symlink(e.path(), ec) != file) continue;
        const int number = std::stoi(e.path().filename().string());
        const int fd = ::open(own.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        ok = ok && fd >= 0 && ::dup2(fd, number) == number;
        ::close(fd);
    }
    return ok;
}

// The child's program closes every description of the pool file it
// inherited and opens files of its own under those numbers, as a daemon
// does. The child still allocates in the pool and shows the slots it
// references - the inherited value's and its own - as held, on descriptions
// it opens itself: a sweep of the parent's takes none of them. The program's
// files stay as the program left them.
TEST(TensorPoolFork, AChildWhoseProgramReusedTheNumbersStillHoldsItsSlots) {
    auto pool = test::small_pool(64 * 1024, 4);
    ASSERT_TRUE(pool);
    const auto file = test::pool_file(pool->pool_id());
    const auto own = std::filesystem::path(test::namespace_dir()) / test::unique_name("own");
    auto value = TensorHandle::alloc(pool, std::vector<uint64_t>{64}, TensorDtype::UInt8, Device::cpu());
    ASSERT_TRUE(value);
    value->inheritable();
    fill(*pool, value->tensor(), 7);
    const Tensor t = value->tensor();
    struct Run {
        std::atomic<int> ready{0};  // the child's answer after its allocation (1: allocated)
        std::atomic<int> parent_done{0};
        std::atomic<int> verdict{0};
    };
    Shared<Run> run;
    ChildProcess child(::fork());
    if (child.in_child()) {
        int v = give_numbers_to(file, own) ? 1 : 2;
        auto mine = TensorHandle::alloc(pool, std::vector<uint64_t>{4096}, TensorDtype::UInt8, Device::cpu());
        run->ready.store(v == 1 && !mine ? 3 : v, std::memory_order_release);
        (void)wait_for(run->parent_done);
        if (!filled_with(*pool, t, 7)) v = 4;
        else if (std::filesystem::file_size(own) != 0) v = 5;
        value->let_go();
        if (mine) mine->let_go();
        run->verdict.store(v, std::memory_order_release);
        ::_exit(0);
    }
    ASSERT_EQ(wait_for(run->ready), 1);
    value->let_go();
    EXPECT_EQ(pool->reclaim_unreferenced(), 0u);  // both slots are the child's
    run->parent_done.store(1, std::memory_order_release);
    EXPECT_EQ(wait_for(run->verdict), 1);
    child.wait();
    EXPECT_EQ(pool->slots().slot(t.slot_id).state.load(), kSlotFree);
}

// A program that is pid 1 of a pid namespace (a container's) forks a child
// that is pid 1 of a new one, as a container's init that sandboxes its work
// does: the child has its parent's pid, and still nothing of its parent's is
// its own. Its program closes the numbers it inherited and opens files of its
// own under them; the child allocates, and no lock of the pool's lands on its
// files, and it names itself apart from its parent.
TEST(TensorPoolFork, AChildWithItsParentsPidInAPidNamespaceOfItsOwnTakesNothingOfItsParents) {
    auto pool = test::small_pool(64 * 1024, 8);
    ASSERT_TRUE(pool);
    const uint32_t id = pool->pool_id();
    const auto file = test::pool_file(id);
    const auto own = std::filesystem::path(test::namespace_dir()) / test::unique_name("own");
    struct Run {
        // 1: as it should; 2: no pid namespace could be made; 3 and more: what went wrong.
        std::atomic<int> verdict{0};
    };
    Shared<Run> run;
    ChildProcess outer(::fork());
    if (outer.in_child()) {
        if (::unshare(CLONE_NEWPID) != 0) {
            run->verdict.store(2);
            ::_exit(0);
        }
        const pid_t program = ::fork();
        if (program == 0) {
            // Pid 1 here: the program.
            auto opened = TensorPool::open(id);
            if (!opened) ::_exit(3);
            auto value = TensorHandle::alloc(*opened, std::vector<uint64_t>{64}, TensorDtype::UInt8, Device::cpu());
            if (!value || ::getpid() != 1 || ::unshare(CLONE_NEWPID) != 0) ::_exit(4);
            value->inheritable();
            const uint64_t parent = (*opened)->processes().self();
            const pid_t sandbox = ::fork();
            if (sandbox == 0) {
                // Pid 1 of the new namespace, as its parent is of its own.
                int v = ::getpid() == 1 ? 1 : 5;
                // The numbers it inherited closed; its own files, opened for
                // reading and writing, take them.
                std::vector<int> inherited;
                for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
                    std::error_code ec;
                    if (std::filesystem::read_symlink(e.path(), ec) == file)
                        inherited.push_back(std::stoi(e.path().filename().string()));
                }
                for (const int fd : inherited) ::close(fd);
                if (inherited.empty()) v = 6;
                std::vector<int> files;
                for (int i = 0; i < 16 && v == 1; ++i) {
                    const int fd = ::open(own.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
                    if (fd < 0) v = 7;
                    files.push_back(fd);
                }
                auto mine = TensorHandle::alloc(*opened, std::vector<uint64_t>{4096}, TensorDtype::UInt8,
                                                Device::cpu());
                if (v == 1 && !mine) v = 8;
                if (mine) mine->inheritable();  // given back by let_go
                // Any lock on the program's own file, seen from a description
                // of its own.
                const int probe = ::open(own.c_str(), O_RDWR | O_CLOEXEC);
                struct flock fl {};
                fl.l_type = F_WRLCK;
                fl.l_whence = SEEK_SET;
                if (v == 1 && (probe < 0 || ::fcntl(probe, F_OFD_GETLK, &fl) != 0 || fl.l_type != F_UNLCK)) v = 10;
                if (v == 1 && (*opened)->processes().self() == parent) v = 9;
                if (mine) mine->let_go();
                value->let_go();
                run->verdict.store(v, std::memory_order_release);
                ::_exit(0);
            }
            ::waitpid(sandbox, nullptr, 0);
            value->let_go();
            ::_exit(0);
        }
        ::waitpid(program, nullptr, 0);
        ::_exit(0);
    }
    const int verdict = wait_for(run->verdict);
    outer.wait();
    if (verdict == 2) GTEST_SKIP() << "no pid namespace can be made here";
    EXPECT_EQ(verdict, 1);
    EXPECT_EQ(pool->reclaim_unreferenced(true), 0u);
    EXPECT_EQ(pool->stats().allocated_slots, 0u);
    std::error_code ec;
    std::filesystem::remove(own, ec);
}

// The same child, once its parent has let go of the pool and ended: the
// child still holds the file (its program closed the child's numbers, not
// its holds), so the file stays, and the child's next value of that name
// goes to the same pool file, held again by its path.
TEST(TensorPoolFork, AChildWhoseProgramClosedItsHoldsMakesValuesAfterItsParentEnded) {
    const std::string name = test::unique_name("orphaned");
    const auto file = test::pool_file(pool_id_for_name(name));
    const auto own = std::filesystem::path(test::namespace_dir()) / test::unique_name("own");
    struct Run {
        std::atomic<int> ready{0};
        std::atomic<int> program_end{0};  // 1: the program left the file to the child
        std::atomic<int> verdict{0};
        std::atomic<uint64_t> inode{0};  // the pool file's
    };
    Shared<Run> run;
    ChildProcess program(::fork());
    if (program.in_child()) {
        const int status = [&] {
            auto pool = get_or_create_pool(name);
            if (!pool) return 2;
            auto value = TensorHandle::alloc(*pool, std::vector<uint64_t>{64}, TensorDtype::UInt8, Device::cpu());
            if (!value) return 3;
            value->inheritable();
            struct stat st {};
            if (::stat(file.c_str(), &st) != 0) return 3;
            run->inode.store(st.st_ino, std::memory_order_relaxed);
            const pid_t program_pid = ::getpid();
            if (::fork() == 0) {
                run->ready.store(give_numbers_to(file, own) ? 1 : 2, std::memory_order_release);
                for (int i = 0; i < 10000 && ::getppid() == program_pid; ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                int v = 1;
                auto again = get_or_create_pool(name);
                if (!again) v = 3;
                else if (!TensorHandle::alloc(*again, std::vector<uint64_t>{4096}, TensorDtype::UInt8, Device::cpu()))
                    v = 4;
                else if (std::filesystem::file_size(own) != 0) v = 5;
                struct stat now {};
                if (v == 1 && (::stat(file.c_str(), &now) != 0 || now.st_ino != run->inode.load())) v = 6;
                run->verdict.store(v, std::memory_order_release);
                ::_exit(0);
            }
            if (wait_for(run->ready) != 1) return 4;
            value->let_go();
            return 0;
        }();  // the program's last hold goes: the child's stays
        run->program_end.store(status != 0 ? status : std::filesystem::exists(file) ? 1 : 5, std::memory_order_release);
        ::_exit(0);
    }
    program.wait();
    EXPECT_EQ(run->program_end.load(), 1);
    EXPECT_EQ(wait_for(run->verdict), 1);
    std::error_code ec;
    std::filesystem::remove(file, ec);
}

// A program forks children again and again while another of its threads
// opens the pool again and again, keeping each handle and an allocation
// made through it; then the program is killed. However the forks fell
// among the openings, no child holds anything of the program's: every
// slot the program allocated is taken back while the children live.
TEST(TensorPoolFork, ChildrenForkedWhileAThreadOpensThePoolHoldNothingOfAKilledParents) {
    constexpr int kMostForks = 200;
    constexpr int kHandles = 96;
    auto pool = test::small_pool(64 * 1024, 256);
    ASSERT_TRUE(pool);
    struct Run {
        std::atomic<int> ready{0};
        std::atomic<int> allocated{0};
        std::atomic<int> forks{0};
        std::atomic<int> may_end{0};
        std::atomic<int> children[kMostForks];
        std::atomic<int> running[kMostForks];  // the child's fork steps are over
    };
    Shared<Run> run;
    ChildProcess program(::fork());
    if (program.in_child()) {
        std::atomic<bool> opened_all{false};
        std::thread opener([&] {
            std::vector<std::shared_ptr<TensorPool>> handles;
            std::vector<Tensor> values;
            while (static_cast<int>(handles.size()) < kHandles &&
                   run->forks.load(std::memory_order_relaxed) < kMostForks) {
                auto h = TensorPool::open(pool->pool_id());
                if (!h) ::_exit(2);
                auto t = (*h)->alloc({64}, TensorDtype::UInt8, Device::cpu());
                if (!t) ::_exit(3);
                values.push_back(*t);
                handles.push_back(std::move(*h));
            }
            run->allocated.store(static_cast<int>(values.size()), std::memory_order_release);
            opened_all.store(true, std::memory_order_release);
            for (;;) ::pause();  // the handles stay until the program is killed
        });
        opener.detach();
        for (int i = 0; i < kMostForks && !opened_all.load(std::memory_order_acquire); ++i) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                run->running[i].store(1, std::memory_order_release);
                for (int w = 0; w < 30000 && run->may_end.load(std::memory_order_acquire) == 0; ++w)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                ::_exit(0);
            }
            run->children[i].store(pid, std::memory_order_release);
            run->forks.store(i + 1, std::memory_order_release);
        }
        while (!opened_all.load(std::memory_order_acquire)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        run->ready.store(1, std::memory_order_release);
        for (;;) ::pause();
    }
    ASSERT_EQ(wait_for(run->ready), 1);
    const int forks = run->forks.load(std::memory_order_acquire);
    EXPECT_GT(forks, 0);
    for (int i = 0; i < forks; ++i) EXPECT_EQ(wait_for(run->running[i]), 1);
    program.kill();
    EXPECT_EQ(pool->reclaim_unreferenced(), static_cast<uint32_t>(run->allocated.load(std::memory_order_acquire)))
        << "after " << forks << " forks";
    run->may_end.store(1, std::memory_order_release);
    for (int i = 0; i < forks; ++i) {
        const pid_t child = run->children[i].load(std::memory_order_acquire);
        for (int w = 0; w < 10000 && child > 0 && !ended(child); ++w)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (child > 0 && !ended(child)) ::kill(child, SIGKILL);
    }
}

// What a program and the child it forks at its open-files limit tell each
// other (below).
struct LimitFork {
    std::atomic<int> slot{0};  // the program's value's slot + 1
    std::atomic<int> child_pid{0};
    std::atomic<int> child_waits{0};
};
LimitFork* g_limit_fork = nullptr;

// The program looks for its child's word only once the child went on
// waiting for its answer, or ended.
void look_late(PoolStep step) noexcept {
    if (step == PoolStep::ChildAwaitsParent) g_limit_fork->child_waits.store(1, std::memory_order_release);
    if (step != PoolStep::ParentLooksForChild) return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        if (g_limit_fork->child_waits.load(std::memory_order_acquire) != 0) return;
        const pid_t child = g_limit_fork->child_pid.load(std::memory_order_acquire);
        if (child != 0 && ended(child)) return;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
}

// A program at its open-files limit, which can make its child no
// description of the pool's file, forks a child that ends at once with the
// value it inherited; the program looks for the child's word only then.
// The child waited for the program to see that it showed its references on
// a description of its own: once the program has let go of the value too,
// the sweep of another process takes the slot back while the program lives.
TEST(TensorPoolFork, AChildForkedAtTheOpenFilesLimitThatEndsAtOnceLeavesNoSlotHeld) {
    auto pool = test::small_pool(64 * 1024, 4);
    ASSERT_TRUE(pool);
    Shared<LimitFork> board;
    Shared<Steps> steps;
    ChildProcess program(::fork());
    if (program.in_child()) {
        g_limit_fork = &*board;
        // A program that could not set the case up says so at once (2 or 3).
        const auto give_up = [&](int why) {
            steps->verdict.store(why, std::memory_order_release);
            ::_exit(why);
        };
        auto value = TensorHandle::alloc(pool, std::vector<uint64_t>{64}, TensorDtype::UInt8, Device::cpu());
        if (!value) give_up(2);
        value->inheritable();
        board->slot.store(static_cast<int>(value->tensor().slot_id) + 1, std::memory_order_release);
        pool_step_hook.store(look_late);
        const test::OpenFilesLimit limit = test::reach_open_files_limit();
        const pid_t child = ::fork();
        if (child == 0) {
            board->child_pid.store(::getpid(), std::memory_order_release);
            ::_exit(0);
        }
        limit.put_back();
        pool_step_hook.store(nullptr);
        if (child < 0 || !limit.reached) give_up(3);
        ::waitpid(child, nullptr, 0);
        value->let_go();
        steps->verdict.store(1, std::memory_order_release);
        (void)wait_for(steps->parent_done);
        ::_exit(0);
    }
    ASSERT_EQ(wait_for(steps->verdict), 1);
    const uint32_t slot = static_cast<uint32_t>(board->slot.load() - 1);
    EXPECT_EQ(pool->reclaim_unreferenced(), 1u);
    EXPECT_EQ(pool->slots().slot(slot).state.load(), kSlotFree);
    steps->parent_done.store(1, std::memory_order_release);
    program.wait();
}

}  // namespace
}  // namespace tavik
