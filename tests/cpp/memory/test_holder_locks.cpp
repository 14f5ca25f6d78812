// What a process shows of the pool slots it holds references to, as another
// process's description of the pool file sees it: the lock a parent keeps on
// a slot for the references a fork() child it could give no description of
// its own inherited shows that allocation of the slot alone; a number the
// program gave to another file gets no lock, and the references are shown on
// a description opened anew, also where the number changed while a thread
// was about to lock through it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "memory/holder_locks.hpp"
#include "support/test_env.hpp"
#include "sys/fd.hpp"
#include "sys/shared_hold.hpp"

namespace tavik {
namespace {

namespace fs = std::filesystem;

class PoolFile {
public:
    // In shared memory, as a pool's file is: its descriptions can be marked.
    explicit PoolFile(const std::string& name = "pool")
        : path_(fs::path(test::namespace_dir()) / test::unique_name("holder_locks_" + name)) {
        fs::create_directories(path_.parent_path());
        sys::Fd fd = std::move(*sys::Fd::open(path_, O_RDWR | O_CREAT | O_TRUNC, 0600));
        EXPECT_EQ(::ftruncate(fd.get(), 4096), 0);
    }
    ~PoolFile() { fs::remove(path_); }
    // A description of the file of its own, as each process has, which is
    // held again by its path once its number is lost.
    sys::SharedHold hold() const { return sys::SharedHold(std::move(*sys::Fd::open(path_, O_RDWR)), path_); }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Whether any description holds a lock on any byte of the file at `path`.
bool locked_anywhere(const fs::path& path) {
    sys::Fd fd = std::move(*sys::Fd::open(path, O_RDWR));
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;  // every byte, past the end too
    EXPECT_EQ(::fcntl(fd.get(), F_OFD_GETLK, &fl), 0);
    return fl.l_type != F_UNLCK;
}

// A pool's file held by this process, whose references `mine` shows, as
// another description of it (`others`) sees them; and another file.
struct PoolAndOther {
    explicit PoolAndOther(const std::string& other_name) : other(other_name) {}
    PoolFile pool_file;
    PoolFile other;
    const sys::SharedHold hold = pool_file.hold();
    const sys::SharedHold seen_from = pool_file.hold();
    HolderLocks mine{hold, 4};
    const HolderLocks others{seen_from, 4};
};

// What the program puts at the number its pool was held through, once it
// has closed it.
enum class Newcomer {
    ProgramFile,         // a file of its own (offset 0)
    RuntimeDescription,  // a description the runtime opened and marked since
};

class ReusedNumber : public ::testing::TestWithParam<Newcomer> {};

TEST_P(ReusedNumber, GetsNoLockAndTheReferencesAreShownAnew) {
    PoolAndOther f("other");
    ASSERT_TRUE(f.mine.hold(1, 1));
    EXPECT_TRUE(f.others.held_elsewhere(1));
    // The program closes the number, and another file takes the number. The
    // description stays, with the slot's lock, while the hold lives (its
    // anchor, as a pool's mapping keeps it too).
    const int number = f.hold.get();
    ASSERT_GE(number, 0);
    ASSERT_EQ(::close(number), 0);
    sys::SharedHold newcomer_hold;
    sys::Fd newcomer;
    if (GetParam() == Newcomer::ProgramFile) {
        newcomer = std::move(*sys::Fd::open(f.other.path(), O_RDWR));
        ASSERT_EQ(newcomer.get(), number);
    } else {
        newcomer_hold = f.other.hold();
        ASSERT_EQ(newcomer_hold.get(), number);
    }
    EXPECT_TRUE(f.others.held_elsewhere(1));
    // The next reference finds the number lost: every counted slot is shown
    // again on a description opened anew, and the newcomer is left as it was.
    ASSERT_TRUE(f.mine.hold(2, 1));
    EXPECT_TRUE(f.others.held_elsewhere(1));
    EXPECT_TRUE(f.others.held_elsewhere(2));
    EXPECT_FALSE(f.mine.shows_nothing());
    f.mine.release(2, 1);
    EXPECT_FALSE(f.others.held_elsewhere(2));
    EXPECT_TRUE(f.others.held_elsewhere(1));
    EXPECT_FALSE(locked_anywhere(f.other.path()));
    if (GetParam() == Newcomer::ProgramFile) EXPECT_EQ(::lseek(number, 0, SEEK_CUR), 0);
}

INSTANTIATE_TEST_SUITE_P(Table, ReusedNumber, ::testing::Values(Newcomer::ProgramFile, Newcomer::RuntimeDescription),
                         [](const ::testing::TestParamInfo<Newcomer>& p) {
                             return p.param == Newcomer::ProgramFile ? std::string("program_file")
                                                                     : std::string("runtime_description");
                         });

// A thread held inside its lock (the seam): it has found the description it
// shows its references on, and the program's other thread closes the number
// meanwhile and opens a topic there, which the runtime holds and marks.
struct HeldInside {
    std::promise<void> reached, go_on;
    std::atomic<bool> once{false};
};
HeldInside* g_held = nullptr;

void hold_inside() noexcept {
    if (g_held->once.exchange(true)) return;  // its second round goes on
    g_held->reached.set_value();
    (void)g_held->go_on.get_future().wait_for(std::chrono::seconds(30));
}

TEST(HolderLocks, ALockThroughADescriptionMarkedMeanwhileIsRefusedAndShownOnThePool) {
    PoolAndOther f("topic");
    ASSERT_TRUE(f.mine.hold(0, 1));
    HeldInside held;
    g_held = &held;
    detail::set_holder_lock_probe(&hold_inside);
    std::future<bool> allocation = std::async(std::launch::async, [&] { return f.mine.hold(1, 1); });
    ASSERT_EQ(held.reached.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const int number = f.hold.get();
    ASSERT_EQ(::close(number), 0);
    sys::SharedHold topic = f.other.hold();
    held.go_on.set_value();
    const bool shown = allocation.get();
    detail::set_holder_lock_probe(nullptr);
    ASSERT_EQ(topic.get(), number);
    // The lock was refused through the topic's description: the slot is shown
    // on a description of the pool opened anew, the topic carries no lock.
    EXPECT_TRUE(shown);
    EXPECT_TRUE(f.others.held_elsewhere(1));
    EXPECT_TRUE(f.others.held_elsewhere(0));
    EXPECT_FALSE(locked_anywhere(f.other.path()));
}

TEST(HolderLocks, ASlotKeptForAChildShowsOnlyTheAllocationTheChildInherited) {
    PoolFile file;
    const sys::SharedHold parent_file = file.hold();
    const sys::SharedHold other_file = file.hold();
    HolderLocks parent(parent_file, 4);
    const HolderLocks other(other_file, 4);
    // The child's references to generation 5 of slot 2: the parent lets go of
    // its own and keeps showing the slot held for the child.
    ASSERT_TRUE(parent.hold(2, 5));
    const HolderLocks::Inherited taken[] = {{2, 1, 5}};
    parent.keep_for_child(taken);
    parent.release(2, 5);
    EXPECT_TRUE(other.held_elsewhere(2));
    // That allocation is gone once the slot has another: one the parent holds
    // and lets go of leaves the slot shown held by nobody.
    ASSERT_TRUE(parent.hold(2, 6));
    EXPECT_TRUE(other.held_elsewhere(2));
    parent.release(2, 6);
    EXPECT_FALSE(other.held_elsewhere(2));
}

}  // namespace
}  // namespace tavik
