// Opening a file in a directory that other processes can write.
//
// Recordings, session files, presence files, registries, the black box, the
// parameter file and the manifest live in directories where another program
// (or another process of the same user) can replace a file under its name at
// any moment: by a symbolic link, a FIFO, a socket or a device. Looking at the
// path (stat) and then opening it judges one file and opens another, and
// opening a FIFO without O_NONBLOCK waits in the kernel for a peer that may
// never come. So every such file is opened exactly once, without blocking and
// (unless the caller says otherwise) without following a final symbolic link,
// and everything decided about it is decided on that descriptor.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "sys/fd.hpp"
#include "sys/sys_error.hpp"

namespace tavik::sys {

// Whether a symbolic link at the path itself is followed. Only files a user
// writes by hand and may keep elsewhere (the parameter file, the manifest)
// follow one; a file the runtime writes never does.
enum class FinalLink { Refuse, Follow };

struct OpenRules {
    // How error texts name the file: "<what> <path> is ...".
    std::string_view what = "File";
    FinalLink link = FinalLink::Refuse;
};

// A regular file opened by open_regular_file, with what fstat said of it.
struct OpenedFile {
    Fd fd;
    struct stat st {};

    uint64_t size() const noexcept { return static_cast<uint64_t>(st.st_size); }
    int get() const noexcept { return fd.get(); }
};

// What a file type is, for texts: "a FIFO", "a socket", "a character device",
// "a block device", "a directory", "a symbolic link", "an unknown kind of file".
std::string_view file_kind_text(mode_t mode) noexcept;

// open(2) of `path` with `flags` plus O_NONBLOCK, O_NOCTTY, O_CLOEXEC and,
// unless rules.link is Follow, O_NOFOLLOW; `mode` for O_CREAT. Then fstat on
// that descriptor: anything but a regular file is refused, and O_NONBLOCK is
// cleared again. Refusals:
// - a symbolic link at `path` (not followed): "<what> <path> is a symbolic
//   link; refusing to follow it", code ELOOP;
// - a FIFO, socket, device or directory: "<what> <path> is <kind>, not a
//   regular file; refusing to use it", code EISDIR for a directory, else
//   EINVAL (also when opening a FIFO for writing finds no reader, or a socket
//   cannot be opened at all);
// - a path holding a NUL byte, which open(2) would cut short there and so
//   open another file: "<what> <path> does not exist: its name holds a NUL
//   byte", code ENOENT, as for a missing file;
// every other failure is the OS error as is (ENOENT for a missing file).
// Texts show the path with its control characters escaped
// (escape_control_chars, sys/terminal.hpp).
// `refused_type`, when given, receives the type (S_IFMT bits) of a file
// refused for not being a regular one, else 0.
[[nodiscard]] SysResult<OpenedFile> open_regular_file(const std::filesystem::path& path, int flags,
                                                      const OpenRules& rules = {}, mode_t mode = 0,
                                                      mode_t* refused_type = nullptr);

// open_regular_file of `name` in the directory open at `dir` (whose path,
// for texts, is `dir_path`): what is found there is what `dir` holds, even
// if its path now leads elsewhere. A symbolic link at `name` is followed only
// with FinalLink::Follow. No open directory: EBADF.
[[nodiscard]] SysResult<OpenedFile> open_regular_file_at(const Fd& dir, const std::filesystem::path& dir_path,
                                                         const std::filesystem::path& name, int flags,
                                                         const OpenRules& rules = {}, mode_t mode = 0,
                                                         mode_t* refused_type = nullptr);

// A regular file opened together with the directory it lies in.
struct OpenedInDir {
    Fd dir;                         // opened with O_PATH: only for opening files in it
    std::filesystem::path dir_path;  // the directory's path, for texts
    OpenedFile file;
};

// open_regular_file of `path`, together with the directory the file was
// found in, so that files beside it are opened there (open_regular_file_at)
// whatever happens to `path` meanwhile. With FinalLink::Follow a symbolic
// link at `path` is followed by hand, each link of a chain read once and
// every step opened relative to the directory the step before found (at
// most 40 links, as the kernel follows, else "<what> <path> leads through
// more than 40 symbolic links", code ELOOP); the file and its directory are
// then the ones the chain led to. Links in the directories on the way are
// followed as open(2) follows them. Texts name the file by `path`, as
// open_regular_file's do.
[[nodiscard]] SysResult<OpenedInDir> open_regular_file_in_dir(const std::filesystem::path& path, int flags,
                                                              const OpenRules& rules = {});

// Reads `file` from its current offset to its end. More than `limit` bytes
// (the file grew after its size was checked) is refused: "<what> <path> grew
// past <limit> bytes while it was read", code EFBIG.
[[nodiscard]] SysResult<std::string> read_to_end(const OpenedFile& file, uint64_t limit,
                                                 const std::filesystem::path& path, const OpenRules& rules = {});

}  // namespace tavik::sys
