#include "sys/shm_dirs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <vector>

#include "sys/shm_layout.hpp"
#include "sys/syscall.hpp"

namespace tavik::sys {
namespace {

std::vector<std::filesystem::path> components(const std::filesystem::path& p) {
    std::vector<std::filesystem::path> out;
    for (const auto& c : p.lexically_normal())
        if (!c.empty()) out.push_back(c);
    return out;
}

// The refusal of a planted namespace directory, as the error of an operation.
SysError refused(const SysError& e) { return SysError(e.to_string(), EACCES); }

}  // namespace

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
        return err(SysError(
            fmt::format("SHM path {} exists but is not a directory; refusing to use it.", shown), EACCES));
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

void harden_existing_dir(const std::filesystem::path& path) noexcept {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return;
    if ((st.st_mode & 0077) != 0) (void)::chmod(path.c_str(), st.st_mode & 0700);
}

void harden_shm_file(const std::filesystem::path& path) noexcept {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return;
    if ((st.st_mode & 0177) != 0) (void)::chmod(path.c_str(), st.st_mode & 0600);
}

SysResult<Fd> open_shm_file(const std::filesystem::path& path, int flags, mode_t mode) {
    auto fd = Fd::open(path, flags | O_NOFOLLOW | O_NONBLOCK, mode);
    if (!fd.ok()) {
        if (fd.error().code() != ELOOP) return err(std::move(fd).error());
        return err(SysError(fmt::format("SHM file {} is a symbolic link; refusing to follow it. Another user may "
                                        "have planted it \u2014 remove it and restart.",
                                        path.string()),
                            ELOOP));
    }
    struct stat st {};
    TAVIK_TRY_VOID(call_void([&] { return ::fstat(fd->get(), &st); }));
    if (!S_ISREG(st.st_mode))
        return err(SysError(
            fmt::format("SHM file {} is not a regular file; refusing to use it.", path.string()), EINVAL));
    return fd;
}

bool is_below(const std::filesystem::path& base, const std::filesystem::path& path) {
    auto b = components(base);
    auto p = components(path);
    if (p.size() < b.size()) return false;
    for (size_t i = 0; i < b.size(); ++i)
        if (b[i] != p[i]) return false;
    return true;
}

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
    // path would follow a planted link in any of its components.
    if (auto v = verify_shm_dir_ownership(base); !v.ok()) return err(refused(v.error()));
    TAVIK_TRY_VOID(mkdir_all(base, 0700));
    if (auto v = verify_shm_dir_ownership(base); !v.ok()) return err(refused(v.error()));
    harden_existing_dir(base);
    const auto b = components(base);
    const auto p = components(path);
    std::filesystem::path cur = base;
    for (size_t i = b.size(); i < p.size(); ++i) {
        cur /= p[i];
        if (auto made = call([&] { return ::mkdir(cur.c_str(), 0700); }); !made.ok() && made.error().code() != EEXIST)
            return err(std::move(made).error());
        if (auto v = verify_shm_dir_ownership(cur); !v.ok()) return err(refused(v.error()));
        // A directory removed between the mkdir and the check (a concurrent
        // clean) is made again once.
        struct stat st {};
        if (::lstat(cur.c_str(), &st) != 0) {
            TAVIK_TRY_VOID(call_void([&] { return ::mkdir(cur.c_str(), 0700); }));
            if (auto v = verify_shm_dir_ownership(cur); !v.ok()) return err(refused(v.error()));
        }
        harden_existing_dir(cur);
    }
    return {};
}

SysResult<void> create_shm_dir_all_in(const std::filesystem::path& base, const std::filesystem::path& path) {
    if (is_below(base, path)) return ensure_private_dir_chain(base, path);
    if (auto v = verify_shm_dir_ownership(base); !v.ok()) return err(refused(v.error()));
    TAVIK_TRY_VOID(mkdir_all(path, 0700));
    // A directory planted between the check and the creation is refused too.
    if (auto v = verify_shm_dir_ownership(base); !v.ok()) return err(refused(v.error()));
    harden_existing_dir(base);
    harden_existing_dir(path);
    return {};
}

SysResult<void> create_shm_dir_all(const std::filesystem::path& path) {
    return create_shm_dir_all_in(shm_base_dir(), path);
}

}  // namespace tavik::sys
