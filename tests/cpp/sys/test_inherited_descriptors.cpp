// Objects of the OS layer that keep a descriptor, made in a parent and let go
// of or used in a fork() child whose program closed the inherited number and
// opened a file of its own under it (as a daemon does): the child's file stays
// open, and holds what the child wrote and nothing else, without a lock.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "sys/buffered_file.hpp"
#include "sys/fd.hpp"
#include "sys/file_lock.hpp"
#include "sys/shared_hold.hpp"
#include "sys_test_util.hpp"

namespace tavik::sys {
namespace {

namespace fs = std::filesystem;

// What the child does with the object once its number names the child's own
// file: 0 when the object answered as it should.
using ChildUse = std::function<int(int number)>;

struct Case {
    const char* name;
    // Makes the object in the parent on `file` (which exists): the number it
    // holds and the child's use of it.
    std::function<std::pair<int, ChildUse>(const fs::path& file)> make;
    // The child's file at the end: "a" before the use, "c" after it.
    const char* content = "ac";
};

Fd open_rw(const fs::path& file) { return std::move(*Fd::open(file, O_RDWR)); }

// A shared hold of `file`, as a topic region or a pool keeps one (`path`:
// where it may be held again).
std::shared_ptr<SharedHold> hold_of(const fs::path& file, const fs::path& path = {}) {
    Fd fd = open_rw(file);
    (void)::flock(fd.get(), LOCK_SH);
    return std::make_shared<SharedHold>(std::move(fd), path);
}

bool names(int fd, const fs::path& file) {
    struct stat a {}, b {};
    return ::fstat(fd, &a) == 0 && ::stat(file.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

const Case kCases[] = {
    {"fd",
     [](const fs::path& file) -> std::pair<int, ChildUse> {
         auto fd = std::make_shared<Fd>(open_rw(file));
         return {fd->get(), [fd](int) {
                     const bool empty = fd->get() == -1 && !fd->valid();
                     fd->reset();
                     return empty ? 0 : 1;
                 }};
     }},
    {"file_lock",
     [](const fs::path& file) -> std::pair<int, ChildUse> {
         auto taken = FileLock::try_exclusive(open_rw(file));
         auto lock = std::make_shared<std::optional<FileLock>>(std::move(*taken));
         return {(*lock)->fd(), [lock](int) {
                     lock->reset();
                     return 0;
                 }};
     }},
    {"buffered_file",
     [](const fs::path& file) -> std::pair<int, ChildUse> {
         auto out = std::make_shared<std::optional<BufferedFile>>(BufferedFile(open_rw(file)));
         (void)(*out)->write("parent's");
         return {(*out)->fd(), [out](int) {
                     const bool refused = !(*out)->write("child's").ok();
                     (void)(*out)->flush();
                     out->reset();
                     return refused ? 0 : 1;
                 }};
     }},
    {"shared_hold",
     [](const fs::path& file) -> std::pair<int, ChildUse> {
         auto hold = hold_of(file);
         return {hold->get(), [hold](int) {
                     const bool forgotten = hold->get() == -1 && !hold->last();
                     hold->reset();
                     return forgotten ? 0 : 1;
                 }};
     }},
    // A hold that knows its file's path holds it again, under a number of
    // the child's own, when the child uses it.
    {"shared_hold_held_again",
     [](const fs::path& file) -> std::pair<int, ChildUse> {
         auto hold = hold_of(file, file);
         return {hold->get(), [hold, file](int number) {
                     const int again = hold->get();
                     const bool held = again >= 0 && again != number && names(again, file);
                     const bool parent_holds = !hold->last();
                     hold->reset();
                     return held && parent_holds && ::fcntl(again, F_GETFD) < 0 ? 0 : 1;
                 }};
     }},
    // The child forks again: the grandchild's fork step gives it holds of
    // its own only where the child's numbers still name the child's holds.
    {"shared_hold_in_a_grandchild",
     [](const fs::path& file) -> std::pair<int, ChildUse> {
         auto hold = hold_of(file);
         return {hold->get(), [hold](int number) {
                     return test::run_in_child([&] { return ::write(number, "b", 1) == 1 ? 0 : 1; });
                 }};
     },
     "abc"},
};

class InheritedDescriptor : public ::testing::TestWithParam<Case> {};

TEST_P(InheritedDescriptor, AChildWhoseProgramReusedTheNumberKeepsItsOwnFile) {
    const Case& c = GetParam();
    const fs::path dir = testing::scratch_dir("inherited");
    const fs::path runtime_file = dir / "runtime", own = dir / "own";
    testing::write_file(runtime_file, 64);
    auto [number, use] = c.make(runtime_file);
    ASSERT_GE(number, 3);
    const int status = test::run_in_child([&, number = number, &use = use] {
        // The child's program: the inherited number closed, a file of its
        // own opened under it.
        ::close(number);
        const int fd = ::open(own.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd != number && (fd < 0 || ::dup2(fd, number) != number || ::close(fd) != 0)) return 20;
        if (::write(number, "a", 1) != 1) return 21;
        if (const int r = use(number)) return 10 + r;
        if (::write(number, "c", 1) != 1) return 22;  // still open
        char link[PATH_MAX] = {};
        if (::readlink(("/proc/self/fd/" + std::to_string(number)).c_str(), link, sizeof link - 1) < 0 ||
            own != link)
            return 23;
        // Nothing of the runtime locks it.
        Fd other = std::move(*Fd::open(own, O_RDONLY));
        return ::flock(other.get(), LOCK_EX | LOCK_NB) == 0 ? 0 : 24;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(test::read_file(own), c.content);
}

INSTANTIATE_TEST_SUITE_P(Holders, InheritedDescriptor, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavik::sys
