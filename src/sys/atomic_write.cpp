#include "sys/atomic_write.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "sys/current_pid.hpp"
#include "sys/dir_handle.hpp"
#include "sys/fd.hpp"
#include "sys/liveness.hpp"
#include "sys/open_file.hpp"
#include "sys/private_fs.hpp"
#include "sys/syscall.hpp"
#include "sys/terminal.hpp"

namespace tavik::sys {
namespace {

namespace fs = std::filesystem;

// As many links as the kernel follows in one path before it gives up.
constexpr int kMostLinks = 40;

// The path at the end of the chain of symbolic links that starts at `link`:
// where a write through it makes or replaces its file, as an open with
// O_CREAT would. Empty with `ec` set when a link cannot be read or the chain
// is longer than the kernel follows (a loop).
fs::path follow_links(const fs::path& link, std::error_code& ec) {
    fs::path at = link;
    for (int hops = 0; hops < kMostLinks; ++hops) {
        std::error_code missing;  // a path that is not there is no link
        if (!fs::is_symlink(fs::symlink_status(at, missing))) return at;
        const fs::path names = fs::read_symlink(at, ec);
        if (ec) return {};
        at = names.is_absolute() ? names : at.parent_path() / names;
    }
    ec = std::make_error_code(std::errc::too_many_symbolic_link_levels);
    return {};
}

// The file that a write through `path` lands in: the target of a symbolic
// link (followed to the end; a link that names a file not there yet leads to
// where that file is made), else `path` itself. A link that leads where no
// file can be made (round in a loop, into a folder that is not there) is
// refused and left as it is: replacing it would lose the link the user made.
SysResult<fs::path> write_target(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(path, ec))) return path;
    fs::path resolved = fs::canonical(path, ec);
    if (!ec) return resolved;
    ec.clear();
    const fs::path end = follow_links(path, ec);
    if (!ec) {
        // The file it names is not there: it is made in the folder the chain
        // ends in, which must be one.
        const fs::path folder = fs::canonical(end.has_parent_path() ? end.parent_path() : fs::path("."), ec);
        const fs::path name = end.filename();
        if (!ec && !fs::is_directory(folder)) ec = std::make_error_code(std::errc::not_a_directory);
        if (!ec && (name.empty() || name == "." || name == "..")) ec = std::make_error_code(std::errc::is_a_directory);
        if (!ec) return folder / name;
    }
    std::error_code read_ec;
    const fs::path names = fs::read_symlink(path, read_ec);
    const std::string where = read_ec ? std::string("a target that cannot be read") : "'" + shown_path(names) + "'";
    return err(SysError(fmt::format("{} is a symbolic link that leads to no file (it names {}: {}): nothing was "
                                    "written; create the file it names or remove the link",
                                    shown_path(path), where, OsError{ec.value()}.to_string())));
}

// The process that made a temporary file: its pid namespace, pid and start
// stamp (0: not known).
struct TempMaker {
    uint32_t pid_namespace = 0;
    pid_t pid = 0;
    uint32_t stamp = 0;
};

// ".<name>.tmp.<pid namespace>.<pid>.<start stamp>.<n>": hidden, and the
// name of one call of one process, which a later save judges by it.
std::string temp_file_name(std::string_view target_name, const TempMaker& maker, uint64_t n) {
    return fmt::format(".{}.tmp.{}.{}.{}.{}", target_name, maker.pid_namespace, maker.pid, maker.stamp, n);
}

// A temporary name beside `target`, unique per process and call.
fs::path temp_name(const fs::path& target) {
    static std::atomic<uint64_t> counter{0};
    const TempMaker me{own_pid_namespace(), current_pid(), own_start_stamp()};
    return target.parent_path() /
           temp_file_name(target.filename().string(), me, counter.fetch_add(1, std::memory_order_relaxed));
}

// The maker a name of temp_file_name's form for `target_name` names; none for
// any other name, down to a leading zero or a sign in a number.
std::optional<TempMaker> temp_file_maker(std::string_view name, std::string_view target_name) {
    const std::string prefix = fmt::format(".{}.tmp.", target_name);
    if (!name.starts_with(prefix)) return std::nullopt;
    std::string_view rest = name.substr(prefix.size());
    uint64_t fields[4] = {};
    for (size_t i = 0; i < 4; ++i) {
        if (i > 0) {
            if (!rest.starts_with('.')) return std::nullopt;
            rest.remove_prefix(1);
        }
        const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), fields[i]);
        if (ec != std::errc()) return std::nullopt;
        rest.remove_prefix(static_cast<size_t>(end - rest.data()));
    }
    if (!rest.empty() || fields[0] > UINT32_MAX || fields[1] == 0 || fields[1] > INT32_MAX || fields[2] > UINT32_MAX)
        return std::nullopt;
    const TempMaker maker{static_cast<uint32_t>(fields[0]), static_cast<pid_t>(fields[1]),
                          static_cast<uint32_t>(fields[2])};
    if (temp_file_name(target_name, maker, fields[3]) != name) return std::nullopt;
    return maker;
}

// Whether the maker of a temporary file has ended: judged by its pid only in
// its own pid namespace, and only where /proc shows that namespace's pids,
// and by its start besides (a later process given its pid is not it). A maker
// of another pid namespace, or of one not known, may live: never ended.
bool maker_ended(const TempMaker& maker) {
    const uint32_t own = own_pid_namespace();
    if (maker.pid_namespace == 0 || own == 0 || maker.pid_namespace != own || !proc_shows_own_pids()) return false;
    return !is_process_alive(maker.pid, maker.stamp, PermissionDenied::CountsAlive);
}

}  // namespace

// Removes the temporary files beside `target` that makers which have ended
// left (a saver killed between making one and renaming it): regular files
// under the exact temporary name alone; a link under such a name is neither
// followed nor removed. Best effort: what cannot be listed or removed stays.
void remove_ended_makers_temp_files(const fs::path& target) {
    auto listing = DirHandle::open(target.has_parent_path() ? target.parent_path() : fs::path("."));
    if (!listing.ok()) return;
    const std::string target_name = target.filename().string();
    std::vector<std::string> left;
    while (auto e = listing->next()) {
        if (const auto maker = temp_file_maker(e->name, target_name); maker && maker_ended(*maker))
            left.push_back(std::move(e->name));
    }
    for (const auto& name : left) {
        struct stat st {};
        if (::fstatat(listing->fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        (void)::unlinkat(listing->fd(), name.c_str(), 0);
    }
}

fs::path unforeseen_temp_name(const fs::path& target) {
    uint64_t n = 0;
    if (::getrandom(&n, sizeof n, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof n)) return temp_name(target);
    const TempMaker me{own_pid_namespace(), current_pid(), own_start_stamp()};
    return target.parent_path() / temp_file_name(target.filename().string(), me, n);
}

namespace {

SysResult<void> write_and_sync(const Fd& fd, const fs::path& target, std::string_view bytes) {
    struct stat old {};
    if (::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
        // Keep the permissions the user gave the file; failure only loses them.
        (void)::fchmod(fd.get(), old.st_mode & 07777);
    }
    TAVIK_TRY_VOID(write_all(fd.get(), bytes));
    TAVIK_TRY_VOID(call_void([&] { return ::fsync(fd.get()); }));
    return {};
}

// Makes the rename itself durable; best effort, as some file systems refuse
// to sync a directory.
void sync_directory(const fs::path& dir) {
    auto fd = Fd::open(dir.empty() ? fs::path(".") : dir, O_RDONLY | O_DIRECTORY);
    if (fd.ok()) (void)::fsync(fd->get());
}

}  // namespace

SysResult<void> replace_file_atomically(const fs::path& path, std::string_view bytes, mode_t mode) {
    const fs::path target = TAVIK_TRY(write_target(path));
    const fs::path temp = temp_name(target);
    // O_EXCL: never reuse (or later remove) a file this call did not create.
    Fd fd = TAVIK_TRY(Fd::open(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode));
    auto written = write_and_sync(fd, target, bytes);
    fd.reset();
    if (written.ok()) {
        written = call_void([&] { return ::rename(temp.c_str(), target.c_str()); });
    }
    if (!written.ok()) {
        (void)::unlink(temp.c_str());
        return written;
    }
    sync_directory(target.parent_path());
    return {};
}

FileUpdateLock::~FileUpdateLock() {
    // The empty file made only to be locked goes again, while it is still
    // the one at the path and this process holds it.
    if (made_ && lock_.owned_here() && lock_.locks_file_at(target_)) (void)::unlink(target_.c_str());
}

SysResult<void> FileUpdateLock::replace(std::string_view bytes, mode_t mode) {
    remove_ended_makers_temp_files(target_);
    TAVIK_TRY_VOID(replace_file_atomically(target_, bytes, mode));
    made_ = false;
    return {};
}

SysResult<FileUpdateLock> lock_for_update(const fs::path& path, std::chrono::milliseconds patience,
                                          std::string_view what, mode_t mode) {
    const fs::path target = TAVIK_TRY(write_target(path));
    const OpenRules rules{what};
    const auto deadline = std::chrono::steady_clock::now() + patience;
    auto pause = std::chrono::microseconds(500);
    for (;;) {
        bool made = false;
        auto opened = open_regular_file(target, O_RDONLY, rules);
        if (!opened.ok() && opened.error().code() == ENOENT) {
            // Nothing there yet: an empty file to lock, made by one program
            // alone (O_EXCL); another that made it first is waited for.
            opened = open_regular_file(target, O_RDONLY | O_CREAT | O_EXCL, rules, mode);
            made = opened.ok();
            if (!opened.ok() && opened.error().code() == EEXIST) continue;
        }
        if (!opened.ok()) return err(std::move(opened).error());
        auto lock = TAVIK_TRY(FileLock::try_exclusive(std::move(opened->fd)));
        // A file replaced while it was opened or locked is not the one to
        // hold: the one at the path now is.
        if (lock && lock->locks_file_at(target)) return FileUpdateLock(std::move(*lock), target, made);
        if (lock) continue;
        if (std::chrono::steady_clock::now() >= deadline)
            return err(SysError(fmt::format("{} is being saved by another program, which held it for {} ms; nothing "
                                            "was saved",
                                            shown_path(path), patience.count())));
        std::this_thread::sleep_for(pause);
        pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(20));
    }
}

}  // namespace tavik::sys
