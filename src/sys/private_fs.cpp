#include "sys/private_fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "sys/open_file.hpp"
#include "sys/shm_dirs.hpp"
#include "sys/shm_layout.hpp"
#include "sys/syscall.hpp"

namespace tavik::sys {

SysResult<void> create_dir_secure_in(const std::filesystem::path& base, const std::filesystem::path& path) {
    // A directory below the namespace directory trusts every directory above
    // it: each one is checked on the way down.
    if (is_below(base, path)) return ensure_private_dir_chain(base, path);
    TAVIK_TRY_VOID(mkdir_all(path, 0700));
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
        (st.st_mode & 0077) != 0)
        (void)::chmod(path.c_str(), st.st_mode & 0700);
    return {};
}

SysResult<void> create_dir_secure(const std::filesystem::path& path) {
    return create_dir_secure_in(shm_base_dir(), path);
}

SysResult<Fd> open_private(const std::filesystem::path& path) {
    // A planted link is never followed (ELOOP), so no file elsewhere is
    // truncated, and a FIFO or device is refused rather than written.
    auto file = TAVIK_TRY(open_regular_file(path, O_WRONLY | O_CREAT | O_TRUNC, {"File"}, 0600));
    return std::move(file.fd);
}

SysResult<void> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        auto n = TAVIK_TRY(call([&] { return ::write(fd, bytes.data(), bytes.size()); }));
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

}  // namespace tavik::sys
