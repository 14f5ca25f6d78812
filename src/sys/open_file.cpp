#include "sys/open_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <climits>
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

// The refusal that fits an open of `name` relative to `at` that failed with
// `e`: a link not followed, or something that is no regular file. Only the
// error text is taken from a second look at the name; nothing is opened
// after it. Texts name the file as `shown`.
SysError open_failure(int at, const std::filesystem::path& name, const std::filesystem::path& shown,
                      const OpenRules& rules, SysError e, mode_t* refused) {
    const int code = e.code();
    if (code == ELOOP && rules.link == FinalLink::Refuse) {
        struct stat st {};
        if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
            return is_link(shown, rules);
        return e;
    }
    if (code == ENXIO || code == EISDIR || code == ENODEV) {
        // A FIFO opened for writing without a reader, a socket, a device with
        // no driver, a directory opened for writing.
        struct stat st {};
        const int looked = ::fstatat(at, name.c_str(), &st, rules.link == FinalLink::Follow ? 0 : AT_SYMLINK_NOFOLLOW);
        if (looked == 0 && !S_ISREG(st.st_mode)) return not_regular(shown, rules, st.st_mode, refused);
        if (code == EISDIR) return not_regular(shown, rules, S_IFDIR, refused);
    }
    return e;
}

// open_regular_file of `name` relative to the directory descriptor `at`
// (AT_FDCWD: the working directory), naming it `shown` in texts.
SysResult<OpenedFile> open_regular_at(int at, const std::filesystem::path& name, const std::filesystem::path& shown,
                                      int flags, const OpenRules& rules, mode_t mode, mode_t* refused_type) {
    if (refused_type != nullptr) *refused_type = 0;
    // open(2) would stop reading the name at a NUL and open another file: no
    // file has such a name.
    if (name.native().find('\0') != std::string::npos)
        return err(SysError(
            fmt::format("{} {} does not exist: its name holds a NUL byte", rules.what, shown_path(shown)), ENOENT));
    // O_NONBLOCK: opening a FIFO returns at once instead of waiting for its
    // other end. O_NOCTTY: a terminal never becomes the controlling one.
    int all = flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    if (rules.link == FinalLink::Refuse) all |= O_NOFOLLOW;
    auto opened = call([&] { return ::openat(at, name.c_str(), all, mode); });
    if (!opened.ok()) return err(open_failure(at, name, shown, rules, std::move(opened).error(), refused_type));
    OpenedFile file{Fd(*opened), {}};
    TAVIK_TRY_VOID(call_void([&] { return ::fstat(file.get(), &file.st); }));
    if (!S_ISREG(file.st.st_mode)) return err(not_regular(shown, rules, file.st.st_mode, refused_type));
    // A regular file ignores O_NONBLOCK today; clearing it keeps reads and
    // writes ordinary whatever a file system makes of the flag.
    if ((flags & O_NONBLOCK) == 0) {
        const int fl = ::fcntl(file.get(), F_GETFL);
        if (fl >= 0) (void)::fcntl(file.get(), F_SETFL, fl & ~O_NONBLOCK);
    }
    return file;
}

// The directory `dir` (the working directory when empty), opened to open
// files relative to it; a symbolic link on the way is followed.
SysResult<Fd> open_directory(const std::filesystem::path& dir, int at = AT_FDCWD) {
    const std::filesystem::path d = dir.empty() ? std::filesystem::path(".") : dir;
    if (d.native().find('\0') != std::string::npos)
        return err(
            SysError(fmt::format("Directory {} does not exist: its name holds a NUL byte", shown_path(d)), ENOENT));
    const int fd = TAVIK_TRY(call([&] { return ::openat(at, d.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); }));
    return Fd(fd);
}

// The last component of `path` as a name to open in its directory: "." for
// a path that ends with "/" (the directory itself).
std::filesystem::path last_name(const std::filesystem::path& path) {
    std::filesystem::path name = path.filename();
    return name.empty() ? std::filesystem::path(".") : name;
}

// The longest chain of symbolic links followed by hand, as the kernel's.
constexpr int kMaxLinkHops = 40;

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
    return open_regular_at(AT_FDCWD, path, path, flags, rules, mode, refused_type);
}

SysResult<OpenedFile> open_regular_file_at(const Fd& dir, const std::filesystem::path& dir_path,
                                           const std::filesystem::path& name, int flags, const OpenRules& rules,
                                           mode_t mode, mode_t* refused_type) {
    if (!dir) return err(SysError("no open directory to open a file in", EBADF));
    return open_regular_at(dir.get(), name, dir_path / name, flags, rules, mode, refused_type);
}

SysResult<OpenedInDir> open_regular_file_in_dir(const std::filesystem::path& path, int flags, const OpenRules& rules) {
    // An empty path names no file, as open(2) says.
    if (path.empty()) return err(SysError::from_os(OsError{ENOENT}));
    OpenRules here = rules;
    here.link = FinalLink::Refuse;
    std::filesystem::path dir_path = path.parent_path();
    Fd dir = TAVIK_TRY(open_directory(dir_path));
    std::filesystem::path name = last_name(path);
    for (int hop = 0;; ++hop) {
        // Texts name the file by the path the program gave.
        auto file = open_regular_at(dir.get(), name, path, flags, here, 0, nullptr);
        if (file.ok()) return OpenedInDir{std::move(dir), std::move(dir_path), std::move(file).value()};
        // Only a symbolic link the program's path leads through is followed,
        // by hand, so that the directory the file is opened in is known.
        if (rules.link == FinalLink::Refuse || file.error().code() != ELOOP) return err(std::move(file).error());
        if (hop == kMaxLinkHops)
            return err(SysError(fmt::format("{} {} leads through more than {} symbolic links", rules.what,
                                            shown_path(path), kMaxLinkHops),
                                ELOOP));
        std::string target(PATH_MAX, '\0');
        auto read = call([&] { return ::readlinkat(dir.get(), name.c_str(), target.data(), target.size()); });
        // No longer a link (swapped since the open): opened again.
        if (!read.ok() && read.error().code() == EINVAL) continue;
        const auto n = TAVIK_TRY(std::move(read));
        // A target as long as the buffer may have been cut short.
        if (static_cast<size_t>(n) >= target.size())
            return err(SysError(fmt::format("{} {} leads through a symbolic link too long to follow", rules.what,
                                            shown_path(path)),
                                ENAMETOOLONG));
        target.resize(static_cast<size_t>(n));
        const std::filesystem::path next(target);
        // An absolute target names its directory alone; a relative one is
        // found from the link's own directory.
        dir = TAVIK_TRY(open_directory(next.parent_path(), dir.get()));
        dir_path = next.is_absolute() ? next.parent_path() : dir_path / next.parent_path();
        name = last_name(next);
    }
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
