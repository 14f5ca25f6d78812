// What a process shows of the pool slots it holds references to, as another
// process's description of the pool file sees it: the lock a parent keeps on
// a slot for the references a fork() child it could give no description of
// its own inherited shows that allocation of the slot alone.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "memory/holder_locks.hpp"
#include "sys/fd.hpp"
#include "sys/shared_hold.hpp"

namespace tavik {
namespace {

namespace fs = std::filesystem;

class PoolFile {
public:
    PoolFile() : path_(fs::temp_directory_path() / ("tavik_holder_locks_" + std::to_string(::getpid()))) {
        sys::Fd fd = std::move(*sys::Fd::open(path_, O_RDWR | O_CREAT | O_TRUNC, 0600));
        EXPECT_EQ(::ftruncate(fd.get(), 4096), 0);
    }
    ~PoolFile() { fs::remove(path_); }
    // A description of the file of its own, as each process has.
    sys::SharedHold hold() const { return sys::SharedHold(std::move(*sys::Fd::open(path_, O_RDWR))); }

private:
    fs::path path_;
};

TEST(HolderLocks, ASlotKeptForAChildShowsOnlyTheAllocationTheChildInherited) {
    PoolFile file;
    const sys::SharedHold parent_file = file.hold();
    const sys::SharedHold other_file = file.hold();
    HolderLocks parent(parent_file, 4);
    const HolderLocks other(other_file, 4);
    // The child's references to generation 5 of slot 2: the parent lets go of
    // its own and keeps showing the slot held for the child.
    parent.hold(2, 5);
    const HolderLocks::Inherited taken[] = {{2, 1, 5}};
    parent.keep_for_child(taken);
    parent.release(2, 5);
    EXPECT_TRUE(other.held_elsewhere(2));
    // That allocation is gone once the slot has another: one the parent holds
    // and lets go of leaves the slot shown held by nobody.
    parent.hold(2, 6);
    EXPECT_TRUE(other.held_elsewhere(2));
    parent.release(2, 6);
    EXPECT_FALSE(other.held_elsewhere(2));
}

}  // namespace
}  // namespace tavik
