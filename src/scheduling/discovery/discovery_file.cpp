/*
 * Publishes discovery files by write-then-rename and removes them only while they are unchanged.
 * replace_discovery_file returns the device and inode of the written temporary file, which after
 * the rename is the file at the target. remove_if_still_written compares that identity, the size
 * and the full content before unlinking.
 */
#include "scheduling/discovery/discovery_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include <fmt/format.h>

#include "sys/fd.hpp"
#include "sys/open_file.hpp"
#include "sys/private_fs.hpp"
#include "sys/syscall.hpp"

namespace tavik {

namespace fs = std::filesystem;

sys::SysResult<FileIdentity> replace_discovery_file(const fs::path& path, std::string_view bytes) {
    // The process id plus a per-process counter keeps concurrent writers, in this process or
    // another, off each other's temporary names.
    static std::atomic<unsigned> counter{0};
    const fs::path temp = path.parent_path() / fmt::format(".{}.tmp.{}.{}", path.filename().string(), ::getpid(),
                                                           counter.fetch_add(1, std::memory_order_relaxed));
    // O_EXCL: a file (or link) already at the temporary name is never used.
    auto opened = sys::Fd::open(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (!opened.ok()) return err(std::move(opened).error());
    sys::Fd fd = std::move(opened).value();
    struct stat st {};
    auto written = sys::write_all(fd.get(), bytes);
    // fstat runs before closing, so the identity is that of the exact file the rename then moves
    // into place.
    if (written.ok()) written = sys::call_void([&] { return ::fstat(fd.get(), &st); });
    fd.reset();
    // rename replaces whatever is at `path`, a symbolic link included, and
    // never follows it.
    if (written.ok()) written = sys::call_void([&] { return ::rename(temp.c_str(), path.c_str()); });
    if (!written.ok()) {
        (void)::unlink(temp.c_str());
        return err(std::move(written).error());
    }
    return FileIdentity{st.st_dev, st.st_ino};
}

bool remove_if_still_written(const WrittenFile& written) {
    auto fd = sys::open_regular_file(written.path, O_RDONLY, {"Discovery file"});
    if (!fd.ok()) return false;
    if (FileIdentity{fd->st.st_dev, fd->st.st_ino} != written.identity || fd->size() != written.content.size())
        return false;
    std::string now(written.content.size(), '\0');
    // An empty content skips the read; a short or failed read counts as changed.
    if (!now.empty() && ::pread(fd->get(), now.data(), now.size(), 0) != static_cast<ssize_t>(now.size())) return false;
    if (now != written.content) return false;
    return ::unlink(written.path.c_str()) == 0;
}

}  // namespace tavik
