#include "sys/held_file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <string_view>

#include "sys/file_lock.hpp"
#include "sys/shm_dirs.hpp"

namespace tavik::sys {

std::atomic<MakingStepHook> making_step_hook{nullptr};

namespace {

constexpr std::string_view kMakingPrefix = ".tavik-making-";

}  // namespace

// Hidden, random (no two makers of any process or pid namespace pick one;
// O_EXCL refuses one taken), and short whatever the final name's length.
std::filesystem::path temporary_name_beside(const std::filesystem::path& path) {
    uint64_t r = 0;
    if (::getrandom(&r, sizeof r, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof r)) {
        static std::atomic<uint64_t> counter{0};
        const auto now = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        r = (now ^ (static_cast<uint64_t>(::getpid()) << 32) ^ counter.fetch_add(1, std::memory_order_relaxed)) *
            0x9E3779B97F4A7C15ull;
    }
    return path.parent_path() / fmt::format("{}{:016x}", kMakingPrefix, r);
}

bool is_temporary_name(std::string_view file_name) noexcept {
    if (!file_name.starts_with(kMakingPrefix)) return false;
    const std::string_view digits = file_name.substr(kMakingPrefix.size());
    return digits.size() == 16 && digits.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

namespace {

// Removes the temporary file, while its name is still the file made (the
// name is this maker's alone).
void drop_temporary(int fd, const std::filesystem::path& temp) noexcept {
    if (same_file(fd, temp)) (void)::unlink(temp.c_str());
}

// Whether this maker holds `fd` as `kind`, and `temp` still names it.
SysResult<bool> hold(int fd, const std::filesystem::path& temp, HoldKind kind) {
    if (kind == HoldKind::Shared) return TAVIK_TRY(lock_shared_checked(fd, temp)) == SharedLock::Held;
    // A clean holds it exclusively only to remove it.
    return TAVIK_TRY(try_lock_exclusive(fd)) && same_file(fd, temp);
}

}  // namespace

int rename_noreplace(const std::filesystem::path& from, const std::filesystem::path& to) noexcept {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    (void)::unlink(from.c_str());
    return 0;
}

SysResult<Fd> make_held_file(const std::filesystem::path& path, mode_t mode, HoldKind kind,
                             const std::function<SysResult<void>(int fd)>& prepare) {
    for (int attempt = 0; attempt < kMaxReopenAttempts; ++attempt) {
        const std::filesystem::path temp = temporary_name_beside(path);
        auto made = open_shm_file(temp, O_RDWR | O_CREAT | O_EXCL, mode);
        if (!made) {
            if (made.error().code() == EEXIST) continue;  // the name was taken: another
            return err(std::move(made).error());
        }
        Fd fd = std::move(*made);
        making_point(MakingStep::Created, temp);
        auto held = hold(fd.get(), temp, kind);
        if (!held) {
            drop_temporary(fd.get(), temp);
            return err(std::move(held).error());
        }
        // A clean removed it before it was held: another is made.
        if (!*held) {
            drop_temporary(fd.get(), temp);
            continue;
        }
        if (prepare) {
            if (auto ready = prepare(fd.get()); !ready) {
                drop_temporary(fd.get(), temp);
                return err(std::move(ready).error());
            }
        }
        making_point(MakingStep::Held, temp);
        const int named = rename_noreplace(temp, path);
        if (named == 0) return fd;
        drop_temporary(fd.get(), temp);
        // Its directory was removed meanwhile, with it (a session's): made
        // again, once the directory is.
        if (named == ENOENT) continue;
        return err(SysError::from_os(OsError{named}));
    }
    return err(SysError(fmt::format("the temporary files made for {} were removed by other processes {} times",
                                    path.string(), kMaxReopenAttempts),
                        EAGAIN));
}

}  // namespace tavik::sys
