/*
 * Creates, checks and narrows the private directories below the namespace directory, and opens
 * files there without following links. create_shm_dir_all passes shm_base_dir() to
 * create_shm_dir_all_in, which takes one of two routes: a path below the base goes through
 * ensure_private_dir_chain, which makes each level and checks it before descending; any other path
 * gets the base checked, mkdir_all, then the base checked again. Each accepted directory is
 * narrowed by harden_existing_dir, and remove_empty_dirs walks back up to the same base. Path
 * comparisons are lexical, through components and is_below.
 */
#include "sys/shm_dirs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <vector>

#include "sys/open_file.hpp"
#include "sys/shm_layout.hpp"
#include "sys/syscall.hpp"

namespace tavik::sys {
namespace {

// Splits the lexically normalised path into elements and drops the empty element a trailing
// separator leaves, so "/s/ns/" and "/s/ns" both give ["/", "s", "ns"].
std::vector<std::filesystem::path> components(const std::filesystem::path& p) {
    std::vector<std::filesystem::path> out;
    for (const auto& c : p.lexically_normal())
        if (!c.empty()) out.push_back(c);
    return out;
}

// The refusal of a planted namespace directory, as the error of an operation:
// ENOTDIR for a file where the directory should be, else EACCES.
SysError refused(const SysError& e) { return SysError(e.to_string(), e.code() == ENOTDIR ? ENOTDIR : EACCES); }

}  // namespace

// lstat is used so a link at the final component is seen as a link. The link test comes first,
// because a link would otherwise be judged by its target. ENOENT counts as success because callers
// create the directory after checking.
SysResult<void> verify_shm_dir_ownership(const std::filesystem::path& path) {
    struct stat st {};
    auto r = call([&] { return ::lstat(path.c_str(), &st); });
    if (!r.ok()) {
        if (r.error().code() == ENOENT) return {};
        return err(std::move(r).error());
    }
    const std::string shown = path.string();
    if (S_ISLNK(st.st_mode))
        return err(SysError(fmt::format("SHM path {} is a symlink; refusing to use it. Another user may "
                                        "have planted it \u2014 remove it and restart.",
                                        shown),
                            EACCES));
    if (!S_ISDIR(st.st_mode))
        return err(SysError(fmt::format("SHM path {} exists but is not a directory; refusing to use it. It is {}: "
                                        "remove it (rm {}), or set TAVIK_NAMESPACE to another namespace.",
                                        shown, file_kind_text(st.st_mode), shown),
                            ENOTDIR));
    const uid_t me = ::geteuid();
    if (st.st_uid != me)
        return err(SysError(
            fmt::format("SHM directory {} is owned by uid {}, not this process's uid {}. Refusing to use "
                        "it: a directory pre-created by another user lets them feed this process "
                        "attacker-controlled IPC state. Remove it, or set TAVIK_NAMESPACE to a private "
                        "namespace.",
                        shown, st.st_uid, me),
            EACCES));
    return {};
}

// Does nothing for a link, a non-directory or another owner's directory. The 0700 mask only clears
// bits: 0755 becomes 0700, while 0500 is left as it is.
void harden_existing_dir(const std::filesystem::path& path) noexcept {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return;
    if ((st.st_mode & 0077) != 0) (void)::chmod(path.c_str(), st.st_mode & 0700);
}

// The 0177 mask also clears the owner's execute bit, so 0755 becomes 0600 and 0400 is left alone.
void harden_shm_file(int fd) noexcept {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return;
    if ((st.st_mode & 0177) != 0) (void)::fchmod(fd, st.st_mode & 0600);
}

// A non-zero `refused` means open_regular_file rejected the file's type; its message is kept, with
// code EINVAL. ELOOP, from a final link, gets its own message, and other errors pass through
// unchanged.
SysResult<Fd> open_shm_file(const std::filesystem::path& path, int flags, mode_t mode) {
    mode_t refused = 0;
    auto file = open_regular_file(path, flags, {"SHM file"}, mode, &refused);
    if (file.ok()) return std::move(file->fd);
    if (refused != 0) return err(SysError(file.error().message(), EINVAL));
    if (file.error().code() != ELOOP) return err(std::move(file).error());
    return err(SysError(fmt::format("SHM file {} is a symbolic link; refusing to follow it. Another user may "
                                    "have planted it \u2014 remove it and restart.",
                                    path.string()),
                        ELOOP));
}

// Compares element by element. Base "/s/t" is therefore not treated as a prefix of "/s/tx", and a
// path equal to base counts as below. Nothing is looked up on disk.
bool is_below(const std::filesystem::path& base, const std::filesystem::path& path) {
    auto b = components(base);
    auto p = components(path);
    if (p.size() < b.size()) return false;
    for (size_t i = 0; i < b.size(); ++i)
        if (b[i] != p[i]) return false;
    return true;
}

// Tries the directory itself first; only on ENOENT does it create the parent by recursion and try
// again. EEXIST, including from a concurrent creator, is accepted when stat (following links)
// finds a directory.
SysResult<void> mkdir_all(const std::filesystem::path& path, mode_t mode) {
    if (path.empty()) return {};
    auto made = call([&] { return ::mkdir(path.c_str(), mode); });
    if (made.ok()) return {};
    int code = made.error().code();
    if (code == ENOENT) {
        auto parent = path.parent_path();
        if (parent.empty() || parent == path) return err(std::move(made).error());
        TAVIK_TRY_VOID(mkdir_all(parent, mode));
        made = call([&] { return ::mkdir(path.c_str(), mode); });
        if (made.ok()) return {};
        code = made.error().code();
    }
    if (code == EEXIST) {
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    }
    return err(std::move(made).error());
}

SysResult<void> ensure_private_dir_chain(const std::filesystem::path& base, const std::filesystem::path& path) {
    // Nothing is created below an entry that is not checked first: mkdir of a
    // path would follow a planted link in any of its components. Each level
    // is made (or found), then checked like the namespace directory.
    const auto b = components(base);
    const auto p = components(path);
    // A directory removed under the walk (its last file went and another
    // process removed it) makes the walk start over, a few times at most.
    constexpr int kRounds = 16;
    for (int round = 0; round < kRounds; ++round) {
        std::filesystem::path cur = base;
        bool vanished = false;
        // Starts with cur as base itself and adds one element per step. For base "/s/ns" and path
        // "/s/ns/t/a", it visits /s/ns, then /s/ns/t, then /s/ns/t/a. The caller ensures that
        // `path` lies below `base`.
        for (size_t i = b.size(); i <= p.size() && !vanished; ++i) {
            if (i > b.size()) cur /= p[i - 1];
            auto made = call([&] { return ::mkdir(cur.c_str(), 0700); });
            // ENOENT means a parent was removed since it was checked, so the round restarts from
            // base.
            if (!made.ok() && made.error().code() == ENOENT) {
                vanished = true;
                break;
            }
            if (!made.ok() && made.error().code() != EEXIST) return err(std::move(made).error());
            struct stat st {};
            // The entry went between mkdir and this look. The walk restarts instead of verifying,
            // because verify_shm_dir_ownership would accept a missing path.
            if (::lstat(cur.c_str(), &st) != 0) {
                vanished = true;
                break;
            }
            // Verified before the next step creates anything inside it.
            if (auto v = verify_shm_dir_ownership(cur); !v.ok()) return err(refused(v.error()));
            harden_existing_dir(cur);
        }
        if (!vanished) return {};
    }
    return err(SysError(fmt::format("SHM directory {} kept vanishing while it was created", path.string()), ENOENT));
}

SysResult<void> create_shm_dir_all_in(const std::filesystem::path& base, const std::filesystem::path& path) {
    if (is_below(base, path)) return ensure_private_dir_chain(base, path);
    // For a path outside base, mkdir_all follows links, and only base and `path` are narrowed, not
    // the directories between them.
    if (auto v = verify_shm_dir_ownership(base); !v.ok()) return err(refused(v.error()));
    TAVIK_TRY_VOID(mkdir_all(path, 0700));
    // A directory planted between the check and the creation is refused too.
    if (auto v = verify_shm_dir_ownership(base); !v.ok()) return err(refused(v.error()));
    harden_existing_dir(base);
    harden_existing_dir(path);
    return {};
}

// stop is base's element count, so base itself can be removed. With base "/s/ns" and dir
// "/s/ns/t/a", it tries a, t and ns, then stops at "/s". The first rmdir that fails ends the walk.
void remove_empty_dirs(const std::filesystem::path& dir) noexcept {
    try {
        const std::filesystem::path& base = shm_base_dir();
        if (!is_below(base, dir)) return;
        std::filesystem::path cur = dir.lexically_normal();
        const size_t stop = components(base).size();
        while (components(cur).size() >= stop) {
            if (::rmdir(cur.c_str()) != 0) return;
            cur = cur.parent_path();
        }
    } catch (...) {
        // Best effort: an empty directory left behind is harmless.
    }
}

SysResult<void> create_shm_dir_all(const std::filesystem::path& path) {
    return create_shm_dir_all_in(shm_base_dir(), path);
}

}  // namespace tavik::sys
