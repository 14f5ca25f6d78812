#include "sys/held_file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

#include "sys/file_lock.hpp"
#include "sys/file_space.hpp"
#include "sys/shm_dirs.hpp"
#include "sys/syscall.hpp"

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

namespace {

constexpr auto kMakerWait = std::chrono::seconds(2);
// Looks, 1 ms apart, that find the room short and no maker under way before
// it is short for good: the pages of a file whose last holder lets it go come
// back as its last descriptor closes, just after its name went. Past them,
// the looks go on only while files without a name take the room wanted
// (room_may_come_back), until the maker's wait ends.
constexpr int kLooksShortForGood = 3;

// Whether a file beside `path` under a temporary name is held: a maker is
// making it. Its exclusive lock is tried only for a moment, as a clean's is
// (a maker then meets its hold once more, or makes another file).
// `reserving`: only a maker whose file has taken room counts (one stopped
// before it reserved, or whose reservation a stop cut short and undid, holds
// none).
bool maker_under_way(const std::filesystem::path& path, bool reserving = false) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(path.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        if (!is_temporary_name(it->path().filename().string())) continue;
        auto temp = open_shm_file(it->path(), O_RDONLY);
        if (!temp) continue;
        struct stat st {};
        if (reserving && (::fstat(temp->get(), &st) != 0 || st.st_blocks == 0)) continue;
        auto alone = try_lock_exclusive(temp->get());
        if (alone && !*alone) return true;
    }
    return false;
}

bool named(const std::filesystem::path& path) noexcept {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Whether the file system of `path`'s directory has `needed` bytes free. The
// directory may have gone with the last file another maker made there (its
// last holder removes the directories it leaves empty): the room is then
// that of the nearest directory above it, which the maker makes it in again.
bool room_for(const std::filesystem::path& path, uint64_t needed) {
    for (std::filesystem::path dir = path.parent_path(); !dir.empty(); dir = dir.parent_path()) {
        auto opened = Fd::open(dir, O_RDONLY | O_DIRECTORY);
        if (!opened) {
            if (opened.error().code() == ENOENT && dir != dir.parent_path()) continue;
            return false;
        }
        const std::optional<uint64_t> room = file_system_room(opened->get());
        return room && *room >= needed;
    }
    return false;
}

// Whether the room `path`'s file system would have, with what files that no
// name there shows take (files whose names went while a descriptor or a
// mapping still keeps them: a last holder letting its file go, between the
// removal of its name and its close, or one that is slow to close it), is
// `needed` bytes: the room may come back as those close. The files named
// anywhere on that file system are counted (all it is, in a container's
// /dev/shm); a directory this program may not read hides what it holds, so
// that room is counted as may come back too, as is all of it where the walk
// met a directory another program removed meanwhile (the next look walks
// again; the maker's wait bounds them). A file system of more files than are
// worth counting at each look says no.
bool room_may_come_back(const std::filesystem::path& path, uint64_t needed) {
    constexpr int kMostFiles = 20000;
    std::filesystem::path dir = path.parent_path();
    struct stat st {};
    while (!dir.empty() && ::stat(dir.c_str(), &st) != 0) {
        if (dir == dir.parent_path()) return false;
        dir = dir.parent_path();
    }
    struct statvfs fs {};
    if (dir.empty() || ::statvfs(dir.c_str(), &fs) != 0 || fs.f_blocks < fs.f_bfree) return false;
    const uint64_t used = static_cast<uint64_t>(fs.f_blocks - fs.f_bfree) * fs.f_frsize;
    const uint64_t room = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
    if (room >= needed) return true;
    // The file system's top: the highest directory above on the same device.
    for (struct stat up {}; dir != dir.parent_path() && ::stat(dir.parent_path().c_str(), &up) == 0 &&
                            up.st_dev == st.st_dev;)
        dir = dir.parent_path();
    uint64_t named = 0;
    int files = 0;
    std::error_code ec;
    const auto options = std::filesystem::directory_options::skip_permission_denied;
    for (std::filesystem::recursive_directory_iterator it(dir, options, ec), end; !ec && it != end; it.increment(ec)) {
        struct stat f {};
        if (::lstat(it->path().c_str(), &f) != 0 || f.st_dev != st.st_dev) {
            if (f.st_dev != st.st_dev) it.disable_recursion_pending();  // another file system mounted there
            continue;
        }
        if (!S_ISREG(f.st_mode)) continue;
        if (++files > kMostFiles) return false;
        named += static_cast<uint64_t>(f.st_blocks) * 512;
    }
    if (ec) return true;
    return named < used && room + (used - named) >= needed;
}

}  // namespace

OtherMaker made_by_another(const std::filesystem::path& path, int code, uint64_t needed) {
    if (code != ENOSPC && code != ENOMEM) return OtherMaker::None;
    const auto deadline = std::chrono::steady_clock::now() + kMakerWait;
    // A maker holds its file from before it reserves its room until it has
    // named it or given it up: room short while no maker holds a file, seen
    // in a few looks in a row, is short for good (the looks let the pages of
    // a file whose last holder is letting it go, its name gone already, come
    // back), unless files without a name take the room wanted: a holder
    // slow to close its file (a loaded machine) gives the room back later,
    // and is waited for until the wait ends. The wait ends with a maker
    // still holding a file only where that was seen after the deadline had
    // come: this program stopped meanwhile (Ctrl+Z) comes back to a look at
    // the name and the room as they are now, not to a refusal for what it
    // saw before it stopped.
    // The room there again, makers that failed together try again one at a
    // time: each waits a random moment, then goes where no other maker is
    // reserving (the first to go takes room in its file, named, as soon as it
    // goes, so the others see it and wait for its name), or once its wait has
    // come to its end. Going all at once, large files' reservations, which
    // take the kernel a while, would meet and fail again at every try.
    bool spread = false;
    int idle = 0;  // looks in a row that found the room short and no maker
    for (;;) {
        if (named(path)) return OtherMaker::LookAgain;
        const bool late = std::chrono::steady_clock::now() >= deadline;
        if (code == ENOSPC && room_for(path, needed)) {
            if (!spread) {
                spread = true;
                uint16_t r = 0;
                if (::getrandom(&r, sizeof r, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof r))
                    r = static_cast<uint16_t>(::getpid());
                std::this_thread::sleep_for(std::chrono::microseconds(r % 2000));
                continue;
            }
            if (late || !maker_under_way(path, true)) return OtherMaker::LookAgain;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        making_point(MakingStep::RoomShort, path);
        if (maker_under_way(path)) {
            idle = 0;
            if (late) return OtherMaker::HeldRoom;
        } else if (++idle >= kLooksShortForGood &&
                   (late || code != ENOSPC || !room_may_come_back(path, needed))) {
            return OtherMaker::None;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

std::string maker_held_room(const std::filesystem::path& path) {
    return fmt::format(
        "; for the {} s this program waited for room, another program making a file in {} held the room (stopped?)",
        std::chrono::duration_cast<std::chrono::seconds>(kMakerWait).count(), path.parent_path().string());
}

namespace {

// How a file born without a name is named (link_unnamed).
enum class Linked : uint8_t { Named, Taken, Gone, Unable };

// Gives the file `fd`, made with O_TMPFILE, the name `to`: through the
// descriptor itself where this process may (a capability), else through its
// entry in /proc. Taken: `to` names another file; Gone: its directory was
// removed; Unable: neither way is open here (no capability and no /proc of
// this process's own), and the file stays without a name.
Linked link_unnamed(int fd, const std::filesystem::path& to) noexcept {
    if (::linkat(fd, "", AT_FDCWD, to.c_str(), AT_EMPTY_PATH) == 0) return Linked::Named;
    if (errno == EEXIST) return Linked::Taken;
    const std::string self = fmt::format("/proc/self/fd/{}", fd);
    struct stat st {};
    if (::stat(self.c_str(), &st) == 0) {
        if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, to.c_str(), AT_SYMLINK_FOLLOW) == 0) return Linked::Named;
        if (errno == EEXIST) return Linked::Taken;
    }
    if (::lstat(to.parent_path().c_str(), &st) != 0 && errno == ENOENT) return Linked::Gone;
    return Linked::Unable;
}

// A file without a name in the directory of `path` (O_TMPFILE), or the OS
// error; `unable` is set where the kernel or the file system makes none.
SysResult<Fd> make_unnamed(const std::filesystem::path& path, mode_t mode, bool& unable) {
    const std::filesystem::path dir = path.parent_path().empty() ? "." : path.parent_path();
    auto made = call([&] { return ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, mode); });
    if (made) return Fd(*made);
    const int code = made.error().code();
    unable = code == EOPNOTSUPP || code == EISDIR || code == EINVAL;
    return err(std::move(made).error());
}

// The same file as `fd`, opened again by `name` (nothing where it cannot be).
std::optional<Fd> opened_by_name(int fd, const std::filesystem::path& name) {
    auto named = open_shm_file(name, O_RDWR);
    struct stat a {}, b {};
    if (!named || ::fstat(fd, &a) != 0 || ::fstat(named->get(), &b) != 0 || a.st_ino != b.st_ino ||
        a.st_dev != b.st_dev)
        return std::nullopt;
    return std::move(*named);
}

// Whether `fd`, holding the file shared alone, now holds it exclusively. The
// kernel turns a description's lock from shared to exclusive in one step
// under the file's list of locks, so no other description can take the file
// in between; refused (another description holds it too), the description
// is left holding nothing.
bool made_exclusive(int fd) {
    auto alone = try_lock_exclusive(fd);
    return alone && *alone;
}

// How a maker's temporary file came to be.
enum class Begun : uint8_t { Held, Again, Failed };

// The temporary file `temp`, held as `kind` before it has its name: made
// without one, held shared (nobody else can reach it), named, and opened
// again by that name, whose description takes the hold over, the first one's
// let go only once the second holds the file too: a description keeps the
// name it was opened by, and one opened without a name shows none (in /proc,
// and in the mappings made through it). So no clean ever finds the file
// unheld under any name. Again: `temp` was taken meanwhile. `unable` is set
// (Failed) where no file without a name can be made or named here.
Begun begin_unnamed(const std::filesystem::path& temp, mode_t mode, HoldKind kind, Fd& fd,
                    std::optional<SysError>& failure, bool& unable) {
    auto made = make_unnamed(temp, mode, unable);
    if (!made) {
        failure = std::move(made).error();
        return Begun::Failed;
    }
    making_point(MakingStep::Created, temp);
    if (auto locked = lock_shared(made->get()); !locked) {
        failure = std::move(locked).error();
        return Begun::Failed;
    }
    switch (link_unnamed(made->get(), temp)) {
        case Linked::Named: break;
        case Linked::Taken: return Begun::Again;
        case Linked::Gone: failure = SysError::from_os(OsError{ENOENT}); return Begun::Failed;
        case Linked::Unable: unable = true; return Begun::Failed;
    }
    std::optional<Fd> named = opened_by_name(made->get(), temp);
    if (named && !lock_shared(named->get())) named.reset();
    // Where it cannot be opened again (no descriptor left), the first
    // description keeps the hold.
    Fd held = named ? std::move(*named) : std::move(*made);
    *made = Fd();  // the first description's hold goes, the second's stays
    if (kind == HoldKind::Exclusive && !made_exclusive(held.get())) {
        drop_temporary(held.get(), temp);
        return Begun::Again;
    }
    fd = std::move(held);
    return Begun::Held;
}

// The temporary file `temp` made under its name and held after, where no
// file without a name can be: a clean that removes it in between (it is
// unheld there for that moment) makes the maker make another (Again).
Begun begin_named(const std::filesystem::path& temp, mode_t mode, HoldKind kind, Fd& fd,
                  std::optional<SysError>& failure) {
    auto made = open_shm_file(temp, O_RDWR | O_CREAT | O_EXCL, mode);
    if (!made) {
        if (made.error().code() == EEXIST) return Begun::Again;  // the name was taken: another
        failure = std::move(made).error();
        return Begun::Failed;
    }
    making_point(MakingStep::Created, temp);
    auto held = hold(made->get(), temp, kind);
    if (!held || !*held) drop_temporary(made->get(), temp);
    if (!held) {
        failure = std::move(held).error();
        return Begun::Failed;
    }
    if (!*held) return Begun::Again;  // a clean removed it before it was held: another is made
    fd = std::move(*made);
    return Begun::Held;
}

}  // namespace

SysResult<Fd> make_held_file(const std::filesystem::path& path, mode_t mode, HoldKind kind,
                             const std::function<SysResult<void>(int fd)>& prepare) {
    bool unable = false;  // no file without a name here: made under its name
    for (int attempt = 0; attempt < kMaxReopenAttempts; ++attempt) {
        const std::filesystem::path temp = temporary_name_beside(path);
        Fd fd;
        std::optional<SysError> failure;
        Begun begun = Begun::Failed;
        if (!unable) begun = begin_unnamed(temp, mode, kind, fd, failure, unable);
        if (unable) {
            failure.reset();
            begun = begin_named(temp, mode, kind, fd, failure);
        }
        if (begun == Begun::Again) continue;
        if (begun == Begun::Failed) return err(std::move(*failure));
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
