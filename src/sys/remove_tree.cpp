/*
 * Removes a directory tree while holding a descriptor for each directory and unlinking entries
 * relative to it. remove_tree_nofollow opens the parent and the top directory. empty_dir then
 * walks depth first through list and open_dir_at, and each directory is removed from its parent
 * only once it is empty. A link is opened with O_NOFOLLOW, fails, and is unlinked as a plain
 * entry.
 */
#include "sys/remove_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "sys/fd.hpp"
#include "sys/syscall.hpp"

namespace tavik::sys {
namespace {

constexpr int kMaxDepth = 256;

SysResult<Fd> open_dir_at(int parent, const char* name) {
    // O_NOFOLLOW makes a link fail with ELOOP and O_DIRECTORY makes a file fail with ENOTDIR;
    // empty_dir falls back to unlinking the entry on exactly those two codes.
    auto fd = call([&] { return ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
    if (!fd.ok()) return err(std::move(fd).error());
    return Fd(*fd);
}

// The names in the directory open at `dir` (its own descriptor is kept).
SysResult<std::vector<std::pair<std::string, bool>>> list(int dir) {
    // closedir closes the descriptor fdopendir was given, so a duplicate is handed over and `dir`
    // stays open for the unlinkat calls made with it.
    const int copy = TAVIK_TRY(call([&] { return ::fcntl(dir, F_DUPFD_CLOEXEC, 0); }));
    DIR* d = ::fdopendir(copy);
    if (d == nullptr) {
        const int e = errno;
        ::close(copy);
        return err(SysError::from_os(OsError{e}));
    }
    std::vector<std::pair<std::string, bool>> out;  // name, known not to be a directory
    while (true) {
        // readdir returns null both at the end and on error; clearing errno first is what tells
        // them apart.
        errno = 0;
        const dirent* e = ::readdir(d);
        if (e == nullptr) {
            const int code = errno;
            ::closedir(d);
            if (code != 0) return err(SysError::from_os(OsError{code}));
            return out;
        }
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        // An entry of type DT_UNKNOWN counts as a possible directory, so it is tried with
        // open_dir_at and unlinked as a file only if that fails.
        out.emplace_back(e->d_name, e->d_type != DT_DIR && e->d_type != DT_UNKNOWN);
    }
}

// Empties the directory open at `dir`.
SysResult<void> empty_dir(int dir, int depth) {
    if (depth > kMaxDepth) return err(SysError("directory tree nested too deeply", OsError{ELOOP}));
    for (const auto& [name, not_dir] : TAVIK_TRY(list(dir))) {
        if (!not_dir) {
            auto child = open_dir_at(dir, name.c_str());
            if (child.ok()) {
                TAVIK_TRY_VOID(empty_dir(child->get(), depth + 1));
                TAVIK_TRY_VOID(call_void([&] { return ::unlinkat(dir, name.c_str(), AT_REMOVEDIR); }));
                continue;
            }
            // A link or a file: removed itself below.
            if (child.error().code() != ENOTDIR && child.error().code() != ELOOP) return err(std::move(child).error());
        }
        TAVIK_TRY_VOID(call_void([&] { return ::unlinkat(dir, name.c_str(), 0); }));
    }
    return {};
}

}  // namespace

SysResult<void> remove_tree_nofollow(const std::filesystem::path& path) {
    const auto parent_path = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    const auto name = path.filename();
    auto parent = TAVIK_TRY(Fd::open(parent_path, O_RDONLY | O_DIRECTORY));
    auto dir = TAVIK_TRY(open_dir_at(parent.get(), name.c_str()));
    TAVIK_TRY_VOID(empty_dir(dir.get(), 0));
    return call_void([&] { return ::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR); });
}

}  // namespace tavik::sys
