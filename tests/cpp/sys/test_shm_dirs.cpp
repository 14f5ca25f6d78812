/*
 * Exercises the shared-memory directory helpers inside a fresh scratch directory per test, where
 * base_ plays the namespace directory. verify_shm_dir_ownership refuses a symlink, a non-directory
 * or a directory of another uid, and accepts a missing path. create_shm_dir_all_in and
 * create_dir_secure_in return that same refusal when the target lies below the namespace
 * directory; otherwise they create missing directories as 0700 and narrow this user's wider ones.
 * harden_shm_file narrows through an open descriptor, open_private creates owner-only files and
 * truncates them, and is_below compares whole path components. The chown calls must succeed, so
 * the tests that give entries to kOtherUid need a process allowed to change ownership.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "sys/private_fs.hpp"
#include "sys/shm_dirs.hpp"
#include "sys/shm_layout.hpp"
#include "sys_test_util.hpp"

namespace tavik::sys {
namespace {

namespace fs = std::filesystem;
using testing::mode_of;

// Any uid other than the process's own; chown to it makes a directory or file foreign to this
// process.
constexpr uid_t kOtherUid = 4242;

class ShmDirs : public ::testing::Test {
protected:
    void SetUp() override {
        // A fresh scratch directory per test keeps planted entries from carrying over.
        root_ = testing::scratch_dir("dirs");
        base_ = root_ / "tavik_ns";
    }
    fs::path root_, base_;
};

enum class Planted { Symlink, File, ForeignDir };

// `message_start` is the word after "SHM" in the expected text, and `code` is the errno the
// creating helpers must report for that plant.
struct PlantedCase {
    Planted kind;
    std::string message_start;
    int code;  // of the refusal
};

class PlantedNamespaceDir : public ShmDirs, public ::testing::WithParamInterface<PlantedCase> {
protected:
    // Symlink points base_ at a real directory, so a helper that followed it would create entries
    // under elsewhere; File puts a regular file where the directory belongs; ForeignDir is a
    // directory owned by kOtherUid.
    void plant() {
        switch (GetParam().kind) {
            case Planted::Symlink:
                fs::create_directory(root_ / "elsewhere");
                fs::create_directory_symlink(root_ / "elsewhere", base_);
                break;
            case Planted::File: testing::write_file(base_, 1); break;
            case Planted::ForeignDir:
                fs::create_directory(base_);
                ASSERT_EQ(::chown(base_.c_str(), kOtherUid, kOtherUid), 0);
                break;
        }
    }
    std::string expected_start() const {
        // An empty message_start gives "", which any text starts with.
        return GetParam().message_start.empty() ? "" : "SHM " + GetParam().message_start + " " + base_.string();
    }
};

TEST_P(PlantedNamespaceDir, IsRefusedAndNothingIsCreated) {
    plant();
    auto v = verify_shm_dir_ownership(base_);
    ASSERT_FALSE(v.ok());
    EXPECT_TRUE(v.error().to_string().starts_with(expected_start())) << v.error().to_string();

    // Both creating helpers must return the verification's own text, with the case's errno.
    auto tree = create_shm_dir_all_in(base_, base_ / "topics" / "camera");
    ASSERT_FALSE(tree.ok());
    EXPECT_EQ(tree.error().code(), GetParam().code);
    EXPECT_EQ(tree.error().to_string(), v.error().to_string());

    // A private directory below the namespace directory trusts it too.
    auto secure = create_dir_secure_in(base_, base_ / "scheduler");
    ASSERT_FALSE(secure.ok());
    EXPECT_EQ(secure.error().code(), GetParam().code);
    EXPECT_EQ(secure.error().to_string(), v.error().to_string());

    // Nothing may appear behind the link, and for the foreign directory nothing may appear inside
    // it.
    EXPECT_FALSE(fs::exists(root_ / "elsewhere" / "topics"));
    EXPECT_FALSE(fs::exists(root_ / "elsewhere" / "scheduler"));
    if (GetParam().kind == Planted::ForeignDir) {
        EXPECT_FALSE(fs::exists(base_ / "topics"));
        EXPECT_FALSE(fs::exists(base_ / "scheduler"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, PlantedNamespaceDir,
    ::testing::Values(PlantedCase{Planted::Symlink, "path", EACCES}, PlantedCase{Planted::File, "path", ENOTDIR},
                      PlantedCase{Planted::ForeignDir, "directory", EACCES}));

// The texts name the path and both uids; a missing path verifies as ok, since there is nothing
// there yet to refuse.
TEST_F(ShmDirs, RefusalTextsNameThePathAndTheUids) {
    fs::create_directory(base_);
    ASSERT_EQ(::chown(base_.c_str(), kOtherUid, kOtherUid), 0);
    auto v = verify_shm_dir_ownership(base_);
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().to_string(),
              fmt::format("SHM directory {} is owned by uid 4242, not this process's uid {}. Refusing to use "
                          "it: a directory pre-created by another user lets them feed this process "
                          "attacker-controlled IPC state. Remove it, or set TAVIK_NAMESPACE to a private "
                          "namespace.",
                          base_.string(), ::geteuid()));
    fs::path link = root_ / "link";
    fs::create_directory_symlink(root_, link);
    EXPECT_EQ(verify_shm_dir_ownership(link).error().to_string(),
              "SHM path " + link.string() +
                  " is a symlink; refusing to use it. Another user may have planted it \u2014 remove it and "
                  "restart.");
    EXPECT_TRUE(verify_shm_dir_ownership(root_ / "missing").ok());
    // A file of this user's where a directory should be is no matter of
    // permissions: the text says what is there and what to do.
    testing::write_file(root_ / "topics", 1);
    EXPECT_EQ(verify_shm_dir_ownership(root_ / "topics").error().to_string(),
              fmt::format("SHM path {0} exists but is not a directory; refusing to use it. It is a regular file: "
                          "remove it (rm {0}), or set TAVIK_NAMESPACE to another namespace.",
                          (root_ / "topics").string()));
}

TEST_F(ShmDirs, ForeignNamespaceDirDoesNotStopADirectoryOutsideIt) {
    fs::create_directory(base_);
    ASSERT_EQ(::chown(base_.c_str(), kOtherUid, kOtherUid), 0);
    // The target is not below base_, so the foreign base_ is never checked; parents are created
    // and the leaf comes out 0700.
    ASSERT_TRUE(create_dir_secure_in(base_, root_ / "outside" / "dir").ok());
    EXPECT_EQ(mode_of(root_ / "outside" / "dir"), 0700);
}

TEST_F(ShmDirs, TreeIsCreatedPrivateAndOverPermissiveOwnDirsAreNarrowed) {
    fs::create_directories(base_ / "topics" / "old");
    ::chmod(base_.c_str(), 0755);
    ::chmod((base_ / "topics").c_str(), 0777);
    ::chmod((base_ / "topics" / "old").c_str(), 0755);
    // Existing directories below base_, base_ included, are narrowed to 0700 along the way, not
    // just the new leaf.
    ASSERT_TRUE(create_shm_dir_all_in(base_, base_ / "topics" / "old" / "new").ok());
    EXPECT_EQ(mode_of(base_), 0700);
    EXPECT_EQ(mode_of(base_ / "topics"), 0700);
    EXPECT_EQ(mode_of(base_ / "topics" / "old"), 0700);
    EXPECT_EQ(mode_of(base_ / "topics" / "old" / "new"), 0700);

    // Narrowing never widens.
    ::chmod((base_ / "topics").c_str(), 0500);
    // 0500 has no bits outside 0700, so the call leaves it 0500; the chmod after the check gives
    // the write bit back so the tree stays removable.
    ASSERT_TRUE(create_shm_dir_all_in(base_, base_ / "topics").ok());
    EXPECT_EQ(mode_of(base_ / "topics"), 0500);
    ::chmod((base_ / "topics").c_str(), 0700);
}

TEST_F(ShmDirs, PathOutsideTheNamespaceDirIsHardenedAlone) {
    fs::create_directories(root_ / "a" / "b");
    ::chmod((root_ / "a").c_str(), 0755);
    ::chmod((root_ / "a" / "b").c_str(), 0755);
    // Outside base_ only the named directory is hardened; its parent a keeps 0755.
    ASSERT_TRUE(create_shm_dir_all_in(base_, root_ / "a" / "b").ok());
    EXPECT_EQ(mode_of(root_ / "a"), 0755);
    EXPECT_EQ(mode_of(root_ / "a" / "b"), 0700);
}

TEST_F(ShmDirs, FilesAreNarrowedOnlyWhenOwnAndOverPermissive) {
    struct Case {
        mode_t before;
        bool foreign;
        mode_t after;
    };
    // 0644 loses its group and other bits (0600), 0700 loses its execute bit as well (0600), 0400
    // is not widened, and a file owned by kOtherUid is left as it is.
    const Case cases[] = {{0644, false, 0600}, {0400, false, 0400}, {0700, false, 0600},
                          {0600, false, 0600}, {0644, true, 0644}};
    int i = 0;
    for (const auto& c : cases) {
        fs::path f = root_ / fmt::format("f{}", i++);
        testing::write_file(f, 1);
        ::chmod(f.c_str(), c.before);
        if (c.foreign) {
            ASSERT_EQ(::chown(f.c_str(), kOtherUid, kOtherUid), 0);
        }
        // The file is hardened through a read-only descriptor; a mode change through a descriptor
        // needs no write access.
        const int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        harden_shm_file(fd);
        ::close(fd);
        EXPECT_EQ(mode_of(f), c.after) << std::oct << c.before;
    }
    harden_shm_file(-1);  // never fails

    // A link put at the file's name after it was opened is not followed: the
    // file opened is narrowed, the link's target is left as it was.
    const fs::path opened = root_ / "opened";
    const fs::path target = root_ / "target";
    testing::write_file(opened, 1);
    testing::write_file(target, 1);
    ::chmod(opened.c_str(), 0644);
    ::chmod(target.c_str(), 0644);
    const int fd = ::open(opened.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The name now points at target while fd still refers to the removed file, so a path-based
    // chmod would reach the target instead.
    fs::remove(opened);
    fs::create_symlink(target, opened);
    harden_shm_file(fd);
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    ::close(fd);
    // fstat on the descriptor checks the opened file itself, now unlinked and reachable only
    // through fd.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(mode_of(target), 0644);
    // A missing directory is passed over without failing; the function returns nothing to check.
    harden_existing_dir(root_ / "missing");
}

TEST_F(ShmDirs, CreateDirSecureMakesParentsAndNarrowsTheDirectory) {
    // base_ is created on the way and also comes out 0700.
    ASSERT_TRUE(create_dir_secure_in(base_, base_ / "fanout_locks").ok());
    EXPECT_EQ(mode_of(base_), 0700);
    EXPECT_EQ(mode_of(base_ / "fanout_locks"), 0700);
    ::chmod((base_ / "fanout_locks").c_str(), 0775);
    // An existing directory at 0775 is narrowed to 0700 by a second call.
    ASSERT_TRUE(create_dir_secure_in(base_, base_ / "fanout_locks").ok());
    EXPECT_EQ(mode_of(base_ / "fanout_locks"), 0700);

    testing::write_file(root_ / "file", 1);
    // root_/file lies outside base_, so the refusal is EEXIST from finding a regular file where
    // the directory should go.
    auto onto_file = create_dir_secure_in(base_, root_ / "file");
    ASSERT_FALSE(onto_file.ok());
    EXPECT_EQ(onto_file.error().code(), EEXIST);
}

TEST_F(ShmDirs, OpenPrivateCreatesOwnerOnlyAndTruncates) {
    fs::path f = root_ / "presence.json";
    {
        // The block scope closes the descriptor before the mode and content are checked.
        auto fd = open_private(f);
        ASSERT_TRUE(fd.ok()) << fd.error().to_string();
        ASSERT_TRUE(write_all(fd->get(), "hello world").ok());
    }
    EXPECT_EQ(mode_of(f), 0600);
    {
        auto fd = open_private(f);
        ASSERT_TRUE(fd.ok());
        ASSERT_TRUE(write_all(fd->get(), "hi").ok());
    }
    // The second open truncates: without that, "hi" written over "hello world" would read "hillo
    // world".
    EXPECT_EQ(test::read_file(f), "hi");
    auto missing_dir = open_private(root_ / "nope" / "x");
    ASSERT_FALSE(missing_dir.ok());
    // A missing parent is not created; the OS error text is passed through as it is.
    EXPECT_EQ(missing_dir.error().to_string(), "No such file or directory (os error 2)");
}

TEST_F(ShmDirs, RealNamespaceDirIsCreatedPrivate) {
    // Uses this process's real namespace directory under /dev/shm rather than the scratch tree.
    ASSERT_TRUE(create_shm_dir_all(shm_base_dir() / "tensors").ok());
    EXPECT_EQ(mode_of(shm_base_dir()), 0700);
    EXPECT_EQ(mode_of(shm_base_dir() / "tensors"), 0700);
    EXPECT_TRUE(create_dir_secure(shm_base_dir() / "scheduler").ok());
}

TEST(IsBelow, ComparesWholeComponents) {
    // A path counts as below itself; trailing slashes and "." components are ignored, "tavik_ab"
    // does not match "tavik_a" as a text prefix would, and ".." is resolved, so
    // "tavik_a/../tavik_b" falls outside.
    EXPECT_TRUE(is_below("/dev/shm/tavik_a", "/dev/shm/tavik_a"));
    EXPECT_TRUE(is_below("/dev/shm/tavik_a", "/dev/shm/tavik_a/"));
    EXPECT_TRUE(is_below("/dev/shm/tavik_a/", "/dev/shm/tavik_a/topics/x"));
    EXPECT_TRUE(is_below("/dev/shm/tavik_a", "/dev/shm/tavik_a/./topics"));
    EXPECT_FALSE(is_below("/dev/shm/tavik_a", "/dev/shm/tavik_ab/topics"));
    EXPECT_FALSE(is_below("/dev/shm/tavik_a", "/dev/shm"));
    EXPECT_FALSE(is_below("/dev/shm/tavik_a", "/dev/shm/tavik_a/../tavik_b"));
}

}  // namespace
}  // namespace tavik::sys
