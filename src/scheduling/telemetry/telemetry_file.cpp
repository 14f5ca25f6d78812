#include "scheduling/telemetry/telemetry_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "sys/atomic_write.hpp"
#include "sys/fd.hpp"
#include "sys/open_file.hpp"
#include "sys/private_fs.hpp"
#include "sys/shm_dirs.hpp"
#include "sys/syscall.hpp"

namespace tavik {
namespace {

namespace fs = std::filesystem;

// What failed: making the file, or writing it.
struct Failed {
    bool writing = false;
    sys::OsError error;
};

// How an attempt to name a file made without one went.
enum class Naming : uint8_t { Named, Taken, Unable };

// Gives the file `fd`, made with O_TMPFILE, the name `to`: through the
// descriptor itself where this process may (a capability), else through its
// entry in /proc.
Naming name_unnamed(int fd, const fs::path& to, int& error) {
    if (::linkat(fd, "", AT_FDCWD, to.c_str(), AT_EMPTY_PATH) == 0) return Naming::Named;
    if (errno == EEXIST) return Naming::Taken;
    const std::string self = fmt::format("/proc/self/fd/{}", fd);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, to.c_str(), AT_SYMLINK_FOLLOW) == 0) return Naming::Named;
    error = errno;
    return error == EEXIST ? Naming::Taken : Naming::Unable;
}

// `bytes` in a new file under a temporary name beside `path`, with `mode`
// when given: that name, or what failed (nothing is left behind then).
Result<fs::path, Failed> write_beside(const fs::path& path, std::string_view bytes, std::optional<mode_t> mode) {
    const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
    auto unnamed = sys::Fd::open(dir, O_TMPFILE | O_WRONLY, 0666);
    if (unnamed.ok()) {
        if (mode) (void)::fchmod(unnamed->get(), *mode);
        if (auto w = sys::write_all(unnamed->get(), bytes); !w.ok()) return err(Failed{true, {w.error().code()}});
        int error = 0;
        // A random name another took is tried again: none is foreseen.
        for (int tries = 0; tries < 4; ++tries) {
            fs::path temp = sys::unforeseen_temp_name(path);
            const Naming named = name_unnamed(unnamed->get(), temp, error);
            if (named == Naming::Named) return temp;
            if (named == Naming::Unable) break;
        }
    } else if (const int code = unnamed.error().code(); code != EOPNOTSUPP && code != EISDIR && code != EINVAL) {
        return err(Failed{false, {code}});
    }
    // No file without a name here, or none that can be named: one made new
    // under the temporary name, never through a link.
    const fs::path temp = sys::unforeseen_temp_name(path);
    auto named = sys::Fd::open(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK, 0666);
    if (!named.ok()) return err(Failed{false, {named.error().code()}});
    if (mode) (void)::fchmod(named->get(), *mode);
    if (auto w = sys::write_all(named->get(), bytes); !w.ok()) {
        (void)::unlink(temp.c_str());
        return err(Failed{true, {w.error().code()}});
    }
    return temp;
}

}  // namespace

Result<void, std::string> write_snapshot_file(const std::string& path_text, std::string_view json) {
    const fs::path path(path_text);
    const auto parent = path.parent_path();
    if (!parent.empty()) {
        if (auto made = sys::mkdir_all(parent, 0777); !made.ok())
            return err(fmt::format("{}: creating parent directory {}: {}", path_text, parent.string(),
                                   made.error().to_string()));
    }
    const auto creating = [&](int code) {
        return err(fmt::format("{}: creating file: {}", path_text, sys::OsError{code}.to_string()));
    };
    if (path_text.empty()) return creating(ENOENT);
    // Only a regular file is replaced: a link is neither followed nor
    // replaced, and a FIFO, a directory or a device is left alone.
    std::optional<mode_t> mode;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (S_ISLNK(st.st_mode))
            return err(fmt::format("{}: creating file: it is a symbolic link, which is not followed", path_text));
        if (S_ISDIR(st.st_mode)) return creating(EISDIR);
        if (!S_ISREG(st.st_mode))
            return err(fmt::format("{}: creating file: not a regular file ({})", path_text,
                                   sys::file_kind_text(st.st_mode)));
        mode = st.st_mode & 07777;
    } else if (errno != ENOENT) {
        return creating(errno);
    }
    auto temp = write_beside(path, json, mode);
    if (!temp.ok()) {
        const Failed& f = temp.error();
        if (f.writing) return err(fmt::format("{}: writing file: {}", path_text, f.error.to_string()));
        return creating(f.error.code);
    }
    // rename replaces what is at the path in one step, and never follows a
    // link put there meanwhile.
    if (::rename(temp->c_str(), path.c_str()) != 0) {
        const int code = errno;
        (void)::unlink(temp->c_str());
        return creating(code);
    }
    return {};
}

}  // namespace tavik
