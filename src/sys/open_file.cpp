#include "sys/open_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "sys/syscall.hpp"
#include "sys/terminal.hpp"

namespace tavik::sys {
namespace {

SysError not_regular(const std::filesystem::path& path, const OpenRules& rules, mode_t mode, mode_t* refused) {
    if (refused != nullptr) *refused = mode & S_IFMT;
    return SysError(fmt::format("{} {} is {}, not a regular file; refusing to use it", rules.what, shown_path(path),
                                file_kind_text(mode)),
                    S_ISDIR(mode) ? EISDIR : EINVAL);
}

SysError is_link(const std::filesystem::path& path, const OpenRules& rules) {
    return SysError(fmt::format("{} {} is a symbolic link; refusing to follow it", rules.what, shown_path(path)),
                    ELOOP);
}

// The refusal that fits an open that failed with `e`: a link not followed,
// or something that is no regular file. Only the error text is taken from a
// second look at the path; nothing is opened after it.
SysError open_failure(const std::filesystem::path& path, const OpenRules& rules, SysError e, mode_t* refused) {
    const int code = e.code();
    if (code == ELOOP && rules.link == FinalLink::Refuse) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return is_link(path, rules);
        return e;
    }
    if (code == ENXIO || code == EISDIR || code == ENODEV) {
        // A FIFO opened for writing without a reader, a socket, a device with
        // no driver, a directory opened for writing.
        struct stat st {};
        const int looked = rules.link == FinalLink::Follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
        if (looked == 0 && !S_ISREG(st.st_mode)) return not_regular(path, rules, st.st_mode, refused);
        if (code == EISDIR) return not_regular(path, rules, S_IFDIR, refused);
    }
    return e;
}

}  // namespace

std::string_view file_kind_text(mode_t mode) noexcept {
    switch (mode & S_IFMT) {
        case S_IFREG: return "a regular file";
        case S_IFDIR: return "a directory";
        case S_IFIFO: return "a FIFO";
        case S_IFSOCK: return "a socket";
        case S_IFCHR: return "a character device";
        case S_IFBLK: return "a block device";
        case S_IFLNK: return "a symbolic link";
        default: return "an unknown kind of file";
    }
}

SysResult<OpenedFile> open_regular_file(const std::filesystem::path& path, int flags, const OpenRules& rules,
                                        mode_t mode, mode_t* refused_type) {
    if (refused_type != nullptr) *refused_type = 0;
    // open(2) would stop reading the name at a NUL and open another file: no
    // file has such a name.
    if (path.native().find('\0') != std::string::npos)
        return err(SysError(
            fmt::format("{} {} does not exist: its name holds a NUL byte", rules.what, shown_path(path)), ENOENT));
    // O_NONBLOCK: opening a FIFO returns at once instead of waiting for its
    // other end. O_NOCTTY: a terminal never becomes the controlling one.
    int all = flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    if (rules.link == FinalLink::Refuse) all |= O_NOFOLLOW;
    auto opened = call([&] { return ::open(path.c_str(), all, mode); });
    if (!opened.ok()) return err(open_failure(path, rules, std::move(opened).error(), refused_type));
    OpenedFile file{Fd(*opened), {}};
    TAVIK_TRY_VOID(call_void([&] { return ::fstat(file.get(), &file.st); }));
    if (!S_ISREG(file.st.st_mode)) return err(not_regular(path, rules, file.st.st_mode, refused_type));
    // A regular file ignores O_NONBLOCK today; clearing it keeps reads and
    // writes ordinary whatever a file system makes of the flag.
    if ((flags & O_NONBLOCK) == 0) {
        const int fl = ::fcntl(file.get(), F_GETFL);
        if (fl >= 0) (void)::fcntl(file.get(), F_SETFL, fl & ~O_NONBLOCK);
    }
    return file;
}

SysResult<std::string> read_to_end(const OpenedFile& file, uint64_t limit, const std::filesystem::path& path,
                                   const OpenRules& rules) {
    std::string data;
    data.reserve(static_cast<size_t>(std::min<uint64_t>(file.size(), limit)));
    char buf[65536];
    for (;;) {
        const auto n = TAVIK_TRY(call([&] { return ::read(file.get(), buf, sizeof buf); }));
        if (n == 0) return data;
        if (data.size() + static_cast<uint64_t>(n) > limit)
            return err(SysError(
                fmt::format("{} {} grew past {} bytes while it was read", rules.what, shown_path(path), limit), EFBIG));
        data.append(buf, static_cast<size_t>(n));
    }
}

}  // namespace tavik::sys
