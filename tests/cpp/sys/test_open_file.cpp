// Opening a file in a directory other processes write: once, never waiting on
// a FIFO, never through a link unless asked, judged on the descriptor.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "sys/open_file.hpp"
#include "sys_test_util.hpp"

namespace tavik::sys {
namespace {

namespace fs = std::filesystem;

// Each value names what SetUp plants at path_ before a case runs. The Link values plant a symbolic
// link there, and Missing plants nothing, so the open fails with ENOENT.
enum class Planted { Fifo, FifoWithReader, Socket, Directory, LinkToFile, LinkToDevice, LinkToSocket, Missing };

// One case: what to plant, the flags and link choice passed to the open, and the outcome expected.
// A code of 0 means the open succeeds and yields the 5-byte "target" file. Otherwise code is the
// errno expected, and refusal, when not null, is the exact tail of the error text.
struct PlantedCase {
    const char* label;
    Planted planted;
    int flags;
    FinalLink link;
    int code;             // 0: opens
    const char* refusal;  // "<what> <path> " followed by this
    // The test seeds the out parameter with 07777, so even the cases expecting 0 (refused links,
    // missing files, successful opens) check that the call wrote it.
    mode_t type;          // what refused_type receives
};

class OpenRegularFile : public ::testing::TestWithParam<PlantedCase> {
protected:
    // Each case gets a fresh scratch directory and a 5-byte "target" file, which the link-to-file
    // cases lead to, and then the planted object at path_.
    void SetUp() override {
        dir_ = testing::scratch_dir("open_file");
        path_ = dir_ / "recording.tavik";
        testing::write_file(dir_ / "target", 5);
        switch (GetParam().planted) {
            case Planted::Fifo: ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0); break;
            case Planted::FifoWithReader:
                ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
                // O_NONBLOCK lets this read-only open return without a writer. With this reader
                // present, a write-only open of the FIFO can succeed, so the kAppend case checks
                // that the FIFO is still refused then.
                reader_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
                ASSERT_GE(reader_, 0);
                break;
            case Planted::Socket:
            case Planted::LinkToSocket: {
                // A listening socket at the name, or at the target of a link there.
                const fs::path at = GetParam().planted == Planted::Socket ? path_ : dir_ / "socket";
                socket_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_un a{};
                a.sun_family = AF_UNIX;
                // sun_path is a fixed array that must also hold the terminating NUL, hence the
                // strict less-than before strcpy.
                ASSERT_LT(at.string().size(), sizeof a.sun_path);
                std::strcpy(a.sun_path, at.c_str());
                // bind creates the socket file at `at`, and listen makes it a live listening
                // socket, so the case does not meet a stale socket file.
                ASSERT_EQ(::bind(socket_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
                ASSERT_EQ(::listen(socket_, 1), 0);
                // For LinkToSocket, path_ becomes an absolute link to the socket file named
                // "socket".
                if (at != path_) fs::create_symlink(at, path_);
                break;
            }
            case Planted::Directory: fs::create_directory(path_); break;
            case Planted::LinkToFile: fs::create_symlink(dir_ / "target", path_); break;
            // /dev/null is a character device, so a followed link is judged by what it leads to,
            // not by the link itself.
            case Planted::LinkToDevice: fs::create_symlink("/dev/null", path_); break;
            case Planted::Missing: break;
        }
    }
    // -1 marks a descriptor the case never opened. Both are closed before the directory holding
    // the FIFO or socket is removed.
    void TearDown() override {
        if (reader_ >= 0) ::close(reader_);
        if (socket_ >= 0) ::close(socket_);
        fs::remove_all(dir_);
    }
    fs::path dir_, path_;
    int reader_ = -1;
    int socket_ = -1;
};

TEST_P(OpenRegularFile, RefusesWhatIsNotARegularFileAtOnceNamingIt) {
    const PlantedCase& c = GetParam();
    mode_t refused = 07777;
    // "Recording file" begins every refusal text, and 0600 is the mode given to a file that an
    // O_CREAT open creates.
    auto opened = open_regular_file(path_, c.flags, {"Recording file", c.link}, 0600, &refused);
    EXPECT_EQ(refused, c.type);
    if (c.code == 0) {
        ASSERT_TRUE(opened.ok()) << opened.error().to_string();
        EXPECT_EQ(opened->size(), 5u);
        // The case flags ask for neither, yet the descriptor handed back must be blocking and
        // close-on-exec.
        EXPECT_EQ(::fcntl(opened->get(), F_GETFL) & O_NONBLOCK, 0);
        EXPECT_NE(::fcntl(opened->get(), F_GETFD) & FD_CLOEXEC, 0);
        return;
    }
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().code(), c.code) << opened.error().to_string();
    if (c.refusal != nullptr) {
        EXPECT_EQ(opened.error().to_string(), "Recording file " + path_.string() + " " + c.refusal);
    }
}

// Opened with the directory it lies in, the same file is refused with the
// same texts.
TEST_P(OpenRegularFile, OpenedWithItsDirectoryTheSameIsRefusedAlike) {
    const PlantedCase& c = GetParam();
    // The same case goes through open_regular_file_in_dir, which also yields the directory the
    // file lies in and has no refused-type out parameter.
    auto opened = open_regular_file_in_dir(path_, c.flags, {"Recording file", c.link});
    if (c.code == 0) {
        ASSERT_TRUE(opened.ok()) << opened.error().to_string();
        EXPECT_EQ(opened->file.size(), 5u);
        EXPECT_EQ(::fcntl(opened->file.get(), F_GETFL) & O_NONBLOCK, 0);
        // For link_followed, both the link and "target" lie in dir_, so dir_path is dir_ either
        // way.
        EXPECT_EQ(opened->dir_path, dir_);
        return;
    }
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().code(), c.code) << opened.error().to_string();
    if (c.refusal != nullptr) {
        EXPECT_EQ(opened.error().to_string(), "Recording file " + path_.string() + " " + c.refusal);
    }
}

constexpr auto kRefuse = FinalLink::Refuse;
constexpr auto kFollow = FinalLink::Follow;
// With O_CREAT, a name already taken by a FIFO or a link must still be refused, not created or
// opened through.
constexpr int kAppend = O_WRONLY | O_APPEND | O_CREAT;

INSTANTIATE_TEST_SUITE_P(
    Planted, OpenRegularFile,
    ::testing::Values(
        PlantedCase{"fifo_read", Planted::Fifo, O_RDONLY, kRefuse, EINVAL,
                    "is a FIFO, not a regular file; refusing to use it", S_IFIFO},
        PlantedCase{"fifo_append_without_reader", Planted::Fifo, kAppend, kRefuse, EINVAL,
                    "is a FIFO, not a regular file; refusing to use it", S_IFIFO},
        PlantedCase{"fifo_append_with_reader", Planted::FifoWithReader, kAppend, kRefuse, EINVAL,
                    "is a FIFO, not a regular file; refusing to use it", S_IFIFO},
        PlantedCase{"fifo_followed", Planted::Fifo, O_RDONLY, kFollow, EINVAL,
                    "is a FIFO, not a regular file; refusing to use it", S_IFIFO},
        PlantedCase{"socket", Planted::Socket, O_RDONLY, kRefuse, EINVAL,
                    "is a socket, not a regular file; refusing to use it", S_IFSOCK},
        PlantedCase{"directory_read", Planted::Directory, O_RDONLY, kRefuse, EISDIR,
                    "is a directory, not a regular file; refusing to use it", S_IFDIR},
        PlantedCase{"directory_write", Planted::Directory, O_WRONLY | O_TRUNC, kRefuse, EISDIR,
                    "is a directory, not a regular file; refusing to use it", S_IFDIR},
        PlantedCase{"link_refused", Planted::LinkToFile, O_RDONLY, kRefuse, ELOOP,
                    "is a symbolic link; refusing to follow it", 0},
        PlantedCase{"link_refused_on_create", Planted::LinkToFile, kAppend, kRefuse, ELOOP,
                    "is a symbolic link; refusing to follow it", 0},
        PlantedCase{"link_followed", Planted::LinkToFile, O_RDONLY, kFollow, 0, nullptr, 0},
        PlantedCase{"link_to_a_device_followed", Planted::LinkToDevice, O_RDONLY, kFollow, EINVAL,
                    "is a character device, not a regular file; refusing to use it", S_IFCHR},
        PlantedCase{"link_to_a_socket_followed", Planted::LinkToSocket, O_RDONLY, kFollow, EINVAL,
                    "is a socket, not a regular file; refusing to use it", S_IFSOCK},
        PlantedCase{"missing", Planted::Missing, O_RDONLY, kRefuse, ENOENT, nullptr, 0}),
    [](const auto& info) { return std::string(info.param.label); });

// A name that another program chose: one holding a NUL names no file (open(2)
// would open the file named by the bytes before it), and control characters
// are shown escaped.
struct NameCase {
    const char* label;
    std::string name;
    bool fifo;  // planted at the name, else a regular file at "rec"
    // The errno expected. The case always fails.
    int code;
    const char* shown;  // the name as the text shows it
    // The tail of the error text after the shown name.
    const char* refusal;
};

class OpenRegularFileNames : public ::testing::TestWithParam<NameCase> {};

// The NUL case's path holds the 10 bytes "rec\0ording". Cut at the NUL, it would name "rec", a
// real 5-byte file, so the expected ENOENT shows the whole name is judged.
TEST_P(OpenRegularFileNames, ANulNamesNoFileAndControlCharactersAreShownEscaped) {
    const NameCase& c = GetParam();
    const auto dir = testing::scratch_dir("open_file");
    testing::write_file(dir / "rec", 5);
    const fs::path path = dir / c.name;
    // The escape case plants a FIFO under its name, so the open is refused and the text must show
    // the name with ESC written as \x1b.
    if (c.fifo) ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    auto opened = open_regular_file(path, O_RDONLY, {"Recording file"});
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().code(), c.code);
    EXPECT_EQ(opened.error().to_string(), "Recording file " + (dir / c.shown).string() + " " + c.refusal);
    fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(
    Names, OpenRegularFileNames,
    ::testing::Values(NameCase{"nul", std::string("rec\0ording", 10), false, ENOENT, "rec\\x00ording",
                               "does not exist: its name holds a NUL byte"},
                      NameCase{"escape_in_a_fifo", "rec\x1b[2J", true, EINVAL, "rec\\x1b[2J",
                               "is a FIFO, not a regular file; refusing to use it"}),
    [](const auto& info) { return std::string(info.param.label); });

// What lies in `dir`'s file `name` (5 bytes written by write_text).
std::string read_at(const OpenedInDir& in, const char* name) {
    // The open goes through the directory descriptor held from the earlier open. in.dir_path gives
    // the path shown in errors, as the planted-link check expects.
    auto file = open_regular_file_at(in.dir, in.dir_path, name, O_RDONLY, {"Recording file"});
    // Either the contents or the error text is returned, so a test compares one string either way.
    // 100 is a limit well above the 5 bytes written.
    if (!file.ok()) return file.error().to_string();
    auto all = read_to_end(*file, 100, in.dir_path / name);
    return all.ok() ? *all : all.error().to_string();
}

void write_text(const fs::path& p, const std::string& text) {
    // Creates "a" and "b" under the scratch directory on first use.
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// A chain of links (an absolute one, a relative one) leads to the file; the
// directory opened with it is the one the chain led to, and stays so when the
// links are changed afterwards: the files beside the one opened are read
// there. A link at a file beside it is refused.
TEST(OpenRegularFileInDir, FilesBesideTheOneOpenedAreReadInItsDirectoryWhateverTheLinksLeadToLater) {
    const auto dir = testing::scratch_dir("open_in_dir");
    write_text(dir / "a" / "session", "sessA");
    write_text(dir / "a" / "node", "nodeA");
    write_text(dir / "b" / "session", "sessB");
    write_text(dir / "b" / "node", "nodeB");
    fs::create_directories(dir / "links");
    // The chain is latest, a relative link to current, which is an absolute link to a/session.
    fs::create_symlink(dir / "a" / "session", dir / "links" / "current");  // absolute
    fs::create_symlink("current", dir / "links" / "latest");                 // relative, to a link
    // Each pass puts the links and directory "a" back at its end, so the second name starts from
    // the same tree.
    for (const char* name : {"current", "latest"}) {
        auto opened = open_regular_file_in_dir(dir / "links" / name, O_RDONLY, {"Recording file", FinalLink::Follow});
        ASSERT_TRUE(opened.ok()) << opened.error().to_string();
        EXPECT_EQ(*read_to_end(opened->file, 100, name), "sessA");
        EXPECT_EQ(opened->dir_path, dir / "a") << name;
        // The links now lead to the other session, and its directory is
        // renamed: what was opened stays where it was.
        fs::remove(dir / "links" / "current");
        // After the open, current leads to b, and a is renamed to c, so dir/a/node no longer
        // exists by path. read_at still yields "nodeA", read through the directory held since the
        // open.
        fs::create_symlink(dir / "b" / "session", dir / "links" / "current");
        fs::rename(dir / "a", dir / "c");
        EXPECT_EQ(read_at(*opened, "node"), "nodeA") << name;
        fs::rename(dir / "c", dir / "a");
        fs::remove(dir / "links" / "current");
        // Restores the tree for the next pass.
        fs::create_symlink(dir / "a" / "session", dir / "links" / "current");
    }
    // A link in place of a file beside it is refused, not followed.
    fs::create_symlink(dir / "b" / "node", dir / "a" / "planted");
    auto opened = open_regular_file_in_dir(dir / "links" / "current", O_RDONLY, {"Recording file", FinalLink::Follow});
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(read_at(*opened, "planted"),
              "Recording file " + (dir / "a" / "planted").string() + " is a symbolic link; refusing to follow it");
    fs::remove_all(dir);
}

TEST(OpenRegularFileInDir, ALinkLoopIsRefusedAfterFortyLinks) {
    const auto dir = testing::scratch_dir("open_in_dir");
    // a and b lead to each other, so following never ends. The text names the limit, 40.
    fs::create_symlink("b", dir / "a");
    fs::create_symlink("a", dir / "b");
    auto opened = open_regular_file_in_dir(dir / "a", O_RDONLY, {"Recording file", FinalLink::Follow});
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().code(), ELOOP);
    EXPECT_EQ(opened.error().to_string(),
              "Recording file " + (dir / "a").string() + " leads through more than 40 symbolic links");
    fs::remove_all(dir);
}

TEST(OpenRegularFileReads, ReadsToTheEndAndRefusesMoreThanTheLimit) {
    const auto dir = testing::scratch_dir("open_file");
    const auto path = dir / "params.yaml";
    testing::write_file(path, 100);
    auto file = open_regular_file(path, O_RDONLY, {"File"});
    ASSERT_TRUE(file.ok()) << file.error().to_string();
    // A limit equal to the size, 100, reads the file whole.
    auto all = read_to_end(*file, 100, path);
    ASSERT_TRUE(all.ok()) << all.error().to_string();
    EXPECT_EQ(*all, std::string(100, 'x'));

    // A file that grew past the limit after its size was checked.
    auto grown = open_regular_file(path, O_RDONLY, {"File"});
    ASSERT_TRUE(grown.ok());
    // A limit of 99 below the 100 bytes present makes the file read as one that grew past its
    // limit: EFBIG, with the limit in the text. {"File"} supplies the label the text begins with.
    auto refused = read_to_end(*grown, 99, path, {"File"});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code(), EFBIG);
    EXPECT_EQ(refused.error().to_string(), "File " + path.string() + " grew past 99 bytes while it was read");
    fs::remove_all(dir);
}

TEST(OpenRegularFileReads, ANewFileIsCreatedWithTheModeGiven) {
    const auto dir = testing::scratch_dir("open_file");
    const auto path = dir / "blackbox.wal";
    // With umask 0, the mode created is exactly 0640. The umask is restored before any assertion
    // can return.
    const mode_t old = ::umask(0);
    auto file = open_regular_file(path, O_WRONLY | O_APPEND | O_CREAT, {}, 0640);
    ::umask(old);
    ASSERT_TRUE(file.ok()) << file.error().to_string();
    EXPECT_EQ(testing::mode_of(path), 0640u);
    // The new descriptor accepts a write, so it was opened for writing.
    EXPECT_EQ(::write(file->get(), "x", 1), 1);
    fs::remove_all(dir);
}

}  // namespace
}  // namespace tavik::sys
