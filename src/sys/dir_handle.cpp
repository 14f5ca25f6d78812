/*
 * Wraps a DIR stream in a move-only owner that closes it on destruction or reassignment and turns
 * readdir records into DirEntry values. The no-follow opener calls open(2) with O_NOFOLLOW and
 * O_DIRECTORY before fdopendir, so a link or a non-directory fails before any stream exists.
 * next() drops the self and parent entries and maps d_type, and entry_type_nofollow classifies a
 * path by lstat instead.
 */
#include "sys/dir_handle.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sys/syscall.hpp"

namespace tavik::sys {

DirHandle& DirHandle::operator=(DirHandle&& o) noexcept {
    if (this != &o) {
        if (dir_) ::closedir(dir_);
        dir_ = std::exchange(o.dir_, nullptr);
    }
    return *this;
}

DirHandle::~DirHandle() {
    if (dir_) ::closedir(dir_);
}

SysResult<DirHandle> DirHandle::open(const std::filesystem::path& path) {
    DIR* d = TAVIK_TRY(call_ptr([&] { return ::opendir(path.c_str()); }, static_cast<DIR*>(nullptr)));
    return DirHandle(d);
}

SysResult<DirHandle> DirHandle::open_nofollow(const std::filesystem::path& path) {
    const int fd = TAVIK_TRY(
        call([&] { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
        // errno is read before close(), which could overwrite it; a failed fdopendir leaves the
        // descriptor open, so it is closed here.
        const OsError e = OsError::last();
        ::close(fd);
        return err(SysError::from_os(e));
    }
    return DirHandle(d);
}

namespace {
EntryType from_d_type(unsigned char t) {
    switch (t) {
        case DT_DIR: return EntryType::Directory;
        case DT_REG: return EntryType::Regular;
        case DT_LNK: return EntryType::Symlink;
        case DT_FIFO:
        case DT_SOCK:
        case DT_CHR:
        case DT_BLK: return EntryType::Other;
        default: return EntryType::Unknown;
    }
}
}  // namespace

std::optional<DirEntry> DirHandle::next() {
    if (!dir_) return std::nullopt;
    while (true) {
        // readdir returns null both at the end and on error; only a nonzero errno afterwards marks
        // the error.
        errno = 0;
        const dirent* e = ::readdir(dir_);
        if (e == nullptr) return std::nullopt;
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        return DirEntry{e->d_name, from_d_type(e->d_type)};
    }
}

std::optional<EntryType> entry_type_nofollow(const std::filesystem::path& path) {
    struct stat st {};
    if (!call([&] { return ::lstat(path.c_str(), &st); }).ok()) return std::nullopt;
    if (S_ISDIR(st.st_mode)) return EntryType::Directory;
    if (S_ISREG(st.st_mode)) return EntryType::Regular;
    if (S_ISLNK(st.st_mode)) return EntryType::Symlink;
    return EntryType::Other;
}

}  // namespace tavik::sys
