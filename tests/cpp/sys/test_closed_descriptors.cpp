// Objects of the OS layer that keep a descriptor from one call to the next,
// in the process that made them, whose program then closes the number and
// opens a file of its own under it (as a daemon does): the program's file
// stays open, holds what the program wrote and nothing else, and carries no
// lock of the runtime's; the lock the object shows on its own file stays
// shown until the object lets go of it; and what the object still does with
// its file, it does through a description of the file itself.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "sys/buffered_file.hpp"
#include "sys/fd.hpp"
#include "sys/file_lock.hpp"
#include "sys/kept_fd.hpp"
#include "sys/shared_hold.hpp"
#include "sys_test_util.hpp"

namespace tavik::sys {
namespace {

namespace fs = std::filesystem;

Fd open_rw(const fs::path& file) { return std::move(*Fd::open(file, O_RDWR)); }

// Whether a description of its own could lock `file` as `how` (LOCK_SH or
// LOCK_EX), without waiting.
bool lockable(const fs::path& file, int how) {
    Fd other = open_rw(file);
    return ::flock(other.get(), how | LOCK_NB) == 0;
}

// How many of this process's numbers name `file`.
int numbers_naming(const fs::path& file) {
    int n = 0;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (fs::read_symlink(e.path(), ec) == file) ++n;
    }
    return n;
}

// The program's step: `number` closed, a file of its own (`own`) opened
// under it and written "a". False when that could not be done.
bool take_number(int number, const fs::path& own) {
    ::close(number);
    const int fd = ::open(own.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd != number && (fd < 0 || ::dup2(fd, number) != number || ::close(fd) != 0)) return false;
    return ::write(number, "a", 1) == 1;
}

struct Files {
    fs::path runtime;  // the object's file
    fs::path own;      // the program's
};

// `hold` made a shared hold of the runtime's file, as a topic region or a
// pool keeps one, whose number the program then takes: that number, or -1.
int hold_then_take(SharedHold& hold, const Files& f) {
    Fd fd = open_rw(f.runtime);
    if (::flock(fd.get(), LOCK_SH) != 0) return -1;
    hold = SharedHold(std::move(fd), f.runtime);
    const int number = hold.get();
    return take_number(number, f.own) ? number : -1;
}

struct Case {
    const char* name;
    // Makes the object on `runtime` (which exists), lets the program take
    // its number (take_number), uses the object and lets go of it: 0 when
    // everything answered as it should.
    std::function<int(const Files&)> run;
    // The runtime's file at the end.
    const char* runtime_content = "";
};

const Case kCases[] = {
    // A topic's or a pool's hold: its shared lock stays shown, its next use
    // holds the file again by its path, and it tells it is the last holder
    // (having let go of the description the program's close left behind).
    {"shared_hold",
     [](const Files& f) {
         SharedHold hold;
         const int number = hold_then_take(hold, f);
         if (number < 0) return 2;
         if (lockable(f.runtime, LOCK_EX)) return 3;  // the hold is no longer shown
         const int again = hold.get();
         if (again < 0 || again == number || numbers_naming(f.runtime) != 1) return 4;
         if (!hold.last()) return 5;
         hold.reset();
         return lockable(f.runtime, LOCK_EX) ? 0 : 6;
     }},
    // A fork() child of that process holds the file on a description of its
    // own from its fork step on, at a number of its own.
    {"shared_hold_in_a_child",
     [](const Files& f) {
         SharedHold hold;
         const int number = hold_then_take(hold, f);
         if (number < 0) return 2;
         const int child = test::run_in_child([&] {
             if (numbers_naming(f.runtime) != 1) return 1;  // none made in the fork step
             const int own = hold.get();
             if (own < 0 || own == number) return 2;
             hold.reset();
             return 0;
         });
         return child == 0 ? 0 : 10 + child;
     }},
    // An endpoint's exclusive lock: shown until the lock goes, which leaves
    // the program's file, and the program's lock on it, alone.
    {"file_lock",
     [](const Files& f) {
         auto taken = FileLock::try_exclusive(open_rw(f.runtime));
         if (!taken.ok() || !taken->has_value()) return 1;
         std::optional<FileLock> lock = std::move(*taken);
         const int number = lock->fd();
         if (!take_number(number, f.own)) return 2;
         if (::flock(number, LOCK_EX | LOCK_NB) != 0) return 3;  // the program's lock of its file
         if (lockable(f.runtime, LOCK_SH)) return 4;
         if (!lock->locks_file_at(f.runtime) || lock->locks_file_at(f.own)) return 5;
         lock.reset();
         if (lockable(f.own, LOCK_SH)) return 6;  // the runtime let go of the program's lock
         if (!lockable(f.runtime, LOCK_EX)) return 7;
         return ::flock(number, LOCK_UN) == 0 ? 0 : 8;
     }},
    // A log written through a buffer: nothing goes to the program's file;
    // the bytes wait, and go to the file opened again.
    {"buffered_file",
     [](const Files& f) {
         std::optional<BufferedFile> out(std::in_place, open_rw(f.runtime));
         if (!out->write("first").ok()) return 1;
         const int number = out->fd();
         if (!take_number(number, f.own)) return 2;
         if (out->flush().ok() || !out->lost() || out->open_here()) return 3;
         if (out->write("second").ok()) return 4;
         out->reopen(open_rw(f.runtime));
         if (!out->write("third").ok() || !out->flush().ok()) return 5;
         out.reset();
         return 0;
     },
     "firstthird"},
    // A descriptor read and written at positions of its own (a spool, a
    // socket): found naming another file, it is forgotten, never closed.
    {"kept_fd",
     [](const Files& f) {
         KeptFd kept(open_rw(f.runtime));
         const int number = kept.checked();
         if (number < 0 || kept.lost()) return 1;
         if (!take_number(number, f.own)) return 2;
         if (kept.checked() != -1 || !kept.lost() || kept.valid()) return 3;
         kept.reset();
         return 0;
     }},
};

class ClosedDescriptor : public ::testing::TestWithParam<Case> {};

TEST_P(ClosedDescriptor, TheProgramsFileIsLeftAloneAndTheRuntimesStaysHeld) {
    const Case& c = GetParam();
    const fs::path dir = testing::scratch_dir("closed");
    const Files f{dir / "runtime", dir / "own"};
    { std::ofstream(f.runtime, std::ios::binary); }
    const int status = test::run_in_child([&] {
        if (const int r = c.run(f)) return r;
        // The program's file is still open under the numbers it took, and
        // nothing of the runtime locks it.
        for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
            std::error_code ec;
            if (fs::read_symlink(e.path(), ec) != f.own) continue;
            if (::write(std::stoi(e.path().filename().string()), "c", 1) != 1) return 30;
        }
        return lockable(f.own, LOCK_EX) ? 0 : 31;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(test::read_file(f.own), "ac");
    EXPECT_EQ(test::read_file(f.runtime), c.runtime_content);
}

INSTANTIATE_TEST_SUITE_P(Keepers, ClosedDescriptor, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The program opens the runtime's own file itself, under the number the
// runtime keeps it at: another open of the same file, whose offset and mode
// are the program's. The runtime's next write finds it (the mark its own
// open carries), writes nothing through it and forgets the number. On a
// shared-memory file system and on a disk's, whose largest offset is smaller.
struct Reopen {
    const char* name;
    int flags;  // the program's open
    bool on_disk;
};

class ReopenedByTheProgram : public ::testing::TestWithParam<Reopen> {};

TEST_P(ReopenedByTheProgram, IsNeverWrittenThroughNorMoved) {
    const Reopen& r = GetParam();
    std::optional<test::TempDir> disk;
    if (r.on_disk) disk.emplace("tavik_kept");
    const fs::path file = (r.on_disk ? disk->path() : testing::scratch_dir("kept")) / "log";
    KeptFd kept(std::move(*Fd::open(file, O_WRONLY | O_APPEND | O_CREAT, 0600)));
    ASSERT_TRUE(kept.write("first").ok());
    const int number = kept.checked();
    ASSERT_GE(number, 0);
    ASSERT_EQ(::close(number), 0);
    const int own = ::open(file.c_str(), r.flags | O_CLOEXEC);
    ASSERT_GE(own, 0);
    if (own != number) {
        ASSERT_EQ(::dup2(own, number), number);
        ::close(own);
    }
    EXPECT_FALSE(kept.write("second").ok());
    EXPECT_TRUE(kept.lost());
    EXPECT_EQ(kept.checked(), -1);
    kept.reset();
    // The program's open: still there, at its offset, the file as it was.
    EXPECT_EQ(::lseek(number, 0, SEEK_CUR), 0);
    EXPECT_EQ(test::read_file(file), "first");
    EXPECT_EQ(::close(number), 0);
}

INSTANTIATE_TEST_SUITE_P(Opens, ReopenedByTheProgram,
                         ::testing::Values(Reopen{"read_only_shm", O_RDONLY, false},
                                           Reopen{"read_write_shm", O_RDWR, false},
                                           Reopen{"read_only_disk", O_RDONLY, true},
                                           Reopen{"read_write_disk", O_RDWR, true},
                                           Reopen{"append_disk", O_WRONLY | O_APPEND, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavik::sys
