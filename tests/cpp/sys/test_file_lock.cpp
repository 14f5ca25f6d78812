#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "sys/file_lock.hpp"
#include "sys_test_util.hpp"

namespace tavik::sys {
namespace {

namespace fs = std::filesystem;

size_t open_fd_count() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

class FileLockTest : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = testing::scratch_dir("lock") / "endpoint";
        testing::write_file(path_, 1);
        auto fd = Fd::open(path_, O_RDWR);
        ASSERT_TRUE(fd.ok());
        fd_ = std::move(*fd);
    }
    fs::path path_;
    Fd fd_;
};

TEST_F(FileLockTest, ExclusiveLockIsHeldUntilDropped) {
    {
        auto lock = FileLock::try_exclusive(fd_.get());
        ASSERT_TRUE(lock.ok());
        ASSERT_TRUE(lock->has_value());
        EXPECT_GE((*lock)->fd(), 3);
        EXPECT_NE((*lock)->fd(), fd_.get());
        EXPECT_EQ(FD_CLOEXEC, ::fcntl((*lock)->fd(), F_GETFD) & FD_CLOEXEC);
        // Another open file description of the file is refused.
        Fd other = std::move(*Fd::open(path_, O_RDONLY));
        EXPECT_FALSE(FileLock::try_exclusive(other.get())->has_value());
    }
    Fd other = std::move(*Fd::open(path_, O_RDONLY));
    EXPECT_TRUE(FileLock::try_exclusive(other.get())->has_value());
}

TEST_F(FileLockTest, AForkChildDroppingAnInheritedLockLeavesItToTheParent) {
    auto lock = FileLock::try_exclusive(fd_.get());
    ASSERT_TRUE(lock.ok() && lock->has_value());
    EXPECT_TRUE((*lock)->owned_here());
    int rc = test::run_in_child([&] {
        if ((*lock)->owned_here()) return 1;
        lock->reset();
        Fd other = std::move(*Fd::open(path_, O_RDONLY));
        return FileLock::try_exclusive(other.get())->has_value() ? 2 : 0;
    });
    EXPECT_EQ(rc, 0);
    Fd other = std::move(*Fd::open(path_, O_RDONLY));
    EXPECT_FALSE(FileLock::try_exclusive(other.get())->has_value());
}

// A process takes the lock and forks a child, which forks one of its own;
// both run on, touching nothing, once it has been killed: neither keeps its
// lock, which ends with it.
TEST_F(FileLockTest, TheLockEndsWithTheProcessThatTookItWhileItsDescendantsLive) {
    int gate[2], running[2];
    ASSERT_EQ(::pipe(gate), 0);
    ASSERT_EQ(::pipe(running), 0);
    const int taker = test::run_in_child([&] {
        auto lock = FileLock::try_exclusive(std::move(*Fd::open(path_, O_RDWR)));
        if (!lock.ok() || !lock->has_value()) return 1;
        // Each descendant says it runs, then lives until the test closes the
        // gate.
        const auto live_on = [&] {
            ::close(gate[1]);
            (void)::write(running[1], "r", 1);
            char c;
            (void)::read(gate[0], &c, 1);
            ::_exit(0);
        };
        if (::fork() == 0) {
            if (::fork() == 0) live_on();
            live_on();
        }
        char seen[2];
        size_t n = 0;
        for (ssize_t r; n < 2 && (r = ::read(running[0], seen + n, 2 - n)) > 0;) n += static_cast<size_t>(r);
        if (n != 2) return 2;
        ::kill(::getpid(), SIGKILL);  // killed holding it
        return 3;
    });
    ::close(gate[0]);
    for (int fd : running) ::close(fd);
    EXPECT_EQ(taker, 128 + SIGKILL);
    Fd other = std::move(*Fd::open(path_, O_RDONLY));
    EXPECT_TRUE(FileLock::try_exclusive(other.get())->has_value());
    ::close(gate[1]);
}

TEST_F(FileLockTest, LockHeldByAnotherProcessGivesNoneAndLeaksNothing) {
    testing::LockHolder holder(path_, LOCK_SH);
    ASSERT_TRUE(holder.locked());
    const size_t before = open_fd_count();
    auto lock = FileLock::try_exclusive(fd_.get());
    ASSERT_TRUE(lock.ok());
    EXPECT_FALSE(lock->has_value());
    EXPECT_EQ(open_fd_count(), before);
}

TEST_F(FileLockTest, BadDescriptorIsAnOsError) {
    auto lock = FileLock::try_exclusive(-1);
    ASSERT_FALSE(lock.ok());
    EXPECT_EQ(lock.error().to_string(), "Bad file descriptor (os error 9)");
}

TEST_F(FileLockTest, SharedLockNoticesAFileRemovedBeforeItWasTaken) {
    EXPECT_TRUE(same_file(fd_.get(), path_));
    auto held = lock_shared_checked(fd_.get(), path_);
    ASSERT_TRUE(held.ok());
    EXPECT_EQ(*held, SharedLock::Held);

    // Another opener's descriptor; the file is then unlinked and replaced.
    Fd late = std::move(*Fd::open(path_, O_RDWR));
    fs::remove(path_);
    auto gone = lock_shared_checked(late.get(), path_);
    ASSERT_TRUE(gone.ok());
    EXPECT_EQ(*gone, SharedLock::Replaced);
    testing::write_file(path_, 1);
    EXPECT_EQ(*lock_shared_checked(late.get(), path_), SharedLock::Replaced);
    EXPECT_FALSE(same_file(late.get(), path_));
}

TEST_F(FileLockTest, TryLockExclusiveReportsConflicts) {
    ASSERT_TRUE(lock_shared(fd_.get()).ok());
    Fd other = std::move(*Fd::open(path_, O_RDONLY));
    EXPECT_FALSE(*try_lock_exclusive(other.get()));
    ::flock(fd_.get(), LOCK_UN);
    EXPECT_TRUE(*try_lock_exclusive(other.get()));
}

// While another description holds the file exclusively (a holder's test for
// being the last one), the shared lock waits for it, 2 s at most: given back,
// the file is held; closed after its name went, the path is to be opened
// again; still held with its name gone (a holder stopped between the two),
// the same once the wait is over; still held and named (a holder stopped
// before), the lock fails saying so, the file as it was.
TEST_F(FileLockTest, SharedLockBesideAHolderOfTheFileAloneWaitsAWhileAtMost) {
    enum class Holder { LetsGo, RemovesAndCloses, RemovesAndStops, Stops };
    for (const Holder holder : {Holder::LetsGo, Holder::RemovesAndCloses, Holder::RemovesAndStops, Holder::Stops}) {
        SCOPED_TRACE(static_cast<int>(holder));
        testing::write_file(path_, 1);
        Fd alone = std::move(*Fd::open(path_, O_RDWR));
        ASSERT_TRUE(*try_lock_exclusive(alone.get()));
        Fd opener = std::move(*Fd::open(path_, O_RDWR));
        std::thread going_on([&] {
            if (holder == Holder::Stops) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (holder != Holder::LetsGo) (void)::unlink(path_.c_str());
            if (holder == Holder::LetsGo) (void)::flock(alone.get(), LOCK_UN);
            if (holder == Holder::RemovesAndCloses) alone = Fd();
        });
        const auto start = std::chrono::steady_clock::now();
        auto locked = lock_shared_checked(opener.get(), path_);
        const auto waited = std::chrono::steady_clock::now() - start;
        going_on.join();
        const auto wait = std::chrono::milliseconds(kHeldAloneWaitMs);
        switch (holder) {
            case Holder::LetsGo:
            case Holder::RemovesAndCloses:
                ASSERT_TRUE(locked.ok());
                EXPECT_EQ(*locked, holder == Holder::LetsGo ? SharedLock::Held : SharedLock::Replaced);
                EXPECT_LT(waited, wait);
                break;
            case Holder::RemovesAndStops:
                ASSERT_TRUE(locked.ok());
                EXPECT_EQ(*locked, SharedLock::Replaced);
                EXPECT_GE(waited, wait);
                break;
            case Holder::Stops:
                ASSERT_FALSE(locked.ok());
                EXPECT_EQ(locked.error().code(), ETIMEDOUT);
                EXPECT_EQ(locked.error().to_string().rfind("another program held " + path_.string() +
                                                               " alone for 2 s as it let it go (stopped?)",
                                                           0),
                          0u)
                    << locked.error().to_string();
                EXPECT_GE(waited, wait);
                EXPECT_TRUE(same_file(opener.get(), path_));  // nothing removed
                EXPECT_FALSE(*try_lock_exclusive(opener.get()));
                break;
        }
        alone = Fd();
        opener = Fd();
        std::error_code ec;
        fs::remove(path_, ec);
    }
}
}  // namespace
}  // namespace tavik::sys
